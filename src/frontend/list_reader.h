// The list read back: the undo format that --list writes and --restore takes, a section per
// member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/list_format.h"

namespace tambix {

// The list read as it comes, a piece at a time, a line at a time: no copy of the text is kept.
// Line ends are "\n" or "\r\n". Each line that begins as a head ("# tambix list" and a tab)
// begins a section. After the first line, the comments of a list that left members out ("# not
// listed" and a tab, "# incomplete") are skipped. The first line that does not fit ends the
// reading, and Finish then gives none: a name that no member file can hold, a path that is not
// absolute, a number listed twice in a section, a member listed twice, any other line; *fault says
// which line and why.
class MailListReader {
 public:
  explicit MailListReader(std::string* fault);
  MailListReader(const MailListReader&) = delete;  // its set looks into its own sections
  MailListReader& operator=(const MailListReader&) = delete;
  void Take(std::string_view piece);
  std::optional<std::vector<MailList>> Finish();

 private:
  void Line(std::string_view line);
  void Head(std::string_view line);
  bool RefuseRepeated();
  void Fail(size_t line, const std::string& what);

  // The last section's member is a new one: it takes its place in members_. False when an
  // earlier section is of the same member.
  bool NewMember();
  bool PlaceMember(uint32_t k);

  std::string* fault_;
  std::vector<MailList> lists_;
  // The sections so far, each by its position in lists_ (0: a free slot, else the position + 1),
  // found by its member's name: a repeated member is found at once, no name is held twice, and
  // a section costs four to sixteen bytes here, never a node of its own. At most half full.
  std::vector<uint32_t> members_;
  size_t head_line_ = 0;  // the line of the section in hand's head
  std::string rest_;      // the line begun in the pieces so far
  size_t lines_ = 0;      // the lines read whole
  int64_t bytes_ = 0;
  bool failed_ = false;
};
// The sections of a whole text, as MailListReader reads them.
std::optional<std::vector<MailList>> ParseMailLists(std::string_view text, std::string* fault);
// The positions of a section's messages in the order of their numbers (a number listed twice:
// in the order of the lines).
std::vector<uint32_t> ByNumber(const std::vector<std::pair<int32_t, uint8_t>>& bytes);

}  // namespace tambix
