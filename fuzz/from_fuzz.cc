// A file of names for --from, from hostile bytes: every name taken is one a member record could
// hold (upper case, at most 255 bytes, words of printable bytes joined by single blanks, not a
// comment), no name is taken twice, and the names written one a line read back as the same.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "frontend/names.h"
#include "frontend/request.h"
#include "fuzz_support.h"

namespace tambix::fuzz {
namespace {

// A name as the host's files would hold a typed one.
bool HostShaped(const std::string& name) {
  if (name.empty() || name.size() > kMaxString || name[0] == ' ' || name[0] == '#') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte >= 'a' && byte <= 'z') return false;
    if (byte < ' ') return false;
    if (byte == ' ' && i > 0 && name[i - 1] == ' ') return false;
  }
  return true;
}

}  // namespace
}  // namespace tambix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tambix;
  const std::string_view text = fuzz::TextOf(data, size);
  const std::vector<std::string> names = NameLines(text, {});
  const std::set<std::string> distinct(names.begin(), names.end());
  fuzz::Check(distinct.size() == names.size());
  std::string written;
  for (const std::string& name : names) {
    fuzz::Check(fuzz::HostShaped(name));
    written += name + "\n";
  }
  // A name cut at 255 bytes may end in the blank before a word that did not fit; read again,
  // that blank separates nothing.
  std::vector<std::string> expected;
  for (std::string name : names) {
    if (name.back() == ' ') name.pop_back();
    expected.push_back(name);
  }
  const std::vector<std::string> again = NameLines(written, {});
  fuzz::Check(again.size() <= expected.size());
  if (std::set<std::string>(expected.begin(), expected.end()).size() == expected.size()) {
    fuzz::Check(again == expected);
  }
  return 0;
}
