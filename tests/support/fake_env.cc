// The platform double.
#include "fake_env.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace tambix::testing {

FakeEnv::FakeEnv(PosixEnvOptions options) : PosixEnv(options), previous_(&CurrentEnv()) {
  InstallEnv(this);
}

FakeEnv::~FakeEnv() { InstallEnv(previous_); }

int FakeEnv::Count(Op op) const {
  return int(std::count_if(calls.begin(), calls.end(), [op](const Call& c) { return c.op == op; }));
}

std::vector<FakeEnv::Call> FakeEnv::Calls(Op op) const {
  std::vector<Call> found;
  for (const Call& c : calls) {
    if (c.op == op) found.push_back(c);
  }
  return found;
}

std::optional<DosCode> FakeEnv::Enter(Call call) {
  calls.push_back(call);
  if (!fault) return std::nullopt;
  return fault(calls.back());
}

FakeEnv::Call FakeEnv::OnHandle(Op op, int handle, int64_t position, uint32_t count) const {
  Call call{op, handle, {}, position, count, {}};
  auto it = names_.find(handle);
  if (it != names_.end()) call.name = it->second;
  return call;
}

DosCode FakeEnv::Opened(DosCode code, const std::string& name, int* handle) {
  if (code == dos::kOk) names_[*handle] = name;
  return code;
}

// --- Files -------------------------------------------------------------------------------

DosCode FakeEnv::OpenShared(const std::string& name, int* handle) {
  if (auto code = Enter({Op::kOpen, -1, name})) return *handle = -1, *code;
  return Opened(PosixEnv::OpenShared(name, handle), name, handle);
}

DosCode FakeEnv::OpenReadOnly(const std::string& name, int* handle) {
  if (auto code = Enter({Op::kOpenReadOnly, -1, name})) return *handle = -1, *code;
  return Opened(PosixEnv::OpenReadOnly(name, handle), name, handle);
}

DosCode FakeEnv::Create(const std::string& name, int* handle) {
  if (auto code = Enter({Op::kCreate, -1, name})) return *handle = -1, *code;
  return Opened(PosixEnv::Create(name, handle), name, handle);
}

DosCode FakeEnv::ReadAt(int handle, int64_t position, void* buffer, uint32_t count) {
  if (auto code = Enter(OnHandle(Op::kRead, handle, position, count))) return *code;
  return PosixEnv::ReadAt(handle, position, buffer, count);
}

DosCode FakeEnv::WriteAt(int handle, int64_t position, const void* buffer, uint32_t count) {
  if (auto code = Enter(OnHandle(Op::kWrite, handle, position, count))) return *code;
  return PosixEnv::WriteAt(handle, position, buffer, count);
}

DosCode FakeEnv::FileSize(int handle, int64_t* size) {
  if (auto code = Enter(OnHandle(Op::kFileSize, handle))) return *code;
  return PosixEnv::FileSize(handle, size);
}

DosCode FakeEnv::Commit(int handle) {
  if (auto code = Enter(OnHandle(Op::kCommit, handle))) return *code;
  return PosixEnv::Commit(handle);
}

DosCode FakeEnv::Duplicate(int handle, int* duplicate) {
  if (auto code = Enter(OnHandle(Op::kDuplicate, handle))) return *code;
  DosCode code = PosixEnv::Duplicate(handle, duplicate);
  if (code == dos::kOk) names_[*duplicate] = names_[handle];
  return code;
}

DosCode FakeEnv::Close(int handle) {
  if (auto code = Enter(OnHandle(Op::kClose, handle))) return *code;
  DosCode code = PosixEnv::Close(handle);
  if (code != dos::kInvalidHandle) names_.erase(handle);
  return code;
}

DosCode FakeEnv::GetFileTime(int handle, uint32_t* packed) {
  if (auto code = Enter(OnHandle(Op::kGetTime, handle))) return *code;
  return PosixEnv::GetFileTime(handle, packed);
}

DosCode FakeEnv::SetFileTime(int handle, uint32_t packed) {
  if (auto code = Enter(OnHandle(Op::kSetTime, handle))) return *code;
  return PosixEnv::SetFileTime(handle, packed);
}

DosCode FakeEnv::FindFirst(const std::string& name, uint8_t attributes, FindResult* found) {
  if (auto code = Enter({Op::kFind, -1, name, 0, attributes})) return *code;
  return PosixEnv::FindFirst(name, attributes, found);
}

DosCode FakeEnv::Rename(const std::string& from, const std::string& to) {
  if (auto code = Enter({Op::kRename, -1, from, 0, 0, to})) return *code;
  return PosixEnv::Rename(from, to);
}

DosCode FakeEnv::Remove(const std::string& name) {
  if (auto code = Enter({Op::kRemove, -1, name})) return *code;
  return PosixEnv::Remove(name);
}

DosCode FakeEnv::LockRegion(int handle, bool lock, int64_t offset, int64_t length) {
  Op op = lock ? Op::kLock : Op::kUnlock;
  if (auto code = Enter(OnHandle(op, handle, offset, uint32_t(length)))) return *code;
  return PosixEnv::LockRegion(handle, lock, offset, length);
}

int FakeEnv::LockCall(int fd, int command, bool lock, int64_t offset, int64_t length) {
  if (lock && ((command == F_OFD_SETLK && refuse_description_locks) ||
               (command == F_SETLK && refuse_posix_locks))) {
    return EINVAL;
  }
  return PosixEnv::LockCall(fd, command, lock, offset, length);
}

// --- Process environment ---------------------------------------------------------------

std::optional<std::string> FakeEnv::GetEnvironment(const std::string& name) {
  auto it = environment.find(name);
  if (it != environment.end()) return it->second;
  return PosixEnv::GetEnvironment(name);
}

DosVersionNumber FakeEnv::DosVersion() {
  services.push_back("dos-version");
  return version;
}

// --- Clocks ------------------------------------------------------------------------------

BiosTime FakeEnv::ReadBiosTime() {
  if (!bios_script.empty()) {
    BiosTime reading = bios_script.front();
    bios_script.erase(bios_script.begin());
    bios_ticks = reading.ticks;
    return reading;
  }
  bios_ticks += bios_step;
  BiosTime reading{bios_ticks, bios_midnight};
  bios_midnight = 0;
  return reading;
}

DosTime FakeEnv::GetDosTime() {
  constexpr int64_t kDay = 24 * 60 * 60 * 100;
  if (!hundredths_script.empty()) {
    int64_t next = dos_hundredths - dos_hundredths % 100 + hundredths_script.front();
    hundredths_script.erase(hundredths_script.begin());
    if (next < dos_hundredths) next += 100;
    dos_hundredths = next;
  } else {
    dos_hundredths += dos_step;
  }
  int64_t t = ((dos_hundredths % kDay) + kDay) % kDay;
  return DosTime{uint8_t(t / 360000), uint8_t(t / 6000 % 60), uint8_t(t / 100 % 60),
                 uint8_t(t % 100)};
}

uint32_t FakeEnv::ReadTickCounter() {
  if (!tick_script.empty()) {
    tick_counter = tick_script.front();
    tick_script.erase(tick_script.begin());
    return tick_counter;
  }
  tick_counter += tick_step;
  return tick_counter;
}

DosDate FakeEnv::GetDosDate() { return date; }

void FakeEnv::SetDosDate(const DosDate& d) {
  date = d;
  ++date_sets;
}

// --- Multitasker services ----------------------------------------------------------------

bool FakeEnv::ProbeDesqview() {
  services.push_back("probe-desqview");
  return desqview;
}

bool FakeEnv::ProbeWindowsEnhanced() {
  services.push_back("probe-windows-enhanced");
  return windows_enhanced;
}

bool FakeEnv::ProbeWindowsStandard() {
  services.push_back("probe-windows-standard");
  return windows_standard;
}

bool FakeEnv::ProbeDoubleDos() {
  services.push_back("probe-doubledos");
  return double_dos;
}

void FakeEnv::DesqviewRelease() {
  services.push_back("desqview-release");
  ++time_slices;
}

void FakeEnv::DoubleDosRelease() {
  services.push_back("doubledos-release");
  ++time_slices;
}

uint8_t FakeEnv::MultiplexRelease() {
  services.push_back("multiplex-release");
  ++time_slices;
  return multiplex_result;
}

void FakeEnv::DosIdle() {
  services.push_back("idle");
  ++time_slices;
}

HeapReport FakeEnv::Heap() { return heap; }

bool FakeEnv::StdoutIsTerminal() { return terminal; }

void FakeEnv::WriteStdout(std::string_view bytes) { output += bytes; }
void FakeEnv::WriteStderr(std::string_view bytes) { errors += bytes; }

}  // namespace tambix::testing
