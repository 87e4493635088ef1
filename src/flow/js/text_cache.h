#pragma once
// A bounded least-recently-used map from text to text, safe to share between threads.

#include <cstddef>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace marlit::flow::js {

class TextCache {
 public:
  // Holds at most `max_bytes` of keys and values together; an entry larger than an eighth of
  // that is not kept at all, so one huge text never pushes out everything else.
  explicit TextCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The value stored for `key`, which becomes the most recently used entry.
  std::optional<std::string> Find(std::string_view key);
  // Stores or replaces the value for `key`, dropping least recently used entries to stay bounded.
  void Put(std::string_view key, std::string value);

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  using List = std::list<Entry>;

  void Erase(List::iterator it);

  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  List entries_;                                                // most recently used first
  std::unordered_map<std::string_view, List::iterator> index_;  // views of the entries' keys
  std::size_t bytes_ = 0;
};

}  // namespace marlit::flow::js
