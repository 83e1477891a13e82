// The built program under a memory limit (RLIMIT_AS, as `ulimit -v` sets it): at every limit
// the run either does its work or ends with the host's run-time error 203 and the header file
// as it was; never a signal, never an abort.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The address-space limits a sweep tries at most, and where it starts: below what the dynamic
// loader needs to map the program (the limits that fail there are the loader's, not ours).
constexpr long kFirstLimitKib = 2048;
constexpr int kMostLimits = 400;
constexpr int32_t kRecords = 2000000;

// A run that could not even start under its limit: the dynamic loader ends it with 127 and
// its own line ("error while loading shared libraries", "cannot allocate TLS data ..."), or,
// when not even the program's own segments fit, the kernel ends the exec with SIGSEGV, with no
// line at all; both before the program's first line.
bool LoaderFailed(const ChildResult& r) {
  if (r.signal == SIGSEGV) return r.output.empty() && r.errors.empty();
  if (r.exit_code != 127 || !r.output.empty()) return false;
  for (const std::string& line : r.ErrorLines()) {
    if (line.rfind("tambix: ", 0) == 0) return false;
  }
  return true;
}

// Standard error without the program's own "tambix: " lines: the screen of a list.
std::string ScreenOnErrors(const ChildResult& r) {
  std::string screen;
  for (const std::string& line : r.ErrorLines()) {
    if (line.rfind("tambix: ", 0) != 0) screen += line + "\n";
  }
  return screen;
}

struct Outcome {
  long limit_kib = 0;
  ChildResult run;
  bool header_same = false;
};

class MemoryLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves terabytes of address space: no RLIMIT_AS";
#endif
    HostSpec host;
    host.members = {{"JOHN DOE", {2, 7, 11}}, {"LONG CHAIN", Chain::Shuffled(20, 60000, 7)}};
    layout_ = WriteHost(folder_.path(), host);
    original_ = ReadFileBytes(layout_.header);
    // Two million records, the rest of them a hole of zeros: the walk's own memory (which
    // grows with the records) is then what runs out at some limits, not only the start's.
    ASSERT_EQ(
        truncate(layout_.header.c_str(), HeaderRecordOffset(layout_.header_options, kRecords)), 0);
  }

  // The written part of the header file is as it was, and the file as long.
  bool HeaderSame() const {
    Bytes now(original_.size());
    const int fd = open(layout_.header.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : pread(fd, now.data(), now.size(), 0);
    struct stat st = {};
    const bool sized = fd >= 0 && fstat(fd, &st) == 0 &&
                       st.st_size == HeaderRecordOffset(layout_.header_options, kRecords);
    if (fd >= 0) close(fd);
    now.resize(size_t(std::max<ssize_t>(got, 0)));
    return sized && now == original_;
  }

  void RestoreHeader() const {
    const int fd = open(layout_.header.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, original_.data(), original_.size(), 0), ssize_t(original_.size()));
    close(fd);
  }

  // Runs args at rising limits, step_kib apart, from the first the loader can start under, up
  // to the first run that ends with 0 (the header file restored after it).
  std::vector<Outcome> Sweep(const std::vector<std::string>& args, long step_kib) {
    std::vector<Outcome> outcomes;
    long limit = kFirstLimitKib;
    for (int tried = 0; tried < kMostLimits; ++tried, limit += outcomes.empty() ? 64 : step_kib) {
      ChildOptions options;
      options.cwd = layout_.dir;
      options.address_space_kib = limit;
      ChildResult run = RunTambix(args, options);
      if (outcomes.empty() && LoaderFailed(run)) continue;
      const bool same = HeaderSame();
      const bool done = run.exit_code == 0;
      outcomes.push_back({limit, std::move(run), same});
      if (!same) RestoreHeader();
      if (done) break;
    }
    return outcomes;
  }

  TempFolder folder_{"tambix-memory"};
  HostLayout layout_;
  Bytes original_;
};

// Each limit below what the run needs ends with 203, its screen line and its one line on
// standard error, nothing changed; the sweep reaches a limit where the run is done. Among the
// failures there is one inside the walk (past "Found!"), where the end must give up memory it
// kept back to say so.
TEST_F(MemoryLimitTest, RunningOutOfMemoryIsRunTimeError203AndChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    long step_kib;
  };
  const std::vector<Case> cases = {
      {{"P", "LONG", "CHAIN"}, 16},
      {{"--list", "LONG", "CHAIN"}, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::vector<Outcome> outcomes = Sweep(c.args, c.step_kib);
    ASSERT_FALSE(outcomes.empty()) << "the loader never started the program";
    ASSERT_EQ(outcomes.back().run.exit_code, 0)
        << "no limit up to " << outcomes.back().limit_kib << " KiB let the run finish";
    int inside_walk = 0;
    for (size_t i = 0; i + 1 < outcomes.size(); ++i) {
      const Outcome& o = outcomes[i];
      SCOPED_TRACE(std::to_string(o.limit_kib) + " KiB");
      EXPECT_EQ(o.run.signal, 0);
      ASSERT_EQ(o.run.exit_code, 203) << o.run.output << o.run.errors;
      // The screen's line, where the screen was started (the list's screen is on standard
      // error).
      const std::string screen = c.args[0] == "P" ? o.run.output : ScreenOnErrors(o.run);
      if (!screen.empty()) {
        EXPECT_THAT(screen, HasSubstr("Runtime error 203 (heap overflow)\n"));
      }
      EXPECT_THAT(o.run.ErrorLines().back(),
                  HasSubstr("tambix: run-time error 203: out of memory (heap overflow); free "
                            "memory on the machine or raise the process's memory limit"));
      EXPECT_TRUE(o.header_same);
      if (screen.find("Found!") != std::string::npos) ++inside_walk;
    }
    EXPECT_GE(outcomes.size(), 2u) << "the first limit the loader takes let the run finish";
    if (c.args[0] == "P") {
      EXPECT_GE(inside_walk, 1) << "no limit failed inside the walk";
    }
  }
}

// The start itself without memory (the limit of a shell's `ulimit -v 4000`, where the first
// allocation fails): the line on standard error, written without any memory; no screen.
TEST_F(MemoryLimitTest, AStartWithoutMemoryEndsWith203) {
  const std::vector<Outcome> outcomes = Sweep({"-n", "P", "JOHN", "DOE"}, 16);
  ASSERT_GE(outcomes.size(), 2u);
  const ChildResult& first = outcomes.front().run;
  EXPECT_EQ(first.exit_code, 203) << first.errors;
  EXPECT_EQ(first.output, "");
  EXPECT_THAT(first.ErrorLines(),
              ElementsAre("tambix: run-time error 203: out of memory (heap overflow); free "
                          "memory on the machine or raise the process's memory limit, then run "
                          "again"));
}

}  // namespace
}  // namespace tambix::testing
