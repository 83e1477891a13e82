// Finding the multitasker once at start-up, and handing the rest of a time slice back to it.
#include "console/console.h"
#include "port/env.h"
#include "timing/timing.h"

namespace tambix {

MultitaskerKind Multitasker = MultitaskerKind::kNone;
bool ReleaseCallUsable = true;

namespace {

// The probes in the order they are tried; the first that answers wins. The host's branches for
// each multitasker are kept as the host has them: on Linux no probe answers, so only a test
// double's probes reach the others.
MultitaskerKind Probe(Env& env) {
  if (env.ProbeDesqview()) return MultitaskerKind::kDesqview;
  if (env.ProbeWindowsEnhanced()) return MultitaskerKind::kWindowsEnhanced;
  if (env.QueryDosVersion().major == 20) return MultitaskerKind::kOs2;
  if (env.ProbeWindowsStandard()) return MultitaskerKind::kWindowsStandard;
  if (env.ProbeDoubleDos()) return MultitaskerKind::kDoubleDos;
  return MultitaskerKind::kNone;
}

}  // namespace

void DetectMultitasker() {
  ReleaseCallUsable = true;
  TimingMethod = kDosClock;
  Multitasker = MultitaskerKind::kNone;
  ResetDelays();
  Multitasker = Probe(CurrentEnv());
}

// The processor is given away: what the console holds is written out first.
void GiveTimeSlice() {
  FlushConsole();
  Env& env = CurrentEnv();
  // The first two cases are the host's, reached on Linux only through a test double (above).
  switch (Multitasker) {
    case MultitaskerKind::kDesqview:
      env.DesqviewRelease();
      break;
    case MultitaskerKind::kDoubleDos:
      env.DoubleDosRelease();
      break;
    default:
      // The multiplex release call works under Windows and OS/2; elsewhere it fails once and
      // is not tried again, and the idle interrupt does the job.
      if (ReleaseCallUsable) {
        if (env.MultiplexRelease() == 0) break;
        ReleaseCallUsable = false;
      }
      env.DosIdle();
      break;
  }
  // Interrupts are never disabled under this port, so there is nothing to re-enable.
}

}  // namespace tambix
