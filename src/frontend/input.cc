// Input files of a run: read whole, or the failure returned to the caller.
#include "frontend/input.h"

#include <string>
#include <utility>

#include "common/common.h"
#include "common/scope_exit.h"

namespace tambix {

InputText ReadInputFile(const std::string& name, const std::string& what) {
  const auto unread = [&](DosCode code) {
    return InputText{.text = std::nullopt,
                     .unread = {.what = "cannot read " + what,
                                .host_name = name,
                                .code = code,
                                .remedy = "nothing was changed",
                                .access = Access::kRead}};
  };
  FileVar file;
  const DosCode code = OpenFileReadOnly(file, name);
  if (code != dos::kOk) return unread(code);
  ScopeExit close([&file] { CloseFile(file); });
  int64_t size = 0;
  DosCode read = FileSizeOf(file, &size);
  if (read == dos::kOk && size > kMaxInputBytes) {
    return {.text = std::nullopt, .too_large = size};
  }
  std::string text(size_t(size), '\0');
  if (read == dos::kOk && size > 0) {
    read = ReadFile(file, 0, text.data(), uint32_t(size), OnFailure::kReturnShort);
  }
  if (read != dos::kOk) return unread(read);
  return {.text = std::move(text)};
}

}  // namespace tambix
