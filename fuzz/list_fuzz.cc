// A list for --restore (one section or several), from hostile bytes: what the parser takes, the
// writer writes back as a list that reads as the same, and what it refuses it says why.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/list_format.h"
#include "frontend/list_reader.h"
#include "fuzz_support.h"

namespace tambix::fuzz {
namespace {

bool Same(const std::vector<MailList>& a, const std::vector<MailList>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].member != b[i].member || a[i].header_path != b[i].header_path ||
        a[i].bytes != b[i].bytes) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace tambix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tambix;
  const std::string_view text = fuzz::TextOf(data, size);
  std::string fault;
  const std::optional<std::vector<MailList>> lists = ParseMailLists(text, &fault);
  if (!lists) {
    fuzz::Check(!fault.empty());
    return 0;
  }
  std::string written;
  for (const MailList& list : *lists) written += FormatMailList(list);
  std::string again_fault;
  const std::optional<std::vector<MailList>> again = ParseMailLists(written, &again_fault);
  fuzz::Check(again.has_value() && fuzz::Same(*again, *lists));
  return 0;
}
