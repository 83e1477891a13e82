/*
 * Puts real record files on disk with predictable contents and brings the program's global state
 * to a known start before each test. Since RecordBytes produces every record that WriteRecordFile
 * stores, a test can call it again to get the bytes it should find. The open helpers prepare the
 * DataFile, assign its path and then open it; their fatal assertions leave only the helper, not
 * the calling test.
 */
#include "fixture.h"

#include <fstream>

#include "console/console.h"
#include "program/runtime.h"
#include "timing/timing.h"

namespace tambix::testing {

std::vector<uint8_t> RecordBytes(int32_t n, uint16_t size) {
  std::vector<uint8_t> bytes(size);
  // The value wraps at 256: record 9 starts at 279 - 256 = 23, record 10 at 54.
  for (uint16_t i = 0; i < size; ++i) bytes[i] = uint8_t(n * 31 + i);
  return bytes;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteRecordFile(const std::string& path, uint16_t size, int32_t offset, int32_t records) {
  std::vector<uint8_t> bytes(std::max<int32_t>(offset, 12), 0);
  PutU16(bytes.data(), 0xA1B2);
  PutU16(bytes.data() + 2, size);
  PutI32(bytes.data() + 4, offset);
  PutU32(bytes.data() + 8, 0xC3D4E5F6);
  // Cuts the header short when offset is below 12; the buffer above still had room for all four
  // fields.
  bytes.resize(offset);
  for (int32_t n = 1; n <= records; ++n) {
    std::vector<uint8_t> record = RecordBytes(n, size);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  WriteBytes(path, bytes);
}

void RecordFileTest::SetUp() {
  ResetRuntime();
  ResetConsole();
  FileOpenMode = kOpenReadWriteDenyNone;
  TimingMethod = kBiosTicks;  // the double's BIOS clock moves on every reading
  InitRecordFiles();
}

void RecordFileTest::TearDown() {
  env.fault = nullptr;  // a test's fault may refer to its own locals, gone by now
  for (DataFile* file : {&f, &g}) {
    file->Cache.reset();
    if (file->File.Mode != FileMode::kClosed) CloseFile(file->File);
  }
  MultiNode = false;
}

void OpenRecordFile(DataFile& file, const std::string& path) {
  InitDataFile(file);
  AssignFile(file.File, path);
  ASSERT_TRUE(OpenDataFile(file)) << path << ": code " << LastIoError;
}

void OpenOnMultiNodeHost(DataFile& file, const std::string& path) {
  FileOpenMode = kOpenReadWriteDenyNone;
  InitRecordFiles();
  // Has to follow InitRecordFiles, which clears MultiNode.
  MultiNode = true;
  OpenRecordFile(file, path);
}

}  // namespace tambix::testing
