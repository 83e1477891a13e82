// The host's code page: iconv's conversions as the port makes them, and what TAMBIX_CODEPAGE
// and the locale ask of a run, with the process's own locale left as it is.
#include "port/codepage.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/fake_env.h"

namespace tambix {
namespace {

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
    TextConverter converter(c.to, c.from);
    ASSERT_TRUE(converter.IsOpen());
    EXPECT_EQ(converter.Convert(c.text), c.converted);
    size_t taken = 99;
    const std::string prefix = converter.ConvertPrefix(c.text, &taken);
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
  TextConverter converter("IBM99999", "UTF-8");
  EXPECT_FALSE(converter.IsOpen());
  EXPECT_EQ(converter.Convert("A"), std::nullopt);
}

// The run's code page for each TAMBIX_CODEPAGE and locale: what it converts, and that the
// process's locale stays "C" (one byte a character, as the file lookup's ctype calls take it).
TEST(HostCodePage, ConvertsOnlyForAKnownCodePageInAUtf8Locale) {
  using Use = HostCodePage::Use;
  struct Case {
    const char* label;
    std::optional<std::string> code_page;
    const char* locale;
    Use use;
    std::string shown;                 // of the host's bytes 4D 81 4C 4C 45 52
    std::optional<std::string> typed;  // the host's bytes for the typed "Müller"
  } cases[] = {
      {"not set", std::nullopt, "C.UTF-8", Use::kBytesPass, "M\x81LLER", "M\xC3\xBCller"},
      {"empty", "", "C.UTF-8", Use::kBytesPass, "M\x81LLER", "M\xC3\xBCller"},
      {"437, UTF-8", "437", "C.UTF-8", Use::kConverting, "M\xC3\xBCLLER", "M\x81ller"},
      {"850, UTF-8", "850", "C.UTF-8", Use::kConverting, "M\xC3\xBCLLER", "M\x81ller"},
      {"437, C", "437", "C", Use::kBytesPass, "M\x81LLER", "M\xC3\xBCller"},
      {"437, a locale the machine lacks", "437", "xx_XX.UTF-8", Use::kBytesPass, "M\x81LLER",
       "M\xC3\xBCller"},
      {"1252 (only CP1252): 81 is no character", "1252", "C.UTF-8", Use::kConverting, "M\\x81LLER",
       "M\xFCller"},
      {"819 (Latin-1): 81 is a C1 control, shown as data", "819", "C.UTF-8", Use::kConverting,
       "M\\x81LLER", "M\xFCller"},
      {"unknown number", "473", "C", Use::kUnknown, "M\x81LLER", "M\xC3\xBCller"},
      {"a name, not a number", "CP437", "C.UTF-8", Use::kUnknown, "M\x81LLER", "M\xC3\xBCller"},
  };
  const char* const saved = std::getenv("LC_ALL");
  const std::optional<std::string> outer = saved ? std::optional<std::string>(saved) : std::nullopt;
  testing::FakeEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    env.environment.erase("TAMBIX_CODEPAGE");
    if (c.code_page) env.environment["TAMBIX_CODEPAGE"] = *c.code_page;
    setenv("LC_ALL", c.locale, 1);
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
  UseHostCodePage(env);  // bytes pass again for every later test
  if (outer) {
    setenv("LC_ALL", outer->c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

}  // namespace
}  // namespace tambix
