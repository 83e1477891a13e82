// The built program's modes as a sysop's script uses them: a list kept before a change and
// given back after it (the undo of P and of U), the dry run before a walk, and the summary for
// the sysop's log. The host is a multinode one, so every walk takes the real region lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Another process's plain write into the file, through a descriptor of its own.
void WriteAt(const std::string& path, int64_t position, const Bytes& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), position), ssize_t(bytes.size()));
  close(fd);
}

int64_t ModifiedNanoseconds(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class ModesRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("tambix-modes");
    lists_ = MakeTempDir("tambix-lists");
  }
  void TearDown() override {
    RemoveTree(dir_);
    RemoveTree(lists_);
  }

  // JOHN DOE's chain 3 -> 7 -> 5 -> 9 -> 11 -> 2 holds the bytes 0, 1, 2, 0, 1, 2.
  void WriteFresh() {
    RemoveTree(dir_);
    dir_ = MakeTempDir("tambix-modes");
    HostSpec plan;
    plan.config.node_count = 2;
    plan.members = {{"JOHN DOE", {3, 7, 5, 9, 11, 2}}, {"ZED", {}}};
    plan.header.records = 12;
    plan.header.protected_bytes = {{3, 0}, {7, 1}, {5, 2}, {9, 0}, {11, 1}, {2, 2}, {4, 1}};
    layout_ = WriteHost(dir_, plan);
    real_header_ = std::filesystem::canonical(layout_.header).string();
  }
  ChildResult Run(const std::vector<std::string>& args) const {
    ChildOptions options;
    options.cwd = dir_;
    return RunTambix(args, options);
  }
  int64_t At(int32_t n, size_t field) const {
    return HeaderRecordOffset(layout_.header_options, n) + int64_t(field);
  }
  // The bytes of header n in an image of the header file.
  Bytes Record(const Bytes& image, int32_t n) const {
    const int64_t at = HeaderRecordOffset(layout_.header_options, n);
    return Bytes(image.begin() + at, image.begin() + at + 256);
  }
  // Every file of the host: its bytes and its modification time in nanoseconds.
  std::map<std::string, std::pair<Bytes, int64_t>> Snapshot() const {
    std::map<std::string, std::pair<Bytes, int64_t>> files;
    for (auto& [path, bytes] : FilesUnder(dir_)) files[path] = {bytes, ModifiedNanoseconds(path)};
    return files;
  }

  std::string dir_, lists_;
  HostLayout layout_;
  std::string real_header_;
};

// `tambix --list X > before; tambix P X; tambix --restore before`, and the same with U: every
// header ends byte for byte as it was. A message someone set to 5 in between is left as it is,
// and so is one that left the chain; both are named, and the run still ends with 0.
TEST_F(ModesRunTest, AListGivesBackWhatPOrUChanged) {
  struct Case {
    const char* mode;
    bool meddled;  // in between, message 9 is set to 5 and message 11 leaves the chain
  };
  for (const Case& c : {Case{"P", false}, Case{"U", false}, Case{"P", true}, Case{"U", true}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.meddled ? " meddled" : ""));
    WriteFresh();
    const Bytes before = ReadFileBytes(layout_.header);
    const ChildResult list = Run({"--list", "JOHN", "DOE"});
    ASSERT_EQ(list.exit_code, 0) << list.errors;
    EXPECT_EQ(list.output, "# tambix list\tJOHN DOE\t" + real_header_ +
                               "\n3\t0\n7\t1\n5\t2\n9\t0\n11\t1\n2\t2\n");
    const std::string list_file = lists_ + "my list.tsv";
    WriteFileBytes(list_file, Bytes(list.output.begin(), list.output.end()));

    ASSERT_EQ(Run({c.mode, "JOHN", "DOE"}).exit_code, 0);
    const Bytes walked = ReadFileBytes(layout_.header);
    ASSERT_NE(walked, before);
    if (c.meddled) {
      WriteAt(layout_.header, At(9, header_offset::kProtected), {5});
      WriteAt(layout_.header, At(9, header_offset::kNextMessage), {2, 0, 0, 0});  // 9 -> 2
    }
    const Bytes meddled = ReadFileBytes(layout_.header);

    const ChildResult restore = Run({"--restore", list_file});
    EXPECT_EQ(restore.exit_code, 0) << restore.output << restore.errors;
    const Bytes after = ReadFileBytes(layout_.header);
    if (!c.meddled) {
      EXPECT_EQ(after, before);
      EXPECT_EQ(restore.errors, "");
      continue;
    }
    for (int32_t n = 1; n <= 12; ++n) {
      const bool left = n == 9 || n == 11;
      EXPECT_EQ(Record(after, n), Record(left ? meddled : before, n)) << "message " << n;
    }
    EXPECT_EQ(Bytes(after.begin(), after.begin() + At(1, 0)),
              Bytes(before.begin(), before.begin() + At(1, 0)));
    EXPECT_THAT(restore.ErrorLines(),
                ElementsAre("tambix: message 9 left as it is: its protected byte is 5, listed as "
                            "0, and neither P nor U leaves 5 from 0: someone else set it",
                            "tambix: message 11 not restored: it is in the list but no longer "
                            "in JOHN DOE's chain"));
  }
}

// `tambix -n P X` writes no file (byte for byte, modification time for modification time), its
// report names the messages, and `tambix P X` right after it changes exactly those; `-v` says
// the summary for the sysop's log.
TEST_F(ModesRunTest, ADryRunBeforeTheWalkAndTheSummaryAfterIt) {
  WriteFresh();
  const auto files = Snapshot();
  const ChildResult dry = Run({"-n", "P", "JOHN", "DOE"});
  EXPECT_EQ(dry.exit_code, 0) << dry.errors;
  EXPECT_EQ(Snapshot(), files);
  const std::vector<std::string> lines = dry.Lines();
  ASSERT_GE(lines.size(), 8u) << dry.output;
  EXPECT_THAT(std::vector<std::string>(lines.end() - 8, lines.end()),
              ElementsAre("Searching for JOHN DOE...Found!", "", "Dry run: no file was written.",
                          "Header file: " + real_header_,
                          "Messages in the chain: 6 (first 3, last 2)", "Would be protected: 2",
                          "Protected already: 4", "Numbers that would change: 3, 9"));
  EXPECT_EQ(dry.errors, "");

  const Bytes before = ReadFileBytes(layout_.header);
  const ChildResult real = Run({"-v", "P", "JOHN", "DOE"});
  EXPECT_EQ(real.exit_code, 0);
  const Bytes after = ReadFileBytes(layout_.header);
  std::vector<int32_t> changed;
  for (int32_t n = 1; n <= 12; ++n) {
    if (Record(before, n) != Record(after, n)) changed.push_back(n);
  }
  EXPECT_EQ(changed, (std::vector<int32_t>{3, 9}));
  EXPECT_THAT(real.ErrorLines(), ElementsAre("tambix: protected 2 of JOHN DOE's 6 messages in " +
                                                 real_header_ + " (4 were protected already)",
                                             StartsWith("tambix: JOHN DOE's walk: waited ")));
  // The screen is the host's, as without the option.
  EXPECT_EQ(real.Lines().back(), "Done!");
  EXPECT_THAT(Run({"P", "JOHN", "DOE"}).errors, IsEmpty());
}

// A list that does not parse, or names another member or another header file, changes nothing
// and ends with 65.
TEST_F(ModesRunTest, ARestoreFromAnotherHostsListChangesNothing) {
  WriteFresh();
  const std::string other = real_header_ + ".old";
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"# tambix list\tJOHN DOE\t" + real_header_ + "\n3\t0\n3\t1\n", "listed twice"},
      {"# tambix list\tJANE ROE\t" + real_header_ + "\n3\t0\n", "JANE ROE"},
      {"# tambix list\tJOHN DOE\t" + other + "\n3\t1\n", other},
  };
  for (const auto& [text, why] : lists) {
    SCOPED_TRACE(text);
    const std::string list_file = lists_ + "list.tsv";
    WriteFileBytes(list_file, Bytes(text.begin(), text.end()));
    const auto files = Snapshot();
    const ChildResult r = Run({"--restore", list_file});
    EXPECT_EQ(r.exit_code, 65) << r.output << r.errors;
    EXPECT_EQ(Snapshot(), files);
    EXPECT_THAT(r.errors, HasSubstr(why));
  }
}

}  // namespace
}  // namespace tambix::testing
