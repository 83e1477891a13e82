// A backend that sees every call on its way to the one it wraps: installs itself for its
// lifetime, knows the name each handle was opened by, asks Before whether a file call goes on (a
// code fails it without reaching the target) and tells After what the target answered. Every
// other call (environment, clocks, multitasker services, heap, console) cannot fail: it goes on
// to the target, and After is told of it. The port's test double (fake_env.h) and the benchmarks'
// counting backend are built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "port/env_wrapper.h"

namespace tambix {
// How a failed expectation shows an answer of the port: its code and the errno behind it.
inline void PrintTo(const Status& status, std::ostream* out) {
  *out << "code " << status.code << " (errno " << status.error << ")";
}
}  // namespace tambix

namespace tambix::testing {

class ObservedEnv : public EnvWrapper, public DosWrapper {
 public:
  enum class Op {
    kOpen,
    kOpenReadOnly,
    kCreate,
    kRead,
    kWrite,
    kFileSize,
    kCommit,
    kDuplicate,
    kClose,
    kGetTime,
    kSetTime,
    kFind,
    kCreateReplacement,
    kReplace,
    kLock,
    kUnlock,
    // The calls that are not file calls, told to After only.
    kWhyLockRefused,
    kStatPath,
    kAccessPath,
    kListFolder,
    kCurrentFolder,
    kRealPath,
    kEffectiveUser,
    kTakeFileIdentity,
    kUserName,
    kGroupName,
    kGetEnvironment,
    kChangeFolder,
    kQueryDosVersion,
    kReadBiosTime,
    kGetDosTime,
    kReadTickCounter,
    kGetDosDate,
    kSetDosDate,
    kProbeDesqview,
    kProbeWindowsEnhanced,
    kProbeWindowsStandard,
    kProbeDoubleDos,
    kDesqviewRelease,
    kDoubleDosRelease,
    kMultiplexRelease,
    kDosIdle,
    kHeap,
    kLocaleCharset,
    kOpenConversion,
    kMonotonicMillis,
    kCatchSignals,
    kStdoutIsTerminal,
    kTerminalColumns,
    kWriteStdout,
    kWriteStdoutNow,
    kStdoutWriteError,
    kWriteStderr,
    kStderrIsTerminal,
    kWriteStderrNow,
    kStderrOnStdoutTerminal
  };
  // One file call as it is made. The strings are the observer's and live only as long as the
  // call: copy what is kept.
  struct CallView {
    Op op;
    int handle;               // -1 for calls by name
    const std::string& name;  // host name for name calls, the open file's name otherwise;
                              // the variable's name for GetEnvironment, the path for
                              // ChangeFolder
    int64_t position;         // transfers: the position; locks: the offset
    uint32_t count;           // transfers: the count; locks: the length; find: the attributes;
                              // console writes: the bytes given
  };

  // Installs itself as the current backend and DOS services; the destructor restores those
  // before it.
  ObservedEnv(Env* target, DosServices* dos_target)
      : EnvWrapper(target), DosWrapper(dos_target), installed_(this), installed_dos_(this) {}

  // The name handle was opened by; empty when it is not open.
  const std::string& NameOf(int handle) const {
    static const std::string none;
    return handle >= 0 && size_t(handle) < names_.size() ? names_[size_t(handle)] : none;
  }

  Status OpenShared(const std::string& name, int* handle) override {
    return Opening(Op::kOpen, name, handle, [&] { return target()->OpenShared(name, handle); });
  }
  Status OpenReadOnly(const std::string& name, int* handle) override {
    return Opening(Op::kOpenReadOnly, name, handle,
                   [&] { return target()->OpenReadOnly(name, handle); });
  }
  Status Create(const std::string& name, int* handle) override {
    return Opening(Op::kCreate, name, handle, [&] { return target()->Create(name, handle); });
  }
  Status ReadAt(int handle, int64_t position, void* buffer, uint32_t count) override {
    return OnHandle(Op::kRead, handle, position, count,
                    [&] { return target()->ReadAt(handle, position, buffer, count); });
  }
  Status WriteAt(int handle, int64_t position, const void* buffer, uint32_t count) override {
    return OnHandle(Op::kWrite, handle, position, count,
                    [&] { return target()->WriteAt(handle, position, buffer, count); });
  }
  Status FileSize(int handle, int64_t* size) override {
    return OnHandle(Op::kFileSize, handle, 0, 0, [&] { return target()->FileSize(handle, size); });
  }
  Status Commit(int handle) override {
    return OnHandle(Op::kCommit, handle, 0, 0, [&] { return target()->Commit(handle); });
  }
  Status Duplicate(int handle, int* duplicate) override {
    const std::string name = NameOf(handle);  // naming the duplicate may move the names
    const CallView call{Op::kDuplicate, handle, name, 0, 0};
    if (std::optional<Status> code = Before(call)) return *code;
    const Status code = target()->Duplicate(handle, duplicate);
    if (code.ok()) Name(*duplicate, call.name);
    After(call, code, code.ok() ? *duplicate : -1);
    return code;
  }
  Status Close(int handle) override {
    const std::string name = NameOf(handle);
    const CallView call{Op::kClose, handle, name, 0, 0};
    if (std::optional<Status> code = Before(call)) return *code;
    const Status code = target()->Close(handle);
    if (code != dos::kInvalidHandle) Name(handle, kNone);
    After(call, code, -1);
    return code;
  }
  Status GetFileTime(int handle, uint32_t* packed) override {
    return OnHandle(Op::kGetTime, handle, 0, 0,
                    [&] { return dos_target()->GetFileTime(handle, packed); });
  }
  Status SetFileTime(int handle, uint32_t packed) override {
    return OnHandle(Op::kSetTime, handle, 0, 0,
                    [&] { return dos_target()->SetFileTime(handle, packed); });
  }
  Status FindFirst(const std::string& name, uint8_t attributes, FindResult* found) override {
    return ByName({Op::kFind, -1, name, 0, attributes},
                  [&] { return dos_target()->FindFirst(name, attributes, found); });
  }
  Status CreateReplacement(const std::string& name, int* handle) override {
    return Opening(Op::kCreateReplacement, name, handle,
                   [&] { return target()->CreateReplacement(name, handle); });
  }
  // Replace closes the handle, as Close does.
  Status Replace(int handle) override {
    const std::string name = NameOf(handle);
    const CallView call{Op::kReplace, handle, name, 0, 0};
    if (std::optional<Status> code = Before(call)) {
      (void)target()->Close(handle);  // a failed Replace closes the handle, removes the file
      Name(handle, kNone);
      return *code;
    }
    const Status code = target()->Replace(handle);
    if (code != dos::kInvalidHandle) Name(handle, kNone);
    After(call, code, -1);
    return code;
  }
  Status LockRegion(int handle, LockMode mode, int64_t offset, int64_t length) override {
    return OnHandle(mode != LockMode::kUnlock ? Op::kLock : Op::kUnlock, handle, offset,
                    uint32_t(length),
                    [&] { return target()->LockRegion(handle, mode, offset, length); });
  }

  LockRefusal WhyLockRefused(int handle) override {
    return Told({Op::kWhyLockRefused, handle, NameOf(handle), 0, 0},
                [&] { return target()->WhyLockRefused(handle); });
  }
  Status StatPath(const std::string& path, bool follow_links, PathStatus* status) override {
    return Told({Op::kStatPath, -1, path, 0, 0},
                [&] { return target()->StatPath(path, follow_links, status); });
  }
  Status AccessPath(const std::string& path, int rights) override {
    return Told({Op::kAccessPath, -1, path, 0, uint32_t(rights)},
                [&] { return target()->AccessPath(path, rights); });
  }
  Status ListFolder(const std::string& folder, std::vector<std::string>* names) override {
    return Told({Op::kListFolder, -1, folder, 0, 0},
                [&] { return target()->ListFolder(folder, names); });
  }
  std::string CurrentFolder() override {
    return Told(Op::kCurrentFolder, [&] { return target()->CurrentFolder(); });
  }
  Status RealPath(const std::string& path, std::string* resolved) override {
    return Told({Op::kRealPath, -1, path, 0, 0},
                [&] { return target()->RealPath(path, resolved); });
  }
  uint32_t EffectiveUser() override {
    return Told(Op::kEffectiveUser, [&] { return target()->EffectiveUser(); });
  }
  Status TakeFileIdentity(uint32_t uid, uint32_t gid) override {
    return Told(Op::kTakeFileIdentity, [&] { return target()->TakeFileIdentity(uid, gid); });
  }
  std::string UserName(uint32_t uid) override {
    return Told(Op::kUserName, [&] { return target()->UserName(uid); });
  }
  std::string GroupName(uint32_t gid) override {
    return Told(Op::kGroupName, [&] { return target()->GroupName(gid); });
  }
  std::optional<std::string> GetEnvironment(const std::string& name) override {
    return Told({Op::kGetEnvironment, -1, name, 0, 0},
                [&] { return target()->GetEnvironment(name); });
  }
  Status ChangeFolder(const std::string& path) override {
    return Told({Op::kChangeFolder, -1, path, 0, 0}, [&] { return target()->ChangeFolder(path); });
  }
  DosVersionNumber QueryDosVersion() override {
    return Told(Op::kQueryDosVersion, [&] { return dos_target()->QueryDosVersion(); });
  }
  BiosTime ReadBiosTime() override {
    return Told(Op::kReadBiosTime, [&] { return dos_target()->ReadBiosTime(); });
  }
  DosTime GetDosTime() override {
    return Told(Op::kGetDosTime, [&] { return dos_target()->GetDosTime(); });
  }
  uint32_t ReadTickCounter() override {
    return Told(Op::kReadTickCounter, [&] { return dos_target()->ReadTickCounter(); });
  }
  DosDate GetDosDate() override {
    return Told(Op::kGetDosDate, [&] { return dos_target()->GetDosDate(); });
  }
  void SetDosDate(const DosDate& date) override {
    Told(Op::kSetDosDate, [&] { dos_target()->SetDosDate(date); });
  }
  bool ProbeDesqview() override {
    return Told(Op::kProbeDesqview, [&] { return dos_target()->ProbeDesqview(); });
  }
  bool ProbeWindowsEnhanced() override {
    return Told(Op::kProbeWindowsEnhanced, [&] { return dos_target()->ProbeWindowsEnhanced(); });
  }
  bool ProbeWindowsStandard() override {
    return Told(Op::kProbeWindowsStandard, [&] { return dos_target()->ProbeWindowsStandard(); });
  }
  bool ProbeDoubleDos() override {
    return Told(Op::kProbeDoubleDos, [&] { return dos_target()->ProbeDoubleDos(); });
  }
  void DesqviewRelease() override {
    Told(Op::kDesqviewRelease, [&] { dos_target()->DesqviewRelease(); });
  }
  void DoubleDosRelease() override {
    Told(Op::kDoubleDosRelease, [&] { dos_target()->DoubleDosRelease(); });
  }
  uint8_t MultiplexRelease() override {
    return Told(Op::kMultiplexRelease, [&] { return dos_target()->MultiplexRelease(); });
  }
  void DosIdle() override {
    Told(Op::kDosIdle, [&] { dos_target()->DosIdle(); });
  }
  HeapReport Heap() override {
    return Told(Op::kHeap, [&] { return dos_target()->Heap(); });
  }
  std::string LocaleCharset() override {
    return Told(Op::kLocaleCharset, [&] { return target()->LocaleCharset(); });
  }
  std::unique_ptr<TextConverter> OpenConversion(const std::string& to,
                                                const std::string& from) override {
    return Told(Op::kOpenConversion, [&] { return target()->OpenConversion(to, from); });
  }
  int64_t MonotonicMillis() override {
    return Told(Op::kMonotonicMillis, [&] { return target()->MonotonicMillis(); });
  }
  void CatchSignals(void (*on_break)(bool typed), bool track_width) override {
    Told(Op::kCatchSignals, [&] { target()->CatchSignals(on_break, track_width); });
  }
  bool StdoutIsTerminal() override {
    return Told(Op::kStdoutIsTerminal, [&] { return target()->StdoutIsTerminal(); });
  }
  int TerminalColumns() override {
    return Told(Op::kTerminalColumns, [&] { return target()->TerminalColumns(); });
  }
  void WriteStdout(std::string_view bytes) override {
    Told({Op::kWriteStdout, -1, kNone, 0, uint32_t(bytes.size())},
         [&] { target()->WriteStdout(bytes); });
  }
  size_t WriteStdoutNow(std::string_view bytes) override {
    return Told({Op::kWriteStdoutNow, -1, kNone, 0, uint32_t(bytes.size())},
                [&] { return target()->WriteStdoutNow(bytes); });
  }
  Status StdoutWriteError() override {
    return Told(Op::kStdoutWriteError, [&] { return target()->StdoutWriteError(); });
  }
  void WriteStderr(std::string_view bytes) override {
    Told({Op::kWriteStderr, -1, kNone, 0, uint32_t(bytes.size())},
         [&] { target()->WriteStderr(bytes); });
  }
  bool StderrIsTerminal() override {
    return Told(Op::kStderrIsTerminal, [&] { return target()->StderrIsTerminal(); });
  }
  bool WriteStderrNow(std::string_view line) override {
    return Told({Op::kWriteStderrNow, -1, kNone, 0, uint32_t(line.size())},
                [&] { return target()->WriteStderrNow(line); });
  }
  bool StderrOnStdoutTerminal() override {
    return Told(Op::kStderrOnStdoutTerminal, [&] { return target()->StderrOnStdoutTerminal(); });
  }

 protected:
  // Asked before every file call; a code makes the call fail with it (no errno behind it) and
  // touch nothing.
  virtual std::optional<Status> Before(const CallView& call) = 0;
  // Told after every call that reached the target: its answer, and the handle it opened (opens
  // and duplicates that succeeded; -1 otherwise). Calls that are not file calls come with kOk,
  // whatever they answered.
  virtual void After(const CallView& call, const Status& answer, int opened) = 0;

 private:
  inline static const std::string kNone;
  ScopedEnv installed_;
  ScopedDos installed_dos_;
  std::vector<std::string> names_;  // by handle: the name it was opened by

  void Name(int handle, const std::string& name) {
    if (handle < 0) return;
    if (size_t(handle) >= names_.size()) names_.resize(size_t(handle) + 1);
    names_[size_t(handle)] = name;
  }
  template <typename Call>
  Status Opening(Op op, const std::string& name, int* handle, Call call_target) {
    const CallView call{op, -1, name, 0, 0};
    if (std::optional<Status> code = Before(call)) {
      *handle = -1;
      return *code;
    }
    const Status code = call_target();
    if (code.ok()) Name(*handle, name);
    After(call, code, code.ok() ? *handle : -1);
    return code;
  }
  template <typename Call>
  Status OnHandle(Op op, int handle, int64_t position, uint32_t count, Call call_target) {
    const CallView call{op, handle, NameOf(handle), position, count};
    if (std::optional<Status> code = Before(call)) return *code;
    const Status code = call_target();
    After(call, code, -1);
    return code;
  }
  // A call that cannot fail: made, then told to After.
  template <typename Call>
  auto Told(const CallView& call, Call call_target) -> decltype(call_target()) {
    if constexpr (std::is_void_v<decltype(call_target())>) {
      call_target();
      After(call, dos::kOk, -1);
    } else {
      auto answer = call_target();
      After(call, dos::kOk, -1);
      return answer;
    }
  }
  template <typename Call>
  auto Told(Op op, Call call_target) -> decltype(call_target()) {
    return Told(CallView{op, -1, kNone, 0, 0}, call_target);
  }
  template <typename Call>
  Status ByName(const CallView& call, Call call_target) {
    if (std::optional<Status> code = Before(call)) return *code;
    const Status code = call_target();
    After(call, code, -1);
    return code;
  }
};

}  // namespace tambix::testing
