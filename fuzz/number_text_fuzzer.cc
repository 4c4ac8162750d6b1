// Number conversion for options, over arbitrary text: the float and double
// forms of ConvertStringToReal, and an option file with one option of each
// type read by ParseOptions. A converted float is an infinity only when the
// text spells one out ("inf"); a value beyond float range fails instead.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_util.h"
#include "util/parse-options.h"
#include "util/text-utils.h"

namespace {

bool SpellsInfinity(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text.find("inf") != std::string::npos;
}

void CheckFloat(const std::string& text, float value) {
  if (std::isinf(value) && !SpellsInfinity(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  const std::string text(reinterpret_cast<const char*>(data), size);

  float f = 0;
  if (kaldi::ConvertStringToReal(text, &f)) CheckFloat(text, f);
  double d = 0;
  kaldi::ConvertStringToReal(text, &d);

  bool flag = false;
  int32_t n = 0;
  uint32_t u = 0;
  float beam = 0;
  double scale = 0;
  std::string name;
  kaldi::ParseOptions po("");
  po.Register("flag", &flag, "a switch");
  po.Register("n", &n, "a count");
  po.Register("u", &u, "an unsigned count");
  po.Register("beam", &beam, "a float");
  po.Register("scale", &scale, "a double");
  po.Register("name", &name, "a string");
  zelvar::fuzz::MemoryFile file(data, size);
  try {
    po.ReadConfigFile(file.Path());
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (std::isinf(beam) && !SpellsInfinity(text)) std::abort();
  return 0;
}
