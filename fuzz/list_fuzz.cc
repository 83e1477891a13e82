// A list for --restore, from hostile bytes: what the parser takes, the writer writes back as a
// list that reads as the same, and what it refuses it says why.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/chain.h"

namespace tambix::fuzz {
namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

bool Same(const MailList& a, const MailList& b) {
  return a.member == b.member && a.header_path == b.header_path && a.bytes == b.bytes;
}

}  // namespace
}  // namespace tambix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tambix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string fault;
  const std::optional<MailList> list = ParseMailList(text, &fault);
  if (!list) {
    fuzz::Check(!fault.empty());
    return 0;
  }
  std::string again_fault;
  const std::optional<MailList> again = ParseMailList(FormatMailList(*list), &again_fault);
  fuzz::Check(again.has_value() && fuzz::Same(*again, *list));
  return 0;
}
