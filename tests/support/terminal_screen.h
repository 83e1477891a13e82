// What a terminal shows for the bytes written to it: a small model with autowrap (the cursor
// held in the last column until the next letter), scrolling, and the cursor, erase and colour
// sequences the console writes (colours change no text).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tambix::testing {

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

}  // namespace tambix::testing
