// The list of several sections read back, and the report and JSON as text: what a section
// holds, where a fault is said, and how a name reaches JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frontend/list_format.h"
#include "frontend/list_reader.h"
#include "frontend/request.h"
#include "frontend/reset.h"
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
  // Many members before the repeated one: the sections so far are found again however many.
  std::string many = john;
  for (int k = 0; k < 300; ++k) many += kHead + "M" + std::to_string(k) + "\t/srv/MAIL.HDR\n";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {many + mary + "1\t0\n" + kHead + "M17\t/p\n", "line 304: the member is listed twice"},
      {many + john, "line 302: the member is listed twice"},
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

// A list that left members out reads back as the sections it holds: its comments are skipped.
TEST(MailLists, TheCommentsOfAListThatLeftMembersOutAreSkipped) {
  const std::vector<MailList> lists = {
      {.member = "JOHN DOE", .header_path = "/srv/MAIL.HDR", .bytes = {{3, 0}, {7, 1}}},
      {.member = "M\x81LLER", .header_path = "/srv/MAIL.HDR", .bytes = {{8, 2}}},
  };
  const std::string text = FormatLists(lists,
                                       {{.member = "JANE ROE", .reason = LeftOutReason::kNotFound},
                                        {.member = "ZED", .reason = LeftOutReason::kLockNotHad}},
                                       "/srv/MAIL.HDR", OutputFormat::kTsv, {});
  EXPECT_THAT(text, ::testing::EndsWith("8\t2\n# not listed\tJANE ROE\tnot found\n"
                                        "# not listed\tZED\tlock not had\n# incomplete\n"));
  std::string saved_on_dos;  // the list as a DOS editor saves it: CRLF line ends
  for (const char c : text) saved_on_dos += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string fault;
  const std::optional<std::vector<MailList>> back = ParseMailLists(saved_on_dos, &fault);
  ASSERT_TRUE(back) << fault;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].member, "M\x81LLER");
  EXPECT_EQ((*back)[1].bytes, lists[1].bytes) << "no comment was taken for a message";
  // Only the list's own comments are skipped: any other '#' line is still a fault.
  EXPECT_FALSE(ParseMailLists(FormatMailList(lists[0]) + "# notlisted\tX\tnot found\n", &fault));
  EXPECT_FALSE(ParseMailLists("# incomplete\n" + FormatMailList(lists[0]), &fault))
      << "the first line is a head";
}

// The report as text and as JSON: the columns named, a total of the members listed, the
// members left out named with their reasons. A name is data: the quote escaped, a control byte,
// the backslash, a leading '#' and every byte above 127 the text \xNN without a code page.
TEST(ReportFormat, TsvAndJsonOfTheSameMembers) {
  ResetProgram();
  FakeEnv env;  // TAMBIX_CODEPAGE unset: every byte above 127 as \xNN
  const std::vector<ReportEntry> lines = {
      {.member = "JOHN DOE", .messages = 3, .protected_count = 1},
      {.member = "O\"NEIL\\\x1b[2J", .messages = 0, .protected_count = 0},
      {.member = "M\x81LLER \xc3\xbc", .messages = 1, .protected_count = 1},
      {.member = "# total", .messages = 19, .protected_count = 0},
  };
  const std::vector<LeftOut> damaged = {{.member = "ZED", .reason = LeftOutReason::kDamagedChain}};
  EXPECT_EQ(FormatReport(lines, damaged, "/srv/MAIL.HDR", OutputFormat::kTsv, {}),
            "# tambix report\t/srv/MAIL.HDR\n"
            "# member\tmessages\tprotected\n"
            "JOHN DOE\t3\t1\n"
            "O\"NEIL\\x5C\\x1B[2J\t0\t0\n"
            "M\\x81LLER \\xC3\\xBC\t1\t1\n"
            "\\x23 total\t19\t0\n"
            "# total\t23\t2\n"
            "# not listed\tZED\tdamaged chain\n"
            "# incomplete\n");
  EXPECT_EQ(FormatReport({lines[0]}, {}, "/srv/MAIL.HDR", OutputFormat::kJson, {}),
            "{\"header_file\": \"/srv/MAIL.HDR\", \"complete\": true, \"members\": ["
            "{\"name\": \"JOHN DOE\", \"message_count\": 3, \"protected_count\": 1}], "
            "\"not_listed\": [], \"total\": {\"message_count\": 3, \"protected_count\": 1}}\n");
  EXPECT_THAT(FormatReport({lines[1], lines[2]}, damaged, "/srv/MAIL.HDR", OutputFormat::kJson, {}),
              HasSubstr("\"complete\": false, \"members\": ["
                        "{\"name\": \"O\\\"NEIL\\\\x5C\\\\x1B[2J\", \"message_count\": 0, "
                        "\"protected_count\": 0}, "
                        "{\"name\": \"M\\\\x81LLER \\\\xC3\\\\xBC\", \"message_count\": 1, "
                        "\"protected_count\": 1}], "
                        "\"not_listed\": [{\"name\": \"ZED\", \"reason\": \"damaged chain\"}]"));

  // With the run's code page the report and JSON show its letters; the list, the undo format,
  // keeps the host's bytes. The code page is the one the run took at its start: the environment
  // as it is now is not asked again.
  env.environment["TAMBIX_CODEPAGE"] = "437";
  const MailList muller = {.member = "M\x81LLER", .header_path = "/p", .bytes = {{2, 1}}};
  EXPECT_THAT(FormatLists({muller}, {}, "/p", OutputFormat::kJson, {}),
              HasSubstr("{\"name\": \"M\\\\x81LLER\""));
  env.environment.erase("TAMBIX_CODEPAGE");
  const HostCodePage cp437 = {.use = HostCodePage::Use::kConverting, .value = "437"};
  EXPECT_THAT(FormatLists({muller}, {}, "/p", OutputFormat::kJson, cp437),
              HasSubstr("{\"name\": \"M\xc3\xbcLLER\", \"messages\": [{\"number\": 2, "
                        "\"protected\": 1}]}"));
  EXPECT_EQ(FormatLists({muller}, {}, "/p", OutputFormat::kTsv, cp437),
            kHead + "M\\x81LLER\t/p\n2\t1\n");
  EXPECT_THAT(FormatReport({lines[2]}, {{.member = "J\x9A", .reason = LeftOutReason::kNotFound}},
                           "/p", OutputFormat::kTsv, cp437),
              HasSubstr("\nM\xc3\xbcLLER \xe2\x94\x9c\xe2\x95\x9d\t1\t1\n# total\t1\t1\n"
                        "# not listed\tJ\xc3\x9c\tnot found\n"));
  ResetProgram();
}

}  // namespace
}  // namespace tambix::testing
