// The counting backend of the benchmarks.
#include "bench_env.h"

#include <cctype>

namespace tambix::bench {

std::string BaseName(const std::string& name) {
  size_t cut = name.find_last_of("/\\:");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  for (char& c : base) c = char(std::toupper(static_cast<unsigned char>(c)));
  return base;
}

BenchEnv::BenchEnv() : ObservedEnv(&RealEnv(), &RealDos()) {}

void BenchEnv::BeginRun() {
  per_file.clear();
  total = CallCounts{};
  window = CallCounts{};
  transfers.clear();
  locked_at.reset();
  unlocked_at.reset();
  output_tail.clear();
  in_window_ = false;
  // Files still open keep being counted, now under the new run's figures.
  for (Open& open : handles_) {
    if (open.counts != nullptr) open.counts = &per_file[open.base];
  }
}

double BenchEnv::WindowSeconds() const {
  if (!locked_at || !unlocked_at) return 0;
  return std::chrono::duration<double>(*unlocked_at - *locked_at).count();
}

BenchEnv::Open* BenchEnv::Find(int handle) {
  if (handle < 0 || size_t(handle) >= handles_.size() || handles_[size_t(handle)].counts == nullptr)
    return nullptr;
  return &handles_[size_t(handle)];
}

// One call into the figures of its file (by handle, or by name for the calls by name), of the
// run and of the lock window.
void BenchEnv::Count(const CallView& call, Open* open) {
  CallCounts* file = open != nullptr ? open->counts : nullptr;
  if (call.handle < 0) file = &per_file[BaseName(call.name)];
  auto add = [&](int64_t CallCounts::*field, int64_t by) {
    if (file != nullptr) file->*field += by;
    total.*field += by;
    if (in_window_) window.*field += by;
  };
  switch (call.op) {
    case Op::kOpen:
    case Op::kOpenReadOnly:
    case Op::kCreate:
    case Op::kCreateReplacement:
      add(&CallCounts::opens, 1);
      break;
    case Op::kRead:
      add(&CallCounts::reads, 1);
      add(&CallCounts::read_bytes, call.count);
      break;
    case Op::kWrite:
      add(&CallCounts::writes, 1);
      add(&CallCounts::write_bytes, call.count);
      break;
    case Op::kLock:
    case Op::kUnlock:
      add(&CallCounts::locks, 1);
      break;
    default:
      add(&CallCounts::other, 1);
      break;
  }
}

bool BenchEnv::Refused(const Open* open) const {
  return refuse_file && open != nullptr && open->base == *refuse_file &&
         (in_window_ || !refuse_only_in_window);
}

void BenchEnv::Note(const Open* open, bool write, int64_t position, uint32_t count) {
  if (!record || open == nullptr || !(in_window_ || record_anywhere)) return;
  if (open->base == (record_file.empty() ? watched : record_file)) {
    transfers.push_back({write, position, count});
  }
}

// The window opens when the watched file's header block is locked and closes when it is
// unlocked: the walk's cache lives exactly that long, and its flush lies inside.
std::optional<Status> BenchEnv::Before(const CallView& call) {
  Open* open = call.handle >= 0 ? Find(call.handle) : nullptr;
  if (call.op == Op::kUnlock && in_window_ && open != nullptr && open->base == watched) {
    unlocked_at = Clock::now();
    in_window_ = false;
  }
  // An open is counted when it has been made; a lock taken is counted outside its window.
  if (call.handle >= 0 || call.op == Op::kFind) {
    Count(call, open);
  }
  if (call.op == Op::kRead || call.op == Op::kWrite) {
    Note(open, call.op == Op::kWrite, call.position, call.count);
    if (Refused(open)) return refuse_code;
  }
  if ((call.op == Op::kClose || call.op == Op::kReplace) && open != nullptr) *open = Open{};
  return std::nullopt;
}

void BenchEnv::After(const CallView& call, const Status& code, int opened) {
  switch (call.op) {
    case Op::kOpen:
    case Op::kOpenReadOnly:
    case Op::kCreate: {
      CallCounts& counts = per_file[BaseName(call.name)];
      Count(call, nullptr);
      if (opened >= 0) {
        if (size_t(opened) >= handles_.size()) handles_.resize(size_t(opened) + 1);
        handles_[size_t(opened)] = Open{BaseName(call.name), &counts};
      }
      break;
    }
    case Op::kDuplicate:
      if (opened >= 0) {
        if (size_t(opened) >= handles_.size()) handles_.resize(size_t(opened) + 1);
        if (Open* open = Find(call.handle)) handles_[size_t(opened)] = *open;
      }
      break;
    case Op::kLock:
      if (code == dos::kOk) OpenWindow(call.handle);
      break;
    default:
      break;
  }
}

void BenchEnv::OpenWindow(int handle) {
  if (const Open* open = Find(handle); open != nullptr && open->base == watched) {
    in_window_ = true;
    locked_at = Clock::now();
  }
}

std::optional<Status> BenchEnv::AwaitRegionLock(int handle, LockMode mode, int64_t offset,
                                                int64_t length, int64_t millis) {
  if (!kernel_wait) return std::nullopt;
  const std::optional<Status> taken =
      ObservedEnv::AwaitRegionLock(handle, mode, offset, length, millis);
  if (taken && taken->ok()) OpenWindow(handle);
  return taken;
}

std::optional<std::string> BenchEnv::GetEnvironment(const std::string& name) {
  if (name == "RIZUV" && !rizuv.empty()) return rizuv;
  return ObservedEnv::GetEnvironment(name);
}

bool BenchEnv::StdoutIsTerminal() { return false; }

void BenchEnv::WriteStderr(std::string_view bytes) { errors.append(bytes); }

void BenchEnv::WriteStdout(std::string_view bytes) {
  constexpr size_t kKeep = 400;
  output_tail.append(bytes);
  if (output_tail.size() > 2 * kKeep) output_tail.erase(0, output_tail.size() - kKeep);
}

size_t BenchEnv::WriteStdoutNow(std::string_view bytes) {
  WriteStdout(bytes);
  return bytes.size();
}

}  // namespace tambix::bench
