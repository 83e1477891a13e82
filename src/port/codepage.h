// The host's code page and the locale's character set.
//
// The host's files hold text in a DOS code page (437, 850, ...), byte for byte as its nodes
// typed and showed it; a Linux terminal and its command line speak the locale's character set.
// TAMBIX_CODEPAGE names the host's code page. Where the locale's character set is UTF-8, a
// typed name is converted to the code page before it is searched for, and text from the host's
// files to UTF-8 where it is shown. Everywhere else (no TAMBIX_CODEPAGE, or a locale of another
// character set) the bytes are taken as they are; shown text is always data (AsData). Names of
// files are never converted: they are paths on the Linux file system, looked up and shown byte for
// byte (see path.h).
//
// The conversions are iconv's; the character set of the locale is looked up on its own, so that
// the process's locale stays "C" and nothing else (the case-insensitive file lookup of path.h,
// the C library's ctype) changes with it.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "port/env.h"

namespace tambix {

// One conversion between two character sets as iconv names them ("UTF-8", "IBM437"). A
// character the target set lacks is never approximated (no transliteration).
class TextConverter {
 public:
  TextConverter(const std::string& to, const std::string& from);
  ~TextConverter();
  TextConverter(const TextConverter&) = delete;
  TextConverter& operator=(const TextConverter&) = delete;

  // Whether iconv knows both character sets.
  bool IsOpen() const { return open_; }
  // The text converted from its start up to its end, or up to the first byte that begins no
  // character of the source set or a character that the target set lacks; *taken is the count
  // of source bytes converted (text.size() when the whole text was).
  std::string ConvertPrefix(std::string_view text, size_t* taken);
  // The whole text converted; nothing when any of it cannot be.
  std::optional<std::string> Convert(std::string_view text);

 private:
  iconv_t handle_;
  bool open_;  // iconv_open did not answer (iconv_t)-1
};

// Whether text is UTF-8 (as iconv decodes it: no stray, overlong or cut sequence).
bool IsUtf8Text(std::string_view text);

// Whether the locale that the environment names for characters (LC_ALL, LC_CTYPE, LANG, as
// setlocale would take them) has the character set UTF-8. A locale this machine lacks is taken
// as "C", as setlocale takes it. The process's own locale is left as it is.
bool LocaleIsUtf8();

// What TAMBIX_CODEPAGE asks of the run.
struct HostCodePage {
  enum class Use : uint8_t {
    kBytesPass,   // not set (or empty), or set while the locale is not UTF-8
    kConverting,  // set to a code page iconv knows, in a UTF-8 locale
    kUnknown,     // set to something that names no code page iconv knows
  };
  Use use = Use::kBytesPass;
  std::string value = {};  // TAMBIX_CODEPAGE as given ("437"); empty when not set
};

// Takes TAMBIX_CODEPAGE (asked of env) for the rest of the run and says what it asks with the
// locale's character set as the start-up took it (RunShownCharset: UTF-8 or not). The value is the
// number of a code page that iconv knows as IBM<n> or CP<n>; it is checked whatever the locale, so
// that a wrong one is found at once and not first on the day the locale becomes UTF-8.
HostCodePage UseHostCodePage(Env& env);
// Text from the host's files as the locale shows it, as data (AsData): converted to UTF-8 first
// while converting, a byte that is no character of the code page shown as \xNN.
std::string ShownHostText(std::string_view host_text);
// Typed text (a name on the command line) as the host's files hold it: converted to the code
// page while converting, otherwise the bytes as they are. Nothing when a character cannot be
// converted (*taken: the bytes before it), or the text is not UTF-8.
std::optional<std::string> HostTextOfTyped(std::string_view typed, size_t* taken);

}  // namespace tambix
