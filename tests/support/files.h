#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace marlit::support {

// The whole text of a file a test or the program under test wrote ("" if there is none).
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace marlit::support
