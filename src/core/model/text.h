#pragma once
// UTF-8 text rules used everywhere: every length limit counts code points,
// trimming uses the full Unicode White_Space set, case folding and the
// "letter or digit of any script" test come from utf8proc.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes UTF-8; invalid sequences become U+FFFD so hostile bytes never throw.
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view text);
std::string utf8_encode(char32_t cp);

// Number of code points.
std::size_t utf8_length(std::string_view text);

// The first `max_code_points` code points.
std::string utf8_truncate(std::string_view text, std::size_t max_code_points);

// Unicode White_Space property (includes U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000 and the ASCII blanks).
bool is_unicode_space(char32_t cp);

// Removes Unicode white space at both ends.
std::string trim_unicode(std::string_view text);

// Full Unicode case folding (for case-insensitive comparisons of names).
std::string casefold(std::string_view text);

// Simple lower-casing of ASCII letters only (for keyword matching).
std::string ascii_lower(std::string_view text);

// Only the characters 0-9 and a-f (ids and digests are written this way).
bool is_lower_hex(std::string_view text);

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// A letter or digit of any script (general categories L* and N*).
bool is_letter_or_digit(char32_t cp);

}  // namespace vantrel
