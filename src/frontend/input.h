// Input a user names on the command line (the list of --restore, the names of --from): no host
// file, but a Linux path as typed, a FIFO, a pipe or standard input ("-") as well as a file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "port/status.h"
#include "program/diagnosis.h"

namespace tambix {

// An input larger than this is no list and no file of names that tambix wrote or takes (a
// chain of millions of messages takes a fraction of it).
inline constexpr int64_t kMaxInputBytes = 64 * 1024 * 1024;

// Reads the input from its start to its end, each piece handed to take as it comes; a break
// ends the read at once. Answers the port's Status, the errno behind a failure kept (EFBIG:
// more than kMaxInputBytes).
Status ReadNamedInput(const std::string& name, const std::function<void(std::string_view)>& take);
// "standard input" for "-", else the name.
std::string InputName(const std::string& name);
// Run as root: an input (what: "the list", "the names") that a user other than root and the
// run's file user may write, the file itself or a folder on its path (as typed, and with its
// links resolved), is refused (the caller ends with 66) with the failure that names who may
// write it: its words could be another user's. Standard input and pipes are not looked at.
std::optional<Failure> InputOthersMayWrite(const std::string& name, const std::string& what);
// Why the input could not be read, in words, for a failure ReadNamedInput gave (not EFBIG).
std::string InputFault(const Status& status);

}  // namespace tambix
