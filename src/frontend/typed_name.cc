// The typed user name in the host's code page (TAMBIX_CODEPAGE), before anything of the host
// is looked at.
#include "frontend/typed_name.h"

#include <optional>
#include <string>
#include <utility>

#include "frontend/frontend.h"
#include "port/host_text.h"

namespace tambix {
namespace {

// The character that begins at `at` in UTF-8 text: its first byte and the continuation bytes
// after it.
std::string CharacterAt(const std::string& text, size_t at) {
  size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(at, end - at);
}

}  // namespace

HostName TypedNameInHost(const std::string& typed, const HostCodePage& page) {
  if (page.use == HostCodePage::Use::kUnknown) {
    return {.exit_code = kExitUsage,
            .failure = {
                .what = "unknown code page",
                .reason = "TAMBIX_CODEPAGE=" + page.value +
                          " names no code page: it must be the number of the host's DOS code "
                          "page, as iconv knows it by IBM<number> or CP<number> (437, 850, ...; "
                          "iconv -l lists them)",
                .remedy = "set it so, or unset it to pass the host's bytes as they are; nothing "
                          "was changed"}};
  }
  size_t taken = 0;
  std::optional<std::string> host = HostTextOfTyped(typed, &taken);
  if (host) return {.bytes = std::move(host)};
  const std::string code_page = "code page " + page.value + " (TAMBIX_CODEPAGE)";
  if (!IsUtf8Text(typed)) {
    return {
        .exit_code = kExitNoUser,
        .failure = {.what = "user not found",
                    .reason = "the name \"" + typed +  // shown as data, every stray byte \xNN
                              "\" is not UTF-8, the locale's character set, so it cannot be "
                              "converted to " +
                              code_page,
                    .remedy = "type the name in UTF-8; to give the host's bytes as they are, run "
                              "without TAMBIX_CODEPAGE; nothing was changed"}};
  }
  return {.exit_code = kExitNoUser,
          .failure = {.what = "user not found",
                      .reason = "the name \"" + typed + "\" holds \"" + CharacterAt(typed, taken) +
                                "\", which " + code_page +
                                " lacks, so no member record can be named so",
                      .remedy = "give the name as the host's member file holds it, and check that "
                                "TAMBIX_CODEPAGE is the host's code page; nothing was changed"}};
}

}  // namespace tambix
