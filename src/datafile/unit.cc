// Record-file unit state, its start-up and exit procedure, and the file reports.
#include <string_view>

#include "console/console.h"
#include "datafile/datafile.h"
#include "datafile/datafile_internal.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "timing/timing.h"

namespace tambix {

// Holds the state shared by the record files and turns DOS error codes into screen lines and noted
// failures. InitRecordFiles has to run before DosIs330OrLater means anything, because it fills
// DosVersion; it also puts ExitRecordFiles into the chain of exit procedures. The file, share and
// old-DOS reports note their failure before they print, then either end the run with exit code 2
// or return to the caller, depending on the error. A code still in LastIoError at the end of the
// run is explained by ExitRecordFiles; 0 there means no error.
uint16_t LastIoError = 0;
DosVersionNumber DosVersion;
bool MultiNode = false;
bool LockWaits = true;

namespace {

// The exit procedure that was registered before ours; ExitRecordFiles hands control back to it.
ExitProcedure kept_exit_proc = nullptr;

// The words must stay in capitals A to Z: the screen shows them as they are, and LowerWord can
// convert nothing else.
std::string_view KindWord(FileErrorKind kind) {
  switch (kind) {
    case kLockError:
      return "LOCK";
    case kUnlockError:
      return "UNLOCK";
    case kReadError:
      return "READ";
    case kWriteError:
      return "WRITE";
  }
  return "";
}

std::string LowerWord(FileErrorKind kind) {
  std::string word(KindWord(kind));
  // Shifts each letter by the fixed distance between the cases: 'L' (76) becomes 'l' (108). A
  // blank or a digit in the word would turn into some other character.
  for (char& c : word) c = char(c - 'A' + 'a');
  return word;
}

// Does not return, so the cases of ReportShareError need no break after calling it.
[[noreturn]] void WriteShareMessage(std::string_view text, const Failure& failure) {
  NoteFailure(failure);
  WriteLn();
  WriteLn(text);
  Halt(2);
}

}  // namespace

// The minor number counts only within major version 3: 3.20 fails, 3.30 passes, and 5.0 passes
// although its minor number is below 30.
bool DosIs330OrLater() {
  return DosVersion.major > 3 || (DosVersion.major == 3 && DosVersion.minor >= 30);
}

void InitRecordFiles() {
  LastIoError = 0;
  DosVersion = CurrentDos().QueryDosVersion();
  MultiNode = false;
  LockWaits = true;
  // A second start-up (tests start the unit afresh) must not chain the procedure to itself.
  if (RegisteredExitProc() != ExitRecordFiles) {
    kept_exit_proc = RegisteredExitProc();
    RegisterExitProc(ExitRecordFiles);
  }
}

void ExitRecordFiles() {
  // Comes before any output, so that whatever ends the run during the lines below no longer finds
  // this procedure registered.
  RegisterExitProc(kept_exit_proc);
  if (LastIoError != 0) {
    Write("I/O Error Code = ");
    WriteNumber(LastIoError);
    WriteLn();
  }
  if (LastIoError == dos::kTooManyOpenFiles) {
    WriteLn("This error may be due to lack of file handles. Increase the FILES= statement");
    WriteLn("in your CONFIG.SYS file, reboot your system and try again.");
    WriteLn();
  }
  if (LastIoError == dos::kShortRead) {
    WriteLn("This error usually indicates that a data file is corrupt. If the error occured");
    WriteLn("on a message subboard or file area, use the CONFIG program to repair the area.");
    WriteLn("If it occured on the User or Alias file, run User/Balance. If you cannot");
    WriteLn("resolve the problem, try restoring the affected files from your last backup.");
    WriteLn();
  }
  // The pause is in timer ticks, as for the lock retries: 4 ticks are about 0.22 s. A run without
  // an error does not wait.
  if (LastIoError != 0) Pause(4);
}

// Stops at the first NUL or at the end of the field, so a name that fills the whole field needs no
// terminator.
std::string FileNameOf(const FileVar& fv) {
  std::string name;
  // The name field is the tighter bound today; the string limit stays should the field grow.
  // NOLINTNEXTLINE(misc-redundant-expression)
  for (size_t i = 0; i < sizeof(fv.Name) && i < kMaxString && fv.Name[i] != '\0'; ++i) {
    name.push_back(fv.Name[i]);
  }
  return name;
}

void ReportFileError(FileVar& fv, FileErrorKind kind, uint16_t code, const std::string& reason) {
  // A lock that was not had stops the walk before any header is read.
  std::string remedy;
  if (kind == kLockError) remedy = "nothing was changed";
  if (kind == kLockError && code == dos::kLockViolation) {
    remedy += "; run tambix again when it is released";
  }
  NoteFailure({.what = "cannot " + LowerWord(kind),
               .host_name = FileNameOf(fv),
               .status = AnswerOf(fv, code),
               .reason = reason,
               .remedy = remedy});
  Write(KindWord(kind));
  Write(" Error ");
  WriteNumber(code);
  Write(" on file ");
  WriteLn(FileNameOf(fv));
  if (kind == kReadError || kind == kWriteError) Halt(2);
}

// Ends a half-written line first, but adds no blank line when the cursor already stands in column
// 1.
void ReportLine(const std::string& text) {
  if (WhereX() > 1) WriteLn();
  WriteLn(text);
}

std::string LockHolderPhrase(const LockHolder& holder) {
  if (holder.pid <= 0) {
    return "held by another machine through the file server, or by a process tambix may not see";
  }
  // The servers that hold locks for others are named for what they stand for: the lock is a
  // Windows program's, or a client's of the server. A name is no proof (any user may call a
  // program so): only a wineserver of the user who may write the host, and a file server that
  // runs for root, are taken for one; any other keeps its bare name.
  std::string who = holder.command;
  const bool server = holder.real_uid == 0;
  if (who.starts_with("wineserver") && holder.host_user) {  // wineserver, wineserver64
    who = "wineserver: a Windows program under Wine";
  } else if ((who == "smbd" || who.starts_with("smbd[")) && server) {  // smbd[<client address>]
    who = "smbd: a client of this Samba server";
  } else if (who == "ganesha.nfsd" && server) {
    who = "ganesha.nfsd: a client of this NFS server";
  }
  std::string phrase = "held by process " + std::to_string(holder.pid);
  return who.empty() ? phrase : phrase + " (" + who + ")";
}

std::string LockHeldReason(const LockHolder& holder, const Status& refusal) {
  return CauseWords(refusal) + ": the lock is " + LockHolderPhrase(holder);
}

// Gives a clause without a capital or a full stop, so that it can follow a colon; RecordSizeLine
// adds the stop.
std::string RecordSizeReason(uint16_t size, const RecordSizes& accepted) {
  return "its records are " + std::to_string(size) + " bytes long, this program handles " +
         std::to_string(accepted.smallest) + " to " + std::to_string(accepted.largest);
}

std::string RecordSizeLine(const std::string& name, uint16_t size, const RecordSizes& accepted) {
  return "Record size " + std::to_string(size) + " not supported on file " + name + ": " +
         RecordSizeReason(size, accepted) + ".";
}

// An empty result means the cause is not known, and ReportShareError then falls back to its
// general text.
std::optional<Failure> LockRefusalFailure(const std::string& host_name, const LockRefusal& why) {
  switch (why.cause) {
    case LockRefusal::Cause::kNone:
      return std::nullopt;
    case LockRefusal::Cause::kNoLockService:
      return Failure{
          .what = "cannot lock",
          .host_name = host_name,
          .reason =
              "no working lock service: the system answered ENOLCK (no locks available), "
              "as an NFS client does whose lock manager is not running",
          .remedy =
              "start the lock manager (NFSv3: rpc.statd), or keep the host's data on a "
              "file system with fcntl locks"};
    // The range is shown with its last byte included: offset 0 and length 12 read as bytes 0 to
    // 11.
    case LockRefusal::Cause::kExcludesNobody:
      return Failure{
          .what = "cannot lock",
          .host_name = host_name,
          .reason = "the file system mounted at " + why.mount +
                    " does not enforce byte-range locks between processes: a second write lock "
                    "on bytes " +
                    std::to_string(why.offset) + " to " +
                    std::to_string(why.offset + why.length - 1) +
                    " was granted while this one was held, so other nodes would not be kept "
                    "out; nothing is changed",
          .remedy =
              "run tambix on a file system that keeps the locks (a local folder, or a "
              "mount without lock forwarding)"};
  }
  return std::nullopt;
}

// Ends the run for the codes that no retry would cure and returns for the others, so
// ChangeHeaderLock can call it after every refusal and go on with its retries.
void ReportShareError(uint16_t code, int handle, const std::string& host_name) {
  switch (code) {
    case dos::kInvalidFunction: {
      // The backend may know why: no lock service, or locks that keep nobody out.
      const LockRefusal why = handle >= 0 ? CurrentEnv().WhyLockRefused(handle) : LockRefusal{};
      if (std::optional<Failure> failure = LockRefusalFailure(host_name, why)) {
        WriteShareMessage("Share not detected.  Load SHARE.EXE or equivalent.", *failure);
      }
      WriteShareMessage(
          "Share not detected.  Load SHARE.EXE or equivalent.",
          {.what = "cannot lock",
           .reason = "the file system refuses byte-range locks, open-file-description and POSIX "
                     "record locks alike (code 1)",
           .remedy = "keep the host's data on a file system with fcntl locks (on SMB/CIFS mount "
                     "without nobrl, on NFS run the lock manager)"});
    }
    case dos::kInvalidHandle:
      WriteShareMessage("Invalid file handle",
                        {.what = "cannot lock",
                         .reason = "invalid handle (code 6): the file was not open",
                         .remedy = "a fault of this program: please report it"});
    case dos::kSharingBufferExceeded:
      WriteShareMessage("SHARE buffer overflow",
                        {.what = "cannot lock",
                         .reason = "the system's lock table is full (code 36)",
                         .remedy = "end programs that hold many locks, then run again"});
    default:
      return;
  }
}

// ChangeHeaderLock calls this before its first lock request, and only for a multinode host; a
// single node runs on an older DOS without it.
void ReportOldDos() {
  NoteFailure({.what = "cannot lock",
               .reason = "a multinode host needs DOS 3.30 or later for region locks, this DOS "
                         "reports " +
                         std::to_string(DosVersion.major) + "." +
                         std::to_string(DosVersion.minor)});
  WriteLn("DOS 3.3 or higher is required for running multinode systems.");
  Halt(2);
}

}  // namespace tambix
