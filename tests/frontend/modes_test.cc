// The modes a run's options choose, run in-process on real host files with the options set
// directly: the dry run (every host file left byte for byte and time stamp for time stamp), the
// list, the restore from a list and its refusals, and the summary of -v.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "frontend/frontend.h"
#include "frontend/list_format.h"
#include "frontend/list_reader.h"
#include "frontend/reset.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/host_writer.h"
#include "support/text_lines.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The options of a run, as the command line would give them.
struct Flags {
  bool dry_run = false, list = false, verbose = false;
  std::string restore = {};
};

struct Outcome {
  int exit_code = -1;
  std::string output, errors;
};

// Every file under the host folder: its bytes and its modification time in nanoseconds.
using Snapshot = std::map<std::string, std::pair<Bytes, int64_t>>;
Snapshot Snap(const std::string& dir) {
  Snapshot snapshot;
  for (auto& [path, bytes] : FilesUnder(dir)) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    snapshot[path] = {bytes, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return snapshot;
}

// The lines of the screen from the search line on.
std::vector<std::string> AfterBanner(const std::string& output) {
  const std::vector<std::string> lines = TextLines(output);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("Searching for ", 0) == 0) return {lines.begin() + long(i), lines.end()};
  }
  return lines;
}

class ModesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("tambix-modes"); }
  void TearDown() override {
    ResetProgram();
    RemoveTree(dir_);
  }

  // JOHN DOE's chain 3 -> 7 -> 5 -> 9 holds the bytes 0, 1, 2, 0; ZED has no mail.
  static HostSpec Plan() {
    HostSpec plan;
    plan.members = {{"JOHN DOE", {3, 7, 5, 9}}, {"MARY ANN SMITH", {2, 4}}, {"ZED", {}}};
    plan.header.records = 12;
    plan.header.protected_bytes = {{7, 1}, {5, 2}, {4, 1}};
    plan.write_index_cache = true;
    return plan;
  }
  void Write(HostSpec plan) {
    layout_ = WriteHost(dir_, plan);
    real_header_ = std::filesystem::canonical(layout_.header).string();
  }

  // One run of the program with these options; words as on the command line after them. A
  // refused lock plays another node that holds MAIL.HDR's lock through every retry.
  Outcome RunWith(const Flags& flags, const std::vector<std::string>& words,
                  bool lock_refused = false) {
    ResetProgram();
    Outcome r;
    {
      FakeEnv env;
      env.environment["RIZUV"] = dir_;
      if (lock_refused) {
        env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> {
          if (c.op == FakeEnv::Op::kLock) return dos::kLockViolation;
          return std::nullopt;
        };
      }
      std::vector<std::string> arguments;
      if (flags.dry_run) arguments.push_back("--dry-run");
      if (flags.list) arguments.push_back("--list");
      if (flags.verbose) arguments.push_back("--verbose");
      if (!flags.restore.empty()) arguments.insert(arguments.end(), {"--restore", flags.restore});
      arguments.insert(arguments.end(), words.begin(), words.end());
      r.exit_code = RunProgram([&] { TambixMain(arguments); });
      CloseConfig();
      r.output = env.output;
      r.errors = env.errors;
    }
    return r;
  }
  uint8_t Protected(const Bytes& image, int32_t n) const {
    return ProtectedByte(image, layout_.header_options, n);
  }
  // The messages whose Protected bytes differ between two images of the header file.
  std::vector<int32_t> Changed(const Bytes& before, const Bytes& after) const {
    std::vector<int32_t> changed;
    for (int32_t n = 1; n <= layout_.header_options.records; ++n) {
      if (Protected(before, n) != Protected(after, n)) changed.push_back(n);
    }
    return changed;
  }
  std::string ListFile(const std::string& text) const {
    const std::string path = dir_ + "list.tsv";
    WriteFileBytes(path, Bytes(text.begin(), text.end()));
    return path;
  }

  std::string dir_;
  HostLayout layout_;
  std::string real_header_;
};

// A dry run leaves every host file as it was, index cache included (fresh, stale or missing,
// which a real run would renew), reports the chain, and P or U right after it changes exactly
// the messages it named.
TEST_F(ModesTest, ADryRunWritesNoFileAndNamesWhatTheRunThenChanges) {
  struct Case {
    const char* mode;
    const char* member;
    bool stale_cache;
    std::vector<std::string> report;  // after "Header file: ..."
  };
  const std::vector<Case> cases = {
      {"P",
       "JOHN DOE",
       false,
       {"Messages in the chain: 4 (first 3, last 9)", "Would be protected: 2",
        "Protected already: 2", "Numbers that would change: 3, 9"}},
      {"U",
       "JOHN DOE",
       true,
       {"Messages in the chain: 4 (first 3, last 9)", "Would be unprotected: 2",
        "Unprotected already: 2", "Numbers that would change: 7, 5"}},
      {"P",
       "ZED",
       true,
       {"Messages in the chain: 0", "Would be protected: 0", "Protected already: 0",
        "Numbers that would change: none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.member);
    HostSpec plan = Plan();
    plan.write_index_cache = !c.stale_cache;
    RemoveTree(dir_);
    dir_ = MakeTempDir("tambix-modes");
    Write(plan);
    const Snapshot before = Snap(dir_);
    const Outcome dry = RunWith({.dry_run = true}, {c.mode, c.member});
    EXPECT_EQ(dry.exit_code, 0) << dry.output << dry.errors;
    EXPECT_EQ(Snap(dir_), before);
    std::vector<std::string> expected = {std::string("Searching for ") + c.member + "...Found!", "",
                                         "Dry run: no file was written.",
                                         "Header file: " + real_header_};
    expected.insert(expected.end(), c.report.begin(), c.report.end());
    EXPECT_THAT(AfterBanner(dry.output), ElementsAreArray(expected));
    EXPECT_EQ(dry.errors, "");

    // The numbers the report named, against the messages the real run changes.
    std::vector<int32_t> named;
    std::istringstream numbers(c.report.back().substr(c.report.back().find(": ") + 2));
    for (int32_t n = 0; numbers >> n; numbers.ignore(1)) named.push_back(n);  // "none": none
    std::sort(named.begin(), named.end());
    const Bytes header = ReadFileBytes(layout_.header);
    const Outcome real = RunWith({}, {c.mode, c.member});
    EXPECT_EQ(real.exit_code, 0) << real.output << real.errors;
    EXPECT_EQ(Changed(header, ReadFileBytes(layout_.header)), named);
  }
}

// Twenty numbers are named, the rest counted; a damaged chain is reported as the real run
// reports it, with what a real run would change up to the bad link, and ends with 7.
TEST_F(ModesTest, ADryRunNamesTwentyNumbersAndReportsDamageAsTheRunDoes) {
  HostSpec plan = Plan();
  plan.members = {{"JOHN DOE", Chain::Sequential(1, 25)}, {"LOOP", {30, 31}, {}, 30}};
  plan.header.records = 31;
  plan.header.protected_bytes = {{31, 1}};
  Write(plan);
  const Snapshot before = Snap(dir_);

  const Outcome many = RunWith({.dry_run = true}, {"P", "JOHN", "DOE"});
  EXPECT_EQ(many.exit_code, 0);
  EXPECT_EQ(AfterBanner(many.output).back(),
            "Numbers that would change: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, "
            "17, 18, 19, 20 and 5 more");

  const Outcome loop = RunWith({.dry_run = true}, {"U", "LOOP"});
  EXPECT_EQ(loop.exit_code, kExitDamagedChain);
  const std::vector<std::string> lines = AfterBanner(loop.output);
  ASSERT_GE(lines.size(), 10u) << loop.output;
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 4, lines.begin() + 8),
              ElementsAre("Messages in the chain: 2 (first 30, last 31)", "Would be unprotected: 1",
                          "Unprotected already: 1", "Numbers that would change: 31"));
  EXPECT_THAT(lines[9], HasSubstr("Damaged mail chain"));
  EXPECT_THAT(loop.errors, HasSubstr("damaged mail chain"));
  EXPECT_THAT(loop.errors, HasSubstr("nothing was written (a dry run)"));
  EXPECT_EQ(Snap(dir_), before);
}

// A lock that another node holds through every retry ends a dry run as it ends the real run:
// the LOCK report and exit code 75; there is nothing to report, and no file is written.
TEST_F(ModesTest, ADryRunWithoutTheLockEndsAsTheRunDoes) {
  HostSpec plan = Plan();
  plan.config.node_count = 2;
  Write(plan);
  const Snapshot before = Snap(dir_);
  const Outcome r = RunWith({.dry_run = true, .verbose = true}, {"P", "JOHN", "DOE"}, true);
  EXPECT_EQ(r.exit_code, kExitLockBusy);
  EXPECT_THAT(AfterBanner(r.output), ElementsAre("Searching for JOHN DOE...Found!", "",
                                                 "LOCK Error 33 on file " + layout_.header));
  EXPECT_THAT(r.errors, HasSubstr("cannot lock"));
  EXPECT_EQ(Snap(dir_), before);
}

// The list: a head line with the name and the real path, then every message of the chain with
// its byte, in chain order; no banner, no colour, and no file written.
TEST_F(ModesTest, TheListGivesEveryMessageInChainOrderAndWritesNoFile) {
  HostSpec plan = Plan();
  plan.write_index_cache = false;  // a real run would write it
  Write(plan);
  const Snapshot before = Snap(dir_);
  const Outcome r = RunWith({.list = true}, {"JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(r.output, "# tambix list\tJOHN DOE\t" + real_header_ + "\n3\t0\n7\t1\n5\t2\n9\t0\n");
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(Snap(dir_), before);

  const Outcome none = RunWith({.list = true}, {"ZED"});
  EXPECT_EQ(none.output, "# tambix list\tZED\t" + real_header_ + "\n");
  const Outcome nobody = RunWith({.list = true}, {"NOBODY"});
  EXPECT_EQ(nobody.exit_code, kExitNoUser);
  EXPECT_EQ(nobody.output, "");
  EXPECT_THAT(nobody.errors, HasSubstr("user not found"));
}

// Names and paths keep tabs, line ends and backslashes as \xNN; a list is read back as it was
// written, and anything else is refused with the line that is wrong.
TEST(MailList, ReadsBackWhatItWritesAndRefusesAnythingElse) {
  const MailList list{
      .member = "O\\BRIEN\tX", .header_path = "/srv/b\nbs/MAIL.HDR", .bytes = {{3, 0}, {1, 255}}};
  const std::string text = FormatMailList(list);
  EXPECT_EQ(text, "# tambix list\tO\\x5CBRIEN\\x09X\t/srv/b\\x0Abs/MAIL.HDR\n3\t0\n1\t255\n");
  std::string fault;
  const std::optional<std::vector<MailList>> sections = ParseMailLists(text, &fault);
  ASSERT_TRUE(sections) << fault;
  ASSERT_EQ(sections->size(), 1u);
  const MailList* back = &sections->front();
  EXPECT_EQ(back->member, list.member);
  EXPECT_EQ(back->header_path, list.header_path);
  EXPECT_EQ(back->bytes, list.bytes);

  const std::string head = "# tambix list\tJOHN DOE\t/srv/MAIL.HDR\n";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "line 1"},
      {head + "3\t0", "line 2: the last line has no end"},
      {"# tambix lists\tJOHN DOE\t/srv/MAIL.HDR\n", "line 1"},
      {"# tambix list\tJOHN DOE\n", "line 1"},
      {"# tambix list\t\t/srv/MAIL.HDR\n", "line 1: the member's name"},
      {"# tambix list\tABCDEFGHIJKLMNOPQRSTUVWXYZ\t/srv/MAIL.HDR\n", "line 1: the member's name"},
      {"# tambix list\tJOHN\\x4\t/srv/MAIL.HDR\n", "line 1: the member's name"},
      {"# tambix list\tJOHN DOE\tMAIL.HDR\n", "line 1: the header file"},
      {head + "3\t0\n\n", "line 3"},
      {head + "0\t0\n", "line 2"},
      {head + "-3\t0\n", "line 2"},
      {head + "3\t256\n", "line 2"},
      {head + "3 0\n", "line 2"},
      {head + "3\t0\t1\n", "line 2"},
      {head + "2147483648\t0\n", "line 2"},
      {head + "3\r\t0\n", "line 2"},
      {head + "3\t0\r\r\n", "line 2"},
      {head + "3\t0\n4\t1\n3\t1\n", "line 4: message 3 is listed twice"},
  };
  for (const auto& [bad, where] : refused) {
    SCOPED_TRACE(bad);
    fault.clear();
    EXPECT_FALSE(ParseMailLists(bad, &fault));
    EXPECT_THAT(fault, HasSubstr(where));
  }
}

// The one section of a list that holds one member.
std::optional<MailList> ParseOneList(std::string_view text, std::string* fault) {
  std::optional<std::vector<MailList>> sections = ParseMailLists(text, fault);
  if (!sections || sections->size() != 1) return std::nullopt;
  return sections->front();
}

// The list is UTF-8 text in every locale: a byte of a path that is no part of a UTF-8 character,
// or is a C1 control (9B alone, or U+009B as C2 9B), is \xNN, and UTF-8 letters of a path pass;
// every byte of a member's name above 127 is \xNN (the host's bytes, whatever letters they may
// look like in UTF-8); each field reads back byte for byte. A list written before such bytes
// were escaped reads back too.
TEST(MailList, HoldsUtf8TextInEveryLocaleAndReadsEveryByteBack) {
  struct Case {
    const char* label;
    std::string member, path, field_of_member, field_of_path;
  } cases[] = {
      {"CSI and U+009B",
       "A\x9b"
       "2J",
       "/srv/\xc2\x9b"
       "2J/MAIL.HDR",
       "A\\x9B2J", "/srv/\\xC2\\x9B2J/MAIL.HDR"},
      {"437 letters", "M\x81LLER", "/srv/\x9dSTER/MAIL.HDR", "M\\x81LLER",
       "/srv/\\x9DSTER/MAIL.HDR"},
      {"8-bit letters", "\xe9T\xc9", "/srv/\xff/MAIL.HDR", "\\xE9T\\xC9", "/srv/\\xFF/MAIL.HDR"},
      {"UTF-8 letters", "M\xc3\xbcLLER", "/srv/\xe2\x82\xac/MAIL.HDR", "M\\xC3\\xBCLLER",
       "/srv/\xe2\x82\xac/MAIL.HDR"},
      {"ESC, DEL, backslash", "\x1b[8m\x7f", "/srv/a\\b/MAIL.HDR", "\\x1B[8m\\x7F",
       "/srv/a\\x5Cb/MAIL.HDR"},
      {"a written escape is data", "\\x41", "/srv/MAIL.HDR", "\\x5Cx41", "/srv/MAIL.HDR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text =
        FormatMailList({.member = c.member, .header_path = c.path, .bytes = {{2, 1}}});
    EXPECT_EQ(text, "# tambix list\t" + c.field_of_member + "\t" + c.field_of_path + "\n2\t1\n");
    std::string fault;
    const std::optional<MailList> back = ParseOneList(text, &fault);
    ASSERT_TRUE(back) << fault;
    EXPECT_EQ(back->member, c.member);
    EXPECT_EQ(back->header_path, c.path);
  }
  std::string fault;
  const std::optional<MailList> earlier = ParseOneList(
      "# tambix list\tA\x9b"
      "2J\t/srv/\xc2\x9b/MAIL.HDR\n",
      &fault);
  ASSERT_TRUE(earlier) << fault;
  EXPECT_EQ(earlier->member,
            "A\x9b"
            "2J");
  EXPECT_EQ(earlier->header_path, "/srv/\xc2\x9b/MAIL.HDR");
}

// A listed byte v comes back where the byte is now what P or U leaves from v (1 from 0, 0 from
// anything); an equal byte needs nothing; any other byte, a message gone from the chain and one
// the list does not hold are left as they are and named on standard error; the run ends 0.
TEST_F(ModesTest, RestoreGivesBackWhatPOrULeftAndNamesWhatItLeaves) {
  HostSpec plan = Plan();
  // Now: message  3   7   5   9  11 ; listed: 3 0, 7 0, 5 2, 9 2, 8 1 (8 left the chain), 11
  // joined the chain after the list.
  plan.members = {{"JOHN DOE", {3, 7, 5, 9, 11}}, {"ZED", {}}};
  plan.header.protected_bytes = {{3, 1}, {7, 5}, {5, 0}, {9, 2}, {8, 1}, {11, 1}};
  Write(plan);
  const std::string list =
      ListFile("# tambix list\tJOHN DOE\t" + real_header_ + "\n3\t0\n7\t0\n5\t2\n9\t2\n8\t1\n");
  const Bytes before = ReadFileBytes(layout_.header);
  const Outcome r = RunWith({.verbose = true, .restore = list}, {});
  EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
  EXPECT_THAT(AfterBanner(r.output), ElementsAre("Searching for JOHN DOE...Found!", "",
                                                 "Restoring mail at message number 11", "Done!"));
  const Bytes after = ReadFileBytes(layout_.header);
  EXPECT_THAT(ForeignDifferences(before, after, layout_.header_options), IsEmpty());
  EXPECT_EQ(Changed(before, after), (std::vector<int32_t>{3, 5}));
  EXPECT_EQ(Protected(after, 3), 0);
  EXPECT_EQ(Protected(after, 5), 2);
  EXPECT_THAT(
      TextLines(r.errors),
      ElementsAre("tambix: restored 2 of JOHN DOE's 5 messages in " + real_header_ +
                      " (1 was as listed already, 2 were left alone, 1 was no longer in the "
                      "chain)",
                  "tambix: message 7 left as it is: its protected byte is 5, listed as 0, and "
                  "neither P nor U leaves 5 from 0: someone else set it",
                  "tambix: message 11 left as it is: it is in JOHN DOE's chain but not in the "
                  "list (it came after the list was made)",
                  "tambix: message 8 not restored: it is in the list but no longer in JOHN "
                  "DOE's chain"));

  // A dry run of the same restore, on the host as it was, reports it and writes nothing.
  WriteHost(dir_, plan);
  const Snapshot fresh = Snap(dir_);
  const Outcome dry = RunWith({.dry_run = true, .restore = list}, {});
  EXPECT_EQ(dry.exit_code, 0);
  EXPECT_EQ(Snap(dir_), fresh);
  EXPECT_THAT(
      AfterBanner(dry.output),
      ElementsAre("Searching for JOHN DOE...Found!", "", "Dry run: no file was written.",
                  "Header file: " + real_header_, "Messages in the chain: 5 (first 3, last 11)",
                  "Would be restored: 2", "As listed already: 1", "Left as they are: 2",
                  "Listed but no longer in the chain: 1", "Numbers that would change: 3, 5"));
}

// A list that does not parse, names another member or another header file changes nothing (not
// even the index cache) and ends with 65; a list that cannot be read ends with 66.
TEST_F(ModesTest, RestoreRefusesAListThatIsNotThisHostsAndChangesNothing) {
  HostSpec plan = Plan();
  plan.write_index_cache = false;  // a run that goes on renews it
  plan.header.protected_bytes = {};
  Write(plan);
  const std::string other_host = MakeTempDir("tambix-other");
  WriteHost(other_host, plan);
  const std::string other_header = std::filesystem::canonical(other_host + "MAIL.HDR").string();
  struct Case {
    std::string text;  // empty: no list file at all
    int exit_code;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"# tambix list\tJOHN DOE\t" + real_header_ + "\n3\tx\n", kExitDataError, "line 2"},
      {"# tambix list\tJANE ROE\t" + real_header_ + "\n3\t0\n", kExitDataError, "JANE ROE"},
      {"# tambix list\tJohn Doe\t" + real_header_ + "\n3\t0\n", kExitDataError, "John Doe"},
      {"# tambix list\tJOHN DOE\t" + other_header + "\n3\t0\n", kExitDataError, other_header},
      // This host's path with \x00 and more after it: every call would cut the path there.
      {"# tambix list\tJOHN DOE\t" + real_header_ + "\\x00junk\n3\t0\n", kExitDataError,
       "line 1: the header file's path holds a NUL byte"},
      {"", kExitNoInput, "cannot read the list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string list = c.text.empty() ? dir_ + "missing.tsv" : ListFile(c.text);
    const Snapshot before = Snap(dir_);
    const Outcome r = RunWith({.restore = list}, {});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output << r.errors;
    EXPECT_EQ(Snap(dir_), before);
    EXPECT_THAT(r.errors, HasSubstr(c.why));
    EXPECT_THAT(r.errors, HasSubstr("nothing was changed"));
  }
  RemoveTree(other_host);
}

// -v: one summary on standard error after the run, in the form of each mode.
TEST_F(ModesTest, VerboseSaysOneSummaryInTheFormOfEachMode) {
  struct Case {
    Flags options;
    std::vector<std::string> words;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {{.verbose = true},
       {"P", "JOHN", "DOE"},
       "protected 2 of JOHN DOE's 4 messages in %H (2 were protected already)"},
      {{.verbose = true},
       {"U", "MARY", "ANN", "SMITH"},
       "unprotected 1 of MARY ANN SMITH's 2 messages in %H (1 was unprotected already)"},
      {{.dry_run = true, .verbose = true},
       {"U", "JOHN", "DOE"},
       "dry run: would unprotect 2 of JOHN DOE's 4 messages in %H (2 were unprotected already)"},
      {{.list = true, .verbose = true}, {"JOHN", "DOE"}, "listed JOHN DOE's 4 messages in %H"},
      {{.verbose = true},
       {"P", "ZED"},
       "protected 0 of ZED's 0 messages in %H (0 were protected already)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    Write(Plan());
    std::string summary = c.summary;
    summary.replace(summary.find("%H"), 2, real_header_);
    const Outcome r = RunWith(c.options, c.words);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.errors, "tambix: " + summary + "\n");
  }
  // Without -v nothing is said on standard error; the screen is the host's.
  Write(Plan());
  const Outcome quiet = RunWith({}, {"P", "JOHN", "DOE"});
  EXPECT_EQ(quiet.errors, "");
  EXPECT_THAT(AfterBanner(quiet.output),
              ElementsAre("Searching for JOHN DOE...Found!", "",
                          "Protecting mail at message number 9", "Done!"));
}

}  // namespace
}  // namespace tambix::testing
