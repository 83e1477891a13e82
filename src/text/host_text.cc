// The host's code page: what TAMBIX_CODEPAGE asks of the run, and the run's conversions, which
// the port opens (Env::OpenConversion).
#include "text/host_text.h"

#include <algorithm>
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

bool LocaleIsUtf8(Env& env) { return env.LocaleCharset() == "UTF-8"; }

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
    std::unique_ptr<TextConverter> to_host = env.OpenConversion(name, "UTF-8");
    std::unique_ptr<TextConverter> from_host = env.OpenConversion("UTF-8", name);
    if (to_host == nullptr || from_host == nullptr) continue;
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
