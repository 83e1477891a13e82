// Showing text as data, and telling UTF-8 text.
#include "text/text.h"

#include <algorithm>
#include <string>

namespace tambix {

namespace {

ShownCharset shown_charset = ShownCharset::kBytes;

bool IsPrintable(unsigned char byte) { return byte >= 32 && byte < 127; }

// The length of the UTF-8 character that begins at text[at] (a byte of 128 or more), or 0 where
// none does: a stray continuation byte, a lead byte of no character (C0, C1, F5 to FF), a cut
// sequence, an overlong form, a surrogate (U+D800 to U+DFFF) or a value above U+10FFFF.
size_t Utf8CharacterAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range; later ones 80 to BF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // below: overlong
    if (lead == 0xED) high = 0x9F;  // above: a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // below: overlong
    if (lead == 0xF4) high = 0x8F;  // above: beyond U+10FFFF
  }
  if (length == 0 || text.size() - at < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// How many bytes from text[at] pass as they are: 0 for a byte that AsData shows as \xNN.
size_t ShownAsIs(std::string_view text, size_t at, ShownCharset charset) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 128) return IsPrintable(byte) ? 1 : 0;
  if (charset == ShownCharset::kBytes) return byte >= 0xA0 ? 1 : 0;
  const size_t length = Utf8CharacterAt(text, at);
  // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
  if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) return 0;
  return length;
}

}  // namespace

bool IsUtf8Text(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 128) {
      ++at;
      continue;
    }
    const size_t length = Utf8CharacterAt(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

void UseShownCharset(ShownCharset charset) { shown_charset = charset; }
ShownCharset RunShownCharset() { return shown_charset; }

bool IsPrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return IsPrintable(static_cast<unsigned char>(c)); });
}

std::string AsData(std::string_view text, ShownCharset charset) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (IsPrintableAscii(text)) return std::string(text);  // the console's every line, at once
  std::string shown;
  shown.reserve(text.size() + 16);
  for (size_t at = 0; at < text.size();) {
    if (const size_t length = ShownAsIs(text, at, charset); length > 0) {
      shown.append(text.substr(at, length));
      at += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at++]);
    shown.append({'\\', 'x', kHex[byte >> 4], kHex[byte & 15]});
  }
  return shown;
}

}  // namespace tambix
