// A failure's line on standard error shows the cause the failing call saw: the errno behind the
// DOS code reaches the line from the call itself, through the file variable, the record files
// and the notes, whatever layer says the line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "frontend/frontend.h"
#include "frontend/reset.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/host_writer.h"
#include "support/text_lines.h"

namespace tambix::testing {
namespace {

using Op = FakeEnv::Op;
using ::testing::HasSubstr;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class CausesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("tambix-causes");
    HostSpec plan;
    plan.members = {{"JOHN DOE", {3, 7, 5}}};
    plan.header.records = 8;
    plan.write_index_cache = true;
    plan.config.node_count = 2;  // a multinode host: the header file is locked
    plan.config.timing_method = 3;
    WriteHost(dir_, plan);
  }
  void TearDown() override {
    ResetProgram();
    RemoveTree(dir_);
  }

  struct Run {
    int exit_code = -1;
    std::string errors;
  };
  // One run in which the first call `op` on a file whose name ends with `file` fails with
  // `answer`; every other call is the real one.
  Run RunFailing(const std::vector<std::string>& arguments, Op op, const std::string& file,
                 const Status& answer) {
    ResetProgram();
    Run r;
    FakeEnv env;
    env.environment["RIZUV"] = dir_;
    bool failed = false;
    env.fault = [&](const FakeEnv::Call& c) -> std::optional<Status> {
      if (failed || c.op != op || !EndsWith(c.name, file)) return std::nullopt;
      failed = true;
      return answer;
    };
    r.exit_code = RunProgram([&] { TambixMain(arguments); });
    CloseConfig();
    EXPECT_TRUE(failed) << "no call was made to fail";
    r.errors = env.errors;
    return r;
  }

  std::string dir_;
};

// The line that names the file, with the code and the errno the double gave the call.
TEST_F(CausesTest, TheLineOfEachKindOfFailureShowsTheErrnoOfTheFailedCall) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    Op op;
    std::string file;
    Status answer;
    std::string what;  // the start of the line, before the file's name
  } cases[] = {
      {"the header file's open",
       {"P", "JOHN", "DOE"},
       Op::kOpen,
       "MAIL.HDR",
       Status(dos::kAccessDenied, EACCES),
       "tambix: cannot open: "},
      {"the member file's open",
       {"P", "JOHN", "DOE"},
       Op::kOpenReadOnly,
       "MAIL.MBR",
       Status(dos::kAccessDenied, EPERM),
       "tambix: cannot open: "},
      {"a header's read",
       {"P", "JOHN", "DOE"},
       Op::kRead,
       "MAIL.HDR",
       Status(dos::kReadFault, EIO),
       "tambix: cannot read: "},
      {"a header's write",
       {"P", "JOHN", "DOE"},
       Op::kWrite,
       "MAIL.HDR",
       Status(dos::kShortWrite, ENOSPC),
       "tambix: cannot write: "},
      {"the header file's lock",
       {"--no-wait", "P", "JOHN", "DOE"},
       Op::kLock,
       "MAIL.HDR",
       Status(dos::kLockViolation, EAGAIN),
       "tambix: cannot lock: "},
      {"the index cache's open",
       {"P", "JOHN", "DOE"},
       Op::kOpenReadOnly,
       "SUBBOARD.SQX",
       Status(dos::kAccessDenied, EACCES),
       "tambix: cannot read the index cache: "},
      {"the index cache's size",
       {"P", "JOHN", "DOE"},
       Op::kFileSize,
       "SUBBOARD.SQX",
       Status(dos::kInvalidHandle, EBADF),
       "tambix: cannot read the index cache: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = RunFailing(c.arguments, c.op, c.file, c.answer);
    const std::string cause =
        "(code " + std::to_string(c.answer.code) + ", " + strerrorname_np(c.answer.error) + ")";
    bool said = false;
    for (const std::string& line : TextLines(r.errors)) {
      if (line.rfind(c.what, 0) == 0 && line.find(c.file) != std::string::npos) {
        EXPECT_THAT(line, HasSubstr(cause));
        said = true;
      }
    }
    EXPECT_TRUE(said) << r.errors;
  }
}

// The list's own file (-o) is a Linux path the user gave: its failure is said in the system's
// words for the errno of the write that failed.
TEST_F(CausesTest, AFailedWriteOfTheListsFileIsSaidInTheSystemsWords) {
  const std::string list = dir_ + "list.tsv";
  struct Case {
    Op op;
    Status answer;
  } cases[] = {{Op::kWrite, Status(dos::kShortWrite, ENOSPC)},
               {Op::kCommit, Status(dos::kWriteFault, EIO)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strerrorname_np(c.answer.error));
    const Run r = RunFailing({"-o", list, "--list", "JOHN", "DOE"}, c.op, "", c.answer);
    std::string words = std::strerror(c.answer.error);
    words[0] = char(std::tolower(static_cast<unsigned char>(words[0])));
    EXPECT_THAT(r.errors, HasSubstr("tambix: cannot write the list: " + list + ": " + words + "; " +
                                    list + " was left as it was"));
  }
}

}  // namespace
}  // namespace tambix::testing
