// The wrapper hands every call on to its target, each to the same call with the same values.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env_wrapper.h"
#include "support/fake_env.h"

namespace tambix {
namespace {

using Op = testing::FakeEnv::Op;

// Each call is made through the wrapper, then checked against what the double recorded or was told
// to answer. The answers are set to distinctive values, so a call that is dropped or sent to a
// neighbouring method shows up as a wrong result.
TEST(EnvWrapper, EveryCallReachesTheSameCallOfTheTarget) {
  // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
  // array.
  char pattern[] = "/tmp/tambix-wrapper-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // The temporary stream is destroyed at the end of this statement, so all 16 bytes are in the
  // file before it is opened below.
  std::ofstream(dir + "/A.DAT") << "0123456789abcdef";
  {
    testing::FakeEnv target;  // records every file call and service, with real files below
    target.environment["TAMBIX_WRAPPED"] = "yes";
    target.version = {6, 22};
    target.tick_counter = 40;
    target.heap = {1234, 5678};
    target.desqview = true;
    // The double answers 0x80 unless told otherwise, so a 0 read back through the wrapper must
    // come from this setting.
    target.multiplex_result = 0;
    target.terminal = true;
    target.columns = 37;
    target.date = {2001, 2, 3};
    // The wrapper gets a pointer to the target. Declaring it second means it is destroyed first
    // and never outlives what it points to.
    EnvWrapper env(&target);

    int h = -1, ro = -1, created = -1, copy = -1;
    ASSERT_EQ(env.OpenShared(dir + "/A.DAT", &h), dos::kOk);
    ASSERT_EQ(env.OpenReadOnly(dir + "/A.DAT", &ro), dos::kOk);
    ASSERT_EQ(env.Create(dir + "/B.DAT", &created), dos::kOk);
    char bytes[4] = {};
    // Position 2 and count 4 differ, so swapped arguments would be noticed: bytes 2 to 5 of the
    // file are "2345".
    EXPECT_EQ(env.ReadAt(h, 2, bytes, 4), dos::kOk);
    EXPECT_EQ(std::string(bytes, 4), "2345");
    EXPECT_EQ(env.WriteAt(created, 0, "wxyz", 4), dos::kOk);
    int64_t size = 0;
    EXPECT_EQ(env.FileSize(h, &size), dos::kOk);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(env.Commit(created), dos::kOk);
    EXPECT_EQ(env.Duplicate(h, &copy), dos::kOk);
    uint32_t stamp = 0;
    EXPECT_EQ(env.GetFileTime(h, &stamp), dos::kOk);
    EXPECT_EQ(env.SetFileTime(created, stamp), dos::kOk);
    EXPECT_EQ(env.LockRegion(h, true, 0, 12), dos::kOk);
    EXPECT_EQ(env.LockRegion(h, false, 0, 12), dos::kOk);
    for (int handle : {copy, created, ro, h}) EXPECT_EQ(env.Close(handle), dos::kOk);
    FindResult found;
    EXPECT_EQ(env.FindFirst(dir + "/B.DAT", kSearchFiles, &found), dos::kOk);
    EXPECT_EQ(found.size, 4);
    int replacement = -1;
    ASSERT_EQ(env.CreateReplacement(dir + "/B.DAT", &replacement), dos::kOk);
    EXPECT_EQ(env.Replace(replacement), dos::kOk);

    // This list follows the order of the calls above. LockRegion appears as kLock or kUnlock
    // depending on its flag, and the loop over four handles gives four kClose entries. A file call
    // added above needs an entry here and shifts the indexes 3 and 17 used below.
    const std::vector<Op> expected = {Op::kOpen,    Op::kOpenReadOnly, Op::kCreate,
                                      Op::kRead,    Op::kWrite,        Op::kFileSize,
                                      Op::kCommit,  Op::kDuplicate,    Op::kGetTime,
                                      Op::kSetTime, Op::kLock,         Op::kUnlock,
                                      Op::kClose,   Op::kClose,        Op::kClose,
                                      Op::kClose,   Op::kFind,         Op::kCreateReplacement,
                                      Op::kReplace};
    std::vector<Op> seen;
    for (const testing::FakeEnv::Call& c : target.calls) seen.push_back(c.op);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(target.calls[3].position, 2);
    EXPECT_EQ(target.calls[3].count, 4u);
    EXPECT_EQ(target.calls[17].name, dir + "/B.DAT");

    EXPECT_EQ(env.GetEnvironment("TAMBIX_WRAPPED").value_or(""), "yes");
    EXPECT_EQ(env.QueryDosVersion().minor, 22);
    EXPECT_EQ(env.ReadTickCounter(), 41u);
    EXPECT_EQ(env.ReadBiosTime().ticks, 1u);
    EXPECT_EQ(env.GetDosTime().hundredths, 1);
    env.SetDosDate({2002, 3, 4});
    EXPECT_EQ(target.date_sets, 1);
    EXPECT_EQ(env.GetDosDate().year, 2002);
    EXPECT_TRUE(env.ProbeDesqview());
    EXPECT_FALSE(env.ProbeWindowsEnhanced());
    EXPECT_FALSE(env.ProbeWindowsStandard());
    EXPECT_FALSE(env.ProbeDoubleDos());
    env.DesqviewRelease();
    env.DoubleDosRelease();
    EXPECT_EQ(env.MultiplexRelease(), 0);
    env.DosIdle();
    // Only the version query, the probes and the release and idle calls leave a name here; the
    // environment, clock and date calls above add none.
    EXPECT_EQ(target.services, (std::vector<std::string>{
                                   "dos-version", "probe-desqview", "probe-windows-enhanced",
                                   "probe-windows-standard", "probe-doubledos", "desqview-release",
                                   "doubledos-release", "multiplex-release", "idle"}));
    EXPECT_EQ(env.Heap().largest_block, 1234);
    EXPECT_TRUE(env.StdoutIsTerminal());
    EXPECT_EQ(env.TerminalColumns(), 37);
    env.WriteStdout("out");
    env.WriteStderr("err");
    EXPECT_EQ(target.output, "out");
    EXPECT_EQ(target.errors, "err");
    // With room for two bytes, "now" is cut to "no": the wrapper must return the short count 2,
    // and the output grows from "out" to "outno".
    target.stdout_room = 2;
    EXPECT_EQ(env.WriteStdoutNow("now"), 2u);
    EXPECT_EQ(target.output, "outno");
    target.stdout_error = 32;
    EXPECT_EQ(env.StdoutWriteError(), 32);
    target.stderr_terminal = true;
    EXPECT_TRUE(env.StderrIsTerminal());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tambix
