// The port: everything the program asks of the operating system goes through Env, and what it
// asks of DOS itself (its clocks, multitaskers, version, heap, searches and packed file times)
// through DosServices (port/dos.h). The real backend (PosixEnv) serves both on POSIX: files,
// locks, looks at the file system, character sets and the screen device; tests install a double
// that stages faults or moves clocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port/dos.h"
#include "port/status.h"

namespace tambix {

// Why the region locks of a file gave 1 (the file system offers none that work), as the backend
// found it: the facts for the sysop's line, which the record-file layer words.
struct LockRefusal {
  enum class Cause : uint8_t {
    kNone,            // nothing more is known than the code
    kNoLockService,   // a lock call answered ENOLCK (no working lock service, as on NFS)
    kExcludesNobody,  // a second owner was granted the bytes a lock held: nobody kept out
  };
  Cause cause = Cause::kNone;
  // kExcludesNobody: the mount that holds the file, "<mount point> (<type>, <source>)", and the
  // bytes the second owner was granted.
  std::string mount = {};
  int64_t offset = 0, length = 0;
};

// What a region lock request asks for (Env::LockRegion).
enum class LockMode : uint8_t { kUnlock, kShared, kExclusive };

// A process that holds a region lock, as this machine shows it (Env::FindLockHolder).
struct LockHolder {
  int32_t pid = 0;           // 0: no holder could be seen
  std::string command = {};  // its name as the kernel keeps it (/proc/PID/comm); may be empty
  int64_t real_uid = -1;     // the user it runs for (its real user id); -1: not known
  // Whether that user is the file's owner or the one whose file identity this process has (the
  // user who may write the host's files).
  bool host_user = false;
};

// TakeFileIdentity's gid for the group and supplementary groups the user database gives.
inline constexpr uint32_t kGroupsOfTheUser = 0xFFFFFFFFu;

// The rights AccessPath asks for, as access(2) names them.
inline constexpr int kMayEnter = 1, kMayWrite = 2, kMayRead = 4;

// One conversion between two character sets (Env::OpenConversion). A character the target set
// lacks is never approximated (no transliteration).
class TextConverter {
 public:
  virtual ~TextConverter() = default;
  // The text converted from its start up to its end, or up to the first byte that begins no
  // character of the source set or a character that the target set lacks; *taken is the count
  // of source bytes converted (text.size() when the whole text was).
  virtual std::string ConvertPrefix(std::string_view text, size_t* taken) = 0;
  // The whole text converted; nothing when any of it cannot be.
  std::optional<std::string> Convert(std::string_view text);
};

// Each system call is virtual so that a test double can derive from the real backend and replace
// only what a test must stage. Names passed in are the host's names as the program builds them
// (DOS paths; see path.h for how they are found on disk). Handles are small non-negative ints.
class Env {
 public:
  virtual ~Env() = default;

  // --- Files -------------------------------------------------------------------------------
  // Every open first looks at what the name leads to without opening it, and refuses anything
  // but a regular file (a device, FIFO, socket or folder) with 5: opening a device alone can
  // act on it. A file opened for writing is reached through a symbolic link only when the link
  // is owned by this process's user or by root, has one name, and sits in a folder that no one
  // else may write (see port/posix_resolve.h); another link is an open refused with 5. Opens
  // for reading follow every link, except root's, which go by the same rule.
  //
  // Opens an existing file for reading and writing, sharing denied to nobody. Never creates.
  virtual Status OpenShared(const std::string& name, int* handle) = 0;
  // Opens an existing file read-only (files the run only reads).
  virtual Status OpenReadOnly(const std::string& name, int* handle) = 0;
  // Creates a file, or truncates an existing one, for reading and writing.
  virtual Status Create(const std::string& name, int* handle) = 0;
  // One positioned transfer (one system call): all count bytes or an error. A read that meets
  // the end of the file gives kShortRead, a write that cannot place every byte kShortWrite.
  virtual Status ReadAt(int handle, int64_t position, void* buffer, uint32_t count) = 0;
  virtual Status WriteAt(int handle, int64_t position, const void* buffer, uint32_t count) = 0;
  virtual Status FileSize(int handle, int64_t* size) = 0;
  virtual Status Commit(int handle) = 0;  // writes the file's buffers and directory entry
  virtual Status Duplicate(int handle, int* duplicate) = 0;
  // Closes a handle; an open replacement (CreateReplacement) is removed with it.
  virtual Status Close(int handle) = 0;
  // Replacing a file whole, so that readers never see half of it. Creates an empty temporary
  // file for reading and writing, under a name nobody can guess, in the folder of the file
  // that `name` leads to for a write (the link rule above), which need not exist yet. Refused
  // with 5 when that file is not a regular file, has set-user-ID or set-group-ID, or may not be
  // written by this process.
  virtual Status CreateReplacement(const std::string& name, int* handle) = 0;
  // The same for an output file the user names on the command line (the list's -o FILE):
  // posix_path is a Linux path, taken as it is, never translated by the host's path rules. The
  // file stays this process's file user's own: a file of another user there is refused with 5;
  // the replacement keeps its own owner and group, and mode 0600 unless it replaces a file of
  // that user (then that file's permission bits).
  virtual Status CreateReplacementOfPath(const std::string& posix_path, int* handle) = 0;
  // Puts the replacement in place of the file it was made for, in one rename, and closes the
  // handle. It first takes that file's mode (never set-user-ID, set-group-ID or sticky), and
  // its owner and group where this process may set them. When that file changed meanwhile, or
  // anything fails, the replacement is removed and the file stays as it is.
  virtual Status Replace(int handle) = 0;
  // The host's region lock on length bytes at offset, without waiting: taken shared (a read
  // lock, which keeps out every other owner's exclusive lock and needs a handle open for
  // reading) or exclusive (a write lock, which keeps out every other owner's lock of either kind
  // and needs a handle open for writing), or released (kUnlock). 0, or 33 when another process
  // holds a conflicting lock, 1 when the file system offers no region locks (none at all, no
  // working lock service, or locks that keep no other process out), 6 for a bad handle, 36 when
  // the lock table is full.
  virtual Status LockRegion(int handle, LockMode mode, int64_t offset, int64_t length) = 0;
  // The same lock request, waiting in the kernel for the holder to let go, for up to millis:
  // 0 the moment the lock is taken, 33 when the time is up or a break signal came in (the
  // caller acts on the break), or another code of LockRegion at once. nullopt when this backend
  // or the file system cannot wait so (the caller pauses and asks again): a test double, a
  // simulated clock, a file whose blocking request is refused.
  virtual std::optional<Status> AwaitRegionLock(int /*handle*/, LockMode /*mode*/,
                                                int64_t /*offset*/, int64_t /*length*/,
                                                int64_t /*millis*/) {
    return std::nullopt;
  }
  // Why the locks of the handle's file gave 1 (see LockRefusal); kNone when they never did.
  virtual LockRefusal WhyLockRefused(int /*handle*/) { return {}; }
  // The process of this machine that holds a lock which keeps a lock of `mode` on length bytes
  // at offset out of the handle's file, as far as this process may see it; pid 0 when none can
  // be seen (a lock of another machine, through a file server, or of a process that this user
  // may not look at).
  virtual LockHolder FindLockHolder(int /*handle*/, LockMode /*mode*/, int64_t /*offset*/,
                                    int64_t /*length*/) {
    return {};
  }

  // --- Looking at the file system, opening nothing ----------------------------------------
  // Paths here are POSIX paths (as HostPath gives them). Each answer is FromErrno of the call's
  // errno (kOk when it worked).
  // follow_links: a symbolic link is taken for what it leads to (stat), else for itself (lstat).
  virtual Status StatPath(const std::string& path, bool follow_links, PathStatus* status) = 0;
  // Whether this process's effective user has the rights (kMayRead | kMayWrite | kMayEnter).
  virtual Status AccessPath(const std::string& path, int rights) = 0;
  // The names in a folder ("." and ".." left out), in the folder's order.
  virtual Status ListFolder(const std::string& folder, std::vector<std::string>* names) = 0;
  // The current folder; empty when it cannot be read.
  virtual std::string CurrentFolder() = 0;
  // The absolute path with every symbolic link, "." and ".." resolved (realpath): the one name
  // of the file the path leads to now. *resolved is set only when it worked.
  virtual Status RealPath(const std::string& path, std::string* resolved) = 0;

  // --- Input the user gives by name --------------------------------------------------------
  // Reads an input named on the command line (a list to restore), which is no host file:
  // posix_path is a Linux path, never translated by the host's path rules, and "-" is standard
  // input. A regular file, a FIFO or a pipe (a process substitution's /dev/fd/N) is read from its
  // start to its end, each piece handed to take as it comes; anything else is refused unopened
  // (EISDIR for a folder, ENODEV for a device or a socket). More than max_bytes in all ends the
  // read with EFBIG. A signal that interrupts a read ends it with EINTR (a break: the caller acts
  // on it). Answers FromErrno of the errno; take may end the run (a throw), the input is closed.
  virtual Status ReadInputOfPath(const std::string& posix_path, int64_t max_bytes,
                                 const std::function<void(std::string_view piece)>& take) = 0;

  // --- Process environment ---------------------------------------------------------------
  virtual std::optional<std::string> GetEnvironment(const std::string& name) = 0;
  // Makes path (a POSIX path, relative to the current folder) the process's current folder, so
  // that every relative path after it is taken from there. FromErrno of the call's errno.
  virtual Status ChangeFolder(const std::string& path) = 0;
  // The user whose rights this process's file work has: its effective user, or the user of
  // TakeFileIdentity once that is in force; and the names of users and groups ("uid 1000" and
  // "gid 1000" for ids that have none).
  virtual uint32_t EffectiveUser() = 0;
  // Whether the process itself runs as root (its effective user id is 0), whatever file
  // identity it took since.
  virtual bool RunsAsRoot() { return false; }
  // From now on, every file this process opens, creates, renames or looks at is reached with
  // uid's file-system identity (setfsuid and setfsgid, not the effective ids): with gid
  // kGroupsOfTheUser, its group from the user database with its supplementary groups there
  // (ENOENT for a uid the database does not know); with any other gid, that group alone. Group
  // 0 is never taken (EPERM). Once the file-system user is not root, the kernel clears the
  // capabilities that override file rights (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER,
  // CAP_FSETID, CAP_CHOWN and the like) from the effective set, so it refuses what uid may not
  // do. Only a privileged process may; FromErrno of the errno (nothing changed then).
  virtual Status TakeFileIdentity(uint32_t uid, uint32_t gid) = 0;
  // A user's ids by name, from the user database; false when it has no such user.
  virtual bool FindUser(const std::string& name, uint32_t* uid, uint32_t* gid) = 0;
  virtual std::string UserName(uint32_t uid) = 0;
  virtual std::string GroupName(uint32_t gid) = 0;

  // --- Clock --------------------------------------------------------------------------------
  // A clock for the console's refresh: milliseconds since some fixed point, never going back.
  virtual int64_t MonotonicMillis() = 0;

  // --- Character sets (posix_charset.cc) ---------------------------------------------------
  // The character set of the locale that the environment names for characters (LC_ALL,
  // LC_CTYPE, LANG, as setlocale would take them), by the C library's name for it ("UTF-8",
  // "ANSI_X3.4-1968"); a locale this machine lacks is taken as "C", as setlocale takes it. It
  // is looked up on its own: the process's locale stays "C", and with it every ctype call.
  virtual std::string LocaleCharset() = 0;
  // A conversion from the character set `from` to `to`, as iconv names them ("UTF-8",
  // "IBM437"); nullptr when iconv knows either not.
  virtual std::unique_ptr<TextConverter> OpenConversion(const std::string& to,
                                                        const std::string& from) = 0;

  // --- Screen device (posix_screen.cc) -----------------------------------------------------
  // Standard output carries the host's screen and standard error the program's diagnostics.
  // What the console keeps back under a lock it keeps itself (console.cc): nothing here
  // remembers a write.
  //
  // Routes SIGINT, SIGTERM and SIGHUP to on_break (typed: a SIGINT the kernel sent for the
  // interrupt key; it must be async-signal-safe) and, with track_width, notes SIGWINCH for
  // TerminalColumns; SIGPIPE is ignored, so that a closed output never ends the run before its
  // exit procedures.
  virtual void CatchSignals(void (*on_break)(bool typed), bool track_width) = 0;
  virtual bool StdoutIsTerminal() = 0;
  // The width of standard output's terminal in columns (its window size); 0 when unknown. Asked
  // of the terminal the first time and again after the window changed size, never otherwise.
  virtual int TerminalColumns() { return 0; }
  virtual void WriteStdout(std::string_view bytes) = 0;
  // Writes to standard output only what it takes at once, never blocking (asked with poll
  // first, written through a non-blocking way to the same output where one is needed: a pipe,
  // a socket or a terminal; never by setting O_NONBLOCK on a descriptor the shell shares).
  // Returns the count of bytes written, 0 when the output would block.
  virtual size_t WriteStdoutNow(std::string_view bytes) {
    WriteStdout(bytes);
    return bytes.size();
  }
  // The first write to standard output that failed (the text was dropped), as a write's answer
  // (FromWriteErrno of its errno); kOk when none did.
  virtual Status StdoutWriteError() { return {}; }
  // Standard error: the program's own diagnostics for the sysop, never the host's screen.
  virtual void WriteStderr(std::string_view bytes) = 0;
  virtual bool StderrIsTerminal() { return false; }
  // Writes a line to standard error whole only where it is taken at once, never blocking (as
  // WriteStdoutNow asks and writes); false, and nothing written, where it would wait. For what
  // may be said while a lock is held and may as well be left unsaid.
  virtual bool WriteStderrNow(std::string_view line) {
    WriteStderr(line);
    return true;
  }
  // Standard error is the very terminal standard output is (the same device).
  virtual bool StderrOnStdoutTerminal() { return false; }
};

// The one real POSIX backend of the process.
Env& RealEnv();
// Installs a backend (tests); nullptr restores the real one.
void InstallEnv(Env* env);
namespace internal {
extern Env* current_env;  // the backend in force once asked for; set by InstallEnv
}  // namespace internal
// The backend in force: the real POSIX backend unless a test installed another. Every call to
// the system asks for it, several times for each message a walk passes, so it is inline.
inline Env& CurrentEnv() {
  if (internal::current_env == nullptr) [[unlikely]] {
    internal::current_env = &RealEnv();
  }
  return *internal::current_env;
}

// Program start, before any file is opened: every one of descriptors 0, 1 and 2 that is closed
// gets /dev/null, so that no file the program opens later takes the place of the screen or of
// the diagnostics (and receives what is written there).
void FillStandardDescriptors();

// Program start, before the first allocation: the stack is grown to kStackKeptForTheEnd now,
// so that the end of a run that ran out of memory never meets a stack that cannot grow. False
// when the machine or the process's limit does not give that much address space.
inline constexpr size_t kStackKeptForTheEnd = size_t(256) << 10;
bool KeepStackForTheEnd();
// The end of a program without memory: the bytes written to descriptor fd with no allocation
// and no buffer.
void WriteWithoutMemory(int fd, std::string_view bytes);

}  // namespace tambix
