// Closing a locked file whose cached records cannot be written.
#include <fcntl.h>

#include "console/console.h"
#include "fixture.h"

namespace tambix::testing {
namespace {

using CloseTest = MultiNodeFileTest;

// The failed flush ends the program with its WRITE report; the handle is closed all the same,
// so the region lock does not outlive it, and nothing half-done is left for a second close.
TEST_F(CloseTest, FailedFlushStillClosesTheHandleAndFreesTheRegion) {
  ASSERT_TRUE(LockDataFile(f, 15));
  const std::vector<uint8_t> record = RecordBytes(77, 100);
  WriteRecord(f, 4, record.data());
  env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == Op::kWrite) return dos::kWriteFault;
    return std::nullopt;
  };
  const std::vector<uint8_t> before = ReadBytes(path);
  ClearCalls();
  EXPECT_EQ(HaltCode([&] { CloseDataFile(f); }), 2);
  EXPECT_EQ(env.output, "WRITE Error 29 on file " + path + "\n");
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.File.Mode, FileMode::kClosed);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(CacheCapacity(f), 0);
  EXPECT_EQ(env.Count(Op::kClose), 1);

  int other = -1;
  ASSERT_EQ(RealEnv().OpenShared(path, &other), 0);
  EXPECT_EQ(RealEnv().LockRegion(other, LockMode::kExclusive, 0, 12), 0)
      << "the region is still locked";
  RealEnv().Close(other);
  EXPECT_EQ(ReadBytes(path), before);

  ClearCalls();
  CloseDataFile(f);  // already closed: nothing more happens
  EXPECT_TRUE(env.calls.empty());
}

}  // namespace
}  // namespace tambix::testing
