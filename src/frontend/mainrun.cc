// Start-up and main run: the modules come up in a fixed order, then the configuration, the
// directory of message subboards and the MAIL subboard are loaded, and the mode is dispatched.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/config.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "frontend/frontend.h"
#include "frontend/identity.h"
#include "frontend/modes.h"
#include "frontend/names.h"
#include "frontend/request.h"
#include "frontend/restore.h"
#include "frontend/screens.h"
#include "frontend/walk.h"
#include "msgbase/msgbase.h"
#include "port/env.h"
#include "port/path.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "subboards/subboards.h"
#include "text/text.h"
#include "timing/timing.h"

namespace tambix {

namespace {

constexpr uint8_t kColorWithoutConfig = 7;  // light grey: the console shows its own colour

// A host file the run needs did not open: the lines above say which and why.
[[noreturn]] void StopUnchanged(const std::string& what) {
  NoteFailure({.what = what, .reason = "nothing was changed"});
  Halt(kExitNoInput);
}

// Whether path lies in folder or below it (both absolute, as they are written).
bool Inside(const std::string& path, const std::string& folder) {
  return path.starts_with(folder.ends_with('/') ? folder : folder + "/");
}

// The bytes of a file that could be a CONFIG.QV2 (a regular file, not a link, of a record's
// size); none otherwise.
constexpr int64_t kMostConfigBytes = 64 * 1024;
std::optional<std::string> ConfigBytes(const std::string& path) {
  PathStatus st;
  if (!CurrentEnv().StatPath(path, false, &st).ok() || !S_ISREG(st.mode)) return std::nullopt;
  if (st.size > kMostConfigBytes) return std::nullopt;
  std::string bytes;
  const bool read = CurrentEnv()
                        .ReadInputOfPath(path, kMostConfigBytes,
                                         [&bytes](std::string_view piece) { bytes += piece; })
                        .ok();
  if (!read) return std::nullopt;
  return bytes;
}

// The run is in a copy of the host in original (a folder that ends in '/'), whose data it would
// change: refused with 64, naming both and the copy's data folder.
[[noreturn]] void RefuseCopy(const std::string& header, const std::string& original,
                             const std::string& config_path, const std::string& copy) {
  std::string reason = header;
  reason += " is below ";
  reason += original;
  reason += ", whose CONFIG.QV2 holds the same bytes as ";
  reason += config_path;
  reason += ": this host is a copy that still names the original's folders";
  std::string remedy = "to work on the copy, give its data folder: tambix --data-path ";
  remedy += FolderOf(copy + header.substr(original.size()));
  remedy += " ...; to work on the original, run in ";
  remedy += original;
  remedy += "; nothing was changed";
  NoteFailure({.what = "the data path leads to another host", .reason = reason, .remedy = remedy});
  Halt(kExitUsage);
}

// A copy of a host (cp -a) keeps the original's data path, so a run in the copy would change
// the original's files. The folders from the header file's up to the root are looked at for a
// CONFIG.QV2 other than the one read that holds the same bytes: the original. P, U and a
// restore refuse then (a dry run, the list and the report only read, and say where they are).
void RefuseTheOriginalsData(const Request& request, const std::string& config_path,
                            const std::string& config_folder) {
  const bool writes = request.mode == RunMode::kProtect || request.mode == RunMode::kUnprotect ||
                      request.mode == RunMode::kRestore;
  if (!writes || request.dry_run || !request.data_path.empty()) return;
  const std::optional<std::string> ours = ConfigBytes(config_path);
  if (!ours) return;
  const std::string& header = HeaderRealPath();
  constexpr int kMostFolders = 64;  // a path of more folders is no host's
  std::string folder = FolderOf(header);
  for (int up = 0; up < kMostFolders && folder.size() > 1; ++up) {
    if (!folder.ends_with('/')) folder += '/';
    const std::string candidate = folder + "CONFIG.QV2";
    if (candidate != config_path && ConfigBytes(candidate) == ours) {
      RefuseCopy(header, folder, config_path, config_folder);
    }
    folder = FolderOf(folder.substr(0, folder.size() - 1));
  }
}

// Which host the run changes. A copy of a host (cp -a) keeps the original's absolute data path
// in its CONFIG.QV2, so a run in the copy works on the original's files: a header file outside
// the folder of CONFIG.QV2 is said on every run, a header file inside only where standard error
// is a terminal (a script's log stays quiet). The paths are first compared as they are written;
// only one that seems outside is looked up with every link resolved.
void SayWhichHost(const Request& request, bool config_loaded) {
  const std::string header = LinuxPathOf(FileNameOf(ActiveBase.HeaderFile.File));
  const std::string config = config_loaded ? LinuxPathOf(FileNameOf(ConfigFile)) : "";
  const std::string config_folder = config.empty() ? "" : FolderOf(config);
  std::string real_folder;
  const bool outside = !config_folder.empty() && !Inside(header, config_folder) &&
                       CurrentEnv().RealPath(config_folder, &real_folder).ok() &&
                       !Inside(HeaderRealPath(), real_folder);
  if (!outside) {
    if (CurrentEnv().StderrIsTerminal()) Diagnose("working on " + HeaderRealPath());
    return;
  }
  RefuseTheOriginalsData(request, real_folder + "/" + config.substr(config_folder.size()),
                         real_folder + "/");
  const std::string host_name = FileNameOf(ActiveBase.HeaderFile.File);
  const bool drive = host_name.size() >= 2 && host_name[1] == ':';
  Diagnose("working on " + HeaderRealPath() + ", which is outside " + real_folder +
           ", where CONFIG.QV2 is: a copied host still names the original's folders; " +
           (drive ? "map the drive to the copy with TAMBIX_DRIVE_" + host_name.substr(0, 1) +
                        ", or edit its data path"
                  : std::string("edit its data path")));
}

// --data-path: the host's data files are in the folder the sysop gave, for this run: every
// host name that begins with CONFIG.QV2's data path (SUBBOARD.QV2, and the subboards' files it
// names there) is taken from that folder (a copied host's data). A folder that cannot be found
// ends the run with 66.
void UseDataPathGiven(const Request& request) {
  if (request.data_path.empty()) return;
  std::string real;
  const Status found = CurrentEnv().RealPath(request.data_path, &real);
  PathStatus st;
  if (!found.ok() || !CurrentEnv().StatPath(real, true, &st).ok() || !S_ISDIR(st.mode)) {
    NoteFailure({.what = "--data-path " + request.data_path,
                 .reason = found.ok() ? "it is not a folder" : ErrorWords(found.error),
                 .remedy = "it names the folder of the host's data files; nothing was changed"});
    Halt(kExitNoInput);
  }
  if (DataPath().empty()) {
    NoteFailure(
        {.what = "--data-path " + request.data_path,
         .reason = "CONFIG.QV2 names no data path: the data files are beside it",
         .remedy = "run in the folder of the host meant (or -C there); nothing was changed"});
    Halt(kExitUsage);
  }
  TakeHostFolderFrom(DataPath(), real);
}

// The configuration, the directory of message subboards and the MAIL subboard; whether
// CONFIG.QV2 was loaded.
bool LoadHost(const Request& request) {
  // The file rights of a root run are decided in the order the host's files name each other,
  // each step before anything the files of the step before name is looked at: the folder of
  // CONFIG.QV2 (the current folder without one) and CONFIG.QV2 itself before it is read; the
  // data folder and SUBBOARD.QV2 before the directory is read; MAIL's folder before its files
  // are opened.
  const bool config_found = LocateConfig();
  const std::string config_folder = LinuxPathOf(config_found ? ConfigDir : "");
  GuardHostIdentity(
      {.folders = {config_folder}, .files = {config_found ? config_folder + "CONFIG.QV2" : ""}},
      request.verbose);
  const bool config_loaded = LoadConfig(kLoadConfigRecord);
  UseDataPathGiven(request);
  const std::string data_folder = LinuxPathOf(DataPath());
  GuardHostIdentity({.folders = {data_folder}, .files = {data_folder + "SUBBOARD.QV2"}},
                    request.verbose);
  if (config_loaded) {
    NormalColor = TextColorSetting();
  } else {
    // Nothing says how many nodes share the files, so the header file is locked as on a
    // multinode host; and the lines keep the terminal's own colour rather than black.
    MultiNode = true;
    NormalColor = kColorWithoutConfig;
  }
  const bool output = request.Output();
  // A run that writes no file leaves the index caches (a dry run, the list, the report); so
  // does a restore until its list is found to be this host's.
  IndexCachesLeft = request.dry_run || output || request.mode == RunMode::kRestore;
  if (!LoadSubboards(kMessageAreas, "")) {
    WriteLn("Could not initialize subboards!");
    StopUnchanged("could not initialize the subboards");
  }
  // A run that writes no header reads MAIL.HDR only, so a user who may only read it can run it.
  const uint8_t read_only = request.dry_run || output ? kOpenReadOnly : 0;
  if (const std::optional<std::string> mail = MessageBaseFolder("MAIL")) {
    GuardHostIdentity({.folders = {LinuxPathOf(*mail)}}, request.verbose);
  }
  if (!OpenMessageBase("MAIL", ActiveBase, kOpenHeaderFile | kOpenMemberFile | read_only)) {
    const std::string header = FileNameOf(ActiveBase.HeaderFile.File);
    if (!header.empty()) SayWhoMayOpen(LinuxPathOf(header), read_only == 0);
    WriteLn("Could not open MAIL subboard!");
    StopUnchanged("could not open the MAIL subboard");
  }
  return config_loaded;
}

}  // namespace

void Dispatch(const Request& request, const std::vector<std::string>& members) {
  switch (request.mode) {
    case RunMode::kProtect:
    case RunMode::kUnprotect:
      WalkMail(request, members);
      return;
    case RunMode::kList:
      ListMail(request, members);
      return;
    case RunMode::kReport:
      ReportMail(request, members);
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

  // A command line of no word at all is the question what tambix takes: the syntax screen,
  // wherever the run is started, before any file is looked at.
  if (CommandWords(arguments).empty()) RefuseMode("");
  const Request request = ReadArguments(arguments);
  // The standard output of a list or a report holds it alone: whatever the screen shows goes to
  // standard error (a load warning, a LOCK report), so that the list restores. A quiet run keeps
  // standard output empty the same way: the walk's screen is not shown at all, and what the host
  // still says (a LOCK report) reaches the log on standard error. A quiet dry run keeps its
  // report, the output it asked for, on standard output.
  const bool output = request.Output();
  if (output || (request.quiet && !request.dry_run)) ConsoleToStandardError();
  // The walk's screen begins with a clear on a terminal, which would take with it every line
  // said on a terminal's standard error before it: they are said after it.
  const bool screen = !output && !request.quiet && request.mode != RunMode::kNone;
  if (screen && !request.no_clear && ConsoleOnTerminal() && CurrentEnv().StderrIsTerminal()) {
    HoldLines();
  }
  EnterRunFolder(request);  // first of all that looks at files: every path after it is from there
  LockWaits = !request.no_wait;
  SayWhichHost(request, LoadHost(request));
  // The names of --from are read with the run's file rights, as the list of --restore is.
  std::vector<std::string> members =
      request.source == MemberSource::kFile ? NamesFromFile(request) : request.names;
  if (request.source == MemberSource::kAll) members = EveryMember();
  ForgetWalkedMembers();
  Dispatch(request, members);
}

}  // namespace tambix
