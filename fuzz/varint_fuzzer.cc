// The varint decoders over arbitrary bytes: a run of 32-bit varints, of
// 64-bit varints and of length-prefixed slices. A decoded value encodes to
// a varint that decodes to the same value, in no more bytes than it took.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/string_util.h"
#include "fuzz/fuzz_util.h"
#include "util/encode/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  const char* bytes = reinterpret_cast<const char*>(data);

  zelvar::StringPiece in32(bytes, size);
  uint32_t v32;
  while (true) {
    const size_t before = in32.size();
    if (!util::GetVarint32(&in32, &v32)) break;
    std::string again;
    util::PutVarint32(&again, v32);
    zelvar::StringPiece back(again);
    uint32_t w32;
    if (!util::GetVarint32(&back, &w32) || w32 != v32 || !back.empty()) std::abort();
    if (again.size() > before - in32.size()) std::abort();
  }

  zelvar::StringPiece in64(bytes, size);
  uint64_t v64;
  while (true) {
    const size_t before = in64.size();
    if (!util::GetVarint64(&in64, &v64)) break;
    std::string again;
    util::PutVarint64(&again, v64);
    zelvar::StringPiece back(again);
    uint64_t w64;
    if (!util::GetVarint64(&back, &w64) || w64 != v64 || !back.empty()) std::abort();
    if (again.size() > before - in64.size()) std::abort();
  }

  zelvar::StringPiece slices(bytes, size);
  zelvar::StringPiece slice;
  while (util::GetLengthPrefixedSlice(&slices, &slice)) {
    if (slice.data() < bytes || slice.data() + slice.size() > bytes + size) std::abort();
  }
  return 0;
}
