// The notes of what failed, kept in the order noted, and said once when the run ends.
#include "program/diagnosis.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "program/explain.h"
#include "text/text.h"

namespace tambix {
namespace {

// A failure's line is made when it is noted, from the file system as it is then; so is a
// warning's, which is said at every end. A circumstance is kept as noted and only made into a
// line should a failure follow, so that a run that succeeds pays nothing for it.
struct Note {
  NoteKind kind;
  bool follows;               // a failure said only when no failure was noted before it
  std::string line;           // failures and warnings
  Circumstance circumstance;  // circumstances
};

std::vector<Note>& Notes() {
  static std::vector<Note>* notes = new std::vector<Note>();  // exit paths may still note
  return *notes;
}

bool FailureNoted() {
  return std::any_of(Notes().begin(), Notes().end(),
                     [](const Note& note) { return note.kind == NoteKind::kFailure; });
}

// The lines said while they are held (HoldLines), in order.
struct HeldLines {
  bool holding = false;
  std::string text;
};
HeldLines& Held() {
  static auto* held = new HeldLines();
  return *held;
}

}  // namespace

void NoteFailure(const Failure& failure) {
  Notes().push_back({NoteKind::kFailure, failure.follows, LineOf(failure), {}});
}

void NoteCircumstance(const Circumstance& circumstance) {
  Notes().push_back({NoteKind::kCircumstance, false, {}, circumstance});
}

void NoteWarning(const Warning& warning) {
  Notes().push_back({NoteKind::kWarning, false, LineOf(warning), {}});
}

void Diagnose(std::string_view line) {
  std::string text = "tambix: ";
  text.append(AsData(line));
  text.push_back('\n');
  HeldLines& held = Held();
  if (held.holding) {
    held.text += text;
    return;
  }
  CurrentEnv().WriteStderr(text);
}

void HoldLines() { Held().holding = true; }

void SayHeldLines() {
  HeldLines& held = Held();
  held.holding = false;
  if (!held.text.empty()) CurrentEnv().WriteStderr(std::exchange(held.text, {}));
}

void SayFailures(int exit_code) {
  SayHeldLines();
  const bool failed = FailureNoted();
  bool failure_said = false;
  std::unordered_set<std::string> said;  // a set: a run may note many lines
  for (const Note& note : Notes()) {
    if (!failed && note.kind != NoteKind::kWarning) continue;  // circumstances with a failure
    if (note.kind == NoteKind::kFailure) {
      if (note.follows && failure_said) continue;  // the failure before it explains it
      failure_said = true;
    }
    std::string line = note.kind == NoteKind::kCircumstance ? LineOf(note.circumstance) : note.line;
    if (said.contains(line)) continue;  // once each
    Diagnose(line);
    said.insert(std::move(line));
  }
  if (!failed && exit_code != 0) Diagnose("stopped with exit code " + std::to_string(exit_code));
  Notes().clear();
}

void ResetFailures() {
  Notes().clear();
  Held() = {};
}

}  // namespace tambix
