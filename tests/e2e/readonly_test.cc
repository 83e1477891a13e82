// The modes that write nothing (the dry run, the list, the dry run of a restore) open MAIL.HDR
// read-only and take a read lock on its header block: a user who may only read the host can
// use them, another node's write lock keeps them out as it keeps out a walk, and another
// process's read lock does not. A refused lock names its holder.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_lock.h"
#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ReadOnlyRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("tambix-readonly");
    HostSpec plan;
    plan.config.node_count = 2;  // a multinode host: every run takes the real lock
    plan.members = {{"JOHN DOE", {3, 7, 5}}};
    plan.header.records = 8;
    plan.header.protected_bytes = {{3, 0}, {7, 1}, {5, 0}};
    layout_ = WriteHost(dir_, plan);
  }
  void TearDown() override { RemoveTree(dir_); }

  ChildResult Run(const std::vector<std::string>& args, bool as_nobody = false) const {
    ChildOptions options;
    options.cwd = dir_;
    options.unprivileged = as_nobody;
    return RunTambix(args, options);
  }
  // The LOCK line of a run that another process kept out.
  std::string LockLine(pid_t holder) const {
    return "tambix: cannot lock: " + layout_.header +
           ": lock violation (code 33, EAGAIN): the lock is held by process " +
           std::to_string(holder) +
           " (test_e2e); nothing was changed; run tambix again when it is released";
  }

  std::string dir_;
  HostLayout layout_;
};

// The host belongs to root and everyone may only read it: nobody previews, lists and previews a
// restore, each ending 0 with the host unchanged; the walk itself is refused for want of the
// right to write MAIL.HDR.
TEST_F(ReadOnlyRunTest, AUserWhoMayOnlyReadPreviewsAndLists) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run tambix as nobody on root's host";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  for (const auto& [path, bytes] : FilesUnder(dir_)) ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const auto files = FilesUnder(dir_);

  const ChildResult dry = Run({"-n", "P", "JOHN", "DOE"}, true);
  EXPECT_EQ(dry.exit_code, 0) << dry.errors;
  EXPECT_THAT(dry.output, HasSubstr("Would be protected: 2"));
  EXPECT_EQ(dry.errors, "");

  const ChildResult list = Run({"--list", "JOHN", "DOE"}, true);
  EXPECT_EQ(list.exit_code, 0) << list.errors;
  EXPECT_THAT(list.output, HasSubstr("JOHN DOE"));
  EXPECT_EQ(list.errors, "");

  TempFolder lists("tambix-readonly-list");
  ASSERT_EQ(chmod(lists.path().c_str(), 0755), 0);
  const std::string list_file = lists.path() + "/before.tsv";
  WriteFileBytes(list_file, Bytes(list.output.begin(), list.output.end()));
  ASSERT_EQ(chmod(list_file.c_str(), 0444), 0);
  const ChildResult preview = Run({"-n", "--restore", list_file}, true);
  EXPECT_EQ(preview.exit_code, 0) << preview.errors;
  EXPECT_EQ(preview.errors, "");
  EXPECT_EQ(FilesUnder(dir_), files);

  const ChildResult walk = Run({"P", "JOHN", "DOE"}, true);
  EXPECT_EQ(walk.exit_code, 66);
  EXPECT_THAT(walk.errors, HasSubstr("user nobody may not read and write it"));
  EXPECT_EQ(FilesUnder(dir_), files);
}

// Another process's write lock, of either kind, keeps the dry run and the list out with the
// LOCK report and 75, and the line names the holder; another process's read lock lets them in,
// while it keeps the walk out.
TEST_F(ReadOnlyRunTest, AWriterKeepsTheReadLockOutAndAReaderDoesNot) {
  const Bytes before = ReadFileBytes(layout_.header);
  for (LockKind kind : {LockKind::kPosix, LockKind::kDescription}) {
    SCOPED_TRACE(kind == LockKind::kPosix ? "POSIX" : "description");
    ChildLock writer(layout_.header, 0, 12, kind);
    ASSERT_TRUE(writer.held());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--no-wait", "-n", "P", "JOHN", "DOE"},
          std::vector<std::string>{"--no-wait", "--list", "JOHN", "DOE"}}) {
      const ChildResult r = Run(args);
      EXPECT_EQ(r.exit_code, 75) << args[1];
      const std::string report = "LOCK Error 33 on file " + layout_.header;
      if (args[1] == "--list") {
        // The list's standard output holds the list alone: the host's LOCK report goes to
        // standard error, before the line that names the holder.
        EXPECT_THAT(r.Lines(), ::testing::IsEmpty());
        EXPECT_THAT(r.ErrorLines(), ElementsAre(report, LockLine(writer.pid())));
      } else {
        EXPECT_THAT(r.Lines(), ::testing::Contains(report));
        EXPECT_THAT(r.ErrorLines(), ElementsAre(LockLine(writer.pid())));
      }
    }
  }
  ChildLock reader(layout_.header, 0, 12, LockKind::kDescription, false, -1, F_RDLCK);
  ASSERT_TRUE(reader.held());
  EXPECT_EQ(Run({"--no-wait", "-n", "P", "JOHN", "DOE"}).exit_code, 0);
  EXPECT_EQ(Run({"--no-wait", "--list", "JOHN", "DOE"}).exit_code, 0);
  const ChildResult walk = Run({"--no-wait", "P", "JOHN", "DOE"});
  EXPECT_EQ(walk.exit_code, 75);
  EXPECT_THAT(walk.ErrorLines(), ElementsAre(LockLine(reader.pid())));
  EXPECT_EQ(ReadFileBytes(layout_.header), before);
}

// The modes that only read never open MAIL.HDR for writing, not even for the test that their
// read lock keeps others out (a writer's open fires the watchers' close-after-write and breaks
// leases): the kernel's file watch sees no close of MAIL.HDR opened for writing in the dry run,
// the list or the report, and sees one in the walk.
TEST_F(ReadOnlyRunTest, TheModesThatOnlyReadNeverOpenTheHeaderFileForWriting) {
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, layout_.header.c_str(), IN_CLOSE_WRITE), 0);
  const auto closed_after_write = [&] {
    alignas(inotify_event) char events[4096];
    bool seen = false;
    while (read(watch, events, sizeof events) > 0) seen = true;
    return seen;
  };
  struct Case {
    std::vector<std::string> args;
    bool writes;
  };
  const Case cases[] = {{{"-n", "P", "JOHN", "DOE"}, false},
                        {{"--list", "JOHN", "DOE"}, false},
                        {{"--report"}, false},
                        {{"P", "JOHN", "DOE"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    closed_after_write();  // forget what came before
    const ChildResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(closed_after_write(), c.writes);
  }
  close(watch);
}

}  // namespace
}  // namespace tambix::testing
