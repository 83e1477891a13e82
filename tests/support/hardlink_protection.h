#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tambix::testing {

// The machine's hard-link protection (fs.protected_hardlinks) switched off for a moment, so
// that a test may let nobody link another user's file. Runs of such tests at the same time
// (several test runs on one machine) take turns under one lock in root's /run: each restores
// the value it read, so one that read another's 0 would leave the machine's protection off.
// The value is restored by Restore() or at the end of the scope, the turn given up with it.
class HardLinksUnprotected {
 public:
  HardLinksUnprotected() {
    turn_ = open("/run/tambix-test-protected-hardlinks.lock",
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (turn_ < 0 || flock(turn_, LOCK_EX) != 0) return;
    std::getline(std::ifstream(kSetting), before_);
    switched_ = !before_.empty() && static_cast<bool>(std::ofstream(kSetting) << "0\n");
  }
  ~HardLinksUnprotected() {
    Restore();
    if (turn_ >= 0) close(turn_);
  }
  HardLinksUnprotected(const HardLinksUnprotected&) = delete;
  HardLinksUnprotected& operator=(const HardLinksUnprotected&) = delete;

  // Whether the protection is off now; when not, the test skips with this reason.
  bool switched() const { return switched_; }
  static std::string Why() {
    return std::string("fs.protected_hardlinks cannot be set here (") + kSetting + ")";
  }
  void Restore() {
    if (!switched_) return;
    std::ofstream(kSetting) << before_ << "\n";
    switched_ = false;
  }

 private:
  static constexpr const char* kSetting = "/proc/sys/fs/protected_hardlinks";
  int turn_ = -1;
  std::string before_;
  bool switched_ = false;
};

}  // namespace tambix::testing
