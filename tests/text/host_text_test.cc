// The host's code page: iconv's conversions and the locale's character set as the port gives
// them, and what TAMBIX_CODEPAGE and the locale ask of a run, with the process's own locale left
// as it is.
#include "text/host_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "port/posix_env.h"
#include "support/fake_env.h"

namespace tambix {
namespace {

// The real backend's conversion, iconv's: nothing approximated, the conversion stopped before a
// character it cannot take.
std::unique_ptr<TextConverter> Iconv(const std::string& to, const std::string& from) {
  static PosixEnv env;
  return env.OpenConversion(to, from);
}

// Whether iconv takes text for UTF-8: the oracle that the port's own UTF-8 reading is checked
// against.
bool IconvTakesForUtf8(const std::string& text) {
  return Iconv("UTF-32LE", "UTF-8")->Convert(text).has_value();
}

TEST(TextConverter, ConvertsWholeTextsAndStopsAtACharacterTheTargetLacks) {
  const std::string long_utf8 = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "\xC3\xBC";  // ü: more than one chunk of output
    return text;
  }();
  struct Case {
    const char* label;
    std::string to, from, text;
    std::optional<std::string> converted;
    size_t taken;  // the bytes converted before the stop
  } cases[] = {
      {"ü to 437", "IBM437", "UTF-8", "M\xC3\xBCLLER", "M\x81LLER", 7},
      {"437 to UTF-8", "UTF-8", "IBM437", "M\x81LLER", "M\xC3\xBCLLER", 6},
      {"Ø to 850", "IBM850", "UTF-8", "\xC3\x98STER", "\x9DSTER", 6},
      {"Ø is not in 437", "IBM437", "UTF-8", "\xC3\x98STER", std::nullopt, 0},
      {"no approximation", "IBM437", "UTF-8",
       "A\xC4\x80"
       "B",
       std::nullopt, 1},  // Ā
      {"not UTF-8", "IBM437", "UTF-8", "M\x81LLER", std::nullopt, 1},
      {"cut sequence", "IBM437", "UTF-8", "M\xC3", std::nullopt, 1},
      {"undefined byte", "UTF-8", "CP1252", "\xE9\x81", std::nullopt, 1},
      {"long", "IBM437", "UTF-8", long_utf8, std::string(1000, '\x81'), 2000},
      {"long back", "UTF-8", "IBM437", std::string(1000, '\x81'), long_utf8, 1000},
      {"empty", "IBM437", "UTF-8", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::unique_ptr<TextConverter> converter = Iconv(c.to, c.from);
    ASSERT_NE(converter, nullptr);
    EXPECT_EQ(converter->Convert(c.text), c.converted);
    size_t taken = 99;
    const std::string prefix = converter->ConvertPrefix(c.text, &taken);
    EXPECT_EQ(taken, c.taken);
    if (c.converted) {
      EXPECT_EQ(prefix, *c.converted);
    }
  }
  EXPECT_TRUE(IsUtf8Text("M\xC3\xBCLLER"));
  EXPECT_FALSE(IsUtf8Text("M\x81LLER"));
  EXPECT_FALSE(IsUtf8Text("\xC0\xAF"));  // an overlong "/"
}

TEST(TextConverter, AnUnknownCharacterSetDoesNotOpen) {
  EXPECT_EQ(Iconv("IBM99999", "UTF-8"), nullptr);
  EXPECT_EQ(Iconv("UTF-8", "IBM99999"), nullptr);
}

// The locale's character set, looked up as setlocale would take it from the environment, the
// process's own locale left "C".
TEST(LocaleCharset, FollowsTheEnvironmentAndLeavesTheProcessLocale) {
  struct Case {
    const char* lc_all;
    bool utf8;
  } cases[] = {{"C.UTF-8", true}, {"C", false}, {"xx_XX.UTF-8", false}};  // last: not on it
  const char* const saved = std::getenv("LC_ALL");
  const std::optional<std::string> outer = saved ? std::optional<std::string>(saved) : std::nullopt;
  PosixEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lc_all);
    setenv("LC_ALL", c.lc_all, 1);
    EXPECT_EQ(env.LocaleCharset() == "UTF-8", c.utf8) << env.LocaleCharset();
    EXPECT_FALSE(env.LocaleCharset().empty());
    EXPECT_EQ(LocaleIsUtf8(env), c.utf8);
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  }
  if (outer) {
    setenv("LC_ALL", outer->c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

// The one escaper of shown text, byte by byte in either character set: the controls of both
// (C0, DEL, C1) and, in UTF-8, every byte that is not part of a character, are \xNN; all else
// passes. What it shows it shows again unchanged.
TEST(AsData, ShowsEveryControlAndStrayByteAsDataInEitherCharset) {
  struct Case {
    const char* label;
    std::string text, bytes, utf8;  // the text; shown in an 8-bit locale; in a UTF-8 locale
  } cases[] = {
      {"printable ASCII", "JOHN DOE ~", "JOHN DOE ~", "JOHN DOE ~"},
      {"backslash passes", "C:\\BBS\\", "C:\\BBS\\", "C:\\BBS\\"},
      {"ESC, BEL, TAB, line ends", "\x1b[2J\a\t\r\n", "\\x1B[2J\\x07\\x09\\x0D\\x0A",
       "\\x1B[2J\\x07\\x09\\x0D\\x0A"},
      {"NUL and DEL", std::string("A\0B\x7f", 4), "A\\x00B\\x7F", "A\\x00B\\x7F"},
      {"CSI 9B",
       "X\x9b"
       "2J",
       "X\\x9B2J", "X\\x9B2J"},
      {"C1 edges 80 and 9F", "\x80\x9f", "\\x80\\x9F", "\\x80\\x9F"},
      {"8-bit letters A0 to FF", "\xa0\xe9\xff", "\xa0\xe9\xff", "\\xA0\\xE9\\xFF"},
      {"the 437 letter 81", "M\x81LLER", "M\\x81LLER", "M\\x81LLER"},
      {"U+009B (C2 9B)",
       "X\xc2\x9b"
       "2J",
       "X\xc2\\x9B2J", "X\\xC2\\x9B2J"},
      {"U+0080 and U+009F", "\xc2\x80\xc2\x9f", "\xc2\\x80\xc2\\x9F", "\\xC2\\x80\\xC2\\x9F"},
      {"U+00A0 and \xc3\xbc", "\xc2\xa0M\xc3\xbcLLER", "\xc2\xa0M\xc3\xbcLLER",
       "\xc2\xa0M\xc3\xbcLLER"},
      {"three and four bytes", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\\x82\xac\xf0\\x9F\\x98\\x80",
       "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"U+FFFD, U+10FFFF", "\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\xef\xbf\xbd\xf4\\x8F\xbf\xbf",
       "\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
      {"a stray continuation byte",
       "A\xbf"
       "B",
       "A\xbf"
       "B",
       "A\\xBFB"},
      {"a cut sequence at the end", "A\xc3", "A\xc3", "A\\xC3"},
      {"a cut sequence before ASCII", "\xe2\x82Z", "\xe2\\x82Z", "\\xE2\\x82Z"},
      {"overlong / (C0 AF)", "\xc0\xaf", "\xc0\xaf", "\\xC0\\xAF"},
      {"overlong three bytes (E0 80 AF)", "\xe0\x80\xaf", "\xe0\\x80\xaf", "\\xE0\\x80\\xAF"},
      {"overlong four bytes (F0 80 80 AF)", "\xf0\x80\x80\xaf", "\xf0\\x80\\x80\xaf",
       "\\xF0\\x80\\x80\\xAF"},
      {"a surrogate (ED A0 80)", "\xed\xa0\x80", "\xed\xa0\\x80", "\\xED\\xA0\\x80"},
      {"above U+10FFFF (F4 90 80 80)", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80",
       "\\xF4\\x90\\x80\\x80"},
      {"F5 and FE", "\xf5\xfe", "\xf5\xfe", "\\xF5\\xFE"},
      {"a valid letter after a stray lead", "\xc3\xc3\xbc", "\xc3\xc3\xbc", "\\xC3\xc3\xbc"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(AsData(c.text, ShownCharset::kBytes), c.bytes);
    EXPECT_EQ(AsData(c.text, ShownCharset::kUtf8), c.utf8);
    EXPECT_EQ(AsData(c.bytes, ShownCharset::kBytes), c.bytes);
    EXPECT_EQ(AsData(c.utf8, ShownCharset::kUtf8), c.utf8);
    EXPECT_TRUE(IsUtf8Text(c.utf8));
    EXPECT_TRUE(IconvTakesForUtf8(c.utf8));
  }
  // The run's own charset is the default, kBytes until the start-up decides.
  EXPECT_EQ(AsData("\x9b\xe9"), "\\x9B\xe9");
  UseShownCharset(ShownCharset::kUtf8);
  EXPECT_EQ(AsData("\x9b\xe9"), "\\x9B\\xE9");
  UseShownCharset(ShownCharset::kBytes);
}

// In UTF-8, a text passes unchanged exactly when iconv takes it for UTF-8 and it holds no
// control, and the port takes a text for UTF-8 exactly when iconv does: every text of one or two
// bytes, and every three- and four-byte lead with each second byte.
TEST(AsData, InUtf8PassesExactlyWhatIconvDecodesButControls) {
  const auto passes = [](const std::string& text) {
    if (!IconvTakesForUtf8(text)) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte < 32 || byte == 127) return false;
      if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        return false;
      }
    }
    return true;
  };
  std::vector<std::string> texts;
  for (int a = 0; a < 256; ++a) {
    texts.push_back(std::string(1, char(a)));
    for (int b = 0; b < 256; ++b) {
      texts.push_back({char(a), char(b)});
      if (a >= 0xE0 && a <= 0xF7) texts.push_back({char(a), char(b), char(0xA5), char(0x85)});
      if (a >= 0xE0 && a <= 0xEF) texts.push_back({char(a), char(b), char(0xA5)});
    }
  }
  int passed = 0;
  for (const std::string& text : texts) {
    const bool same = AsData(text, ShownCharset::kUtf8) == text;
    EXPECT_EQ(same, passes(text)) << ::testing::PrintToString(text);
    EXPECT_EQ(IsUtf8Text(text), IconvTakesForUtf8(text)) << ::testing::PrintToString(text);
    passed += same;
  }
  EXPECT_GT(passed, 10000);  // the table did reach the valid characters
}

// The run's code page for each TAMBIX_CODEPAGE, locale and iconv, the last two staged: what it
// converts, and that the process's locale stays "C" (one byte a character, as the file lookup's
// ctype calls take it).
TEST(HostCodePage, ConvertsOnlyForAKnownCodePageInAUtf8Locale) {
  using Use = HostCodePage::Use;
  constexpr const char* kUtf8 = "UTF-8";
  constexpr const char* kAscii = "ANSI_X3.4-1968";  // the "C" locale's
  struct Case {
    const char* label;
    std::optional<std::string> code_page;
    const char* charset;                     // the locale's
    std::set<std::string> iconv_lacks = {};  // the character sets iconv is played not to know
    Use use = Use::kBytesPass;
    std::string shown = {};                 // of the host's bytes 4D 81 4C 4C 45 52, as data
    std::optional<std::string> typed = {};  // the host's bytes for the typed "Müller"
  } cases[] = {
      {"not set", std::nullopt, kUtf8, {}, Use::kBytesPass, "M\\x81LLER", "M\xC3\xBCller"},
      {"empty", "", kUtf8, {}, Use::kBytesPass, "M\\x81LLER", "M\xC3\xBCller"},
      {"437, UTF-8", "437", kUtf8, {}, Use::kConverting, "M\xC3\xBCLLER", "M\x81ller"},
      {"850, UTF-8", "850", kUtf8, {}, Use::kConverting, "M\xC3\xBCLLER", "M\x81ller"},
      {"437, C", "437", kAscii, {}, Use::kBytesPass, "M\\x81LLER", "M\xC3\xBCller"},
      {"437, a locale of another 8-bit set",
       "437",
       "ISO-8859-1",
       {},
       Use::kBytesPass,
       "M\\x81LLER",
       "M\xC3\xBCller"},
      {"1252 (only CP1252): 81 is no character",
       "1252",
       kUtf8,
       {},
       Use::kConverting,
       "M\\x81LLER",
       "M\xFCller"},
      {"819 (Latin-1): 81 is U+0081, a C1 control, shown as data",
       "819",
       kUtf8,
       {},
       Use::kConverting,
       "M\\xC2\\x81LLER",
       "M\xFCller"},
      {"437 known only as CP437",
       "437",
       kUtf8,
       {"IBM437"},
       Use::kConverting,
       "M\xC3\xBCLLER",
       "M\x81ller"},
      {"437, which this iconv lacks",
       "437",
       kUtf8,
       {"IBM437", "CP437"},
       Use::kUnknown,
       "M\\x81LLER",
       "M\xC3\xBCller"},
      {"437 that iconv lacks, in C: still found wrong",
       "437",
       kAscii,
       {"IBM437", "CP437"},
       Use::kUnknown,
       "M\\x81LLER",
       "M\xC3\xBCller"},
      {"unknown number", "473", kAscii, {}, Use::kUnknown, "M\\x81LLER", "M\xC3\xBCller"},
      {"a name, not a number", "CP437", kUtf8, {}, Use::kUnknown, "M\\x81LLER", "M\xC3\xBCller"},
  };
  testing::FakeEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    env.environment.erase("TAMBIX_CODEPAGE");
    if (c.code_page) env.environment["TAMBIX_CODEPAGE"] = *c.code_page;
    env.locale_charset = c.charset;
    env.unknown_charsets = c.iconv_lacks;
    UseShownCharset(LocaleIsUtf8(env) ? ShownCharset::kUtf8 : ShownCharset::kBytes);  // start-up
    const HostCodePage page = UseHostCodePage(env);
    EXPECT_EQ(page.use, c.use);
    EXPECT_EQ(page.value, c.code_page.value_or(""));
    EXPECT_EQ(ShownHostText("M\x81LLER"), c.shown);
    size_t taken = 0;
    EXPECT_EQ(HostTextOfTyped("M\xC3\xBCller", &taken), c.typed);
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    EXPECT_EQ(MB_CUR_MAX, 1u);
  }
  env.environment.erase("TAMBIX_CODEPAGE");
  UseShownCharset(ShownCharset::kBytes);
  UseHostCodePage(env);  // bytes pass again for every later test
}

}  // namespace
}  // namespace tambix
