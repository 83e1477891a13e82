// The protect and unprotect walks over a header file, from hostile bytes.
//
// Input: a control byte (bit 0: unprotect, else protect; bit 1: a multinode host, so the
// region lock is really taken), the user's member record (a part, at most 128 bytes, zero
// filled), then the MAIL.HDR bytes. The member file is one record: the input's record with no
// links and the user's name, so the search finds it and the walk starts at its FirstMessage.
#include <cstdint>
#include <string>

#include "datafile/datafile.h"
#include "frontend/modes.h"
#include "frontend/request.h"
#include "fuzz_support.h"
#include "msgbase/msgbase.h"
#include "program/runtime.h"
#include "support/fake_env.h"

namespace tambix::fuzz {
namespace {

constexpr const char* kUser = "JOHN DOE";

Bytes MemberFileOf(const Bytes& record) {
  constexpr size_t kDataOffset = 24;
  Bytes file(kDataOffset + kMemberRecordSize, 0);
  PutU16(&file[2], kMemberRecordSize);
  PutI32(&file[4], int32_t(kDataOffset));
  PutI32(&file[12], 1);  // the root
  PutI32(&file[20], 1);  // the count
  uint8_t* member = &file[kDataOffset];
  for (size_t i = 0; i < record.size() && i < size_t(kMemberRecordSize); ++i) member[i] = record[i];
  for (int i = member_field::kLeftLink; i < member_field::kRightLink + 4; ++i) member[i] = 0;
  for (int i = 0; i <= member_field::kNameMax; ++i) member[member_field::kName + i] = 0;
  PutPString(member + member_field::kName, member_field::kNameMax, kUser);
  return file;
}

// Only whole Protected bytes of records may change, and only to the walk's value.
void CheckHeaderFile(const Bytes& before, const Bytes& after, bool protect) {
  if (after.size() != before.size()) Violation("MAIL.HDR changed its size");
  if (before.size() < 8) {
    if (after != before) Violation("a header file without records was written");
    return;
  }
  const int64_t record_size = GetU16(&before[2]);
  const int64_t data_offset = GetI32(&before[4]);
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    const int64_t into = int64_t(i) - data_offset;
    if (record_size == 0 || into < 0 || into % record_size != header_field::kProtected) {
      Violation("a byte other than a Protected flag changed");
    }
    if (protect ? (before[i] != 0 || after[i] != 1) : after[i] != 0) {
      Violation("a Protected flag got a wrong value");
    }
  }
}

void RunOne(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t control = in.Byte();
  const Bytes member = in.Part();
  const Bytes header = in.Rest();
  const bool protect = (control & 1) == 0;
  const Bytes member_file = MemberFileOf(member);
  WriteFile("MAIL.MBR", member_file);
  WriteFile("MAIL.HDR", header);

  testing::FakeEnv env;
  env.dos_step = 50;
  const int code = RunProgram([&] {
    InitRecordFiles();
    MultiNode = (control & 2) != 0;
    InitMessageBases();
    if (!OpenMessageFiles(Folder(), "MAIL", ActiveBase, kOpenHeaderFile | kOpenMemberFile)) return;
    WalkMail({.mode = protect ? RunMode::kProtect : RunMode::kUnprotect,
              .mode_word = protect ? "P" : "U",
              .names = {kUser}},
             {kUser});
  });
  Show(env.output, code);
  CheckHeaderFile(header, ReadFile("MAIL.HDR"), protect);
  if (ReadFile("MAIL.MBR") != member_file) Violation("MAIL.MBR was written");
}

}  // namespace
}  // namespace tambix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tambix::fuzz::RunInput(tambix::fuzz::RunOne, data, size);
}
