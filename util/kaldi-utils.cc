#include "util/kaldi-utils.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace kaldi {

std::string CharToString(const char& c) {
  char buf[20];
  // isprint is given the signed value; negative values other than EOF are
  // not characters, so they are refused before the call.
  const int value = static_cast<signed char>(c);
  if (value >= 0 && std::isprint(value)) {
    std::snprintf(buf, sizeof(buf), "'%c'", c);
  } else {
    std::snprintf(buf, sizeof(buf), "[character %d]", value);
  }
  return buf;
}

void Sleep(float seconds) {
  const int32_t microseconds = static_cast<int32_t>(seconds * 1000000);
  if (microseconds > 0) usleep(static_cast<useconds_t>(microseconds));
}

}  // namespace kaldi
