// Windows-1252 <-> UTF-8 byte by byte: the bytes from 0x80 up are where a
// plain `char` is negative on one processor and not on another.
#include <gtest/gtest.h>

#include <string>

#include "platform/system/CodePage.h"

namespace {

TEST(CodePageBytes, HighBytesMapBothWays) {
  const struct {
    std::string win1252, utf8;
  } rows[] = {
      {"\x80", "\xE2\x82\xAC"},  // euro sign
      {"\x8A", "\xC5\xA0"},      // S with caron
      {"\x9F", "\xC5\xB8"},      // Y with diaeresis
      {"\xA0", "\xC2\xA0"},      // no-break space
      {"\xE9", "\xC3\xA9"},      // e acute
      {"\xFF", "\xC3\xBF"},      // y diaeresis
      {"a\xFC"
       "b",
       "a\xC3\xBC"
       "b"},             // between plain letters
      {"\x7F", "\x7F"},  // the last single byte
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Win1252ToUtf8(r.win1252), r.utf8) << int(static_cast<unsigned char>(r.win1252[0]));
    EXPECT_EQ(Utf8ToWin1252(r.utf8), r.win1252) << int(static_cast<unsigned char>(r.win1252[0]));
  }
}

TEST(CodePageBytes, EveryDefinedByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D)
      continue;  // no character there
    const std::string one(1, static_cast<char>(b));
    const std::string utf8 = Win1252ToUtf8(one);
    // Below 0x80 the same byte; above, a multi-byte character (never a lone high byte).
    EXPECT_EQ(utf8.size() == 1, b < 0x80) << b;
    EXPECT_EQ(utf8.size() > 1, static_cast<unsigned char>(utf8[0]) >= 0xC2) << b;
    EXPECT_EQ(Utf8ToWin1252(utf8), one) << b;
  }
}

TEST(CodePageBytes, BrokenUtf8BecomesQuestionMarks) {
  const struct {
    std::string utf8, win1252;
  } rows[] = {
      {"\x80", "?"},                      // a continuation byte alone
      {"x\xC3", "x?"},                    // cut short at the end
      {"\xC3x", "?x"},                    // lead byte without its continuation
      {"\xE2\x82\xAC\xE2\x82", "\x80?"},  // euro, then a cut one
      {"\xF0\x9F\x94\x94", "?"},          // beyond the code page
      {"\xFF\xFE", "??"},                 // never in UTF-8
  };
  for (const auto& r : rows) EXPECT_EQ(Utf8ToWin1252(r.utf8), r.win1252) << r.utf8;
}

}  // namespace

TEST(CodePage, RoundTripsWindows1252) {
  std::string bytes = "Gr\xfc\xdf \x80 \x93x\x94";
  std::string utf8 = Win1252ToUtf8(bytes);
  EXPECT_EQ(utf8, "Grüß € “x”");
  EXPECT_EQ(Utf8ToWin1252(utf8), bytes);
  EXPECT_EQ(Utf8ToWin1252("日本"), "??");
}

TEST(CodePage, FiveBytesWithoutACharacterRoundTrip) {
  const std::string bytes = "\x81\x8d\x8f\x90\x9d";
  EXPECT_EQ(Utf8ToWin1252(Win1252ToUtf8(bytes)), bytes);
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToWin1252(Win1252ToUtf8(all)), all);
}

TEST(CodePage, OverlongAndInvalidUtf8IsNotACharacter) {
  struct Case {
    const char* utf8;
    const char* win1252;
  } cases[] = {
      {"\xc0\xaf", "??"},                  // overlong '/'
      {"\xe0\x80\xaf", "?"},               // overlong '/' in three bytes
      {"\xf0\x80\x80\xaf", "?"},           // and in four
      {"\xc1\xbf", "??"},                  // overlong DEL
      {"\xed\xa0\x80", "?"},               // a surrogate
      {"\xf4\x90\x80\x80", "?"},           // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", "?????"},   // five-byte form
      {"a\xc3", "a?"},                     // cut short at the end
      {"\xc3(", "?("},                     // continuation missing
      {"\x80x", "?x"},                     // stray continuation
      {"\xc2\x81\xc3\xa9/", "\x81\xe9/"},  // valid ones still convert
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWin1252(c.utf8), c.win1252) << c.utf8;
}
