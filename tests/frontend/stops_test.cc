// Whole runs in-process for the stops that only the port's test double can stage: a file system
// without region locks and an old DOS on a multinode host. The host's lines on the screen, the
// exit code, and one line on standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "frontend/frontend.h"
#include "frontend/reset.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/host_writer.h"

namespace tambix::testing {
namespace {

using ::testing::EndsWith;

TEST(LockStops, ExplainThemselvesOnStandardError) {
  struct Case {
    const char* name;
    std::function<void(FakeEnv&)> stage;
    const char* screen_end;
    const char* errors;
  };
  const Case cases[] = {
      {"no region locks of either kind",
       [](FakeEnv& env) {
         env.refuse_description_locks = true;
         env.refuse_posix_locks = true;
       },
       "Found!\n\n\nShare not detected.  Load SHARE.EXE or equivalent.\n",
       "tambix: cannot lock: the file system refuses byte-range locks, open-file-description and "
       "POSIX record locks alike (code 1); keep the host's data on a file system with fcntl locks "
       "(on SMB/CIFS mount without nobrl, on NFS run the lock manager)\n"},
      {"DOS older than 3.30",
       [](FakeEnv& env) {
         env.version = {3, 10};
       },
       "Found!\n\nDOS 3.3 or higher is required for running multinode systems.\n",
       "tambix: cannot lock: a multinode host needs DOS 3.30 or later for region locks, this DOS "
       "reports 3.10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir("tambix-stops");
    HostSpec plan;
    plan.config.node_count = 2;
    plan.members = {{"JOHN DOE", {3, 7, 5}}};
    const HostLayout layout = WriteHost(dir, plan);
    const Bytes before = ReadFileBytes(layout.header);
    ResetProgram();
    int code = -1;
    std::string output, errors;
    {
      FakeEnv env;
      c.stage(env);
      env.environment["RIZUV"] = dir;
      env.dos_step = 50;  // pauses end at once
      env.bios_step = 10;
      env.tick_step = 10;
      code = RunProgram([] { TambixMain({"P", "JOHN", "DOE"}); });
      output = env.output;
      errors = env.errors;
      ResetProgram();
    }
    EXPECT_EQ(code, 2);
    EXPECT_THAT(output, EndsWith(c.screen_end));
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(ReadFileBytes(layout.header), before);
    RemoveTree(dir);
  }
}

}  // namespace
}  // namespace tambix::testing
