// Text as the program shows it: what a terminal may be sent of a name or a line from the host's
// files or the command line, and in which character set. The host's code page and what
// TAMBIX_CODEPAGE asks of a run are host_text.h's; the conversions themselves (iconv) and the
// locale's character set are the port's (Env::OpenConversion, Env::LocaleCharset).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tambix {

// The character set in which a terminal takes the bytes it is sent: UTF-8 in a UTF-8 locale,
// else one byte a character (an 8-bit terminal, where bytes 128 to 159 are the C1 controls).
enum class ShownCharset : uint8_t { kBytes, kUtf8 };
// The run's, decided once at start-up from the locale (StartConsole); kBytes until then.
void UseShownCharset(ShownCharset charset);
ShownCharset RunShownCharset();

// Text from the host's files or the command line as it may reach a terminal, so that no name
// can move the cursor, clear the screen or hide a line: every control byte of either set is
// written as \xNN (ESC is "\x1B"). Bytes 0 to 31 and 127 always are; in kBytes also 128 to 159;
// in kUtf8 a valid UTF-8 character passes (the host's national letters, once converted) unless
// it is a C1 control (U+0080 to U+009F, "\xC2\x9B" for U+009B), and every byte that is not part
// of one is \xNN. Each \xNN names one byte of the text. Printable ASCII passes, the backslash
// too, so the result is its own AsData. Line ends are the writer's own, never part of a text.
std::string AsData(std::string_view text, ShownCharset charset = RunShownCharset());
// Whether text is UTF-8: no stray, overlong or cut sequence, no surrogate, nothing above
// U+10FFFF (as AsData takes a character in kUtf8).
bool IsUtf8Text(std::string_view text);
// Whether every byte is printable ASCII (32 to 126), which AsData passes in either set.
bool IsPrintableAscii(std::string_view text);
// Whether a byte is below 32 or 127, a control in every character set.
inline bool IsControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 32 || byte == 127;
}

}  // namespace tambix
