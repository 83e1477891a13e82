// Input by name, read through the port.
#include "frontend/input.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "port/env.h"
#include "program/runtime.h"

namespace tambix {

Status ReadNamedInput(const std::string& name, const std::function<void(std::string_view)>& take) {
  const auto piece_taken = [&](std::string_view piece) {
    ActOnPendingBreak();
    take(piece);
  };
  const Status status = CurrentEnv().ReadInputOfPath(name, kMaxInputBytes, piece_taken);
  ActOnPendingBreak();  // a break during the read (EINTR), or just as it ended
  return status;
}

std::string InputName(const std::string& name) { return name == "-" ? "standard input" : name; }

namespace {

// Who besides root and the run's file user may write an entry of this status (the file, or a
// folder that holds it, where anyone who may write it may put another file in its place);
// empty when nobody.
std::string OthersWhoMayWrite(const PathStatus& st) {
  Env& env = CurrentEnv();
  const uint32_t user = env.EffectiveUser();
  if (st.uid != 0 && st.uid != user) return env.UserName(st.uid) + ", its owner";
  if ((st.mode & S_IWOTH) != 0) return "every user";
  if ((st.mode & S_IWGRP) != 0) return "the members of group " + env.GroupName(st.gid);
  return "";
}

bool OwnedByRootOrRunUser(uint32_t uid) { return uid == 0 || uid == CurrentEnv().EffectiveUser(); }

// The chain of a path: the path itself, then each folder that holds the one before, out to "/"
// (path absolute).
std::vector<std::string> PathChain(const std::string& path) {
  std::vector<std::string> chain = {path};
  for (size_t end = path.find_last_of('/'); end != std::string::npos && end > 0;
       end = path.find_last_of('/', end - 1)) {
    chain.push_back(path.substr(0, end));
  }
  chain.push_back("/");
  return chain;
}

// The first entry of a chain that someone else may write, and who. A link is not written (only
// replaced, by whoever may write its folder): its owner counts for the folder above it. A
// sticky folder (as /tmp) is passed when it is root's or the run's file user's and the entry
// in it is too, and is no link: nobody else may then rename or remove that entry, but anyone
// may move a link of root's into a sticky folder from a folder they may write.
std::optional<std::pair<std::string, std::string>> FirstOthersMayWrite(
    const std::vector<std::string>& chain) {
  int64_t inner_owner = -1;  // of the entry before, when it was looked at and is no link
  for (size_t i = 0; i < chain.size(); ++i) {
    PathStatus st;
    if (!CurrentEnv().StatPath(chain[i], false, &st).ok()) {
      inner_owner = -1;
      continue;
    }
    std::string who = S_ISLNK(st.mode) ? std::string() : OthersWhoMayWrite(st);
    const bool sticky_guards = (st.mode & S_ISVTX) != 0 && OwnedByRootOrRunUser(st.uid) &&
                               inner_owner >= 0 && OwnedByRootOrRunUser(uint32_t(inner_owner));
    if (!who.empty() && !(S_ISDIR(st.mode) && sticky_guards)) return {{chain[i], who}};
    // A link, or a file with a second name (a hard link of root's file put there by whoever
    // may write the folder it came from), is no entry a sticky folder keeps for its owner.
    const bool movable = S_ISLNK(st.mode) || (S_ISREG(st.mode) && st.links > 1);
    inner_owner = movable ? -1 : int64_t(st.uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Failure> InputOthersMayWrite(const std::string& name, const std::string& what) {
  Env& env = CurrentEnv();
  std::string real;
  // Standard input and a pipe (a process substitution) are the sysop's own; a file that does
  // not exist is said by the read.
  if (!env.RunsAsRoot() || name == "-" || !env.RealPath(name, &real).ok()) return std::nullopt;
  // Nor is anything but a file or a FIFO: the read refuses it unopened.
  PathStatus kind;
  if (!env.StatPath(real, true, &kind).ok() || !(S_ISREG(kind.mode) || S_ISFIFO(kind.mode))) {
    return std::nullopt;
  }
  const std::string typed = name.starts_with('/') ? name : env.CurrentFolder() + "/" + name;
  for (const std::string& path : {real, typed}) {
    const auto found = FirstOthersMayWrite(PathChain(path));
    if (!found) continue;
    const auto& [entry, who] = *found;
    std::string reason = name + ": ";
    reason += entry == path ? std::string("the file") : entry;
    reason += " may be written by " + who;
    reason += ", so what it holds may not be the sysop's: root reads " + what;
    reason += " only from a file and folders that no one else may write";
    return Failure{.what = "cannot read " + what,
                   .reason = std::move(reason),
                   .remedy =
                       "move it where only root (or the host's owner) may write; nothing "
                       "was changed"};
  }
  return std::nullopt;
}

std::string InputFault(const Status& status) {
  const int error = status.error;
  if (error == ENODEV) return "it is a device or a socket, not a file, a FIFO or a pipe";
  if (error == EISDIR) return "it is a folder";
  return ErrorWords(error);
}

}  // namespace tambix
