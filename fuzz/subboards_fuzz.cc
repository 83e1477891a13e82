// The subboard directory, its index cache file and the order list, from hostile bytes.
//
// Input: a control byte (bit 0: SUBBOARD.SQX exists; bit 1: it is newer than the directory,
// else older; bit 2: an order list is applied; bit 3: the directory is loaded a second time;
// bit 4: the looked-up subboard's entry is refreshed from a base header, so the index is
// written back at the end), the name looked up, the SUBBOARD.QV2 bytes, the SUBBOARD.SQX bytes
// (each a part), then the order list.
#include <cstdint>
#include <cstring>
#include <string>

#include "config/config.h"
#include "datafile/datafile.h"
#include "fuzz_support.h"
#include "program/runtime.h"
#include "subboards/subboards.h"
#include "support/fake_env.h"

namespace tambix::fuzz {
namespace {

void Look(const std::string& name) {
  const uint8_t* record = FindSubboard(name, kMessageAreas);
  if (record != nullptr && record != FoundRecord) Violation("a record outside FoundRecord");
  (void)FindIndexEntry(name, kMessageAreas);
}

void RunOne(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t control = in.Byte();
  const Bytes name_bytes = in.Part();
  const Bytes directory = in.Part();
  const Bytes cache = in.Part();
  const Bytes order = in.Rest();
  const std::string name(name_bytes.begin(), name_bytes.end());
  WriteFile("SUBBOARD.QV2", directory);
  if (control & 1) {
    WriteFile("SUBBOARD.SQX", cache);
    SetFileAge("SUBBOARD.SQX", control & 2 ? 100 : -100);
  }
  const std::string order_list = (control & 4) ? Folder() + "ORDER.LST" : "";
  if (control & 4) WriteFile("ORDER.LST", order);

  testing::FakeEnv env;
  env.dos_step = 50;
  const int code = RunProgram([&] {
    InitRecordFiles();
    PutPString(ConfigRecord + config_field::kDataPath, config_field::kDataPathMax, Folder());
    if (!LoadSubboards(kMessageAreas, order_list)) return;
    Look(name);
    Look("MAIL");
    if (control & 16) {
      uint8_t base_header[128];
      std::memset(base_header, control, sizeof base_header);
      UpdateSubboardEntry(name.empty() ? "MAIL" : name, base_header);
    }
    if ((control & 8) && LoadSubboards(kMessageAreas, order_list)) Look(name);
  });
  Show(env.output, code);
  if (ReadFile("SUBBOARD.QV2") != directory) Violation("SUBBOARD.QV2 was written");
  // A cache file the program wrote holds whole entries.
  const Bytes cache_after = ReadFile("SUBBOARD.SQX");
  const bool rewritten = (control & 1) == 0 ? !cache_after.empty() : cache_after != cache;
  if (rewritten && cache_after.size() % 16 != 0) Violation("a torn SUBBOARD.SQX");
}

}  // namespace
}  // namespace tambix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tambix::fuzz::RunInput(tambix::fuzz::RunOne, data, size);
}
