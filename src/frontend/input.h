// Files a run reads as input of its own, not as host files: the list of --restore and the
// names of --from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "program/diagnosis.h"

namespace tambix {

// What a read of an input file came to: its text, or why there is none.
struct InputText {
  std::optional<std::string> text = {};
  int64_t too_large = 0;  // the file's size, when it is larger than kMaxInputBytes
  Failure unread = {};    // when it could not be read (exit code 66): what to say
};

// A file larger than this is no list and no file of names that tambix takes (a chain of
// millions of messages takes a fraction of it).
inline constexpr int64_t kMaxInputBytes = 64 * 1024 * 1024;

// The whole file, `what` naming it in the failure ("the list", "the names").
InputText ReadInputFile(const std::string& name, const std::string& what);

}  // namespace tambix
