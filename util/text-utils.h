// Small text helpers of the toolkit code: trimming, token and line checks,
// splitting, and strict conversion of text to numbers. None of them prints;
// each reports failure by its result. Character classes are those of the
// C locale.
#ifndef UTIL_TEXT_UTILS_H_
#define UTIL_TEXT_UTILS_H_

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace kaldi {

// Removes white space at both ends, in place.
void Trim(std::string* str);

// True for a non-empty text free of white space, control bytes, 127 and 255
// (UTF-8 text passes): a valid table key or token.
bool IsToken(const std::string& token);

// Splits off the first white-space-delimited field; *rest is the remainder
// with white space trimmed at both ends.
void SplitStringOnFirstSpace(const std::string& line, std::string* first,
                             std::string* rest);

// True for a text that can be written as one line: no newline, no white
// space at either end, only printable ASCII. True for the empty text.
bool IsLine(const std::string& line);

// Strict conversion of the whole text (surrounding white space allowed) to a
// real number; accepts "inf", "-inf" and "nan". Out of range fails; on
// failure *out is unchanged. The float form stores the double rounded to
// float, and fails for a finite value beyond the float range.
bool ConvertStringToReal(const std::string& str, double* out);
bool ConvertStringToReal(const std::string& str, float* out);

// Splits at any of the delimiter characters. With omit_empty, empty fields
// are dropped. Clears *out first.
void SplitStringToVector(const std::string& full, const char* delim,
                         bool omit_empty, std::vector<std::string>* out);

// Splits and converts every field to a real number. False at the first
// field that does not convert (earlier elements stay converted).
template <class F>
bool SplitStringToFloats(const std::string& full, const char* delim,
                         bool omit_empty, std::vector<F>* out);

// Splits and converts every field to an integer of type I (leading white
// space and a sign accepted, nothing may follow). On failure *out is cleared
// and false returned.
template <class I>
bool SplitStringToIntegers(const std::string& full, const char* delim,
                           bool omit_empty, std::vector<I>* out) {
  static_assert(std::is_integral<I>::value && std::is_signed<I>::value,
                "signed integer types only");
  if (*full.c_str() == '\0') {
    out->clear();
    return true;
  }
  std::vector<std::string> split;
  SplitStringToVector(full, delim, omit_empty, &split);
  out->resize(split.size());
  for (size_t i = 0; i < split.size(); ++i) {
    const char* begin = split[i].c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || end != begin + split[i].size() || errno == ERANGE ||
        value < std::numeric_limits<I>::min() ||
        value > std::numeric_limits<I>::max()) {
      out->clear();
      return false;
    }
    (*out)[i] = static_cast<I>(value);
  }
  return true;
}

}  // namespace kaldi

#endif  // UTIL_TEXT_UTILS_H_
