// The configuration record and the per-node files, from hostile bytes.
//
// Input: a control byte (bits 0-2: the LoadConfig flags; bit 3: a second load with the flags in
// bits 4-6; bit 7: the chat path names the folder), the NODES.QV2 bytes, the CHAT.QV2 bytes
// (each a part; an empty part: no such file), then the CONFIG.QV2 bytes. So that every file
// stays in the fuzzer's folder, the record's data path (and a chat path) are set to it when the
// node or chat file is asked for, and a node count above 64 is taken modulo 64 (it sizes the
// files that are written).
#include <cstdint>

#include "config/config.h"
#include "datafile/datafile.h"
#include "fuzz_support.h"
#include "program/runtime.h"
#include "support/fake_env.h"

namespace tambix::fuzz {
namespace {

void KeepInFolder(Bytes& record, uint8_t control) {
  if (record.size() < config_field::kChatPath + 1 + 45) return;
  PutPString(record.data() + config_field::kDataPath, config_field::kDataPathMax, Folder());
  record[config_field::kChatPath] = 0;
  if (control & 0x80) PutPString(record.data() + config_field::kChatPath, 45, Folder());
  int16_t count = GetI16(record.data() + config_field::kNodeCount);
  if (count > 64) PutU16(record.data() + config_field::kNodeCount, uint16_t(count % 64));
}

void RunOne(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t control = in.Byte();
  const Bytes nodes = in.Part();
  const Bytes chat = in.Part();
  Bytes record = in.Rest();
  const uint8_t flags = control & 7;
  const uint8_t second = (control >> 4) & 7;
  if ((flags | second) & (kLoadNodeFile | kLoadChatFile)) KeepInFolder(record, control);
  WriteFile("CONFIG.QV2", record);
  if (!nodes.empty()) WriteFile("NODES.QV2", nodes);
  if (!chat.empty()) WriteFile("CHAT.QV2", chat);

  testing::FakeEnv env;
  env.dos_step = 50;  // a pause ends at once
  const int code = RunProgram([&] {
    InitRecordFiles();
    ConfigDir = Folder();
    if (LoadConfig(flags)) {
      (void)DataPath();
      (void)ChatPath();
      (void)TextColorSetting();
    }
    if (control & 8) LoadConfig(second);
  });
  Show(env.output, code);
  CloseConfig();
  if (ReadFile("CONFIG.QV2") != record) Violation("CONFIG.QV2 was written");
}

}  // namespace
}  // namespace tambix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tambix::fuzz::RunInput(tambix::fuzz::RunOne, data, size);
}
