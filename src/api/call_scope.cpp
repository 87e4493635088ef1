/*
 * Keeps a per-thread pointer to the innermost context; scopes must close in reverse order on their
 * opening thread.
 */
#include "api/call_scope.h"

#include <utility>

namespace marlit::api {

namespace {
thread_local const util::Context* current = nullptr;
}  // namespace

CallScope::CallScope(util::Context ctx) : ctx_(std::move(ctx)), previous_(current) {
  current = &ctx_;
}

CallScope::~CallScope() { current = previous_; }

const util::Context* CallScope::Current() { return current; }

}  // namespace marlit::api
