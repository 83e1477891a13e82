// The words of a note's line: the reason and the remedy for a failure on a file.
#include "program/explain.h"

#include <sys/stat.h>  // the kinds of file and the mode bits, never a call

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "port/path.h"

namespace tambix {
namespace {

std::string UserName(uint32_t uid) { return CurrentEnv().UserName(uid); }

std::string OctalMode(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// The drive letter of a host name that has one ("C:\\BBS\\" gives 'C').
char DriveOf(const std::string& host_name) {
  return char(std::toupper(static_cast<unsigned char>(host_name[0])));
}

// A host name whose drive no TAMBIX_DRIVE_X maps, as the line shows it.
std::string NotMapped(const std::string& host_name) {
  return host_name + " (drive " + DriveOf(host_name) + ": is not mapped)";
}

// The folder that holds the file or folder that path names (a closing slash is no name).
std::string Folder(const std::string& path) {
  std::string named = path;
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  const std::string folder = FolderOf(named);
  return folder.empty() ? "." : folder;
}

const char* KindOfFile(uint32_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a plain file";
}

std::string Owned(const PathStatus& st) {
  return "owner " + UserName(st.uid) + ", group " + CurrentEnv().GroupName(st.gid) + ", mode " +
         OctalMode(st.mode);
}

// The file at path as stat shows it (following links); nothing when it cannot be seen.
std::optional<PathStatus> StatusOf(const std::string& path) {
  PathStatus st;
  if (!CurrentEnv().StatPath(path, true, &st).ok()) return std::nullopt;
  return st;
}

// The first folder on the way to path (each folder that leads to the file, from the root)
// for which stop says true; empty when there is none.
template <typename Stop>
std::string FirstFolderWhere(const std::string& path, Stop stop) {
  std::string walked;
  size_t start = 0;
  if (!path.empty() && path[0] == '/') {
    walked = "/";
    start = 1;
  }
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;  // the last component is the file itself
    walked += path.substr(start, slash - start) + "/";
    if (stop(walked)) return walked;
    start = slash + 1;
  }
  return {};
}

// The first folder on the way to path that does not exist, or that is not a folder.
std::string FirstMissingFolder(const std::string& path) {
  std::string missing = FirstFolderWhere(path, [](const std::string& folder) {
    const std::optional<PathStatus> st = StatusOf(folder);
    return !st || !S_ISDIR(st->mode);
  });
  return missing.empty() ? Folder(path) : missing;
}

// The folder on the way to path that this user may not enter, if any.
std::string BarredFolder(const std::string& path) {
  return FirstFolderWhere(path, [](const std::string& folder) {
    return !CurrentEnv().AccessPath(folder, kMayEnter).ok();
  });
}

struct Explanation {
  std::string reason;
  std::string remedy;
};

std::string CodeWords(DosCode code) {
  std::string_view words = DescribeDosCode(code);
  std::string text = words.empty() ? "error" : std::string(words);
  return text + " (code " + std::to_string(code) + ")";
}

// Who may write a folder, and so put a link in it or rename one into a name there: root, its
// owner (who may change its mode at any time), its group's members and every user as the mode
// bits say.
std::string FolderWriters(const PathStatus& folder) {
  std::string writers = "root";
  const auto add = [&writers](const std::string& who, bool last) {
    writers += (last ? " and " : ", ") + who;
  };
  const bool group = (folder.mode & S_IWGRP) != 0, others = (folder.mode & S_IWOTH) != 0;
  if (folder.uid != 0) add(UserName(folder.uid), !group && !others);
  if (group) add("the members of group " + CurrentEnv().GroupName(folder.gid), !others);
  if (others) add("every user", true);
  return writers;
}

// A symbolic link that a write did not follow (the link rule of posix_resolve.h), or a file a
// replacement leaves alone; nothing when the write's way holds neither.
std::optional<Explanation> ExplainWriteRefusal(const std::string& path, DosCode code,
                                               Access access) {
  const WriteLook target = CurrentEnv().LookForWrite(path);
  if (!target.refused_link.empty()) {
    const uint32_t me = CurrentEnv().EffectiveUser();
    const std::string trusted = me == 0 ? std::string("root") : UserName(me) + " or root";
    return Explanation{
        CodeWords(code) + ": " + target.refused_link + " is a symbolic link owned by " +
            UserName(target.link_owner) + ", in " + target.link_folder + ", which " +
            FolderWriters(target.folder_status) + " may write (" + Owned(target.folder_status) +
            "); tambix follows a link on a write only when nobody but " + trusted +
            " could have made or moved it: a link of theirs, in a folder that only they may "
            "write or that is sticky",
        "put the file itself in the link's place, or run tambix as the user who owns the "
        "host's folders"};
  }
  if (access == Access::kReadWrite && target.exists && S_ISREG(target.status.mode) &&
      target.status.links > 1) {
    return Explanation{CodeWords(code) + ": the file has " + std::to_string(target.status.links) +
                           " names (hard links); tambix writes only a file that has one, since "
                           "another name may lie outside the data folder",
                       "give the file a name of its own: copy it (cp -p), then move the copy "
                       "into its place while no node writes mail"};
  }
  const uint32_t set_ids = S_ISUID | S_ISGID;
  if (access == Access::kReplace && target.exists && S_ISREG(target.status.mode) &&
      (target.status.mode & set_ids) != 0) {
    return Explanation{CodeWords(code) + ": it has set-user-ID or set-group-ID (" +
                           Owned(target.status) + "), which no copy of the host's data has",
                       "tambix never replaces such a file: if it is the host's file, clear the "
                       "bits (chmod ug-s)"};
  }
  return std::nullopt;
}

// An immutable or append-only file refuses a write with EPERM whatever its mode says.
std::optional<Explanation> ExplainFileAttributes(const std::string& path, DosCode code) {
  const std::optional<PathStatus> st = StatusOf(path);
  if (!st) return std::nullopt;
  if (st->immutable) {
    return Explanation{CodeWords(code) +
                           ": the file is immutable (its i attribute is set), so "
                           "nobody may change it, root included",
                       "lsattr " + path + " shows it; chattr -i " + path + " lifts it"};
  }
  if (st->append_only) {
    return Explanation{CodeWords(code) +
                           ": the file is append-only (its a attribute is set), so "
                           "nobody may change what it holds, root included",
                       "lsattr " + path + " shows it; chattr -a " + path + " lifts it"};
  }
  return std::nullopt;
}

// Access denied: the reason and the remedy speak of the right that was asked for.
Explanation ExplainDenied(const std::string& path, DosCode code, Access access) {
  const bool reading = access == Access::kRead;
  const std::string right = reading ? "read" : "read and write";
  Env& env = CurrentEnv();
  const std::string me = UserName(env.EffectiveUser());
  // A replacement is made and renamed in the file's folder: writing that folder is the right.
  const std::string folder = Folder(path);
  std::optional<PathStatus> folder_st;
  if (access == Access::kReplace && BarredFolder(path).empty() &&
      !env.AccessPath(folder, kMayWrite | kMayEnter).ok() && (folder_st = StatusOf(folder))) {
    return {CodeWords(code) + ": user " + me + " may not create files in the folder " + folder +
                " (" + Owned(*folder_st) + ")",
            "give " + me + " write access to that folder, or run tambix as a user who has it"};
  }
  const std::optional<PathStatus> st = StatusOf(path);
  if (!st) {
    const std::string barred = BarredFolder(path);
    const std::optional<PathStatus> barred_st = barred.empty() ? std::nullopt : StatusOf(barred);
    if (barred_st) {
      return {CodeWords(code) + ": user " + me + " may not enter the folder " + barred + " (" +
                  Owned(*barred_st) + ")",
              "give " + me + " access to that folder, or run tambix as a user who has it"};
    }
    return {CodeWords(code) + " for user " + me, {}};
  }
  if (!reading) {
    if (std::optional<Explanation> attributes = ExplainFileAttributes(path, code)) {
      return *attributes;
    }
  }
  const Status refused = env.AccessPath(path, reading ? kMayRead : kMayRead | kMayWrite);
  if (refused.ok()) {
    return {CodeWords(code) + " although user " + me + " may " + right + " it (" + Owned(*st) +
                "): another program holds it, or the file system refuses it",
            {}};
  }
  if (refused.error == EROFS) {
    return {CodeWords(code) + ": the file system that holds it is mounted read-only",
            "mount it read-write"};
  }
  return {CodeWords(code) + ": user " + me + " may not " + right + " it (" + Owned(*st) + ")",
          "give " + me + " " + right + " access to it, or run tambix as a user who has it"};
}

// The reason and the remedy for code on the file at path, as the file system shows it now.
Explanation ExplainPath(const std::string& path, DosCode code, Access access) {
  if (code == dos::kAccessDenied && access != Access::kRead) {
    // Before anything seen through the link: the link itself was the refusal.
    if (std::optional<Explanation> refusal = ExplainWriteRefusal(path, code, access)) {
      return *refusal;
    }
  }
  const std::optional<PathStatus> st = StatusOf(path);
  const bool exists = st.has_value();
  if (exists && !S_ISREG(st->mode)) {
    return {CodeWords(code) + ": not a regular file but " + KindOfFile(st->mode),
            "put the host's file in its place"};
  }
  switch (code) {
    case dos::kFileNotFound:
      return {CodeWords(code) + ": no such file in " + Folder(path) + ", in upper or lower case",
              {}};
    case dos::kPathNotFound:
      return {CodeWords(code) + ": there is no folder " + FirstMissingFolder(path), {}};
    case dos::kAccessDenied:
      return ExplainDenied(path, code, access);
    case dos::kShortRead:
      return {CodeWords(code) + ": the file ends before the bytes that were to be read" +
                  (exists ? " (it holds " + std::to_string(st->size) + " bytes)" : ""),
              "the file is damaged or cut short: repair the area or restore it from a backup"};
    case dos::kShortWrite:
      return {CodeWords(code) + ": the disk is full (or a quota or file size limit was reached)",
              "free space on the file system that holds " + Folder(path)};
    case dos::kLockViolation:
      return {CodeWords(code) + ": another process holds a lock on it", {}};
    case dos::kTooManyOpenFiles:
      return {CodeWords(code) + ": this process may open no more files",
              "raise the open-file limit (ulimit -n) and run again"};
    default:
      return {CodeWords(code), {}};
  }
}

std::string Explain(const std::string& host_name, DosCode code, const std::string& reason,
                    std::string_view remedy, Access access) {
  DosCode path_code = dos::kOk;
  std::optional<std::string> path = HostPath(CurrentEnv(), host_name, &path_code);
  std::string text = host_name;
  Explanation explained;
  if (!path) {  // the one way a host name has no Linux path: a drive letter nobody mapped
    const char drive = DriveOf(host_name);
    const std::string variable = std::string("TAMBIX_DRIVE_") + drive;
    text = NotMapped(host_name);
    explained = {CodeWords(code == dos::kOk ? dos::kPathNotFound : code),
                 "set " + variable + " to the Linux folder that stands for " + drive +
                     ":\\ (with " + variable + "=/srv/bbs, " + drive +
                     ":\\BBS\\ is /srv/bbs/BBS/)"};
    const std::optional<std::string> relative = CurrentEnv().GetEnvironment(variable);
    if (relative && !relative->empty()) {
      explained.remedy =
          variable + "=" + *relative +
          " is not an absolute folder, which a drive's mapping must be: " + explained.remedy;
    }
  } else {
    const std::string absolute = AbsolutePath(CurrentEnv(), *path);
    text = HostAndLinuxName(host_name);
    explained = ExplainPath(absolute, code, access);
  }
  if (!reason.empty()) explained.reason = reason;
  std::string remedies = explained.remedy;
  if (!remedy.empty()) remedies += (remedies.empty() ? "" : "; ") + std::string(remedy);
  text += ": " + explained.reason;
  if (!remedies.empty()) text += "; " + remedies;
  return text;
}

}  // namespace

template <NoteKind kKind>
std::string LineOf(const NoteOf<kKind>& note) {
  std::string line = note.what.empty() ? std::string() : note.what + ": ";
  if (!note.host_name.empty())
    return line + Explain(note.host_name, note.code, note.reason, note.remedy, note.access);
  line += note.reason.empty() ? CodeWords(note.code) : note.reason;
  if (!note.remedy.empty()) line += "; " + note.remedy;
  return line;
}
template std::string LineOf(const Failure&);
template std::string LineOf(const Circumstance&);
template std::string LineOf(const Warning&);

std::string LinuxPathOf(const std::string& host_name) {
  DosCode code = dos::kOk;
  std::optional<std::string> path = HostPath(CurrentEnv(), host_name, &code);
  return path ? AbsolutePath(CurrentEnv(), *path) : NotMapped(host_name);
}

std::string HostAndLinuxName(const std::string& host_name) {
  std::string path = LinuxPathOf(host_name);
  if (path == host_name) return host_name;              // a name that is its own path is named once
  if (path.starts_with(host_name + " (")) return path;  // a drive nobody mapped
  return host_name + " (" + path + ")";
}

}  // namespace tambix
