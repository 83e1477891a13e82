// The program on a pseudo-terminal: what a sysop's terminal shows at the end, read through a
// small terminal model (autowrap with the cursor held in the last column, scrolling, the cursor
// and erase sequences the console writes). The terminal's own echo of Ctrl-C is in the stream
// as a real terminal gets it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_lock.h"
#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

const char* const kLabel = "Protecting mail at message number ";

class Screen {
 public:
  Screen(int columns, int rows)
      : columns_(columns), rows_(rows), cells_(size_t(rows), std::string(size_t(columns), ' ')) {}

  void Feed(std::string_view bytes) {
    for (char c : bytes) Take(c);
  }

  // Every row that was ever on the screen (scrolled off ones first), blanks at the end removed.
  std::vector<std::string> Rows() const {
    std::vector<std::string> all = history_;
    all.insert(all.end(), cells_.begin(), cells_.end());
    for (std::string& row : all) row.erase(row.find_last_not_of(' ') + 1);
    while (!all.empty() && all.back().empty()) all.pop_back();
    return all;
  }

 private:
  void Take(char c) {
    if (state_ == kEscape) {
      state_ = c == '[' ? kSequence : kText;
      params_.clear();
      return;
    }
    if (state_ == kSequence) {
      if (c >= 0x40 && c <= 0x7e) {
        state_ = kText;
        Sequence(c);
      } else {
        params_ += c;
      }
      return;
    }
    switch (c) {
      case '\x1b':
        state_ = kEscape;
        return;
      case '\r':
        x_ = 0;
        wrap_ = false;
        return;
      case '\n':
        LineFeed();
        wrap_ = false;
        return;
      case '\b':
        if (x_ > 0) --x_;
        wrap_ = false;
        return;
      case '\a':
        return;
      default:
        if (wrap_) {
          x_ = 0;
          LineFeed();
          wrap_ = false;
        }
        cells_[size_t(y_)][size_t(x_)] = c;
        if (x_ == columns_ - 1) {
          wrap_ = true;
        } else {
          ++x_;
        }
    }
  }

  void LineFeed() {
    if (y_ < rows_ - 1) {
      ++y_;
      return;
    }
    history_.push_back(cells_.front());
    cells_.erase(cells_.begin());
    cells_.emplace_back(size_t(columns_), ' ');
  }

  void Sequence(char final) {
    const int n = params_.empty() ? 1 : std::max(1, std::atoi(params_.c_str()));
    if (final != 'm') wrap_ = false;  // a colour keeps the cursor waiting in the last column
    switch (final) {
      case 'A':
        y_ = std::max(0, y_ - n);
        break;
      case 'B':
        y_ = std::min(rows_ - 1, y_ + n);
        break;
      case 'C':
        x_ = std::min(columns_ - 1, x_ + n);
        break;
      case 'D':
        x_ = std::max(0, x_ - n);
        break;
      case 'H':
        x_ = y_ = 0;
        break;
      case 'J':
        if (params_ == "2") {
          for (std::string& row : cells_) row.assign(size_t(columns_), ' ');
        } else {
          cells_[size_t(y_)].replace(size_t(x_), std::string::npos, size_t(columns_ - x_), ' ');
          for (int row = y_ + 1; row < rows_; ++row)
            cells_[size_t(row)].assign(size_t(columns_), ' ');
        }
        break;
      case 'K':
        cells_[size_t(y_)].replace(size_t(x_), std::string::npos, size_t(columns_ - x_), ' ');
        break;
      default:  // colours and anything else leave the text and the cursor
        break;
    }
  }

  enum { kText, kEscape, kSequence } state_ = kText;
  std::string params_;
  int columns_, rows_;
  std::vector<std::string> cells_;
  std::vector<std::string> history_;
  int x_ = 0, y_ = 0;
  bool wrap_ = false;
};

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

// Ctrl-C typed while the walk goes on: the terminal echoes "^C" where its cursor is; the line
// then shows the last message whose header was flagged, then "^C". The chain is scattered over
// the file so that the walk surely outlasts the first showing of its number.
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
    EXPECT_EQ(FromLabel(screen.Rows()),
              Wrapped(std::string(kLabel) + std::to_string(chain[flagged - 1]) + "^C", columns));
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
  other_node.Release();
  EXPECT_EQ(r.exit_code, 255) << r.output;
  EXPECT_EQ(r.output.find("LOCK Error"), std::string::npos) << "the retries ran out first";
  Screen screen(80, 25);
  screen.Feed(r.output);
  const std::vector<std::string> rows = screen.Rows();
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()),
            (std::vector<std::string>{"Searching for JOHN DOE...Found!", "", "^C"}));
  EXPECT_EQ(r.errors,
            "tambix: interrupted: a break (Ctrl-C, SIGINT, SIGTERM or SIGHUP) ended the run; "
            "nothing was changed\n");
  EXPECT_EQ(ReadFileBytes(layout.header), original);
}

}  // namespace
}  // namespace tambix::testing
