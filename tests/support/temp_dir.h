#pragma once
// A scratch directory of one test, suite or test server, removed with everything in it when it
// goes.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace marlit::support {

class TempDir {
 public:
  // Made under the system's temporary folder ($TMPDIR, else /tmp) as `prefix` and six random
  // characters, mode 0700; `ok()` says whether it was.
  explicit TempDir(std::string_view prefix = "marlit") {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / prefix).string() + "_XXXXXX";
    if (!ec && mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  // A path below the directory.
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `text` to `rel` below the directory, making the folders on the way; false when it
  // could not.
  bool Write(std::string_view rel, std::string_view text) const {
    const auto p = path_ / rel;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace marlit::support
