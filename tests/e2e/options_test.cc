// The options before the mode, on the built program: -C, --no-wait against a real lock of
// another process, --, the help and the version, and an unknown option that touches no file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/child_lock.h"
#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Args = std::vector<std::string>;

// A host in "<root>my host/" (a blank in the folder's name) and an empty folder "<root>other/".
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("tambix-options");
    host_ = root_ + "my host/";
    MakeFolders(root_ + "other");
  }
  void TearDown() override { RemoveTree(root_); }

  void WriteFreshHost(bool multinode = false) {
    HostSpec plan;
    plan.members = {{"JOHN DOE", {3, 7, 5}}, {"ZED", {}}};
    plan.write_index_cache = true;
    if (multinode) plan.config.node_count = 2;
    layout_ = WriteHost(host_, plan);
  }
  ChildResult Run(const Args& args, const std::string& cwd,
                  std::map<std::string, std::string> env = {}) {
    ChildOptions options;
    options.cwd = cwd;
    options.env = std::move(env);
    return RunTambix(args, options);
  }
  // JOHN DOE's messages, as their Protected bytes stand now.
  std::vector<int> JohnsBytes() const {
    const Bytes header = ReadFileBytes(layout_.header);
    std::vector<int> bytes;
    for (int32_t n : {3, 7, 5}) bytes.push_back(ProtectedByte(header, layout_.header_options, n));
    return bytes;
  }

  std::string root_, host_;
  HostLayout layout_;
};

// Relative paths, and RIZUV, are taken from the folder -C names; a folder that cannot be
// entered stops the run with 66 and one line, every file as it was.
TEST_F(OptionsTest, FolderOptionRunsAsIfStartedThere) {
  struct Case {
    const char* name;
    Args args;
    std::string cwd;  // under root_
    std::map<std::string, std::string> env;
    int code;
    std::string error = {};  // the one line on standard error, when the run stops
  };
  const std::string kStop = "; -C names the folder to run in; nothing was changed";
  const Case cases[] = {
      {"relative, with a blank", {"-C", "my host", "P", "JOHN", "DOE"}, "", {}, 0},
      {"one -C from the one before", {"-C", "..", "-Cmy host", "P", "JOHN", "DOE"}, "other", {}, 0},
      {"RIZUV from the folder",
       {"-C", "..", "P", "JOHN", "DOE"},
       "other",
       {{"RIZUV", "my host"}},
       0},
      {"RIZUV without -C", {"P", "JOHN", "DOE"}, "other", {{"RIZUV", "my host"}}, 66},
      {"missing folder",
       {"-C", "missing", "P", "JOHN", "DOE"},
       "",
       {},
       66,
       "tambix: -C missing: there is no such folder" + kStop},
      {"a file, not a folder",
       {"-C", "my host/MAIL.HDR", "P", "JOHN", "DOE"},
       "",
       {},
       66,
       "tambix: -C my host/MAIL.HDR: it is not a folder" + kStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFreshHost();
    const std::map<std::string, Bytes> before = FilesUnder(root_);
    const ChildResult r = Run(c.args, root_ + c.cwd, c.env);
    EXPECT_EQ(r.exit_code, c.code) << r.output << r.errors;
    if (c.code == 0) {
      EXPECT_EQ(JohnsBytes(), (std::vector<int>{1, 1, 1}));
      EXPECT_THAT(r.Lines(), Contains("Protecting mail at message number 5"));
    } else {
      EXPECT_EQ(JohnsBytes(), (std::vector<int>{0, 0, 0}));
      EXPECT_EQ(FilesUnder(root_), before);
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r.output, "");
      EXPECT_THAT(r.ErrorLines(), ElementsAre(c.error));
    }
  }
}

// --no-wait tries the lock once: a node that lets go of it a moment later is not waited for
// (without the option the retries reach the free lock). The screen ends as on every walk.
TEST_F(OptionsTest, NoWaitEndsWith75WhileAnotherProcessHoldsTheLock) {
  struct Case {
    const char* name;
    Args args;
    int code;
  };
  const Case cases[] = {
      {"--no-wait", {"--no-wait", "P", "JOHN", "DOE"}, 75},
      {"retries as before", {"P", "JOHN", "DOE"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFreshHost(/*multinode=*/true);
    ChildLock other_node(layout_.header, 0, 12, LockKind::kPosix, /*wait=*/true,
                         /*hold_ms=*/3000);
    ASSERT_TRUE(other_node.held());
    const ChildResult r = Run(c.args, host_);
    EXPECT_EQ(r.exit_code, c.code) << r.output << r.errors;
    ASSERT_FALSE(r.Lines().empty());
    EXPECT_EQ(r.Lines().back(), "Done!");
    if (c.code == 75) {
      EXPECT_THAT(r.output, HasSubstr("LOCK Error 33 on file " + layout_.header + "\n"));
      EXPECT_EQ(JohnsBytes(), (std::vector<int>{0, 0, 0}));
    } else {
      EXPECT_EQ(JohnsBytes(), (std::vector<int>{1, 1, 1}));
    }
  }
}

// -- ends the options: what follows is taken as today, a word that looks like an option too.
TEST_F(OptionsTest, DashesLeaveTheRunAsWithoutThem) {
  WriteFreshHost();
  const ChildResult plain = Run({"P", "JOHN", "DOE"}, host_);
  WriteFreshHost();
  const ChildResult dashed = Run({"--", "P", "JOHN", "DOE"}, host_);
  EXPECT_EQ(dashed.exit_code, plain.exit_code);
  EXPECT_EQ(dashed.output, plain.output);
  EXPECT_EQ(dashed.errors, plain.errors);
  EXPECT_EQ(JohnsBytes(), (std::vector<int>{1, 1, 1}));

  const ChildResult word = Run({"--", "-x", "JOHN"}, host_);
  EXPECT_EQ(word.exit_code, 64);
  ASSERT_FALSE(word.ErrorLines().empty());
  EXPECT_THAT(word.ErrorLines().back(), HasSubstr("unknown mode \"-X\""));
}

// An unknown option is answered before the host is looked at: the syntax screen, 64, one line
// naming it, and every file byte for byte as it was (the index cache not renewed either).
TEST_F(OptionsTest, UnknownOptionTouchesNoFile) {
  WriteFreshHost();
  const std::map<std::string, Bytes> before = FilesUnder(root_);
  const uint32_t stamp = FileDosTime(layout_.index_cache);
  const ChildResult r = Run({"-x", "P", "JOHN", "DOE"}, host_);
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_THAT(r.output, HasSubstr("Syntax: TAMBIX <P|U> <User Name>\n"));
  EXPECT_THAT(r.ErrorLines(), ElementsAre("tambix: unknown option \"-x\": it is none of tambix's "
                                          "options; tambix --help lists the options; nothing was "
                                          "changed"));
  EXPECT_EQ(FilesUnder(root_), before);
  EXPECT_EQ(FileDosTime(layout_.index_cache), stamp);
}

// Help and version in every form, outside a host: the help is the syntax screen and then
// names every option, the environment, the exit codes and the manual page.
TEST_F(OptionsTest, HelpAndVersionInEveryForm) {
  const ChildResult help = Run({"--help"}, root_ + "other");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.errors, "");
  EXPECT_THAT(help.output, ::testing::StartsWith("\nTAMBIX v1.0, Mail Protection Toggle for QV\n"));
  for (const char* part : {"   User name must be REAL name\n\n", "-n, --dry-run", "-l, --list",
                           "--restore FILE", "-v, --verbose", "--no-wait", "-C DIR", "-h, --help",
                           "-V, --version", "--yes", "RIZUV", "TAMBIX_DRIVE_X", "TAMBIX_CODEPAGE",
                           "NO_COLOR", "Exit codes: 0 done", "75 lock held", "man tambix"}) {
    EXPECT_THAT(help.output, HasSubstr(part));
  }
  for (const Args& args : {Args{"-h"}, Args{"-n", "-C", "missing", "--help", "-x"}, Args{"-vh"}}) {
    SCOPED_TRACE(args[0]);
    const ChildResult r = Run(args, root_ + "other");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, help.output);
  }
  for (const Args& args : {Args{"--version"}, Args{"-V"}, Args{"--no-wait", "-V", "P"}}) {
    SCOPED_TRACE(args[0]);
    const ChildResult r = Run(args, root_ + "other");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.Lines(), ElementsAre("tambix 1.0"));
    EXPECT_THAT(r.errors, IsEmpty());
  }
}

}  // namespace
}  // namespace tambix::testing
