// Record files whose records form a binary search tree keyed by name: the member files and the
// subboard directory files. The tree is only read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "datafile/datafile.h"

namespace tambix {

inline constexpr int32_t kTreeHeaderOffset = 12;

struct TreeHeader {
  int32_t RootRecord = 0;
  int32_t Unused = 0;
  int32_t TreeRecords = 0;
};

// Links at the start of every record of a tree file.
inline int32_t LeftLink(const uint8_t* record) { return GetI32(record + 1); }
inline int32_t RightLink(const uint8_t* record) { return GetI32(record + 5); }

// 0: the key sorts before the stored record, 1: equal, 2: after.
using TreeCompare = uint8_t (*)(const uint8_t* key, const uint8_t* stored);

void ReadTreeHeader(DataFile& file, TreeHeader& header);
int32_t TreeRoot(DataFile& file);
int32_t TreeCount(DataFile& file);

// Searches the tree for key. key_capacity is the size of the caller's key buffer, which on a
// match receives the stored record (RecordSize bytes).
//
//   empty tree          outcome 0, number 0, parent 0, key unchanged
//   match               outcome 1, number = the record, parent = the record before it (0 for
//                       the root), key = the stored record
//   no match            outcome 0 or 2 (the last comparison), number = parent = the last record
//                       visited, key unchanged
//   refused or damaged  outcome 0, number 0, parent 0, key unchanged, TreeDamaged set
//
// The compare operation is given a zero-filled scratch record of max(RecordSize, key_capacity)
// bytes, so it may read the stored record at any offset that is valid in the key.
void TreeSearch(DataFile& file, uint8_t* key, size_t key_capacity, TreeCompare compare,
                int32_t& number, int32_t& parent, uint8_t& outcome);

// --- Damaged trees ---------------------------------------------------------------------------
//
// A search or walk never hangs and never writes beyond a caller's buffer. It refuses a file
// whose RecordSize is below 9 (no room for the links) or above the caller's buffer, and it
// stops at the first link (or root) outside 1..RecordCount(file) and when the links lead back
// to a record already passed (a loop; a search gives up after RecordCount(file) records). A
// link beyond the count measured at the start is checked again against a fresh count first,
// since another node may have added records meanwhile.
//
// Every TreeSearch and TreeWalkInOrder clears TreeDamaged when it starts and sets it when it
// refuses the file or stops at damage; TreeFaultFound says which, and TreeDamageText() gives
// one line for the sysop (naming the file). The tree module prints nothing itself: a caller
// that sees TreeDamaged writes that line and treats the result as "not found" / "not loaded".
enum class TreeFault : uint8_t {
  kNone = 0,
  kRecordSize = 1,      // RecordSize below 9 or above the caller's buffer: refused, nothing read
  kLinkOutOfRange = 2,  // a link or the root outside 1..RecordCount
  kLoop = 3,            // the links lead back to a record already passed
};

extern bool TreeDamaged;
extern TreeFault TreeFaultFound;
// "Damaged tree in file <name>: ..." or "Record size <n> of file <name> ...", empty when
// TreeDamaged is false.
std::string TreeDamageText();

// --- In-order walk -----------------------------------------------------------------------------

// Called for each record in ascending key order with its number and the caller's buffer, which
// holds the record (bytes past RecordSize are zero); returns false to end the walk early.
using TreeVisit = std::function<bool(int32_t number, const uint8_t* record)>;

// Walks the whole tree from TreeRoot(file) in order, iteratively (no recursion), reading each
// record with ReadRecord into record_buffer (capacity bytes), once: a record with a left subtree
// is kept aside while that subtree uses the buffer and put back after it. Visits each record at
// most once and at most RecordCount(file) records in all. Returns true when the walk ended
// normally (all records visited, an empty tree, or visit returned false); false when the file
// was refused or the tree found damaged (TreeDamaged set; the records visited before that were
// already passed to visit).
bool TreeWalkInOrder(DataFile& file, uint8_t* record_buffer, size_t capacity,
                     const TreeVisit& visit);

// Tests: forget the last fault.
void ResetTree();

}  // namespace tambix
