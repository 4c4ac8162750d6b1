// Odds and ends of the toolkit code: printable names of characters (for
// messages of the decision-tree reader) and sleeping.
#ifndef UTIL_KALDI_UTILS_H_
#define UTIL_KALDI_UTILS_H_

#include <string>

namespace kaldi {

// "'a'" for a printable character, "[character 10]" otherwise (the signed
// value: byte 0xFF gives "[character -1]").
std::string CharToString(const char& c);

// Suspends the calling thread for `seconds` (microsecond resolution).
void Sleep(float seconds);

}  // namespace kaldi

#endif  // UTIL_KALDI_UTILS_H_
