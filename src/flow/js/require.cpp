/*
 * Gives scripts a CommonJS-style require whose lookups stay under one folder. A call checks the
 * name, answers console and util from native code, and otherwise turns the name into a real file
 * path, which is also the key in a per-heap module cache. On a miss the file is read, wrapped in a
 * function or decoded as JSON, and run with a require of its own that remembers the module's
 * directory. InstallGlobals sets up the first require, and it needs a heap created with a Host,
 * which later calls dereference.
 */
#include "flow/js/require.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "flow/js/console.h"
#include "flow/js/convert.h"
#include "flow/js/heap.h"
#include "flow/js/host.h"
#include "util/json/json.h"

namespace marlit::flow::js {
namespace {

namespace fs = std::filesystem;

// Hidden symbols cannot be spelled as property names by a script, so it can neither read nor
// replace the directory stored on a require function.
constexpr const char* kModulesKey = DUK_HIDDEN_SYMBOL("marlitModules");
constexpr const char* kDirectoryKey = DUK_HIDDEN_SYMBOL("marlitDirectory");

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The error_code overload makes a missing or unreachable path plain false instead of a C++
// exception.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The whole file, or a thrown Error when it cannot be read or is larger than `limit` bytes.
std::string ReadFile(duk_context* ctx, const fs::path& path, std::size_t limit) {
  // Errors raised below unwind as C++ exceptions, so the handle is closed on those paths too.
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) (void)duk_error(ctx, DUK_ERR_ERROR, "cannot read module file %s", path.c_str());
  std::string data;
  char buf[64 * 1024];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    data.append(buf, n);
    // Checked after each chunk, so an oversized file is dropped early: with a limit of 100000, the
    // first 65536 bytes pass and a second full chunk, making 131072, throws. A file of exactly
    // `limit` bytes is accepted.
    if (limit != 0 && data.size() > limit) {
      (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "module file %s is too large", path.c_str());
    }
  }
  if (std::ferror(f.get()) != 0) {
    (void)duk_error(ctx, DUK_ERR_ERROR, "cannot read module file %s", path.c_str());
  }
  if (data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
  return data;
}

// Lexically normal, without a trailing separator (except for the root itself).
fs::path Normal(const fs::path& p) {
  // "/a/b/" stays "/a/b/" after normalising and would carry an extra empty component into
  // IsWithin; taking the parent gives "/a/b". "/" has no relative part and is kept.
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

std::optional<fs::path> LoadAsFile(const fs::path& p) {
  for (const char* suffix : {"", ".js", ".json"}) {
    fs::path candidate = p;
    // Appends to the text rather than adding a component: "lib/a" becomes "lib/a.js". The exact
    // name is tried first.
    candidate += suffix;
    if (IsFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> LoadIndex(const fs::path& dir) {
  for (const char* index : {"index.js", "index.json"}) {
    if (IsFile(dir / index)) return dir / index;
  }
  return std::nullopt;
}

// A manifest that does not parse throws, but one without a usable "main", or whose target is not
// found, falls back to the directory's index. For "main": "lib" the order is lib, lib.js,
// lib.json, lib/index.js, lib/index.json. "main" may contain "..", so the caller has to check
// where the result lies.
std::optional<fs::path> LoadAsDirectory(duk_context* ctx, const fs::path& dir, std::size_t limit) {
  fs::path manifest = dir / "package.json";
  if (IsFile(manifest)) {
    auto parsed = util::json::Parse(ReadFile(ctx, manifest, limit));
    if (!parsed.ok()) {
      (void)duk_error(ctx, DUK_ERR_SYNTAX_ERROR, "invalid package.json %s: %s", manifest.c_str(),
                      parsed.error().message().c_str());
    }
    const util::json::Value* main = parsed->Find("main");
    if (main != nullptr && main->is_string() && !main->as_string().empty()) {
      fs::path target = Normal(dir / main->as_string());
      if (auto file = LoadAsFile(target)) return file;
      if (auto index = LoadIndex(target)) return index;
    }
  }
  return LoadIndex(dir);
}

std::optional<fs::path> LoadAsFileOrDirectory(duk_context* ctx, const fs::path& p,
                                              bool directory_only, std::size_t limit) {
  if (!directory_only) {
    if (auto file = LoadAsFile(p)) return file;
  }
  return LoadAsDirectory(ctx, p, limit);
}

// Whether the lexically normal absolute `path` is `root` or lies below it.
bool IsWithin(const fs::path& path, const fs::path& root) {
  // Compares whole components, so "/srv/app2" is not within "/srv/app" although the text matches.
  // The second test accepts a root ending in a separator, whose last component is empty.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

[[noreturn]] void Refuse(duk_context* ctx, const std::string& name, const char* why) {
  duk_error_raw(ctx, DUK_ERR_ERROR, __FILE__, __LINE__, "Cannot require '%s': %s", name.c_str(),
                why);
  __builtin_unreachable();  // the interpreter's errors are thrown
}

constexpr const char* kAbsolute = "absolute paths are refused";
constexpr const char* kOutside = "the path leads out of the scripts' folder";

// The scripts' folder: the working directory given, or the process's, with its links resolved.
const fs::path& Root(duk_context* ctx, Host& host) {
  // Found once and kept in the host, so later changes of the process's directory have no effect.
  // Links must be resolved here because Resolve compares canonical file paths with this root.
  if (host.root.empty()) {
    std::error_code ec;
    fs::path dir = host.working_directory.empty() ? fs::current_path(ec)
                                                  : fs::absolute(host.working_directory, ec);
    if (!ec) dir = fs::weakly_canonical(dir, ec);
    if (ec) (void)duk_error(ctx, DUK_ERR_ERROR, "Cannot find the scripts' folder");
    host.root = Normal(dir);
  }
  return host.root;
}

// Names resolve under the scripts' folder only: absolute names are refused, relative names that
// lead out of it too, and node_modules folders are searched up to it, not above. A file found
// through a link is refused when its real place is outside.
std::optional<fs::path> Resolve(duk_context* ctx, const std::string& name, const fs::path& base,
                                const fs::path& root, std::size_t limit) {
  bool relative = name.starts_with("./") || name.starts_with("../") || name == "." || name == "..";
  if (name.starts_with("/")) Refuse(ctx, name, kAbsolute);
  // Taken from the name itself, since Normal strips the trailing slash: "./lib/" must not match
  // lib.js.
  bool directory_only = name == "." || name == ".." || name.ends_with("/");
  std::optional<fs::path> found;
  if (relative) {
    fs::path target = Normal(base / name);
    // With root /srv/app and base /srv/app/lib, "../x" gives /srv/app/x and passes, while
    // "../../x" gives /srv/x and is refused before any lookup.
    if (!IsWithin(target, root)) Refuse(ctx, name, kOutside);
    found = LoadAsFileOrDirectory(ctx, target, directory_only, limit);
  } else {
    // From /srv/app/lib this tries lib/node_modules, then /srv/app/node_modules, and stops at
    // /srv. A directory itself called node_modules is skipped, so node_modules/node_modules is not
    // searched.
    for (fs::path dir = base; IsWithin(dir, root); dir = dir.parent_path()) {
      if (dir.filename() != "node_modules") {
        fs::path target = Normal(dir / "node_modules" / name);
        if (!IsWithin(target, root)) Refuse(ctx, name, kOutside);
        if ((found = LoadAsFileOrDirectory(ctx, target, directory_only, limit))) break;
      }
      // The parent of "/" is "/", so with that as root the loop would not end without this.
      if (!dir.has_relative_path()) break;  // the file system's root has been searched
    }
  }
  if (!found) return std::nullopt;
  std::error_code ec;
  // The canonical path also becomes the cache key, so a file reached through different links is
  // one module.
  fs::path real = fs::canonical(*found, ec);
  if (ec || !IsWithin(real, root)) Refuse(ctx, name, kOutside);
  return real;
}

// The directory names are resolved against: the requiring module's, or the scripts' folder.
fs::path CallerDirectory(duk_context* ctx, Host& host) {
  // The running function is the particular require that was called, and it carries its module's
  // directory. The property read pushes undefined when there is none, so two values are popped
  // either way.
  duk_push_current_function(ctx);
  fs::path dir;
  if (duk_get_prop_string(ctx, -1, kDirectoryKey) != 0) dir = DukString(ctx, -1);
  duk_pop_2(ctx);
  return dir.empty() ? Root(ctx, host) : dir;
}

void PushRequire(duk_context* ctx, const std::string& directory);

// Pushes the module cache of this heap.
duk_idx_t PushModules(duk_context* ctx) {
  duk_push_heap_stash(ctx);
  if (duk_get_prop_string(ctx, -1, kModulesKey) == 0) {
    duk_pop(ctx);
    // A bare object inherits nothing, so a lookup finds only modules stored here.
    duk_push_bare_object(ctx);
    duk_dup_top(ctx);
    duk_put_prop_string(ctx, -3, kModulesKey);
  }
  duk_remove(ctx, -2);
  return duk_get_top_index(ctx);
}

duk_ret_t Require(duk_context* ctx) {
  // Duktape's C API counts symbols as strings, hence the second test.
  if (!duk_is_string(ctx, 0) || duk_is_symbol(ctx, 0)) {
    return duk_error(ctx, DUK_ERR_TYPE_ERROR, "module name must be a string");
  }
  std::string name = DukString(ctx, 0);
  if (name.empty()) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "module name must not be empty");
  Host& host = *static_cast<Host*>(HostOf(ctx));
  duk_idx_t modules = PushModules(ctx);

  // These come before any file lookup, so a package of the same name in node_modules is not
  // reached. Their entries hold the object itself, whereas file entries, keyed by absolute path,
  // hold a module object with "exports".
  if (name == "console" || name == "util") {
    if (duk_get_prop_lstring(ctx, modules, name.data(), name.size()) != 0) return 1;
    duk_pop(ctx);
    if (name == "console") {
      PushConsole(ctx);
    } else {
      PushUtil(ctx);
    }
    duk_dup_top(ctx);
    duk_put_prop_lstring(ctx, modules, name.data(), name.size());
    return 1;
  }

  fs::path base = CallerDirectory(ctx, host);
  auto found = Resolve(ctx, name, base, Root(ctx, host), host.max_module_bytes);
  if (!found) return duk_error(ctx, DUK_ERR_ERROR, "Cannot find module '%s'", name.c_str());
  const std::string path = found->string();
  if (duk_get_prop_lstring(ctx, modules, path.data(), path.size()) != 0) {
    duk_get_prop_string(ctx, -1, "exports");
    return 1;
  }
  duk_pop(ctx);

  std::string source = ReadFile(ctx, *found, host.max_module_bytes);
  duk_idx_t module = duk_push_object(ctx);
  PushText(ctx, path);
  duk_put_prop_string(ctx, module, "id");
  PushText(ctx, path);
  duk_put_prop_string(ctx, module, "filename");
  duk_push_false(ctx);
  duk_put_prop_string(ctx, module, "loaded");
  duk_push_object(ctx);
  duk_put_prop_string(ctx, module, "exports");
  // Cached before it runs, so that a require cycle sees the exports made so far.
  duk_dup(ctx, module);
  duk_put_prop_lstring(ctx, modules, path.data(), path.size());

  // duk_safe_call keeps the caller's value stack, so the index `module` stays valid inside. Both
  // branches end up leaving one value, popped after success.
  auto load = [&](duk_context* c) {
    if (found->extension() == ".json") {
      PushText(c, source);
      duk_json_decode(c, -1);
      duk_put_prop_string(c, module, "exports");
      return;
    }
    // No line break follows the brace, so line numbers in errors match the file. The one before
    // the closing brace keeps a final "//" comment from swallowing it.
    std::string wrapped = "function (exports, require, module, __filename, __dirname) {";
    wrapped.append(source).append("\n}");
    source.clear();
    PushText(c, path);
    duk_compile_lstring_filename(c, DUK_COMPILE_FUNCTION, wrapped.data(), wrapped.size());
    wrapped.clear();
    const std::string dir = found->parent_path().string();
    duk_get_prop_string(c, module, "exports");  // this
    duk_get_prop_string(c, module, "exports");
    PushRequire(c, dir);
    duk_dup(c, module);
    PushText(c, path);
    PushText(c, dir);
    duk_call_method(c, 5);
  };
  if (!Protected(ctx, load)) {
    // Removes the half-made module so that a later require runs the file again; the thrown value
    // is still on top for duk_throw.
    duk_del_prop_lstring(ctx, modules, path.data(), path.size());
    return duk_throw(ctx);
  }
  duk_pop(ctx);
  duk_push_true(ctx);
  duk_put_prop_string(ctx, module, "loaded");
  // Read afresh, because the module may have assigned a new object to module.exports.
  duk_get_prop_string(ctx, module, "exports");
  return 1;
}

void PushRequire(duk_context* ctx, const std::string& directory) {
  duk_push_c_function(ctx, Require, 1);
  // Without a directory the property stays unset, and CallerDirectory falls back to the scripts'
  // folder.
  if (!directory.empty()) {
    PushText(ctx, directory);
    duk_put_prop_string(ctx, -2, kDirectoryKey);
  }
}

}  // namespace

// The console object goes into the cache as well, so require("console") returns the same object as
// the global. The folder is not looked up here, only when a require first needs it.
void InstallGlobals(duk_context* ctx) {
  duk_idx_t modules = PushModules(ctx);
  PushConsole(ctx);
  duk_dup_top(ctx);
  duk_put_prop_string(ctx, modules, "console");
  duk_put_global_string(ctx, "console");
  duk_pop(ctx);
  PushRequire(ctx, "");
  duk_put_global_string(ctx, "require");
}

}  // namespace marlit::flow::js
