// Record-file unit state, its start-up and exit procedure, and the file reports.
#include <string_view>

#include "datafile/datafile.h"
#include "datafile/datafile_internal.h"
#include "platform/console.h"
#include "platform/runtime.h"
#include "timing/timing.h"

namespace tambix {

uint16_t LastIoError = 0;
DosVersionNumber DosVersion;
bool MultiNode = false;

namespace {

// The exit procedure that was registered before ours; ExitRecordFiles hands control back to it.
ExitProcedure kept_exit_proc = nullptr;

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

[[noreturn]] void WriteShareMessage(std::string_view text) {
  WriteLn();
  WriteLn(text);
  Halt(2);
}

}  // namespace

bool DosIs330OrLater() {
  return DosVersion.major > 3 || (DosVersion.major == 3 && DosVersion.minor >= 30);
}

void InitRecordFiles() {
  LastIoError = 0;
  DosVersion = CurrentEnv().DosVersion();
  MultiNode = false;
  // A second start-up (tests start the unit afresh) must not chain the procedure to itself.
  if (RegisteredExitProc() != ExitRecordFiles) {
    kept_exit_proc = RegisteredExitProc();
    RegisterExitProc(ExitRecordFiles);
  }
}

void ExitRecordFiles() {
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
  if (LastIoError != 0) Pause(4);
}

std::string FileNameOf(const FileVar& fv) {
  std::string name;
  // The name field is the tighter bound today; the string limit stays should the field grow.
  // NOLINTNEXTLINE(misc-redundant-expression)
  for (size_t i = 0; i < sizeof(fv.Name) && i < kMaxString && fv.Name[i] != '\0'; ++i) {
    name.push_back(fv.Name[i]);
  }
  return name;
}

void ReportFileError(FileVar& fv, FileErrorKind kind, uint16_t code) {
  Write(KindWord(kind));
  Write(" Error ");
  WriteNumber(code);
  Write(" on file ");
  WriteLn(FileNameOf(fv));
  if (kind == kReadError || kind == kWriteError) Halt(2);
}

void ReportShareError(uint16_t code) {
  switch (code) {
    case dos::kInvalidFunction:
      WriteShareMessage("Share not detected.  Load SHARE.EXE or equivalent.");
    case dos::kInvalidHandle:
      WriteShareMessage("Invalid file handle");
    case dos::kSharingBufferExceeded:
      WriteShareMessage("SHARE buffer overflow");
    default:
      return;
  }
}

void ReportOldDos() {
  WriteLn("DOS 3.3 or higher is required for running multinode systems.");
  Halt(2);
}

}  // namespace tambix
