// The front end, and every module, started afresh for runs of the program inside one process.
#include "frontend/reset.h"
#include "config/config.h"
#include "console/console.h"
#include "frontend/report.h"
#include "frontend/screens.h"
#include "frontend/typed_name.h"
#include "frontend/walk.h"
#include "msgbase/msgbase.h"
#include "port/path.h"
#include "program/runtime.h"
#include "subboards/subboards.h"
#include "timing/timing.h"

namespace tambix {

void ResetFrontend() {
  NormalColor = 0;
  ResetRunEnd();
  ForgetNotFoundHelp();
  ForgetHeaderRealPath();
  TakeHostFolderFrom("", "");
}

// From the top down: a module closes what it holds open while the modules below it still
// stand; the console and the exit chain, which everything uses, go last.
void ResetProgram() {
  ResetFrontend();
  ResetMessageBases();
  ResetSubboards();
  CloseConfig();
  InitConfig();
  ResetDelays();
  ResetConsole();
  ResetRuntime();
}

}  // namespace tambix
