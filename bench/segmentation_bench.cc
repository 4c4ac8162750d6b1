// Word segmentation over one 50,000-word dictionary of Chinese words: the
// double-array and the compact (marisa-trie) segmenter on 10 kB of text, in
// characters per second, and the double-array build: its time, the resident
// memory it peaks at and the slots it keeps.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <marisa.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/process_memory.h"
#include "grammar/segmentation_utils.h"
#include "util/utf8/rune.h"

namespace {

constexpr int kWords = 50000;
constexpr size_t kTextBytes = 10000;
constexpr int kCharacterSet = 3500;  // common CJK ideographs from U+4E00

typedef std::unordered_map<std::string, std::unordered_set<std::string>>
    WordMap;

std::string RandomCharacter(std::mt19937* rng) {
  return util::RuneToWord(0x4E00 + static_cast<int>((*rng)() % kCharacterSet));
}

// Words of one to four characters, short ones more often, as in a lexicon.
const std::vector<std::string>& Dictionary() {
  static const std::vector<std::string> words = [] {
    std::mt19937 rng(7);
    std::discrete_distribution<int> length({10, 55, 20, 15});
    std::unordered_set<std::string> unique;
    while (unique.size() < kWords) {
      std::string word;
      for (int i = length(rng); i >= 0; --i) word += RandomCharacter(&rng);
      unique.insert(word);
    }
    return std::vector<std::string>(unique.begin(), unique.end());
  }();
  return words;
}

// Dictionary words with a random character now and then between them.
const std::string& Text() {
  static const std::string text = [] {
    std::mt19937 rng(11);
    const std::vector<std::string>& words = Dictionary();
    std::string text;
    while (text.size() < kTextBytes) {
      text +=
          rng() % 5 == 0 ? RandomCharacter(&rng) : words[rng() % words.size()];
    }
    return text;
  }();
  return text;
}

std::shared_ptr<WordMap> DictionaryMap() {
  auto map = std::make_shared<WordMap>();
  for (const std::string& word : Dictionary()) (*map)[word];
  return map;
}

void Segment(benchmark::State& state, const zelvar::WordSegmenter& segmenter) {
  const std::string& text = Text();
  const int64_t characters = util::utflen(text.c_str());
  size_t count = 0;
  for (auto _ : state) {
    std::vector<std::string> words;
    segmenter.Segment(text, &words);
    count = words.size();
    benchmark::DoNotOptimize(words.data());
  }
  state.counters["chars/s"] =
      benchmark::Counter(static_cast<double>(characters * state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["words"] = static_cast<double>(count);
}

void BM_DoubleArraySegment(benchmark::State& state) {
  const zelvar::DoubleArrayWordSegmenter segmenter(DictionaryMap());
  Segment(state, segmenter);
}
BENCHMARK(BM_DoubleArraySegment)->Unit(benchmark::kMicrosecond);

void BM_CompactSegment(benchmark::State& state) {
  marisa::Keyset keys;
  for (const std::string& word : Dictionary())
    keys.push_back(word.data(), word.size());
  marisa::Trie trie;
  trie.build(keys);
  char path[] = "/tmp/segmentation_bench.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  trie.save(path);
  const zelvar::CompactWordSegmenter segmenter(path);
  std::remove(path);
  Segment(state, segmenter);
}
BENCHMARK(BM_CompactSegment)->Unit(benchmark::kMicrosecond);

// Each build's peak over the resident memory before it; the segmenter is
// destroyed outside the timing.
void BM_DoubleArrayBuild(benchmark::State& state) {
  const std::shared_ptr<WordMap> map = DictionaryMap();
  double peak = 0.0;
  double held = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const double before = bench::StatusMB("VmRSS");
    bench::ResetPeak();
    state.ResumeTiming();
    auto segmenter = std::make_unique<zelvar::DoubleArrayWordSegmenter>(map);
    state.PauseTiming();
    peak = bench::StatusMB("VmHWM") - before;
    malloc_trim(0);
    held = bench::StatusMB("VmRSS") - before;
    segmenter.reset();
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
  state.counters["held_MB"] = held;
}
BENCHMARK(BM_DoubleArrayBuild)->Unit(benchmark::kMillisecond);

}  // namespace
