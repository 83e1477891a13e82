// Record files whose records form a binary search tree keyed by name: the member files and the
// subboard directory files. The tree is only read here. Also the guard that every walk along links
// between records uses (the trees and the mail chain), and the one shape of the damage it finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/coding.h"
#include "datafile/datafile.h"
#include "program/diagnosis.h"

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

// --- Links between records, and damage --------------------------------------------------------
//
// A tree search, a tree walk and the walk along a mail chain each follow links from record to
// record, through one LinkGuard each. The guard stops at the first link outside
// 1..RecordCount(file) and at a loop, and fills a LinkDamage that says where. The records are
// counted when the first link is checked; a link beyond that count is checked again against a
// fresh count first, since another node may have added records meanwhile (the count never goes
// down). A record past LastAddressableRecord is outside the file however large the file is: its
// position does not fit 32 bits.
enum class LinkFault : uint8_t {
  kNone = 0,
  kRecordSize = 1,      // RecordSize below 9 or outside the caller's rule: refused, nothing read
  kLinkOutOfRange = 2,  // a link (or the root, or the chain's start) outside 1..RecordCount
  kLoop = 3,            // the links lead back to a record already passed
};

// What follows the links, which decides how a loop is found and how the damage is worded.
enum class LinkedRecords : uint8_t {
  kTreeSearch,  // a loop: a record the path passed comes again (or more steps than records)
  kTreeWalk,    // a loop: a record reached a second time
  kMailChain,   // a loop: a message reached a second time
};

struct LinkDamage {
  LinkFault fault = LinkFault::kNone;
  LinkedRecords records_of = LinkedRecords::kTreeWalk;
  std::string file;     // the host's name of the file
  int32_t from = 0;     // the record that holds the bad link; 0: the tree's root, the chain's start
  int32_t link = 0;     // the bad link
  int32_t records = 0;  // RecordCount when the damage was found
  int32_t last_addressable = 0;
  uint16_t record_size = 0;  // kRecordSize: the file's size and the sizes the buffer takes
  RecordSizes accepted = {};
  explicit operator bool() const { return fault != LinkFault::kNone; }
};

// The sysop's screen line: "Damaged tree in file <name>: ...", "Damaged mail chain: ...", or the
// record-size line of the file layer.
std::string DamageLine(const LinkDamage& damage);
// The same damage as a note for standard error, headed `what`, ending in `remedy`.
Failure DamageFailure(const LinkDamage& damage, const std::string& what, const std::string& remedy);

class LinkGuard {
 public:
  LinkGuard(DataFile& file, LinkedRecords records_of);
  // Whether the file's record size is one the caller's rule admits and holds the two tree links;
  // false (the damage filled) when not.
  bool TreeRecordsFit(const RecordSizes& accepted);
  // Whether `link`, found in record `from` (0: the root or the chain's start), may be followed;
  // counts it as passed. False once damage is found; damage() then says where.
  bool Follow(int32_t from, int32_t link) {
    // A walk's link within the count measured, to a record not passed yet: the common case.
    if (!damage_ && measured_ && link >= 1 && link <= count_ &&
        damage_.records_of != LinkedRecords::kTreeSearch && size_t(link) < passed_.size() &&
        !passed_[size_t(link)]) {
      passed_[size_t(link)] = true;
      return true;
    }
    return FollowAnyLink(from, link);
  }
  const LinkDamage& damage() const { return damage_; }

 private:
  bool FollowAnyLink(int32_t from, int32_t link);
  bool Holds(int32_t link);
  bool FollowOnSearchPath(int32_t from, int32_t link);
  bool Stop(LinkFault fault, int32_t from, int32_t link);

  DataFile& file_;
  LinkDamage damage_;
  int32_t count_ = 0;  // records measured so far
  bool measured_ = false;
  // A search: links followed; the landmark record of the loop check (0: none yet), the steps
  // since it was taken and the stretch after which the next one is taken.
  int32_t steps_ = 0;
  int32_t landmark_ = 0;
  int32_t since_landmark_ = 0;
  int32_t stretch_ = 1;
  std::vector<bool> passed_;  // records reached, by number (a walk)
};

// --- Search ------------------------------------------------------------------------------------

// Searches the tree for key. The key buffer holds accepted.largest bytes (the largest record the
// caller takes) and on a match receives the stored record (RecordSize bytes).
//
//   empty tree          outcome 0, number 0, parent 0, key unchanged
//   match               outcome 1, number = the record, parent = the record before it (0 for
//                       the root), key = the stored record
//   no match            outcome 0 or 2 (the last comparison), number = parent = the last record
//                       visited, key unchanged
//   refused or damaged  outcome 0, number 0, parent 0, key unchanged, the damage returned
//
// A file whose RecordSize `accepted` does not admit, or that is below 9 (no room for the links),
// is refused before anything is read (the rule the file was opened with, so this stops only a
// file opened without it). The compare operation is given a zero-filled scratch record of
// accepted.largest bytes, so it may read the stored record at any offset that is valid in the
// key. The tree module prints nothing itself: a caller that gets damage shows its
// DamageLine, notes its DamageFailure, and treats the result as "not found".
LinkDamage TreeSearch(DataFile& file, uint8_t* key, const RecordSizes& accepted,
                      TreeCompare compare, int32_t& number, int32_t& parent, uint8_t& outcome);

// --- In-order walk -----------------------------------------------------------------------------

// Called for each record in ascending key order with its number and the caller's buffer, which
// holds the record (bytes past RecordSize are zero); returns false to end the walk early.
using TreeVisit = std::function<bool(int32_t number, const uint8_t* record)>;

// Walks the whole tree from TreeRoot(file) in order, iteratively (no recursion), reading each
// record with ReadRecord into record_buffer (accepted.largest bytes), once: a record with a left
// subtree is kept aside while that subtree uses the buffer and put back after it. Visits each
// record at most once and at most RecordCount(file) records in all. Refuses a file as TreeSearch
// does. Returns no damage when the walk ended normally (all records visited, an empty tree, or
// visit returned false); else the damage (the records visited before it was found were already
// passed to visit).
LinkDamage TreeWalkInOrder(DataFile& file, uint8_t* record_buffer, const RecordSizes& accepted,
                           const TreeVisit& visit);

}  // namespace tambix
