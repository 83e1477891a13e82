// The backend in force.
#include "port/env.h"

#include <optional>
#include <string>

namespace tambix {

Env* internal::current_env = nullptr;
DosServices* internal::current_dos = nullptr;

void InstallEnv(Env* env) { internal::current_env = env != nullptr ? env : &RealEnv(); }

void InstallDos(DosServices* dos) { internal::current_dos = dos != nullptr ? dos : &RealDos(); }

std::optional<std::string> TextConverter::Convert(std::string_view text) {
  size_t taken = 0;
  std::string converted = ConvertPrefix(text, &taken);
  if (taken != text.size()) return std::nullopt;
  return converted;
}

}  // namespace tambix
