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
// The conversions and the locale's character set are the port's (Env::OpenConversion and
// Env::LocaleCharset: iconv, and a look-up of the locale that leaves the process's own locale
// "C", so that nothing else, such as the case-insensitive file lookup of path.h or the C
// library's ctype, changes with it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "port/env.h"
#include "text/text.h"

namespace tambix {

// Whether the locale's character set (Env::LocaleCharset) is UTF-8.
bool LocaleIsUtf8(Env& env);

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
