// The UTF-8 decoders over arbitrary bytes: a text that decodes without a
// replacement character encodes back to the same bytes, and splitting it
// gives characters whose concatenation is the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "util/utf8/rune.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<util::Rune> runes;
  const bool decoded = util::Utf8ToUnicode(text, &runes);
  std::vector<std::string> chars;
  const bool split = util::SplitUtf8String(text, &chars);
  if (decoded && !runes.empty()) {
    std::string again;
    if (!util::UnicodeToUtf8(runes, &again) || again != text) std::abort();
  }
  if (split) {
    std::string joined;
    for (const std::string& c : chars) joined += c;
    if (joined != text) std::abort();
  }
  // The NUL-terminated scanners stop at the first NUL of the copy.
  util::utflen(text.c_str());
  util::UnicodeLength(text.data(), static_cast<int32_t>(text.size()));
  return 0;
}
