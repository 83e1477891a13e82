// How the host's DOS names are found on a POSIX file system.
//   - A backslash is a path separator.
//   - A leading drive "X:" is replaced by the value of TAMBIX_DRIVE_X (for example
//     TAMBIX_DRIVE_C=/srv/bbs makes C:\DATA\ mean /srv/bbs/DATA/); an unmapped drive gives 3,
//     and so does a value that is not an absolute folder.
//   - Each component that does not exist as written is looked up case-insensitively (ASCII).
//   - A name that matches nothing keeps the spelling given (so a new file takes that name).
//   - For one run, the names that begin with one host folder may be taken from another Linux
//     folder instead (the data of a copied host, whose files still name the original's folder).
#pragma once

#include <optional>
#include <string>

#include "port/env.h"

namespace tambix {

// Translates a host name to the POSIX path to open; on failure returns the DOS code (3 for an
// unmapped drive) in *code and no path. The drive variables and the folders are asked of env:
// the backend that opens the file hands itself in.
std::optional<std::string> HostPath(Env& env, const std::string& name, DosCode* code);

// From now on a host name that begins with the folder `from` (as the host's files write it,
// compared as DOS compares names: ASCII case and either slash alike) is taken from the absolute
// Linux folder `to` instead. An empty `from` ends it.
void TakeHostFolderFrom(const std::string& from, const std::string& to);

// The folder that holds a POSIX path's last component, with its closing slash
// ("/srv/bbs/MAIL.HDR" and "/srv/bbs/" give "/srv/bbs/", "/MAIL.HDR" gives "/"); empty for a bare
// name, which lies in the current folder.
std::string FolderOf(const std::string& path);

// A POSIX path made absolute against folder, an absolute one ("./" and "." dropped); the path
// as it is when it is absolute already, or when folder is empty.
std::string AbsoluteIn(std::string folder, const std::string& path);

// A POSIX path made absolute against the current folder ("./" and "." dropped); the path as it
// is when it is absolute already, or when the current folder cannot be read (asked of env).
std::string AbsolutePath(Env& env, const std::string& path);

}  // namespace tambix
