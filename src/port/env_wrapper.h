// A backend that hands every call on to another backend, and DOS services that hand every call
// on to others. A test double or a counting backend derives from them and replaces only the
// calls it must change or watch. Each call is forwarded where it is declared, so that a reader
// sees at a glance that nothing else happens on the way.
#pragma once

#include "port/env.h"

namespace tambix {

class EnvWrapper : public Env {
 public:
  // target must outlive the wrapper.
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Status OpenShared(const std::string& name, int* handle) override {
    return target_->OpenShared(name, handle);
  }
  Status OpenReadOnly(const std::string& name, int* handle) override {
    return target_->OpenReadOnly(name, handle);
  }
  Status Create(const std::string& name, int* handle) override {
    return target_->Create(name, handle);
  }
  Status ReadAt(int handle, int64_t position, void* buffer, uint32_t count) override {
    return target_->ReadAt(handle, position, buffer, count);
  }
  Status WriteAt(int handle, int64_t position, const void* buffer, uint32_t count) override {
    return target_->WriteAt(handle, position, buffer, count);
  }
  Status FileSize(int handle, int64_t* size) override { return target_->FileSize(handle, size); }
  Status Commit(int handle) override { return target_->Commit(handle); }
  Status Duplicate(int handle, int* duplicate) override {
    return target_->Duplicate(handle, duplicate);
  }
  Status Close(int handle) override { return target_->Close(handle); }
  Status CreateReplacement(const std::string& name, int* handle) override {
    return target_->CreateReplacement(name, handle);
  }
  Status CreateReplacementOfPath(const std::string& posix_path, int* handle) override {
    return target_->CreateReplacementOfPath(posix_path, handle);
  }
  Status ReadInputOfPath(const std::string& posix_path, int64_t max_bytes,
                         const std::function<void(std::string_view piece)>& take) override {
    return target_->ReadInputOfPath(posix_path, max_bytes, take);
  }
  Status Replace(int handle) override { return target_->Replace(handle); }
  Status LockRegion(int handle, LockMode mode, int64_t offset, int64_t length) override {
    return target_->LockRegion(handle, mode, offset, length);
  }
  std::optional<Status> AwaitRegionLock(int handle, LockMode mode, int64_t offset, int64_t length,
                                        int64_t millis) override {
    return target_->AwaitRegionLock(handle, mode, offset, length, millis);
  }
  LockRefusal WhyLockRefused(int handle) override { return target_->WhyLockRefused(handle); }
  LockHolder FindLockHolder(int handle, LockMode mode, int64_t offset, int64_t length) override {
    return target_->FindLockHolder(handle, mode, offset, length);
  }

  Status StatPath(const std::string& path, bool follow_links, PathStatus* status) override {
    return target_->StatPath(path, follow_links, status);
  }
  Status AccessPath(const std::string& path, int rights) override {
    return target_->AccessPath(path, rights);
  }
  Status ListFolder(const std::string& folder, std::vector<std::string>* names) override {
    return target_->ListFolder(folder, names);
  }
  std::string CurrentFolder() override { return target_->CurrentFolder(); }
  Status RealPath(const std::string& path, std::string* resolved) override {
    return target_->RealPath(path, resolved);
  }

  std::optional<std::string> GetEnvironment(const std::string& name) override {
    return target_->GetEnvironment(name);
  }
  Status ChangeFolder(const std::string& path) override { return target_->ChangeFolder(path); }
  uint32_t EffectiveUser() override { return target_->EffectiveUser(); }
  bool RunsAsRoot() override { return target_->RunsAsRoot(); }
  Status TakeFileIdentity(uint32_t uid, uint32_t gid) override {
    return target_->TakeFileIdentity(uid, gid);
  }
  bool FindUser(const std::string& name, uint32_t* uid, uint32_t* gid) override {
    return target_->FindUser(name, uid, gid);
  }
  std::string UserName(uint32_t uid) override { return target_->UserName(uid); }
  std::string GroupName(uint32_t gid) override { return target_->GroupName(gid); }

  std::string LocaleCharset() override { return target_->LocaleCharset(); }
  std::unique_ptr<TextConverter> OpenConversion(const std::string& to,
                                                const std::string& from) override {
    return target_->OpenConversion(to, from);
  }

  int64_t MonotonicMillis() override { return target_->MonotonicMillis(); }
  void CatchSignals(void (*on_break)(bool typed), bool track_width) override {
    target_->CatchSignals(on_break, track_width);
  }
  bool StdoutIsTerminal() override { return target_->StdoutIsTerminal(); }
  int TerminalColumns() override { return target_->TerminalColumns(); }
  void WriteStdout(std::string_view bytes) override { target_->WriteStdout(bytes); }
  size_t WriteStdoutNow(std::string_view bytes) override { return target_->WriteStdoutNow(bytes); }
  Status StdoutWriteError() override { return target_->StdoutWriteError(); }
  void WriteStderr(std::string_view bytes) override { target_->WriteStderr(bytes); }
  bool StderrIsTerminal() override { return target_->StderrIsTerminal(); }
  bool WriteStderrNow(std::string_view line) override { return target_->WriteStderrNow(line); }
  bool StderrOnStdoutTerminal() override { return target_->StderrOnStdoutTerminal(); }

 private:
  Env* target_;
};

// The same for the DOS services.
class DosWrapper : public DosServices {
 public:
  // target must outlive the wrapper.
  explicit DosWrapper(DosServices* target) : target_(target) {}
  DosServices* dos_target() const { return target_; }

  BiosTime ReadBiosTime() override { return target_->ReadBiosTime(); }
  DosTime GetDosTime() override { return target_->GetDosTime(); }
  // This may block: PosixEnv returns a repeated reading once and sleeps on the next repeat until
  // the clock moves. An extra reading made by an override counts towards that.
  uint32_t ReadTickCounter() override { return target_->ReadTickCounter(); }
  DosDate GetDosDate() override { return target_->GetDosDate(); }
  void SetDosDate(const DosDate& date) override { target_->SetDosDate(date); }

  bool ProbeDesqview() override { return target_->ProbeDesqview(); }
  bool ProbeWindowsEnhanced() override { return target_->ProbeWindowsEnhanced(); }
  bool ProbeWindowsStandard() override { return target_->ProbeWindowsStandard(); }
  bool ProbeDoubleDos() override { return target_->ProbeDoubleDos(); }
  void DesqviewRelease() override { target_->DesqviewRelease(); }
  void DoubleDosRelease() override { target_->DoubleDosRelease(); }
  uint8_t MultiplexRelease() override { return target_->MultiplexRelease(); }
  void DosIdle() override { target_->DosIdle(); }

  DosVersionNumber QueryDosVersion() override { return target_->QueryDosVersion(); }
  HeapReport Heap() override { return target_->Heap(); }

  Status GetFileTime(int handle, uint32_t* packed) override {
    return target_->GetFileTime(handle, packed);
  }
  Status SetFileTime(int handle, uint32_t packed) override {
    return target_->SetFileTime(handle, packed);
  }
  Status FindFirst(const std::string& name, uint8_t attributes, FindResult* found) override {
    return target_->FindFirst(name, attributes, found);
  }

 private:
  DosServices* target_;
};

// Installs a backend for as long as it lives and then restores the one that was in force before.
class ScopedEnv {
 public:
  // previous_ is set in the initializer list, before InstallEnv runs; read afterwards,
  // CurrentEnv() would give env itself and nothing would be restored.
  explicit ScopedEnv(Env* env) : previous_(&CurrentEnv()) { InstallEnv(env); }
  // Scopes must end in reverse order. With A in force, scope 1 installs B and scope 2 installs C;
  // if scope 1 ends first, A returns, and then scope 2 puts B back although its scope is over.
  ~ScopedEnv() { InstallEnv(previous_); }
  // A copy would restore previous_ a second time, perhaps over a backend installed since.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not owned: it must still be alive when the scope ends.
  Env* previous_;
};

// Installs DOS services for as long as it lives, as ScopedEnv does a backend.
class ScopedDos {
 public:
  explicit ScopedDos(DosServices* dos) : previous_(&CurrentDos()) { InstallDos(dos); }
  ~ScopedDos() { InstallDos(previous_); }
  ScopedDos(const ScopedDos&) = delete;
  ScopedDos& operator=(const ScopedDos&) = delete;

 private:
  DosServices* previous_;
};

}  // namespace tambix
