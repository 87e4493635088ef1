/*
 * Runs scripts that call require() against a real module tree on disk and checks what they can
 * load, what is refused and what is cached. SetUp writes the tree, Run evaluates one expression
 * with root/app/work as its folder, and Text turns the result or the error into a string to
 * compare. The evaluations of a test share one Capture, so the number of console lines tells how
 * often a module's body ran. Files above the work folder, and links that lead to them, serve the
 * cases that must be refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "flow/js/eval.h"
#include "flow/js/script.h"
#include "support/temp_dir.h"

namespace marlit::flow::js {
namespace {

namespace fs = std::filesystem;
using testing::Capture;
using testing::Handler;

// A module tree under a fresh temporary directory; the scripts run in root/app/work, which is
// also the folder they may read modules from.
class RequireTest : public ::testing::Test {
 protected:
  // Rebuilds the whole tree for each test. If the temporary directory could not be made, the
  // assertion ends SetUp and gtest skips the test body, so nothing is written to or read from a
  // wrong place.
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    work_ = root_ / "app" / "work";
    Write("app/work/lib.js", "module.exports = { v: 1 };");
    Write("app/work/data.json", "{\"n\": 2}");
    Write("app/work/plain", "module.exports = 'no extension';");
    Write("app/work/index.js", "module.exports = 'dot';");
    Write("app/index.js", "module.exports = 'dotdot';");
    // The helper is named relative to this module's folder, not to the script's, so './helper' has
    // to resolve inside sub. With h = 10 there, h is 11 here.
    Write("app/work/sub/index.js",
          "exports.h = require('./helper').h + 1;\n"
          "exports.file = __filename; exports.dir = __dirname;\n"
          "exports.self = this === module.exports && module.id === __filename;");
    // The file ends in a line comment with no newline. Code that wraps a module in a function has
    // to start a new line before its closing brace, or the comment would swallow it.
    Write("app/work/sub/helper.js", "exports.h = 10; // last line is a comment");
    // The main entry has no extension, so it has to go through the same extension lookup as a path
    // given to require.
    Write("app/work/pkg/package.json", "{\"main\": \"lib/entry\"}");
    Write("app/work/pkg/lib/entry.js", "module.exports = 'entry';");
    // Logs when its body runs, which lets a test tell a cached module from one loaded again.
    Write("app/work/counted.js", "console.log('loading counted'); module.exports = {};");
    // Modules a and b require each other. While a is still running, b receives its unfinished
    // exports and finds early = 1 there, so seen becomes 1 in both. Setting early after the
    // require would leave b with undefined.
    Write("app/work/a.js", "exports.early = 1; exports.seen = require('./b').seen;");
    Write("app/work/b.js", "exports.seen = require('./a').early;");
    Write("app/work/broken.js", "module.exports = (;");
    Write("app/work/throws.js", "console.log('run throws'); throw new Error('module failed');");
    Write("app/work/node_modules/near.js", "module.exports = 'near';");
    // The same name exists in two node_modules folders. A script in work gets 'outer', while
    // sub/uses.js has to find the nearer 'inner'.
    Write("app/work/node_modules/shadowed.js", "module.exports = 'outer';");
    Write("app/work/sub/node_modules/shadowed.js", "module.exports = 'inner';");
    Write("app/work/sub/uses.js", "module.exports = require('shadowed');");
    // Outside the scripts' folder.
    Write("node_modules/far/index.json", "[\"far\"]");
    Write("app/node_modules/above.js", "module.exports = 'above';");
    Write("app/secret.json", "{\"Password\": \"s3cret\"}");
    Write("app/work/climbs.js", "module.exports = require('../secret.json');");
    // The require call itself stays inside the folder; it is the main entry of the package that
    // leads out, so the check has to cover that path too.
    Write("app/work/leaving/package.json", "{\"main\": \"../../secret.json\"}");
    // The first two links have names inside the folder but targets outside it, and the third
    // points to a file inside. Refusing the first two while allowing the third takes a look at the
    // resolved target, not at the name or at the fact that it is a link.
    fs::create_symlink(root_ / "app" / "secret.json", work_ / "linked.json");
    fs::create_directory_symlink(root_ / "app", work_ / "linked_dir");
    fs::create_symlink(work_ / "lib.js", work_ / "inside_link.js");
  }

  void Write(const std::string& relative, const std::string& text) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before a script tries to read it.
    std::ofstream(p) << text;
  }

  // Each call is a separate evaluation with its own module cache, but all of them report to the
  // same capture_. The handler gets no argument, so the expressions must not use c.
  errors::Result<ScriptValue> Run(const std::string& expression) {
    Options options = capture_.Configure();
    options.working_directory = work_;
    return DoScript(Handler(expression), {}, options);
  }

  std::string Text(const std::string& expression) {
    auto result = Run(expression);
    if (!result.ok()) return result.error().message();
    return result->String().ok() ? *result->String() : result->String().error().message();
  }

  // Has to be declared before root_, which refers to the path inside it; members are initialised
  // in the order of their declaration.
  support::TempDir scratch_{"marlit_require"};
  const fs::path& root_ = scratch_.path();
  fs::path work_;
  Capture capture_;
};

TEST_F(RequireTest, ResolvesNamesTheCommonJsWay) {
  // The rows go from plain files to folders, packages and links. './sub/../lib' and 'near/../near'
  // may pass through other names as long as they end inside the folder. The console and util rows
  // name no file of the tree: console has to be the global object itself, and util the same object
  // on both calls.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"require('./lib').v", "1"},
      {"require('./lib.js').v", "1"},
      {"require('./data').n", "2"},
      {"require('./plain')", "no extension"},
      {"require('.')", "dot"},
      {"require('./sub').h", "11"},
      {"require('./sub/../lib').v", "1"},
      {"require('./pkg')", "entry"},
      {"require('near')", "near"},
      {"require('shadowed')", "outer"},
      {"require('./sub/uses')", "inner"},
      {"require('near/../near')", "near"},
      {"require('./inside_link').v", "1"},
      {"require('./sub').self", "true"},
      {"require('./sub').file", (work_ / "sub" / "index.js").string()},
      {"require('./sub').dir", (work_ / "sub").string()},
      {"require('./a').seen", "1"},
      {"require('console') === console", "true"},
      {"require('util') === require('util')", "true"},
  };
  for (const auto& [expression, text] : cases) {
    SCOPED_TRACE(expression);
    EXPECT_EQ(Text(expression), text);
  }
}

// A script may read only what lies in its folder, so a workflow cannot read the worker's own
// configuration or any other file of the host.
TEST_F(RequireTest, RefusesPathsOutsideTheScriptsFolder) {
  // The path names a module that exists inside the allowed folder, so this row shows that absolute
  // paths are refused as such and not for where they lead.
  const std::string absolute = (work_ / "lib").string();
  // Starts with the quote that closes the module name, so each row below supplies the text up to
  // that name.
  const std::string outside = "': the path leads out of the scripts' folder";
  // The error quotes the name given to the require call that failed. For './climbs' that is the
  // inner '../secret.json', but for './leaving' it is the outer name, because the main entry is
  // followed within the same call. The names far and above are reported as not found because the
  // search through node_modules stops at the scripts' folder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"require('" + absolute + "')",
       "Error: Cannot require '" + absolute + "': absolute paths are refused"},
      {"require('/etc/passwd')", "Error: Cannot require '/etc/passwd': absolute paths are refused"},
      {"require('..')", "Error: Cannot require '.." + outside},
      {"require('../secret.json')", "Error: Cannot require '../secret.json" + outside},
      {"require('./sub/../../secret')", "Error: Cannot require './sub/../../secret" + outside},
      {"require('near/../../../secret')", "Error: Cannot require 'near/../../../secret" + outside},
      {"require('./climbs')", "Error: Cannot require '../secret.json" + outside},
      {"require('./leaving')", "Error: Cannot require './leaving" + outside},
      {"require('./linked.json')", "Error: Cannot require './linked.json" + outside},
      {"require('./linked_dir/secret')", "Error: Cannot require './linked_dir/secret" + outside},
      // Folders above the scripts' folder are not searched.
      {"require('far')", "Error: Cannot find module 'far'"},
      {"require('above')", "Error: Cannot find module 'above'"},
  };
  for (const auto& [expression, error] : cases) {
    SCOPED_TRACE(expression);
    EXPECT_EQ(Text(expression), "脚本函数执行错误," + error);
  }
}

TEST_F(RequireTest, ScriptsFolderDefaultsToTheWorkingDirectory) {
  // The current directory belongs to the whole process. It is restored before the first assertion,
  // because a failing ASSERT returns at once and would leave later tests in this test's temporary
  // folder.
  fs::path saved = fs::current_path();
  fs::current_path(work_);
  Options options = capture_.Configure();
  auto inside = DoScript(Handler("require('./lib').v"), {}, options);
  auto outside = DoScript(Handler("require('../secret.json').Password"), {}, options);
  fs::current_path(saved);
  ASSERT_TRUE(inside.ok()) << inside.error().message();
  EXPECT_EQ(*inside->String(), "1");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(),
            "脚本函数执行错误,Error: Cannot require '../secret.json': the path leads out of the "
            "scripts' folder");
}

TEST_F(RequireTest, ReportsModulesThatCannotBeLoaded) {
  EXPECT_EQ(Text("require('./missing')"), "脚本函数执行错误,Error: Cannot find module './missing'");
  EXPECT_EQ(Text("require('missing-package')"),
            "脚本函数执行错误,Error: Cannot find module 'missing-package'");
  // For these two only the start is compared: the prefix and the error type, without the wording
  // that follows.
  EXPECT_TRUE(Text("require('')").starts_with("脚本函数执行错误,TypeError"));
  EXPECT_TRUE(Text("require('./broken')").starts_with("脚本函数执行错误,SyntaxError"));
  // An error thrown in a module's body reaches the caller of require unchanged.
  EXPECT_EQ(Text("require('./throws')"), "脚本函数执行错误,Error: module failed");
}

TEST_F(RequireTest, FailedModuleIsNotCached) {
  // The script catches both errors, so the evaluation itself succeeds and the console is the only
  // trace of how often the module ran.
  EXPECT_EQ(Text("(function () { for (var i = 0; i < 2; i++) { try { require('./throws') } "
                 "catch (e) {} } return 'done' })()"),
            "done");
  // Two lines mean that the body ran on both turns of the loop. Had the failed module stayed in
  // the cache, the second require would have logged nothing.
  EXPECT_EQ(capture_.console.size(), 2u);
}

TEST_F(RequireTest, CachesModulesWithinOneEvaluationOnly) {
  // Both names lead to one file, so the cache has to go by the resolved path and not by the text
  // given to require. The single console line confirms one load.
  EXPECT_EQ(Text("require('./counted') === require('./counted.js')"), "true");
  EXPECT_EQ(capture_.console.size(), 1u);
  // A new evaluation must load the module again, which raises the count from one line to two.
  EXPECT_EQ(Text("typeof require('./counted')"), "object");
  ASSERT_EQ(capture_.console.size(), 2u);
  // The first 20 characters of a console line come before the text the script logged, so they are
  // left out of the comparison.
  EXPECT_EQ(capture_.console[1].substr(20), "loading counted\n");
}

}  // namespace
}  // namespace marlit::flow::js
