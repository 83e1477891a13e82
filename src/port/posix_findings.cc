// The real backend: what a failed call on a path finds there, looked at as it fails.
#include "port/posix_findings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include "port/env.h"
#include "port/path.h"

namespace tambix {
namespace {

std::optional<PathStatus> StatxOf(const std::string& path) {
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return std::nullopt;
  return PathStatusFromStatx(sx);
}

bool MayAccess(const std::string& path, int rights) {
  return faccessat(AT_FDCWD, path.c_str(), rights, AT_EACCESS) == 0;
}

// The absolute form of path, taken from the current folder when it is relative.
std::string AbsoluteOf(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) == nullptr ? path : AbsoluteIn(cwd, path);
}

// The folder that holds what path names (a closing slash is no name).
std::string FolderOfName(const std::string& path) {
  std::string named = path;
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  const std::string folder = FolderOf(named);
  return folder.empty() ? "." : folder;
}

// The first folder on the way to path (each folder that leads to the file, from the root) for
// which stop says true. At most one step per component of the path.
template <typename Stop>
std::optional<FolderSeen> FirstFolderWhere(const std::string& path, Stop stop) {
  std::string walked;
  size_t start = 0;
  if (!path.empty() && path[0] == '/') {
    walked = "/";
    start = 1;
  }
  while (start < path.size()) {
    const size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;  // the last component is the file itself
    walked += path.substr(start, slash - start) + "/";
    const std::optional<PathStatus> st = StatxOf(walked);
    if (stop(walked, st)) return FolderSeen{walked, st};
    start = slash + 1;
  }
  return std::nullopt;
}

PathStatus PathStatusOfStat(const struct stat& st) {
  return {.mode = st.st_mode,
          .uid = st.st_uid,
          .gid = st.st_gid,
          .links = st.st_nlink,
          .size = st.st_size};
}

}  // namespace

Findings FindingsAt(const std::string& path, int rights, bool replacing) {
  Findings found;
  found.path = AbsoluteOf(path);
  found.file = StatxOf(found.path);
  if (!found.file) {
    found.missing_folder =
        FirstFolderWhere(found.path, [](const std::string&, const std::optional<PathStatus>& st) {
          return !st || !S_ISDIR(st->mode);
        });
    if (!found.missing_folder) {
      const std::string folder = FolderOfName(found.path);
      found.missing_folder = FolderSeen{folder, StatxOf(folder)};
    }
  }
  found.barred_folder =
      FirstFolderWhere(found.path, [](const std::string& folder, const std::optional<PathStatus>&) {
        return !MayAccess(folder, kMayEnter);
      });
  if (found.file && rights != 0 && !MayAccess(found.path, rights)) found.file_access_error = errno;
  const std::string folder = FolderOfName(found.path);
  if (replacing && !MayAccess(folder, kMayWrite | kMayEnter)) {
    found.folder = FolderSeen{folder, StatxOf(folder)};
  }
  return found;
}

Status FoundAt(Status status, const std::string& path, int rights, bool replacing) {
  if (status.ok()) return status;
  return status.With(FindingsAt(path, rights, replacing));
}

Status FileFoundAt(Status status, const std::string& path, const struct stat& st) {
  Findings found;
  if (!path.empty()) found.path = AbsoluteOf(path);
  found.file = PathStatusOfStat(st);
  return status.With(std::move(found));
}

Status ShortReadOf(int handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) return dos::kShortRead;
  return FileFoundAt(dos::kShortRead, {}, st);
}

Status WalkFailure(const WriteTarget& target, const std::string& path, bool replacing) {
  if (target.refused_link.empty()) {
    return FoundAt(target.code, path, kMayRead | kMayWrite, replacing);
  }
  Findings found;
  found.path = AbsoluteOf(path);
  found.refused_link = RefusedLink{.link = target.refused_link,
                                   .owner = target.link_owner,
                                   .names = target.link_names,
                                   .folder = target.link_folder,
                                   .folder_status = PathStatusOfStat(target.folder_st)};
  Status status = target.code;
  return status.With(std::move(found));
}

}  // namespace tambix
