// Whole runs in-process through the double: the walk beside another process that changes
// MAIL.HDR between two of the walk's transfers (the change itself is made on the real file), and
// the main run's locking and colour with and without a configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "console/console.h"
#include "frontend/frontend.h"
#include "frontend/reset.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/host_writer.h"
#include "support/terminal_screen.h"
#include "support/text_lines.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Op = FakeEnv::Op;

std::string BaseName(const std::string& name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool OnHeaderFile(const FakeEnv::Call& c) { return BaseName(c.name) == "MAIL.HDR"; }

// The lines of the screen from the search line on.
std::vector<std::string> AfterBanner(const std::string& output) {
  const std::vector<std::string> lines = TextLines(output);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("Searching for ", 0) == 0) {
      return std::vector<std::string>(lines.begin() + long(i), lines.end());
    }
  }
  return lines;
}

// Another process's plain write into the file, through a descriptor of its own.
void WriteAt(const std::string& path, int64_t position, const Bytes& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), position), ssize_t(bytes.size()));
  close(fd);
}

struct RunResult {
  int exit_code = -1;
  std::string output;
  std::vector<FakeEnv::Call> calls;  // every call on MAIL.HDR
  bool staged = false;
};

class WholeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("tambix-run");
    ResetProgram();
  }
  void TearDown() override {
    ResetProgram();
    RemoveTree(dir_);
  }

  // `tambix P JOHN DOE`. `between` runs once, after the walk's first read of a header and before
  // the run's next transfer; `setup` prepares the double.
  RunResult Run(const std::function<void()>& between,
                const std::function<void(FakeEnv&)>& setup = nullptr) {
    RunResult r;
    const int64_t first_read = HeaderRecordOffset(layout_.header_options, 2);
    bool after_first_read = false;
    {
      FakeEnv env;
      env.environment["RIZUV"] = dir_;
      env.fault = [&](const FakeEnv::Call& c) -> std::optional<DosCode> {
        const bool open = c.op == Op::kOpen || c.op == Op::kOpenReadOnly;
        if (open && BaseName(c.name) == refused_open_) return dos::kAccessDenied;
        if (c.op != Op::kRead && c.op != Op::kWrite) return std::nullopt;
        if (after_first_read && !r.staged && between) {
          r.staged = true;
          between();
        }
        if (c.op == Op::kRead && OnHeaderFile(c) && c.position == first_read) {
          after_first_read = true;
        }
        return std::nullopt;
      };
      if (setup) setup(env);
      r.exit_code = RunProgram([] { TambixMain({"P", "JOHN", "DOE"}); });
      CloseConfig();  // stays open until the process ends, which here it does not
      r.output = env.output;
      for (const FakeEnv::Call& c : env.calls) {
        if (OnHeaderFile(c)) r.calls.push_back(c);
      }
    }
    return r;
  }

  // 100 headers on a single-node host (no region lock): JOHN DOE's chain is 2 -> 50.
  static HostSpec Plan() {
    HostSpec plan;
    plan.members = {{"JOHN DOE", {2, 50}}, {"ZED", {}}};
    plan.header.records = 100;
    return plan;
  }
  HeaderFileOptions Options(int32_t records) const {
    HeaderFileOptions o = layout_.header_options;
    o.records = records;
    return o;
  }
  int64_t At(int32_t n) const { return HeaderRecordOffset(layout_.header_options, n); }
  uint8_t Protected(const Bytes& image, int32_t n) const {
    return ProtectedByte(image, layout_.header_options, n);
  }

  std::string dir_;
  HostLayout layout_;
  std::string refused_open_;  // a file name whose opens are refused (another process denies it)
};

// The transfers and size queries of MAIL.HDR from the walk's first read of a header on.
std::vector<std::string> WalkCalls(const RunResult& r, int64_t first_read) {
  std::vector<std::string> seen;
  bool walking = false;
  for (const FakeEnv::Call& c : r.calls) {
    walking = walking || (c.op == Op::kRead && c.position == first_read);
    if (!walking) continue;
    if (c.op == Op::kRead || c.op == Op::kWrite) {
      seen.push_back(std::string(c.op == Op::kRead ? "read " : "write ") +
                     std::to_string(c.position) + "+" + std::to_string(c.count));
    } else if (c.op == Op::kFileSize) {
      seen.push_back("size");
    }
  }
  return seen;
}

std::string ReadOf(int64_t at, int records) {
  return "read " + std::to_string(at) + "+" + std::to_string(256 * records);
}
std::string WriteOf(int64_t at) { return "write " + std::to_string(at) + "+256"; }

// The usual path: one port call per transfer, and no size query after the chain guard's
// count at the start of the walk (read-aheads of four 256-byte records stay within it).
TEST_F(WholeRunTest, AnUnchangedFileCostsOneCallPerTransfer) {
  layout_ = WriteHost(dir_, Plan());
  const RunResult r = Run(nullptr);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(std::count_if(r.calls.begin(), r.calls.end(),
                          [](const FakeEnv::Call& c) { return c.op == Op::kFileSize; }),
            1);
  EXPECT_THAT(WalkCalls(r, At(2)),
              ElementsAre(ReadOf(At(2), 4), ReadOf(At(50), 4), WriteOf(At(2)), WriteOf(At(50))));
}

// Another process appends header 101 and links message 50 to it after the walk's first read:
// the chain grew, it is not damaged, and the new header is protected too.
TEST_F(WholeRunTest, AHeaderAppendedDuringTheWalkIsFollowed) {
  layout_ = WriteHost(dir_, Plan());
  const Bytes grown = HeaderFileBytes({{"JOHN DOE", {2, 50, 101}}, {"ZED", {}}}, Options(101));
  const RunResult r = Run([&] {
    WriteAt(layout_.header, At(50), Bytes(grown.begin() + At(50), grown.begin() + At(51)));
    WriteAt(layout_.header, At(101), Bytes(grown.begin() + At(101), grown.end()));
  });
  ASSERT_TRUE(r.staged);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(AfterBanner(r.output), ElementsAre("Searching for JOHN DOE...Found!", "",
                                                 "Protecting mail at message number 101", "Done!"));
  const Bytes after = ReadFileBytes(layout_.header);
  EXPECT_THAT(ForeignDifferences(grown, after, Options(101)), IsEmpty());
  for (int32_t n = 1; n <= 101; ++n) {
    EXPECT_EQ(ProtectedByte(after, Options(101), n), n == 2 || n == 50 || n == 101 ? 1 : 0) << n;
  }
}

// Another process cuts the file to 51 headers after the walk's first read: the read-ahead at
// message 50 comes back short, counts afresh and reads the two headers that are left.
TEST_F(WholeRunTest, AFileShortenedDuringTheWalkIsReadAsFarAsItGoes) {
  layout_ = WriteHost(dir_, Plan());
  const Bytes before = ReadFileBytes(layout_.header);
  const RunResult r = Run([&] { std::filesystem::resize_file(layout_.header, At(52)); });
  ASSERT_TRUE(r.staged);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(AfterBanner(r.output), ElementsAre("Searching for JOHN DOE...Found!", "",
                                                 "Protecting mail at message number 50", "Done!"));
  EXPECT_THAT(WalkCalls(r, At(2)), ElementsAre(ReadOf(At(2), 4), ReadOf(At(50), 4), "size",
                                               ReadOf(At(50), 2), WriteOf(At(2)), WriteOf(At(50))));
  const Bytes after = ReadFileBytes(layout_.header);
  ASSERT_EQ(int64_t(after.size()), At(52));
  EXPECT_THAT(
      ForeignDifferences(Bytes(before.begin(), before.begin() + At(52)), after, Options(51)),
      IsEmpty());
  for (int32_t n = 1; n <= 51; ++n) EXPECT_EQ(Protected(after, n), n == 2 || n == 50 ? 1 : 0) << n;
}

// Ctrl-C typed while a number is being shown on a terminal (here: as the screen's clock is read
// for the second number's frame): the walk still gives that header its flag before the break
// is acted on, so the number left on the screen before "^C" is a protected one, and the next
// one of the chain is untouched.
TEST_F(WholeRunTest, ABreakWhileANumberIsShownLeavesThatHeaderFlagged) {
  HostSpec plan = Plan();
  plan.members = {{"JOHN DOE", {2, 50, 7}}, {"ZED", {}}};
  layout_ = WriteHost(dir_, plan);
  const int64_t first_read = At(2);
  bool requested = false;
  const RunResult r = Run(nullptr, [&](FakeEnv& env) {
    env.terminal = true;
    env.columns = 80;
    env.environment["TERM"] = "xterm";
    env.on_millis_reading = [&env, &requested, first_read] {
      const bool walking = std::any_of(env.calls.begin(), env.calls.end(), [&](const auto& c) {
        return c.op == Op::kRead && OnHeaderFile(c) && c.position == first_read;
      });
      if (walking && !requested) {
        requested = true;
        RequestBreak(true);
      }
    };
  });
  ASSERT_TRUE(requested);
  EXPECT_EQ(r.exit_code, 255) << r.output;
  Screen screen(80, 25);
  screen.Feed(r.output);
  EXPECT_THAT(screen.Rows(), ::testing::Contains("Protecting mail at message number 50^C"));
  const Bytes after = ReadFileBytes(layout_.header);
  const std::pair<int32_t, uint8_t> flags[] = {{2, 1}, {50, 1}, {7, 0}};
  for (const auto& [n, flag] : flags) {
    EXPECT_EQ(Protected(after, n), flag) << n;
  }
}

// Whether the header file is locked, and the colour of the walk's ordinary lines, by what the
// configuration says; when none was loaded nothing says that no other node is at work.
TEST_F(WholeRunTest, WithoutAConfigurationTheHeaderFileIsLockedAndTheLinesKeepTheTerminalColour) {
  enum Config { kOneNode, kFourNodes, kMissing, kFolder, kFifo, kRefused };
  struct Case {
    const char* name;
    Config config;
    int locks;
    const char* color;  // the sequence in front of "Searching for "
  };
  const std::string here = std::filesystem::current_path().string();
  for (const Case& c :
       {Case{"one node", kOneNode, 0, "\x1b[25;36m"},
        Case{"four nodes", kFourNodes, 1, "\x1b[25;36m"},
        Case{"no CONFIG.QV2", kMissing, 1, "\x1b[25;37m"},
        Case{"CONFIG.QV2 a folder", kFolder, 1, "\x1b[25;37m"},
        Case{"CONFIG.QV2 a FIFO", kFifo, 1, "\x1b[25;37m"},
        Case{"a one-node CONFIG.QV2 that cannot be opened", kRefused, 1, "\x1b[25;37m"}}) {
    SCOPED_TRACE(c.name);
    RemoveTree(dir_);
    dir_ = MakeTempDir("tambix-run");
    HostSpec plan = Plan();
    plan.write_config = c.config == kOneNode || c.config == kFourNodes || c.config == kRefused;
    plan.config.node_count = c.config == kFourNodes ? 4 : 1;
    plan.config.text_color = 3;  // cyan
    layout_ = WriteHost(dir_, plan);
    if (c.config == kFolder) MakeFolders(dir_ + "CONFIG.QV2/");
    if (c.config == kFifo) {
      ASSERT_EQ(mkfifo((dir_ + "CONFIG.QV2").c_str(), 0600), 0);
    }
    refused_open_ = c.config == kRefused ? "CONFIG.QV2" : "";
    const std::string nowhere = dir_ + "ELSEWHERE/";  // RIZUV names a folder without one
    MakeFolders(nowhere);
    // CONFIG.QV2 is looked for in the current folder, and so is the directory without it.
    std::filesystem::current_path(dir_);
    ResetProgram();
    const RunResult r = Run(nullptr, [&](FakeEnv& env) {
      env.environment["RIZUV"] = nowhere;
      env.terminal = true;
      env.environment["TERM"] = "xterm";
      env.environment["NO_COLOR"] = "";
    });
    std::filesystem::current_path(here);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(std::count_if(r.calls.begin(), r.calls.end(),
                            [](const FakeEnv::Call& call) { return call.op == Op::kLock; }),
              c.locks);
    EXPECT_EQ(std::count_if(r.calls.begin(), r.calls.end(),
                            [](const FakeEnv::Call& call) { return call.op == Op::kUnlock; }),
              c.locks);
    EXPECT_THAT(r.output, HasSubstr(std::string(c.color) + "Searching for JOHN DOE..."));
    EXPECT_THAT(r.output, Not(HasSubstr("\x1b[25;30m")));  // never black on black
    EXPECT_EQ(Protected(ReadFileBytes(layout_.header), 50), 1);
  }
}

}  // namespace
}  // namespace tambix::testing
