// The JSON writer.
#include "frontend/json.h"

#include <string>
#include <string_view>

#include "port/codepage.h"

namespace tambix {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The text \xNN for a byte, its backslash escaped for JSON.
void AppendByteText(std::string& json, unsigned char byte) {
  json += "\\\\x";
  json += kUpperHex[byte >> 4];
  json += kUpperHex[byte & 15];
}

void AppendEscape(std::string& json, uint32_t code) {
  json += "\\u00";
  json += kHex[(code >> 4) & 15];
  json += kHex[code & 15];
}

// The length of the valid UTF-8 sequence at the start of text, or 0 when none begins there
// (a stray continuation byte, an overlong form, a surrogate, a code above U+10FFFF, a cut end);
// *code is the character.
size_t Utf8Sequence(std::string_view text, uint32_t* code) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  // The sequence's length by its lead byte, and the least character of that length (a smaller
  // one would be an overlong form).
  size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  const uint32_t least = kLeast[length];
  if (text.size() < length) return 0;
  uint32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

void AppendUtf8(std::string& json, std::string_view text) {
  while (!text.empty()) {
    uint32_t code = 0;
    const size_t length = Utf8Sequence(text, &code);
    if (length == 0 || code == '\\') {
      AppendByteText(json, static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (code == '"') {
      json += "\\\"";
    } else if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F)) {
      AppendEscape(json, code);
    } else {
      json.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
}

}  // namespace

std::string JsonString(std::string_view text, TextConverter* from_host) {
  std::string json = "\"";
  while (from_host != nullptr && !text.empty()) {
    size_t taken = 0;
    AppendUtf8(json, from_host->ConvertPrefix(text, &taken));
    if (taken == text.size()) return json + '"';
    AppendByteText(json, static_cast<unsigned char>(text[taken]));
    text.remove_prefix(taken + 1);
  }
  AppendUtf8(json, text);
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
