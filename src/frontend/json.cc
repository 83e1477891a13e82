// The JSON writer.
#include "frontend/json.h"

#include <string>
#include <string_view>

namespace tambix {

std::string JsonString(std::string_view data) {
  std::string json = "\"";
  for (const char c : data) {
    if (c == '"' || c == '\\') json += '\\';
    json += c;
  }
  return json + '"';
}

void JsonList::Comma() {
  if (text_.size() > 1) text_ += ", ";
}

JsonList& JsonList::Member(std::string_view key, std::string_view value) {
  Comma();
  text_ += JsonString(key);
  text_ += ": ";
  text_ += value;
  return *this;
}

JsonList& JsonList::Member(std::string_view key, int64_t value) {
  return Member(key, std::to_string(value));
}

JsonList& JsonList::Element(std::string_view value) {
  Comma();
  text_ += value;
  return *this;
}

}  // namespace tambix
