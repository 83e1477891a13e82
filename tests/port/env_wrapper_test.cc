// The wrapper hands every call on to its target, each to the same call with the same values; so
// does the call observer, which also tells each call as it is made.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/env_wrapper.h"
#include "support/fake_env.h"
#include "support/observed_env.h"

namespace tambix {
namespace {

using Op = testing::FakeEnv::Op;

// The interface keeps no state of its own that a backend, a wrapper or the console would have
// to keep in step (the bytes held back under a lock are the console's): an Env is its table of
// calls and nothing more.
static_assert(sizeof(Env) == sizeof(void*));

// Makes every Env call through env and every DOS call through dos, whose target is target (which
// records every file call and service, with real files below), and checks that each reached the
// same call of the target.
void CallEverything(Env& env, DosServices& dos, testing::FakeEnv& target, const std::string& dir) {
  target.environment["TAMBIX_WRAPPED"] = "yes";
  target.version = {6, 22};
  target.tick_counter = 40;
  target.heap = {1234, 5678};
  target.desqview = true;
  target.multiplex_result = 0;
  target.terminal = true;
  target.columns = 37;
  target.date = {2001, 2, 3};

  int h = -1, ro = -1, created = -1, copy = -1;
  ASSERT_EQ(env.OpenShared(dir + "/A.DAT", &h), dos::kOk);
  ASSERT_EQ(env.OpenReadOnly(dir + "/A.DAT", &ro), dos::kOk);
  ASSERT_EQ(env.Create(dir + "/B.DAT", &created), dos::kOk);
  char bytes[4] = {};
  EXPECT_EQ(env.ReadAt(h, 2, bytes, 4), dos::kOk);
  EXPECT_EQ(std::string(bytes, 4), "2345");
  EXPECT_EQ(env.WriteAt(created, 0, "wxyz", 4), dos::kOk);
  int64_t size = 0;
  EXPECT_EQ(env.FileSize(h, &size), dos::kOk);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(env.Commit(created), dos::kOk);
  EXPECT_EQ(env.Duplicate(h, &copy), dos::kOk);
  uint32_t stamp = 0;
  EXPECT_EQ(dos.GetFileTime(h, &stamp), dos::kOk);
  EXPECT_EQ(dos.SetFileTime(created, stamp), dos::kOk);
  EXPECT_EQ(env.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kOk);
  EXPECT_EQ(env.LockRegion(h, LockMode::kUnlock, 0, 12), dos::kOk);
  for (int handle : {copy, created, ro, h}) EXPECT_EQ(env.Close(handle), dos::kOk);
  FindResult found;
  EXPECT_EQ(dos.FindFirst(dir + "/B.DAT", kSearchFiles, &found), dos::kOk);
  EXPECT_EQ(found.size, 4);
  int replacement = -1;
  ASSERT_EQ(env.CreateReplacement(dir + "/B.DAT", &replacement), dos::kOk);
  EXPECT_EQ(env.Replace(replacement), dos::kOk);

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
  const Status changed = env.ChangeFolder(dir + "/missing");  // the real call's answer
  EXPECT_EQ(changed, dos::kFileNotFound);
  EXPECT_EQ(changed.error, ENOENT);
  EXPECT_EQ(dos.QueryDosVersion().minor, 22);
  EXPECT_EQ(dos.ReadTickCounter(), 41u);
  EXPECT_EQ(dos.ReadBiosTime().ticks, 1u);
  EXPECT_EQ(dos.GetDosTime().hundredths, 1);
  dos.SetDosDate({2002, 3, 4});
  EXPECT_EQ(target.date_sets, 1);
  EXPECT_EQ(dos.GetDosDate().year, 2002);
  EXPECT_TRUE(dos.ProbeDesqview());
  EXPECT_FALSE(dos.ProbeWindowsEnhanced());
  EXPECT_FALSE(dos.ProbeWindowsStandard());
  EXPECT_FALSE(dos.ProbeDoubleDos());
  dos.DesqviewRelease();
  dos.DoubleDosRelease();
  EXPECT_EQ(dos.MultiplexRelease(), 0);
  dos.DosIdle();
  EXPECT_EQ(target.services, (std::vector<std::string>{
                                 "dos-version", "probe-desqview", "probe-windows-enhanced",
                                 "probe-windows-standard", "probe-doubledos", "desqview-release",
                                 "doubledos-release", "multiplex-release", "idle"}));
  EXPECT_EQ(dos.Heap().largest_block, 1234);
  target.locale_charset = "UTF-8";
  EXPECT_EQ(env.LocaleCharset(), "UTF-8");
  target.unknown_charsets = {"IBM437"};
  EXPECT_EQ(env.OpenConversion("IBM437", "UTF-8"), nullptr);
  const std::unique_ptr<TextConverter> to_850 = env.OpenConversion("IBM850", "UTF-8");
  ASSERT_NE(to_850, nullptr);
  EXPECT_EQ(to_850->Convert("\xC3\x98"), "\x9D");  // Ø: the real iconv below
  EXPECT_TRUE(env.StdoutIsTerminal());
  EXPECT_EQ(env.TerminalColumns(), 37);
  env.WriteStdout("out");
  env.WriteStderr("err");
  EXPECT_EQ(target.output, "out");
  EXPECT_EQ(target.errors, "err");
  target.stdout_room = 2;
  EXPECT_EQ(env.WriteStdoutNow("now"), 2u);
  EXPECT_EQ(target.output, "outno");
  target.stdout_error = 32;
  EXPECT_EQ(env.StdoutWriteError().error, 32);
  target.stderr_terminal = true;
  EXPECT_TRUE(env.StderrIsTerminal());
  EXPECT_TRUE(env.WriteStderrNow("!"));
  target.stderr_full = true;
  EXPECT_FALSE(env.WriteStderrNow("?"));
  EXPECT_EQ(target.errors, "err!");
  target.stderr_on_stdout_terminal = true;
  EXPECT_TRUE(env.StderrOnStdoutTerminal());

  // The looks at files, users and the process that the notes and host paths make.
  EXPECT_EQ(env.WhyLockRefused(-1).cause, LockRefusal::Cause::kNone);
  PathStatus status;
  EXPECT_EQ(env.StatPath(dir + "/A.DAT", true, &status), dos::kOk);
  EXPECT_EQ(status.links, 1u);
  EXPECT_EQ(env.AccessPath(dir, kMayEnter), dos::kOk);
  std::vector<std::string> names;
  EXPECT_EQ(env.ListFolder(dir, &names), dos::kOk);
  EXPECT_NE(std::find(names.begin(), names.end(), "A.DAT"), names.end());
  EXPECT_FALSE(env.CurrentFolder().empty());
  std::string real;
  EXPECT_EQ(env.RealPath(dir + "/./A.DAT", &real), dos::kOk);
  EXPECT_EQ(real, std::filesystem::canonical(dir + "/A.DAT").string());
  EXPECT_EQ(env.RealPath(dir + "/MISSING", &real).error, ENOENT);
  EXPECT_EQ(env.EffectiveUser(), uint32_t(geteuid()));
  EXPECT_EQ(env.UserName(0), "root");
  EXPECT_EQ(env.GroupName(0), "root");
  EXPECT_GE(env.MonotonicMillis(), 0);
  env.CatchSignals([](bool) {}, false);
}

// Makes a new folder for one test, which must remove it. mkdtemp writes the final name over the
// X's, so the pattern is a writable array; the unnamed stream closes at the end of its statement,
// so the 16 bytes are in the file before anyone opens it.
std::string FolderWithAFile() {
  char pattern[] = "/tmp/tambix-wrapper-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::ofstream(dir + "/A.DAT") << "0123456789abcdef";
  return dir;
}

TEST(EnvWrapper, EveryCallReachesTheSameCallOfTheTarget) {
  const std::string dir = FolderWithAFile();
  {
    testing::FakeEnv target;
    EnvWrapper env(&target);
    DosWrapper dos(&target);
    CallEverything(env, dos, target, dir);
  }
  std::filesystem::remove_all(dir);
}

// The observer over the same target: told of every call, in order, whether a file call or not.
class Recorder : public testing::ObservedEnv {
 public:
  using ObservedEnv::ObservedEnv;
  std::vector<Op> told;

 protected:
  std::optional<Status> Before(const CallView&) override { return std::nullopt; }
  void After(const CallView& call, const Status&, int) override { told.push_back(call.op); }
};

TEST(ObservedEnv, EveryCallReachesTheSameCallOfTheTargetAndIsTold) {
  const std::string dir = FolderWithAFile();
  {
    testing::FakeEnv target;
    Recorder env(&target, &target);
    CallEverything(env, env, target, dir);
    const std::vector<Op> told = {Op::kOpen,
                                  Op::kOpenReadOnly,
                                  Op::kCreate,
                                  Op::kRead,
                                  Op::kWrite,
                                  Op::kFileSize,
                                  Op::kCommit,
                                  Op::kDuplicate,
                                  Op::kGetTime,
                                  Op::kSetTime,
                                  Op::kLock,
                                  Op::kUnlock,
                                  Op::kClose,
                                  Op::kClose,
                                  Op::kClose,
                                  Op::kClose,
                                  Op::kFind,
                                  Op::kCreateReplacement,
                                  Op::kReplace,
                                  Op::kGetEnvironment,
                                  Op::kChangeFolder,
                                  Op::kQueryDosVersion,
                                  Op::kReadTickCounter,
                                  Op::kReadBiosTime,
                                  Op::kGetDosTime,
                                  Op::kSetDosDate,
                                  Op::kGetDosDate,
                                  Op::kProbeDesqview,
                                  Op::kProbeWindowsEnhanced,
                                  Op::kProbeWindowsStandard,
                                  Op::kProbeDoubleDos,
                                  Op::kDesqviewRelease,
                                  Op::kDoubleDosRelease,
                                  Op::kMultiplexRelease,
                                  Op::kDosIdle,
                                  Op::kHeap,
                                  Op::kLocaleCharset,
                                  Op::kOpenConversion,
                                  Op::kOpenConversion,
                                  Op::kStdoutIsTerminal,
                                  Op::kTerminalColumns,
                                  Op::kWriteStdout,
                                  Op::kWriteStderr,
                                  Op::kWriteStdoutNow,
                                  Op::kStdoutWriteError,
                                  Op::kStderrIsTerminal,
                                  Op::kWriteStderrNow,
                                  Op::kWriteStderrNow,
                                  Op::kStderrOnStdoutTerminal,
                                  Op::kWhyLockRefused,
                                  Op::kStatPath,
                                  Op::kAccessPath,
                                  Op::kListFolder,
                                  Op::kCurrentFolder,
                                  Op::kRealPath,
                                  Op::kRealPath,
                                  Op::kEffectiveUser,
                                  Op::kUserName,
                                  Op::kGroupName,
                                  Op::kMonotonicMillis,
                                  Op::kCatchSignals};
    EXPECT_EQ(env.told, told);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tambix
