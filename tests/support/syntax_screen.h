// The host's syntax screen, byte for byte, as every refused command line shows it.
#pragma once

namespace tambix::testing {

inline constexpr char kSyntax[] =
    "\n"
    "TAMBIX v1.0, Mail Protection Toggle for QV\n"
    "Protects or unprotects every message in a user's mail\n"
    "Works beside running nodes, under the host's own lock\n"
    "\n"
    "Syntax: TAMBIX <P|U> <User Name>\n"
    "   P = Protect messages\n"
    "   U = Unprotect messages\n"
    "   User name must be REAL name\n";

}  // namespace tambix::testing
