// The real backend: looking at the file system without opening anything, the names of users
// and groups, and the console's clock and signals.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "port/posix_env.h"
#include "port/posix_resolve.h"

namespace tambix {
namespace {

PathStatus StatusOf(const struct statx& sx) {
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

// The console's break handler, which a signal handler reaches through this.
void (*break_handler)(bool typed) = nullptr;
// The terminal's width as last asked, and whether the window changed size since (at first: yes).
int terminal_width = 0;
volatile std::sig_atomic_t terminal_resized = 1;

void OnBreakSignal(int signal, siginfo_t* info, void*) {
  if (break_handler != nullptr) {
    break_handler(signal == SIGINT && info != nullptr && info->si_code == SI_KERNEL);
  }
}

void OnResizeSignal(int) { terminal_resized = 1; }

}  // namespace

int PosixEnv::StatPath(const std::string& path, bool follow_links, PathStatus* status) {
  struct statx sx;
  const int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
  if (statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS, &sx) != 0) return errno;
  *status = StatusOf(sx);
  return 0;
}

int PosixEnv::AccessPath(const std::string& path, int rights) {
  return faccessat(AT_FDCWD, path.c_str(), rights, AT_EACCESS) == 0 ? 0 : errno;
}

int PosixEnv::ListFolder(const std::string& folder, std::vector<std::string>* names) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return errno;
  names->clear();
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(dir);
  return 0;
}

std::string PosixEnv::CurrentFolder() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return {};
  return cwd;
}

WriteLook PosixEnv::LookForWrite(const std::string& path) {
  const WriteTarget target = ResolveForWrite(path, EffectiveUser());
  WriteLook look{.code = target.code,
                 .exists = target.file.valid(),
                 .refused_link = target.refused_link,
                 .link_owner = target.link_owner,
                 .link_folder = target.link_folder,
                 .folder_status = {.mode = target.folder_st.st_mode,
                                   .uid = target.folder_st.st_uid,
                                   .gid = target.folder_st.st_gid}};
  if (look.exists) {
    look.status = {.mode = target.st.st_mode,
                   .uid = target.st.st_uid,
                   .gid = target.st.st_gid,
                   .links = target.st.st_nlink,
                   .size = target.st.st_size};
  }
  return look;
}

int PosixEnv::RealPath(const std::string& path, std::string* resolved) {
  char* real = realpath(path.c_str(), nullptr);  // allocated: no PATH_MAX bound on the answer
  if (real == nullptr) return errno;
  *resolved = real;
  free(real);  // realpath allocated it
  return 0;
}

// An id the kernel cannot map changes nothing: setfsuid(-1) only reports the one in force.
uint32_t PosixEnv::EffectiveUser() { return uint32_t(setfsuid(uid_t(-1))); }

// The supplementary groups are set first, while this process still has every privilege: they
// count in the permission checks of the file-system identity, and root's own (group 0, say)
// must not. setgroups needs CAP_SETGID, which a change of the file-system user keeps; the
// fsgid goes before the fsuid for the same reason as setgid before setuid.
int PosixEnv::TakeFileIdentity(uint32_t uid, uint32_t gid) {
  std::vector<gid_t> groups;
  if (const passwd* pw = getpwuid(uid)) {
    const std::string name = pw->pw_name;  // the next look-up may reuse the entry
    gid = pw->pw_gid;
    int count = 0;
    getgrouplist(name.c_str(), gid, nullptr, &count);  // -1 with the count needed
    groups.resize(size_t(count > 0 ? count : 1));
    if (getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) count = 0;
    groups.resize(size_t(count));
  }
  if (groups.empty()) groups.push_back(gid);
  if (setgroups(groups.size(), groups.data()) != 0) return errno;
  setfsgid(gid);
  setfsuid(uid);
  // setfsuid and setfsgid report no failure, only the id before: asked again to be sure.
  if (uint32_t(setfsgid(gid_t(-1))) != gid || EffectiveUser() != uid) return EPERM;
  return 0;
}

std::string PosixEnv::UserName(uint32_t uid) {
  if (const passwd* pw = getpwuid(uid)) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

std::string PosixEnv::GroupName(uint32_t gid) {
  if (const group* gr = getgrgid(gid)) return gr->gr_name;
  return "gid " + std::to_string(gid);
}

int64_t PosixEnv::MonotonicMillis() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int PosixEnv::TerminalColumns() {
  if (terminal_resized != 0) {
    terminal_resized = 0;
    winsize size = {};
    terminal_width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  }
  return terminal_width;
}

void PosixEnv::CatchSignals(void (*on_break)(bool typed), bool track_width) {
  break_handler = on_break;
  struct sigaction action = {};
  action.sa_sigaction = OnBreakSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  if (track_width) {
    struct sigaction on_size = {};
    on_size.sa_handler = OnResizeSignal;
    on_size.sa_flags = SA_RESTART;
    sigemptyset(&on_size.sa_mask);
    sigaction(SIGWINCH, &on_size, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tambix
