/*
 * Contexts are handles to immutable nodes linked to their parents. Deriving one copies the
 * parent's node, so the deadline and cancel flags are at hand without a walk, while values are
 * looked up node by node towards the root. The atomic cancel flags are the one part that changes
 * after a node is built.
 */
#include "util/context/context.h"

#include <vector>

namespace marlit::util {

namespace {
struct CancelState {
  std::atomic<bool> canceled{false};
};
}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<Clock::time_point> deadline;  // effective: already the earliest of the chain
  // A child copies these pointers, so cancelling a parent reaches children made earlier or later,
  // but a child's own flag stays unknown to its parent.
  std::vector<std::shared_ptr<CancelState>> cancels;  // this node's and every ancestor's
  std::string key;
  std::optional<std::string> text;
  std::optional<errors::Error> error;
};

Context Context::Background() { return Context(std::make_shared<const Node>()); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto node = std::make_shared<Node>(*node_);
  node->parent = node_;
  // The copied entry is dropped here, as lookups still find it through the parent.
  node->key.clear();
  node->text.reset();
  node->error.reset();
  if (!node->deadline || deadline < *node->deadline) node->deadline = deadline;
  return Context(std::move(node));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto node = std::make_shared<Node>(*node_);
  node->parent = node_;
  node->key.clear();
  node->text.reset();
  node->error.reset();
  auto state = std::make_shared<CancelState>();
  node->cancels.push_back(state);
  // The function owns the flag and not the node, so it may be called after the contexts are gone.
  return {Context(std::move(node)), [state] { state->canceled.store(true); }};
}

Context Context::WithValue(const std::string& key, std::string value) const {
  auto node = std::make_shared<Node>(*node_);
  node->parent = node_;
  node->key = key;
  node->text = std::move(value);
  node->error.reset();
  return Context(std::move(node));
}

Context Context::WithError(const std::string& key, errors::Error error) const {
  auto node = std::make_shared<Node>(*node_);
  node->parent = node_;
  node->key = key;
  // A node holds a text or an error, not both; an error thus hides an inherited text under the
  // same key.
  node->text.reset();
  node->error = std::move(error);
  return Context(std::move(node));
}

std::optional<Context::Clock::time_point> Context::deadline() const { return node_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!node_->deadline) return std::nullopt;
  auto left = *node_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

std::optional<errors::Error> Context::Err() const {
  // Cancellation is looked at first, so it is the reported reason even when the deadline has
  // passed too.
  for (const auto& c : node_->cancels) {
    if (c->canceled.load()) return errors::Error("context canceled", errors::Code::kCanceled);
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) {
    return errors::Error("context deadline exceeded", errors::Code::kDeadlineExceeded);
  }
  return std::nullopt;
}

const std::string* Context::Value(const std::string& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The nearest entry decides, even if it is of the other kind. Nodes without an entry have an
    // empty key, so the key alone would match a search for an empty one.
    if (n->key == key && (n->text || n->error)) return n->text ? &*n->text : nullptr;
  }
  return nullptr;
}

const errors::Error* Context::ErrorValue(const std::string& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key && (n->text || n->error)) return n->error ? &*n->error : nullptr;
  }
  return nullptr;
}

}  // namespace marlit::util
