// Processes for the reliability tests: other nodes that change headers under the host's lock,
// and the program run in the background so that a test can act while it runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {

// Bytes 0-3 of a header record: a word the program carries along but never interprets. The
// other nodes count in it.
uint32_t CounterWord(const Bytes& header_file, const HeaderFileOptions& options, int32_t n);
void SetCounterWord(Bytes& header_file, const HeaderFileOptions& options, int32_t n,
                    uint32_t value);

// What one other node does: for each round, take the write lock on bytes 0-11 of the header
// file (waiting for it), read the header of the round's target, add 1 to its counter word,
// write the record back, unlock, then rest. Every hold_every-th round it keeps the lock for
// hold_microseconds before writing, so that a run of the program meets a held lock.
struct NodeLoad {
  int rounds = 0;
  // Message numbers: node k works on targets[k % targets.size()], round r on Target(k, r).
  std::vector<std::vector<int32_t>> targets;
  int rest_microseconds = 0;
  int hold_every = 0;  // 0: never held longer than the change takes
  int hold_microseconds = 0;
  int32_t Target(int node, int round) const;
};

// Other nodes running a NodeLoad on one header file, each in its own process.
class OtherNodes {
 public:
  OtherNodes(const std::string& header_path, const HeaderFileOptions& options, int count,
             const NodeLoad& load);
  ~OtherNodes();  // kills nodes still running
  bool AnyRunning();
  // Waits for every node; returns the rounds each completed (-1 for a node that failed).
  std::vector<int> Finish();

 private:
  struct Node {
    pid_t pid = -1;
    int report_fd = -1;
    bool reaped = false;
    int status = 0;
  };
  std::vector<Node> nodes_;
};

// The program started with its output on a pipe, from a test that goes on while it runs.
class BackgroundTambix {
 public:
  BackgroundTambix(const std::vector<std::string>& arguments, const std::string& cwd);
  ~BackgroundTambix();  // kills and reaps a child still running
  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int signal);
  // Reads output until it holds text (true), the output ends or timeout_seconds pass (false).
  // What was read is kept for Finish.
  bool WaitForOutput(const std::string& text, int timeout_seconds = 60);
  // Reads the output to its end and reaps the child (killed after timeout_seconds).
  ChildResult Finish(int timeout_seconds = 120);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string output_;
  bool output_ended_ = false;
  // Reads what is there within wait_ms; false at the end of the output.
  bool ReadSome(int wait_ms);
};

// A seed for a test's random choices: TAMBIX_RELIABILITY_SEED when set, else a fresh one.
uint32_t TestSeed();

}  // namespace tambix::testing
