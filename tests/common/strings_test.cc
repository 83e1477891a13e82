// The host's string helpers.
#include <string>

#include <gtest/gtest.h>

#include "common/common.h"

namespace tambix {
namespace {

TEST(UpperCase, RaisesOnlyAToZOverEveryByte) {
  std::string all;
  // Each byte sits at the index equal to its value, so the loop below can address 'a' as
  // expected[97] and put 65, 'A', there. All other bytes, those above 127 included, must come back
  // unchanged.
  for (int b = 0; b < 256; ++b) all += char(b);
  std::string expected = all;
  for (int b = 'a'; b <= 'z'; ++b) expected[b] = char(b - 32);
  UpperCase(all);
  EXPECT_EQ(all, expected);
}

TEST(UpperCase, ChangesInPlaceAndKeepsTheLength) {
  // The explicit length of 5 keeps the zero byte inside the string; built from the bare literal it
  // would end after "m". The bytes after the zero must still be raised.
  std::string s("m\0x\xe9z", 5);
  UpperCase(s);
  EXPECT_EQ(s, std::string("M\0X\xe9Z", 5));
  std::string empty;
  UpperCase(empty);
  EXPECT_EQ(empty, "");
}

TEST(TrimSpaces, RemovesBlanksOnlyFromBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" ", ""},
      {"     ", ""},
      {"MAIL", "MAIL"},
      {"  MAIL", "MAIL"},
      {"MAIL   ", "MAIL"},
      {"  GENERAL CHAT  ", "GENERAL CHAT"},  // inner blanks stay
      {"\tMAIL\t", "\tMAIL\t"},              // tabs are not blanks
      {" \tMAIL\r ", "\tMAIL\r"},
      {"\n", "\n"},
      {std::string(" \0 ", 3), std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    TrimSpaces(s);
    EXPECT_EQ(s, c.out) << "from \"" << c.in << "\"";
  }
}

TEST(PString, ReadsTheLengthByteAndNeverBeyondTheField) {
  // One length byte and eight characters; the 8 passed to GetPString counts the characters alone.
  uint8_t field[9] = {4, 'M', 'A', 'I', 'L', 'x', 'y', 'z', 'w'};
  EXPECT_EQ(GetPString(field, 8), "MAIL");
  field[0] = 0;
  EXPECT_EQ(GetPString(field, 8), "");
  field[0] = 200;  // a damaged length byte: only the field's own bytes are taken
  EXPECT_EQ(GetPString(field, 8), "MAILxyzw");
}

TEST(PString, WritesTheLengthByteAndCutsToTheField) {
  // A field of 4 takes bytes 0 to 4, so 0xBB at index 5 marks the first byte that a write must not
  // reach.
  uint8_t field[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xBB};
  PutPString(field, 4, "AB");
  EXPECT_EQ(field[0], 2);
  EXPECT_EQ(GetPString(field, 4), "AB");
  PutPString(field, 4, "TOOLONG");
  EXPECT_EQ(field[0], 4);
  EXPECT_EQ(GetPString(field, 4), "TOOL");
  EXPECT_EQ(field[5], 0xBB);  // the byte after the field is untouched
}

}  // namespace
}  // namespace tambix
