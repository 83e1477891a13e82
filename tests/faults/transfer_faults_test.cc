// Every transfer of a whole protect run is made to fail, one at a time, in each way a disk or a
// network share fails: refused for good, refused for a moment, short, disk full, a device
// fault. Whatever happens, the run must end with the report and exit code of that failure (or
// succeed after its retries), leave no lock and no descriptor behind, and leave MAIL.HDR as it
// was except for whole Protected bytes of headers that were written with their new value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "console/console.h"
#include "frontend/frontend.h"
#include "frontend/reset.h"
#include "msgbase/msgbase.h"
#include "program/runtime.h"
#include "reliability/figures.h"
#include "subboards/subboards.h"
#include "support/child_lock.h"
#include "support/fake_env.h"
#include "support/host_writer.h"
#include "support/text_lines.h"
#include "tree/tree.h"

namespace tambix::testing {
namespace {

using Op = FakeEnv::Op;

constexpr int kForever = 1 << 30;

// One way for a transfer to fail. A code of 0 means the kind does not apply to that direction.
struct FaultKind {
  const char* name;
  DosCode read_code;
  DosCode write_code;
  int failing_attempts;     // attempts of the chosen transfer that fail, the first included
  bool torn;                // a failing write still places the first half of its bytes
  bool share_lost = false;  // every later transfer, to any file, fails the same way
};

const FaultKind kKinds[] = {
    {"access denied for good", dos::kAccessDenied, dos::kAccessDenied, kForever, false},
    {"lock violation for three attempts", dos::kLockViolation, dos::kLockViolation, 3, false},
    {"short read once (another node grew the file)", dos::kShortRead, 0, 1, false},
    {"short read for good (a truncated file)", dos::kShortRead, 0, kForever, false},
    {"short write (disk full)", 0, dos::kShortWrite, 1, true},
    {"device fault", dos::kReadFault, dos::kWriteFault, kForever, false},
    {"share lost (every transfer from then on refused)", dos::kAccessDenied, dos::kAccessDenied,
     kForever, false, true},
};

// The words of each code above, as the sysop reads them on standard error.
const std::map<DosCode, std::string> kCodeWords = {
    {dos::kAccessDenied, "access denied"}, {dos::kLockViolation, "lock violation"},
    {dos::kShortRead, "disk read error"},  {dos::kShortWrite, "disk write error"},
    {dos::kReadFault, "read fault"},       {dos::kWriteFault, "write fault"},
};

std::string BaseName(const std::string& name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Whether another open file description (the probe, kept open through a run so that closing it
// never drops the process's classic POSIX locks) could take the write lock on the header block.
bool ProbeFindsHeaderBlockFree(int probe) {
  if (RegionLock(probe, LockKind::kDescription, F_WRLCK, 0, 12, false) != 0) return false;
  RegionLock(probe, LockKind::kDescription, F_UNLCK, 0, 12, false);
  return true;
}

struct Written {
  std::string name;
  int64_t position;
  Bytes bytes;
};

// The double, failing the k-th transfer of the run (and the retries of that same transfer, as
// the kind says), and keeping the bytes of every write that reached the file.
class FaultEnv : public FakeEnv {
 public:
  FaultEnv(const FaultKind* kind, int k) : kind_(kind), k_(k) {
    fault = [this](const Call& c) { return Decide(c); };
  }

  Status WriteAt(int handle, int64_t position, const void* buffer, uint32_t count) override {
    torn_pending_ = false;
    const Status code = FakeEnv::WriteAt(handle, position, buffer, count);
    const std::string name = calls.back().name;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (code == dos::kOk) {
      writes.push_back({name, position, Bytes(bytes, bytes + count)});
    } else if (torn_pending_ && count / 2 > 0) {
      // A disk that fills up midway keeps what it could place.
      if (target()->WriteAt(handle, position, buffer, count / 2) == dos::kOk) {
        writes.push_back({name, position, Bytes(bytes, bytes + count / 2)});
      }
    }
    return code;
  }

  Status LockRegion(int handle, LockMode mode, int64_t offset, int64_t length) override {
    const Status code = FakeEnv::LockRegion(handle, mode, offset, length);
    const bool lock = mode != LockMode::kUnlock;
    if (lock && code == dos::kOk) lock_handle_ = handle;
    if (!lock && handle == lock_handle_) lock_handle_ = -1;
    return code;
  }
  Status Close(int handle) override {
    if (handle == lock_handle_) lock_handle_ = -1;
    return FakeEnv::Close(handle);
  }

  std::vector<Written> writes;
  int transfers = 0;
  int faults_injected = 0;
  int probe = -1;  // a descriptor of MAIL.HDR of the test's own
  int lock_lapses = 0;

 private:
  static bool Same(const Call& a, const Call& b) {
    return a.op == b.op && a.handle == b.handle && a.position == b.position && a.count == b.count;
  }

  std::optional<DosCode> Decide(const Call& c) {
    if (c.op != Op::kRead && c.op != Op::kWrite) return std::nullopt;
    ++transfers;
    if (lock_handle_ >= 0 && probe >= 0 && ProbeFindsHeaderBlockFree(probe)) ++lock_lapses;
    if (kind_ == nullptr) return std::nullopt;
    const bool retry = failing_ && Same(c, target_);
    if (transfers == k_) {
      target_ = c;
      failing_ = true;
      failed_ = 0;
    } else if (!retry && !kind_->share_lost) {
      failing_ = false;  // the run has moved on to another transfer
    }
    const DosCode code = c.op == Op::kRead ? kind_->read_code : kind_->write_code;
    if (!failing_ || code == 0 || failed_ >= kind_->failing_attempts) return std::nullopt;
    ++failed_;
    ++faults_injected;
    torn_pending_ = kind_->torn && c.op == Op::kWrite;
    return code;
  }

  const FaultKind* kind_;
  int k_;
  bool failing_ = false;
  Call target_{Op::kRead};
  int failed_ = 0;
  bool torn_pending_ = false;
  int lock_handle_ = -1;
};

int OpenDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

struct RunResult {
  int exit_code = -1;
  std::string output;
  std::string errors;  // standard error
  std::vector<FakeEnv::Call> calls;
  std::vector<Written> writes;
  int transfers = 0;
  int faults_injected = 0;
  int descriptors_left = 0;  // descriptors beyond those open before the run
  bool lock_free = false;
  int lock_lapses = 0;  // transfers made while the walk held the lock but the probe could take it
  Bytes header, cache, others;
  std::set<std::string> temp_files;
};

std::vector<FakeEnv::Call> Transfers(const std::vector<FakeEnv::Call>& calls) {
  std::vector<FakeEnv::Call> transfers;
  for (const FakeEnv::Call& c : calls) {
    if (c.op == Op::kRead || c.op == Op::kWrite) transfers.push_back(c);
  }
  return transfers;
}

bool SameTransfer(const FakeEnv::Call& a, const FakeEnv::Call& b) {
  return a.op == b.op && a.name == b.name && a.position == b.position && a.count == b.count;
}

int CountOf(const std::vector<FakeEnv::Call>& calls, Op op) {
  return int(std::count_if(calls.begin(), calls.end(),
                           [op](const FakeEnv::Call& c) { return c.op == op; }));
}

bool HasLine(const std::string& output, const std::string& line) {
  const auto lines = TextLines(output);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A report may finish a line that was in progress ("Searching for JOHN DOE...").
bool HasLineEndingWith(const std::string& output, const std::string& text) {
  for (const std::string& line : TextLines(output)) {
    if (line.size() >= text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0) {
      return true;
    }
  }
  return false;
}

bool HasRunError(const std::string& output, int code) {
  const std::string prefix = "Runtime error " + std::to_string(code);
  for (const std::string& line : TextLines(output)) {
    if (line == prefix || line.rfind(prefix + " (", 0) == 0) return true;
  }
  return false;
}

class TransferFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("tambix-faults"); }
  void TearDown() override {
    ResetProgram();
    RemoveTree(dir_);
  }

  // One whole run of `tambix P JOHN DOE` on a freshly written host.
  RunResult Run(const HostSpec& plan, bool posix_locks, const FaultKind* kind, int k) {
    RemoveTree(dir_);
    layout_ = WriteHost(dir_, plan);
    before_header_ = ReadFileBytes(layout_.header);
    before_others_ = OtherFiles();
    before_cache_ = ReadFileBytes(layout_.index_cache);
    ResetProgram();
    RunResult r;
    const int descriptors_before = OpenDescriptors();
    {
      FaultEnv env(kind, k);
      env.refuse_description_locks = posix_locks;
      env.probe = open(layout_.header.c_str(), O_RDWR);
      env.environment["RIZUV"] = dir_;
      env.dos_step = 50;  // every clock reading moves on far enough that a pause ends at once
      env.bios_step = 10;
      env.tick_step = 10;
      r.exit_code = RunProgram([] { TambixMain({"P", "JOHN", "DOE"}); });
      CloseConfig();  // stays open until the process ends, which here it does not
      r.descriptors_left = OpenDescriptors() - descriptors_before - 1;  // less the probe
      r.lock_free = ProbeFindsHeaderBlockFree(env.probe);
      r.lock_lapses = env.lock_lapses;
      close(env.probe);
      r.output = env.output;
      r.errors = env.errors;
      r.calls = env.calls;
      r.writes = env.writes;
      r.transfers = env.transfers;
      r.faults_injected = env.faults_injected;
    }
    r.header = ReadFileBytes(layout_.header);
    r.cache = ReadFileBytes(layout_.index_cache);
    r.others = OtherFiles();
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".TMP") r.temp_files.insert(name);
    }
    return r;
  }

  // The files the program only reads, end to end.
  Bytes OtherFiles() const {
    Bytes all;
    for (const std::string& path : {layout_.config, layout_.directory, layout_.member}) {
      const Bytes b = ReadFileBytes(path);
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  }

  // The header file against its state before the run: only Protected bytes of JOHN DOE's chain
  // may differ, each then holding its protected value; every write to the file places whole
  // records (a torn write: a part of one) whose bytes are those of the record before the run
  // with its new Protected value; so no record can have been written twice differently.
  void ExpectOnlyProtectedBytesChanged(const RunResult& r) {
    const HeaderFileOptions& o = layout_.header_options;
    const std::set<int32_t> chain(Chain().begin(), Chain().end());
    ASSERT_EQ(r.header.size(), before_header_.size());
    for (size_t i = 0; i < r.header.size(); ++i) {
      if (r.header[i] == before_header_[i]) continue;
      const int64_t into = int64_t(i) - o.data_offset;
      const int32_t n = into < 0 ? 0 : int32_t(into / o.record_size) + 1;
      ASSERT_TRUE(into >= 0 && into % o.record_size == header_offset::kProtected && chain.count(n))
          << "byte " << i << " changed";
      EXPECT_EQ(before_header_[i], 0) << "message " << n;
      EXPECT_EQ(r.header[i], 1) << "message " << n;
    }
    for (const Written& w : r.writes) {
      if (BaseName(w.name) != "MAIL.HDR") continue;
      const int64_t into = w.position - o.data_offset;
      ASSERT_GE(into, 0) << "a write at " << w.position << " outside the records";
      for (size_t j = 0; j < w.bytes.size(); ++j) {
        const int64_t at = into + int64_t(j);
        const int32_t n = int32_t(at / o.record_size) + 1;
        const size_t offset = size_t(at % o.record_size);
        uint8_t expected = before_header_[size_t(w.position) + j];
        if (offset == header_offset::kProtected) {
          ASSERT_TRUE(chain.count(n)) << "message " << n << " written but not in the chain";
          if (expected == 0) expected = 1;
        }
        ASSERT_EQ(w.bytes[j], expected) << "message " << n << " offset " << offset;
      }
    }
  }

  void ExpectNothingLeftBehind(const RunResult& r) {
    EXPECT_EQ(r.descriptors_left, 0);
    EXPECT_TRUE(r.lock_free) << "the header block is still locked";
    EXPECT_EQ(r.lock_lapses, 0) << "transfers under the walk's lock while another could take it";
    EXPECT_TRUE(r.temp_files.empty()) << *r.temp_files.begin();
    EXPECT_EQ(r.others, before_others_) << "a file the program only reads has changed";
    // Every lock that was taken is released through the same handle, or that handle closed.
    std::map<int, int> held;
    for (const FakeEnv::Call& c : r.calls) {
      if (c.op == Op::kLock) ++held[c.handle];
      if (c.op == Op::kUnlock || c.op == Op::kClose) held[c.handle] = 0;
    }
    for (const auto& [handle, levels] : held) EXPECT_EQ(levels, 0) << "handle " << handle;
  }

  const std::vector<int32_t>& Chain() const { return layout_.members[1].chain; }

  std::string dir_;
  HostLayout layout_;
  Bytes before_header_, before_others_, before_cache_;
};

// JOHN DOE's chain is longer than the walk's cache, runs in stretches and jumps, and shares the
// file with another member's messages; so the walk reads ahead, evicts changed records, and
// writes both runs and single records. Some headers are protected already, one with a value
// other than 1.
HostSpec FaultHost(int16_t node_count, bool fresh_index_cache) {
  HostSpec plan;
  plan.config.node_count = node_count;
  plan.write_index_cache = fresh_index_cache;
  plan.members = {
      {"ALICE BROWN", {7, 8, 16, 17, 18, 19, 26, 27, 28, 29, 35}},
      {"JOHN DOE",
       {3, 4, 5, 6, 1, 9, 10, 11, 12, 13, 2, 20, 21, 22, 23, 24, 25, 14, 15, 30, 31, 32, 33, 34}},
      {"MARY ANN SMITH", {36}},
  };
  plan.header.protected_bytes = {{5, 1}, {10, 1}, {21, 2}, {7, 1}};
  return plan;
}

struct HostVariant {
  const char* name;
  int16_t nodes;
  bool fresh_index_cache;
  bool posix_locks;  // the file system refuses description locks: classic POSIX locks instead
};

const HostVariant kHosts[] = {
    {"one node", 1, false, false},
    {"two nodes with a fresh index cache", 2, true, false},
    {"two nodes with classic POSIX locks", 2, false, true},
};

TEST_F(TransferFaultTest, EveryTransferOfAProtectRunFailsInEveryWay) {
  std::map<std::string, std::pair<int, int>> tried;  // per kind: runs, failed attempts
  std::string transfers_per_host;
  for (const HostVariant& host : kHosts) {
    SCOPED_TRACE(host.name);
    const bool multinode = host.nodes > 1;
    const HostSpec plan = FaultHost(host.nodes, host.fresh_index_cache);

    const RunResult clean = Run(plan, host.posix_locks, nullptr, 0);
    ASSERT_EQ(clean.exit_code, 0) << clean.output;
    ASSERT_TRUE(HasLine(clean.output, "Done!")) << clean.output;
    EXPECT_EQ(clean.errors, "");
    ExpectOnlyProtectedBytesChanged(clean);
    ExpectNothingLeftBehind(clean);
    for (int32_t n : Chain()) ASSERT_NE(ProtectedByte(clean.header, layout_.header_options, n), 0);
    EXPECT_EQ(CountOf(clean.calls, Op::kLock), multinode ? 1 : 0);
    const std::vector<FakeEnv::Call> transfers = Transfers(clean.calls);
    ASSERT_EQ(int(transfers.size()), clean.transfers);

    transfers_per_host += std::string(transfers_per_host.empty() ? "" : ", ") +
                          std::to_string(clean.transfers) + " on " + host.name;
    for (const FaultKind& kind : kKinds) {
      for (int k = 1; k <= int(transfers.size()); ++k) {
        const FakeEnv::Call& t = transfers[size_t(k - 1)];
        const bool read = t.op == Op::kRead;
        const DosCode code = read ? kind.read_code : kind.write_code;
        if (code == 0) continue;
        const std::string file = BaseName(t.name);
        SCOPED_TRACE(std::string(kind.name) + ", transfer " + std::to_string(k) + ": " +
                     (read ? "read of " : "write of ") + file + " at " +
                     std::to_string(t.position) + ", " + std::to_string(t.count) + " bytes");
        const RunResult r = Run(plan, host.posix_locks, &kind, k);
        tried[kind.name].first += 1;
        tried[kind.name].second += r.faults_injected;
        ASSERT_GE(r.faults_injected, 1);
        const auto faulted = Transfers(r.calls);  // the run went the clean run's way up to k
        ASSERT_GE(faulted.size(), size_t(k));
        ASSERT_TRUE(SameTransfer(faulted[size_t(k - 1)], t));
        ExpectOnlyProtectedBytesChanged(r);
        ExpectNothingLeftBehind(r);

        // Transfers the program makes through its block I/O retry refusals and repair one short
        // read; the configuration record is read directly, and a failure there is a run-time
        // error. The index cache file (its replacement is written under the cache's name) is
        // only a copy: a failure on it stops nothing, and a short read of it only makes the
        // program rebuild the index from the directory.
        const bool cache = file == "SUBBOARD.SQX";
        const bool block_io = file != "CONFIG.QV2" && !cache;
        bool recovers;
        if (block_io) {
          recovers = (code == dos::kAccessDenied || code == dos::kLockViolation)
                         ? kind.failing_attempts <= 121
                         : code == dos::kShortRead && kind.failing_attempts == 1;
        } else {
          recovers = file == "SUBBOARD.SQX" && code == dos::kShortRead;
        }
        if (recovers) {
          EXPECT_EQ(r.exit_code, 0) << r.output;
          EXPECT_EQ(r.output, clean.output);
          EXPECT_EQ(r.errors, "");
          EXPECT_EQ(r.header, clean.header);
          EXPECT_EQ(r.cache, clean.cache);
        } else if (cache) {
          // The cache's own line; a lost share then fails the walk's transfers as well.
          const std::string said = "tambix: cannot ";
          const std::vector<std::string> lines = TextLines(r.errors);
          const auto cache_line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(t.name + ": ") != std::string::npos;
          });
          ASSERT_NE(cache_line, lines.end()) << r.errors;
          EXPECT_EQ(cache_line->rfind(said, 0), 0u) << *cache_line;
          EXPECT_NE(cache_line->find("(code " + std::to_string(code) + ")"), std::string::npos)
              << *cache_line;
          EXPECT_NE(cache_line->find("is only a copy of the directory's index"), std::string::npos)
              << *cache_line;
          if (!kind.share_lost) {  // nothing else failed: the walk was done all the same
            EXPECT_EQ(r.exit_code, 0) << r.output;
            EXPECT_EQ(r.output, clean.output);
            EXPECT_EQ(r.header, clean.header);
            EXPECT_EQ(lines.size(), 1u) << r.errors;
          }
        } else if (block_io) {
          // A lost share fails the exit procedures' transfers too; the code is then the last
          // failure's.
          if (!kind.share_lost) {
            EXPECT_EQ(r.exit_code, 2) << r.output;
          }
          EXPECT_NE(r.exit_code, 0) << r.output;
          const std::string report = std::string(read ? "READ" : "WRITE") + " Error " +
                                     std::to_string(code) + " on file " + t.name;
          EXPECT_TRUE(HasLineEndingWith(r.output, report)) << report << "\n" << r.output;
          // Standard error names the file and the code in words.
          const std::string explained =
              std::string("tambix: cannot ") + (read ? "read: " : "write: ") + t.name + ": " +
              kCodeWords.at(code) + " (code " + std::to_string(code) + ")";
          EXPECT_NE(r.errors.find(explained), std::string::npos) << explained << "\n" << r.errors;
        } else {
          if (!kind.share_lost) {
            EXPECT_EQ(r.exit_code, code) << r.output;
          }
          EXPECT_NE(r.exit_code, 0) << r.output;
          EXPECT_TRUE(HasRunError(r.output, code)) << r.output;
          for (const std::string& line : TextLines(r.errors)) {
            EXPECT_EQ(line.rfind("tambix: ", 0), 0u) << line;
          }
          EXPECT_NE(r.errors.find(": " + t.name.substr(0, t.name.rfind('/') + 1)),
                    std::string::npos)
              << r.errors;  // names a file of that folder
          EXPECT_NE(r.errors.find("(code " + std::to_string(code) + ")"), std::string::npos)
              << r.errors;
        }
        // The index cache file is replaced whole or not at all.
        EXPECT_TRUE(r.cache == before_cache_ ||
                    std::any_of(clean.writes.begin(), clean.writes.end(), [&](const Written& w) {
                      return w.bytes == r.cache && BaseName(w.name) == "SUBBOARD.SQX";
                    }));
        if (HasFailure()) return;  // one failing case tells enough; the rest would repeat it
      }
    }
  }
  for (const FaultKind& kind : kKinds) {
    const auto [runs, attempts] = tried[kind.name];
    const char* each = !kind.write_code ? "read" : !kind.read_code ? "write" : "transfer";
    RecordFigure("faults", kind.name,
                 std::to_string(runs) + " runs, one for each " + each +
                     " of a protect run (transfers: " + transfers_per_host + "); " +
                     std::to_string(attempts) +
                     " failed attempts; every run gave its report and exit code or succeeded, "
                     "held the lock throughout, released it and changed only Protected bytes");
  }
}

}  // namespace
}  // namespace tambix::testing
