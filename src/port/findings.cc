// What failed calls found, kept for the lines that explain them: the findings of the last
// Status::kKeptFindings failures, in a ring, each named by its place in the count of all.
#include <array>
#include <utility>

#include "port/status.h"

namespace tambix {
namespace {

struct FindingsRing {
  std::array<Findings, Status::kKeptFindings> kept = {};
  uint16_t count = 0;  // findings kept so far; the last one is named count
};

FindingsRing& Ring() {
  static FindingsRing* ring = new FindingsRing();  // exit paths may still explain a failure
  return *ring;
}

}  // namespace

Status Status::With(Findings findings) const {
  if (ok()) return *this;
  FindingsRing& ring = Ring();
  // No name left (a name is never given twice, so that no answer shows another's findings):
  // the answer as it stands.
  if (ring.count == UINT16_MAX) return *this;
  ++ring.count;
  ring.kept[ring.count % kKeptFindings] = std::move(findings);
  Status named = *this;
  named.found = ring.count;
  return named;
}

const Findings* Status::Found() const {
  const FindingsRing& ring = Ring();
  if (found == 0 || found > ring.count || uint32_t(ring.count - found) >= kKeptFindings)
    return nullptr;
  return &ring.kept[found % kKeptFindings];
}

}  // namespace tambix
