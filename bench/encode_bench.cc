// Throughput of the encodings that model loading goes through: zlib string
// compression of configuration-sized and dictionary-sized texts, and varint
// decoding of relabel-file-like streams.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "util/encode/scrambler.h"
#include "util/encode/varint.h"
#include "util/encode/zlib_util.h"

namespace {

// A fixed-seed generator picks among word0 to word4999, so every call with the same n returns the
// same bytes.
std::string SampleText(size_t n) {
  std::string s;
  unsigned state = 12345;
  while (s.size() < n) {
    state = state * 1103515245u + 12345u;
    s += "word" + std::to_string((state >> 16) % 5000) + ((state & 0x100) ? "\n" : " ");
  }
  // The last word can overshoot n; the cut makes the text exactly n bytes.
  s.resize(n);
  return s;
}

void BM_ZlibCompress(benchmark::State& state) {
  const std::string text = SampleText(state.range(0));
  for (auto _ : state) {
    std::string out;
    zelvar::ZlibStringCompress(text, &out, -1);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ZlibCompress)->Arg(4 << 10)->Arg(1 << 20);

void BM_ZlibUncompress(benchmark::State& state) {
  const std::string text = SampleText(state.range(0));
  std::string packed;
  // Packed once before the loop, so only decompression is timed.
  zelvar::ZlibStringCompress(text, &packed, -1);
  for (auto _ : state) {
    std::string out;
    zelvar::ZlibStringUnCompress(packed, &out);
    benchmark::DoNotOptimize(out);
  }
  // Counts the unpacked bytes, so the rate compares directly with BM_ZlibCompress.
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ZlibUncompress)->Arg(4 << 10)->Arg(1 << 20);

// Labels below 2^16, as in a relabel file: mostly two- and three-byte varints.
void BM_GetVarint32(benchmark::State& state) {
  std::string data;
  unsigned x = 1;
  for (int i = 0; i < 100000; ++i) {
    x = x * 1664525u + 1013904223u;
    // Values under 128 take one byte, under 16384 two, the rest three, so about three quarters
    // take three.
    util::PutVarint32(&data, (x >> 8) % 65536);
  }
  for (auto _ : state) {
    // Decoding advances the view, so each pass needs a new one over the same data.
    zelvar::StringPiece in(data);
    uint32_t value = 0;
    // 64 bits, since 100000 labels up to 65535 can sum to about 6.5 billion.
    uint64_t sum = 0;
    while (util::GetVarint32(&in, &value)) sum += value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_GetVarint32);

void BM_Decrypt(benchmark::State& state) {
  const std::string scrambled = zelvar::Encrypt(SampleText(1 << 20));
  for (auto _ : state) benchmark::DoNotOptimize(zelvar::Decrypt(scrambled));
  // Counts scrambled input bytes, not the decrypted text.
  state.SetBytesProcessed(state.iterations() * scrambled.size());
}
BENCHMARK(BM_Decrypt);

}  // namespace
