// Engine utilities on the paths that run per model load, per session reset
// and per hypothesis:
// - loading the noise filter's remapped embedding table, which every model
//   load with noise filtering pays: a generated table of 7,000 keys with 768
//   values each (the default embedding_dim), in the writer's "%f" text form;
//   seconds per load and MB/s of table text;
// - context segmentation in the dictation form (every Reset with contexts,
//   on the host's thread): 100 phrases of four words over a 50,000-word
//   symbol table; microseconds per call;
// - phoneme-to-word conversion of 20 phonemes through a 1,000-word lexicon
//   (the RNN-T decoder's hypothesis texts); microseconds per call;
// - pinyin segmentation in the one-segmentation form (per Latin-letter
//   context token) over the full list of about 400 Mandarin syllables: on
//   10- to 30-byte tokens, and on a 50-byte input that no syllable sequence
//   covers but whose prefix can be cut in thousands of ways; microseconds
//   per call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/file/file.h"
#include "base/flags_lite.h"
#include "base/openfst.h"
#include "base/string_util.h"
#include "engine/util/engine_util.h"
#include "engine/util/pinyin_segmenter.h"
#include "engine/util/remapped_embedding.h"
#include "grammar/segmentation_utils.h"
#include "util/utf8/rune.h"

DECLARE_int32(embedding_dim);

namespace {

// Writes the table once per process and removes it at exit.
class TableFile {
 public:
  TableFile(int32_t keys, int32_t dim)
      : path_("/tmp/engine_util_bench_" + std::to_string(getpid())) {
    std::string text;
    uint32_t state = 2024;
    for (int32_t k = 0; k < keys; ++k) {
      text += "k" + std::to_string(k);
      for (int32_t d = 0; d < dim; ++d) {
        state = state * 1664525u + 1013904223u;
        const float value = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        text += StringPrintf(" %f", value);
      }
      text += '\n';
    }
    size_ = text.size();
    zelvar::File::WriteStringToFile(text, path_, false);
  }
  ~TableFile() { std::remove(path_.c_str()); }

  const std::string& path() const { return path_; }
  size_t size() const { return size_; }

 private:
  std::string path_;
  size_t size_ = 0;
};

void BM_LoadRemappedEmbedding(benchmark::State& state) {
  const int32_t keys = 7000;
  FLAGS_embedding_dim = 768;
  static const TableFile file(keys, FLAGS_embedding_dim);
  for (auto _ : state) {
    zelvar::EmbeddingTable table;
    if (!zelvar::load_remapped_embedding(file.path(), &table) ||
        table.size() != static_cast<size_t>(keys)) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(state.iterations() * file.size());
}
BENCHMARK(BM_LoadRemappedEmbedding)->Unit(benchmark::kMillisecond);

// Word w of the generated vocabulary: two CJK characters.
std::string VocabularyWord(int32_t w) {
  return util::RuneToWord(0x4E00 + w / 200) +
         util::RuneToWord(0x4E00 + 1000 + w % 200);
}

// Cuts a text into words of two characters (six bytes), as the vocabulary
// is built.
class PairSegmenter : public zelvar::WordSegmenter {
 public:
  bool Segment(const std::string& text,
               std::vector<std::string>* words) const override {
    for (size_t i = 0; i + 6 <= text.size(); i += 6) {
      words->push_back(text.substr(i, 6));
    }
    return true;
  }
};

void BM_SegmentContextDictation(benchmark::State& state) {
  const int32_t kWords = 50000;
  fst::SymbolTable symbols("words");
  symbols.AddSymbol("<eps>", 0);
  for (int32_t w = 0; w < kWords; ++w) symbols.AddSymbol(VocabularyWord(w));
  std::vector<std::string> contexts;
  uint32_t seed = 7;
  for (int32_t p = 0; p < 100; ++p) {
    std::string phrase;
    for (int32_t k = 0; k < 4; ++k) {
      seed = seed * 1664525u + 1013904223u;
      phrase += VocabularyWord(static_cast<int32_t>((seed >> 8) % kWords));
    }
    contexts.push_back(phrase);
  }
  const PairSegmenter segmenter;
  std::vector<uint16_t> labels;
  for (auto _ : state) {
    zelvar::EngineUtil::SegmentContext(&symbols, contexts, &segmenter, nullptr,
                                       nullptr, nullptr, nullptr, &labels,
                                       nullptr, nullptr);
    benchmark::DoNotOptimize(labels.data());
  }
  if (labels.size() != 100 * 5 + 1) state.SkipWithError("wrong label count");
}
BENCHMARK(BM_SegmentContextDictation)->Unit(benchmark::kMicrosecond);

void BM_PhonemeSeqToGraphmes(benchmark::State& state) {
  // 1,000 words of four phonemes (out of 60) on loops through the start
  // state, which is final.
  const int32_t kWords = 1000, kPhones = 4;
  fst::StdVectorFst lexicon;
  const int start = lexicon.AddState();
  lexicon.SetStart(start);
  lexicon.SetFinal(start, fst::TropicalWeight::One());
  std::vector<std::vector<uint16_t>> spellings(kWords);
  uint32_t seed = 11;
  for (int32_t w = 0; w < kWords; ++w) {
    int from = start;
    for (int32_t k = 0; k < kPhones; ++k) {
      seed = seed * 1664525u + 1013904223u;
      const uint16_t phone = 1 + (seed >> 8) % 60;
      spellings[w].push_back(phone);
      const int to = k + 1 == kPhones ? start : lexicon.AddState();
      lexicon.AddArc(from, fst::StdArc(phone, k == 0 ? w + 1 : 0,
                                       0.1f * (w % 7), to));
      from = to;
    }
  }
  std::vector<uint16_t> phonemes;
  for (int32_t w : {17, 333, 512, 78, 999}) {
    phonemes.insert(phonemes.end(), spellings[w].begin(), spellings[w].end());
  }
  std::vector<int32_t> graphemes;
  for (auto _ : state) {
    zelvar::EngineUtil::PhonemeSeqToGraphmes(phonemes, lexicon, &graphemes);
    benchmark::DoNotOptimize(graphemes.data());
  }
  if (graphemes.size() != 5) state.SkipWithError("no path of five words");
}
BENCHMARK(BM_PhonemeSeqToGraphmes)->Unit(benchmark::kMicrosecond);

// The Mandarin syllables without tones, by initial.
const char* const kSyllables[][2] = {
    {"", "a o e ai ei ao ou an en ang eng er"},
    {"b", "a o ai ei ao an en ang eng i ie iao ian in ing u"},
    {"p", "a o ai ei ao ou an en ang eng i ie iao ian in ing u"},
    {"m", "a o e ai ei ao ou an en ang eng i ie iao iu ian in ing u"},
    {"f", "a o ei ou an en ang eng u"},
    {"d", "a e ai ei ao ou an en ang eng ong i ie iao iu ian ing u uo ui uan "
          "un"},
    {"t", "a e ai ao ou an ang eng ong i ie iao ian ing u uo ui uan un"},
    {"n", "a e ai ei ao ou an en ang eng ong i ie iao iu ian in iang ing u uo "
          "uan v ve"},
    {"l", "a e ai ei ao ou an ang eng ong i ia ie iao iu ian in iang ing u uo "
          "uan un v ve"},
    {"g", "a e ai ei ao ou an en ang eng ong u ua uo uai ui uan un uang"},
    {"k", "a e ai ei ao ou an en ang eng ong u ua uo uai ui uan un uang"},
    {"h", "a e ai ei ao ou an en ang eng ong u ua uo uai ui uan un uang"},
    {"j", "i ia ie iao iu ian in iang ing iong u ue uan un"},
    {"q", "i ia ie iao iu ian in iang ing iong u ue uan un"},
    {"x", "i ia ie iao iu ian in iang ing iong u ue uan un"},
    {"zh", "a e i ai ei ao ou an en ang eng ong u ua uo uai ui uan un uang"},
    {"ch", "a e i ai ao ou an en ang eng ong u ua uo uai ui uan un uang"},
    {"sh", "a e i ai ei ao ou an en ang eng u ua uo uai ui uan un uang"},
    {"r", "e i ao ou an en ang eng ong u ua uo ui uan un"},
    {"z", "a e i ai ei ao ou an en ang eng ong u uo ui uan un"},
    {"c", "a e i ai ao ou an en ang eng ong u uo ui uan un"},
    {"s", "a e i ai ao ou an en ang eng ong u uo ui uan un"},
    {"y", "a e i ao ou an in ang ing ong u ue uan un"},
    {"w", "a o ai ei an en ang eng u"},
};

std::vector<std::string> SyllableList() {
  std::vector<std::string> syllables;
  for (const auto& row : kSyllables) {
    std::vector<std::string> finals;
    SplitString(row[1], ' ', &finals);
    for (const std::string& final : finals) syllables.push_back(row[0] + final);
  }
  return syllables;
}

// Writes the list once and makes it the process-wide segmenter's.
void UseSyllableList() {
  static const bool done = [] {
    std::string text;
    for (const std::string& s : SyllableList()) text += s + "\n";
    const std::string path =
        "/tmp/engine_util_bench_pinyin_" + std::to_string(getpid());
    zelvar::File::WriteStringToFile(text, path, false);
    zelvar::PinyinSegmenter::GetInstance(path);
    std::remove(path.c_str());
    return true;
  }();
  benchmark::DoNotOptimize(done);
}

void BM_PinyinSegmentTokens(benchmark::State& state) {
  UseSyllableList();
  const std::vector<std::string> syllables = SyllableList();
  std::vector<std::string> tokens;
  uint32_t seed = 5;
  while (tokens.size() < 200) {
    std::string token;
    const size_t length = 10 + tokens.size() % 21;
    while (token.size() < length) {
      seed = seed * 1664525u + 1013904223u;
      token += syllables[(seed >> 8) % syllables.size()];
    }
    if (token.size() <= 30) tokens.push_back(token);
  }
  size_t next = 0;
  for (auto _ : state) {
    std::vector<std::string> pieces;
    zelvar::PinyinSegmenter::Segment(tokens[next], &pieces);
    benchmark::DoNotOptimize(pieces.data());
    next = (next + 1) % tokens.size();
  }
}
BENCHMARK(BM_PinyinSegmentTokens)->Unit(benchmark::kMicrosecond);

// Twelve "xian" (each xian or xi+an) and "iq", which nothing ends: every
// cut of the prefix fails only at the end.
void BM_PinyinSegmentUncoverable(benchmark::State& state) {
  UseSyllableList();
  std::string input;
  for (int i = 0; i < 12; ++i) input += "xian";
  input += "iq";
  for (auto _ : state) {
    std::vector<std::string> pieces;
    zelvar::PinyinSegmenter::Segment(input, &pieces);
    if (pieces.size() != 1) state.SkipWithError("segmented");
    benchmark::DoNotOptimize(pieces.data());
  }
}
BENCHMARK(BM_PinyinSegmentUncoverable)->Unit(benchmark::kMicrosecond);

}  // namespace
