// The real backend: looking at the file system without opening anything, the current folder,
// and the users and groups whose names and file rights the run takes.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "port/posix_env.h"
#include "port/posix_findings.h"
#include "port/posix_resolve.h"

namespace tambix {

PathStatus PathStatusFromStatx(const struct statx& sx) {
  const auto has = [&](uint64_t attribute) {
    return (sx.stx_attributes_mask & attribute) != 0 && (sx.stx_attributes & attribute) != 0;
  };
  return {.mode = sx.stx_mode,
          .uid = sx.stx_uid,
          .gid = sx.stx_gid,
          .links = sx.stx_nlink,
          .size = int64_t(sx.stx_size),
          .immutable = has(STATX_ATTR_IMMUTABLE),
          .append_only = has(STATX_ATTR_APPEND)};
}

Status PosixEnv::StatPath(const std::string& path, bool follow_links, PathStatus* status) {
  struct statx sx;
  const int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
  if (statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS, &sx) != 0) return FromErrno(errno);
  *status = PathStatusFromStatx(sx);
  return {};
}

Status PosixEnv::AccessPath(const std::string& path, int rights) {
  return FromErrno(faccessat(AT_FDCWD, path.c_str(), rights, AT_EACCESS) == 0 ? 0 : errno);
}

Status PosixEnv::ListFolder(const std::string& folder, std::vector<std::string>* names) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return FromErrno(errno);
  names->clear();
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(dir);
  return {};
}

std::string PosixEnv::CurrentFolder() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return {};
  return cwd;
}

Status PosixEnv::RealPath(const std::string& path, std::string* resolved) {
  char* real = realpath(path.c_str(), nullptr);  // allocated: no PATH_MAX bound on the answer
  if (real == nullptr) return FromErrno(errno);
  *resolved = real;
  free(real);  // realpath allocated it
  return {};
}

// An id the kernel cannot map changes nothing: setfsuid(-1) only reports the one in force.
uint32_t PosixEnv::EffectiveUser() { return uint32_t(setfsuid(uid_t(-1))); }

bool PosixEnv::RunsAsRoot() { return geteuid() == 0; }

namespace {

// The group and supplementary groups the user database gives uid; empty when it has no entry.
std::vector<gid_t> GroupsOfTheUser(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  if (pw == nullptr) return {};
  const std::string name = pw->pw_name;  // the next look-up may reuse the entry
  const gid_t primary = pw->pw_gid;
  int count = 0;
  getgrouplist(name.c_str(), primary, nullptr, &count);  // -1 with the count needed
  std::vector<gid_t> groups(size_t(count > 0 ? count : 1));
  if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) count = 0;
  groups.resize(size_t(count));
  if (groups.empty() || groups.front() != primary) groups.insert(groups.begin(), primary);
  return groups;
}

}  // namespace

// The supplementary groups are set first, while this process still has every privilege: they
// count in the permission checks of the file-system identity, and root's own (group 0, say)
// must not. setgroups needs CAP_SETGID, which a change of the file-system user keeps; the
// fsgid goes before the fsuid for the same reason as setgid before setuid.
Status PosixEnv::TakeFileIdentity(uint32_t uid, uint32_t gid) {
  std::vector<gid_t> groups;
  if (gid == kGroupsOfTheUser) {
    groups = GroupsOfTheUser(uid);
    if (groups.empty()) return FromErrno(ENOENT);
  } else {
    groups.push_back(gid);
  }
  if (groups.front() == 0) return FromErrno(EPERM);
  if (setgroups(groups.size(), groups.data()) != 0) return FromErrno(errno);
  setfsgid(groups.front());
  setfsuid(uid);
  // setfsuid and setfsgid report no failure, only the id before: asked again to be sure.
  if (gid_t(setfsgid(gid_t(-1))) != groups.front() || EffectiveUser() != uid) {
    return FromErrno(EPERM);
  }
  return {};
}

bool PosixEnv::FindUser(const std::string& name, uint32_t* uid, uint32_t* gid) {
  const passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

std::string PosixEnv::UserName(uint32_t uid) {
  if (const passwd* pw = getpwuid(uid)) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

std::string PosixEnv::GroupName(uint32_t gid) {
  if (const group* gr = getgrgid(gid)) return gr->gr_name;
  return "gid " + std::to_string(gid);
}

}  // namespace tambix
