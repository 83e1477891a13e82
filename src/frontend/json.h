// A small JSON writer: strings, numbers, objects and arrays, written as text in one pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tambix {

// A JSON string literal, quotes included, of text shown as data (AsData: no control byte, a
// byte that is not UTF-8 as the text \xNN): the quote and the backslash escaped as JSON
// requires, every other byte as it is.
std::string JsonString(std::string_view data);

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
