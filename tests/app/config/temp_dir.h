/*
 * Creates a uniquely named directory on construction, lets a test write files below it, and
 * deletes the tree when the object goes out of scope.
 */
#pragma once
// A scratch directory for configuration files, removed with everything in it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace marlit::app::config::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "marlit_config_XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same directory a second time, possibly while the other object still
  // uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void Write(const std::string& rel, const std::string& text) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace marlit::app::config::testing
