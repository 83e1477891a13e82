// A small JSON writer: strings, numbers, objects and arrays, written as text in one pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tambix {

class TextConverter;

// A JSON string literal, quotes included, of text that is meant to be UTF-8. Valid UTF-8 passes,
// but for the quote, the controls below 32, 127 and the C1 controls U+0080 to U+009F, which are
// written as JSON escapes (\" \u001b). Every byte that is not part of valid UTF-8, and the
// backslash itself, is written as the text \xNN (its backslash escaped as JSON requires:
// "\\x9B"), so that the text reads back to the bytes without doubt. With a converter (the
// host's code page to UTF-8), the text is converted first, a byte it cannot convert as \xNN.
std::string JsonString(std::string_view text, TextConverter* from_host = nullptr);

// An object or an array, its members written one after the other.
class JsonList {
 public:
  explicit JsonList(char open) : text_(1, open), close_(open == '{' ? '}' : ']') {}
  // A member of an object: "key": value (the value already JSON).
  JsonList& Member(std::string_view key, std::string_view value);
  JsonList& Member(std::string_view key, int64_t value);
  // An element of an array (already JSON).
  JsonList& Element(std::string_view value);
  std::string Close() const { return text_ + close_; }

 private:
  void Comma();
  std::string text_;
  char close_;
};

}  // namespace tambix
