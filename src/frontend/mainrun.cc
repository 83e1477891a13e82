// Start-up and main run: the modules come up in a fixed order, then the configuration, the
// directory of message subboards and the MAIL subboard are loaded, and the mode is dispatched.
#include <string>

#include "config/config.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "frontend/chain.h"
#include "frontend/frontend.h"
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

void Dispatch() {
  // The modes of the options: the name comes from the words (--list) or from the list itself.
  if (Options.list) {
    ListMail();
  } else if (!Options.restore.empty()) {
    RestoreMail();
  } else if (Mode == "P") {
    ProtectMail();
  } else if (Mode == "U") {
    UnprotectMail();
  } else {
    RefuseMode();
  }
}

void RefuseMode() {
  NoteFailure({.what = Mode.empty() ? "no mode given" : "unknown mode \"" + Mode + "\"",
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

  ReadArguments(arguments);
  EnterRunFolder();  // first of all that looks at files: every path after it is taken from there
  LockWaits = !Options.no_wait;
  if (LoadConfig(kLoadConfigRecord)) {
    NormalColor = TextColorSetting();
  } else {
    // Nothing says how many nodes share the files, so the header file is locked as on a
    // multinode host; and the lines keep the terminal's own colour rather than black.
    MultiNode = true;
    NormalColor = kColorWithoutConfig;
  }
  // A run that writes no file leaves the index caches; so does a restore until its list is
  // found to be this host's.
  IndexCachesLeft = Options.dry_run || Options.list || !Options.restore.empty();
  if (!LoadSubboards(kMessageAreas, "")) {
    WriteLn("Could not initialize subboards!");
    StopUnchanged("could not initialize the subboards");
  }
  // A run that writes no header reads MAIL.HDR only, so a user who may only read it can run it.
  const uint8_t read_only = Options.dry_run || Options.list ? kOpenReadOnly : 0;
  if (!OpenMessageBase("MAIL", ActiveBase, kOpenHeaderFile | kOpenMemberFile | read_only)) {
    WriteLn("Could not open MAIL subboard!");
    StopUnchanged("could not open the MAIL subboard");
  }
  Dispatch();
}

}  // namespace tambix
