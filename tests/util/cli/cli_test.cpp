/*
 * Feeds argument lists to an App with one required flag, `conf`, and checks three things: the
 * error text, the printed output and whether the action ran. Most tests go through one helper that
 * collects these in an Outcome, and tables of rows cover the accepted flag spellings, help and
 * version, and usage errors. The expected texts are compared whole, so a change in wording or
 * spacing of the help fails several tests at once.
 */
#include "util/cli/cli.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace marlit::util::cli {
namespace {

// The padding after each flag is part of the comparison. Usage errors print this same text after
// their message.
const char* const kHelp =
    "NAME:\n"
    "   marlit - Pelmora流程修改资产属性服务\n"
    "\n"
    "USAGE:\n"
    "   marlit [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "   v3.0.9\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --conf value, -c value  配置文件(.json,.yaml,.toml)\n"
    "   --help, -h              show help\n"
    "   --version, -v           print the version\n";

struct Outcome {
  // Empty optional and empty string differ: "-c=" runs the action with "", while "-h" never
  // reaches it.
  std::optional<std::string> conf;  // set when the action ran
  std::string error;                // empty on success
  std::string out;
};

// The program path put in front is "/usr/bin/marlit", yet the expected help says "marlit": the
// printed name comes from the App, not from the arguments. The action writes to `outcome` by
// reference, during Run.
Outcome RunWith(std::vector<std::string> args) {
  Outcome outcome;
  App app{"marlit",
          "Pelmora流程修改资产属性服务",
          "v3.0.9",
          {{"conf", "c", "配置文件(.json,.yaml,.toml)", true}},
          [&outcome](const FlagValues& values) {
            outcome.conf = values.String("conf");
            return errors::Ok();
          }};
  args.insert(args.begin(), "/usr/bin/marlit");
  std::ostringstream out;
  auto status = app.Run(args, out);
  if (!status.ok()) outcome.error = status.error().message();
  outcome.out = out.str();
  return outcome;
}

// Each row must reach the action. A value is split off at the first '=' only, so "-conf=a=b.json"
// gives "a=b.json", and when the flag is repeated the last value stands.
TEST(CliTest, ConfFlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-c", "a.json"}, "a.json"},
      {{"--c", "a.json"}, "a.json"},
      {{"-conf", "a.json"}, "a.json"},
      {{"--conf", "a.json"}, "a.json"},
      {{"-c=a.json"}, "a.json"},
      {{"--conf=a.json"}, "a.json"},
      {{"-conf=a=b.json"}, "a=b.json"},
      {{"-c="}, ""},
      {{"--conf", "-x"}, "-x"},  // the next argument is the value, whatever it looks like
      {{"-c", "first", "--conf", "second"}, "second"},
      {{"-h=false", "-c", "a.json"}, "a.json"},
      {{"-c", "a.json", "extra", "-x"}, "a.json"},  // flags end at the first plain argument
      {{"-c", "a.json", "--", "-x"}, "a.json"},
  };
  for (const auto& c : cases) {
    auto outcome = RunWith(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(outcome.error, "");
    // Stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(outcome.conf.has_value());
    EXPECT_EQ(*outcome.conf, c.want);
    EXPECT_EQ(outcome.out, "");
  }
}

// The flag rows succeed although `conf` is absent. The `help` and `h` command rows do set it,
// because a command is looked up only after the required flag has been checked.
TEST(CliTest, HelpAndVersionAreServedWithoutConf) {
  struct Case {
    std::vector<std::string> args;
    std::string want_out;
  } cases[] = {
      {{"-h"}, kHelp},
      {{"--help"}, kHelp},
      {{"-help"}, kHelp},
      {{"--h=true"}, kHelp},
      {{"-v"}, "marlit version v3.0.9\n"},
      {{"--version"}, "marlit version v3.0.9\n"},
      {{"-version"}, "marlit version v3.0.9\n"},
      {{"-v", "-h"}, kHelp},  // help wins
      {{"-c", "a.json", "help"}, kHelp},
      {{"-c", "a.json", "h"}, kHelp},
  };
  for (const auto& c : cases) {
    auto outcome = RunWith(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(outcome.error, "");
    EXPECT_FALSE(outcome.conf.has_value());
    EXPECT_EQ(outcome.out, c.want_out);
  }
}

// Here `help` is a plain argument rather than a flag, so it does not get round the required flag:
// the help text is printed, but the run still fails.
TEST(CliTest, MissingConfPrintsHelpAndFails) {
  // The first element names the vector type, which the bare brace lists after it then take.
  for (const auto& args : {std::vector<std::string>{}, {"help"}, {"extra"}}) {
    auto outcome = RunWith(args);
    EXPECT_EQ(outcome.error, "Required flag \"conf\" not set");
    EXPECT_EQ(outcome.out, kHelp);
    EXPECT_FALSE(outcome.conf.has_value());
  }
}

// Messages about a known or unknown flag show it with one dash and without its value, so "--xyz=1"
// is reported as "-xyz". Arguments with bad syntax are quoted as typed, as in "---c".
TEST(CliTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--xyz=1", "-c", "a"}, "flag provided but not defined: -xyz"},
      {{"-c", "a", "-x"}, "flag provided but not defined: -x"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"--conf"}, "flag needs an argument: -conf"},
      {{"-h", "-c"}, "flag needs an argument: -c"},  // parsing stops before help is served
      {{"-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error"},
      {{"---c", "a"}, "bad flag syntax: ---c"},
      {{"-=a"}, "bad flag syntax: -=a"},
  };
  for (const auto& c : cases) {
    auto outcome = RunWith(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(outcome.error, c.want);
    // For "-x" this is "Incorrect Usage. flag provided but not defined: -x", an empty line, then
    // the full help.
    EXPECT_EQ(outcome.out, "Incorrect Usage. " + c.want + "\n\n" + kHelp);
    EXPECT_FALSE(outcome.conf.has_value());
  }
}

// The topic "h" resolves to the `help` command and is shown under its full name. Both runs pass
// `-c`, as without it they would end at the required flag check.
TEST(CliTest, HelpCommandTopics) {
  auto known = RunWith({"-c", "a", "help", "h"});
  EXPECT_EQ(known.error, "");
  EXPECT_EQ(known.out,
            "NAME:\n   marlit help - Shows a list of commands or help for one command\n\n"
            "USAGE:\n   marlit help [command]\n");
  auto unknown = RunWith({"-c", "a", "help", "nope"});
  EXPECT_EQ(unknown.error, "No help topic for 'nope'");
  EXPECT_FALSE(unknown.conf.has_value());
}

// The percent sign would expose a message being used as a format string on its way out. The App is
// built here directly because the action in RunWith always succeeds.
TEST(CliTest, ActionErrorIsReturnedUnchanged) {
  App app{"marlit", "u", "v1", {{"conf", "c", "", true}}, [](const FlagValues&) {
            return errors::Status(errors::Error("boom 100%"));
          }};
  std::ostringstream out;
  auto status = app.Run({"marlit", "-c", "x"}, out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "boom 100%");
}

}  // namespace
}  // namespace marlit::util::cli
