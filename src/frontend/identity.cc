// The file-system identity a root run takes on a host that anyone but root may write.
#include "frontend/identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "frontend/frontend.h"
#include "port/env.h"
#include "program/diagnosis.h"
#include "program/runtime.h"

namespace tambix {
namespace {

// Whether the run took another identity (so a refused open may be that identity's).
bool identity_taken = false;

// A folder or file that anyone but root may write, as the file system shows it now.
struct Writer {
  std::string path;
  PathStatus status;
};

bool OthersMayWrite(const PathStatus& st) {
  return st.uid != 0 || (st.mode & (S_IWGRP | S_IWOTH)) != 0;
}

// "/", "/srv", "/srv/bbs" for "/srv/bbs/": every folder on the way, the path's own last (a
// folder is said with its "/" at the end).
std::vector<std::string> FoldersOnTheWay(const std::string& path) {
  std::vector<std::string> folders = {"/"};
  size_t start = 1;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) folders.push_back(path.substr(0, slash));
    start = slash + 1;
  }
  return folders;
}

// The first folder on the way to folder that anyone but root may write, so that the folder
// may be swapped for another, or a name in it for a link. A sticky folder lets no one else move
// or remove an entry of root's, so a folder of root's on the way is safe there; a link is not,
// since anyone may move a link of root's into a sticky folder from wherever they may write; and
// the last folder is not, since anyone may make a new name in it. Looked at as the path is written
// and with its links resolved, since a link on the way leads to another way.
std::optional<Writer> WriterOnTheWay(const std::string& folder) {
  Env& env = CurrentEnv();
  if (folder.empty() || folder[0] != '/') return std::nullopt;  // no Linux path: nothing opens
  std::vector<std::string> ways = {folder};
  std::string real;
  if (env.RealPath(folder, &real).ok()) ways.push_back(real);
  for (const std::string& way : ways) {
    const std::vector<std::string> folders = FoldersOnTheWay(way);
    for (size_t i = 0; i < folders.size(); ++i) {
      PathStatus st;
      // What cannot be reached is not opened either; the open says why.
      if (!env.StatPath(folders[i], true, &st).ok() || !S_ISDIR(st.mode)) break;
      if (!OthersMayWrite(st)) continue;
      PathStatus next;
      const bool safe_in_sticky =
          st.uid == 0 && (st.mode & S_ISVTX) != 0 && i + 1 < folders.size() &&
          env.StatPath(folders[i + 1], false, &next).ok() && next.uid == 0 && S_ISDIR(next.mode);
      if (!safe_in_sticky) return Writer{folders[i] == "/" ? folders[i] : folders[i] + "/", st};
    }
  }
  return std::nullopt;
}

std::optional<Writer> FirstWriter(const HostPlaces& places) {
  for (const std::string& folder : places.folders) {
    if (std::optional<Writer> writer = WriterOnTheWay(folder)) return writer;
  }
  for (const std::string& file : places.files) {
    PathStatus st;
    if (CurrentEnv().StatPath(file, true, &st).ok() && OthersMayWrite(st)) {
      return Writer{file, st};
    }
  }
  return std::nullopt;
}

// Who besides root may write it, as its owner and mode bits say.
std::string WritersOf(const PathStatus& st) {
  Env& env = CurrentEnv();
  std::vector<std::string> who;
  if (st.uid != 0) who.push_back(env.UserName(st.uid));
  if ((st.mode & S_IWGRP) != 0) who.push_back("the members of group " + env.GroupName(st.gid));
  if ((st.mode & S_IWOTH) != 0) who.push_back("every user");
  std::string text;
  for (size_t i = 0; i < who.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == who.size() ? " and " : ", ") + who[i];
  }
  return text;
}

[[noreturn]] void RefuseIdentity(const Writer& writer, const std::string& what,
                                 const std::string& reason) {
  NoteFailure({.what = what,
               .reason = reason,
               .remedy = "run tambix as " + WritersOf(writer.status) + " (" + writer.path +
                         " is theirs to write), not as root; nothing was changed"});
  Halt(kExitNoInput);
}

// nobody's uid and own group, from the user database; the run ends without them.
std::pair<uint32_t, uint32_t> Nobody(const Writer& writer) {
  uint32_t uid = 0;
  uint32_t gid = 0;
  if (!CurrentEnv().FindUser("nobody", &uid, &gid) || uid == 0 || gid == 0) {
    RefuseIdentity(writer, "cannot give up root's file rights on " + writer.path,
                   "the user database has no user nobody (without root's ids) to work as");
  }
  return {uid, gid};
}

void TakeIdentity(const Writer& writer, bool verbose) {
  Env& env = CurrentEnv();
  const PathStatus& st = writer.status;
  uint32_t uid = st.uid;
  uint32_t group = kGroupsOfTheUser;
  if (uid != 0) {
    Status taken = env.TakeFileIdentity(uid, kGroupsOfTheUser);
    // A user the database does not know has no groups of its own: nobody's group alone, never
    // one that the folder names.
    if (taken.error == ENOENT) {
      group = Nobody(writer).second;
      taken = env.TakeFileIdentity(uid, group);
    }
    if (!taken.ok()) {
      RefuseIdentity(
          writer,
          "cannot take the file rights of " + env.UserName(uid) + ", who owns " + writer.path,
          std::generic_category().message(taken.error));
    }
  } else {
    const auto [nobody, own_group] = Nobody(writer);
    uid = nobody;
    group = st.gid != 0 ? st.gid : own_group;
    const Status taken = env.TakeFileIdentity(uid, group);
    if (!taken.ok()) {
      RefuseIdentity(writer, "cannot take the file rights of nobody for " + writer.path,
                     std::generic_category().message(taken.error));
    }
  }
  identity_taken = true;
  if (!verbose) return;
  const std::string user = env.UserName(uid);
  const std::string rights = group == kGroupsOfTheUser ? user + "'s file rights"
                                                       : user + "'s file rights and group " +
                                                             env.GroupName(group) + " alone";
  const std::string why = st.uid != 0 && (st.mode & (S_IWGRP | S_IWOTH)) == 0
                              ? " belongs to " + env.UserName(st.uid)
                              : " may be written by " + WritersOf(st);
  Diagnose(writer.path + why + ": the host's files are read and written with " + rights +
           ", not root's");
}

}  // namespace

void GuardHostIdentity(const HostPlaces& places, bool verbose) {
  if (CurrentEnv().EffectiveUser() != 0) return;
  if (const std::optional<Writer> writer = FirstWriter(places)) TakeIdentity(*writer, verbose);
}

void SayWhoMayOpen(const std::string& header_path, bool writes) {
  if (!identity_taken) return;
  Env& env = CurrentEnv();
  const int rights = writes ? kMayRead | kMayWrite : kMayRead;
  PathStatus st;
  if (!env.StatPath(header_path, true, &st).ok() || env.AccessPath(header_path, rights).ok()) {
    return;  // not this identity's rights: the lines above say what it was
  }
  const std::string me = env.UserName(env.EffectiveUser());
  const std::string right = writes ? "read and write" : "read";
  const uint32_t group_bit = writes ? S_IWGRP : S_IRGRP;
  std::string who;
  if (st.uid != 0) {
    who = "run tambix as " + env.UserName(st.uid) + ", who owns it";
  } else if ((st.mode & group_bit) != 0 && st.gid != 0) {
    who =
        "run tambix as a member of group " + env.GroupName(st.gid) + ", which may " + right + " it";
  } else {
    who = "run tambix as a user who may " + right +
          " it, or let no one but root write the host's folders (chmod go-w) and run it as root";
  }
  NoteFailure({.what = "cannot work on this host with " + me + "'s file rights",
               .reason = "others than root may write the host's folders, so the run has " + me +
                         "'s file rights, not root's, and " + me + " may not " + right + " " +
                         header_path,
               .remedy = who + "; nothing was changed"});
}

}  // namespace tambix
