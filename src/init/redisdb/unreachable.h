#pragma once

#include <utility>
#include <vector>

#include "init/redisdb/executor.h"

namespace marlit::init::redisdb {

// An executor that fails every command, for a configuration that cannot reach any server.
class Unreachable : public Executor {
 public:
  explicit Unreachable(errors::Error why) : why_(std::move(why)) {}
  errors::Result<std::vector<Reply>> Run(const util::Context&, const std::vector<Command>&,
                                         bool) override {
    return why_;
  }
  errors::Status Close() override { return errors::Ok(); }

 private:
  errors::Error why_;
};

}  // namespace marlit::init::redisdb
