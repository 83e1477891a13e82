// The front end's state and every module's forgotten, as before the program's first run.
#pragma once

namespace tambix {

// Tests: forget the front end's state.
void ResetFrontend();
// Tests, benchmarks and fuzz targets: every module started afresh (each module's own reset, the
// configuration's files closed), as before the program's first run in this process.
void ResetProgram();

}  // namespace tambix
