// Start-up and main run: the modules come up in a fixed order, then the configuration, the
// directory of message subboards and the MAIL subboard are loaded, and the mode is dispatched.
#include <string>

#include "config/config.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "frontend/frontend.h"
#include "frontend/modes.h"
#include "frontend/request.h"
#include "msgbase/msgbase.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "subboards/subboards.h"
#include "timing/timing.h"

namespace tambix {

namespace {

constexpr uint8_t kColorWithoutConfig = 7;  // light grey: the console shows its own colour

// A host file the run needs did not open: the lines above say which and why.
[[noreturn]] void StopUnchanged(const std::string& what) {
  NoteFailure({.what = what, .reason = "nothing was changed"});
  Halt(kExitNoInput);
}

}  // namespace

void Dispatch(Request& request) {
  TakeEveryMember(request);
  switch (request.mode) {
    case RunMode::kProtect:
    case RunMode::kUnprotect:
      WalkMail(request);
      return;
    case RunMode::kList:
      ListMail(request);
      return;
    case RunMode::kReport:
      ReportMail(request);
      return;
    case RunMode::kRestore:
      RestoreMail(request);
      return;
    case RunMode::kNone:
      RefuseMode(request.mode_word);
  }
}

void RefuseMode(const std::string& mode_word) {
  NoteFailure({.what = mode_word.empty() ? "no mode given" : "unknown mode \"" + mode_word + "\"",
               .reason = "the first word must be P (protect) or U (unprotect)",
               .remedy = "tambix --help shows the syntax; nothing was changed"});
  ShowSyntax(kExitUsage);
}

void TambixMain(const std::vector<std::string>& arguments) {
  DetectMultitasker();
  InitConfig();
  InitRecordFiles();
  InitMessageBases();
  StartConsole();

  Request request = ReadArguments(arguments);
  EnterRunFolder(request);  // first of all that looks at files: every path after it is from there
  TakeNamesFromFile(request);
  LockWaits = !request.no_wait;
  if (LoadConfig(kLoadConfigRecord)) {
    NormalColor = TextColorSetting();
  } else {
    // Nothing says how many nodes share the files, so the header file is locked as on a
    // multinode host; and the lines keep the terminal's own colour rather than black.
    MultiNode = true;
    NormalColor = kColorWithoutConfig;
  }
  // A run that writes no file leaves the index caches (a dry run, the list, the report); so
  // does a restore until its list is found to be this host's.
  IndexCachesLeft = request.dry_run || request.mode == RunMode::kList ||
                    request.mode == RunMode::kReport || request.mode == RunMode::kRestore;
  if (!LoadSubboards(kMessageAreas, "")) {
    WriteLn("Could not initialize subboards!");
    StopUnchanged("could not initialize the subboards");
  }
  if (!OpenMessageBase("MAIL", ActiveBase, kOpenHeaderFile | kOpenMemberFile)) {
    WriteLn("Could not open MAIL subboard!");
    StopUnchanged("could not open the MAIL subboard");
  }
  Dispatch(request);
}

}  // namespace tambix
