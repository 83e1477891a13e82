// The words of a note's line (see diagnosis.h): "<what>: <host's name> (<Linux path>): <reason>;
// <remedy>", the reason and the remedy taken from what the failing call found.
#pragma once

#include <string>

#include "program/diagnosis.h"

namespace tambix {

// The note as one line, without the "tambix: " that Diagnose puts before it.
template <NoteKind kKind>
std::string LineOf(const NoteOf<kKind>& note);

}  // namespace tambix
