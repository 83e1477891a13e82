// The members whose names are close to one that was not found: a typing slip the sysop is told
// of. The member file is read as the host wrote it, which may be anything: the walk visits each
// record at most once, and each comparison is bounded by the name field's length.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "msgbase/msgbase.h"
#include "tree/tree.h"

namespace tambix {
namespace {

// The edit distance of a and b (insertions, deletions and substitutions of one byte), or
// limit + 1 when it is more than limit. Both are at most a name field long.
int BoundedDistance(std::string_view a, std::string_view b, int limit) {
  const int la = int(a.size());
  const int lb = int(b.size());
  if (std::abs(la - lb) > limit) return limit + 1;
  constexpr size_t kLongest = size_t(member_field::kNameMax) + 1;
  std::array<int, kLongest + 1> previous{};
  std::array<int, kLongest + 1> current{};
  for (int j = 0; j <= lb; ++j) previous[size_t(j)] = j;
  for (int i = 1; i <= la; ++i) {
    current[0] = i;
    int smallest = i;
    for (int j = 1; j <= lb; ++j) {
      const int replace = previous[size_t(j - 1)] + (a[size_t(i - 1)] == b[size_t(j - 1)] ? 0 : 1);
      current[size_t(j)] = std::min({replace, previous[size_t(j)] + 1, current[size_t(j - 1)] + 1});
      smallest = std::min(smallest, current[size_t(j)]);
    }
    if (smallest > limit) return limit + 1;  // every path through this row is too long already
    previous = current;
  }
  return std::min(previous[size_t(lb)], limit + 1);
}

}  // namespace

std::vector<std::string> NearMemberNames(const std::vector<std::string>& keys, size_t most,
                                         int limit) {
  struct Near {
    int distance;
    std::string name;
  };
  std::vector<Near> found;
  DataFile& f = ActiveBase.MemberFile;
  if (!f.IsOpen() || most == 0) return {};
  std::vector<std::string> wanted;
  for (std::string key : keys) {
    if (key.size() > size_t(member_field::kNameMax)) key.resize(member_field::kNameMax);
    UpperCase(key);
    wanted.push_back(std::move(key));
  }
  MemberRecord record;
  const LinkDamage damage =
      TreeWalkInOrder(f, record.Bytes, kMemberRecordSizes, [&](int32_t, const uint8_t* bytes) {
        const std::string stored = GetPString(bytes + member_field::kName, member_field::kNameMax);
        std::string upper = stored;
        UpperCase(upper);
        int distance = limit + 1;
        for (const std::string& key : wanted) {
          distance = std::min(distance, BoundedDistance(key, upper, limit));
        }
        // The name itself is no other member's: it was not found.
        if (distance <= limit && distance > 0) found.push_back({distance, stored});
        // The closest `most` are kept, the first in the tree's order among equals.
        std::ranges::stable_sort(found, {}, &Near::distance);
        if (found.size() > most) found.pop_back();
        return true;
      });
  // A tree that is damaged was searched in vain already, and said so: no guess from half of it.
  if (damage) return {};
  std::vector<std::string> names;
  names.reserve(found.size());
  for (Near& near : found) names.push_back(std::move(near.name));
  return names;
}

}  // namespace tambix
