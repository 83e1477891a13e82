// Reading the tree header, searching a name tree and walking it in order, with the guards that
// keep a damaged tree from hanging the program or overrunning a caller's buffer.
#include "tree/tree.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tambix {

bool TreeDamaged = false;
TreeFault TreeFaultFound = TreeFault::kNone;

namespace {

// The links end at record offset 9; a shorter record cannot be part of a tree.
constexpr uint16_t kMinTreeRecordSize = 9;

// What the last refusal or stop found, for the sysop's line.
struct DamageDetails {
  std::string file;
  int32_t from = 0;     // record that holds the bad link; 0: the root in the tree header
  int32_t link = 0;     // the bad link
  int32_t records = 0;  // RecordCount when the damage was found
  uint16_t record_size = 0;
  size_t capacity = 0;
  bool search = false;  // found by a search (which counts steps) rather than a walk
};
DamageDetails details;

void ClearDamage() {
  TreeDamaged = false;
  TreeFaultFound = TreeFault::kNone;
  details = DamageDetails();
}

void NoteDamage(DataFile& file, TreeFault fault, int32_t from, int32_t link, int32_t records) {
  TreeDamaged = true;
  TreeFaultFound = fault;
  details.file = FileNameOf(file.File);
  details.from = from;
  details.link = link;
  details.records = records;
}

bool RecordSizeFits(DataFile& file, size_t capacity, bool search) {
  details.search = search;
  if (file.RecordSize >= kMinTreeRecordSize && file.RecordSize <= capacity) return true;
  NoteDamage(file, TreeFault::kRecordSize, 0, 0, 0);
  details.record_size = file.RecordSize;
  details.capacity = capacity;
  return false;
}

// The records of the file as far as links may point: 1..RecordCount, measured when first
// needed and measured again when a link points beyond it (another node may have added records).
class RecordRange {
 public:
  explicit RecordRange(DataFile& file) : file_(file) {}
  bool Holds(int32_t link) {
    if (!measured_ || link > count_) {
      count_ = std::max(count_, RecordCount(file_));
      measured_ = true;
    }
    return link >= 1 && link <= count_;
  }
  int32_t count() const { return count_; }

 private:
  DataFile& file_;
  int32_t count_ = 0;
  bool measured_ = false;
};

std::string Number(int64_t n) { return std::to_string(n); }

std::string LinkText() {
  std::string where = details.from == 0 ? "the root is record " + Number(details.link)
                                        : "record " + Number(details.from) + " links to record " +
                                              Number(details.link);
  return where + ", outside 1 to " + Number(details.records);
}

std::string LoopText() {
  if (details.search) {
    return "the search passed all " + Number(details.records) +
           " records without reaching the end of a branch (the links form a loop)";
  }
  return "record " + Number(details.from) + " links back to record " + Number(details.link) +
         ", which the walk has already passed";
}

std::string RecordSizeText() {
  std::string why =
      details.record_size < kMinTreeRecordSize
          ? "is too small to hold the tree links"
          : "is larger than the buffer of " + Number(int64_t(details.capacity)) + " bytes";
  return "Record size " + Number(details.record_size) + " of file " + details.file + " " + why +
         "; the file was not read";
}

}  // namespace

std::string TreeDamageText() {
  switch (TreeFaultFound) {
    case TreeFault::kNone:
      return std::string();
    case TreeFault::kRecordSize:
      return RecordSizeText();
    case TreeFault::kLinkOutOfRange:
      return "Damaged tree in file " + details.file + ": " + LinkText();
    case TreeFault::kLoop:
      return "Damaged tree in file " + details.file + ": " + LoopText();
  }
  return std::string();
}

void ResetTree() { ClearDamage(); }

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

void TreeSearch(DataFile& file, uint8_t* key, size_t key_capacity, TreeCompare compare,
                int32_t& number, int32_t& parent, uint8_t& outcome) {
  ClearDamage();
  number = 0;
  parent = 0;
  outcome = 0;
  if (!RecordSizeFits(file, key_capacity, true)) return;
  std::vector<uint8_t> scratch(std::max<size_t>(file.RecordSize, key_capacity), 0);
  TreeHeader header;
  ReadTreeHeader(file, header);
  RecordRange range(file);
  int32_t current = header.RootRecord, last = 0, steps = 0;
  while (current != 0) {
    // A path through a sound tree passes each record at most once.
    TreeFault fault = !range.Holds(current)     ? TreeFault::kLinkOutOfRange
                      : ++steps > range.count() ? TreeFault::kLoop
                                                : TreeFault::kNone;
    if (fault != TreeFault::kNone) {
      NoteDamage(file, fault, last, current, range.count());
      number = parent = 0;
      outcome = 0;
      return;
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
}

bool TreeWalkInOrder(DataFile& file, uint8_t* record_buffer, size_t capacity,
                     const TreeVisit& visit) {
  ClearDamage();
  if (!RecordSizeFits(file, capacity, false)) return false;
  std::memset(record_buffer, 0, capacity);
  RecordRange range(file);
  std::vector<bool> passed;      // records already reached, by number
  std::vector<int32_t> pending;  // records whose left subtree is being walked
  // The bytes of each pending record that has a left subtree, in the same order: the subtree
  // reuses the buffer, and keeping the record spares a second read of it.
  std::vector<uint8_t> held;
  const size_t size = file.RecordSize;
  int32_t current = TreeRoot(file), from = 0, holding = 0;
  for (;;) {
    while (current != 0) {
      if (!range.Holds(current)) {
        NoteDamage(file, TreeFault::kLinkOutOfRange, from, current, range.count());
        return false;
      }
      if (passed.size() <= size_t(current)) passed.resize(size_t(range.count()) + 1);
      if (passed[current]) {
        NoteDamage(file, TreeFault::kLoop, from, current, range.count());
        return false;
      }
      passed[current] = true;
      ReadRecord(file, current, record_buffer);
      holding = current;
      pending.push_back(current);
      from = current;
      current = LeftLink(record_buffer);
      if (current != 0) held.insert(held.end(), record_buffer, record_buffer + size);
    }
    if (pending.empty()) return true;
    int32_t n = pending.back();
    pending.pop_back();
    if (holding != n) {  // its left subtree used the buffer: the record comes back from held
      std::memcpy(record_buffer, held.data() + held.size() - size, size);
      held.resize(held.size() - size);
    }
    holding = n;
    current = RightLink(record_buffer);
    from = n;
    if (!visit(n, record_buffer)) return true;
  }
}

}  // namespace tambix
