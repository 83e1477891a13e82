// The list of several sections read back, and the report and JSON as text: what a section
// holds, where a fault is said, and how a name reaches JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frontend/frontend.h"
#include "frontend/list_format.h"
#include "program/runtime.h"
#include "support/fake_env.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;

const std::string kHead = "# tambix list\t";

TEST(MailLists, SectionsReadBackInOrderAndFaultsNameTheirLine) {
  const std::vector<MailList> lists = {
      {.member = "JOHN DOE", .header_path = "/srv/MAIL.HDR", .bytes = {{3, 0}, {7, 1}}},
      {.member = "ZED", .header_path = "/srv/MAIL.HDR", .bytes = {}},
      {.member = "MARY", .header_path = "/srv/MAIL.HDR", .bytes = {{3, 2}}},
  };
  std::string text;
  for (const MailList& list : lists) text += FormatMailList(list);
  std::string fault;
  const std::optional<std::vector<MailList>> back = ParseMailLists(text, &fault);
  ASSERT_TRUE(back) << fault;
  ASSERT_EQ(back->size(), 3u);
  for (size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ((*back)[i].member, lists[i].member);
    EXPECT_EQ((*back)[i].bytes, lists[i].bytes) << "a number may come again in another section";
  }

  const std::string john = kHead + "JOHN DOE\t/srv/MAIL.HDR\n";
  const std::string mary = kHead + "MARY\t/srv/MAIL.HDR\n";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {john + "3\t0\n" + kHead + "JOHN DOE\t/srv/MAIL.HDR\n", "line 3: the member is listed twice"},
      {john + "3\t0\n3\t1\n" + mary + "4\t0\n", "line 3: message 3 is listed twice"},
      {john + "3\t0\n" + mary + "4\t0\n4\t1\n", "line 5: message 4 is listed twice"},
      {john + mary + kHead + "X\tnot absolute\n", "line 3: the header file is not an absolute"},
      {john + "# tambix list JOHN\t/srv/MAIL.HDR\n", "line 2: it is not a message number"},
      {john + mary + "x\n", "line 3: it is not a message number"},
  };
  for (const auto& [bad, where] : refused) {
    SCOPED_TRACE(bad);
    fault.clear();
    EXPECT_FALSE(ParseMailLists(bad, &fault));
    EXPECT_THAT(fault, HasSubstr(where));
  }
}

// A name reaches JSON as data: valid UTF-8 passes, the quote is escaped, and a control byte,
// the backslash and a byte that is not UTF-8 are the text \xNN, its backslash escaped.
TEST(ReportFormat, TsvAndJsonOfTheSameMembers) {
  ResetProgram();
  FakeEnv env;  // TAMBIX_CODEPAGE unset: the names' bytes as they are
  const std::vector<ReportEntry> lines = {
      {.member = "JOHN DOE", .messages = 3, .protected_count = 1},
      {.member = "O\"NEIL\\\x1b[2J", .messages = 0, .protected_count = 0},
      {.member = "M\x81LLER \xc3\xbc\xc2\x9b", .messages = 1, .protected_count = 1},
  };
  EXPECT_EQ(FormatReport(lines, "/srv/MAIL.HDR", OutputFormat::kTsv),
            "# tambix report\t/srv/MAIL.HDR\n"
            "JOHN DOE\t3\t1\n"
            "O\"NEIL\\x5C\\x1B[2J\t0\t0\n"
            "M\\x81LLER \xc3\xbc\\xC2\\x9B\t1\t1\n");
  EXPECT_EQ(FormatReport(lines, "/srv/MAIL.HDR", OutputFormat::kJson),
            "{\"header_file\": \"/srv/MAIL.HDR\", \"members\": ["
            "{\"name\": \"JOHN DOE\", \"messages\": 3, \"protected\": 1}, "
            "{\"name\": \"O\\\"NEIL\\\\x5C\\\\x1B[2J\", \"messages\": 0, \"protected\": 0}, "
            "{\"name\": \"M\\\\x81LLER \xc3\xbc\\\\xC2\\\\x9B\", \"messages\": 1, \"protected\": 1}"
            "]}\n");
  env.environment["TAMBIX_CODEPAGE"] = "437";
  EXPECT_THAT(FormatLists({{.member = "M\x81LLER", .header_path = "/p", .bytes = {{2, 1}}}}, "/p",
                          OutputFormat::kJson),
              HasSubstr("{\"name\": \"M\xc3\xbcLLER\", \"messages\": [{\"number\": 2, "
                        "\"protected\": 1}]}"));
  ResetProgram();
}

}  // namespace
}  // namespace tambix::testing
