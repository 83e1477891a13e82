// Finding the multitasker once at start-up, and handing the rest of a time slice back to it.
#include "console/console.h"
#include "port/dos.h"
#include "timing/timing.h"

namespace tambix {

MultitaskerKind Multitasker = MultitaskerKind::kNone;
bool ReleaseCallUsable = true;

namespace {

// The probes in the order they are tried; the first that answers wins. The host's branches for
// each multitasker are kept as the host has them: on Linux no probe answers, so only a test
// double's probes reach the others.
MultitaskerKind Probe(DosServices& dos) {
  if (dos.ProbeDesqview()) return MultitaskerKind::kDesqview;
  if (dos.ProbeWindowsEnhanced()) return MultitaskerKind::kWindowsEnhanced;
  if (dos.QueryDosVersion().major == 20) return MultitaskerKind::kOs2;
  if (dos.ProbeWindowsStandard()) return MultitaskerKind::kWindowsStandard;
  if (dos.ProbeDoubleDos()) return MultitaskerKind::kDoubleDos;
  return MultitaskerKind::kNone;
}

}  // namespace

void DetectMultitasker() {
  ReleaseCallUsable = true;
  TimingMethod = kDosClock;
  Multitasker = MultitaskerKind::kNone;
  ResetDelays();
  Multitasker = Probe(CurrentDos());
}

// The processor is given away: what the console holds is written out first.
void GiveTimeSlice() {
  FlushConsole();
  DosServices& dos = CurrentDos();
  // The first two cases are the host's, reached on Linux only through a test double (above).
  switch (Multitasker) {
    case MultitaskerKind::kDesqview:
      dos.DesqviewRelease();
      break;
    case MultitaskerKind::kDoubleDos:
      dos.DoubleDosRelease();
      break;
    default:
      // The multiplex release call works under Windows and OS/2; elsewhere it fails once and
      // is not tried again, and the idle interrupt does the job.
      if (ReleaseCallUsable) {
        if (dos.MultiplexRelease() == 0) break;
        ReleaseCallUsable = false;
      }
      dos.DosIdle();
      break;
  }
  // Interrupts are never disabled under this port, so there is nothing to re-enable.
}

}  // namespace tambix
