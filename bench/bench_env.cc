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

BenchEnv::BenchEnv() { InstallEnv(this); }

BenchEnv::~BenchEnv() { InstallEnv(nullptr); }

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

CallCounts& BenchEnv::CountsOfName(const std::string& name) { return per_file[BaseName(name)]; }

DosCode BenchEnv::Opened(DosCode code, const std::string& name, int* handle) {
  CallCounts& counts = CountsOfName(name);
  ++counts.opens;
  ++total.opens;
  if (in_window_) ++window.opens;
  if (code == dos::kOk && *handle >= 0) {
    if (size_t(*handle) >= handles_.size()) handles_.resize(size_t(*handle) + 1);
    handles_[size_t(*handle)] = Open{BaseName(name), &counts};
  }
  return code;
}

void BenchEnv::CountOther(int handle) {
  if (Open* open = Find(handle)) ++open->counts->other;
  ++total.other;
  if (in_window_) ++window.other;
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

DosCode BenchEnv::OpenShared(const std::string& name, int* handle) {
  return Opened(PosixEnv::OpenShared(name, handle), name, handle);
}

DosCode BenchEnv::OpenReadOnly(const std::string& name, int* handle) {
  return Opened(PosixEnv::OpenReadOnly(name, handle), name, handle);
}

DosCode BenchEnv::Create(const std::string& name, int* handle) {
  return Opened(PosixEnv::Create(name, handle), name, handle);
}

DosCode BenchEnv::ReadAt(int handle, int64_t position, void* buffer, uint32_t count) {
  Open* open = Find(handle);
  if (open != nullptr) {
    ++open->counts->reads;
    open->counts->read_bytes += count;
  }
  ++total.reads;
  total.read_bytes += count;
  if (in_window_) {
    ++window.reads;
    window.read_bytes += count;
  }
  Note(open, false, position, count);
  if (Refused(open)) return refuse_code;
  return PosixEnv::ReadAt(handle, position, buffer, count);
}

DosCode BenchEnv::WriteAt(int handle, int64_t position, const void* buffer, uint32_t count) {
  Open* open = Find(handle);
  if (open != nullptr) {
    ++open->counts->writes;
    open->counts->write_bytes += count;
  }
  ++total.writes;
  total.write_bytes += count;
  if (in_window_) {
    ++window.writes;
    window.write_bytes += count;
  }
  Note(open, true, position, count);
  if (Refused(open)) return refuse_code;
  return PosixEnv::WriteAt(handle, position, buffer, count);
}

DosCode BenchEnv::FileSize(int handle, int64_t* size) {
  CountOther(handle);
  return PosixEnv::FileSize(handle, size);
}

DosCode BenchEnv::Commit(int handle) {
  CountOther(handle);
  return PosixEnv::Commit(handle);
}

DosCode BenchEnv::Duplicate(int handle, int* duplicate) {
  CountOther(handle);
  DosCode code = PosixEnv::Duplicate(handle, duplicate);
  if (code == dos::kOk) {
    if (size_t(*duplicate) >= handles_.size()) handles_.resize(size_t(*duplicate) + 1);
    if (Open* open = Find(handle)) handles_[size_t(*duplicate)] = *open;
  }
  return code;
}

DosCode BenchEnv::Close(int handle) {
  CountOther(handle);
  if (Find(handle) != nullptr) handles_[size_t(handle)] = Open{};
  return PosixEnv::Close(handle);
}

DosCode BenchEnv::GetFileTime(int handle, uint32_t* packed) {
  CountOther(handle);
  return PosixEnv::GetFileTime(handle, packed);
}

DosCode BenchEnv::SetFileTime(int handle, uint32_t packed) {
  CountOther(handle);
  return PosixEnv::SetFileTime(handle, packed);
}

DosCode BenchEnv::FindFirst(const std::string& name, uint8_t attributes, FindResult* found) {
  ++CountsOfName(name).other;
  ++total.other;
  if (in_window_) ++window.other;
  return PosixEnv::FindFirst(name, attributes, found);
}

DosCode BenchEnv::Rename(const std::string& from, const std::string& to) {
  ++CountsOfName(to).other;
  ++total.other;
  if (in_window_) ++window.other;
  return PosixEnv::Rename(from, to);
}

DosCode BenchEnv::Remove(const std::string& name) {
  ++CountsOfName(name).other;
  ++total.other;
  if (in_window_) ++window.other;
  return PosixEnv::Remove(name);
}

// The window opens when the watched file's header block is locked and closes when it is
// unlocked: the walk's cache lives exactly that long, and its flush lies inside.
DosCode BenchEnv::LockRegion(int handle, bool lock, int64_t offset, int64_t length) {
  Open* open = Find(handle);
  if (open != nullptr) ++open->counts->locks;
  ++total.locks;
  const bool watched_file = open != nullptr && open->base == watched;
  if (watched_file && !lock && in_window_) {
    unlocked_at = Clock::now();
    in_window_ = false;
  }
  if (in_window_) ++window.locks;
  DosCode code = PosixEnv::LockRegion(handle, lock, offset, length);
  if (watched_file && lock && code == dos::kOk) {
    in_window_ = true;
    locked_at = Clock::now();
  }
  return code;
}

std::optional<std::string> BenchEnv::GetEnvironment(const std::string& name) {
  if (name == "RIZUV" && !rizuv.empty()) return rizuv;
  return PosixEnv::GetEnvironment(name);
}

bool BenchEnv::StdoutIsTerminal() { return false; }

void BenchEnv::WriteStderr(std::string_view bytes) { errors.append(bytes); }

void BenchEnv::WriteStdout(std::string_view bytes) {
  constexpr size_t kKeep = 400;
  output_tail.append(bytes);
  if (output_tail.size() > 2 * kKeep) output_tail.erase(0, output_tail.size() - kKeep);
}

}  // namespace tambix::bench
