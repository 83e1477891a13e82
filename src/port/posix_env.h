// The real backend on POSIX.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "port/env.h"
#include "port/posix_options.h"

namespace tambix {

struct PosixState;  // posix_state.h: what the backend's sources share

// The lock system call: fcntl with command F_OFD_SETLK or F_SETLK and a lock of type F_RDLCK or
// F_WRLCK, or F_UNLCK, on length bytes at offset, or with the waiting commands F_OFD_SETLKW and
// F_SETLKW, or with F_OFD_GETLK and F_GETLK (0 when the lock would be granted, EAGAIN when a lock
// keeps it out). Returns 0 or the errno value (EINTR repeated, except for a waiting command: a
// signal ends its wait).
int KernelLockCall(int fd, int command, short type, int64_t offset, int64_t length);

// The tick count of a monotonic clock reading: ticks since the clock's start and the
// nanoseconds (at least 1) until the count moves on. Exact for every reading from 0 to the
// largest signed 64-bit value; a reading below 0 counts as 0.
struct TickReading {
  int64_t ticks = 0;
  int64_t nanos_to_next = 1;
};
TickReading TicksAtNanos(int64_t nanos);

// Constructed by RealEnv(); tests may build their own with options (forced POSIX locks, a
// simulated clock, staged lock answers).
//
// Region locks are open-file-description locks (F_OFD_SETLK; a read lock for a shared request,
// a write lock for an exclusive one): they belong to the handle as a DOS lock does and conflict
// with the POSIX record locks of other programs. Where the file system refuses them with EINVAL
// the backend takes a classic POSIX lock (F_SETLK) of the same kind on the same bytes instead,
// for that file from then on. Because a POSIX lock is dropped when the process closes any
// descriptor of the file, the backend keeps the lock state per file (device and inode) and,
// while a POSIX lock is held on a file, defers the close of every other descriptor of it until
// the lock is released. A range already locked through any handle of the process is refused
// with 33, so the process holds at most one lock per range of a file. EOPNOTSUPP from a
// description lock leads to the POSIX fallback as EINVAL does; ENOLCK (no lock service, as on
// an NFS client without its lock manager) gives 1.
//
// The first lock taken on a file is tested once: another owner tries a write lock on the same
// bytes (see ProbeGranted), which a lock of either kind must keep out. When that owner is
// granted them, the file system keeps nobody out (a FUSE mount that forwards locks to a server
// holding them all under one owner): the lock is given back, the refusal records the mount
// (WhyLockRefused), and this and every later lock on the file gives 1, as a missing locking
// service does.
//
// Who holds a lock that keeps one out (FindLockHolder, posix_holder.cc) is read from
// /proc/locks and, for a description lock, which shows no process there, from the lock lines of
// every process's /proc/PID/fdinfo.
class PosixEnv : public Env, public DosServices {
 public:
  explicit PosixEnv(PosixEnvOptions options = {});
  ~PosixEnv() override;
  PosixEnv(const PosixEnv&) = delete;
  PosixEnv& operator=(const PosixEnv&) = delete;

  Status OpenShared(const std::string& name, int* handle) override;
  Status OpenReadOnly(const std::string& name, int* handle) override;
  Status Create(const std::string& name, int* handle) override;
  Status ReadAt(int handle, int64_t position, void* buffer, uint32_t count) override;
  Status WriteAt(int handle, int64_t position, const void* buffer, uint32_t count) override;
  Status FileSize(int handle, int64_t* size) override;
  Status Commit(int handle) override;
  Status Duplicate(int handle, int* duplicate) override;
  Status Close(int handle) override;
  Status CreateReplacement(const std::string& name, int* handle) override;
  Status CreateReplacementOfPath(const std::string& posix_path, int* handle) override;
  Status ReadInputOfPath(const std::string& posix_path, int64_t max_bytes,
                         const std::function<void(std::string_view piece)>& take) override;
  Status Replace(int handle) override;
  Status LockRegion(int handle, LockMode mode, int64_t offset, int64_t length) override;
  std::optional<Status> AwaitRegionLock(int handle, LockMode mode, int64_t offset, int64_t length,
                                        int64_t millis) override;
  LockRefusal WhyLockRefused(int handle) override;
  LockHolder FindLockHolder(int handle, LockMode mode, int64_t offset, int64_t length) override;

  Status StatPath(const std::string& path, bool follow_links, PathStatus* status) override;
  Status AccessPath(const std::string& path, int rights) override;
  Status ListFolder(const std::string& folder, std::vector<std::string>* names) override;
  std::string CurrentFolder() override;
  Status RealPath(const std::string& path, std::string* resolved) override;

  std::optional<std::string> GetEnvironment(const std::string& name) override;
  Status ChangeFolder(const std::string& path) override;
  uint32_t EffectiveUser() override;
  bool RunsAsRoot() override;
  Status TakeFileIdentity(uint32_t uid, uint32_t gid) override;
  bool FindUser(const std::string& name, uint32_t* uid, uint32_t* gid) override;
  std::string UserName(uint32_t uid) override;
  std::string GroupName(uint32_t gid) override;

  std::string LocaleCharset() override;
  std::unique_ptr<TextConverter> OpenConversion(const std::string& to,
                                                const std::string& from) override;

  int64_t MonotonicMillis() override;
  void CatchSignals(void (*on_break)(bool typed), bool track_width) override;
  bool StdoutIsTerminal() override;
  int TerminalColumns() override;
  void WriteStdout(std::string_view bytes) override;
  size_t WriteStdoutNow(std::string_view bytes) override;
  Status StdoutWriteError() override;
  void WriteStderr(std::string_view bytes) override;
  bool StderrIsTerminal() override;
  bool WriteStderrNow(std::string_view line) override;
  bool StderrOnStdoutTerminal() override;

  // The DOS services (posix_clock.cc; the file times and the search: posix_file_time.cc).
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
  DosVersionNumber QueryDosVersion() override;
  HeapReport Heap() override;
  Status GetFileTime(int handle, uint32_t* packed) override;
  Status SetFileTime(int handle, uint32_t packed) override;
  Status FindFirst(const std::string& name, uint8_t attributes, FindResult* found) override;

  // Whether the lock now held on this handle's file is a classic POSIX lock (the fallback).
  bool HoldsPosixLock(int handle) const;

 private:
  using State = PosixState;
  State* state_;

  // The options' lock call, or the kernel's.
  int LockCall(int fd, int command, short type, int64_t offset, int64_t length);
  int WaitingLockCall(int fd, bool posix, short type, int64_t offset, int64_t length,
                      int64_t millis);
  // The two halves of LockRegion, for a handle it knows and a range it accepts. TakeRegion
  // waits up to wait_millis in the kernel when that is above 0; nullopt: it cannot wait so.
  Status UnlockRegion(int handle, int64_t offset, int64_t length);
  std::optional<Status> TakeRegion(int handle, LockMode mode, int64_t offset, int64_t length,
                                   int64_t wait_millis);

  // Opens for reading, following links as the kernel does.
  Status OpenForReading(const std::string& name, int* handle);
  // Opens for reading and writing under the link rule; create: a missing file is made, and an
  // existing one emptied.
  Status OpenForWriting(const std::string& name, bool create, int* handle);
  // Whether another lock owner is granted a write lock on the same bytes while this handle holds
  // its new lock, of either kind (a file system that forwards locks but keeps nobody out): a
  // second open file description of the file tries a description lock, or, for a POSIX lock, a
  // short-lived child tries one; for a handle open for reading only, that owner asks whether
  // the lock would be granted (F_OFD_GETLK, F_GETLK) and opens nothing for writing. Only a
  // granted probe counts; a probe that cannot be made keeps the lock as taken.
  bool ProbeGranted(int handle, bool posix, int64_t offset, int64_t length);
  Status Track(int fd, const std::string& name, int* handle);
  // A replacement for the file at path (a Linux path), its handle named name.
  // own_output: the user's own output file (-o), which keeps this process's file user as its
  // owner (see CreateReplacementOfPath).
  Status ReplacementAt(const std::string& path, const std::string& name, int* handle,
                       bool own_output);
  // Removes the temporary file of a replacement on handle, if there is one, and forgets it.
  void DropReplacement(int handle);
};

}  // namespace tambix
