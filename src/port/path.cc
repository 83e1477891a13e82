// Finding the host's DOS names on a POSIX file system.
#include "port/path.h"

#include <cctype>
#include <string>
#include <vector>

namespace tambix {
namespace {

// The host folder whose names are taken from another Linux folder (TakeHostFolderFrom).
struct FolderTaken {
  std::string from, to;
};
FolderTaken& Taken() {
  static auto* taken = new FolderTaken();
  return *taken;
}

bool SameHostByte(char a, char b) {
  const bool slashes = (a == '/' || a == '\\') && (b == '/' || b == '\\');
  return slashes ||
         std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// The name with the taken folder's part replaced.
std::string AfterTaking(const std::string& name) {
  const FolderTaken& taken = Taken();
  if (taken.from.empty() || name.size() < taken.from.size()) return name;
  for (size_t i = 0; i < taken.from.size(); ++i) {
    if (!SameHostByte(name[i], taken.from[i])) return name;
  }
  return taken.to + name.substr(taken.from.size());
}

// A name exists when it is there at all, a link that leads nowhere included.
bool Exists(Env& env, const std::string& path) {
  PathStatus st;
  return env.StatPath(path, false, &st).ok();
}

bool SameIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return i == a.size() && b[i] == '\0';
}

// The entry of folder that matches name ignoring ASCII case; the first in byte order when
// several do, so the choice never depends on the directory's order.
std::optional<std::string> FindIgnoringCase(Env& env, const std::string& folder,
                                            const std::string& name) {
  std::vector<std::string> entries;
  if (!env.ListFolder(folder, &entries).ok()) return std::nullopt;
  std::optional<std::string> best;
  for (const std::string& entry : entries) {
    if (SameIgnoringCase(name, entry.c_str()) && (!best || *best > entry)) best = entry;
  }
  return best;
}

std::vector<std::string> SplitComponents(const std::string& rest) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : rest) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Splits off the root: a mapped drive, "/" or nothing (relative). False for an unmapped drive.
bool TakeRoot(Env& env, const std::string& name, std::string* root, std::string* rest) {
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    std::string var = "TAMBIX_DRIVE_";
    var += char(std::toupper(static_cast<unsigned char>(name[0])));
    std::optional<std::string> mapped = env.GetEnvironment(var);
    // Only an absolute folder maps a drive: a relative one would move with the current folder.
    if (!mapped || mapped->empty() || (*mapped)[0] != '/') return false;
    *root = *mapped;
    if (root->back() != '/') *root += '/';
    *rest = name.substr(2);
    return true;
  }
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) {
    root->assign(1, '/');  // not = "/": GCC 12 warns falsely of an overlap (-Wrestrict)
    *rest = name.substr(1);
    return true;
  }
  root->clear();
  *rest = name;
  return true;
}

}  // namespace

void TakeHostFolderFrom(const std::string& from, const std::string& to) {
  FolderTaken& taken = Taken();
  taken.from = from;
  taken.to = to;
  // Both as folders: "C:\\BBS" takes "C:\\BBS\\MAIL.HDR", not "C:\\BBS2\\MAIL.HDR".
  if (!taken.from.empty() && taken.from.back() != '/' && taken.from.back() != '\\') {
    taken.from += '\\';
  }
  if (!taken.to.ends_with('/')) taken.to += '/';
}

std::optional<std::string> HostPath(Env& env, const std::string& host_name, DosCode* code) {
  const std::string name = AfterTaking(host_name);
  std::string path, rest;
  if (!TakeRoot(env, name, &path, &rest)) {
    *code = dos::kPathNotFound;
    return std::nullopt;
  }
  std::vector<std::string> parts = SplitComponents(rest);
  bool trailing = !rest.empty() && (rest.back() == '/' || rest.back() == '\\');
  // The usual case: the name exists as written, and one lookup finds it.
  std::string written = path;
  for (size_t i = 0; i < parts.size(); ++i) written += (i == 0 ? "" : "/") + parts[i];
  if (trailing && !parts.empty()) written += '/';
  if (written.empty()) written.assign(1, '.');
  if (Exists(env, written)) {
    *code = dos::kOk;
    return written;
  }
  bool found_so_far = true;  // once a component is missing, the rest is taken as written
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    std::string candidate = path + part;
    if (found_so_far && part != "." && part != ".." && !Exists(env, candidate)) {
      if (std::optional<std::string> match = FindIgnoringCase(env, path, part)) {
        candidate = path + *match;
      } else {
        found_so_far = false;
      }
    }
    path = candidate;
    if (i + 1 < parts.size()) path += '/';
  }
  if (trailing && !parts.empty()) path += '/';
  if (path.empty()) path.assign(1, '.');
  *code = dos::kOk;
  return path;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string AbsoluteIn(std::string folder, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  if (folder.empty()) return path;
  if (folder.back() != '/') folder += '/';
  if (path == ".") return folder;
  return folder + (path.rfind("./", 0) == 0 ? path.substr(2) : path);
}

std::string AbsolutePath(Env& env, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;  // the current folder is not asked for
  return AbsoluteIn(env.CurrentFolder(), path);
}

}  // namespace tambix
