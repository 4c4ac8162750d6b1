/*
 * Trims, splits, replaces and recodes byte strings in namespace zelvar; the global functions after
 * it convert numbers, format text and wrap some of the former. TrimBytes carries the trimming for
 * a given set of bytes, and SplitFields the splitting on a delimiter set, so a change to either
 * reaches several public calls. Integers become text through StringPrintf, while the strict
 * parsers leave the verdict to WholeNumber. SplitUTF8String decodes and checks each multi-byte
 * character, then encodes it again with UTF8CodeToUTF8String, which accepts more values than the
 * decoder does. Nothing is kept between calls.
 */
#include "base/string_util.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/log_lite.h"

namespace zelvar {
namespace {

const char kWhitespaceASCII[] = "\t\n\v\f\r ";

// Upper and lower case ASCII letters lie 32 apart: 'A' is 65 and 'a' is 97. The range test leaves
// the bytes of multi-byte characters alone and does not depend on the locale.
char AsciiToLower(char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
char AsciiToUpper(char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

wchar_t WideAsciiToLower(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? c + 32 : c;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of continuation bytes a lead byte (not ASCII, not itself a
// continuation byte) announces: 1 for 0xC0-0xDF up to 5 for 0xFC-0xFF.
int ContinuationCount(unsigned char lead) {
  // Each entry is the last value before the next lead-byte range, so the count is the number of
  // entries the lead exceeds: 0xE4 is above 0xBF and 0xDF but not 0xEF, giving 2.
  static const unsigned char kThresholds[] = {0xBF, 0xDF, 0xEF, 0xF7, 0xFB};
  int count = 0;
  for (unsigned char threshold : kThresholds) {
    if (lead > threshold) ++count;
  }
  return count;
}

// The ends to keep under the shared trimming rule. Returns the result
// positions and fills *output.
TrimPositions TrimBytes(const std::string& input, const char* trim_chars,
                        TrimPositions positions, std::string* output) {
  // Without this exit, input.size() - 1 below would wrap around for an empty text.
  if (input.empty()) {
    output->clear();
    return TRIM_NONE;
  }
  const size_t first = (positions & TRIM_LEADING)
                           ? input.find_first_not_of(trim_chars)
                           : 0;
  const size_t last = (positions & TRIM_TRAILING)
                          ? input.find_last_not_of(trim_chars)
                          : input.size() - 1;
  // No byte outside the set was found, so the whole text goes and the requested ends are reported
  // as trimmed. TRIM_NONE cannot get here, because it searches from neither end.
  if (first == std::string::npos || last == std::string::npos) {
    output->clear();
    return positions;
  }
  *output = input.substr(first, last - first + 1);
  int result = TRIM_NONE;
  if (first != 0) result |= TRIM_LEADING;
  if (last != input.size() - 1) result |= TRIM_TRAILING;
  return static_cast<TrimPositions>(result);
}

// The shared walk of every split: calls emit(start, length) per field.
template <typename Emit>
void SplitFields(const std::string& text, const char* delimiters,
                 bool omit_empty, Emit emit) {
  size_t start = 0;
  while (true) {
    // A delimiter as the last byte leaves start equal to text.size(); the search then finds
    // nothing and an empty last field follows. Unless empty fields are omitted, "a," gives (0, 1)
    // and (2, 0), and an empty text gives (0, 0).
    size_t end = text.find_first_of(delimiters, start);
    if (end == std::string::npos) end = text.size();
    if (!(omit_empty && end == start)) emit(start, end - start);
    if (end >= text.size()) break;
    start = end + 1;
  }
}

std::string ByteList(const std::string& text, size_t begin, size_t end) {
  std::string bytes;
  for (size_t i = begin; i < end && i < text.size(); ++i) {
    if (!bytes.empty()) bytes += ' ';
    // Where char is signed, the cast keeps a high byte from being sign-extended, which would print
    // 0xC0 as 0xFFFFFFC0.
    bytes += StringPrintf("0x%02X", static_cast<unsigned char>(text[i]));
  }
  return bytes;
}

}  // namespace

bool operator==(const StringPiece& a, const StringPiece& b) {
  // memcmp is skipped for two empty views, since a default-built one holds a null pointer.
  return a.size() == b.size() &&
         (a.size() == 0 || memcmp(a.data(), b.data(), a.size()) == 0);
}

bool StartsWithASCII(const std::string& text, const std::string& prefix,
                     bool case_sensitive) {
  if (case_sensitive) {
    return text.size() >= prefix.size() &&
           text.compare(0, prefix.size(), prefix) == 0;
  }
  // No length test is needed: a text shorter than a prefix without NUL bytes differs from it at
  // the text's closing NUL, as "ab" does from "abc".
  return strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool EndWith(const std::string& text, const std::string& suffix) {
  // The size test has to come first, or the subtraction would wrap around.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix,
              bool case_sensitive) {
  if (case_sensitive) return EndWith(text, suffix);
  if (text.size() < suffix.size()) return false;
  const size_t offset = text.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (AsciiToLower(text[offset + i]) != AsciiToLower(suffix[i])) return false;
  }
  return true;
}

bool EndsWith(const std::wstring& text, const std::wstring& suffix,
              bool case_sensitive) {
  if (text.size() < suffix.size()) return false;
  const size_t offset = text.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    wchar_t a = text[offset + i];
    wchar_t b = suffix[i];
    if (!case_sensitive) {
      a = WideAsciiToLower(a);
      b = WideAsciiToLower(b);
    }
    if (a != b) return false;
  }
  return true;
}

bool StringToLowerUtf8(const std::string& text, std::string* out) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = text[i];
    if (lead < 0x80) {
      out->push_back(AsciiToLower(static_cast<char>(lead)));
      ++i;
      continue;
    }
    if (IsContinuation(lead)) {
      LOG("WARNING") << "UTF8StringToLabels: continuation byte as lead byte";
      return false;
    }
    out->push_back(static_cast<char>(lead));
    ++i;
    for (int n = ContinuationCount(lead); n > 0; --n, ++i) {
      if (i >= text.size()) {
        LOG("WARNING") << "UTF8StringToLabels: truncated utf-8 byte sequence";
        return false;
      }
      out->push_back(text[i]);
      // Tested after the append, which is how the offending byte stays in *out: "A", 0xE4, "X"
      // leaves "a", 0xE4, "X".
      if (!IsContinuation(text[i])) {
        LOG("WARNING")
            << "UTF8StringToLabels: missing/invalid continuation byte";
        return false;
      }
    }
  }
  return true;
}

void ReplaceAllAfterOffset(std::string* str, std::string::size_type offset,
                           const std::string& find,
                           const std::string& replace_with) {
  // An empty find text would match at every position, and with an empty replacement the loop would
  // never move on.
  if (offset == std::string::npos || offset >= str->size() || find.empty()) {
    return;
  }
  size_t pos = str->find(find, offset);
  while (pos != std::string::npos) {
    str->replace(pos, find.size(), replace_with);
    // The search goes on behind the inserted text, so replacing "a" with "aa" comes to an end:
    // "aaa" becomes "aaaaaa".
    pos = str->find(find, pos + replace_with.size());
  }
}

void ReplaceFirstSubstringAfterOffset(std::string* str,
                                      std::string::size_type offset,
                                      const std::string& find,
                                      const std::string& replace_with) {
  if (offset == std::string::npos || offset >= str->size() || find.empty()) {
    return;
  }
  const size_t pos = str->find(find, offset);
  if (pos != std::string::npos) str->replace(pos, find.size(), replace_with);
}

bool TrimString(const std::string& input, const char* trim_chars,
                std::string* output) {
  return TrimBytes(input, trim_chars, TRIM_ALL, output) != TRIM_NONE;
}

std::string TrimSpaces(const std::string& text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

std::string ToLowerASCII(std::string text) {
  for (char& c : text) c = AsciiToLower(c);
  return text;
}

TrimPositions TrimWhitespaceASCII(const std::string& input,
                                  TrimPositions positions,
                                  std::string* output) {
  return TrimBytes(input, kWhitespaceASCII, positions, output);
}

TrimPositions TrimWhitespace(const std::string& input, TrimPositions positions,
                             std::string* output) {
  return TrimWhitespaceASCII(input, positions, output);
}

std::string JoinVectorToString(const std::vector<std::string>& parts,
                               const std::string& separator) {
  std::string result;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += separator;
    result += parts[i];
  }
  return result;
}

void SplitStringToVector(const std::string& text, const char* delimiters,
                         bool omit_empty, std::vector<std::string>* out) {
  CHECK(out != nullptr);
  out->clear();
  SplitFields(text, delimiters, omit_empty, [&](size_t start, size_t length) {
    out->emplace_back(text, start, length);
  });
}

void SplitStringToVector(const std::string& text, char delimiter,
                         std::vector<std::string>* out) {
  CHECK(out != nullptr);
  out->clear();
  size_t start = 0;
  while (start < text.size()) {
    // memchr takes the delimiter as a plain byte, so NUL works here as well, which it cannot in a
    // delimiter set given as a C string.
    const void* hit =
        memchr(text.data() + start, delimiter, text.size() - start);
    const size_t end = hit == nullptr
                           ? text.size()
                           : static_cast<const char*>(hit) - text.data();
    if (end > start) out->emplace_back(text, start, end - start);
    start = end + 1;
  }
}

void SplitStringToVector(const std::string& text, const char* delimiters,
                         bool omit_empty, std::vector<StringPiece>* out) {
  CHECK(out != nullptr);
  out->clear();
  SplitFields(text, delimiters, omit_empty, [&](size_t start, size_t length) {
    out->emplace_back(text.data() + start, length);
  });
}

bool SplitUTF8String(const std::string& text, std::vector<std::string>* out) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const unsigned char lead = text[i++];
    if (lead < 0x80) {
      out->emplace_back(1, static_cast<char>(lead));
      continue;
    }
    if (IsContinuation(lead)) {
      LOG("ERROR") << "UTF8StringToLabels: continuation byte as lead byte";
      return false;
    }
    const int count = ContinuationCount(lead);
    // This test also keeps count within the four entries of kShortestMinimum below.
    if (count > 3) {
      // Five- and six-byte forms encode no Unicode character.
      LOG("ERROR") << "UTF8StringToLabels: Invalid character found: "
                   << ByteList(text, start, start + 1);
      return false;
    }
    // The mask keeps the payload bits of the lead: four of them for count 2, so 0xE4 gives 4. With
    // 0xB8 and 0xAD the loop turns that into 0x138 and then 0x4E2D.
    int32_t value = lead & ((1 << (6 - count)) - 1);
    for (int n = 0; n < count; ++n, ++i) {
      if (i >= text.size()) {
        LOG("ERROR") << "UTF8StringToLabels: truncated utf-8 byte sequence";
        return false;
      }
      if (!IsContinuation(text[i])) {
        LOG("ERROR") << "UTF8StringToLabels: missing/invalid continuation byte";
        return false;
      }
      value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    // Indexed by count: the smallest value that needs that many continuation bytes. 0xC0 0x80
    // decodes to 0, which is below 0x80, and is refused as over-long.
    static const int32_t kShortestMinimum[] = {0, 0x80, 0x800, 0x10000};
    const bool over_long = value < kShortestMinimum[count];
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (over_long || surrogate || value > 0x10FFFF) {
      LOG("ERROR") << "UTF8StringToLabels: Invalid character found: "
                   << ByteList(text, start, i);
      return false;
    }
    // After the checks above, the shortest form is the form that was read, so the encoded string
    // has the same bytes as the input.
    out->push_back(UTF8CodeToUTF8String(value));
  }
  return true;
}

std::string UTF8CodeToUTF8String(int32_t code) {
  if (code < 0) {
    LOG("ERROR") << "LabelsToUTF8String: Invalid character found: " << code;
    return std::string();
  }
  // (upper bound, lead marker, continuation byte count) per encoded length.
  struct Form {
    // Exclusive bound. It is 64 bits wide so that the last one can exceed the largest int32_t; the
    // loop therefore returns for each non-negative code.
    int64_t limit;
    unsigned char marker;
    int continuations;
  };
  static const Form kForms[] = {
      {0x80, 0x00, 0},      {0x800, 0xC0, 1},      {0x10000, 0xE0, 2},
      {0x200000, 0xF0, 3},  {0x4000000, 0xF8, 4},  {INT64_MAX, 0xFC, 5},
  };
  for (const Form& form : kForms) {
    if (code >= form.limit) continue;
    std::string result;
    // The lead takes the bits above the continuation groups, which follow six at a time from the
    // high end: 0x4E2D shifted by 12 is 4, giving 0xE4, then 0x38 gives 0xB8 and 0x2D gives 0xAD.
    result.push_back(static_cast<char>(
        form.marker | (code >> (6 * form.continuations))));
    for (int n = form.continuations - 1; n >= 0; --n) {
      result.push_back(static_cast<char>(0x80 | ((code >> (6 * n)) & 0x3F)));
    }
    return result;
  }
  return std::string();
}

}  // namespace zelvar

std::string CapitalizeFirstLetter(std::string text) {
  if (!text.empty()) text[0] = zelvar::AsciiToUpper(text[0]);
  return text;
}

std::string LowercaseFirstLetter(std::string text) {
  if (!text.empty()) text[0] = zelvar::AsciiToLower(text[0]);
  return text;
}

std::string IntToString(int32_t value) { return StringPrintf("%d", value); }
std::string UintToString(uint32_t value) { return StringPrintf("%u", value); }
// The %ld here and the %lu below fit the 64-bit types where long has 64 bits, as on 64-bit Linux.
std::string Int64ToString(int64_t value) { return StringPrintf("%ld", value); }
std::string Uint64ToString(uint64_t value) {
  return StringPrintf("%lu", value);
}

int32_t StringToInt(const std::string& text) {
  // strtoll saturates first and the cast then drops the high half: 4294967297 gives 1, and a
  // positive number too large for 64 bits gives -1.
  return static_cast<int32_t>(strtoll(text.c_str(), nullptr, 10));
}

int64_t StringToInt64(const std::string& text) {
  return strtoll(text.c_str(), nullptr, 10);
}

uint64_t StringToUint64(const std::string& text) {
  return strtoull(text.c_str(), nullptr, 10);
}

namespace {

// The checks shared by the strict parsers once the number was read.
bool WholeNumber(const std::string& text, const char* end, bool range_error) {
  // With no digits, end stays at the start of the text. The comparison with the full size refuses
  // an embedded NUL, which *end alone would take for the end, and leading white space needs its
  // own test because the strto functions skip it.
  return !range_error && !text.empty() && *end == '\0' &&
         end == text.c_str() + text.size() &&
         strchr("\t\n\v\f\r ", text[0]) == nullptr;
}

}  // namespace

bool StringToInt(const std::string& text, int32_t* out) {
  char* end = nullptr;
  // The strto functions set errno on overflow but do not reset it, so an old ERANGE would
  // otherwise count against this call.
  errno = 0;
  long value = strtol(text.c_str(), &end, 10);
  bool range_error = errno == ERANGE;
  // Where long has 64 bits, 2147483648 parses without ERANGE, so the narrower range is enforced
  // here.
  if (value > INT32_MAX) {
    value = INT32_MAX;
    range_error = true;
  } else if (value < INT32_MIN) {
    value = INT32_MIN;
    range_error = true;
  }
  *out = static_cast<int32_t>(value);
  return WholeNumber(text, end, range_error);
}

bool StringToInt64(const std::string& text, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  *out = strtoll(text.c_str(), &end, 10);
  return WholeNumber(text, end, errno == ERANGE);
}

bool StringToUint64(const std::string& text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  *out = strtoull(text.c_str(), &end, 10);
  // strtoull takes a minus sign and negates modulo 2^64 without an error, so "-1" would otherwise
  // pass as 18446744073709551615.
  const bool negative = !text.empty() && text[0] == '-';
  return !negative && WholeNumber(text, end, errno == ERANGE);
}

double StringToDouble(const std::string& text) {
  return strtod(text.c_str(), nullptr);
}

float StringToFloat(const std::string& text) {
  return static_cast<float>(StringToDouble(text));
}

std::string StringPrintf(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  va_list retry;
  // The first vsnprintf uses up args, so the second pass needs its own copy, made beforehand.
  va_copy(retry, args);
  // needed does not count the closing NUL: 511 characters still fit the buffer, while 512 take the
  // second pass.
  const int needed = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  std::string result;
  if (needed < 0) {
    // The formatter rejected the format: nothing sensible to return.
  } else if (static_cast<size_t>(needed) < sizeof(buffer)) {
    result.assign(buffer, needed);
  } else {
    std::unique_ptr<char[]> large(new char[needed + 1]);
    vsnprintf(large.get(), needed + 1, format, retry);
    result.assign(large.get(), needed);
  }
  va_end(retry);
  return result;
}

std::string HexEncode(const void* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  const unsigned char* data = static_cast<const unsigned char*>(bytes);
  std::string result;
  result.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // The bytes are read as unsigned, so the shift gives 0 to 15: 0xA0 becomes "A0".
    result.push_back(kDigits[data[i] >> 4]);
    result.push_back(kDigits[data[i] & 0x0F]);
  }
  return result;
}

std::string string2hex(const std::string& text) {
  return HexEncode(text.data(), text.size());
}

std::string JoinVector(std::vector<std::string> parts, char separator) {
  return zelvar::JoinVectorToString(parts, std::string(1, separator));
}

void SplitString(const std::string& text, char delimiter,
                 std::vector<std::string>* out) {
  const char delimiters[2] = {delimiter, '\0'};
  zelvar::SplitStringToVector(text, delimiters, true, out);
}

void SplitString(const std::string& text, char delimiter,
                 std::vector<zelvar::StringPiece>* out) {
  const char delimiters[2] = {delimiter, '\0'};
  zelvar::SplitStringToVector(text, delimiters, true, out);
}
