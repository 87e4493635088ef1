/*
 * Parses a command line against the flags an App declares, then serves help or version, or runs
 * the action. Run first reads flags into a FlagValues, stopping at the first plain argument, and
 * acts only after that loop, so a syntax error wins over a --help given earlier. Usage errors and
 * missing required flags print the help text to `out` as well as returning an error. Values are
 * stored under a flag's main name, whichever spelling was typed.
 */
#include "util/cli/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace marlit::util::cli {

namespace {

constexpr const char* kHelpCommandUsage = "Shows a list of commands or help for one command";

enum class Kind { kString, kHelp, kVersion };

struct Found {
  Kind kind;
  std::string name;  // the flag's main name
};

std::optional<bool> ParseBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

// Left column padded so that the right column starts two spaces after the widest left entry.
void WriteTable(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  // Two passes, because the padding needs the widest entry first: with widths 6 and 10, the
  // shorter one gets 4 + 2 spaces.
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    out.append("   ").append(left).append(width - left.size() + 2, ' ').append(right).append("\n");
  }
}

}  // namespace

// An unset flag and one set to an empty text both give ""; IsSet tells them apart.
std::string FlagValues::String(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

std::string App::Help() const {
  std::string out;
  out += "NAME:\n   " + name + " - " + usage + "\n\n";
  out += "USAGE:\n   " + name + " [global options] command [command options] [arguments...]\n\n";
  out += "VERSION:\n   " + version + "\n\n";
  out += "COMMANDS:\n";
  WriteTable(out, {{"help, h", kHelpCommandUsage}});
  out += "\nGLOBAL OPTIONS:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& flag : flags) {
    std::string left = "--" + flag.name + " value";
    if (!flag.alias.empty()) left += ", -" + flag.alias + " value";
    rows.emplace_back(std::move(left), flag.usage);
  }
  rows.emplace_back("--help, -h", "show help");
  rows.emplace_back("--version, -v", "print the version");
  WriteTable(out, rows);
  return out;
}

errors::Status App::Run(const std::vector<std::string>& args, std::ostream& out) const {
  auto lookup = [this](const std::string& flag) -> std::optional<Found> {
    // Declared flags are searched first, so one named or aliased "h" or "v" takes that spelling
    // from the built-in flag.
    for (const auto& f : flags) {
      if (flag == f.name || (!f.alias.empty() && flag == f.alias))
        return Found{Kind::kString, f.name};
    }
    if (flag == "help" || flag == "h") return Found{Kind::kHelp, "help"};
    if (flag == "version" || flag == "v") return Found{Kind::kVersion, "version"};
    return std::nullopt;
  };
  auto usage_error = [&](std::string text) -> errors::Status {
    // The text is printed before it is moved into the error; swapping the two would print a
    // moved-from string.
    out << "Incorrect Usage. " << text << "\n\n" << Help();
    return errors::Error(std::move(text));
  };

  FlagValues values;
  bool want_help = false;
  bool want_version = false;
  std::size_t i = args.empty() ? 0 : 1;
  // Flags end at the first argument that is not one, or after "--".
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is a plain argument and stays in `rest`.
    if (arg.size() < 2 || arg[0] != '-') break;
    ++i;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      // `i` is already past the "--", so it is not part of `rest`.
      if (arg.size() == 2) break;
    }
    std::string flag_name = arg.substr(dashes);
    if (flag_name.empty() || flag_name[0] == '-' || flag_name[0] == '=') {
      return usage_error("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Splits at the first '=' only: "--vars=a=b" gives the name "vars" and the value "a=b".
    // "--vars=" sets an empty value, which still counts as set.
    if (auto eq = flag_name.find('='); eq != std::string::npos) {
      value = flag_name.substr(eq + 1);
      flag_name.resize(eq);
    }
    auto found = lookup(flag_name);
    if (!found) return usage_error("flag provided but not defined: -" + flag_name);
    if (found->kind == Kind::kString) {
      // The next argument is taken as it stands, even with a leading dash: "--vars --config"
      // stores "--config" as the value of vars.
      if (!value && i < args.size()) value = args[i++];
      if (!value) return usage_error("flag needs an argument: -" + flag_name);
      values.Set(found->name, std::move(*value));
      continue;
    }
    // The built-in flags never take the next argument; only the "=" form carries a value. The last
    // one given wins, so "--help --help=false" leaves help off.
    bool on = true;
    if (value) {
      auto parsed = ParseBool(*value);
      if (!parsed) {
        return usage_error(
            fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, flag_name));
      }
      on = *parsed;
    }
    (found->kind == Kind::kHelp ? want_help : want_version) = on;
  }
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  // Help and version are served before the required flags are tested.
  if (want_help) {
    out << Help();
    return errors::Ok();
  }
  if (want_version) {
    out << name << " version " << version << "\n";
    return errors::Ok();
  }
  for (const auto& flag : flags) {
    if (flag.required && !values.IsSet(flag.name)) {
      out << Help();
      return errors::Error(fmt::format("Required flag \"{}\" not set", flag.name));
    }
  }
  // Unlike --help, the help command gets here only once the required flags are set. Its topic may
  // only be help itself; any other word is an error.
  if (!rest.empty() && (rest[0] == "help" || rest[0] == "h")) {
    if (rest.size() == 1) {
      out << Help();
      return errors::Ok();
    }
    if (rest[1] == "help" || rest[1] == "h") {
      out << "NAME:\n   " << name << " help - " << kHelpCommandUsage << "\n\nUSAGE:\n   " << name
          << " help [command]\n";
      return errors::Ok();
    }
    return errors::Error(fmt::format("No help topic for '{}'", rest[1]));
  }
  // An App without an action succeeds after parsing. The action receives the flag values only, not
  // the words left in `rest`.
  if (!action) return errors::Ok();
  return action(values);
}

}  // namespace marlit::util::cli
