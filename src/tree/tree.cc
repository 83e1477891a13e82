// Reading the tree header, searching a name tree and walking it in order, and the guard that
// keeps a damaged tree or mail chain from hanging the program or overrunning a caller's buffer.
#include "tree/tree.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tambix {

namespace {

// The links end at record offset 9; a shorter record cannot be part of a tree.
constexpr uint16_t kMinTreeRecordSize = 9;

const char* const kChainHeading = "Damaged mail chain: ";

std::string Number(int64_t n) { return std::to_string(n); }

std::string TreeLinkText(const LinkDamage& d) {
  std::string where = d.from == 0
                          ? "the root is record " + Number(d.link)
                          : "record " + Number(d.from) + " links to record " + Number(d.link);
  return where + ", outside 1 to " + Number(d.records);
}

std::string TreeLoopText(const LinkDamage& d) {
  if (d.records_of == LinkedRecords::kTreeSearch) {
    return "record " + Number(d.from) + " links back to record " + Number(d.link) +
           ", which the search has already passed (the links form a loop)";
  }
  return "record " + Number(d.from) + " links back to record " + Number(d.link) +
         ", which the walk has already passed";
}

// The chain's damage without its heading and full stop: the reason of the diagnostic line.
std::string ChainText(const LinkDamage& d) {
  const std::string source =
      d.from == 0 ? "the member record names" : "message " + Number(d.from) + " links to";
  if (d.fault == LinkFault::kLoop) {
    return source + " message " + Number(d.link) + ", which was already walked (the chain loops)";
  }
  const std::string beyond = d.link > d.last_addressable
                                 ? "; message " + Number(d.last_addressable) +
                                       " is the last whose position fits in 32 bits"
                                 : "";
  return source + " message " + Number(d.link) + ", outside " + d.file + " (" + Number(d.records) +
         " messages" + beyond + ")";
}

}  // namespace

std::string DamageLine(const LinkDamage& damage) {
  switch (damage.fault) {
    case LinkFault::kNone:
      return std::string();
    case LinkFault::kRecordSize:
      return RecordSizeLine(damage.file, damage.record_size, damage.accepted);
    case LinkFault::kLinkOutOfRange:
    case LinkFault::kLoop:
      break;
  }
  if (damage.records_of == LinkedRecords::kMailChain) {
    return kChainHeading + ChainText(damage) + ".";
  }
  return "Damaged tree in file " + damage.file + ": " +
         (damage.fault == LinkFault::kLoop ? TreeLoopText(damage) : TreeLinkText(damage));
}

Failure DamageFailure(const LinkDamage& damage, const std::string& what,
                      const std::string& remedy) {
  Failure failure{.what = what, .host_name = damage.file, .remedy = remedy};
  if (damage.fault == LinkFault::kRecordSize) {
    failure.reason = RecordSizeReason(damage.record_size, damage.accepted);
  } else if (damage.records_of == LinkedRecords::kMailChain) {
    failure.reason = ChainText(damage);
  } else {
    failure.reason = DamageLine(damage);
  }
  return failure;
}

LinkGuard::LinkGuard(DataFile& file, LinkedRecords records_of) : file_(file) {
  damage_.records_of = records_of;
}

bool LinkGuard::TreeRecordsFit(const RecordSizes& accepted) {
  RecordSizes fits = accepted;
  fits.smallest = std::max(fits.smallest, kMinTreeRecordSize);
  if (fits.Admit(file_.RecordSize)) return true;
  damage_.record_size = file_.RecordSize;
  damage_.accepted = fits;
  return Stop(LinkFault::kRecordSize, 0, 0);
}

// The records of the file as far as links may point: 1..RecordCount, measured when first needed
// and measured again when a link points beyond it.
bool LinkGuard::Holds(int32_t link) {
  if (!measured_ || link > count_) {
    count_ = std::max(count_, RecordCount(file_));
    measured_ = true;
  }
  return link >= 1 && link <= count_;
}

bool LinkGuard::FollowAnyLink(int32_t from, int32_t link) {
  if (damage_) return false;
  if (!Holds(link)) return Stop(LinkFault::kLinkOutOfRange, from, link);
  if (damage_.records_of == LinkedRecords::kTreeSearch) return FollowOnSearchPath(from, link);
  if (passed_.size() <= size_t(link)) passed_.resize(size_t(count_) + 1);
  if (passed_[size_t(link)]) return Stop(LinkFault::kLoop, from, link);
  passed_[size_t(link)] = true;
  return true;
}

// A search's next record depends only on the record it is at (and the key), so a path that
// loops comes back to a record it has passed and then goes round for ever. Brent's cycle
// detection finds that with two numbers instead of a mark per record: the record last taken as
// a landmark is compared with every later step, and a new landmark is taken after 1, 2, 4, 8 ...
// steps. Once the landmark lies on the loop and the stretch since it is as long as the loop, the
// search meets it again: at most about twice the path's length plus the loop's length in reads,
// where counting to the file's record count could take millions. The count still bounds a path
// whose records another node rewrites meanwhile.
bool LinkGuard::FollowOnSearchPath(int32_t from, int32_t link) {
  if (link == landmark_) return Stop(LinkFault::kLoop, from, link);
  if (++steps_ > count_) return Stop(LinkFault::kLoop, from, link);
  if (++since_landmark_ == stretch_) {
    landmark_ = link;
    since_landmark_ = 0;
    stretch_ = stretch_ > INT32_MAX / 2 ? INT32_MAX : stretch_ * 2;
  }
  return true;
}

bool LinkGuard::Stop(LinkFault fault, int32_t from, int32_t link) {
  damage_.fault = fault;
  damage_.file = FileNameOf(file_.File);
  damage_.from = from;
  damage_.link = link;
  damage_.records = count_;
  damage_.last_addressable = LastAddressableRecord(file_);
  return false;
}

void ReadTreeHeader(DataFile& file, TreeHeader& header) {
  uint8_t bytes[12];
  ReadBlock(file.File, bytes, kTreeHeaderOffset, sizeof bytes);
  header.RootRecord = GetI32(bytes);
  header.Unused = GetI32(bytes + 4);
  header.TreeRecords = GetI32(bytes + 8);
}

int32_t TreeRoot(DataFile& file) {
  TreeHeader header;
  ReadTreeHeader(file, header);
  return header.RootRecord;
}

int32_t TreeCount(DataFile& file) {
  TreeHeader header;
  ReadTreeHeader(file, header);
  return header.TreeRecords;
}

LinkDamage TreeSearch(DataFile& file, uint8_t* key, const RecordSizes& accepted,
                      TreeCompare compare, int32_t& number, int32_t& parent, uint8_t& outcome) {
  number = 0;
  parent = 0;
  outcome = 0;
  LinkGuard guard(file, LinkedRecords::kTreeSearch);
  if (!guard.TreeRecordsFit(accepted)) return guard.damage();
  std::vector<uint8_t> scratch(accepted.largest, 0);
  TreeHeader header;
  ReadTreeHeader(file, header);
  int32_t current = header.RootRecord, last = 0;
  while (current != 0) {
    if (!guard.Follow(last, current)) {
      number = parent = 0;
      outcome = 0;
      return guard.damage();
    }
    ReadRecord(file, current, scratch.data());
    outcome = compare(key, scratch.data());
    last = current;
    if (outcome == 0) current = LeftLink(scratch.data());
    if (outcome == 2) current = RightLink(scratch.data());
    if (outcome == 1) current = 0;
    if (outcome != 1) parent = last;
  }
  number = last;
  if (outcome == 1) std::memcpy(key, scratch.data(), file.RecordSize);
  return {};
}

LinkDamage TreeWalkInOrder(DataFile& file, uint8_t* record_buffer, const RecordSizes& accepted,
                           const TreeVisit& visit) {
  LinkGuard guard(file, LinkedRecords::kTreeWalk);
  if (!guard.TreeRecordsFit(accepted)) return guard.damage();
  std::memset(record_buffer, 0, accepted.largest);
  std::vector<int32_t> pending;  // records whose left subtree is being walked
  // The bytes of each pending record that has a left subtree, in the same order: the subtree
  // reuses the buffer, and keeping the record spares a second read of it.
  std::vector<uint8_t> held;
  const size_t size = file.RecordSize;
  int32_t current = TreeRoot(file), from = 0, holding = 0;
  for (;;) {
    while (current != 0) {
      if (!guard.Follow(from, current)) return guard.damage();
      ReadRecord(file, current, record_buffer);
      holding = current;
      pending.push_back(current);
      from = current;
      current = LeftLink(record_buffer);
      if (current != 0) held.insert(held.end(), record_buffer, record_buffer + size);
    }
    if (pending.empty()) return {};
    int32_t n = pending.back();
    pending.pop_back();
    if (holding != n) {  // its left subtree used the buffer: the record comes back from held
      std::memcpy(record_buffer, held.data() + held.size() - size, size);
      held.resize(held.size() - size);
    }
    holding = n;
    current = RightLink(record_buffer);
    from = n;
    if (!visit(n, record_buffer)) return {};
  }
}

}  // namespace tambix
