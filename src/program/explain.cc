// The words of a note's line: the reason and the remedy for a failure on a file.
#include "program/explain.h"

#include <sys/stat.h>  // the kinds of file and the mode bits, never a call

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

struct Explanation {
  std::string reason;
  std::string remedy;
};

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

// A symbolic link that a write did not follow (the link rule of the writes), or a file a
// write leaves alone; nothing when the call found neither.
std::optional<Explanation> ExplainWriteRefusal(const Findings& found, const Status& status,
                                               Access access) {
  if (const std::optional<RefusedLink>& link = found.refused_link; link && link->names > 1) {
    return Explanation{
        CauseWords(status) + ": " + link->link + " is a symbolic link with " +
            std::to_string(link->names) +
            " names (hard links); tambix never follows such a link on a write (nor as root on a "
            "read), since anyone may have given it the name here, wherever it was made",
        "put the file itself in the link's place, or make the link again (ln -sfn) so that it "
        "has one name"};
  }
  if (const std::optional<RefusedLink>& link = found.refused_link) {
    const uint32_t me = CurrentEnv().EffectiveUser();
    const std::string trusted = me == 0 ? std::string("root") : UserName(me) + " or root";
    return Explanation{
        CauseWords(status) + ": " + link->link + " is a symbolic link owned by " +
            UserName(link->owner) + ", in " + link->folder + ", which " +
            FolderWriters(link->folder_status) + " may write (" + Owned(link->folder_status) +
            "); tambix follows a link on a write (and as root on a read) only when no one but " +
            trusted +
            " could have made or moved it: a link of theirs, in a folder that only they may "
            "write (a sticky folder is no exception: anyone may move a link into it)",
        "put the file itself in the link's place, or run tambix as the user who owns the "
        "host's folders"};
  }
  if (!found.file || !S_ISREG(found.file->mode)) return std::nullopt;
  const PathStatus& file = *found.file;
  if (access == Access::kReadWrite && file.links > 1) {
    return Explanation{CauseWords(status) + ": the file has " + std::to_string(file.links) +
                           " names (hard links); tambix writes only a file that has one, since "
                           "another name may lie outside the data folder",
                       "give the file a name of its own: copy it (cp -p), then move the copy "
                       "into its place while no node writes mail"};
  }
  if (access == Access::kReplace && file.links > 1 && status.error == 0) {
    return Explanation{CauseWords(status) + ": the file has " + std::to_string(file.links) +
                           " names (hard links); tambix does not replace it, since the new file "
                           "would take the owner and mode (" +
                           Owned(file) + ") of a file whose other name may lie anywhere",
                       "remove this name of it, and the next run makes a file of its own there"};
  }
  const uint32_t set_ids = S_ISUID | S_ISGID;
  if (access == Access::kReplace && (file.mode & set_ids) != 0) {
    return Explanation{CauseWords(status) + ": it has set-user-ID or set-group-ID (" + Owned(file) +
                           "), which no copy of the host's data has",
                       "tambix never replaces such a file: if it is the host's file, clear the "
                       "bits (chmod ug-s)"};
  }
  return std::nullopt;
}

// An immutable or append-only file refuses a write with EPERM whatever its mode says.
std::optional<Explanation> ExplainFileAttributes(const std::string& path, const PathStatus& file,
                                                 const Status& status) {
  if (file.immutable) {
    return Explanation{CauseWords(status) +
                           ": the file is immutable (its i attribute is set), so "
                           "nobody may change it, root included",
                       "lsattr " + path + " shows it; chattr -i " + path + " lifts it"};
  }
  if (file.append_only) {
    return Explanation{CauseWords(status) +
                           ": the file is append-only (its a attribute is set), so "
                           "nobody may change what it holds, root included",
                       "lsattr " + path + " shows it; chattr -a " + path + " lifts it"};
  }
  return std::nullopt;
}

// Access denied: the reason and the remedy speak of the right that was asked for.
Explanation ExplainDenied(const Findings& found, const Status& status, Access access) {
  const bool reading = access == Access::kRead;
  const std::string right = reading ? "read" : "read and write";
  const std::string me = UserName(CurrentEnv().EffectiveUser());
  // A replacement is made and renamed in the file's folder: writing that folder is the right.
  if (access == Access::kReplace && !found.barred_folder && found.folder && found.folder->status) {
    return {CauseWords(status) + ": user " + me + " may not create files in the folder " +
                found.folder->path + " (" + Owned(*found.folder->status) + ")",
            "give " + me + " write access to that folder, or run tambix as a user who has it"};
  }
  if (!found.file) {
    if (found.barred_folder && found.barred_folder->status) {
      return {CauseWords(status) + ": user " + me + " may not enter the folder " +
                  found.barred_folder->path + " (" + Owned(*found.barred_folder->status) + ")",
              "give " + me + " access to that folder, or run tambix as a user who has it"};
    }
    return {CauseWords(status) + " for user " + me, {}};
  }
  if (!reading) {
    if (std::optional<Explanation> attributes =
            ExplainFileAttributes(found.path, *found.file, status)) {
      return *attributes;
    }
  }
  if (found.file_access_error == 0) {
    return {CauseWords(status) + " although user " + me + " may " + right + " it (" +
                Owned(*found.file) + "): another program holds it, or the file system refuses it",
            {}};
  }
  if (found.file_access_error == EROFS) {
    return {CauseWords(status) + ": the file system that holds it is mounted read-only",
            "mount it read-write"};
  }
  return {CauseWords(status) + ": user " + me + " may not " + right + " it (" + Owned(*found.file) +
              ")",
          "give " + me + " " + right + " access to it, or run tambix as a user who has it"};
}

// The reason and the remedy for a failure on a file, from what the failing call found there.
Explanation ExplainFound(const Findings& found, const Status& status, Access access) {
  // Root's reads go by the link rule of the writes too (see port/env.h): a read may carry one.
  if (status.code == dos::kAccessDenied && (access != Access::kRead || found.refused_link)) {
    // Before anything seen through the link: the link itself was the refusal.
    if (std::optional<Explanation> refusal = ExplainWriteRefusal(found, status, access)) {
      return *refusal;
    }
  }
  const std::optional<PathStatus>& st = found.file;
  if (st && !S_ISREG(st->mode)) {
    return {CauseWords(status) + ": not a regular file but " + KindOfFile(st->mode),
            "put the host's file in its place"};
  }
  switch (status.code) {
    case dos::kFileNotFound:
      return {CauseWords(status) + ": no such file in " + Folder(found.path) +
                  ", in upper or lower case",
              {}};
    case dos::kPathNotFound:
      return {CauseWords(status) + ": there is no folder " +
                  (found.missing_folder ? found.missing_folder->path : Folder(found.path)),
              {}};
    case dos::kAccessDenied:
      return ExplainDenied(found, status, access);
    case dos::kShortRead:
      return {CauseWords(status) + ": the file ends before the bytes that were to be read" +
                  (st ? " (it holds " + std::to_string(st->size) + " bytes)" : ""),
              "the file is damaged or cut short: repair the area or restore it from a backup"};
    case dos::kShortWrite:
      return {CauseWords(status) + ": the disk is full (or a quota or file size limit was reached)",
              "free space on the file system that holds " + Folder(found.path)};
    case dos::kLockViolation:
      return {CauseWords(status) + ": another process holds a lock on it", {}};
    case dos::kTooManyOpenFiles:
      return {CauseWords(status) + ": this process may open no more files",
              "raise the open-file limit (ulimit -n) and run again"};
    default:
      return {CauseWords(status), {}};
  }
}

// A host name whose drive no TAMBIX_DRIVE_X maps: the line and what to set.
Explanation ExplainNotMapped(const std::string& host_name, const Status& status) {
  const char drive = DriveOf(host_name);
  const std::string variable = std::string("TAMBIX_DRIVE_") + drive;
  Explanation explained{CauseWords(status.ok() ? Status(dos::kPathNotFound) : status),
                        "set " + variable + " to the Linux folder that stands for " + drive +
                            ":\\ (with " + variable + "=/srv/bbs, " + drive +
                            ":\\BBS\\ is /srv/bbs/BBS/)"};
  const std::optional<std::string> relative = CurrentEnv().GetEnvironment(variable);
  if (relative && !relative->empty()) {
    explained.remedy =
        variable + "=" + *relative +
        " is not an absolute folder, which a drive's mapping must be: " + explained.remedy;
  }
  return explained;
}

// The file as the line names it, and the reason and the remedy. A failure of a call on the
// file carries what the call found (its Linux path among it): the line is made from that
// alone. A note without it (a failure the run found in the data, a fault a test played) names
// the file by its host name's Linux path and says the code.
std::string Explain(const std::string& host_name, const Status& status, const std::string& reason,
                    std::string_view remedy, Access access) {
  std::string text;
  Explanation explained;
  if (const Findings* found = status.Found()) {
    // A call on a handle knows no path: the name is mapped as the host names it.
    text = found->path.empty()        ? HostAndLinuxName(host_name)
           : found->path == host_name ? host_name
                                      : host_name + " (" + found->path + ")";
    explained = ExplainFound(*found, status, access);
  } else if (DosCode path_code = dos::kOk; !HostPath(CurrentEnv(), host_name, &path_code)) {
    text = NotMapped(host_name);  // the one way a host name has no Linux path
    explained = ExplainNotMapped(host_name, status);
  } else {
    // Only the code: what the code itself says, of the file as the host's name maps.
    text = HostAndLinuxName(host_name);
    explained = ExplainFound({.path = LinuxPathOf(host_name)}, status, access);
  }
  if (!reason.empty()) explained.reason = reason;
  std::string remedies = explained.remedy;
  if (!remedy.empty()) remedies += (remedies.empty() ? "" : "; ") + std::string(remedy);
  text += ": " + explained.reason;
  if (!remedies.empty()) text += "; " + remedies;
  return text;
}

}  // namespace

// The code in the host's terms, with the errno the system gave behind it where it gave one
// ("access denied (code 5, EACCES)").
std::string CauseWords(const Status& status) {
  std::string_view words = DescribeDosCode(status.code);
  std::string text = words.empty() ? "error" : std::string(words);
  text += " (code " + std::to_string(status.code);
  if (status.error != 0) {
    const char* name = strerrorname_np(status.error);
    text += ", " + (name != nullptr ? std::string(name) : "errno " + std::to_string(status.error));
  }
  return text + ")";
}

template <NoteKind kKind>
std::string LineOf(const NoteOf<kKind>& note) {
  std::string line = note.what.empty() ? std::string() : note.what + ": ";
  if (!note.host_name.empty())
    return line + Explain(note.host_name, note.status, note.reason, note.remedy, note.access);
  line += note.reason.empty() ? CauseWords(note.status) : note.reason;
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
