/*
 * Decodes, encodes, measures, cuts and classifies UTF-8 text. decode_one alone judges the bytes:
 * is_valid_utf8 stops at its first refusal, while for_each_code_point reports the refused byte as
 * U+FFFD and steps on by one, so decoding, counting, truncating and trimming agree on what one
 * character is. Folding and the letter test use utf8proc tables. The functions share no state, and
 * their string results are copies.
 */
#include "core/model/text.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace vantrel {
namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes one strictly well-formed sequence at `pos`. Returns the number of
// bytes taken (0 when the bytes there are not well-formed UTF-8).
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& out) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
  // miss the range tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (next & 0x3F);
  }
  // The minimum catches overlong forms the lead byte cannot reveal: E0 80 80 decodes to 0, below
  // 0x800.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return length;
}

// Calls `fn(code_point, byte_offset, byte_length)` for each code point;
// invalid bytes come one at a time as U+FFFD. Stops when `fn` returns false.
template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t length = decode_one(text, pos, cp);
    if (length == 0) {
      // Taking one byte guarantees progress and lets a good character right after a bad byte still
      // be read.
      cp = REPLACEMENT_CHARACTER;
      length = 1;
    }
    if (!fn(cp, pos, length)) return;
    pos += length;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t length = decode_one(text, pos, cp);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  // One code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t cp, std::size_t, std::size_t) {
    out.push_back(cp);
    return true;
  });
  return out;
}

std::string utf8_encode(char32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so the result is always well-formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT_CHARACTER;
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) out += utf8_encode(cp);
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](char32_t, std::size_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string utf8_truncate(std::string_view text, std::size_t max_code_points) {
  // Cutting by bytes would split a character; cutting by decoded code points
  // keeps the bytes of the kept part exactly as they were.
  std::size_t count = 0;
  // Stays at the full size when the text has no more than the allowed code points, so it is
  // returned whole.
  std::size_t end = text.size();
  for_each_code_point(text, [&](char32_t, std::size_t offset, std::size_t) {
    // Tested before counting, so the cut falls where the first surplus character starts: "añb" cut
    // to 2 ends at byte 3, and a limit of 0 gives empty text.
    if (count == max_code_points) {
      end = offset;
      return false;
    }
    ++count;
    return true;
  });
  return std::string(text.substr(0, end));
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim_unicode(std::string_view text) {
  // These starting values mean that no visible character was seen; text of blanks alone leaves
  // them so and gives an empty result.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for_each_code_point(text, [&](char32_t cp, std::size_t offset, std::size_t length) {
    if (!is_unicode_space(cp)) {
      if (begin == text.size()) begin = offset;
      end = offset + length;
    }
    return true;
  });
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string casefold(std::string_view text) {
  // utf8proc needs well-formed input; hostile bytes become U+FFFD first.
  const std::string clean = is_valid_utf8(text) ? std::string(text) : utf8_encode(utf8_decode(text));
  utf8proc_uint8_t* folded = nullptr;
  // The explicit length lets the text contain NUL bytes. utf8proc allocates the result with
  // malloc, hence the free below.
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                   static_cast<utf8proc_ssize_t>(clean.size()), &folded, UTF8PROC_CASEFOLD);
  // If folding fails, the text comes back unfolded rather than raising an error.
  if (length < 0 || folded == nullptr) return clean;
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(folded, &std::free);
  return std::string(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(length));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_letter_or_digit(char32_t cp) {
  // Checked before the cast, which could turn a huge value into a negative number.
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text passes, so callers that need a certain length must test it themselves.
bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vantrel
