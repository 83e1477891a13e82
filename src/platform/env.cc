// The backend in force.
#include "platform/env.h"
#include "platform/posix_env.h"

#include <string>

namespace tambix {
namespace {
Env* installed = nullptr;
}  // namespace

Env& RealEnv() {
  static PosixEnv* real = new PosixEnv();  // never destroyed: exit paths may still use it
  return *real;
}

Env& CurrentEnv() { return installed != nullptr ? *installed : RealEnv(); }

void InstallEnv(Env* env) { installed = (env == &RealEnv()) ? nullptr : env; }

void Diagnose(std::string_view line) {
  std::string text = "tambix: ";
  text.append(line);
  text.push_back('\n');
  CurrentEnv().WriteStderr(text);
}

}  // namespace tambix
