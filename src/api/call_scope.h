#pragma once
// Binds the REST calls that one thread makes to a context. The operations take no context of
// their own (their signatures follow the platform's client), so a job's handler opens a scope
// around its work: while the scope lives, every call on this thread ends, with the context's
// error, once the context's deadline passes or it is cancelled. Scopes nest; the innermost wins.

#include "util/context/context.h"

namespace marlit::api {

class CallScope {
 public:
  explicit CallScope(util::Context ctx);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // The context of the innermost scope open on this thread, or nullptr.
  static const util::Context* Current();

 private:
  util::Context ctx_;
  const util::Context* previous_;
};

}  // namespace marlit::api
