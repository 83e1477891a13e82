// Shared set-up of the record-file tests: a fresh unit, a temporary folder of real record files
// and the port's test double (real files underneath) for staging faults, clocks and heap figures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "datafile/datafile.h"
#include "datafile/datafile_internal.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/halt_code.h"
#include "support/host_writer.h"

namespace tambix::testing {

using Op = FakeEnv::Op;

// The bytes that the test files hold as record n: every record differs from its neighbours.
std::vector<uint8_t> RecordBytes(int32_t n, uint16_t size);

// Writes a record file: header block (record size, data offset, marker bytes in the two fields
// this layer only carries), zero bytes up to the data offset, then `records` records.
void WriteRecordFile(const std::string& path, uint16_t size, int32_t offset, int32_t records);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytes(const std::string& path);

// Opens a data file on path; the test fails if it does not open.
void OpenRecordFile(DataFile& file, const std::string& path);
// Opens a data file on path as a node of a multinode host does, with the record files started
// afresh (deny-none opens, locks taken); the test fails if it does not open.
void OpenOnMultiNodeHost(DataFile& file, const std::string& path);

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Open(DataFile& file, const std::string& path) { OpenRecordFile(file, path); }
  // Writes a record file (see WriteRecordFile) by this name into the folder and opens it as
  // file; returns its path.
  std::string OpenNew(DataFile& file, const std::string& name, uint16_t size, int32_t offset,
                      int32_t records) {
    const std::string path = folder.Path(name);
    WriteRecordFile(path, size, offset, records);
    Open(file, path);
    return path;
  }
  // The transfers made since the last ClearCalls, by kind.
  std::vector<FakeEnv::Call> Reads() const { return env.Calls(Op::kRead); }
  std::vector<FakeEnv::Call> Writes() const { return env.Calls(Op::kWrite); }
  void ClearCalls() { env.calls.clear(); }
  FakeEnv env;  // installed for the whole test
  TempFolder folder{"datafile"};
  // The test's data files: whatever a test that ended the program left open is closed (and
  // its cache dropped) at the end, without writing anything.
  DataFile f;
  DataFile g;
};

// MAIL.HDR of 50 records (100 bytes each, from offset 140) open as f on a multinode host.
class MultiNodeFileTest : public RecordFileTest {
 protected:
  void SetUp() override {
    RecordFileTest::SetUp();
    path = OpenNew(f, "MAIL.HDR", 100, 140, 50);
    MultiNode = true;
  }
  std::string path;
};

}  // namespace tambix::testing
