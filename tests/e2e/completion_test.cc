// The bash completion as an interactive bash runs it: the file sourced, the words of a command
// line given, the function called; the host's members come from the built program's report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The completion file of the source tree.
std::string CompletionFile() { return std::string(TAMBIX_SOURCE_DIR) + "/completion/tambix.bash"; }

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostSpec host;
    host.config.node_count = 2;
    host.members = {{"JOHN DOE", {1}},
                    {"JOHN SMITH", {2}},
                    {"MARY ANN SMITH", {3}},
                    {"J\x9ARGEN M\x9ALLER", {4}}};
    layout_ = WriteHost(folder_.path(), host);
  }

  // The words offered for the command line's words (the last one is the word being typed),
  // in the host's folder or in cwd.
  std::vector<std::string> Complete(const std::vector<std::string>& words,
                                    const std::string& cwd = "") const {
    std::string array;
    for (const std::string& word : words) array += " '" + word + "'";
    const std::string binary = TambixBinary();
    const std::string script = "cd '" + (cwd.empty() ? layout_.dir : cwd) + "' && PATH='" +
                               binary.substr(0, binary.rfind('/')) + "':$PATH && source '" +
                               CompletionFile() + "' && COMP_WORDS=(" + array +
                               ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _tambix " +
                               "&& printf '%s\\n' \"${COMPREPLY[@]}\"";
    const std::string out = folder_.Path("completion.txt");
    setenv("SCRIPT", script.c_str(), 1);
    const int status = std::system(("bash --norc -c \"$SCRIPT\" > '" + out + "' 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
    const Bytes bytes = ReadFileBytes(out);
    std::vector<std::string> offered;
    std::string line;
    for (const uint8_t byte : bytes) {
      if (byte != '\n') {
        line += char(byte);
      } else if (!line.empty()) {
        offered.push_back(line);
        line.clear();
      }
    }
    return offered;
  }

  TempFolder folder_{"tambix-complete"};
  HostLayout layout_;
};

TEST_F(CompletionTest, OffersOptionsModesAndTheHostsMembersWordByWord) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {{"tambix", ""}, {"P", "U"}},
      {{"tambix", "--no-w"}, {"--no-wait"}},
      {{"tambix", "--re"}, {"--report", "--restore"}},
      {{"tambix", "P", ""}, {"JOHN", "MARY"}},  // a name shown with \xNN cannot be typed so
      {{"tambix", "P", "jo"}, {"JOHN"}},
      {{"tambix", "-n", "U", "John", ""}, {"DOE", "SMITH"}},
      {{"tambix", "--list", "MARY", "ANN", "S"}, {"SMITH"}},
      {{"tambix", "P", "NOBODY", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_THAT(Complete(c.words), UnorderedElementsAreArray(c.offered));
  }
}

// Outside a host no name is offered (the report fails quietly); -C names the host's folder.
TEST_F(CompletionTest, TheHostIsTheFolderOfDashCOrTheCurrentOne) {
  TempFolder elsewhere("tambix-complete-none");
  EXPECT_THAT(Complete({"tambix", "P", ""}, elsewhere.path()), IsEmpty());
  EXPECT_THAT(Complete({"tambix", "-C", layout_.dir, "P", "M"}, elsewhere.path()),
              ElementsAre("MARY"));
}

}  // namespace
}  // namespace tambix::testing
