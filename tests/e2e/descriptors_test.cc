// The program's standard descriptors as a shell may hand them over: closed, a pipe whose reader
// has gone, a full disk. Real processes on real host folders, with a real lock of another
// process on the multinode host.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/child_lock.h"
#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;

// A host folder that is written afresh before each run, in the same place, so that a run's
// folder can be compared byte for byte with a reference run's.
struct Host {
  explicit Host(int16_t nodes) : dir(MakeTempDir("tambix-fds")) {
    plan.config.node_count = nodes;
    plan.write_index_cache = true;
    plan.members = {{"ALICE BROWN", {7, 8}}, {"JOHN DOE", Chain::Reversed(300, 120)}};
    Rewrite();
    // What a run with every descriptor open leaves: the walk's own bytes.
    ChildOptions options;
    options.cwd = dir;
    const ChildResult r = RunTambix({"P", "JOHN", "DOE"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
    reference = FilesUnder(dir);
    Rewrite();
  }
  ~Host() { RemoveTree(dir); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void Rewrite() {
    layout = WriteHost(dir, plan);
    before = ReadFileBytes(layout.header);
  }

  // Every file as the reference run left it, the Protected flags of JOHN DOE's chain all set.
  void ExpectOnlyTheWalksBytes() const {
    const Bytes header = ReadFileBytes(layout.header);
    EXPECT_THAT(ForeignDifferences(before, header, layout.header_options), ::testing::IsEmpty());
    for (int32_t n : layout.members[1].chain) {
      ASSERT_EQ(ProtectedByte(header, layout.header_options, n), 1) << "message " << n;
    }
    const std::map<std::string, Bytes> after = FilesUnder(dir);
    std::vector<std::string> changed;  // by name: the bytes themselves would fill the screen
    for (const auto& [name, bytes] : after) {
      auto it = reference.find(name);
      if (it == reference.end() || it->second != bytes) changed.push_back(name);
    }
    for (const auto& [name, bytes] : reference) {
      if (after.count(name) == 0) changed.push_back(name + " (gone)");
    }
    EXPECT_THAT(changed, ::testing::IsEmpty()) << "a host file changed beyond the walk's bytes";
  }

  std::string dir;
  HostSpec plan;
  HostLayout layout;
  Bytes before;  // the header file as written
  std::map<std::string, Bytes> reference;
};

// Closed descriptors get /dev/null before any file is opened: no host file takes descriptor 1
// (the screen) or 2 (the diagnostics), whatever the program writes there.
TEST(DescriptorsTest, ClosedStandardDescriptorsNeverReachAHostFile) {
  const std::vector<std::vector<int>> closings = {{0}, {1}, {2}, {0, 1, 2}};
  for (int16_t nodes : {1, 2}) {
    Host host(nodes);
    for (const std::vector<int>& closed : closings) {
      std::string what = nodes == 1 ? "one node, closed" : "multinode, lock held, closed";
      for (int fd : closed) what += " " + std::to_string(fd);
      SCOPED_TRACE(what);
      host.Rewrite();
      ChildOptions options;
      options.cwd = host.dir;
      options.closed = closed;
      ChildResult r;
      std::string errors;  // the wait's line, where standard error is open
      if (nodes > 1) {
        // Another node holds the lock as the program starts and lets it go a moment later, so
        // that the program meets the refusal and then walks.
        ChildLock other_node(host.layout.header, 0, 12, LockKind::kPosix, true, 700);
        ASSERT_TRUE(other_node.held());
        r = RunTambix({"P", "JOHN", "DOE"}, options);
        if (std::find(closed.begin(), closed.end(), 2) == closed.end()) {
          errors = "tambix: " + host.layout.header + " is locked, held by process " +
                   std::to_string(other_node.pid()) +
                   " (test_e2e); trying again for up to 23 s (Ctrl-C stops)\n";
        }
      } else {
        r = RunTambix({"P", "JOHN", "DOE"}, options);
      }
      EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
      const bool screen_closed = std::find(closed.begin(), closed.end(), 1) != closed.end();
      EXPECT_EQ(r.output.find("Done!") != std::string::npos, !screen_closed) << r.output;
      EXPECT_EQ(r.errors, errors);
      host.ExpectOnlyTheWalksBytes();
      // A run that fails says why on descriptor 2: still no host file takes those lines (the
      // folder as the walk left it, its cache fresh, stays as it is).
      const std::map<std::string, Bytes> walked = FilesUnder(host.dir);
      const ChildResult failed = RunTambix({"P", "NO", "SUCH", "USER"}, options);
      EXPECT_NE(failed.exit_code, -1);
      EXPECT_EQ(FilesUnder(host.dir) == walked, true) << "the failed run changed a host file";
      if (std::find(closed.begin(), closed.end(), 2) == closed.end()) {
        EXPECT_THAT(failed.errors, HasSubstr("user not found"));
      }
    }
  }
}

// A screen that cannot be written never stops or shortens the walk; the end says so once on
// standard error, and the exit code is the run's own.
TEST(DescriptorsTest, AScreenThatCannotBeWrittenIsSaidAtTheEndAndTheWalkCompletes) {
  struct Case {
    const char* what;
    std::string stdout_path;
    bool unread;
    const char* reason;
  } cases[] = {
      {"a pipe without a reader", "", true, "broken pipe"},
      {"a full disk", "/dev/full", false, "no space left on device"},
  };
  Host host(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.stdout_path.empty() && access(c.stdout_path.c_str(), W_OK) != 0) {
      GTEST_SKIP() << c.stdout_path << " is missing on this machine";
    }
    host.Rewrite();
    ChildOptions options;
    options.cwd = host.dir;
    options.stdout_path = c.stdout_path;
    options.stdout_unread = c.unread;
    const ChildResult r = RunTambix({"P", "JOHN", "DOE"}, options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.errors,
              std::string("tambix: cannot write the screen: standard output: ") + c.reason + "\n");
    host.ExpectOnlyTheWalksBytes();
  }
  // The same with a run that fails: its own code, its own lines, then the screen's.
  host.Rewrite();
  ChildOptions options;
  options.cwd = host.dir;
  options.stdout_unread = true;
  const ChildResult r = RunTambix({"P", "NO", "SUCH", "USER"}, options);
  options.stdout_unread = false;
  EXPECT_EQ(r.exit_code, RunTambix({"P", "NO", "SUCH", "USER"}, options).exit_code);
  ASSERT_FALSE(r.ErrorLines().empty());
  EXPECT_EQ(r.ErrorLines().back(), "tambix: cannot write the screen: standard output: broken pipe");
  EXPECT_THAT(r.errors, HasSubstr("user not found"));
}

}  // namespace
}  // namespace tambix::testing
