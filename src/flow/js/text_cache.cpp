/*
 * Keeps entries in a list ordered by use, with a hash index viewing the list's own key strings,
 * all under one mutex.
 */
#include "flow/js/text_cache.h"

#include <utility>

namespace marlit::flow::js {

std::optional<std::string> TextCache::Find(std::string_view key) {
  std::lock_guard lock(mu_);
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  // Relinks the node in place, so the index's iterator and key view stay valid.
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->value;
}

void TextCache::Put(std::string_view key, std::string value) {
  std::size_t size = key.size() + value.size();
  std::lock_guard lock(mu_);
  // Comes before the size check, so an oversized replacement still drops the old value.
  if (auto found = index_.find(key); found != index_.end()) Erase(found->second);
  if (size > max_bytes_ / 8) return;
  entries_.push_front(Entry{std::string(key), std::move(value)});
  index_.emplace(entries_.front().key, entries_.begin());
  bytes_ += size;
  while (bytes_ > max_bytes_) Erase(std::prev(entries_.end()));
}

void TextCache::Erase(List::iterator it) {
  bytes_ -= it->key.size() + it->value.size();
  // Must come before the list erase, which frees the string this index key views.
  index_.erase(it->key);
  entries_.erase(it);
}

std::size_t TextCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t TextCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace marlit::flow::js
