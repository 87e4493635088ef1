#pragma once
// The command line: flags with one or two dashes and a whole name each ("-conf x" is the flag
// "conf", never "-c" with "onf"), values as the next argument or after "=" ("-c=x" gives "x"),
// built-in help and version flags and a help command.

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "errors/error.h"

namespace marlit::util::cli {

struct StringFlag {
  std::string name;
  std::string alias;
  std::string usage;
  bool required = false;
};

// Flag values given on the command line, by flag name (the alias is stored under the name).
class FlagValues {
 public:
  // The flag's value, or empty text when it was not given.
  std::string String(const std::string& name) const;
  bool IsSet(const std::string& name) const { return values_.count(name) != 0; }
  void Set(const std::string& name, std::string value) { values_[name] = std::move(value); }

 private:
  std::map<std::string, std::string> values_;
};

struct App {
  std::string name;
  std::string usage;
  std::string version;
  std::vector<StringFlag> flags;
  // Runs once the command line is accepted; its error is returned unchanged.
  std::function<errors::Status(const FlagValues&)> action;

  // Parses `args` (args[0], the program path, is skipped), serves help and version, checks the
  // required flags and calls the action. Help, version and usage texts go to `out`.
  errors::Status Run(const std::vector<std::string>& args, std::ostream& out) const;

  std::string Help() const;
};

}  // namespace marlit::util::cli
