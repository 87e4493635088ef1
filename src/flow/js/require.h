#pragma once
// The CommonJS module loader of the script environment.

#include "flow/js/duktape_internal.h"

namespace marlit::flow::js {

// Sets the globals `require` and `console` of a fresh heap. require(name) gives the built-in
// modules "console" (the global console object) and "util"; names beginning with "./" or "../",
// and "." and "..", are resolved against the requiring module's directory (the scripts' folder,
// Host::working_directory, for the script itself), other names in the node_modules folders of that
// directory and its parents up to the scripts' folder. Modules are read from that folder only:
// absolute names ("Cannot require '/x': absolute paths are refused") and names or links that lead
// out of it ("...: the path leads out of the scripts' folder") are errors of the script.
// A name is tried as a file, with ".js", with ".json",
// then as a directory through its package.json "main" or its index.js / index.json. ".json" files
// are parsed, others run in the module wrapper (exports, require, module, __filename, __dirname).
// Modules are cached by resolved path for the rest of the evaluation.
void InstallGlobals(duk_context* ctx);

}  // namespace marlit::flow::js
