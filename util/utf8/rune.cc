/*
 * Decodes and encodes UTF-8 one rune at a time, and builds counting, searching and string
 * conversion on that. chartorune returns the number of bytes consumed, at least 1 even for
 * malformed input, so loops that add it always advance. runetochar returns the number of bytes
 * written, at most 4, which is why its callers here use 4-byte buffers. Malformed input is logged
 * and becomes kRuneError: Utf8ToUnicode and SplitUtf8String stop there with false, while the
 * counting functions count it as one rune.
 */
#include "util/utf8/rune.h"

#include <cstring>

#include "base/log_lite.h"

namespace util {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Consumes a single byte, so decoding resumes right after the bad lead byte. The cast makes the
// log show the address instead of the text.
int32_t DecodeError(Rune* rune, const char* text) {
  LOG("ERROR") << "Failed with util::chartorune(): str = "
               << static_cast<const void*>(text);
  *rune = kRuneError;
  return 1;
}

}  // namespace

// Each byte is checked before the next is read. A terminating NUL is no continuation byte, so a
// sequence cut off by it ends in an error without a read beyond it.
int32_t chartorune(Rune* rune, const char* text) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  const unsigned char lead = s[0];
  if (lead < 0x80) {
    *rune = lead;
    return 1;
  }
  if (lead < 0xC0 || !IsContinuation(s[1])) return DecodeError(rune, text);
  if (lead < 0xE0) {
    // The lead gives five bits and the next byte six: C3 A9 becomes 3 << 6 | 0x29, which is 0xE9.
    const Rune value = ((lead & 0x1F) << 6) | (s[1] & 0x3F);
    // Refuses overlong forms: C0 80 would decode to 0, which has a one-byte encoding. The longer
    // forms have their own lower bounds.
    if (value < 0x80) return DecodeError(rune, text);
    *rune = value;
    return 2;
  }
  if (!IsContinuation(s[2])) return DecodeError(rune, text);
  if (lead < 0xF0) {
    const Rune value =
        ((lead & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    if (value < 0x800) return DecodeError(rune, text);
    *rune = value;
    return 3;
  }
  if (lead >= 0xF8 || !IsContinuation(s[3])) return DecodeError(rune, text);
  const Rune value = ((lead & 0x07) << 18) | ((s[1] & 0x3F) << 12) |
                     ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
  if (value < 0x10000) return DecodeError(rune, text);
  *rune = value;
  return 4;
}

// The buffer needs room for 4 bytes, and no terminating NUL is written.
int32_t runetochar(char* buffer, const Rune* rune) {
  // Negative values compare as too large.
  const uint32_t r = static_cast<uint32_t>(*rune);
  if (r <= 0x7F) {
    buffer[0] = static_cast<char>(r);
    return 1;
  }
  if (r <= 0x7FF) {
    buffer[0] = static_cast<char>(0xC0 | (r >> 6));
    buffer[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r <= 0xFFFF) {
    buffer[0] = static_cast<char>(0xE0 | (r >> 12));
    buffer[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  if (r <= 0x10FFFF) {
    buffer[0] = static_cast<char>(0xF0 | (r >> 18));
    buffer[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buffer[3] = static_cast<char>(0x80 | (r & 0x3F));
    return 4;
  }
  // These bytes encode U+FFFD, the replacement character, for values outside the Unicode range.
  buffer[0] = static_cast<char>(0xEF);
  buffer[1] = static_cast<char>(0xBF);
  buffer[2] = static_cast<char>(0xBD);
  return 3;
}

int32_t runelen(Rune rune) {
  char buffer[4];
  return runetochar(buffer, &rune);
}

// Judges by the lead byte and n alone; true does not mean that the sequence is well formed.
bool fullrune(const char* text, int32_t n) {
  if (n <= 0) return false;
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return true;
  if (n == 1) return false;
  if (lead < 0xE0) return true;
  if (n == 2) return false;
  return n > 3 || lead < 0xF0;
}

int32_t utflen(const char* text) {
  int32_t count = 0;
  while (*text != '\0') {
    if (static_cast<unsigned char>(*text) < 0x80) {
      ++text;
    } else {
      Rune rune;
      text += chartorune(&rune, text);
    }
    ++count;
  }
  return count;
}

const char* utfrune(const char* text, Rune rune) {
  // ASCII bytes do not occur inside multibyte sequences, so a byte search is enough. For rune 0
  // strchr returns the terminator, not null.
  if (rune >= 0 && rune < 0x80) return strchr(text, rune);
  while (*text != '\0') {
    if (static_cast<unsigned char>(*text) < 0x80) {
      ++text;
      continue;
    }
    Rune decoded;
    const int32_t n = chartorune(&decoded, text);
    if (decoded == rune) return text;
    text += n;
  }
  return nullptr;
}

bool IsCJK(Rune rune) {
  static const Rune kRanges[][2] = {
      {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xF900, 0xFAFF},
      {0x20000, 0x2A6DF}, {0x2F800, 0x2FA1F},
  };
  for (const auto& range : kRanges) {
    if (rune >= range[0] && rune <= range[1]) return true;
  }
  return false;
}

// An empty range returns false and leaves *out as it was.
bool UnicodeToUtf8(std::vector<Rune>::const_iterator first,
                   std::vector<Rune>::const_iterator last, std::string* out) {
  if (first == last) return false;
  out->clear();
  char buffer[4];
  for (; first != last; ++first) {
    const Rune rune = *first;
    out->append(buffer, runetochar(buffer, &rune));
  }
  return true;
}

bool UnicodeToUtf8(const std::vector<Rune>& runes, std::string* out) {
  return UnicodeToUtf8(runes.begin(), runes.end(), out);
}

// length counts bytes, and a NUL within it counts as a rune, unlike in utflen. chartorune does not
// know length, so it should end on a character boundary.
int32_t UnicodeLength(const char* text, int32_t length) {
  if (text == nullptr) return 0;
  int32_t count = 0;
  for (int32_t consumed = 0; consumed < length; ++count) {
    Rune rune;
    consumed += chartorune(&rune, text + consumed);
  }
  return count;
}

Rune WordToRune(const std::string& word) {
  if (word.empty()) return 0;
  Rune rune;
  chartorune(&rune, word.c_str());
  return rune;
}

std::string RuneToWord(Rune rune) {
  char buffer[4];
  return std::string(buffer, runetochar(buffer, &rune));
}

bool Utf8ToUnicode(const char* text, int32_t length, std::vector<Rune>* out) {
  if (text == nullptr) return false;
  out->clear();
  for (int32_t consumed = 0; consumed < length;) {
    Rune rune;
    consumed += chartorune(&rune, text + consumed);
    // Only the value is compared, so a correctly encoded kRuneError is refused too. Runes decoded
    // earlier stay in *out.
    if (rune == kRuneError) return false;
    out->push_back(rune);
  }
  return true;
}

bool Utf8ToUnicode(const std::string& text, std::vector<Rune>* out) {
  return Utf8ToUnicode(text.c_str(), static_cast<int32_t>(text.size()), out);
}

bool SplitUtf8String(const std::string& text, std::vector<std::string>* out) {
  out->clear();
  const char* s = text.c_str();
  for (size_t consumed = 0; consumed < text.size();) {
    Rune rune;
    const int32_t n = chartorune(&rune, s + consumed);
    if (rune == kRuneError) return false;
    // Copies the n source bytes instead of encoding the rune again.
    out->emplace_back(s + consumed, n);
    consumed += n;
  }
  return true;
}

}  // namespace util
