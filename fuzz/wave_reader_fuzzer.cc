// The strict WAV reader on a seekable and on a pipe-like stream, and the
// lenient reader on a file, over arbitrary bytes. Whatever the header
// claims, a read holds no more samples than the input has bytes.

#include <cstdint>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "util/wave_reader.h"

namespace {

void CheckBounded(const kaldi::WaveData& wave, size_t size) {
  const uint64_t samples = static_cast<uint64_t>(wave.Data().NumRows()) *
                           static_cast<uint64_t>(wave.Data().NumCols());
  if (samples > size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  kaldi::WaveData wave;

  std::istringstream seekable(bytes);
  wave.Read(seekable);
  CheckBounded(wave, size);

  zelvar::fuzz::PipeBuf pipe(bytes);
  std::istream piped(&pipe);
  wave.Read(piped);
  CheckBounded(wave, size);

  zelvar::fuzz::MemoryFile file(data, size);
  wave.ReadFromFile(file.Path());
  CheckBounded(wave, size);
  return 0;
}
