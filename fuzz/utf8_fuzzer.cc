// The UTF-8 decoders over arbitrary bytes: a text that decodes without a
// replacement character to runes up to U+10FFFF encodes back to the same
// bytes (the decoder also takes four-byte forms above U+10FFFF, which the
// encoder writes as U+FFFD), and splitting a text gives characters whose
// concatenation is the text.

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
  bool encodable = !runes.empty();
  for (util::Rune r : runes) encodable = encodable && r <= 0x10FFFF;
  if (decoded && encodable) {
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
