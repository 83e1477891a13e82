// The host's code page: iconv's conversions, and the locale's character set looked up on its
// own (newlocale and nl_langinfo_l), never set for the process.
#include "port/codepage.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

namespace tambix {
namespace {

// The run's conversions, set by UseHostCodePage while converting. Exit paths may still show a
// name, so they are never destroyed.
struct Conversions {
  std::unique_ptr<TextConverter> to_host, from_host;
};
Conversions& RunConversions() {
  static Conversions* conversions = new Conversions();
  return *conversions;
}

// A code page is given by its number, as DOS names it (CHCP, COUNTRY): a name such as "UTF-8"
// or "CP437" is no code page of a DOS host, and is not taken for one.
bool IsCodePageNumber(const std::string& value) {
  return !value.empty() && value.size() <= 5 &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

TextConverter::TextConverter(const std::string& to, const std::string& from)
    : handle_(iconv_open(to.c_str(), from.c_str())),
      open_(reinterpret_cast<intptr_t>(handle_) != -1) {}

TextConverter::~TextConverter() {
  if (IsOpen()) iconv_close(handle_);
}

std::string TextConverter::ConvertPrefix(std::string_view text, size_t* taken) {
  std::string converted;
  *taken = 0;
  if (!IsOpen()) return converted;
  iconv(handle_, nullptr, nullptr, nullptr, nullptr);  // from the initial shift state
  char* in = const_cast<char*>(text.data());           // iconv reads the input, never writes it
  size_t in_left = text.size();
  char chunk[256];
  for (bool ended = false; !ended;) {
    char* out = chunk;
    size_t room = sizeof chunk;
    size_t result;
    if (in_left > 0) {
      result = iconv(handle_, &in, &in_left, &out, &room);
    } else {  // the whole text taken: back to the initial shift state, as the end of a text is
      result = iconv(handle_, nullptr, nullptr, &out, &room);
      ended = result != size_t(-1);
    }
    converted.append(chunk, size_t(out - chunk));
    // E2BIG: the chunk is full, and the conversion goes on. EILSEQ and EINVAL stop it before
    // the byte that begins no character of the source set, or a character the target lacks.
    if (result == size_t(-1) && errno != E2BIG) break;
  }
  *taken = text.size() - in_left;
  return converted;
}

std::optional<std::string> TextConverter::Convert(std::string_view text) {
  size_t taken = 0;
  std::string converted = ConvertPrefix(text, &taken);
  if (taken != text.size()) return std::nullopt;
  return converted;
}

bool IsUtf8Text(std::string_view text) {
  return TextConverter("UTF-32LE", "UTF-8").Convert(text).has_value();
}

bool LocaleIsUtf8() {
  // "" takes the locale from the environment as setlocale(LC_CTYPE, "") would, into an object
  // of its own: the process's locale, and with it every ctype call, stays as it is.
  const locale_t locale = newlocale(LC_CTYPE_MASK, "", locale_t(nullptr));
  if (locale == locale_t(nullptr)) return false;
  const bool utf8 = std::string_view(nl_langinfo_l(CODESET, locale)) == "UTF-8";
  freelocale(locale);
  return utf8;
}

HostCodePage UseHostCodePage(Env& env) {
  Conversions& run = RunConversions();
  run.to_host.reset();
  run.from_host.reset();
  HostCodePage page;
  page.value = env.GetEnvironment("TAMBIX_CODEPAGE").value_or("");
  if (page.value.empty()) return page;
  page.use = HostCodePage::Use::kUnknown;
  if (!IsCodePageNumber(page.value)) return page;
  for (const char* prefix : {"IBM", "CP"}) {
    const std::string name = prefix + page.value;
    auto to_host = std::make_unique<TextConverter>(name, "UTF-8");
    auto from_host = std::make_unique<TextConverter>("UTF-8", name);
    if (!to_host->IsOpen() || !from_host->IsOpen()) continue;
    page.use = HostCodePage::Use::kBytesPass;
    if (RunShownCharset() == ShownCharset::kUtf8) {
      page.use = HostCodePage::Use::kConverting;
      run.to_host = std::move(to_host);
      run.from_host = std::move(from_host);
    }
    break;
  }
  return page;
}

std::string ShownHostText(std::string_view host_text) {
  TextConverter* from_host = RunConversions().from_host.get();
  if (from_host == nullptr) return AsData(host_text);
  std::string shown;
  for (;;) {
    // Converted, then shown as data: a C1 control that a code page maps a byte to (819 does)
    // is U+0080 to U+009F, which AsData writes as the \xNN of its UTF-8 bytes.
    size_t taken = 0;
    shown += AsData(from_host->ConvertPrefix(host_text, &taken));
    if (taken == host_text.size()) return shown;
    // A byte that is no character of the code page: on its own, never valid UTF-8, so \xNN.
    shown += AsData(host_text.substr(taken, 1));
    host_text.remove_prefix(taken + 1);
  }
}

std::optional<std::string> HostTextOfTyped(std::string_view typed, size_t* taken) {
  TextConverter* to_host = RunConversions().to_host.get();
  if (to_host == nullptr) {
    *taken = typed.size();
    return std::string(typed);
  }
  std::string host = to_host->ConvertPrefix(typed, taken);
  if (*taken != typed.size()) return std::nullopt;
  return host;
}

}  // namespace tambix
