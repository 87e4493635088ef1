/*
 * Works out which cluster node should receive a key. KeySlot hashes the key to a slot, and a
 * SlotMap parsed from a CLUSTER SLOTS reply gives the address of the master serving it. When a
 * node answers with a redirect, ParseRedirect extracts the slot and address, and WithSlot can
 * build a map that includes the move.
 */
#include "init/redisdb/slot_map.h"

#include <fmt/format.h>

#include <charconv>

namespace marlit::init::redisdb {

namespace {

// Works bit by bit from the high end, without a table. The result must match the server's own
// hash, or keys would be sent to the wrong node; "123456789" gives 0x31C3, which is slot 12739.
std::uint16_t Crc16(std::string_view data) {
  std::uint16_t crc = 0;
  for (unsigned char byte : data) {
    crc ^= static_cast<std::uint16_t>(byte) << 8;
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

errors::Error BadSlots(std::string_view why) {
  return errors::Error(fmt::format("redis: unexpected CLUSTER SLOTS reply: {}", why));
}

// The whole text must be a number, so "39x9" gives nothing rather than 39.
std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// "{user1}.a" and "{user1}.b" share a slot because only "user1" is hashed. For "foo{}{bar}" the
// first braces are empty, so the whole key is hashed.
int KeySlot(std::string_view key) {
  if (auto open = key.find('{'); open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) % kSlotCount;
}

errors::Result<SlotMap> SlotMap::FromClusterSlots(const Reply& reply, const std::string& asked) {
  if (reply.type == Reply::Type::kError) return errors::Error(reply.str);
  if (reply.type != Reply::Type::kArray) return BadSlots("not an array");
  SlotMap map;
  // Index 0 is a real node, so unserved slots need -1.
  map.owner_.fill(-1);
  std::string asked_host = asked.substr(0, asked.rfind(':'));
  for (const auto& range : reply.elements) {
    // A range holds the first slot, the last slot and then its nodes, master first. Entries after
    // the master are ignored.
    if (range.type != Reply::Type::kArray || range.elements.size() < 3 ||
        range.elements[0].type != Reply::Type::kInteger ||
        range.elements[1].type != Reply::Type::kInteger ||
        range.elements[2].type != Reply::Type::kArray || range.elements[2].elements.size() < 2) {
      return BadSlots("malformed range");
    }
    auto first = range.elements[0].integer;
    auto last = range.elements[1].integer;
    // Both ends are checked here because the loop below uses them as indexes into owner_.
    if (first < 0 || last >= kSlotCount || first > last) return BadSlots("slot out of range");
    const auto& master = range.elements[2].elements;
    if (master[1].type != Reply::Type::kInteger) return BadSlots("malformed node");
    std::string host = master[0].str;
    if (host.empty() || host == "?") host = asked_host;
    std::string addr = host.find(':') != std::string::npos
                           ? fmt::format("[{}]:{}", host, master[1].integer)
                           : fmt::format("{}:{}", host, master[1].integer);
    std::int16_t index = -1;
    // A master may serve several ranges, so its address is looked up first and stored once.
    for (size_t i = 0; i < map.nodes_.size(); ++i) {
      if (map.nodes_[i] == addr) index = static_cast<std::int16_t>(i);
    }
    if (index < 0) {
      index = static_cast<std::int16_t>(map.nodes_.size());
      map.nodes_.push_back(addr);
    }
    for (auto s = first; s <= last; ++s) map.owner_[s] = index;
  }
  if (map.nodes_.empty()) return BadSlots("no slot is served");
  return map;
}

std::optional<std::string> SlotMap::Node(int slot) const {
  if (slot < 0 || slot >= kSlotCount || owner_[slot] < 0) return std::nullopt;
  return nodes_[owner_[slot]];
}

// Leaves this map untouched, so its readers are unaffected. A slot out of range gives a plain
// copy, and the previous owner stays in nodes_ even if it serves no slot any more.
SlotMap SlotMap::WithSlot(int slot, const std::string& addr) const {
  SlotMap copy = *this;
  if (slot < 0 || slot >= kSlotCount) return copy;
  std::int16_t index = -1;
  for (size_t i = 0; i < copy.nodes_.size(); ++i) {
    if (copy.nodes_[i] == addr) index = static_cast<std::int16_t>(i);
  }
  if (index < 0) {
    index = static_cast<std::int16_t>(copy.nodes_.size());
    copy.nodes_.push_back(addr);
  }
  copy.owner_[slot] = index;
  return copy;
}

// For "MOVED 3999 host:6381" the prefix is cut, the text up to the space gives slot 3999 and the
// rest is the address. Other errors, and redirects with a bad slot or no address, give nothing.
std::optional<Redirect> ParseRedirect(const Reply& reply) {
  if (reply.type != Reply::Type::kError) return std::nullopt;
  std::string_view text = reply.str;
  Redirect r;
  if (text.starts_with("MOVED ")) {
    r.kind = Redirect::Kind::kMoved;
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    r.kind = Redirect::Kind::kAsk;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto slot = ParseInt(text.substr(0, space));
  if (!slot || *slot < 0 || *slot >= kSlotCount) return std::nullopt;
  r.slot = *slot;
  r.addr = std::string(text.substr(space + 1));
  if (r.addr.empty()) return std::nullopt;
  // An empty host (":6380") means the node that answered; the caller's node stands in for it.
  return r;
}

}  // namespace marlit::init::redisdb
