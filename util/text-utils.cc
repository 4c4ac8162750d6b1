/*
 * Searches for the edges of white space or delimiters to trim, check and split text, and parses
 * numbers with strtod, then refuses leftovers. The float conversion goes through the double one,
 * and SplitStringToFloats feeds the fields from SplitStringToVector to the conversion for its
 * element type. The single conversions write their result only after the checks pass, whereas a
 * failed SplitStringToFloats leaves a partly filled vector.
 */
#include "util/text-utils.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kaldi {

namespace {

// Must hold the same characters as IsWhiteSpace: the searches use this set, the per-byte checks
// use the function.
const char kWhiteSpace[] = " \t\n\v\f\r";

bool IsWhiteSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsPrintable(unsigned char c) { return c >= 32 && c <= 126; }

}  // namespace

void Trim(std::string* str) {
  const size_t last = str->find_last_not_of(kWhiteSpace);
  if (last == std::string::npos) {
    str->clear();
    return;
  }
  // A non-space character is known to exist here, so the second search cannot return npos.
  str->erase(last + 1);
  str->erase(0, str->find_first_not_of(kWhiteSpace));
}

bool IsToken(const std::string& token) {
  if (token.empty()) return false;
  // Byte 255 fails as unprintable. A space counts as printable, so IsWhiteSpace has to refuse it.
  for (unsigned char c : token) {
    // Bytes 128-254 pass so that UTF-8 words are tokens.
    if ((c < 128 || c == 255) && (!IsPrintable(c) || IsWhiteSpace(c))) {
      return false;
    }
  }
  return true;
}

// For "  key\ta  b " a is 2, b 5, c 6 and d 9, which gives "key" and "a  b". *first is written
// before the rest is read, so it must not be the same string as line.
void SplitStringOnFirstSpace(const std::string& line, std::string* first,
                             std::string* rest) {
  const size_t a = line.find_first_not_of(kWhiteSpace);
  if (a == std::string::npos) {
    first->clear();
    rest->clear();
    return;
  }
  const size_t b = line.find_first_of(kWhiteSpace, a);
  if (b == std::string::npos) {
    *first = line.substr(a);
    rest->clear();
    return;
  }
  const size_t c = line.find_first_not_of(kWhiteSpace, b);
  *first = line.substr(a, b - a);
  if (c == std::string::npos) {
    rest->clear();
    return;
  }
  const size_t d = line.find_last_not_of(kWhiteSpace);
  *rest = line.substr(c, d + 1 - c);
}

bool IsLine(const std::string& line) {
  if (line.find('\n') != std::string::npos) return false;
  if (line.empty()) return true;
  if (IsWhiteSpace(line.front()) || IsWhiteSpace(line.back())) return false;
  for (unsigned char c : line) {
    if (!IsPrintable(c)) return false;
  }
  return true;
}

bool ConvertStringToReal(const std::string& str, double* out) {
  const char* begin = str.c_str();
  const char* stop = begin + str.size();
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old ERANGE would fail a good
  // number.
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin) return false;
  while (end != stop && IsWhiteSpace(*end)) ++end;
  // A NUL inside the text also stops the conversion: it counts as trailing
  // garbage, since `end` then falls short of the text's end.
  if (end != stop) return false;
  if (errno == ERANGE) return false;
  *out = value;
  return true;
}

bool ConvertStringToReal(const std::string& str, float* out) {
  double value;
  if (!ConvertStringToReal(str, &value)) return false;
  const float narrowed = static_cast<float>(value);
  // A finite number that rounds to an infinity is beyond float range; only
  // an infinity spelled out stays one.
  if (std::isinf(narrowed) && !std::isinf(value)) return false;
  *out = narrowed;
  return true;
}

void SplitStringToVector(const std::string& full, const char* delim,
                         bool omit_empty, std::vector<std::string>* out) {
  out->clear();
  const size_t n = full.size();
  size_t start = 0;
  while (true) {
    const size_t found =
        *delim == '\0' ? std::string::npos : full.find_first_of(delim, start);
    // With ",a," and omit_empty, found == start drops the field before the first comma, and start
    // == n (3) drops the one after the last.
    if (!omit_empty || (found != start && start != n)) {
      out->push_back(full.substr(start, found == std::string::npos
                                            ? std::string::npos
                                            : found - start));
    }
    if (found == std::string::npos) break;
    start = found + 1;
  }
}

template <class F>
bool SplitStringToFloats(const std::string& full, const char* delim,
                         bool omit_empty, std::vector<F>* out) {
  // Without this, empty text would split into one empty field when omit_empty is false, and that
  // field would fail to convert.
  if (*full.c_str() == '\0') {
    out->clear();
    return true;
  }
  std::vector<std::string> split;
  SplitStringToVector(full, delim, omit_empty, &split);
  out->resize(split.size());
  for (size_t i = 0; i < split.size(); ++i) {
    F value;
    if (!ConvertStringToReal(split[i], &value)) return false;
    (*out)[i] = value;
  }
  return true;
}

// The template body is visible only in this source file, so another element type needs its own
// instantiation here to link.
template bool SplitStringToFloats<float>(const std::string&, const char*, bool,
                                         std::vector<float>*);
template bool SplitStringToFloats<double>(const std::string&, const char*, bool,
                                          std::vector<double>*);

}  // namespace kaldi
