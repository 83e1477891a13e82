// The typed user name in the host's code page (TAMBIX_CODEPAGE), before anything of the host
// is looked at.
#include "frontend/typed_name.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "frontend/frontend.h"
#include "msgbase/msgbase.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "text/host_text.h"

namespace tambix {
namespace {

// The character that begins at `at` in UTF-8 text: its first byte and the continuation bytes
// after it.
std::string CharacterAt(const std::string& text, size_t at) {
  size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(at, end - at);
}

// The close names said for a member not found, and how close they must be.
constexpr size_t kNearNames = 3;
constexpr int kNearEdits = 2;
// Each look for close names reads the whole member file: a run looks for them for its first
// names not found only, so that a file of many names that are not there stays a run of one
// search each.
constexpr int kMostNamesHelped = 5;
int names_helped = 0;

// The one character of UTF-8 text that holds exactly one, as its code point; none otherwise.
std::optional<char32_t> OnlyCharacter(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t length = lead < 0x80    ? 1
                        : lead >= 0xF0 ? 4
                        : lead >= 0xE0 ? 3
                        : lead >= 0xC0 ? 2
                                       : 0;
  if (length == 0 || text.size() != length) return std::nullopt;
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return code;
}

std::string Utf8Of(char32_t code) {
  std::string text;
  if (code < 0x80) {
    text += char(code);
  } else if (code < 0x800) {
    text += char(0xC0 | (code >> 6));
    text += char(0x80 | (code & 0x3F));
  } else {
    text += char(0xE0 | (code >> 12));
    text += char(0x80 | ((code >> 6) & 0x3F));
    text += char(0x80 | (code & 0x3F));
  }
  return text;
}

// The capital of a small letter of the scripts the DOS code pages hold (Latin-1 and Latin
// Extended-A, Greek, Cyrillic), where Unicode gives it one of a single character; any other
// character is its own.
char32_t CapitalOf(char32_t c) {
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  // Latin Extended-A pairs capital and small; the dotless i and the kra have no such pair.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return c & ~char32_t(1);
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) != 0 ? c : c - 1;
  if (c == 0x3C2) return 0x3A3;  // the final sigma
  if (c >= 0x3B1 && c <= 0x3C9) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

// Whether the name holds a byte above 127: a letter outside ASCII, in whatever character set.
bool HoldsNonAscii(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) > 127) return true;
  }
  return false;
}

// "A", "A or B", "A, B or C".
std::string Alternatives(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += ShownHostText(names[i]);
  }
  return text;
}

// A typed name that cannot be given to the host: its failure said, the run ends.
[[noreturn]] void EndForName(int exit_code, const Failure& failure) {
  NoteFailure(failure);
  Halt(exit_code);
}

}  // namespace

std::string TypedNameInHost(const std::string& typed, const HostCodePage& page) {
  if (page.use == HostCodePage::Use::kUnknown) {
    EndForName(kExitUsage,
               {.what = "unknown code page",
                .reason = "TAMBIX_CODEPAGE=" + page.value +
                          " names no code page: it must be the number of the host's DOS code "
                          "page, as iconv knows it by IBM<number> or CP<number> (437, 850, ...; "
                          "iconv -l lists them)",
                .remedy = "set it so, or unset it to pass the host's bytes as they are; nothing "
                          "was changed"});
  }
  size_t taken = 0;
  std::optional<std::string> host = HostTextOfTyped(typed, &taken);
  if (host) return std::move(*host);
  const std::string code_page = "code page " + page.value + " (TAMBIX_CODEPAGE)";
  if (!IsUtf8Text(typed)) {
    EndForName(kExitNoUser,
               {.what = "user not found",
                .reason = "the name \"" + typed +  // shown as data, every stray byte \xNN
                          "\" is not UTF-8, the locale's character set, so it cannot be "
                          "converted to " +
                          code_page,
                .remedy = "type the name in UTF-8; to give the host's bytes as they are, run "
                          "without TAMBIX_CODEPAGE; nothing was changed"});
  }
  EndForName(kExitNoUser,
             {.what = "user not found",
              .reason = "the name \"" + typed + "\" holds \"" + CharacterAt(typed, taken) +
                        "\", which " + code_page + " lacks, so no member record can be named so",
              .remedy = "give the name as the host's member file holds it, and check that "
                        "TAMBIX_CODEPAGE is the host's code page; nothing was changed"});
}

std::optional<std::string> CodePageCapitals(const std::string& host, const HostCodePage& page) {
  if (page.use != HostCodePage::Use::kConverting) return std::nullopt;
  std::string capitals;
  for (const char byte : host) {
    if (static_cast<unsigned char>(byte) < 128) {
      capitals += byte;
      continue;
    }
    // The byte's letter, as the run shows it, and its capital back in the code page; a byte
    // that is no letter, or whose capital the code page lacks, stays.
    const std::optional<char32_t> letter = OnlyCharacter(ShownHostText(std::string_view(&byte, 1)));
    const char32_t capital = letter ? CapitalOf(*letter) : 0;
    size_t taken = 0;
    const std::optional<std::string> back =
        letter && capital != *letter ? HostTextOfTyped(Utf8Of(capital), &taken) : std::nullopt;
    capitals += back && back->size() == 1 ? *back : std::string(1, byte);
  }
  return capitals;
}

MemberMatch FindNamedMember(const std::string& name, const HostCodePage& page, bool typed,
                            MemberRecord& record) {
  MemberMatch match;
  // A name the member file gave is looked for as it is stored first, so that a stored name in
  // lower case (which the host's upper-casing never reaches) finds its own record.
  if (!typed) FindStoredMember(name, record, match.number);
  if (match.number == 0) FindMember(name, record, match.number);
  const std::optional<std::string> capitals = typed ? CodePageCapitals(name, page) : std::nullopt;
  if (!capitals || *capitals == name) return match;
  const std::string found_as_typed =
      match.number == 0 ? std::string()
                        : GetPString(record.Bytes + member_field::kName, member_field::kNameMax);
  MemberRecord other;
  int32_t other_number = 0;
  FindMember(*capitals, other, other_number);
  if (other_number == 0 || other_number == match.number) return match;
  if (match.number != 0) {
    // Which of the two the sysop meant, nothing tells: neither is walked.
    match.both = {found_as_typed,
                  GetPString(other.Bytes + member_field::kName, member_field::kNameMax)};
    match.number = 0;
    return match;
  }
  record = other;
  match.number = other_number;
  match.by_code_page = *capitals;
  return match;
}

void NoteNotFoundHelp(const std::string& name, const HostCodePage& page, bool typed, bool many) {
  if (names_helped >= kMostNamesHelped) return;
  ++names_helped;
  std::vector<std::string> keys = {name};
  if (const std::optional<std::string> capitals =
          typed ? CodePageCapitals(name, page) : std::nullopt) {
    keys.push_back(*capitals);
  }
  const std::vector<std::string> near = NearMemberNames(keys, kNearNames, kNearEdits);
  if (!near.empty()) {
    // In a run of many members only the first failure is said: each guess names its name.
    NoteCircumstance({.what = many ? ShownHostText(name) : std::string(),
                      .reason = "did you mean " + Alternatives(near) + "?"});
  }
  if (typed && page.value.empty() && HoldsNonAscii(name)) {
    NoteCircumstance({.reason =
                          "the name holds letters outside ASCII and TAMBIX_CODEPAGE is not set, so "
                          "they were searched for as the bytes typed; set TAMBIX_CODEPAGE to the "
                          "host's DOS code page (437 and 850 agree on the German letters: "
                          "TAMBIX_CODEPAGE=437)"});
  }
}

void ForgetNotFoundHelp() { names_helped = 0; }

}  // namespace tambix
