// The list as output and as input, as a sysop's shell gives them: output asked for that cannot
// be written ends with 74 and one line, -o replaces its file only when whole; a list comes back
// from standard input, a FIFO or a process substitution, with CRLF line ends, and a break ends
// its restore at once. A copied host says which files it works on.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct ShellResult {
  int exit_code = -1;
  std::string errors;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ListIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("tambix-listio");
    lists_ = MakeTempDir("tambix-listio-lists");
  }
  void TearDown() override {
    RemoveTree(dir_);
    RemoveTree(lists_);
  }

  // JOHN DOE's chain 3 -> 7 -> 5 -> 9 holds the bytes 0, 1, 2, 0; a two-node host locks.
  void Write(HostSpec plan = {}) {
    plan.config.node_count = 2;
    if (plan.members.empty()) plan.members = {{"JOHN DOE", {3, 7, 5, 9}}};
    plan.header.records = std::max<int32_t>(plan.header.records, 12);
    plan.header.protected_bytes = {{3, 0}, {7, 1}, {5, 2}, {9, 0}};
    layout_ = WriteHost(dir_, plan);
    real_header_ = std::filesystem::canonical(layout_.header).string();
  }
  std::string List() const {
    return "# tambix list\tJOHN DOE\t" + real_header_ + "\n3\t0\n7\t1\n5\t2\n9\t0\n";
  }
  ChildResult Run(const std::vector<std::string>& args, ChildOptions options = {}) const {
    options.cwd = dir_;
    return RunTambix(args, options);
  }
  // A bash command line in the host's folder, with $TAMBIX the program.
  ShellResult Shell(const std::string& script) const {
    const std::string errors = lists_ + "errors.txt";
    setenv("TAMBIX", TambixBinary().c_str(), 1);
    setenv("SCRIPT", script.c_str(), 1);
    const std::string command =
        "cd '" + dir_ + "' && bash -c \"$SCRIPT\" >/dev/null 2>'" + errors + "'";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(errors)};
  }
  std::string SaveList(const std::string& name, const std::string& text) const {
    WriteFileBytes(lists_ + name, Bytes(text.begin(), text.end()));
    return lists_ + name;
  }

  std::string dir_, lists_;
  HostLayout layout_;
  std::string real_header_;
};

// Output asked for that standard output refuses (a full disk, a pipe whose reader is gone)
// ends with 74 and one line that says what was lost; the host is as it was. P keeps its rule:
// the walk is done, the exit code stays, the screen's line is said.
TEST_F(ListIoTest, OutputThatCannotBeWrittenEndsWith74) {
  Write();
  struct Case {
    std::vector<std::string> args;
    std::string what;  // what the line says was lost
  };
  const std::vector<Case> cases = {
      {{"--list", "JOHN", "DOE"}, "the list"},
      {{"-n", "P", "JOHN", "DOE"}, "the dry run's report"},
      {{"--help"}, "the help"},
      {{"--version"}, "the version"},
  };
  for (const Case& c : cases) {
    for (const bool full : {true, false}) {
      SCOPED_TRACE(c.what + (full ? " into /dev/full" : " into a closed pipe"));
      const Bytes before = ReadFileBytes(layout_.header);
      ChildOptions options;
      if (full) {
        options.stdout_path = "/dev/full";
      } else {
        options.stdout_unread = true;
      }
      const ChildResult r = Run(c.args, options);
      EXPECT_EQ(r.exit_code, 74) << r.errors;
      EXPECT_THAT(r.ErrorLines(),
                  ElementsAre("tambix: cannot write " + c.what + ": standard output: " +
                              (full ? "no space left on device" : "broken pipe") +
                              "; nothing was changed"));
      EXPECT_EQ(ReadFileBytes(layout_.header), before);
    }
  }
  ChildOptions full;
  full.stdout_path = "/dev/full";
  const ChildResult walk = Run({"P", "JOHN", "DOE"}, full);
  EXPECT_EQ(walk.exit_code, 0);
  EXPECT_THAT(walk.ErrorLines(),
              ElementsAre("tambix: cannot write the screen: standard output: no space left on "
                          "device"));
  EXPECT_EQ(ProtectedByte(ReadFileBytes(layout_.header), layout_.header_options, 3), 1);
}

// -o FILE: the list replaces FILE whole, keeping its mode; a folder the user may not write, or
// a disk that is full, leaves FILE as it was and ends with 74.
TEST_F(ListIoTest, TheListsFileIsReplacedOnlyWhenWhole) {
  Write();
  const std::string file = SaveList("before.tsv", "an older list\n");
  chmod(file.c_str(), 0640);
  const ChildResult r = Run({"--list", "-o", file, "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(ReadText(file), List());
  struct stat st = {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // And the undo recipe of the README, in a shell.
  EXPECT_EQ(Shell("\"$TAMBIX\" --list -o '" + lists_ + "b.tsv' John Doe && \"$TAMBIX\" P John Doe")
                .exit_code,
            0);
  EXPECT_EQ(ReadText(lists_ + "b.tsv"), List());
  EXPECT_EQ(Run({"--restore", lists_ + "b.tsv"}).exit_code, 0);
  EXPECT_EQ(ProtectedByte(ReadFileBytes(layout_.header), layout_.header_options, 3), 0);

  if (geteuid() != 0) GTEST_SKIP() << "the refusals need root (a user nobody, a tmpfs mount)";
  // nobody may read the host but not write the lists' folder.
  chmod(lists_.c_str(), 0755);
  chmod(dir_.c_str(), 0755);
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    chmod(entry.path().c_str(), 0644);
  }
  chmod(layout_.header.c_str(), 0666);  // the list opens it as every walk does
  ChildOptions nobody;
  nobody.unprivileged = true;
  SaveList("before.tsv", "an older list\n");
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);  // nobody's own list, in a folder not theirs
  const ChildResult denied = Run({"--list", "--output", file, "JOHN", "DOE"}, nobody);
  EXPECT_EQ(denied.exit_code, 74) << denied.errors;
  EXPECT_THAT(denied.ErrorLines(),
              ElementsAre("tambix: cannot write the list: " + file +
                          ": permission denied: user nobody may not create files in " +
                          lists_.substr(0, lists_.size() - 1) + "; " + file +
                          " was left as it was; nothing was changed"));
  EXPECT_EQ(ReadText(file), "an older list\n");

  // A tmpfs with room for the old list only.
  const std::string mount_point = lists_ + "small/";
  MakeFolders(mount_point);
  ASSERT_EQ(mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=8k"), 0);
  const std::string small = mount_point + "before.tsv";
  const std::string old(4000, 'x');
  WriteFileBytes(small, Bytes(old.begin(), old.end()));
  WriteFileBytes(mount_point + "filler", Bytes(4096, 'y'));
  HostSpec big;
  std::vector<int32_t> chain;
  for (int32_t n = 1; n <= 3000; ++n) chain.push_back(n);
  big.members = {{"JOHN DOE", chain}};
  big.header.records = 3000;
  Write(big);
  const ChildResult no_room = Run({"--list", "-o", small, "JOHN", "DOE"});
  EXPECT_EQ(no_room.exit_code, 74) << no_room.errors;
  EXPECT_THAT(no_room.errors, HasSubstr("tambix: cannot write the list: " + small + ": "));
  EXPECT_THAT(no_room.errors, HasSubstr(small + " was left as it was; nothing was changed"));
  EXPECT_EQ(ReadText(small), old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mount_point),
                          std::filesystem::directory_iterator()),
            2);  // no temporary file left behind
  umount(mount_point.c_str());
}

// -o FILE keeps the run's own owner: the new file belongs to the user whose file rights the run
// has, mode 0600, or the mode of the file it replaces when that was the same user's. A file of
// another user (one planted 0666 in a sticky folder, to be read or edited before a restore) is
// refused with 73 and a line naming its owner, and left as it was.
TEST_F(ListIoTest, TheListsFileKeepsTheRunsOwnOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  constexpr uid_t kNobody = 65534;
  Write();
  chmod(lists_.c_str(), 01777);  // a sticky folder that anyone may write, as /tmp
  struct Case {
    std::string name;
    uid_t host_owner;   // the host's folder: root's, or nobody's (the run takes nobody's rights)
    int planted_owner;  // -1: no file there before; else its owner, mode 0666
    int exit_code;
    uid_t owner;  // of FILE afterwards
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"a new file of root's", 0, -1, 0, 0, 0600},
      {"root's own file", 0, 0, 0, 0, 0666},
      {"a file nobody planted", 0, int(kNobody), 73, kNobody, 0666},
      {"a new file of the host owner's", kNobody, -1, 0, kNobody, 0600},
      {"the host owner's own file", kNobody, int(kNobody), 0, kNobody, 0666},
      {"a file of root's on nobody's host", kNobody, 0, 73, 0, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chown(dir_.c_str(), c.host_owner, c.host_owner), 0);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      ASSERT_EQ(chown(entry.path().c_str(), c.host_owner, c.host_owner), 0);
    }
    const std::string file = lists_ + "before.tsv";
    unlink(file.c_str());
    if (c.planted_owner >= 0) {
      SaveList("before.tsv", "planted\n");
      ASSERT_EQ(chown(file.c_str(), uid_t(c.planted_owner), uid_t(c.planted_owner)), 0);
      ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    }
    const ChildResult r = Run({"--list", "-o", file, "JOHN", "DOE"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.errors;
    struct stat st = {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.exit_code == 0) {
      EXPECT_EQ(ReadText(file), List());
      continue;
    }
    EXPECT_EQ(ReadText(file), "planted\n");
    const std::string owner = c.planted_owner == 0 ? "root" : "nobody";
    const std::string runner = c.host_owner == 0 ? "root" : "nobody";
    EXPECT_THAT(r.ErrorLines(),
                ElementsAre("tambix: cannot write the list: " + file + ": it belongs to " + owner +
                            ", not to " + runner +
                            ", whose file rights the run has: the list replaces only a file of " +
                            runner + "'s own; remove it or name another file; " + file +
                            " was left as it was; nothing was changed"));
  }
}

// As root, the list of --restore and the names of --from are read only from a file that no one
// but root (or the run's file user) may write, in folders no one else may write, as typed and
// with links resolved: one line names who may write it, the run ends with 66 and changes
// nothing. A sticky folder (as /tmp) passes only where it and the entry in it are root's and
// the entry is no link: anyone may move a link of root's into a sticky folder.
TEST_F(ListIoTest, RootReadsNoListOrNamesAnotherUserMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  constexpr uid_t kNobody = 65534;
  Write();
  const std::string group = getgrgid(kNobody) != nullptr ? getgrgid(kNobody)->gr_name : "gid 65534";
  const std::string folder = lists_ + "in/";
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> arrange;
    std::string who;               // empty: read; else "<entry> may be written by <who>"
    std::string link_folder = {};  // the file is reached through root's link made there
    bool hard_link = false;        // that link is a second name of the file, not a symbolic one
  };
  const std::vector<Case> cases = {
      {"root's own file", [](const std::string&) {}, ""},
      {"group-writable",
       [](const std::string& file) {
         ASSERT_EQ(chown(file.c_str(), 0, kNobody), 0);
         ASSERT_EQ(chmod(file.c_str(), 0664), 0);
       },
       "the file may be written by the members of group " + group},
      {"nobody's file",
       [](const std::string& file) { ASSERT_EQ(chown(file.c_str(), kNobody, 0), 0); },
       "the file may be written by nobody, its owner"},
      // Root's sticky folder (as /tmp): nobody else may rename or remove root's file in it.
      {"root's sticky folder of everyone's",
       [&](const std::string&) { ASSERT_EQ(chmod(folder.c_str(), 01777), 0); }, ""},
      {"nobody's sticky folder",
       [&](const std::string&) {
         ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
         ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
       },
       folder.substr(0, folder.size() - 1) + " may be written by nobody, its owner"},
      {"a link in nobody's folder",
       [&](const std::string&) { ASSERT_EQ(chown(lists_.c_str(), kNobody, kNobody), 0); },
       lists_.substr(0, lists_.size() - 1) + " may be written by nobody, its owner", lists_},
      {"root's link in root's sticky folder of everyone's",
       [&](const std::string&) { ASSERT_EQ(chmod(folder.c_str(), 01777), 0); },
       folder.substr(0, folder.size() - 1) + " may be written by every user", folder},
      {"a second name of root's file in root's sticky folder of everyone's",
       [&](const std::string&) { ASSERT_EQ(chmod(folder.c_str(), 01777), 0); },
       folder.substr(0, folder.size() - 1) + " may be written by every user", folder, true},
  };
  for (const bool names : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (names ? " (--from)" : " (--restore)"));
      RemoveTree(folder);
      MakeFolders(folder);
      ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
      ASSERT_EQ(chown(lists_.c_str(), 0, 0), 0);
      const std::string real = folder + "input.txt";
      SaveList("in/input.txt", names ? "JOHN DOE\n" : List());
      ASSERT_EQ(chmod(real.c_str(), 0644), 0);
      std::string file = real;
      if (!c.link_folder.empty()) {
        file = c.link_folder + "link.txt";
        unlink(file.c_str());
        ASSERT_EQ(
            c.hard_link ? link(real.c_str(), file.c_str()) : symlink(real.c_str(), file.c_str()),
            0);
      }
      c.arrange(real);
      const Bytes before = ReadFileBytes(layout_.header);
      const ChildResult r = names ? Run({"--from", file, "P"}) : Run({"--restore", file});
      if (c.who.empty()) {
        EXPECT_EQ(r.exit_code, 0) << r.errors;
        continue;
      }
      EXPECT_EQ(r.exit_code, 66) << r.errors;
      const std::string what = names ? "the names" : "the list";
      EXPECT_THAT(r.ErrorLines(),
                  ElementsAre("tambix: cannot read " + what + ": " + file + ": " + c.who +
                              ", so what it holds may not be the sysop's: root reads " + what +
                              " only from a file and folders that no one else may write; move "
                              "it where only root (or the host's owner) may write; nothing was "
                              "changed"));
      EXPECT_EQ(ReadFileBytes(layout_.header), before);
    }
  }
  ASSERT_EQ(chown(lists_.c_str(), 0, 0), 0);
}

// With more than 4095 areas the load's warning goes to standard error, and the list on
// standard output restores.
TEST_F(ListIoTest, TheListsOutputHoldsOnlyTheList) {
  HostSpec plan;
  plan.areas = {{"MAIL", ""}};
  for (int i = 0; i < 4999; ++i) plan.areas.push_back({"Z" + std::to_string(100000 + i), ""});
  Write(plan);
  const Bytes before = ReadFileBytes(layout_.header);
  const ChildResult list = Run({"--list", "JOHN", "DOE"});
  EXPECT_EQ(list.exit_code, 0) << list.errors;
  EXPECT_EQ(list.output, List());
  EXPECT_THAT(list.errors, HasSubstr("counts 5000 areas; only the first 4095 are loaded."));
  const std::string file = SaveList("5000.tsv", list.output);
  ASSERT_EQ(Run({"P", "JOHN", "DOE"}).exit_code, 0);
  const ChildResult restore = Run({"--restore", file});
  EXPECT_EQ(restore.exit_code, 0) << restore.errors;
  EXPECT_EQ(ReadFileBytes(layout_.header), before);
}

// A list is input: standard input, a FIFO, a process substitution and a file whose name holds
// a backslash are read as the shell gives them; CRLF line ends are taken.
TEST_F(ListIoTest, AListComesBackFromAnyInput) {
  Write();
  const Bytes before = ReadFileBytes(layout_.header);
  std::string crlf = List();
  for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) {
    crlf.insert(at, "\r");
  }
  const std::string file = SaveList("list.tsv", List());
  const std::string dos_file = SaveList("dos.tsv", crlf);
  const std::string backslash = SaveList("x\\list", List());
  const std::vector<std::string> scripts = {
      "\"$TAMBIX\" --restore - < '" + file + "'",
      "cat '" + file + "' | \"$TAMBIX\" --restore -",
      "\"$TAMBIX\" --restore <(cat '" + file + "')",
      "mkfifo '" + lists_ + "fifo' && { cat '" + file + "' > '" + lists_ +
          "fifo' & } && \"$TAMBIX\" --restore '" + lists_ + "fifo'; s=$?; rm -f '" + lists_ +
          "fifo'; exit $s",
      "\"$TAMBIX\" --restore '" + dos_file + "'",
      "cd '" + lists_ + "' && \"$TAMBIX\" -C '" + dir_ + "' --restore '" + backslash + "'",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    ASSERT_EQ(Run({"U", "JOHN", "DOE"}).exit_code, 0);
    ASSERT_NE(ReadFileBytes(layout_.header), before);
    const ShellResult r = Shell(script);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(ReadFileBytes(layout_.header), before);
  }
  // A device is no list, and is never opened.
  const ChildResult device = Run({"--restore", "/dev/zero"});
  EXPECT_EQ(device.exit_code, 66);
  EXPECT_THAT(device.errors,
              HasSubstr("cannot read the list: /dev/zero: it is a device or a "
                        "socket, not a file, a FIFO or a pipe; nothing was changed"));
}

// An input that cannot be read, of either kind, is refused with the cause the read met, and the
// host is left as it was.
TEST_F(ListIoTest, AnUnreadableInputIsRefusedWithTheCauseTheReadMet) {
  Write();
  const Bytes before = ReadFileBytes(layout_.header);
  const struct {
    std::string path;
    std::string words;
  } cases[] = {
      {"/dev/zero", "it is a device or a socket, not a file, a FIFO or a pipe"},
      {lists_, "it is a folder"},
      {lists_ + "missing.txt", "no such file or directory"},
  };
  for (const bool names : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (names ? " (--from)" : " (--restore)"));
      const ChildResult r = names ? Run({"--from", c.path, "P"}) : Run({"--restore", c.path});
      EXPECT_EQ(r.exit_code, 66) << r.errors;
      const std::string what = names ? "the names" : "the list";
      EXPECT_THAT(r.ErrorLines(), ElementsAre("tambix: cannot read " + what + ": " + c.path + ": " +
                                              c.words + "; nothing was changed"));
      EXPECT_EQ(ReadFileBytes(layout_.header), before);
    }
  }
}

// A list above 64 MiB is refused unread; notes of each kind are named up to 20, then counted.
TEST_F(ListIoTest, ALargeListIsRefusedAndNotesAreCapped) {
  Write();
  const std::string huge = lists_ + "huge.tsv";
  {
    std::ofstream out(huge, std::ios::binary);
    out << List();
  }
  ASSERT_EQ(truncate(huge.c_str(), 64 * 1024 * 1024 + 1), 0);
  const Bytes before = ReadFileBytes(layout_.header);
  const ChildResult refused = Run({"--restore", huge});
  EXPECT_EQ(refused.exit_code, 65);
  EXPECT_THAT(refused.errors, HasSubstr("it holds more than 67108864 bytes (64 MiB), more than "
                                        "any list; give a list that tambix --list wrote"));
  EXPECT_EQ(ReadFileBytes(layout_.header), before);

  std::string list = List();
  for (int32_t n = 100; n < 130; ++n) list += std::to_string(n) + "\t1\n";
  const ChildResult r = Run({"--restore", SaveList("gone.tsv", list)});
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  const std::vector<std::string> lines = r.ErrorLines();
  ASSERT_EQ(lines.size(), 21u) << r.errors;
  EXPECT_EQ(
      lines[0],
      "tambix: message 100 not restored: it is in the list but no longer in JOHN DOE's chain");
  EXPECT_THAT(lines[19], HasSubstr("message 119 not restored"));
  EXPECT_EQ(lines[20], "tambix: and 10 more messages not restored: only the first 20 are named");
}

// SIGTERM while a large list is read ends the run at once: 255, nothing changed.
TEST_F(ListIoTest, ABreakEndsTheRestoreWhileTheListIsRead) {
  Write();
  const Bytes before = ReadFileBytes(layout_.header);
  const std::string fifo = lists_ + "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string errors = lists_ + "errors.txt";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int out = open("/dev/null", O_WRONLY);
    if (err < 0 || out < 0 || chdir(dir_.c_str()) != 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    const std::string binary = TambixBinary();
    execl(binary.c_str(), "tambix", "--restore", fifo.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const int writer = open(fifo.c_str(), O_WRONLY);  // waits for the program to open it
  ASSERT_GE(writer, 0);
  std::string list = "# tambix list\tJOHN DOE\t" + real_header_ + "\n";
  for (int32_t n = 1; n <= 200000; ++n) list += std::to_string(n) + "\t0\n";
  // Once written, all but a pipe's worth has been read: the program is in its reading phase.
  ASSERT_EQ(write(writer, list.data(), list.size()), ssize_t(list.size()));
  kill(pid, SIGTERM);
  close(writer);  // the list stays unfinished (its lines go on): only the break ends it
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_THAT(ReadText(errors), HasSubstr("tambix: interrupted: a break (Ctrl-C, SIGINT, SIGTERM "
                                          "or SIGHUP) ended the run; nothing was changed"));
  EXPECT_EQ(ReadFileBytes(layout_.header), before);
}

// A copy of a host still names the original's folders: every run there says so, and which
// header file it works on.
TEST_F(ListIoTest, ACopiedHostSaysItWorksOnTheOriginal) {
  Write();
  const std::string copy = lists_ + "copy";
  ASSERT_EQ(std::system(("cp -a '" + dir_ + "' '" + copy + "'").c_str()), 0);
  ChildOptions options;
  options.cwd = copy;
  const ChildResult r = RunTambix({"-n", "P", "JOHN", "DOE"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_THAT(r.ErrorLines(),
              ElementsAre("tambix: working on " + real_header_ + ", which is outside " +
                          std::filesystem::canonical(copy).string() +
                          ", where CONFIG.QV2 is: a copied host still names the original's "
                          "folders; edit its data path"));
  // In the host itself, with standard error not a terminal, nothing is said.
  EXPECT_EQ(Run({"-n", "P", "JOHN", "DOE"}).errors, "");
}

}  // namespace
}  // namespace tambix::testing
