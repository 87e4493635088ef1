#pragma once
// What the native functions of one evaluation (console, require) need from it, reached through
// HostOf(ctx).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace marlit::flow::js {

struct Host {
  // Takes one whole console line, newline included.
  std::function<void(std::string_view)> console;
  // Base of relative and node_modules module names, and the folder require may not leave;
  // empty: the process's working directory.
  std::filesystem::path working_directory;
  // working_directory made absolute with its links resolved, found on the first require.
  std::filesystem::path root;
  // Largest module file read; zero: no bound.
  std::size_t max_module_bytes = 0;
};

}  // namespace marlit::flow::js
