// A backend that hands every call on to another backend. A test double or a counting backend
// derives from it and replaces only the calls it must change or watch.
#pragma once

#include "platform/env.h"

namespace tambix {

class EnvWrapper : public Env {
 public:
  // target must outlive the wrapper.
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  DosCode OpenShared(const std::string& name, int* handle) override;
  DosCode OpenReadOnly(const std::string& name, int* handle) override;
  DosCode Create(const std::string& name, int* handle) override;
  DosCode ReadAt(int handle, int64_t position, void* buffer, uint32_t count) override;
  DosCode WriteAt(int handle, int64_t position, const void* buffer, uint32_t count) override;
  DosCode FileSize(int handle, int64_t* size) override;
  DosCode Commit(int handle) override;
  DosCode Duplicate(int handle, int* duplicate) override;
  DosCode Close(int handle) override;
  DosCode GetFileTime(int handle, uint32_t* packed) override;
  DosCode SetFileTime(int handle, uint32_t packed) override;
  DosCode FindFirst(const std::string& name, uint8_t attributes, FindResult* found) override;
  DosCode Rename(const std::string& from, const std::string& to) override;
  DosCode Remove(const std::string& name) override;
  DosCode LockRegion(int handle, bool lock, int64_t offset, int64_t length) override;

  std::optional<std::string> GetEnvironment(const std::string& name) override;
  DosVersionNumber DosVersion() override;

  BiosTime ReadBiosTime() override;
  DosTime GetDosTime() override;
  uint32_t ReadTickCounter() override;
  DosDate GetDosDate() override;
  void SetDosDate(const DosDate& date) override;

  bool ProbeDesqview() override;
  bool ProbeWindowsEnhanced() override;
  bool ProbeWindowsStandard() override;
  bool ProbeDoubleDos() override;
  void DesqviewRelease() override;
  void DoubleDosRelease() override;
  uint8_t MultiplexRelease() override;
  void DosIdle() override;

  HeapReport Heap() override;

  bool StdoutIsTerminal() override;
  void WriteStdout(std::string_view bytes) override;
  void WriteStderr(std::string_view bytes) override;

 private:
  Env* target_;
};

// Installs a backend for as long as it lives and then restores the one that was in force before.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env) : previous_(&CurrentEnv()) { InstallEnv(env); }
  ~ScopedEnv() { InstallEnv(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace tambix
