#pragma once
// Running the libraries only where a script can see them. The combined program is Moment, ";",
// Lodash, ";", the script, ";". Neither library declares anything at its top level or touches
// globals other than its own (`moment`, `_`), so when the script cannot reach a library's global
// that library changes nothing it can observe, and the rest can run as separate units: the
// libraries from bytecode compiled once per process, the script compiled on the line where the
// combined program would have it (so error messages and stack lines match). Where that argument
// does not hold for sure, the combined program text is run as it is.

#include <cstdint>
#include <string>
#include <string_view>

namespace marlit::flow::js {

struct LibraryPlan {
  bool moment = false;
  bool lodash = false;
  // The script declares names at its top level that the libraries might read or write (they would
  // be hoisted above them in the combined program): run the combined program text.
  bool combined = false;
  // The built-ins to install (see polyfill.h), after the libraries.
  std::uint32_t polyfills = 0;
};

// Conservative: any mention of a library's global loads it, any mention of a built-in's name
// (other than as a member of `_`) installs it; `this`, `eval`, `Function`, `require`, reflection,
// escapes or a computed member access with anything but a plain literal load everything.
LibraryPlan PlanLibraries(std::string_view script);

struct CompiledLibraries {
  bool ok = false;  // false: compiling failed, run the combined program every time
  std::string moment;
  std::string lodash;
  std::string script_prefix;  // line breaks and the ";" that precede the script in the program
};

// Compiled on first use, then shared read-only by every thread.
const CompiledLibraries& Compiled();

// The file name the program and its units are compiled under.
inline constexpr const char* kProgramName = "script";

}  // namespace marlit::flow::js
