// tambix_interop_lock_probe <file> <ofd|posix>: takes the host's region lock on bytes 0 to 11 of
// the file through the real backend (description locks, or forced classic POSIX locks, whose
// check comes from a child process) and prints the result code; a granted lock is released.
// Diagnostics go to standard error as in the program.
#include <cstdio>
#include <cstring>
#include <string>

#include "datafile/datafile.h"
#include "port/env_wrapper.h"
#include "port/posix_env.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "ofd") != 0 && std::strcmp(argv[2], "posix") != 0)) {
    std::fprintf(stderr, "usage: tambix_interop_lock_probe <file> <ofd|posix>\n");
    return 2;
  }
  tambix::PosixEnv env(tambix::PosixEnvOptions{std::strcmp(argv[2], "posix") == 0});
  tambix::ScopedEnv installed(&env);
  int handle = -1;
  tambix::DosCode code = env.OpenShared(argv[1], &handle).code;
  if (code == tambix::dos::kOk) {
    code = env.LockRegion(handle, tambix::LockMode::kExclusive, 0, 12).code;
    if (code == tambix::dos::kOk) {  // given back; the lock's code is the one printed
      (void)env.LockRegion(handle, tambix::LockMode::kUnlock, 0, 12);
    }
    // Why the locks were refused, as the record-file layer notes it.
    if (auto why = tambix::LockRefusalFailure(argv[1], env.WhyLockRefused(handle))) {
      tambix::NoteFailure(*why);
    }
    (void)env.Close(handle);  // the lock's answer is what the check prints
  }
  std::printf("%u\n", unsigned(code));
  tambix::SayFailures(0);  // what the check found, as the program says it when it ends
  return 0;
}
