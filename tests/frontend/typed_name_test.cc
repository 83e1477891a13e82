// A typed name upper-cased in the host's code page, with iconv's real conversions: each small
// letter the code page holds with its capital becomes that capital, every other byte stays.
#include "frontend/typed_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_env.h"
#include "text/host_text.h"
#include "text/text.h"

namespace tambix::testing {
namespace {

TEST(CodePageCapitals, EachSmallLetterBecomesItsCapitalWhereTheCodePageHoldsIt) {
  struct Case {
    const char* label;
    const char* code_page;
    std::string host, capitals;
  };
  const std::vector<Case> cases = {
      {"437: ü ä ö é", "437", "M\x81LLER \x84\x94\x82", "M\x9ALLER \x8E\x99\x90"},
      {"437 lacks À: à stays", "437", "\x85", "\x85"},
      {"437: ß has no capital of one letter", "437",
       "STRA\xE1"
       "E",
       "STRA\xE1"
       "E"},
      {"437: a box and a capital stay", "437", "\xC9\x9A", "\xC9\x9A"},
      {"850: à ø å", "850", "\x85\x9B\x86", "\xB7\x9D\x8F"},
      {"850: ÿ's capital is not in 850", "850", "\x98", "\x98"},
      {"865: ø", "865", "\x9B", "\x9D"},
      {"866: д and ё", "866", "\xA4\xF1", "\x84\xF0"},
      {"737: the final sigma", "737", "\xAA", "\x91"},
      {"852: ł and ž", "852", "\x88\xA7", "\x9D\xA6"},
  };
  FakeEnv env;
  env.locale_charset = "UTF-8";
  UseShownCharset(ShownCharset::kUtf8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    env.environment["TAMBIX_CODEPAGE"] = c.code_page;
    const HostCodePage page = UseHostCodePage(env);
    ASSERT_EQ(page.use, HostCodePage::Use::kConverting);
    EXPECT_EQ(CodePageCapitals(c.host, page), std::optional<std::string>(c.capitals));
  }
  // Without a conversion the program knows no letter above 127.
  env.environment.erase("TAMBIX_CODEPAGE");
  UseShownCharset(ShownCharset::kBytes);
  const HostCodePage none = UseHostCodePage(env);
  EXPECT_EQ(CodePageCapitals("M\x81LLER", none), std::nullopt);
}

}  // namespace
}  // namespace tambix::testing
