/*
 * Checks the UTF-8 and Unicode helpers: validation, decoding and encoding, counting and cutting,
 * trimming, case folding and character classes. Text is written as byte escapes so that malformed
 * input can be spelled exactly. The helpers share one rule that several tests rely on: a bad byte
 * becomes U+FFFD, so their output stays valid UTF-8.
 */
#include "core/model/text.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Utf8Validity, AcceptsWellFormedAndRefusesEveryMalformedShape) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The overlong rows all spell "/" (0x2F) in more bytes than it needs. F4 8F BF BF is U+10FFFF,
  // the last code point, and F4 90 80 80 is one past it; ED A0 80 would be the surrogate U+D800.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii with NUL", std::string("a\0b", 3), true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x8E\xB5", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated at end", "ab\xE2\x82", false},
      {"lead without continuation", "\xC3(", false},
      {"Latin-1 byte", "caf\xE9", false},
      {"FF byte", "\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
}

TEST(Utf8Codec, InvalidBytesBecomeReplacementAndValidTextRoundTrips) {
  // The literal is split because a hex escape takes every hex digit that follows, and "b" would
  // become part of it.
  EXPECT_EQ(utf8_decode("a\xFF" "b"), (std::u32string{U'a', 0xFFFD, U'b'}));
  // ED may only be followed by 80 to 9F, so the sequence fails at once and each of its three bytes
  // is replaced separately.
  EXPECT_EQ(utf8_decode("\xED\xA0\x80"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD}));
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8E\xB5 \xE6\x97\xA5";
  EXPECT_EQ(utf8_encode(utf8_decode(text)), text);
  // The encoder replaces surrogates and values above U+10FFFF too; EF BF BD is U+FFFD.
  EXPECT_EQ(utf8_encode(char32_t{0xD800}), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_encode(char32_t{0x110000}), "\xEF\xBF\xBD");
}

TEST(Utf8Length, CountsCodePointsAndCutsOnlyBetweenThem) {
  const std::string four = "\xF0\x9F\x8E\xB5";  // one code point, four bytes
  EXPECT_EQ(utf8_length(four + four + "a"), 3u);
  // The limit counts code points: two of them keep 4 + 2 = 6 bytes here.
  EXPECT_EQ(utf8_truncate(four + "\xC3\xA9" + four, 2), four + "\xC3\xA9");
  EXPECT_EQ(utf8_truncate("abc", 0), "");
  EXPECT_EQ(utf8_truncate("abc", 10), "abc");
  // A cut never produces a broken sequence, even over hostile bytes.
  EXPECT_TRUE(is_valid_utf8(utf8_truncate(four + four, 1)));
  // An invalid byte counts as one, matching the single U+FFFD it decodes to.
  EXPECT_EQ(utf8_length("a\xFF" "b"), 3u);
}

TEST(UnicodeSpace, TrimsTheWholeWhiteSpaceSetAndNothingElse) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                             0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : spaces) {
    EXPECT_TRUE(is_unicode_space(cp)) << std::hex << static_cast<unsigned>(cp);
    // Several of these spaces take two or three bytes, so trimming has to step by code point at
    // both ends.
    EXPECT_EQ(trim_unicode(utf8_encode(cp) + "x" + utf8_encode(cp)), "x") << std::hex << static_cast<unsigned>(cp);
  }
  // Zero-width space, word joiner, BOM and the information separators are
  // not white space: trimming must keep them.
  for (char32_t cp : {char32_t{0x200B}, char32_t{0x2060}, char32_t{0xFEFF}, char32_t{0x1C}, char32_t{0x00}}) {
    EXPECT_FALSE(is_unicode_space(cp)) << std::hex << static_cast<unsigned>(cp);
    const std::string kept = utf8_encode(cp) + "x";
    EXPECT_EQ(trim_unicode(kept), kept);
  }
  EXPECT_EQ(trim_unicode(" \t\r\n "), "");
  EXPECT_EQ(trim_unicode("  a \n b  "), "a \n b");
}

TEST(CaseFold, FoldsFullyAcrossScripts) {
  EXPECT_EQ(casefold("Stra\xC3\x9F" "E"), "strasse");            // ß folds to ss
  // The final sigma folds to the ordinary one; plain lower-casing would keep the two apart.
  EXPECT_EQ(casefold("\xCE\xA3\xCE\x91\xCE\xA3"), casefold("\xCF\x83\xCE\xB1\xCF\x82"));  // ΣΑΣ ~ σας
  EXPECT_EQ(casefold("\xC3\x89t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");  // Été
  EXPECT_TRUE(is_valid_utf8(casefold("A\xFF")));
  // Only A to Z change, so the bytes of É pass through untouched.
  EXPECT_EQ(ascii_lower("ABC \xC3\x89"), "abc \xC3\x89");
}

TEST(LetterOrDigit, CoversEveryScriptAndRejectsMarksAndPunctuation) {
  for (char32_t cp : {U'a', U'Z', U'7', char32_t{0x0661} /* Arabic one */, char32_t{0x65E5} /* CJK */,
                      char32_t{0x00E9}, char32_t{0x2163} /* Roman four */, char32_t{0x00B2} /* superscript 2 */}) {
    EXPECT_TRUE(is_letter_or_digit(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // A combining accent is rejected on its own, so "e" plus U+0301 is not all letters although the
  // single U+00E9 is. The last value lies outside Unicode and must give false.
  for (char32_t cp : {U' ', U'-', U'_', U'.', char32_t{0x0301} /* combining acute */, char32_t{0x1F3B5},
                      char32_t{0x110000}}) {
    EXPECT_FALSE(is_letter_or_digit(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace vantrel
