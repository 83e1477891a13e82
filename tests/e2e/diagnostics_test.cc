// Every stop of the built program that is not a success: the host's screen on standard output
// and the exit code exactly as they always were, one explaining line per failure on standard
// error, and no file of the host changed. A success writes nothing to standard error.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// These five lines head the expected screen of runs that get as far as the search for a user, two
// empty lines included. Stops that fail earlier, at the configuration, the subboards or the MAIL
// subboard, expect their screens without them.
const std::vector<std::string> kBanner = {"TAMBIX v1.0, Mail Protection Toggle for QV",
                                          "Protects or unprotects every message in a user's mail",
                                          "Works beside running nodes, under the host's own lock",
                                          "", ""};

const std::vector<std::string> kSyntax = {"",
                                          "TAMBIX v1.0, Mail Protection Toggle for QV",
                                          "Protects or unprotects every message in a user's mail",
                                          "Works beside running nodes, under the host's own lock",
                                          "",
                                          "Syntax: TAMBIX <P|U> <User Name>",
                                          "   P = Protect messages",
                                          "   U = Unprotect messages",
                                          "   User name must be REAL name"};
// --help: the syntax screen, then the part for a Linux shell.
std::vector<std::string> HelpScreen() {
  std::vector<std::string> lines = kSyntax;
  for (const char* line :
       {"",
        "Usage: tambix [options] P|U <User Name>",
        "       tambix [options] --list <User Name>",
        "       tambix [options] --restore FILE",
        "       tambix [options] --report",
        "       tambix [options] --from FILE|--all P|U|--list",
        "",
        "Options, before the mode (-- ends them):",
        "   -n, --dry-run     the run as the mode would do it, writing no file",
        "   -l, --list        list the chain's Protected bytes, for --restore",
        "   -o, --output FILE the list or the report into FILE, replaced only when",
        "                     whole",
        "   --restore FILE    give the chain the bytes a --list made back (- reads",
        "                     standard input)",
        "   --report          each member's messages and protected ones",
        "   --from FILE       the members named in FILE, one a line (- stdin)",
        "   --all             every member; P or U then need --yes as well",
        "   --yes             P or U of every member (--all) is meant",
        "   --json            the list or the report as JSON",
        "   -v, --verbose     a summary on standard error after each member",
        "   -q, --quiet       nothing on standard output for P, U, --restore",
        "   --no-wait         try the lock once; a busy host ends with 75",
        "   --no-clear        leave the terminal's screen as it is (or set",
        "                     TAMBIX_NO_CLEAR=1)",
        "   --data-path DIR   the host's data files are in DIR, not where",
        "                     CONFIG.QV2 says (a copied host)",
        "   -C DIR            run as if started in DIR",
        "   -h, --help        this screen",
        "   -V, --version     the version",
        "",
        "Environment:",
        "   RIZUV             the folder of CONFIG.QV2, when not the current one",
        "   TAMBIX_DRIVE_X    the Linux folder of the host's drive X:",
        "   TAMBIX_CODEPAGE   the host's code page, e.g. 437 or 850",
        "   TAMBIX_NO_CLEAR   set: the screen is not cleared (as --no-clear)",
        "   NO_COLOR          no colours on a terminal",
        "",
        "Exit codes: 0 done, 1 wrong CONFIG.QV2, 2 a file error, 7 damaged chain,",
        "   64 wrong command line, 65 a list that does not fit, 66 a host file",
        "   missing, 67 user not found, 73 -o FILE of another user, 74 output not",
        "   written, 75 lock held, 255 interrupted.",
        "",
        "More in man tambix."}) {
    lines.push_back(line);
  }
  return lines;
}

// The advice printed after a failed read. It is compared with the screen character for character,
// spelling included, so the text here has to follow what the program prints and may not be tidied
// by itself.
const char* const kCorruptAdvice[] = {
    "This error usually indicates that a data file is corrupt. If the error occured",
    "on a message subboard or file area, use the CONFIG program to repair the area.",
    "If it occured on the User or Alias file, run User/Balance. If you cannot",
    "resolve the problem, try restoring the affected files from your last backup."};

// The first list comes in by value: callers pass the constant kBanner, and the insertion works on
// the copy. The result is the first list followed by the second, with no line put between them.
std::vector<std::string> Lines(std::vector<std::string> first,
                               const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// Every file under a folder with its bytes. (A run that opened MAIL renews SUBBOARD.SQX at its
// end; with MAIL's entry as the header file gives it, the renewed file holds the same bytes.)
using Snapshot = std::map<std::string, Bytes>;

// Gives the paths that differ between two snapshots; an empty result means that nothing was added,
// altered or removed. With a and b before, and an unaltered a and a new c after, it gives "c" and
// then "b (removed)". Contents are what is compared, so a new time or mode on a file does not
// count.
std::vector<std::string> ChangedFiles(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> changed;
  for (const auto& [path, content] : after) {
    auto it = before.find(path);
    // A path that was not there before counts as changed too, so a stray file left behind by a run
    // is reported. The test for end() has to come first, as the iterator may not be read
    // otherwise.
    if (it == before.end() || it->second != content) changed.push_back(path);
  }
  // The first loop walks the later snapshot and cannot see a file that has gone, so a second pass
  // over the earlier one finds those.
  for (const auto& [path, content] : before) {
    if (!after.contains(path)) changed.push_back(path + " (removed)");
  }
  return changed;
}

// One stop: how the host is spoilt, how the program is run, and what it must show.
struct Stop {
  // Shown in the trace and in the skip message. The pointer is kept and the text is not copied, so
  // it has to outlive the stop, as string literals do.
  const char* name;
  // The default leaves the plan from Host() as it is. The tables name these fields with designated
  // initializers, which C++ takes only in the order of declaration, so moving a field here means
  // reordering the entries that use it.
  std::function<void(HostSpec&)> plan = [](HostSpec&) {};
  // After the host is written; may change files and the run's options. dir is the host folder.
  std::function<void(const std::string& dir, ChildOptions&)> spoil = [](const std::string&,
                                                                        ChildOptions&) {};
  // The default run protects the mail of JOHN DOE, whom Host() gives messages 3, 7 and 5. An entry
  // with .args = {} is therefore different from one without args: it runs the program with no
  // words.
  std::vector<std::string> args = {"P", "JOHN", "DOE"};
  // A stop that leaves this out expects success. Two entries of the big table do so on purpose:
  // the run ends with 0 and still explains something on standard error.
  int exit_code = 0;
  // Expected lines, given the host folder (ending in '/') and the run's options.
  std::function<std::vector<std::string>(const std::string& dir)> output;
  // Nothing on standard error unless given.
  std::function<std::vector<std::string>(const std::string& dir, const ChildOptions&)> errors =
      [](const std::string&, const ChildOptions&) { return std::vector<std::string>{}; };
  // When this is false, Check demands that the files under the stop's folder hold the same bytes
  // after the run as before it. Set it for a run that writes flags or renews the index cache,
  // since otherwise its proper work would be reported as a change.
  bool files_may_change = false;  // the damaged chain: the headers before the bad link
  // The lines name users and owners as a run by root makes them: the host written by root, the
  // program run as nobody. Other runs leave the stop out, and say so.
  bool needs_root = false;
};

// The fixture behind the tables. Check turns a Stop into a host on disk, one run of the program
// and the comparisons, so a new case is usually just a new table entry. The root folder is made
// before each test and removed after it, and the stops of one test are kept apart by numbered
// folders below it.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = MakeTempDir("tambix-diag"); }
  void TearDown() override { RemoveTree(root_); }

  static HostSpec Host() {
    HostSpec plan;
    // The numbers in many expected lines come from here. Three members give "outside 1 to 3" for
    // the member tree, the highest message number gives "(7 messages)", and the last number in
    // JOHN DOE's list gives "message number 5". A change to these lists has to be carried into the
    // tables.
    plan.members = {{"ALICE BROWN", {1, 2}}, {"JOHN DOE", {3, 7, 5}}, {"ZED", {}}};
    // Four areas, hence "outside 1 to 4" in the directory stop. MAIL's last two values are taken
    // from plan.header so that the directory and the header file agree; otherwise a run that opens
    // MAIL and then fails could renew the cache with other bytes, and the check for unchanged
    // files would fail.
    plan.areas = {{"BULLETIN", ""},
                  {"GENERAL", ""},
                  {"MAIL", "", plan.header.attr_byte, plan.header.attr_set},
                  {"SALES", ""}};
    plan.write_index_cache = true;  // a fresh cache: a failing run rewrites nothing
    return plan;
  }

  // Runs one stop in a folder of its own; the host lies in <folder>host/.
  void Check(const Stop& stop) {
    // The stops of a table share the same EXPECT lines, so a failure would not show which entry it
    // belongs to without the name in the trace.
    SCOPED_TRACE(stop.name);
    // Just this stop is left out and the caller's loop goes on. GTEST_SKIP would mark the whole
    // test as skipped, although its other stops ran.
    if (stop.needs_root && geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << stop.name << ": its lines are those of a run as root\n";
      return;
    }
    // The counter is raised before use, so the stops run in 1/, 2/ and so on below the root. A
    // host spoilt by one stop, with its removed files and changed modes, cannot reach the next.
    const std::string folder = root_ + std::to_string(++runs_) + "/";
    // The tables depend on this name: dir ends in "host/", which is five characters, so
    // dir.substr(0, dir.size() - 5) is the per-stop folder. For ".../1/host/" it gives ".../1/",
    // the same place as dir + "../" but in the form the program prints for its current folder.
    const std::string dir = folder + "host/";
    HostSpec plan = Host();
    // The plan is altered before the host is written and the files are spoilt after it. What
    // WriteHost can express belongs in plan; what has to be done to finished files, such as modes,
    // FIFOs or single bytes, belongs in spoil.
    stop.plan(plan);
    WriteHost(dir, plan);
    ChildOptions options;
    // Set before spoil is called, so that a stop can send the run elsewhere by setting cwd again.
    options.cwd = dir;
    stop.spoil(dir, options);
    // Taken after spoil and right before the run, so the stop's own damage is not counted as a
    // change. It covers the per-stop folder and not just host/, which also catches a file written
    // into the current folder when a stop runs the program from outside the host.
    const Snapshot before = FilesUnder(folder);
    const ChildResult r = RunTambix(stop.args, options);
    // These are EXPECT and not ASSERT, so one run reports a wrong exit code, screen, explanation
    // and changed file together. The raw text is added because the matchers compare it after it
    // has been split into lines.
    EXPECT_EQ(r.exit_code, stop.exit_code) << r.output << r.errors;
    EXPECT_THAT(r.Lines(), ElementsAreArray(stop.output(dir))) << r.output;
    // The options are passed as spoil left them, so an expected line can repeat a value that was
    // made up there, as the stop with the long RIZUV does.
    EXPECT_THAT(r.ErrorLines(), ElementsAreArray(stop.errors(dir, options))) << r.errors;
    if (!stop.files_may_change) {
      EXPECT_THAT(ChangedFiles(before, FilesUnder(folder)), IsEmpty());
    }
  }

  std::string root_;
  int runs_ = 0;
};

// The host's files writable by the user an unprivileged run has, but for the file named.
void OpenToEveryone(const std::string& dir) {
  // Write access to the folder itself is what creating a file in it needs, apart from the modes of
  // the files. It is given here so that a stop can take away one right and fail on that right
  // alone.
  chmod(dir.c_str(), 0777);
  // One level is enough for a host written flat into dir. A folder in it would lose its search
  // permission with 0666. Since this sets the mode of each entry, a stop has to narrow its chosen
  // file after this call, not before.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    chmod(entry.path().c_str(), 0666);
  }
  // The final slash is cut first, because rfind would otherwise find that one. From
  // "/tmp/t/1/host/" this gives "/tmp/t/1/host" and then "/tmp/t/1", and the last chmod below goes
  // one step further to "/tmp/t". Both need the search bit, or the other user cannot reach the
  // host by its full path.
  std::string parent = dir.substr(0, dir.size() - 1);
  parent = parent.substr(0, parent.rfind('/'));
  chmod(parent.c_str(), 0755);                               // the per-stop folder
  chmod(parent.substr(0, parent.rfind('/')).c_str(), 0755);  // the test's folder
}

TEST_F(DiagnosticsTest, EveryStopExplainsItselfOnStandardError) {
  const std::vector<Stop> stops = {
      {.name = "outside a host",
       .spoil =
           [](const std::string& dir, ChildOptions& o) {
             o.cwd = dir + "../";  // the per-stop folder: no host files there
           },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not initialize subboards!", "I/O Error Code = 2"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         const std::string here = dir.substr(0, dir.size() - 5);
         return {"tambix: CONFIG.QV2 not found: CONFIG.QV2 (" + here +
                     "CONFIG.QV2): not in the current folder; RIZUV is not set; run tambix in the "
                     "host's configuration folder, or set RIZUV to it (without CONFIG.QV2 the "
                     "host's files are looked for in the current folder)",
                 "tambix: cannot open: SUBBOARD.QV2 (" + here +
                     "SUBBOARD.QV2): file not found (code 2, ENOENT): no such file in " + here +
                     ", in upper or lower case",
                 "tambix: could not initialize the subboards: nothing was changed"};
       }},
      {.name = "outside a host, RIZUV names an empty folder",
       .spoil =
           [](const std::string& dir, ChildOptions& o) {
             o.cwd = dir + "../";
             MakeFolders(dir + "../empty");
             o.env["RIZUV"] = dir + "../empty";
           },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not initialize subboards!", "I/O Error Code = 2"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         const std::string here = dir.substr(0, dir.size() - 5);
         return {"tambix: CONFIG.QV2 not found: " + dir + "../empty\\CONFIG.QV2 (" + dir +
                     "../empty/CONFIG.QV2): not in RIZUV's folder, nor in the current folder " +
                     here +
                     "; run tambix in the host's configuration folder, or set RIZUV to it "
                     "(without CONFIG.QV2 the host's files are looked for in the current folder)",
                 "tambix: cannot open: SUBBOARD.QV2 (" + here +
                     "SUBBOARD.QV2): file not found (code 2, ENOENT): no such file in " + here +
                     ", in upper or lower case",
                 "tambix: could not initialize the subboards: nothing was changed"};
       }},
      {.name = "drive C: not mapped",
       .plan =
           [](HostSpec& p) {
             p.config.data_path = "C:\\BBS\\";
             for (auto& area : p.areas) area.dir_path = "C:\\BBS\\";
           },
       .spoil =
           [](const std::string& dir, ChildOptions& o) {
             o.env["RIZUV"] = dir;
             o.cwd = dir + "../";
           },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not initialize subboards!", "I/O Error Code = 3"};
       },
       .errors = [](const std::string&, const ChildOptions&) -> std::vector<std::string> {
         return {
             "tambix: cannot open: C:\\BBS\\SUBBOARD.QV2 (drive C: is not mapped): path not "
             "found (code 3); set TAMBIX_DRIVE_C to the Linux folder that stands for C:\\ "
             "(with TAMBIX_DRIVE_C=/srv/bbs, C:\\BBS\\ is /srv/bbs/BBS/)",
             "tambix: could not initialize the subboards: nothing was changed"};
       }},
      {.name = "drive C: mapped to a relative folder",
       .plan =
           [](HostSpec& p) {
             p.config.data_path = "C:\\BBS\\";
             for (auto& area : p.areas) area.dir_path = "C:\\BBS\\";
           },
       .spoil = [](const std::string&, ChildOptions& o) { o.env["TAMBIX_DRIVE_C"] = "."; },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not initialize subboards!", "I/O Error Code = 3"};
       },
       .errors = [](const std::string&, const ChildOptions&) -> std::vector<std::string> {
         return {
             "tambix: cannot open: C:\\BBS\\SUBBOARD.QV2 (drive C: is not mapped): path not "
             "found (code 3); TAMBIX_DRIVE_C=. is not an absolute folder, which a drive's "
             "mapping must be: set TAMBIX_DRIVE_C to the Linux folder that stands for C:\\ "
             "(with TAMBIX_DRIVE_C=/srv/bbs, C:\\BBS\\ is /srv/bbs/BBS/)",
             "tambix: could not initialize the subboards: nothing was changed"};
       }},
      {.name = "RIZUV longer than a configuration folder may be",
       .spoil =
           [](const std::string& dir, ChildOptions& o) {
             o.env["RIZUV"] = dir + std::string(70, 'x');
             o.cwd = dir + "../";
           },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not initialize subboards!", "I/O Error Code = 2"};
       },
       .errors = [](const std::string& dir, const ChildOptions& o) -> std::vector<std::string> {
         const std::string rizuv = o.env.at("RIZUV"), cut = rizuv.substr(0, 60);
         const std::string here = dir.substr(0, dir.size() - 5);
         return {"tambix: RIZUV is " + std::to_string(rizuv.size()) +
                     " characters long, longer than the 60 a configuration folder may have: "
                     "only " +
                     cut +
                     " was searched; give the configuration a shorter folder (a symbolic link "
                     "will do)",
                 "tambix: CONFIG.QV2 not found: " + cut + "\\CONFIG.QV2 (" + cut +
                     "/CONFIG.QV2): not in RIZUV's folder, nor in the current folder " + here +
                     "; run tambix in the host's configuration folder, or set RIZUV to it "
                     "(without CONFIG.QV2 the host's files are looked for in the current folder)",
                 "tambix: cannot open: SUBBOARD.QV2 (" + here +
                     "SUBBOARD.QV2): file not found (code 2, ENOENT): no such file in " + here +
                     ", in upper or lower case",
                 "tambix: could not initialize the subboards: nothing was changed"};
       }},
      {.name = "an empty data path, run outside the data folder",
       .plan =
           [](HostSpec& p) {
             p.data_path_is_host_folder = false;
             p.config.data_path = "";
           },
       .spoil =
           [](const std::string& dir, ChildOptions& o) {
             o.env["RIZUV"] = dir;
             o.cwd = dir + "../";
           },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not initialize subboards!", "I/O Error Code = 2"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         const std::string here = dir.substr(0, dir.size() - 5);
         return {"tambix: empty data path: " + dir +
                     "CONFIG.QV2: the configuration's data path "
                     "is empty, so the current folder was used",
                 "tambix: cannot open: SUBBOARD.QV2 (" + here +
                     "SUBBOARD.QV2): file not found (code 2, ENOENT): no such file in " + here +
                     ", in upper or lower case",
                 "tambix: could not initialize the subboards: nothing was changed"};
       }},
      {.name = "a data path longer than its field, said on a run that succeeds",
       .spoil =
           [](const std::string& dir, ChildOptions&) {
             Bytes config = ReadFileBytes(dir + "CONFIG.QV2");
             const std::string path = dir + std::string(45 - dir.size(), '/');
             config[config_offset::kDataPath] = 46;
             std::copy(path.begin(), path.end(), config.begin() + config_offset::kDataPath + 1);
             WriteFileBytes(dir + "CONFIG.QV2", config);
           },
       .output = [](const std::string&) -> std::vector<std::string> {
         return Lines(kBanner, {"Searching for JOHN DOE...Found!", "",
                                "Protecting mail at message number 5", "Done!"});
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: CONFIG.QV2 (" + dir +
                 "CONFIG.QV2): the configuration's data path claims 46 characters, more than the "
                 "45 its field holds: only " +
                 dir + std::string(45 - dir.size(), '/') +
                 " was used; set the data path again with the host's CONFIG program"};
       },
       .files_may_change = true},
      {.name = "drive C: mapped to a folder without the host's folder",
       .plan =
           [](HostSpec& p) {
             p.config.data_path = "C:\\BBS\\";
             for (auto& area : p.areas) area.dir_path = "C:\\BBS\\";
           },
       .spoil = [](const std::string& dir,
                   ChildOptions& o) { o.env["TAMBIX_DRIVE_C"] = dir + "nowhere"; },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not initialize subboards!", "I/O Error Code = 3"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {
             "tambix: cannot open: C:\\BBS\\SUBBOARD.QV2 (" + dir +
                 "nowhere/BBS/SUBBOARD.QV2): path not found (code 3, ENOENT): there is no folder " +
                 dir + "nowhere/",
             "tambix: could not initialize the subboards: nothing was changed"};
       }},
      {.name = "MAIL.HDR missing under a mapped drive",
       .plan =
           [](HostSpec& p) {
             p.config.data_path = "C:\\";
             for (auto& area : p.areas) area.dir_path = "C:\\";
             p.write_header_file = false;
           },
       .spoil = [](const std::string& dir, ChildOptions& o) { o.env["TAMBIX_DRIVE_C"] = dir; },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not open MAIL subboard!", "I/O Error Code = 2"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: cannot open: C:\\MAIL.HDR (" + dir +
                     "MAIL.HDR): file not found (code 2, ENOENT): no such file in " + dir +
                     ", in upper or lower case",
                 "tambix: could not open the MAIL subboard: nothing was changed"};
       }},
      {.name = "CONFIG.QV2 of the wrong size",
       .plan = [](HostSpec& p) { p.config.size = 6857; },
       .exit_code = 1,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Version mismatch -- Please run CONFIG program"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: configuration version mismatch: CONFIG.QV2 (" + dir +
                 "CONFIG.QV2): it holds 6857 bytes, a configuration record has 6858; this "
                 "CONFIG.QV2 is not the host's current configuration: run the host's CONFIG "
                 "program, or point RIZUV at the right folder"};
       }},
      {.name = "CONFIG.QV2 of an old version, read through RIZUV",
       .plan = [](HostSpec& p) { p.config.version = 199; },
       .spoil =
           [](const std::string& dir, ChildOptions& o) {
             o.env["RIZUV"] = dir.substr(0, dir.size() - 1);
             o.cwd = dir + "../";
           },
       .exit_code = 1,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Version mismatch -- Please run CONFIG program"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: configuration version mismatch: " + dir.substr(0, dir.size() - 1) +
                 "\\CONFIG.QV2 (" + dir +
                 "CONFIG.QV2): its version field is below 200, the oldest version tambix reads; "
                 "this CONFIG.QV2 is "
                 "not the host's current configuration: run the host's CONFIG program, or point "
                 "RIZUV at the right folder"};
       }},
      {.name = "no MAIL subboard in the directory",
       .plan =
           [](HostSpec& p) {
             p.areas = {{"BULLETIN", ""}, {"GENERAL", ""}};
           },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not open MAIL subboard!"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: cannot open the MAIL subboard: " + dir +
                     "SUBBOARD.QV2: the subboard directory has no area named MAIL; create it with "
                     "the host's CONFIG program",
                 "tambix: could not open the MAIL subboard: nothing was changed"};
       }},
      {.name = "MAIL.HDR not writable for this user",
       .spoil =
           [](const std::string& dir, ChildOptions& o) {
             OpenToEveryone(dir);
             chmod((dir + "MAIL.HDR").c_str(), 0444);
             o.unprivileged = true;
           },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not open MAIL subboard!", "I/O Error Code = 5"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {
             "tambix: cannot open: " + dir +
                 "MAIL.HDR: access denied (code 5, EACCES): user nobody may not read and write it "
                 "(owner root, group root, mode 0444); give nobody read and write access to "
                 "it, or run tambix as a user who has it",
             "tambix: could not open the MAIL subboard: nothing was changed"};
       },
       .needs_root = true},
      // The cache is only a copy: the walk is done, and one line says why it was not renewed.
      {.name = "the index cache's folder not writable for this user",
       .spoil =
           [](const std::string& dir, ChildOptions& o) {
             OpenToEveryone(dir);
             chmod(dir.c_str(), 0755);
             o.unprivileged = true;
           },
       .output = [](const std::string&) -> std::vector<std::string> {
         return Lines(kBanner, {"Searching for JOHN DOE...Found!", "",
                                "Protecting mail at message number 5", "Done!"});
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: cannot renew the index cache: " + dir +
                 "SUBBOARD.SQX: access denied (code 5, EACCES): user nobody may not create files "
                 "in the "
                 "folder " +
                 dir +
                 " (owner root, group root, mode 0755); give nobody write access to that "
                 "folder, or run tambix as a user who has it; SUBBOARD.SQX was left as it was; "
                 "it is only a copy of the directory's index, so the run went on with the index "
                 "read from the directory"};
       },
       .files_may_change = true,  // the walk's flags
       .needs_root = true},
      {.name = "MAIL.MBR not readable for this user",
       .spoil =
           [](const std::string& dir, ChildOptions& o) {
             OpenToEveryone(dir);
             chmod((dir + "MAIL.MBR").c_str(), 0222);
             o.unprivileged = true;
           },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not open MAIL subboard!", "I/O Error Code = 5"};
       },
       // The member file is only read: the right asked for, and the remedy, is reading.
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: cannot open: " + dir +
                     "MAIL.MBR: access denied (code 5, EACCES): user nobody may not read it (owner "
                     "root, "
                     "group root, mode 0222); give nobody read access to it, or run tambix as a "
                     "user who has it",
                 "tambix: could not open the MAIL subboard: nothing was changed"};
       },
       .needs_root = true},
      {.name = "a FIFO in place of MAIL.HDR",
       .spoil =
           [](const std::string& dir, ChildOptions&) {
             std::filesystem::remove(dir + "MAIL.HDR");
             mkfifo((dir + "MAIL.HDR").c_str(), 0666);
           },
       // Refused before it is opened at all, as a folder is: an open alone can act on a
       // device.
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not open MAIL subboard!", "I/O Error Code = 5"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: cannot open: " + dir +
                     "MAIL.HDR: access denied (code 5): not a regular file but a FIFO; put the "
                     "host's file in its place",
                 "tambix: could not open the MAIL subboard: nothing was changed"};
       }},
      // Opened for reading only, a FIFO would block the run until a writer came: it is looked
      // at and refused before any open.
      {.name = "a FIFO in place of MAIL.MBR",
       .spoil =
           [](const std::string& dir, ChildOptions& o) {
             std::filesystem::remove(dir + "MAIL.MBR");
             mkfifo((dir + "MAIL.MBR").c_str(), 0666);
             o.timeout_seconds = 30;
           },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not open MAIL subboard!", "I/O Error Code = 5"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: cannot open: " + dir +
                     "MAIL.MBR: access denied (code 5): not a regular file but a FIFO; put the "
                     "host's file in its place",
                 "tambix: could not open the MAIL subboard: nothing was changed"};
       }},
      {.name = "a folder in place of SUBBOARD.QV2",
       .spoil =
           [](const std::string& dir, ChildOptions&) {
             std::filesystem::remove(dir + "SUBBOARD.QV2");
             MakeFolders(dir + "SUBBOARD.QV2");
           },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not initialize subboards!", "I/O Error Code = 5"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: cannot open: " + dir +
                     "SUBBOARD.QV2: access denied (code 5): not a regular file but a folder; put "
                     "the host's file in its place",
                 "tambix: could not initialize the subboards: nothing was changed"};
       }},
      {.name = "MAIL.HDR shorter than its header block",
       .spoil = [](const std::string& dir,
                   ChildOptions&) { WriteFileBytes(dir + "MAIL.HDR", Bytes(7, 0)); },
       .exit_code = 2,
       .output = [](const std::string& dir) -> std::vector<std::string> {
         return {"READ Error 100 on file " + dir + "MAIL.HDR",
                 "I/O Error Code = 100",
                 kCorruptAdvice[0],
                 kCorruptAdvice[1],
                 kCorruptAdvice[2],
                 kCorruptAdvice[3],
                 ""};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: cannot read: " + dir +
                 "MAIL.HDR: disk read error (code 100): the file ends before the bytes that "
                 "were to be read (it holds 7 bytes); the file is damaged or cut short: repair "
                 "the area or restore it from a backup"};
       }},
      {.name = "MAIL.HDR whose header block gives records of no size",
       .spoil =
           [](const std::string& dir, ChildOptions&) {
             Bytes header = ReadFileBytes(dir + "MAIL.HDR");
             header[2] = header[3] = 0;
             WriteFileBytes(dir + "MAIL.HDR", header);
           },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"Could not open MAIL subboard!", "I/O Error Code = 13"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {
             "tambix: cannot open: " + dir +
                 "MAIL.HDR: its header block gives record size 0 and data offset 8320, which no "
                 "record file has; the file is damaged: repair the area with the host's CONFIG "
                 "program or restore it from a backup",
             "tambix: could not open the MAIL subboard: nothing was changed"};
       }},
      {.name = "directory records too long",
       .plan = [](HostSpec& p) { p.directory.record_size = 200; },
       .exit_code = 66,
       .output = [](const std::string& dir) -> std::vector<std::string> {
         return {"Record size 200 not supported on file " + dir +
                     "SUBBOARD.QV2: its records are 200 bytes long, this program handles 9 to "
                     "160.",
                 "Could not initialize subboards!"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: cannot load the subboard directory: " + dir +
                     "SUBBOARD.QV2: its records are 200 bytes long, this program handles 9 to 160; "
                     "repair the directory with the host's CONFIG program",
                 "tambix: could not initialize the subboards: nothing was changed"};
       }},
      {.name = "a damaged directory tree",
       .plan =
           [](HostSpec& p) {
             p.write_index_cache = false;  // the tree is walked
             p.directory.shape = {.kind = TreeShape::kExplicit, .links = {{0, 99}}, .root = 1};
           },
       .exit_code = 66,
       .output = [](const std::string& dir) -> std::vector<std::string> {
         return {"Damaged tree in file " + dir +
                     "SUBBOARD.QV2: record 1 links to record 99, outside 1 to 4",
                 "Could not initialize subboards!"};
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {
             "tambix: cannot load the subboard directory: " + dir +
                 "SUBBOARD.QV2: Damaged tree in file " + dir +
                 "SUBBOARD.QV2: record 1 links to record 99, outside 1 to 4; repair the directory "
                 "with the host's CONFIG program",
             "tambix: could not initialize the subboards: nothing was changed"};
       }},
      {.name = "a damaged member tree",
       .plan =
           [](HostSpec& p) {
             p.member_file.shape = {.kind = TreeShape::kExplicit, .links = {{99, 99}}, .root = 1};
           },
       .exit_code = 67,
       .output = [](const std::string& dir) -> std::vector<std::string> {
         return Lines(kBanner, {"Searching for JOHN DOE...",
                                "Damaged tree in file " + dir +
                                    "MAIL.MBR: record 1 links to record 99, outside 1 to 3",
                                "Could not find JOHN DOE in member file!",
                                "Perhaps you entered an ALIAS name?"});
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: cannot search the member file: " + dir +
                 "MAIL.MBR: Damaged tree in file " + dir +
                 "MAIL.MBR: record 1 links to record 99, outside 1 to 3; repair the subboard with "
                 "the host's CONFIG program"};
       }},
      {.name = "a MAIL folder too long for a DOS file name",
       .plan =
           [](HostSpec& p) {
             for (auto& area : p.areas) {
               if (area.name == "MAIL") area.dir_path = "C:\\" + std::string(70, 'M') + "\\";
             }
           },
       .exit_code = 66,
       .output = [](const std::string&) -> std::vector<std::string> {
         return {"File name too long: C:\\" + std::string(70, 'M') + "\\MAIL.HDR",
                 "Could not open MAIL subboard!"};
       },
       .errors = [](const std::string&, const ChildOptions&) -> std::vector<std::string> {
         return {
             "tambix: cannot open: the file name C:\\" + std::string(70, 'M') +
                 "\\MAIL.HDR is longer than the 79 characters a DOS file name may have; give the "
                 "subboard a shorter folder in the host's CONFIG program",
             "tambix: could not open the MAIL subboard: nothing was changed"};
       }},
      {.name = "user not in the member file",
       .args = {"P", "nobody"},
       .exit_code = 67,
       .output = [](const std::string&) -> std::vector<std::string> {
         return Lines(kBanner, {"Searching for NOBODY...Could not find NOBODY in member file!",
                                "Perhaps you entered an ALIAS name?"});
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: user not found: " + dir +
                 "MAIL.MBR: no member record is named \"NOBODY\"; give the user's real name as "
                 "the member file holds it (an alias is not found); nothing was changed"};
       }},
      {.name = "unknown mode",
       .args = {"protect", "john", "doe"},
       .exit_code = 64,
       .output = [](const std::string&) { return kSyntax; },
       .errors = [](const std::string&, const ChildOptions&) -> std::vector<std::string> {
         return {
             "tambix: unknown mode \"PROTECT\": the first word must be P (protect) or U "
             "(unprotect); tambix --help shows the syntax; nothing was changed"};
       }},
      {.name = "no words at all",
       .args = {},
       .exit_code = 64,
       .output = [](const std::string&) { return kSyntax; },
       .errors = [](const std::string&, const ChildOptions&) -> std::vector<std::string> {
         return {
             "tambix: no mode given: the first word must be P (protect) or U (unprotect); "
             "tambix --help shows the syntax; nothing was changed"};
       }},
      {.name = "a damaged mail chain",
       .plan =
           [](HostSpec& p) {
             p.loops = {{"JOHN DOE", 99999}};
           },
       .exit_code = 7,
       .output = [](const std::string& dir) -> std::vector<std::string> {
         return Lines(kBanner,
                      {"Searching for JOHN DOE...Found!", "", "Protecting mail at message number 5",
                       "Damaged mail chain: message 5 links to message 99999, outside " + dir +
                           "MAIL.HDR (7 messages).",
                       "The headers before that point were changed; the rest of the chain was "
                       "not."});
       },
       .errors = [](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
         return {"tambix: damaged mail chain: " + dir +
                 "MAIL.HDR: message 5 links to message "
                 "99999, outside " +
                 dir +
                 "MAIL.HDR (7 messages); the headers before that link "
                 "were changed and written, the rest were not; repair the MAIL subboard with "
                 "the host's CONFIG program"};
       },
       .files_may_change = true},
  };
  for (const Stop& stop : stops) Check(stop);
}

// These entries give neither an exit code nor errors, so the defaults of Stop apply: 0 and no line
// on standard error. They go through the same Check as the failures.
TEST_F(DiagnosticsTest, SuccessesWriteNothingToStandardError) {
  const std::vector<Stop> successes = {
      {.name = "--help before any host file is read, in a folder with a broken CONFIG.QV2",
       .plan = [](HostSpec& p) { p.config.size = 100; },
       .args = {"--help"},
       .output = [](const std::string&) { return HelpScreen(); }},
      {.name = "--help outside a host",
       .spoil = [](const std::string& dir, ChildOptions& o) { o.cwd = dir + "../"; },
       .args = {"--help"},
       .output = [](const std::string&) { return HelpScreen(); }},
      {.name = "--version outside a host",
       .spoil = [](const std::string& dir, ChildOptions& o) { o.cwd = dir + "../"; },
       .args = {"--version", "ignored"},
       .output = [](const std::string&) -> std::vector<std::string> { return {"tambix 1.0"}; }},
      // The files a run only reads are opened read-only: reading them is all it asks.
      {.name = "CONFIG.QV2, SUBBOARD.QV2 and MAIL.MBR only readable for this user",
       .spoil =
           [](const std::string& dir, ChildOptions& o) {
             OpenToEveryone(dir);
             for (const char* name : {"CONFIG.QV2", "SUBBOARD.QV2", "MAIL.MBR"}) {
               // Narrowed after OpenToEveryone for the same reason as in the stops above. MAIL.HDR
               // stays writable, since the run has to change its flags, and so does the folder,
               // where the cache is renewed.
               chmod((dir + name).c_str(), 0444);
             }
             o.unprivileged = true;
           },
       .args = {"U", "JOHN", "DOE"},
       .output = [](const std::string&) -> std::vector<std::string> {
         return Lines(kBanner, {"Searching for JOHN DOE...Found!", "",
                                "Unprotecting mail at message number 5", "Done!"});
       },
       .files_may_change = true},  // the index cache is renewed at the end
      {.name = "a protect walk",
       .output = [](const std::string&) -> std::vector<std::string> {
         // With no other field set but files_may_change, this is the plain run: the host from
         // Host(), the default words and the folder of the host as the current one.
         return Lines(kBanner, {"Searching for JOHN DOE...Found!", "",
                                "Protecting mail at message number 5", "Done!"});
       },
       .files_may_change = true},
  };
  for (const Stop& success : successes) Check(success);
}

// A CONFIG.QV2 that exists but may not be read is said on standard error at every end, also
// of a run that succeeds: which file, why, and what the run did instead.
TEST(UnreadableConfigTest, IsSaidAlsoWhenTheRunSucceeds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  TempFolder folder("tambix-noconfig");
  HostSpec host;
  host.members = {{"JOHN DOE", {1, 2}}};
  const HostLayout layout = WriteHost(folder.path(), host);
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
  for (const std::string& file : {layout.header, layout.member, layout.directory}) {
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  }
  ASSERT_EQ(chmod(layout.config.c_str(), 0), 0);
  ChildOptions options;
  options.cwd = layout.dir;
  options.unprivileged = true;
  const ChildResult r = RunTambix({"-n", "P", "JOHN", "DOE"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_THAT(r.ErrorLines(),
              ElementsAre("tambix: cannot open the configuration: CONFIG.QV2 (" + layout.config +
                          "): access denied (code 5, EACCES): user nobody may not read it (owner "
                          "root, group root, mode 0000); give nobody read access to it, or run "
                          "tambix as a user who has it; the run went on without it, as on a "
                          "multinode host, with the host's files in the current folder"));
}

// Too many open files: the screen keeps the host's advice about FILES=, and standard error says
// what to do on Linux. Whichever open meets the limit first, the remedy is the same.
TEST_F(DiagnosticsTest, TooManyOpenFilesNamesTheLimitToRaise) {
  WriteHost(root_, Host());
  bool met = false;
  for (int limit = 4; limit <= 12 && !met; ++limit) {
    ChildOptions options;
    options.cwd = root_;
    options.open_files_limit = limit;
    const ChildResult r = RunTambix({"P", "JOHN", "DOE"}, options);
    if (r.output.find("I/O Error Code = 4\n") == std::string::npos) continue;
    met = true;
    EXPECT_THAT(r.output, ::testing::HasSubstr("Increase the FILES= statement"));
    EXPECT_THAT(r.errors, ::testing::HasSubstr("too many open files (code 4, EMFILE)"));
    EXPECT_THAT(r.errors, ::testing::HasSubstr("raise the open-file limit (ulimit -n)"));
  }
  EXPECT_TRUE(met) << "no open-file limit from 4 to 12 made an open fail with code 4";
}

// EPERM where the mode allows the write: the file's attributes say why, and how to lift them.
TEST_F(DiagnosticsTest, ImmutableOrAppendOnlyHeaderFileIsCalledThat) {
  struct Case {
    const char* attribute;  // for chattr
    const char* words;
  };
  for (const Case& c : {Case{"i", "immutable"}, Case{"a", "append-only"}}) {
    std::string header;
    const Stop stop = {
        .name = c.words,
        .spoil =
            [&](const std::string& dir, ChildOptions&) {
              header = dir + "MAIL.HDR";
              const std::string command =
                  std::string("chattr +") + c.attribute + " " + header + " 2>/dev/null";
              if (std::system(command.c_str()) != 0) header.clear();
            },
        .exit_code = 66,
        .output = [](const std::string&) -> std::vector<std::string> {
          return {"Could not open MAIL subboard!", "I/O Error Code = 5"};
        },
        .errors = [&](const std::string& dir, const ChildOptions&) -> std::vector<std::string> {
          const std::string path = dir + "MAIL.HDR";
          return {
              "tambix: cannot open: " + path + ": access denied (code 5, EPERM): the file is " +
                  c.words + " (its " + c.attribute + " attribute is set), so nobody may change " +
                  (c.attribute[0] == 'i' ? "it" : "what it holds") + ", root included; lsattr " +
                  path + " shows it; chattr -" + c.attribute + " " + path + " lifts it",
              "tambix: could not open the MAIL subboard: nothing was changed"};
        }};
    // Probed first: chattr needs root and a file system that keeps the attribute.
    const std::string probe = root_ + "probe";
    std::ofstream(probe) << "x";
    const std::string command =
        std::string("chattr +") + c.attribute + " " + probe + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
      GTEST_SKIP() << "chattr +" << c.attribute << " is not possible here (needs root and ext4, "
                   << "xfs, btrfs or tmpfs)";
    }
    std::system((std::string("chattr -") + c.attribute + " " + probe).c_str());
    Check(stop);
    ASSERT_FALSE(header.empty());
    std::system((std::string("chattr -") + c.attribute + " " + header).c_str());
  }
}

// The version line carries the version the build was made as.
TEST_F(DiagnosticsTest, VersionLineNamesTheProjectVersion) {
  // No host is written: the run starts in the empty root folder, so the version has to come out
  // without a configuration.
  ChildOptions options;
  options.cwd = root_;
  const ChildResult r = RunTambix({"--version"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.Lines(), ElementsAre("tambix 1.0"));  // the version in CMakeLists.txt
  EXPECT_EQ(r.errors, "");
}

// A full disk, played by a small tmpfs mounted for the test (root only): the index cache
// written at the end of a walk, and at the start of a run that has to rebuild it.
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = MakeTempDir("tambix-full");
    // The user is tested first, so mount is not tried without root. The size of 256k keeps the
    // file system small enough to be filled in a moment, and it is separate from the disk the
    // tests run on.
    if (geteuid() != 0 ||
        mount("tambix-test", mount_.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
      RemoveTree(mount_);
      // The empty path tells TearDown that nothing is mounted. Googletest calls TearDown after a
      // skipped SetUp as well, and it would otherwise try to unmount a folder that is already
      // gone.
      mount_.clear();
      GTEST_SKIP() << "needs root to mount a small tmpfs for a full disk";
    }
  }
  void TearDown() override {
    if (mount_.empty()) return;
    // Unmounting comes first: the files go with the tmpfs, and the folder left below it can then
    // be removed. While it is a mount point it cannot be.
    umount(mount_.c_str());
    RemoveTree(mount_);
  }
  // Fills the file system to its last byte.
  void FillUp() {
    std::ofstream filler(mount_ + "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // The loop ends when a write fails and the stream turns false. Whole blocks take up nearly all
    // the space quickly, and the second file then takes what is left, byte by byte.
    while (filler.write(block.data(), std::streamsize(block.size()))) {
    }
    // Closed before the second file is begun, so that what the stream still holds is written or
    // given up first and the space left is settled.
    filler.close();
    std::ofstream tail(mount_ + "filler2", std::ios::binary);
    while (tail.put('x')) {
    }
  }
  std::string mount_;
};

// The cache is only a copy: a full disk while it is written stops nothing. The walk is done,
// the run ends with 0, the old cache stays as it was, and one line says so.
TEST_F(FullDiskTest, TheIndexCacheThatDoesNotFitIsNamedAndTheWalkIsDone) {
  struct Case {
    const char* name;
    bool fresh_cache;  // true: read at the start, rewritten at the end (MAIL's entry refreshed)
  };
  const std::string dir = mount_ + "host/";
  const std::string cache_line =
      "tambix: cannot write the index cache: " + dir +
      "SUBBOARD.SQX: disk write error (code 101, ENOSPC): the disk is full (or a quota or file "
      "size "
      "limit was reached); free space on the file "
      "system that holds " +
      dir +
      "; SUBBOARD.SQX was left as it was; it is only a copy of the directory's index, so the "
      "run went on with the index read from the directory";
  const std::vector<std::string> walk = {"Searching for JOHN DOE...Found!", "",
                                         "Protecting mail at message number 5", "Done!"};
  const std::vector<Case> cases = {{"at the end of the walk", true},
                                   {"at the start, rebuilding a stale cache", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(dir);
    std::filesystem::remove(mount_ + "filler");
    std::filesystem::remove(mount_ + "filler2");
    HostSpec plan;
    plan.members = {{"JOHN DOE", {3, 7, 5}}};
    plan.write_index_cache = c.fresh_cache;
    const HostLayout layout = WriteHost(dir, plan);
    if (!c.fresh_cache) {  // a stale cache: rebuilt at the start, and again written at the end
      WriteFileBytes(layout.index_cache, IndexCacheBytes({{"OLD", "", 1, 1}}));
      SetFileDosTime(layout.index_cache, DosPackedTime(2020, 1, 1, 12, 0, 0));
    }
    const Bytes cache_before = ReadFileBytes(layout.index_cache);
    const uint32_t stamp_before = FileDosTime(layout.index_cache);
    FillUp();
    ChildOptions options;
    options.cwd = dir;
    const ChildResult r = RunTambix({"P", "JOHN", "DOE"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
    std::vector<std::string> lines = r.Lines();
    ASSERT_GE(lines.size(), kBanner.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(kBanner.size())),
              kBanner);
    lines.erase(lines.begin(), lines.begin() + long(kBanner.size()));
    EXPECT_THAT(lines, ElementsAreArray(walk)) << r.output;
    EXPECT_THAT(r.ErrorLines(), ElementsAre(cache_line)) << r.errors;  // once, at exit 0 too
    EXPECT_EQ(ReadFileBytes(layout.index_cache), cache_before);        // left as it was
    EXPECT_EQ(FileDosTime(layout.index_cache), stamp_before);
    const Bytes headers = ReadFileBytes(layout.header);
    for (int32_t n : {3, 7, 5}) {  // the walk was done
      EXPECT_EQ(ProtectedByte(headers, layout.header_options, n), 1) << n;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_NE(entry.path().extension(), ".TMP") << entry.path();  // no half-written copy
    }
  }
}

}  // namespace
}  // namespace tambix::testing
