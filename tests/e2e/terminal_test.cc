// The program on a pseudo-terminal: what a sysop's terminal shows at the end, read through the
// small terminal model of the test support. The terminal's own echo of Ctrl-C is in the stream
// as a real terminal gets it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_lock.h"
#include "support/host_writer.h"
#include "support/run_child.h"
#include "support/terminal_screen.h"

namespace tambix::testing {
namespace {

const char* const kLabel = "Protecting mail at message number ";

// A line of text as a terminal of this width lays it out (blanks at row ends removed).
std::vector<std::string> Wrapped(const std::string& text, int columns) {
  std::vector<std::string> rows;
  for (size_t at = 0; at < text.size(); at += size_t(columns)) {
    rows.push_back(text.substr(at, size_t(columns)));
    rows.back().erase(rows.back().find_last_not_of(' ') + 1);
  }
  return rows;
}

// The rows from the one where the walk's label begins.
std::vector<std::string> FromLabel(const std::vector<std::string>& rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].rfind("Protecting", 0) == 0) return {rows.begin() + long(i), rows.end()};
  }
  return {};
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("tambix-tty"); }
  void TearDown() override { RemoveTree(dir_); }

  ChildResult RunOnTerminal(int columns, const std::string& break_after = {}) {
    ChildOptions options;
    options.cwd = dir_;
    options.on_pty = true;
    options.pty_columns = columns;
    options.break_after = break_after;
    return RunTambix({"P", "JOHN", "DOE"}, options);
  }

  std::string dir_;
};

// The number grows and shrinks across the terminal's right edge (1616 down to 917); the label
// itself wraps on the narrowest widths, or ends exactly at the edge (34 columns).
TEST_F(TerminalTest, NarrowTerminalsShowTheLastNumberWhereTheLineWraps) {
  HostSpec plan;
  plan.members = {{"JOHN DOE", Chain::Reversed(1616, 700)}};
  const HostLayout layout = WriteHost(dir_, plan);
  const Bytes original = ReadFileBytes(layout.header);
  for (int columns : {80, 38, 37, 36, 35, 34, 20}) {
    SCOPED_TRACE("columns " + std::to_string(columns));
    WriteFileBytes(layout.header, original);
    const ChildResult r = RunOnTerminal(columns);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    Screen screen(columns, 25);
    screen.Feed(r.output);
    std::vector<std::string> expected = Wrapped(std::string(kLabel) + "917", columns);
    expected.push_back("Done!");
    EXPECT_EQ(FromLabel(screen.Rows()), expected) << r.output.substr(0, 2000);
  }
}

// Ctrl-C typed while the walk goes on: the terminal echoes "^C" where its cursor is; the line is
// then drawn again with "^C" written where the program's cursor stood when the break was acted
// on. That is at the first of the three console operations that show the next number after a
// header was flagged: before the cursor goes back (the last number flagged, then "^C"), once it
// is back at the number's first digit ("^C" over its first two digits), or once the line is
// cleared from there ("^C" alone). No number but the last one flagged is ever shown. The chain
// is scattered over the file so that the walk surely outlasts the first showing of its number.
TEST_F(TerminalTest, BreakShowsTheLastMessageFlagged) {
  constexpr int32_t kMessages = 200000;
  const std::vector<int32_t> chain = Chain::Shuffled(1, kMessages, 11);
  HostSpec plan;
  plan.members = {{"JOHN DOE", chain}};
  const HostLayout layout = WriteHost(dir_, plan);
  const Bytes original = ReadFileBytes(layout.header);
  for (int columns : {80, 37}) {
    SCOPED_TRACE("columns " + std::to_string(columns));
    WriteFileBytes(layout.header, original);
    // Typed once the first number is shown, a tenth of a second into the walk.
    const ChildResult r = RunOnTerminal(columns, std::string(kLabel) + "\x1b[25;31m");
    ASSERT_EQ(r.exit_code, 255) << "the walk ended before the break";
    const Bytes after = ReadFileBytes(layout.header);
    size_t flagged = 0;  // the first `flagged` headers of the chain are protected, no other
    while (flagged < chain.size() &&
           ProtectedByte(after, layout.header_options, chain[flagged]) != 0) {
      ++flagged;
    }
    ASSERT_GE(flagged, 1u);
    ASSERT_LT(flagged, chain.size());
    for (size_t i = flagged; i < chain.size(); i += 997) {
      ASSERT_EQ(ProtectedByte(after, layout.header_options, chain[i]), 0) << chain[i];
    }
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '^'), 2)  // the echo and the console's
        << "the terminal did not echo the interrupt key";
    Screen screen(columns, 25);
    screen.Feed(r.output);
    const std::string last = std::to_string(chain[flagged - 1]);
    const std::string tail = last.size() > 2 ? last.substr(2) : "";
    EXPECT_THAT(
        (std::vector<std::vector<std::string>>{Wrapped(kLabel + last + "^C", columns),
                                               Wrapped(kLabel + ("^C" + tail), columns),
                                               Wrapped(std::string(kLabel) + "^C", columns)}),
        ::testing::Contains(FromLabel(screen.Rows())))
        << "the last header flagged is " << last;
  }
}

// Ctrl-C typed while another node holds the lock: the wait ends at once (the other node still
// holds the lock when the program has ended), the screen shows "^C" once where the cursor
// stood, and the closing line says that nothing was changed.
TEST_F(TerminalTest, CtrlCEndsTheLockWaitAtOnce) {
  HostSpec plan;
  plan.config.node_count = 2;
  plan.members = {{"JOHN DOE", Chain::Reversed(30, 20)}};
  const HostLayout layout = WriteHost(dir_, plan);
  const Bytes original = ReadFileBytes(layout.header);
  ChildLock other_node(layout.header, 0, 12, LockKind::kPosix, /*wait=*/true);
  ASSERT_TRUE(other_node.held());
  const ChildResult r = RunOnTerminal(80, "Found!\r\n\r\n");
  EXPECT_NE(ChildTriesLock(layout.header, LockKind::kDescription, 0, 12), LockTry::kGranted);
  const pid_t holder = other_node.pid();
  other_node.Release();
  EXPECT_EQ(r.exit_code, 255) << r.output;
  EXPECT_EQ(r.output.find("LOCK Error"), std::string::npos) << "the retries ran out first";
  Screen screen(80, 25);
  screen.Feed(r.output);
  const std::vector<std::string> rows = screen.Rows();
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()),
            (std::vector<std::string>{"Searching for JOHN DOE...Found!", "", "^C"}));
  EXPECT_EQ(r.errors, "tambix: " + layout.header + " is locked, held by process " +
                          std::to_string(holder) +
                          " (test_e2e); trying again for up to 23 s (Ctrl-C stops)\n"
                          "tambix: interrupted: a break (Ctrl-C, SIGINT, SIGTERM or SIGHUP) "
                          "ended the run; nothing was changed\n");
  EXPECT_EQ(ReadFileBytes(layout.header), original);
}

}  // namespace
}  // namespace tambix::testing
