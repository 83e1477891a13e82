// The end of every walk and of every run, one member or many: a dry run's report, a damaged
// chain's account, the host's "Done!", the summaries of -v, the members not reached, and the
// exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frontend/request.h"
#include "frontend/walk.h"

namespace tambix {

// How a walk ends, for the mode that made it.
struct WalkEnd {
  std::string verb, past;  // "protect", "protected": the summaries' words
  // The dry run's report: "Would be protected", "Protected already".
  std::string would = {}, already = {};
  std::vector<std::string> extra = {};  // the report's further lines
  std::string details = {};             // the summary's parentheses
  uint8_t done_color = 7;               // the colour of the screen's "Done!"
  // The walk feeds the run's output (the list, the report): the screen ends as it began, with
  // nothing, and a damaged chain gives none of it.
  bool output = false;
  // A run of several members: the notes of a damaged chain name the member.
  bool name_member = false;
};

// The end every walk of one member shares: a dry run's report (standard output, after the
// screen), a damaged chain's account, else the host's "Done!" (not in a dry run, nor for an
// output), and the summary of -v. Returns the member's exit code: 0 when it was walked, else
// the mode's code for a member not found, 75 for a lock not had, 7 for a damaged chain.
int EndMemberWalk(const MemberWalk& walk, const WalkEnd& end, const ChainMode& mode,
                  const Request& request);

// -v: the summary on standard error, "<what> NAME's N messages in PATH (<details>)", what
// being "protected 2 of" or "listed".
// A line on the lock's cost follows it (SayLockCost).
void SaySummary(const std::string& what, const ChainTally& tally, const std::string& details);
// -v: "<whose>: waited 0.512 s for the lock and held it 0.031 s, the time every other node stood
// still": the time spent waiting for the header lock (the attempts and the pauses) and the time
// it was held; nothing where no lock was asked for (a one-node host), no hold where none was
// taken.
void SayLockCost(const std::string& whose, const LockCost& cost);

// Off a terminal, -v says how far a run of many members is at most this often.
inline constexpr int64_t kProgressMillis = 10000;

// A run over its members, in order. While it goes, a run that ends early (a fatal error of the
// record files, a break) names the members it did not reach on standard error.
class RunEnd {
 public:
  // The members to walk, in order; many: the run ends with a total for -v.
  RunEnd(const Request& request, const std::vector<std::string>& members, bool many);
  // The walk of the next member has begun: the members after it are the ones not reached.
  void Begin(size_t member);
  // The member's walk ended with the exit code EndMemberWalk gave.
  void Add(const std::string& name, const MemberWalk& walk, int exit_code);
  // The total of -v (a run of many members), a dry run's total on standard output (a dry run of
  // many members), and the exit code: 0 when every member was walked, else the first failing
  // member's code, with which the run ends here.
  void Finish(const WalkEnd& end);
  // The code Finish will end with: 0 so far, or the first failing member's.
  int ExitCode() const { return exit_code_; }

 private:
  // How far a run of many members is, on standard error between two members' walks (none is
  // under the lock then): on a terminal at most once a second, elsewhere with -v at most every
  // kProgressMillis.
  void SayProgress(size_t member);

  const Request& request_;
  const std::vector<std::string>& members_to_walk_;
  bool many_;
  int64_t progress_said_ms_ = -1;  // when progress was said last; -1: not yet
  int exit_code_ = 0;
  bool first_failure_not_found_ = false;
  int32_t members_ = 0, messages_ = 0, changed_ = 0, already_ = 0;
  LockCost lock_;
  std::vector<std::string> not_found_, not_locked_, damaged_;
};

// While a run's walks go on: should the run end before them (a fatal error, a break), the
// exit procedure calls write, which writes the output gathered so far as it stands, its members
// not reached named so. Nothing (nullptr) once the walks are over.
void KeepPartialOutput(std::function<void()> write);

// Tests: forget the members not reached and the partial output.
void ResetRunEnd();

}  // namespace tambix
