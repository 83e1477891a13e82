// The real backend on POSIX.
#pragma once

#include "platform/env.h"

namespace tambix {

struct PosixEnvOptions {
  // Take classic POSIX record locks instead of open-file-description locks, as on a file system
  // that refuses descriptor locks. For tests of the fallback; the program never sets it.
  bool force_posix_locks = false;
};

// Constructed by RealEnv(); tests may build their own (for example with forced POSIX locks) or
// derive from it to stage faults.
class PosixEnv : public Env {
 public:
  explicit PosixEnv(PosixEnvOptions options = {});
  ~PosixEnv() override;
  // Every Env method is overridden (declared here, defined in posix_env.cc).

 private:
  struct State;
  State* state_;
};

}  // namespace tambix
