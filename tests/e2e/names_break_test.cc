// A break while the names of a long --from file are taken ends the run promptly with 255, and
// nothing of the host is changed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bytes a process has read so far (rchar of /proc/PID/io); -1 once it is gone.
long long BytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

TEST(NamesBreakTest, SigtermWhileManyNamesAreTakenEnds255Promptly) {
  const std::string dir = MakeTempDir("tambix-names-break");
  HostSpec plan;
  plan.members = {{"JOHN DOE", {3, 7}}};
  const HostLayout layout = WriteHost(dir, plan);
  const Bytes before = ReadFileBytes(layout.header);
  const std::string names = dir + "names.txt";
  {
    std::ofstream out(names, std::ios::binary);
    for (int n = 0; n < 300000; ++n) out << "MEMBER NUMBER " << n << "\n";
  }
  const long long size = static_cast<long long>(ReadFileBytes(names).size());
  const std::string errors = dir + "errors.txt";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int out = open("/dev/null", O_WRONLY);
    if (err < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    const std::string binary = TambixBinary();
    execl(binary.c_str(), "tambix", "--from", names.c_str(), "P", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Once the file is read whole, the names are being taken: the break comes then.
  for (int i = 0; i < 20000 && BytesRead(pid) >= 0 && BytesRead(pid) < size; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const auto sent = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  std::printf("[ figure ] a SIGTERM while 300000 names are taken ended the run in %.3f s\n",
              seconds);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_LT(seconds, 1.0) << "the break waited for the names to be taken";
  EXPECT_THAT(ReadText(errors), HasSubstr("tambix: interrupted: a break (Ctrl-C, SIGINT, SIGTERM "
                                          "or SIGHUP) ended the run; nothing was changed"));
  EXPECT_EQ(ReadFileBytes(layout.header), before);
  RemoveTree(dir);
}

}  // namespace
}  // namespace tambix::testing
