// No control byte of any kind reaches a terminal: the C1 control CSI (byte 9B, and U+009B as the
// UTF-8 bytes C2 9B), which begins a control sequence on 8-bit and UTF-8 terminals alike, in the
// host's folder, in MAIL's folder as SUBBOARD.QV2 stores it and in a member's name, reaches
// neither the screen nor standard error, on a pseudo-terminal or in a pipe, in a UTF-8 locale or
// not; it is shown as \xNN. The list holds UTF-8 text in every locale and restores exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/host_writer.h"
#include "support/run_child.h"
#include "support/terminal_screen.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;

// "2J" after CSI would clear an 8-bit terminal's screen.
const std::string kFolder =
    "B\x9b"
    "2JS\xc2\x9b"
    "2J";
const std::string kMember =
    "J\x9b"
    "2JX\xc2\x9b"
    "2J";

struct Locale {
  const char* lang;
  std::string folder, member;  // as shown
};
const Locale kLocales[] = {
    // One byte a character: 9B is a control, C2 a letter (Â).
    {"C", "B\\x9B2JS\xc2\\x9B2J", "J\\x9B2JX\xc2\\x9B2J"},
    // UTF-8: 9B alone is no character, C2 9B is U+009B, a C1 control.
    {"C.UTF-8", "B\\x9B2JS\\xC2\\x9B2J", "J\\x9B2JX\\xC2\\x9B2J"},
};

// Whatever reached a stream holds no C1 control, raw or as UTF-8 (no letter of these tests
// holds the byte 9B either).
void ExpectNoControl(const ChildResult& r) {
  EXPECT_EQ(r.output.find('\x9b'), std::string::npos) << r.output;
  EXPECT_EQ(r.errors.find('\x9b'), std::string::npos) << r.errors;
}

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = MakeTempDir("tambix-controls");
    dir_ = top_ + kFolder + "/";
  }
  void TearDown() override { RemoveTree(top_); }

  void Write(const std::string& mail_folder = "") {
    HostSpec plan;
    plan.config.node_count = 2;
    plan.members = {{"JOHN DOE", {1}}, {kMember, {3, 2}}};
    plan.header.protected_bytes = {{3, 1}};
    for (AreaSpec& area : plan.areas) {
      if (area.name == "MAIL" && !mail_folder.empty()) area.dir_path = mail_folder;
    }
    layout_ = WriteHost(dir_, plan);
  }
  ChildResult Run(const std::vector<std::string>& args, const char* lang, bool on_pty) const {
    ChildOptions options;
    options.cwd = dir_;
    options.env = {{"LC_ALL", lang}};
    options.on_pty = on_pty;
    if (on_pty) options.env["TERM"] = "xterm";
    return RunTambix(args, options);
  }
  // The screen as a terminal shows it (colours and redraws gone), one text of its rows.
  static std::string ScreenText(const ChildResult& r, bool on_pty) {
    if (!on_pty) return r.output;
    Screen screen(200, 50);
    screen.Feed(r.output);
    std::string text;
    for (const std::string& row : screen.Rows()) text += row + "\n";
    return text;
  }

  std::string top_, dir_;
  HostLayout layout_;
};

// The dry run's report and the -v summary name the member and the header file's real path.
TEST_F(ControlsTest, TheDryRunReportAndTheSummaryShowControlsAsData) {
  Write();
  for (const Locale& locale : kLocales) {
    for (const bool on_pty : {false, true}) {
      SCOPED_TRACE(std::string(locale.lang) + (on_pty ? ", terminal" : ", pipe"));
      const ChildResult r = Run({"-n", "-v", "P", kMember}, locale.lang, on_pty);
      EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
      ExpectNoControl(r);
      const std::string header = top_ + locale.folder + "/MAIL.HDR";
      const std::string screen = ScreenText(r, on_pty);
      EXPECT_THAT(screen, HasSubstr("Searching for " + locale.member + "...Found!"));
      EXPECT_THAT(screen, HasSubstr("Header file: " + header + "\n"));
      EXPECT_THAT(r.ErrorLines(), ::testing::ElementsAre("tambix: dry run: would protect 1 of " +
                                                             locale.member + "'s 2 messages in " +
                                                             header + " (1 was protected already)",
                                                         HasSubstr("'s walk: waited ")));
    }
  }
}

// The list is UTF-8 text whatever the locale; its restore gives every byte back.
TEST_F(ControlsTest, TheListIsUtf8TextInEveryLocaleAndRestores) {
  const std::string listed = "# tambix list\tJ\\x9B2JX\\xC2\\x9B2J\t" + top_ +
                             "B\\x9B2JS\\xC2\\x9B2J/MAIL.HDR\n3\t1\n2\t0\n";
  Write();
  const Bytes before = ReadFileBytes(layout_.header);
  for (const Locale& locale : kLocales) {
    for (const bool on_pty : {false, true}) {
      SCOPED_TRACE(std::string(locale.lang) + (on_pty ? ", terminal" : ", pipe"));
      const ChildResult list = Run({"-v", "--list", kMember}, locale.lang, on_pty);
      EXPECT_EQ(list.exit_code, 0) << list.output << list.errors;
      ExpectNoControl(list);
      // A pseudo-terminal's line discipline gives each line end as CR LF.
      std::string text = list.output;
      for (size_t at = 0; on_pty && (at = text.find("\r\n", at)) != std::string::npos;) {
        text.erase(at, 1);
      }
      EXPECT_EQ(text, listed);
      EXPECT_THAT(list.ErrorLines(),
                  ::testing::ElementsAre("tambix: listed " + locale.member + "'s 2 messages in " +
                                             top_ + locale.folder + "/MAIL.HDR",
                                         HasSubstr("'s walk: waited ")));
    }
  }
  const std::string list_file = top_ + "before.tsv";
  std::ofstream(list_file, std::ios::binary) << listed;
  const ChildResult walk = Run({"U", kMember}, "C", false);
  ASSERT_EQ(walk.exit_code, 0) << walk.errors;
  ASSERT_NE(ReadFileBytes(layout_.header), before);
  for (const Locale& locale : kLocales) {
    SCOPED_TRACE(locale.lang);
    const ChildResult restore = Run({"--restore", list_file}, locale.lang, false);
    EXPECT_EQ(restore.exit_code, 0) << restore.output << restore.errors;
    ExpectNoControl(restore);
    EXPECT_EQ(ReadFileBytes(layout_.header), before);
  }
}

// MAIL's folder as SUBBOARD.QV2 stores it: a folder that does not exist is named on standard
// error (the host's name and the Linux path), one too long for a DOS name on the screen.
TEST_F(ControlsTest, DiagnosticsShowControlsInPathsAsData) {
  const struct {
    const char* label;
    std::string mail_folder;
    bool on_screen;        // the name is shown on the screen, else on standard error
    std::string shown[2];  // in the C locale, in C.UTF-8
  } cases[] = {
      {"a missing folder",
       "M\x9b"
       "2J\xc2\x9b"
       "2J\\",
       false,
       {"M\\x9B2J\xc2\\x9B2J\\MAIL.HDR (" + top_ + "B\\x9B2JS\xc2\\x9B2J/M\\x9B2J\xc2\\x9B2J/",
        "M\\x9B2J\\xC2\\x9B2J\\MAIL.HDR (" + top_ + "B\\x9B2JS\\xC2\\x9B2J/M\\x9B2J\\xC2\\x9B2J/"}},
      {"an over-long folder",
       "C:\\\x9b"
       "2J\xc2\x9b" +
           std::string(66, 'M') + "\\",
       true,
       {"C:\\\\x9B2J\xc2\\x9B" + std::string(66, 'M'),
        "C:\\\\x9B2J\\xC2\\x9B" + std::string(66, 'M')}},
  };
  for (const auto& c : cases) {
    Write(c.mail_folder);
    for (size_t l = 0; l < 2; ++l) {
      for (const bool on_pty : {false, true}) {
        SCOPED_TRACE(std::string(c.label) + ", " + kLocales[l].lang +
                     (on_pty ? ", terminal" : ", pipe"));
        const ChildResult r = Run({"P", "JOHN", "DOE"}, kLocales[l].lang, on_pty);
        EXPECT_EQ(r.exit_code, 66) << r.output << r.errors;
        ExpectNoControl(r);
        EXPECT_THAT(c.on_screen ? ScreenText(r, on_pty) : r.errors, HasSubstr(c.shown[l]))
            << r.output << r.errors;
      }
    }
  }
}

}  // namespace
}  // namespace tambix::testing
