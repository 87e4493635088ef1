#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace marlit::init::logger {

// The whole text of a file the test's writer produced ("" if there is none).
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace marlit::init::logger
