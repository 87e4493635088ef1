#pragma once
// Cluster routing as small types: key slots, the slot map read from CLUSTER SLOTS and the MOVED /
// ASK redirects. hiredis speaks only to single nodes, so this layer is ours.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "init/redisdb/client.h"

namespace marlit::init::redisdb {

inline constexpr int kSlotCount = 16384;

// CRC16 (XMODEM) of the key, or of its hash tag: the text between the first '{' and the next
// '}' when that text is not empty.
int KeySlot(std::string_view key);

// Which master serves each slot. Immutable once built; a change makes a new map.
class SlotMap {
 public:
  // From a CLUSTER SLOTS reply; `asked` is the node that answered (stands in for an empty host).
  static errors::Result<SlotMap> FromClusterSlots(const Reply& reply, const std::string& asked);

  // Empty when no master serves the slot.
  std::optional<std::string> Node(int slot) const;
  // The same map with one slot moved to `addr`.
  SlotMap WithSlot(int slot, const std::string& addr) const;
  const std::vector<std::string>& nodes() const { return nodes_; }
  bool empty() const { return nodes_.empty(); }

 private:
  std::vector<std::string> nodes_;                // "host:port" of every master
  std::array<std::int16_t, kSlotCount> owner_{};  // index into nodes_, -1 for none
};

struct Redirect {
  enum class Kind { kMoved, kAsk } kind;
  int slot = 0;
  std::string addr;
};
// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381" in an error reply.
std::optional<Redirect> ParseRedirect(const Reply& reply);

}  // namespace marlit::init::redisdb
