/*
 * Answers refused calls with the fixed kOfflineMessage, whatever text RefuseCall is given, and
 * exposes the class only through a factory.
 */
#include "resolve/offline_client.h"

#include "api/refusing_client.h"

namespace marlit::resolve {
namespace {

class OfflineClient final : public api::RefusingClient {
 protected:
  errors::Error RefuseCall(std::string_view) override { return errors::Error(kOfflineMessage); }
};

}  // namespace

std::shared_ptr<api::Client> NewOfflineClient() { return std::make_shared<OfflineClient>(); }

}  // namespace marlit::resolve
