// The built program, run as a sysop runs it, on hosts written byte-exactly by the host writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_lock.h"
#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kTitle = "TAMBIX v1.0, Mail Protection Toggle for QV";

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("tambix-e2e"); }
  void TearDown() override { RemoveTree(dir_); }

  static HostSpec DefaultHost() {
    HostSpec plan;
    plan.members = {{"ALICE BROWN", Chain::Sequential(20, 2)},
                    {"JOHN DOE", {3, 7, 5}},
                    {"MARY ANN SMITH", Chain::Reversed(19, 8)},
                    {"ZED", {}}};
    return plan;
  }
  HostLayout Write(const HostSpec& plan) {
    layout_ = WriteHost(dir_, plan);
    return layout_;
  }
  // A case of a table: the default host, spoilt by `plan` when given, in a folder of its own.
  void WriteFresh(const std::function<void(HostSpec&)>& plan) {
    RemoveTree(dir_);
    dir_ = MakeTempDir("tambix-e2e");
    HostSpec host = DefaultHost();
    if (plan) plan(host);
    Write(host);
  }
  ChildResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                  std::string cwd = "") {
    ChildOptions options;
    options.cwd = cwd.empty() ? dir_ : cwd;
    options.env = std::move(env);
    return RunTambix(args, options);
  }
  Bytes HeaderBytes() const { return ReadFileBytes(layout_.header); }
  uint8_t Protected(const Bytes& file, int32_t n) const {
    return ProtectedByte(file, layout_.header_options, n);
  }

  std::string dir_;
  HostLayout layout_;
};

// The lines after the banner: from the search line on.
std::vector<std::string> AfterBanner(const ChildResult& result) {
  std::vector<std::string> lines = result.Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("Searching for ", 0) == 0) {
      return std::vector<std::string>(lines.begin() + long(i), lines.end());
    }
  }
  return lines;
}

TEST_F(RunTest, WrongModeShowsTheSyntaxScreen) {
  Write(DefaultHost());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"PROTECT", "JOHN", "DOE"}, {"X"}, {"pu"}}) {
    SCOPED_TRACE(args.empty() ? "(no words)" : args[0]);
    const ChildResult r = Run(args);
    EXPECT_EQ(r.exit_code, 64);
    const auto lines = r.Lines();
    ASSERT_EQ(lines.size(), 9u) << r.output;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], kTitle);
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "Syntax: TAMBIX <P|U> <User Name>");
    EXPECT_EQ(lines[6], "   P = Protect messages");
    EXPECT_EQ(lines[7], "   U = Unprotect messages");
    EXPECT_EQ(lines[8], "   User name must be REAL name");
  }
}

TEST_F(RunTest, WithoutAHostTheDirectoryCannotBeLoaded) {
  const ChildResult r = Run({"P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 66);
  EXPECT_THAT(r.Lines(), ElementsAre("Could not initialize subboards!", "I/O Error Code = 2"));
}

// tambix with no word at all asks what it takes: the syntax screen and 64 also where there is
// no host, as in one, and no host file is looked for.
TEST_F(RunTest, NoWordAtAllShowsTheSyntaxScreenWithoutAHost) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"", " \t"}}) {
    SCOPED_TRACE(args.size());
    const ChildResult r = Run(args);
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_EQ(r.output, "\n" + std::string(kTitle) +
                            "\nProtects or unprotects every message in a user's mail\n"
                            "Works beside running nodes, under the host's own lock\n\n"
                            "Syntax: TAMBIX <P|U> <User Name>\n   P = Protect messages\n"
                            "   U = Unprotect messages\n   User name must be REAL name\n");
    EXPECT_THAT(r.errors, HasSubstr("tambix: no mode given"));
    EXPECT_THAT(r.errors, Not(HasSubstr("subboards")));
  }
}

TEST_F(RunTest, MailSubboardMissing) {
  HostSpec without_mail = DefaultHost();
  without_mail.areas = {{"BULLETIN", ""}, {"GENERAL", ""}};
  Write(without_mail);
  ChildResult r = Run({"P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 66);
  EXPECT_THAT(r.Lines(), ElementsAre("Could not open MAIL subboard!"));

  RemoveTree(dir_);
  dir_ = MakeTempDir("tambix-e2e");
  HostSpec without_header = DefaultHost();
  without_header.write_header_file = false;
  Write(without_header);
  r = Run({"P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 66);
  EXPECT_THAT(r.Lines(), ElementsAre("Could not open MAIL subboard!", "I/O Error Code = 2"));
}

TEST_F(RunTest, UserNotInMemberFile) {
  Write(DefaultHost());
  const Bytes before = HeaderBytes();
  ChildResult r = Run({"P", "nobody"});
  EXPECT_EQ(r.exit_code, 67);
  EXPECT_THAT(AfterBanner(r),
              ElementsAre("Searching for NOBODY...Could not find NOBODY in member file!",
                          "Perhaps you entered an ALIAS name?"));
  r = Run({"U"});
  EXPECT_EQ(r.exit_code, 67);
  EXPECT_THAT(AfterBanner(r), ElementsAre("Searching for ...Could not find  in member file!",
                                          "Perhaps you entered an ALIAS name?"));
  EXPECT_EQ(HeaderBytes(), before);
}

struct WalkCase {
  const char* mode;
  std::vector<int32_t> chain;
  uint8_t initial;
  uint8_t expected;
};

TEST_F(RunTest, WalksChangeOnlyTheProtectedBytesOfTheChain) {
  const std::vector<WalkCase> cases = {
      {"P", {9}, 0, 1},       {"p", {3, 7, 5}, 0, 1}, {"P", Chain::Shuffled(1, 60, 7), 0, 1},
      {"P", {3, 7, 5}, 2, 2}, {"U", {3, 7, 5}, 2, 0}, {"u", Chain::Sequential(1, 60), 1, 0},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " chain of " + std::to_string(c.chain.size()));
    RemoveTree(dir_);
    dir_ = MakeTempDir("tambix-e2e");
    HostSpec plan;
    plan.members = {{"ALICE", {61, 62}}, {"JOHN DOE", c.chain}, {"ZED", {63}}};
    plan.header.initial_protected = c.initial;
    Write(plan);
    const Bytes before = HeaderBytes();

    const ChildResult r = Run({c.mode, "john", "doe"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const bool protect = c.mode[0] == 'P' || c.mode[0] == 'p';
    EXPECT_THAT(AfterBanner(r),
                ElementsAre("Searching for JOHN DOE...Found!", "",
                            std::string(protect ? "Protecting" : "Unprotecting") +
                                " mail at message number " + std::to_string(c.chain.back()),
                            "Done!"));
    const Bytes after = HeaderBytes();
    EXPECT_THAT(ForeignDifferences(before, after, layout_.header_options), ::testing::IsEmpty());
    for (int32_t n = 1; n <= 63; ++n) {
      const bool in_chain = std::find(c.chain.begin(), c.chain.end(), n) != c.chain.end();
      EXPECT_EQ(Protected(after, n), in_chain ? c.expected : c.initial) << "message " << n;
    }
  }
}

TEST_F(RunTest, AnAlreadyProtectedChainIsLeftByteForByte) {
  HostSpec plan = DefaultHost();
  plan.header.initial_protected = 1;
  Write(plan);
  const Bytes before = HeaderBytes();
  EXPECT_EQ(Run({"P", "JOHN", "DOE"}).exit_code, 0);
  EXPECT_EQ(HeaderBytes(), before);
}

TEST_F(RunTest, WalkRunsWithoutConfigurationAndThroughRizuv) {
  HostSpec plan = DefaultHost();
  plan.write_config = false;
  Write(plan);
  ChildResult r = Run({"P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(Protected(HeaderBytes(), 7), 1);

  RemoveTree(dir_);
  dir_ = MakeTempDir("tambix-e2e");
  Write(DefaultHost());
  const std::string elsewhere = MakeTempDir("tambix-cwd");
  std::string rizuv = dir_;
  rizuv.pop_back();  // without its trailing separator
  r = Run({"U", "JOHN", "DOE"}, {{"RIZUV", rizuv}}, elsewhere);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(AfterBanner(r), ::testing::Contains("Done!"));
  RemoveTree(elsewhere);
}

TEST_F(RunTest, ConfigurationOfTheWrongSizeOrVersionStops) {
  for (const auto& [size, version] :
       {std::pair<size_t, int16_t>{6857, 200}, {6859, 200}, {6858, 199}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes, version " + std::to_string(version));
    HostSpec plan = DefaultHost();
    plan.config.size = size;
    plan.config.version = version;
    Write(plan);
    const Bytes before = HeaderBytes();
    const ChildResult r = Run({"P", "JOHN", "DOE"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.Lines(), ElementsAre("Version mismatch -- Please run CONFIG program"));
    EXPECT_EQ(HeaderBytes(), before);
  }
}

TEST_F(RunTest, HeaderFileShorterThanItsHeaderBlock) {
  Write(DefaultHost());
  WriteFileBytes(layout_.header, Bytes(7, 0));
  const ChildResult r = Run({"P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(
      r.Lines(),
      ElementsAre("READ Error 100 on file " + layout_.header, "I/O Error Code = 100",
                  "This error usually indicates that a data file is corrupt. If the error occured",
                  "on a message subboard or file area, use the CONFIG program to repair the area.",
                  "If it occured on the User or Alias file, run User/Balance. If you cannot",
                  "resolve the problem, try restoring the affected files from your last backup.",
                  ""));
}

// Every way a run ends, and the exit code a script sees. The stops that changed nothing were 0
// once; they take the codes of sysexits.h now, and their last line on standard error says that
// nothing was changed. Timing method 3 (no known clock) makes the lock's retries immediate.
struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::function<void(HostSpec&)> plan = {};  // spoils the default host
  bool lock_held = false;       // another process holds the header file's lock throughout
  const char* error_part = "";  // a piece of standard error's last line
};

TEST_F(RunTest, ExitCodesTellAScriptWhatHappened) {
  const auto without_mail = [](HostSpec& h) { h.areas = {{"BULLETIN", ""}}; };
  const auto multinode = [](HostSpec& h) {
    h.config.node_count = 2;
    h.config.timing_method = 3;
  };
  const std::vector<ExitCase> cases = {
      {"done", {"P", "JOHN", "DOE"}, 0},
      {"--help", {"--help"}, 0},
      {"--version", {"--version"}, 0},
      {"no words", {}, 64, {}, false, "nothing was changed"},
      {"unknown mode", {"X", "JOHN"}, 64, {}, false, "nothing was changed"},
      {"no subboards",
       {"P", "JOHN", "DOE"},
       66,
       [](HostSpec& h) { h.config.data_path = "/nonexistent/"; },
       false,
       "could not initialize the subboards: nothing was changed"},
      {"no MAIL",
       {"P", "JOHN", "DOE"},
       66,
       without_mail,
       false,
       "could not open the MAIL subboard: nothing was changed"},
      {"no header file",
       {"P", "JOHN", "DOE"},
       66,
       [](HostSpec& h) { h.write_header_file = false; },
       false,
       "could not open the MAIL subboard: nothing was changed"},
      {"unknown user", {"P", "NOBODY"}, 67, {}, false, "nothing was changed"},
      {"empty name", {"U"}, 67, {}, false, "nothing was changed"},
      {"lock held", {"P", "JOHN", "DOE"}, 75, multinode, true, "nothing was changed"},
      {"version mismatch", {"P", "JOHN", "DOE"}, 1, [](HostSpec& h) { h.config.version = 199; }},
      {"damaged chain",
       {"P", "JOHN", "DOE"},
       7,
       [](HostSpec& h) {
         h.loops = {{"JOHN DOE", 3}};
       }},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFresh(c.plan);
    std::optional<ChildLock> other_node;
    if (c.lock_held) other_node.emplace(layout_.header, 0, 12, LockKind::kPosix, true);
    const ChildResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.output << r.errors;
    if (*c.error_part != '\0') {
      ASSERT_FALSE(r.ErrorLines().empty());
      EXPECT_THAT(r.ErrorLines().back(), HasSubstr(c.error_part));
    }
  }
}

// Names from the host's files reach standard output and standard error as data: an escape
// sequence in MAIL's folder, in a folder too long for a DOS name and in the name of an area
// above record 65535 shows as \x1B, and no ESC byte reaches either stream.
TEST_F(RunTest, EscapeSequencesInHostNamesReachNoStream) {
  const std::string esc = "\x1b[2J\x1b[8m";
  const auto mail_folder = [](const std::string& folder) {
    return [folder](HostSpec& h) {
      for (AreaSpec& area : h.areas) {
        if (area.name == "MAIL") area.dir_path = folder;
      }
    };
  };
  const struct {
    const char* name;
    std::function<void(HostSpec&)> plan;
    const char* shown_in;  // the stream that shows the name: "output" or "errors"
  } cases[] = {
      {"MAIL's folder", mail_folder(esc + "HIDDEN\\"), "errors"},
      {"an over-long folder", mail_folder("C:\\" + esc + std::string(66, 'M') + "\\"), "output"},
      {"an area above record 65535", {}, "errors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFresh(c.plan);
    if (!c.plan) {
      // MAIL (record 1) is the root; its right link leads to record 65536, which the index
      // cannot hold: the line that names the areas left out names it.
      constexpr uint16_t kSize = 30;
      Bytes image = DataFileHeaderBytes(kSize, 24);
      image.resize(24 + size_t(65536) * kSize, 0);
      const std::string far = esc + "X";
      auto put = [](uint8_t* p, int32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = uint8_t(uint32_t(v) >> (8 * i));
      };
      auto area = [&](int32_t n, const std::string& name, int32_t right) {
        uint8_t* r = &image[24 + size_t(n - 1) * kSize];
        put(r + 5, right);
        r[17] = uint8_t(name.size());
        std::copy(name.begin(), name.end(), r + 18);
      };
      area(1, "MAIL", 65536);
      area(65536, far, 0);
      put(&image[12], 1);  // root
      put(&image[20], 2);  // count
      WriteFileBytes(layout_.directory, image);
    }
    const ChildResult r = Run({"P", "JOHN", "DOE"});
    const std::string& shown = std::string(c.shown_in) == "output" ? r.output : r.errors;
    EXPECT_THAT(shown, HasSubstr("\\x1B[2J\\x1B[8m")) << r.output << r.errors;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
    EXPECT_EQ(r.errors.find('\x1b'), std::string::npos) << r.errors;
  }
}

TEST_F(RunTest, MultinodeWalkTakesTheRealLock) {
  HostSpec plan = DefaultHost();
  plan.config.node_count = 2;
  Write(plan);
  const Bytes before = HeaderBytes();
  {
    ChildLock other_node(layout_.header, 0, 12, LockKind::kPosix, /*wait=*/true);
    ASSERT_TRUE(other_node.held());
    const ChildResult r = Run({"P", "JOHN", "DOE"});
    EXPECT_EQ(r.exit_code, 75);
    EXPECT_THAT(AfterBanner(r),
                ElementsAre("Searching for JOHN DOE...Found!", "",
                            "LOCK Error 33 on file " + layout_.header, "", "Done!"));
    EXPECT_THAT(r.ErrorLines(),
                ElementsAre("tambix: " + layout_.header + " is locked, held by process " +
                                std::to_string(other_node.pid()) +
                                " (test_e2e); trying again for up to 23 s (Ctrl-C stops)",
                            "tambix: cannot lock: " + layout_.header +
                                ": lock violation (code 33, EAGAIN): the lock is held by process " +
                                std::to_string(other_node.pid()) +
                                " (test_e2e); nothing was changed; run tambix again when it is "
                                "released"));
    EXPECT_EQ(HeaderBytes(), before);
  }
  const ChildResult r = Run({"P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(Protected(HeaderBytes(), 5), 1);
}

// Run from the data folder of a 4-node host whose CONFIG.QV2 lies one folder up, out of reach:
// nothing says that no other node is at work, so the header file is locked as on a multinode
// host, and a lock held by another process is waited for through the whole retry series.
TEST_F(RunTest, WithoutAConfigurationTheWalkTakesTheLockAsOnAMultinodeHost) {
  const std::string data = dir_ + "DATA/";
  HostSpec plan = DefaultHost();
  plan.write_config = false;
  plan.write_index_cache = true;  // a fresh cache, which the run writes back unchanged
  for (AreaSpec& area : plan.areas) {
    if (area.name == "MAIL") {
      area.attr_byte = plan.header.attr_byte;
      area.attr_set = plan.header.attr_set;
    }
  }
  layout_ = WriteHost(data, plan);
  ConfigSpec config;
  config.node_count = 4;
  config.data_path = data;
  WriteConfig(dir_ + "CONFIG.QV2", config);
  const std::map<std::string, Bytes> before = FilesUnder(dir_);
  {
    ChildLock other_node(layout_.header, 0, 12, LockKind::kPosix, /*wait=*/true);
    ASSERT_TRUE(other_node.held());
    const auto start = std::chrono::steady_clock::now();
    const ChildResult r = Run({"P", "JOHN", "DOE"}, {}, data);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 75) << r.output;
    EXPECT_THAT(AfterBanner(r),
                ElementsAre("Searching for JOHN DOE...Found!", "",
                            "LOCK Error 33 on file " + layout_.header, "", "Done!"));
    EXPECT_GT(waited, 20.0);  // 46 attempts, 9 ticks apart: about 23 seconds
    EXPECT_EQ(FilesUnder(dir_), before);
  }
  const ChildResult r = Run({"P", "JOHN", "DOE"}, {}, data);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(AfterBanner(r), ElementsAre("Searching for JOHN DOE...Found!", "",
                                          "Protecting mail at message number 5", "Done!"));
  const Bytes after = HeaderBytes();
  for (int32_t n : {3, 7, 5}) EXPECT_EQ(Protected(after, n), 1) << n;
}

// In a header file of more than 4 GiB (sparse here), message 16777226 of 256-byte records at
// data offset 652 would lie, in 32-bit arithmetic, exactly on message 10. A link to it is a
// link outside the file: the damage report, exit code 7, and message 10 left alone.
TEST_F(RunTest, ALinkPastWhat32BitPositionsAddressIsDamageNotAnotherMessage) {
  HostSpec plan = DefaultHost();
  plan.members[1].chain = {2, 50};
  plan.loops = {{"JOHN DOE", 16777226}};
  plan.header.data_offset = 652;
  plan.header.records = 100;
  Write(plan);
  const int64_t end = HeaderRecordOffset(layout_.header_options, 101);
  const Bytes before = HeaderBytes();
  std::error_code error;
  std::filesystem::resize_file(
      layout_.header, uintmax_t(HeaderRecordOffset(layout_.header_options, 16777227)), error);
  if (error) GTEST_SKIP() << "no sparse file of more than 4 GiB here: " << error;
  const ChildResult r = Run({"P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 7) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Damaged mail chain: message 50 links to message 16777226, "
                                  "outside " +
                                  layout_.header));
  Bytes after(static_cast<size_t>(end));  // the records as written; the rest of the file is a hole
  std::ifstream in(layout_.header, std::ios::binary);
  in.read(reinterpret_cast<char*>(after.data()), std::streamsize(after.size()));
  ASSERT_TRUE(in.good());
  EXPECT_THAT(ForeignDifferences(before, after, layout_.header_options), ::testing::IsEmpty());
  EXPECT_EQ(Protected(after, 2), 1);
  EXPECT_EQ(Protected(after, 50), 1);
  EXPECT_EQ(Protected(after, 10), 0);
}

TEST_F(RunTest, DamagedChainsStopWithoutTouchingTheBadLink) {
  struct Damage {
    std::vector<int32_t> chain;
    int32_t loop_to;  // 0: the chain ends at the file's end instead
    std::vector<int32_t> changed;
  };
  // 3 -> 7 -> 5 -> back to 7: 3, 7, 5 are changed, then the walk stops.
  // 3 -> 7 -> 99999: 3 and 7 are changed.
  for (const Damage& d : {Damage{{3, 7, 5}, 7, {3, 7, 5}}, Damage{{3, 7}, 99999, {3, 7}},
                          Damage{{3, 7}, -4, {3, 7}}}) {
    SCOPED_TRACE("loop to " + std::to_string(d.loop_to));
    RemoveTree(dir_);
    dir_ = MakeTempDir("tambix-e2e");
    HostSpec plan = DefaultHost();
    plan.members[1].chain = d.chain;
    plan.loops = {{"JOHN DOE", d.loop_to}};
    Write(plan);
    const Bytes before = HeaderBytes();
    const ChildResult r = Run({"P", "JOHN", "DOE"});
    EXPECT_EQ(r.exit_code, 7) << r.output;
    EXPECT_THAT(r.output,
                HasSubstr("Damaged mail chain: message " + std::to_string(d.chain.back()) +
                          " links to message " + std::to_string(d.loop_to)));
    const Bytes after = HeaderBytes();
    EXPECT_THAT(ForeignDifferences(before, after, layout_.header_options), ::testing::IsEmpty());
    for (int32_t n : d.changed) EXPECT_EQ(Protected(after, n), 1) << n;
  }
}

TEST_F(RunTest, MemberWithoutMessages) {
  HostSpec plan = DefaultHost();
  plan.members[1].first_message = 0;
  Write(plan);
  const Bytes before = HeaderBytes();
  const ChildResult r = Run({"P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(AfterBanner(r),
              ElementsAre("Searching for JOHN DOE...Found!", "",
                          "There are no messages in the mail chain of JOHN DOE.", "", "Done!"));
  EXPECT_EQ(HeaderBytes(), before);
}

TEST_F(RunTest, LowerCaseFileNamesAndDriveLetters) {
  const std::string host = dir_ + "bbs/";
  HostSpec plan = DefaultHost();
  plan.config.data_path = "C:\\BBS\\";
  for (auto& area : plan.areas) area.dir_path = "C:\\BBS\\";
  layout_ = WriteHost(host, plan);
  for (const auto& entry : std::filesystem::directory_iterator(host)) {
    std::string lower = entry.path().filename().string();
    for (char& ch : lower) ch = char(std::tolower(ch));
    std::filesystem::rename(entry.path(), host + lower);
  }
  layout_.header = host + "mail.hdr";
  std::string drive = dir_;
  drive.pop_back();
  const ChildResult r = Run({"P", "JOHN", "DOE"}, {{"TAMBIX_DRIVE_C", drive}}, host);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(Protected(HeaderBytes(), 7), 1);

  // The host's own names appear in messages.
  WriteFileBytes(host + "mail.hdr", Bytes(5, 0));
  const ChildResult failed = Run({"P", "JOHN", "DOE"}, {{"TAMBIX_DRIVE_C", drive}}, host);
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_THAT(failed.output, HasSubstr("READ Error 100 on file C:\\BBS\\MAIL.HDR"));
}

TEST_F(RunTest, TerminalSeesColoursAndTheNumberRewrittenInPlace) {
  Write(DefaultHost());
  ChildOptions options;
  options.cwd = dir_;
  options.on_pty = true;
  const ChildResult r = RunTambix({"P", "MARY", "ANN", "SMITH"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("\x1b[2J"));                            // the screen is cleared
  EXPECT_THAT(r.output, HasSubstr(std::string("\x1b[25;93m") + kTitle));  // yellow title
  EXPECT_THAT(r.output, HasSubstr("\x1b[25;31m"));                        // red message numbers
  // The number in red after the label; the terminal is shown the chain's last one (12) before
  // the line ends (what it shows of the others depends on the time; see terminal_test.cc).
  EXPECT_THAT(r.output, HasSubstr("message number \x1b[25;31m"));
  EXPECT_THAT(r.output, HasSubstr("12\r\n"));
  EXPECT_THAT(r.output, HasSubstr("Done!"));
}

}  // namespace
}  // namespace tambix::testing
