// The built program over many members in one run, as a sysop's script uses it: the whole base
// listed, protected and given back; the names of a file with one that is missing; --all that
// asks for --yes; the report of the demo host; quiet runs; and JSON read back by a parser. The
// host is a multinode one, so every member's walk takes the real region lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_lock.h"
#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

void WriteText(const std::string& path, const std::string& text) {
  WriteFileBytes(path, Bytes(text.begin(), text.end()));
}

std::string ReadText(const std::string& path) {
  const Bytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// The lines of text that begin with prefix.
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

class MembersRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("tambix-members");
    files_ = MakeTempDir("tambix-members-files");
  }
  void TearDown() override {
    RemoveTree(dir_);
    RemoveTree(files_);
  }

  // ALICE BROWN 1 -> 2 (bytes 0, 0), JOHN DOE 3 -> 7 -> 5 (0, 1, 2), MARY ANN SMITH 4 -> 6
  // (1, 0), ZED without mail; M\x81LLER (MüLLER in code page 437) 8 (0).
  void Write(std::vector<std::pair<std::string, int32_t>> loops = {}) {
    HostSpec plan;
    plan.config.node_count = 2;
    plan.members = {{"JOHN DOE", {3, 7, 5}},
                    {"ALICE BROWN", {1, 2}},
                    {"MARY ANN SMITH", {4, 6}},
                    {"ZED", {}},
                    {"M\x81LLER", {8}}};
    plan.header.records = 10;
    plan.header.protected_bytes = {{7, 1}, {5, 2}, {4, 1}};
    plan.loops = std::move(loops);
    layout_ = WriteHost(dir_, plan);
    real_header_ = std::filesystem::canonical(layout_.header).string();
  }
  ChildResult Run(const std::vector<std::string>& args, ChildOptions options = {}) const {
    options.cwd = dir_;
    return RunTambix(args, options);
  }
  uint8_t Protected(int32_t n) const {
    return ProtectedByte(ReadFileBytes(layout_.header), layout_.header_options, n);
  }

  std::string dir_, files_;
  HostLayout layout_;
  std::string real_header_;
};

// The undo recipe of the README over the whole base: a list of every member, P of every
// member, the list given back: MAIL.HDR is byte for byte as before. The list is one section
// per member, in the member tree's order, each headed by its own line.
TEST_F(MembersRunTest, TheWholeBaseListedProtectedAndRestoredIsAsBefore) {
  Write();
  const Bytes before = ReadFileBytes(layout_.header);
  const std::string list = files_ + "before.tsv";
  const ChildResult listed = Run({"--list", "--all", "-o", list});
  ASSERT_EQ(listed.exit_code, 0) << listed.errors;
  EXPECT_EQ(listed.output, "");
  const std::string head = "# tambix list\t";
  EXPECT_EQ(ReadText(list), head + "ALICE BROWN\t" + real_header_ + "\n1\t0\n2\t0\n" + head +
                                "JOHN DOE\t" + real_header_ + "\n3\t0\n7\t1\n5\t2\n" + head +
                                "MARY ANN SMITH\t" + real_header_ + "\n4\t1\n6\t0\n" + head +
                                "M\\x81LLER\t" + real_header_ + "\n8\t0\n" + head + "ZED\t" +
                                real_header_ + "\n");

  const ChildResult protect = Run({"--yes", "--all", "P"});
  ASSERT_EQ(protect.exit_code, 0) << protect.errors;
  EXPECT_EQ(Protected(1), 1);
  EXPECT_EQ(Protected(6), 1);
  EXPECT_EQ(Protected(8), 1);
  EXPECT_EQ(LinesStartingWith(protect.Lines(), "Searching for ").size(), 5u);
  EXPECT_EQ(LinesStartingWith(protect.Lines(), "Done!").size(), 5u);
  EXPECT_EQ(LinesStartingWith(protect.Lines(), "TAMBIX v1.0").size(), 1u) << "the banner once";

  const ChildResult restore = Run({"-v", "--restore", list});
  ASSERT_EQ(restore.exit_code, 0) << restore.errors;
  EXPECT_EQ(ReadFileBytes(layout_.header), before);
  EXPECT_THAT(restore.ErrorLines(),
              Contains("tambix: restored 5 of 8 messages of 5 members in " + real_header_));
}

// Names from a file: a comment, a blank line and CRLF line ends are taken, a name that comes
// again is walked once; a member that is not found is said and the others are walked; the run ends
// with the code of the first member that was not walked.
TEST_F(MembersRunTest, AMissingMemberOfTheFileLeavesTheOthersWalkedAndEndsWith67) {
  Write();
  const std::string names = files_ + "names.txt";
  WriteText(names,
            "# the sysop's members\r\njohn doe\r\n\r\nJANE ROE\nmary   ann smith\nJohn Doe\n");
  const ChildResult r = Run({"-v", "--from", names, "P"});
  EXPECT_EQ(r.exit_code, 67) << r.errors;
  EXPECT_EQ(Protected(3), 1);
  EXPECT_EQ(Protected(5), 2);
  EXPECT_EQ(Protected(6), 1);
  EXPECT_EQ(Protected(1), 0) << "ALICE BROWN is not in the file";
  EXPECT_THAT(LinesStartingWith(r.Lines(), "Searching for "),
              ElementsAre("Searching for JOHN DOE...Found!",
                          "Searching for JANE ROE...Could not find JANE ROE in member file!",
                          "Searching for MARY ANN SMITH...Found!"));
  EXPECT_THAT(r.ErrorLines(), Contains("tambix: protected 2 of 5 messages of 2 members in " +
                                       real_header_ + "; 1 member not found (JANE ROE)"));
  EXPECT_THAT(r.errors, HasSubstr("no member record is named \"JANE ROE\""));
  // The others were changed: the missing member's line may not say that nothing was.
  EXPECT_THAT(r.errors, HasSubstr("nothing of that member was changed; the run went on with the "
                                  "other members"));
  EXPECT_THAT(r.errors, Not(HasSubstr("nothing was changed")));

  // The list of the same file: on standard output the members found, each its section; an -o
  // file that held an earlier list keeps it, as the list is not whole.
  const ChildResult listed = Run({"--list", "--from", names});
  EXPECT_EQ(listed.exit_code, 67);
  EXPECT_EQ(LinesStartingWith(listed.Lines(), "# tambix list\t").size(), 2u);
  const std::string kept = files_ + "kept.tsv";
  WriteText(kept, "an earlier list\n");
  const ChildResult to_file = Run({"--list", "-o", kept, "--from", names});
  EXPECT_EQ(to_file.exit_code, 67);
  EXPECT_EQ(ReadText(kept), "an earlier list\n");
  EXPECT_THAT(to_file.errors, HasSubstr(kept + " was left as it was"));
}

// --all with P or U asks for --yes: without it nothing is looked at and nothing changes. A dry
// run of every member needs none.
TEST_F(MembersRunTest, AllWithoutYesIsRefusedWith64) {
  Write();
  const Bytes before = ReadFileBytes(layout_.header);
  for (const char* mode : {"P", "U"}) {
    const ChildResult r = Run({"--all", mode});
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_THAT(r.ErrorLines(), ElementsAre(HasSubstr(std::string("tambix: --all with ") + mode +
                                                      " without --yes: it changes every "
                                                      "member's mail")));
  }
  const ChildResult dry = Run({"-n", "--all", "U"});
  EXPECT_EQ(dry.exit_code, 0) << dry.errors;
  EXPECT_EQ(LinesStartingWith(dry.Lines(), "Dry run: no file was written.").size(), 5u);
  EXPECT_EQ(ReadFileBytes(layout_.header), before);
}

// A damaged chain ends that member's walk, its note naming the member, and the next members
// are walked; the run ends with 7.
TEST_F(MembersRunTest, ADamagedChainEndsOnlyThatMembersWalk) {
  Write({{"JOHN DOE", 3}});  // 5 links back to 3
  const ChildResult r = Run({"--yes", "--all", "U"});
  EXPECT_EQ(r.exit_code, 7) << r.errors;
  EXPECT_EQ(Protected(4), 0) << "MARY ANN SMITH, after JOHN DOE, was walked";
  EXPECT_THAT(r.errors, HasSubstr("damaged mail chain of JOHN DOE"));
  EXPECT_EQ(LinesStartingWith(r.Lines(), "Done!").size(), 4u);
}

// One section of a list that names another host refuses the whole list before anything is
// changed.
TEST_F(MembersRunTest, ASectionOfAnotherHostRefusesTheWholeList) {
  Write();
  const Bytes before = ReadFileBytes(layout_.header);
  const std::string list = files_ + "mixed.tsv";
  WriteText(list, "# tambix list\tJOHN DOE\t" + real_header_ +
                      "\n3\t1\n# tambix list\tALICE BROWN\t/srv/other/MAIL.HDR\n1\t1\n");
  const ChildResult r = Run({"--restore", list});
  EXPECT_EQ(r.exit_code, 65);
  EXPECT_THAT(r.errors, HasSubstr("it lists /srv/other/MAIL.HDR"));
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(ReadFileBytes(layout_.header), before);
}

// The names of --from - come from standard input, a pipe here, as a shell gives them.
TEST_F(MembersRunTest, NamesFromStandardInput) {
  Write();
  const std::string err = files_ + "errors";
  const std::string script = "printf 'john doe\\nmary ann smith\\n' | '" + TambixBinary() +
                             "' -C '" + dir_ + "' -q -v --from - P 2>'" + err + "'";
  const int status = std::system(("bash -c \"" + script + "\" >'" + files_ + "out'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadText(err);
  EXPECT_EQ(ReadText(files_ + "out"), "");
  EXPECT_EQ(Protected(3), 1);
  EXPECT_EQ(Protected(6), 1);
  EXPECT_EQ(Protected(1), 0);
  EXPECT_THAT(ReadText(err), HasSubstr("tambix: protected 2 of 5 messages of 2 members in "));
}

// -q: P, U and a restore write nothing on standard output; -v and the tambix: lines stay, and
// so does a dry run's report, which was asked for.
TEST_F(MembersRunTest, QuietRunsLeaveStandardOutputEmpty) {
  Write();
  const ChildResult p = Run({"-q", "P", "John", "Doe"});
  EXPECT_EQ(p.exit_code, 0) << p.errors;
  EXPECT_EQ(p.output, "");
  EXPECT_EQ(Protected(3), 1);
  const ChildResult u = Run({"--quiet", "-v", "U", "John", "Doe"});
  EXPECT_EQ(u.exit_code, 0);
  EXPECT_EQ(u.output, "");
  EXPECT_THAT(u.ErrorLines(), ElementsAre("tambix: unprotected 3 of JOHN DOE's 3 messages in " +
                                              real_header_ + " (0 were unprotected already)",
                                          StartsWith("tambix: JOHN DOE's walk: waited ")));
  const ChildResult nobody = Run({"-q", "P", "Jane", "Roe"});
  EXPECT_EQ(nobody.exit_code, 67);
  EXPECT_EQ(nobody.output, "");
  EXPECT_THAT(nobody.errors, HasSubstr("user not found"));
  const std::string list = files_ + "john.tsv";
  ASSERT_EQ(Run({"--list", "-o", list, "John", "Doe"}).exit_code, 0);
  ASSERT_EQ(Run({"-q", "P", "John", "Doe"}).exit_code, 0);
  const ChildResult restore = Run({"-q", "--restore", list});
  EXPECT_EQ(restore.exit_code, 0) << restore.errors;
  EXPECT_EQ(restore.output, "");
  EXPECT_EQ(Protected(3), 0) << "the restore was made";
  const ChildResult dry = Run({"-q", "-n", "P", "John", "Doe"});
  EXPECT_EQ(dry.exit_code, 0);
  EXPECT_THAT(dry.Lines(), Contains("Dry run: no file was written."));
  EXPECT_THAT(LinesStartingWith(dry.Lines(), "Searching for "), IsEmpty());
}

// A report that standard output does not take whole ends with 74.
TEST_F(MembersRunTest, AReportNotWrittenEndsWith74) {
  Write();
  ChildOptions full;
  full.stdout_path = "/dev/full";
  const ChildResult r = Run({"--report"}, full);
  EXPECT_EQ(r.exit_code, 74);
  EXPECT_THAT(r.ErrorLines(),
              ElementsAre("tambix: cannot write the report: standard output: no space left on "
                          "device; nothing was changed"));
}

// A report or list of many members that leaves some out says so in its last lines: each member
// left out with its reason, then "# incomplete"; the run ends with the first member's failure.
// The lock is another process's real region lock: without it every member would be reported.
TEST_F(MembersRunTest, APartialReportNamesWhoIsLeftOutAndWhy) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int32_t>> loops;
    bool lock_held;
    int code;
    std::vector<std::string> lines;  // after the head and the columns
  };
  const std::string lock = "\tlock not had";
  const std::vector<Case> cases = {
      {"lock not had",
       {},
       true,
       75,
       {"ZED\t0\t0", "# total\t0\t0", "# not listed\tALICE BROWN" + lock,
        "# not listed\tJOHN DOE" + lock, "# not listed\tMARY ANN SMITH" + lock,
        "# not listed\tM\\x81LLER" + lock, "# incomplete"}},
      {"damaged chain",
       {{"JOHN DOE", 3}},
       false,
       7,
       {"ALICE BROWN\t2\t0", "MARY ANN SMITH\t2\t1", "M\\x81LLER\t1\t0", "ZED\t0\t0",
        "# total\t5\t1", "# not listed\tJOHN DOE\tdamaged chain", "# incomplete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.loops);
    ChildLock other_node(layout_.header);
    if (!c.lock_held) other_node.Release();
    ASSERT_EQ(other_node.held(), c.lock_held);
    const ChildResult r = Run({"--no-wait", "--report"});
    EXPECT_EQ(r.exit_code, c.code) << r.errors;
    std::vector<std::string> expected = {"# tambix report\t" + real_header_,
                                         "# member\tmessages\tprotected"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(r.Lines(), expected);
    const ChildResult json = Run({"--no-wait", "--report", "--json"});
    EXPECT_EQ(json.exit_code, c.code);
    EXPECT_THAT(json.output, HasSubstr("\"complete\": false"));
    EXPECT_THAT(json.output,
                HasSubstr(std::string("{\"name\": \"JOHN DOE\", \"reason\": \"") + c.name + "\"}"));
  }
  // A whole report says it is complete.
  Write();
  const ChildResult whole = Run({"--report", "--json"});
  EXPECT_EQ(whole.exit_code, 0) << whole.errors;
  EXPECT_THAT(whole.output, HasSubstr("\"complete\": true"));
  EXPECT_THAT(whole.output, HasSubstr("\"not_listed\": []"));
}

// A report of many members that a break ends writes what it holds: the member whose lock it was
// waiting for (another process's real region lock) and those after it are not reached. Without
// the lock the run would end whole, with 0.
TEST_F(MembersRunTest, ABreakWhileWaitingForALockLeavesThePartialReportSayingSo) {
  Write();
  const std::string names = files_ + "names.txt";
  WriteText(names, "ZED\nJOHN DOE\nALICE BROWN\n");
  ChildLock other_node(layout_.header);
  ASSERT_TRUE(other_node.held());
  const std::string out = files_ + "out.tsv";
  const std::string err = files_ + "errors.txt";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0 || chdir(dir_.c_str()) != 0) _exit(126);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    const std::string binary = TambixBinary();
    execl(binary.c_str(), "tambix", "--report", "--from", names.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The run has the header file open once it has opened the subboard; ZED, who has no mail,
  // needs no lock, and JOHN DOE's walk then waits for it for up to 23 s.
  const auto holds_header = [&] {
    std::error_code error;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      std::error_code link_error;
      if (std::filesystem::read_symlink(fd.path(), link_error).string() == real_header_) {
        return true;
      }
    }
    return false;
  };
  bool opened = false;
  for (int tries = 0; tries < 1000 && !(opened = holds_header()); ++tries) usleep(10000);
  ASSERT_TRUE(opened) << "the run never opened " << real_header_;
  usleep(1000000);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255) << ReadText(err);
  EXPECT_EQ(ReadText(out), "# tambix report\t" + real_header_ +
                               "\n# member\tmessages\tprotected\nZED\t0\t0\n# total\t0\t0\n"
                               "# not listed\tJOHN DOE\tnot reached\n"
                               "# not listed\tALICE BROWN\tnot reached\n# incomplete\n");
  EXPECT_THAT(ReadText(err), HasSubstr("members not reached: the run ended before the walks of "
                                       "ALICE BROWN"));
  EXPECT_EQ(Protected(3), 0);
}

// A list that left a member out is given back as a list that did not: its comments are
// skipped, every section it holds is restored.
TEST_F(MembersRunTest, AListThatLeftAMemberOutIsRestored) {
  Write();
  const Bytes before = ReadFileBytes(layout_.header);
  const std::string names = files_ + "names.txt";
  WriteText(names, "JOHN DOE\nJANE ROE\nMARY ANN SMITH\n");
  ChildOptions to_file;
  to_file.stdout_path = files_ + "partial.tsv";
  WriteText(to_file.stdout_path, "");
  const ChildResult listed = Run({"--list", "--from", names}, to_file);
  EXPECT_EQ(listed.exit_code, 67);
  const std::string list = ReadText(to_file.stdout_path);
  EXPECT_THAT(list, ::testing::EndsWith("\n6\t0\n# not listed\tJANE ROE\tnot found\n"
                                        "# incomplete\n"));
  ASSERT_EQ(Run({"--from", names, "P"}).exit_code, 67);
  ASSERT_NE(ReadFileBytes(layout_.header), before);
  const ChildResult restore = Run({"-v", "--restore", to_file.stdout_path});
  EXPECT_EQ(restore.exit_code, 0) << restore.errors;
  EXPECT_EQ(ReadFileBytes(layout_.header), before);
  EXPECT_THAT(restore.ErrorLines(),
              Contains("tambix: restored 2 of 5 messages of 2 members in " + real_header_));
}

// A dry run of many members ends with the total of its reports on standard output, after the
// last member's.
TEST_F(MembersRunTest, ADryRunOfManyMembersEndsWithATotal) {
  Write();
  const Bytes before = ReadFileBytes(layout_.header);
  const std::string names = files_ + "names.txt";
  WriteText(names, "JOHN DOE\nJANE ROE\nMARY ANN SMITH\n");
  const ChildResult r = Run({"-q", "-n", "--from", names, "P"});
  EXPECT_EQ(r.exit_code, 67) << r.errors;
  const std::vector<std::string> lines = r.Lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_THAT(
      std::vector<std::string>(lines.end() - 6, lines.end()),
      ElementsAre("", "Dry run total: no file was written.", "Members walked: 2 of 3",
                  "Messages in the chains: 5", "Would be protected: 2", "Protected already: 3"));
  EXPECT_EQ(ReadFileBytes(layout_.header), before);
  const ChildResult one = Run({"-q", "-n", "P", "JOHN", "DOE"});
  EXPECT_THAT(one.Lines(), Not(Contains("Dry run total: no file was written.")));
}

// The report of the demo host that `make demo` writes, after its own P run.
TEST(DemoReport, ListsEveryMemberWithMessagesAndProtectedOnes) {
  const std::string binary = TambixBinary();
  const std::string writer = binary.substr(0, binary.rfind('/') + 1) + "tambix_demo_host";
  if (!std::filesystem::exists(writer)) GTEST_SKIP() << "no demo host writer at " << writer;
  TempFolder folder("tambix-demo-report");
  const std::string dir = folder.path() + "demo";
  ASSERT_EQ(std::system((writer + " " + dir + " >/dev/null").c_str()), 0);
  ChildOptions options;
  options.cwd = dir;
  ASSERT_EQ(RunTambix({"P", "John", "Doe"}, options).exit_code, 0);
  const ChildResult r = RunTambix({"--report"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  const std::string real = std::filesystem::canonical(dir + "/MAIL.HDR").string();
  EXPECT_THAT(r.Lines(), ElementsAre("# tambix report\t" + real, "# member\tmessages\tprotected",
                                     "ALICE BROWN\t4\t0", "JOHN DOE\t3\t3",
                                     "J\\x9ARGEN M\\x9ALLER\t3\t0", "MARY ANN SMITH\t12\t0",
                                     "PETER JONES\t1\t0", "SUSAN MILLER\t0\t0", "# total\t23\t3"));
  EXPECT_EQ(r.errors, "");
}

// --json, read back by Python's own parser: the list and the report hold what the TSV holds,
// names converted from the host's code page when TAMBIX_CODEPAGE names it, a byte that is not
// UTF-8 as the text \xNN otherwise.
TEST_F(MembersRunTest, JsonOfTheListAndTheReportParsesBack) {
  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  Write();
  // Each member as "name:number=byte,...", or "name:messages/protected" for the report.
  const std::string script = files_ + "read.py";
  WriteText(
      script,
      "import json, sys\n"
      "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "print(d['header_file'], d['complete'])\n"
      "for m in d['members']:\n"
      "    if 'messages' in d['members'][0]:\n"
      "        print(m['name'] + ':' + ','.join('%d=%d' % (x['number'], x['protected'])"
      " for x in m['messages']))\n"
      "    else:\n"
      "        print('%s:%d/%d' % (m['name'], m['message_count'], m['protected_count']))\n"
      "for m in d['not_listed']:\n"
      "    print('not listed: %s: %s' % (m['name'], m['reason']))\n"
      "if 'total' in d:\n"
      "    print('total: %d/%d' % (d['total']['message_count'], d['total']['protected_count']))\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;  // after the header file's
  };
  const std::vector<Case> cases = {
      {{"--list", "--json", "--from", files_ + "two"},
       {},
       {"JOHN DOE:3=0,7=1,5=2", "M\\x81LLER:8=0"}},
      {{"--report", "--json"},
       {{"TAMBIX_CODEPAGE", "437"}},
       {"ALICE BROWN:2/0", "JOHN DOE:3/2", "MARY ANN SMITH:2/1", "M\xc3\xbcLLER:1/0", "ZED:0/0",
        "total: 8/3"}},
  };
  WriteText(files_ + "two", "JOHN DOE\nM\x81LLER\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ChildOptions options;
    options.stdout_path = files_ + "out.json";
    WriteText(options.stdout_path, "");
    options.env = c.env;
    const ChildResult r = Run(c.args, options);
    ASSERT_EQ(r.exit_code, 0) << r.errors;
    const std::string read = files_ + "read.txt";
    ASSERT_EQ(std::system(("python3 " + script + " " + options.stdout_path + " >" + read).c_str()),
              0)
        << ReadText(options.stdout_path);
    std::vector<std::string> expected = {real_header_ + " True"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    std::vector<std::string> lines;
    std::string text = ReadText(read);
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(lines, expected) << ReadText(options.stdout_path);
  }
}

}  // namespace
}  // namespace tambix::testing

namespace tambix::testing {
namespace {

// Stored names that differ only in case (JOHN DOE and john doe) and a second record of the same
// name: --report walks each record once, by its stored name; P and U walk only the members the
// host's search of a typed name reaches, name each one left out and end with 67; the list
// taken before P restores exactly.
TEST(CaseNamesTest, EveryRecordIsWalkedOnceAndTheUndoListRestoresExactly) {
  TempFolder folder("tambix-case");
  HostSpec host;
  host.config.node_count = 2;
  host.members = {{"JOHN DOE", {1, 2}}, {"john doe", {3, 4, 5}}, {"MARY ANN SMITH", {6}}};
  host.header.protected_bytes = {{4, 1}};
  const HostLayout layout = WriteHost(folder.path(), host);
  const Bytes original = ReadFileBytes(layout.header);
  ChildOptions options;
  options.cwd = layout.dir;

  const ChildResult report = RunTambix({"--report"}, options);
  EXPECT_EQ(report.exit_code, 0) << report.errors;
  const std::vector<std::string> lines = report.Lines();
  EXPECT_THAT(lines, Contains("JOHN DOE\t2\t0"));
  EXPECT_THAT(lines, Contains("john doe\t3\t1"));
  EXPECT_THAT(lines, Contains("MARY ANN SMITH\t1\t0"));

  const std::string list = folder.Path("before.tsv");
  const ChildResult listed = RunTambix({"--list", "--all", "-o", list}, options);
  ASSERT_EQ(listed.exit_code, 0) << listed.errors;
  const ChildResult protect = RunTambix({"--yes", "--all", "P"}, options);
  EXPECT_EQ(protect.exit_code, 67) << protect.errors;
  EXPECT_THAT(protect.errors,
              HasSubstr("tambix: member left out: " + layout.member +
                        ": the stored name john doe (record 2): the host's search of a typed "
                        "name, which upper-cases it (a to z), reaches JOHN DOE (record 1) "
                        "instead; it was not walked"));
  const Bytes after = ReadFileBytes(layout.header);
  for (const auto& [message, byte] :
       std::vector<std::pair<int32_t, uint8_t>>{{1, 1}, {2, 1}, {3, 0}, {4, 1}, {5, 0}, {6, 1}}) {
    EXPECT_EQ(ProtectedByte(after, layout.header_options, message), byte) << message;
  }
  const ChildResult restore = RunTambix({"--restore", list}, options);
  EXPECT_EQ(restore.exit_code, 0) << restore.errors;
  EXPECT_EQ(ReadFileBytes(layout.header), original);
}

// Two records of the very same name: the first is walked, the second never (the host's search
// reaches the first only), and the run says so and ends with 67, in every mode of --all.
TEST(CaseNamesTest, ASecondRecordOfTheSameNameIsLeftOutWithALine) {
  TempFolder folder("tambix-twice");
  HostSpec host;
  host.members = {{"PETER JONES", {1}}, {"PETER JONES", {2}}};
  const HostLayout layout = WriteHost(folder.path(), host);
  ChildOptions options;
  options.cwd = layout.dir;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--report"}, {"--yes", "--all", "P"}}) {
    SCOPED_TRACE(args.back());
    const ChildResult r = RunTambix(args, options);
    EXPECT_EQ(r.exit_code, 67) << r.errors;
    EXPECT_THAT(r.errors, ContainsRegex("the stored name PETER JONES: a second record of that "
                                        "name; record [12], the one the host's search of a "
                                        "typed name reaches, was walked already"));
  }
  const Bytes after = ReadFileBytes(layout.header);
  EXPECT_EQ(ProtectedByte(after, layout.header_options, 1) +
                ProtectedByte(after, layout.header_options, 2),
            1)
      << "one record of the name walked, the other not";
}

}  // namespace
}  // namespace tambix::testing
