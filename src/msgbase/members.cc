// Member lookup: the name order of member files and the search of ActiveBase's member tree.
#include <algorithm>
#include <string>
#include <utility>

#include "common/common.h"
#include "msgbase/msgbase.h"
#include "program/diagnosis.h"
#include "tree/tree.h"

namespace tambix {

namespace {

// A name field's length, never more than the field holds (a damaged length byte must not make
// the comparison read past the record).
size_t NameLength(const uint8_t* record) {
  return std::min<size_t>(record[member_field::kName], member_field::kNameMax);
}

}  // namespace

uint8_t CompareMemberNames(const uint8_t* key, const uint8_t* stored) {
  const size_t key_length = NameLength(key);
  const size_t stored_length = NameLength(stored);
  const uint8_t* a = key + member_field::kName + 1;
  const uint8_t* b = stored + member_field::kName + 1;
  const size_t common = std::min(key_length, stored_length);
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? 0 : 2;
  }
  if (key_length == stored_length) return 1;
  return key_length < stored_length ? 0 : 2;
}

bool ReadMemberRecord(MemberRecord& record, int32_t n) {
  DataFile& f = ActiveBase.MemberFile;
  // ReadRecord moves RecordSize bytes: never more than the record buffer holds, and never a
  // record too short for the fields the lookup reads (a file opened past OpenMessageBase).
  if (n < 1 || !kMemberRecordSizes.Admit(f.RecordSize)) return false;
  ReadRecord(f, n, record.Bytes);
  return true;
}

namespace {

// The search of ActiveBase's member tree for the name's bytes.
void SearchMember(std::string name, MemberRecord& record, int32_t& number) {
  MemberRecord key;
  if (name.size() > size_t(member_field::kNameMax)) name.resize(member_field::kNameMax);
  PutPString(key.Bytes + member_field::kName, member_field::kNameMax, name);

  DataFile& f = ActiveBase.MemberFile;
  int32_t found = 0;
  int32_t parent = 0;
  uint8_t outcome = 2;
  if (f.IsOpen()) {
    const LinkDamage damage =
        TreeSearch(f, key.Bytes, kMemberRecordSizes, CompareMemberNames, found, parent, outcome);
    // A damaged member tree finds nobody; the sysop is told why.
    if (damage) {
      NoteFailure(DamageFailure(damage, "cannot search the member file",
                                "repair the subboard with the host's CONFIG program"));
      ReportLine(DamageLine(damage));
      outcome = 0;
    }
  }
  // A match must name a real record, read into the caller's buffer.
  number = outcome == 1 && ReadMemberRecord(record, found) ? found : 0;
}

}  // namespace

void FindMember(std::string name, MemberRecord& record, int32_t& number) {
  UpperCase(name);
  SearchMember(std::move(name), record, number);
}

void FindStoredMember(std::string name, MemberRecord& record, int32_t& number) {
  SearchMember(std::move(name), record, number);
}

}  // namespace tambix
