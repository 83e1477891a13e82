// The file rights of a root run. Whoever may write the host's folders chooses, through
// CONFIG.QV2 and SUBBOARD.QV2, every folder the run works in and every name in them; root's
// rights over files must not stand behind those choices. So a root run on a host that anyone
// but root may write takes, before it looks at anything such a file names, a file-system
// identity without root's rights, and the kernel's own permission checks then refuse what a
// writer aims at a file of root's, whatever a link or a swapped folder leads to.
#pragma once

#include <string>
#include <vector>

namespace tambix {

// What the host's identity is decided on: folders (every folder on the way to each counts, as
// written and with its links resolved) and files, as Linux paths.
struct HostPlaces {
  std::vector<std::string> folders = {};
  std::vector<std::string> files = {};
};

// Run as root (the file-system user), with no identity taken yet: the first of places that
// anyone but root may write decides. A folder or file of another user: that user's identity
// (the user database's groups; a user without an entry gets nobody's group alone). One of
// root's that a group or every user may write: nobody's, with the folder's group alone (nobody's
// own group where that is group 0). -v says which was taken; an identity that cannot be taken
// ends the run with 66, nothing changed. Does nothing otherwise.
void GuardHostIdentity(const HostPlaces& places, bool verbose);

// After the MAIL subboard did not open: when the run took another identity, one line that says
// whether it may read (or, for a run that writes, read and write) the header file, and which
// user to run tambix as instead.
void SayWhoMayOpen(const std::string& header_path, bool writes);

}  // namespace tambix
