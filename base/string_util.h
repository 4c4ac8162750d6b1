// Free functions on byte strings: prefix/suffix tests, replacement, trimming,
// number <-> text conversions, printf-style formatting, hexadecimal encoding,
// joining, splitting on delimiter bytes and splitting UTF-8 text into
// characters. Letter case and white space are those of the C locale (ASCII).
//
// Each function says whether it clears its output argument first or appends.
#ifndef BASE_STRING_UTIL_H_
#define BASE_STRING_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvar {

// A non-owning view of bytes; valid only while the viewed string lives and
// is unchanged.
class StringPiece {
 public:
  StringPiece() : data_(nullptr), length_(0) {}
  StringPiece(const char* data, uint64_t length)
      : data_(data), length_(length) {}
  StringPiece(const std::string& s) : data_(s.data()), length_(s.size()) {}

  const char* data() const { return data_; }
  uint64_t size() const { return length_; }
  uint64_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  char operator[](uint64_t i) const { return data_[i]; }
  std::string as_string() const { return std::string(data_, length_); }
  std::string ToString() const { return as_string(); }

 private:
  const char* data_;
  uint64_t length_;
};

bool operator==(const StringPiece& a, const StringPiece& b);
inline bool operator!=(const StringPiece& a, const StringPiece& b) {
  return !(a == b);
}

// Which ends to trim, as bits; the trimming functions return the ends from
// which something was removed in the same encoding.
enum TrimPositions {
  TRIM_NONE = 0,
  TRIM_LEADING = 1 << 0,
  TRIM_TRAILING = 1 << 1,
  TRIM_ALL = TRIM_LEADING | TRIM_TRAILING,
};

// Case-sensitive: text starts with prefix. Otherwise an ASCII
// case-insensitive comparison of at most prefix.size() bytes that stops at
// the first NUL byte of either side.
bool StartsWithASCII(const std::string& text, const std::string& prefix,
                     bool case_sensitive);
bool EndWith(const std::string& text, const std::string& suffix);
bool EndsWith(const std::string& text, const std::string& suffix,
              bool case_sensitive);
bool EndsWith(const std::wstring& text, const std::wstring& suffix,
              bool case_sensitive);

// Appends text to *out with the ASCII capitals lowered; multi-byte sequences
// are copied unchanged. False (after a WARNING) for a malformed sequence;
// the bytes appended up to and including the offending byte stay.
bool StringToLowerUtf8(const std::string& text, std::string* out);

// Replaces every occurrence of find at or after offset; replaced text is not
// searched again. Nothing happens for an offset at or past the end, or an
// empty find text.
void ReplaceAllAfterOffset(std::string* str, std::string::size_type offset,
                           const std::string& find,
                           const std::string& replace_with);
// Replaces only the first occurrence at or after offset.
void ReplaceFirstSubstringAfterOffset(std::string* str,
                                      std::string::size_type offset,
                                      const std::string& find,
                                      const std::string& replace_with);

// Removes leading and trailing bytes of trim_chars; *output is replaced.
// True when anything was removed.
bool TrimString(const std::string& input, const char* trim_chars,
                std::string* output);
// The text without its leading and trailing space characters (only ' ').
std::string TrimSpaces(const std::string& text);
// The text with the ASCII capitals lowered; other bytes are unchanged.
std::string ToLowerASCII(std::string text);
// Removes ASCII white space from the requested ends; *output is replaced.
TrimPositions TrimWhitespaceASCII(const std::string& input,
                                  TrimPositions positions,
                                  std::string* output);
TrimPositions TrimWhitespace(const std::string& input, TrimPositions positions,
                             std::string* output);

std::string JoinVectorToString(const std::vector<std::string>& parts,
                               const std::string& separator);

// Splits text at every byte of the delimiter set; *out is cleared first.
// Without omit_empty, n delimiters give n + 1 fields.
void SplitStringToVector(const std::string& text, const char* delimiters,
                         bool omit_empty, std::vector<std::string>* out);
// Splits at one delimiter byte; empty fields are always omitted.
void SplitStringToVector(const std::string& text, char delimiter,
                         std::vector<std::string>* out);
// As the delimiter-set form, with views into text (text must outlive them).
void SplitStringToVector(const std::string& text, const char* delimiters,
                         bool omit_empty, std::vector<StringPiece>* out);

// Appends each UTF-8 character of text to *out as its own string. False
// (after an ERROR) at a malformed sequence or an invalid character (over-long
// form, UTF-16 surrogate, value above U+10FFFF, five- or six-byte form); the
// characters before it stay in *out.
bool SplitUTF8String(const std::string& text, std::vector<std::string>* out);

// Encodes a code point in the (up to six-byte) UTF-8 scheme; empty after an
// ERROR for a negative code.
std::string UTF8CodeToUTF8String(int32_t code);

}  // namespace zelvar

std::string CapitalizeFirstLetter(std::string text);
std::string LowercaseFirstLetter(std::string text);

std::string IntToString(int32_t value);
std::string UintToString(uint32_t value);
std::string Int64ToString(int64_t value);
std::string Uint64ToString(uint64_t value);

// Lenient parsers: the leading decimal number of text (after optional white
// space and sign), 0 when there is none. StringToInt keeps the low 32 bits of
// the 64-bit value; StringToInt64 saturates; StringToUint64 negates a leading
// '-' modulo 2^64.
int32_t StringToInt(const std::string& text);
int64_t StringToInt64(const std::string& text);
uint64_t StringToUint64(const std::string& text);

// Strict parsers: true only when the whole text is a decimal number within
// the type's range, with no leading white space. *out always receives the
// parsed value (clamped to the type's limits). StringToUint64 also refuses a
// leading '-'.
bool StringToInt(const std::string& text, int32_t* out);
bool StringToInt64(const std::string& text, int64_t* out);
bool StringToUint64(const std::string& text, uint64_t* out);

// The leading floating-point number of text (strtod rules), 0 when none.
double StringToDouble(const std::string& text);
float StringToFloat(const std::string& text);

std::string StringPrintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Two upper-case hexadecimal digits per byte, high half first.
std::string HexEncode(const void* bytes, size_t size);
std::string string2hex(const std::string& text);

std::string JoinVector(std::vector<std::string> parts, char separator);

// Splits at one delimiter byte, omitting empty fields; *out is cleared first.
void SplitString(const std::string& text, char delimiter,
                 std::vector<std::string>* out);
void SplitString(const std::string& text, char delimiter,
                 std::vector<zelvar::StringPiece>* out);

#endif  // BASE_STRING_UTIL_H_
