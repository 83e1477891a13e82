// Runs a piece of a test as another user, in a child process that has dropped to that user for
// good: the attacker who may write the host's folder, or a sysop who is not root.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace tambix::testing {

// body in a child that has dropped to uid and gid (and the supplementary groups given); its
// result is the child's exit status (99 when the ids could not be dropped, -1 when it did not
// exit).
inline int RunAs(uid_t uid, gid_t gid, std::vector<gid_t> groups,
                 const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(99);
    }
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tambix::testing
