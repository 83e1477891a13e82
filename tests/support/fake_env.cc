// The port's test double.
#include "fake_env.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace tambix::testing {

FakeEnv::FakeEnv(PosixEnvOptions options, Timing timing)
    : ObservedEnv(&backend_, &backend_),
      timing_(timing),
      backend_(BackendOptions(std::move(options))) {}

// The staged parts come first, then the test's own hooks, then the system.
PosixEnvOptions FakeEnv::BackendOptions(PosixEnvOptions options) {
  auto lock_call = std::move(options.lock_call);
  options.lock_call = [this, lock_call](int fd, int command, short type, int64_t offset,
                                        int64_t length) {
    if (type != F_UNLCK && ((command == F_OFD_SETLK && refuse_description_locks) ||
                            (command == F_SETLK && refuse_posix_locks))) {
      return EINVAL;
    }
    return lock_call ? lock_call(fd, command, type, offset, length)
                     : KernelLockCall(fd, command, type, offset, length);
  };
  auto variables = std::move(options.environment);
  options.environment = [this, variables](const std::string& name) -> std::optional<std::string> {
    auto it = environment.find(name);
    if (it != environment.end()) return it->second;
    if (variables) return variables(name);
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  return options;
}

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

// --- Files: recorded, then asked of `fault` ----------------------------------------------

Status FakeEnv::LockRegion(int handle, LockMode mode, int64_t offset, int64_t length) {
  lock_mode_ = mode;  // for the record that Before makes
  return ObservedEnv::LockRegion(handle, mode, offset, length);
}

std::optional<Status> FakeEnv::AwaitRegionLock(int handle, LockMode mode, int64_t offset,
                                               int64_t length, int64_t millis) {
  if (timing_ != Timing::kBackend || fault) return std::nullopt;
  return ObservedEnv::AwaitRegionLock(handle, mode, offset, length, millis);
}

LockHolder FakeEnv::FindLockHolder(int handle, LockMode mode, int64_t offset, int64_t length) {
  holder_questions.push_back(mode);
  if (lock_holder) return *lock_holder;
  return ObservedEnv::FindLockHolder(handle, mode, offset, length);
}

std::optional<Status> FakeEnv::Before(const CallView& call) {
  const bool locks = call.op == Op::kLock || call.op == Op::kUnlock;
  calls.push_back(Call{call.op, call.handle, call.name, call.position, call.count,
                       locks ? lock_mode_ : LockMode::kUnlock});
  if (!fault) return std::nullopt;
  return fault(calls.back());
}

// --- Process environment ---------------------------------------------------------------

DosVersionNumber FakeEnv::QueryDosVersion() {
  // Staged and recorded in both timing modes, unlike the probes and releases below, which leave no
  // record under kBackend.
  services.push_back("dos-version");
  return version;
}

// --- Clocks ------------------------------------------------------------------------------

BiosTime FakeEnv::ReadBiosTime() {
  if (!Staged()) return ObservedEnv::ReadBiosTime();
  // Runs before the counter moves, so the first reading passes 0. The three clocks share this
  // counter.
  if (on_clock_reading) on_clock_reading(clock_readings);
  ++clock_readings;
  if (!bios_script.empty()) {
    BiosTime reading = bios_script.front();
    bios_script.erase(bios_script.begin());
    // Keeps the stepping clock in line with the script. The scripted reading brings its own
    // midnight value, so bios_midnight stays pending until the first stepped reading.
    bios_ticks = reading.ticks;
    return reading;
  }
  bios_ticks += bios_step;
  BiosTime reading{bios_ticks, bios_midnight};
  bios_midnight = 0;
  return reading;
}

DosTime FakeEnv::GetDosTime() {
  if (!Staged()) return ObservedEnv::GetDosTime();
  constexpr int64_t kDay = 24 * 60 * 60 * 100;
  if (on_clock_reading) on_clock_reading(clock_readings);
  ++clock_readings;
  if (!hundredths_script.empty()) {
    // Replaces the hundredths within the current second. With the clock at 250, a scripted 70
    // gives 200 + 70 = 270; a scripted 10 after that gives 210, which lies behind 270 and so
    // becomes 310. An equal value leaves the clock where it is.
    int64_t next = dos_hundredths - dos_hundredths % 100 + hundredths_script.front();
    hundredths_script.erase(hundredths_script.begin());
    if (next < dos_hundredths) next += 100;
    dos_hundredths = next;
  } else {
    dos_hundredths += dos_step;
  }
  // dos_hundredths itself is not wrapped; only the report is. The second modulo brings negative
  // values into the day: -1 becomes 8639999, reported as 23:59:59.99.
  int64_t t = ((dos_hundredths % kDay) + kDay) % kDay;
  return DosTime{uint8_t(t / 360000), uint8_t(t / 6000 % 60), uint8_t(t / 100 % 60),
                 uint8_t(t % 100)};
}

int64_t FakeEnv::MonotonicMillis() {
  if (on_millis_reading) on_millis_reading();
  return ObservedEnv::MonotonicMillis();
}

uint32_t FakeEnv::ReadTickCounter() {
  if (!Staged()) return ObservedEnv::ReadTickCounter();
  if (on_clock_reading) on_clock_reading(clock_readings);
  ++clock_readings;
  if (!tick_script.empty()) {
    tick_counter = tick_script.front();
    tick_script.erase(tick_script.begin());
    return tick_counter;
  }
  tick_counter += tick_step;
  return tick_counter;
}

// Reading the date does not count as a clock reading and does not run on_clock_reading.
DosDate FakeEnv::GetDosDate() { return Staged() ? date : ObservedEnv::GetDosDate(); }

void FakeEnv::SetDosDate(const DosDate& d) {
  if (!Staged()) return ObservedEnv::SetDosDate(d);
  date = d;
  ++date_sets;
}

// --- Multitasker services ----------------------------------------------------------------

bool FakeEnv::ProbeDesqview() {
  if (!Staged()) return ObservedEnv::ProbeDesqview();
  services.push_back("probe-desqview");
  return desqview;
}

bool FakeEnv::ProbeWindowsEnhanced() {
  if (!Staged()) return ObservedEnv::ProbeWindowsEnhanced();
  services.push_back("probe-windows-enhanced");
  return windows_enhanced;
}

bool FakeEnv::ProbeWindowsStandard() {
  if (!Staged()) return ObservedEnv::ProbeWindowsStandard();
  services.push_back("probe-windows-standard");
  return windows_standard;
}

bool FakeEnv::ProbeDoubleDos() {
  if (!Staged()) return ObservedEnv::ProbeDoubleDos();
  services.push_back("probe-doubledos");
  return double_dos;
}

// A staged release is only logged and counted; it moves no clock, so a wait loop advances through
// its clock readings alone.
void FakeEnv::DesqviewRelease() {
  if (!Staged()) return ObservedEnv::DesqviewRelease();
  services.push_back("desqview-release");
  ++time_slices;
}

void FakeEnv::DoubleDosRelease() {
  if (!Staged()) return ObservedEnv::DoubleDosRelease();
  services.push_back("doubledos-release");
  ++time_slices;
}

uint8_t FakeEnv::MultiplexRelease() {
  if (!Staged()) return ObservedEnv::MultiplexRelease();
  services.push_back("multiplex-release");
  ++time_slices;
  return multiplex_result;
}

void FakeEnv::DosIdle() {
  if (!Staged()) return ObservedEnv::DosIdle();
  services.push_back("idle");
  ++time_slices;
}

HeapReport FakeEnv::Heap() { return heap; }

std::string FakeEnv::LocaleCharset() {
  return locale_charset ? *locale_charset : ObservedEnv::LocaleCharset();
}

std::unique_ptr<TextConverter> FakeEnv::OpenConversion(const std::string& to,
                                                       const std::string& from) {
  if (unknown_charsets.count(to) > 0 || unknown_charsets.count(from) > 0) return nullptr;
  return ObservedEnv::OpenConversion(to, from);
}

uint32_t FakeEnv::EffectiveUser() {
  if (!identities_taken.empty() && file_identity_error == 0) return identities_taken.back().first;
  return effective_user ? *effective_user : ObservedEnv::EffectiveUser();
}

Status FakeEnv::TakeFileIdentity(uint32_t uid, uint32_t gid) {
  identities_taken.emplace_back(uid, gid);
  return FromErrno(file_identity_error);
}

bool FakeEnv::StdoutIsTerminal() { return terminal; }
int FakeEnv::TerminalColumns() { return columns; }

void FakeEnv::WriteStdout(std::string_view bytes) { output += bytes; }

size_t FakeEnv::WriteStdoutNow(std::string_view bytes) {
  const size_t taken = stdout_room ? std::min(*stdout_room, bytes.size()) : bytes.size();
  output.append(bytes.substr(0, taken));
  if (stdout_room) *stdout_room -= taken;
  return taken;
}
void FakeEnv::WriteStderr(std::string_view bytes) { errors += bytes; }
bool FakeEnv::WriteStderrNow(std::string_view line) {
  if (stderr_full) {
    ++stderr_lines_skipped;
    return false;
  }
  errors += line;
  return true;
}

}  // namespace tambix::testing
