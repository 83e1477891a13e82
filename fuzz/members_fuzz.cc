// A member file searched by name, and for the names close to one not found, from hostile
// bytes.
//
// Input: the name searched for (a part), then the MAIL.MBR bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "datafile/datafile.h"
#include "fuzz_support.h"
#include "msgbase/msgbase.h"
#include "program/runtime.h"
#include "support/fake_env.h"

namespace tambix::fuzz {
namespace {

// The key FindMember searches with: the name cut to the field and upper-cased.
MemberRecord KeyOf(std::string name) {
  MemberRecord key;
  if (name.size() > size_t(member_field::kNameMax)) name.resize(member_field::kNameMax);
  UpperCase(name);
  PutPString(key.Bytes + member_field::kName, member_field::kNameMax, name);
  return key;
}

void RunOne(const uint8_t* data, size_t size) {
  Input in(data, size);
  const Bytes name_bytes = in.Part();
  const Bytes member_file = in.Rest();
  const std::string name(name_bytes.begin(), name_bytes.end());
  WriteFile("MAIL.MBR", member_file);

  testing::FakeEnv env;
  env.dos_step = 50;
  const int code = RunProgram([&] {
    InitRecordFiles();
    InitMessageBases();
    if (!OpenMessageFiles(Folder(), "MAIL", ActiveBase, kOpenMemberFile)) return;
    MemberRecord found;
    int32_t number = -1;
    FindMember(name, found, number);
    if (number < 0) Violation("a negative member number");
    if (number == 0) {
      // The close names of a name not found: a bounded walk over the same hostile tree.
      const std::vector<std::string> near = NearMemberNames({name}, 3, 2);
      if (near.size() > 3) Violation("more close names than asked for");
      for (const std::string& other : near) {
        if (other.size() > size_t(member_field::kNameMax)) Violation("a close name too long");
      }
      return;
    }
    if (number > RecordCount(ActiveBase.MemberFile)) Violation("a member beyond the file");
    if (CompareMemberNames(KeyOf(name).Bytes, found.Bytes) != 1) Violation("a wrong member");
  });
  Show(env.output, code);
  if (ReadFile("MAIL.MBR") != member_file) Violation("MAIL.MBR was written");
}

}  // namespace
}  // namespace tambix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tambix::fuzz::RunInput(tambix::fuzz::RunOne, data, size);
}
