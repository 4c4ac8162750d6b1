// The in-memory compilation of a contact list into the word-level graph of
// a POI resource, for 100 to 25,000 names: two to four Chinese characters
// each from a word table of 3,000 characters, 5 % of the names with a
// character only the dictionary knows, 5 % English names the table lacks.
// Reported: ms per compilation (the time), ms per 1,000 names (on CPU time:
// the machine is shared) and the peak heap of one compilation above what
// was allocated before it, counted by this program's own operator new.
// The compile flow logs a few INFO lines per compilation: run with standard
// error sent elsewhere.
//
// The HCLG composition of a word list of 100 and 1,000 words over a
// generated model (40 phones with three-state topologies, a triphone tree
// of 276 pdfs; grammar/generated_model_for_test.h): ms per stage, read
// from the stage lines the composition logs at verbose level 1 (kept in a
// log file while it runs), the whole composition, and the HCLG's state and
// arc counts.
//
// The in-memory compilation of a contact list of 100, 1,000 and 10,000
// two-word names of the generated model with the contacts-only type (the
// names and the phone-number graph filled into a root grammar, then the
// lexicon and the HCLG composition): ms per compilation, ms per 1,000
// names (on CPU time), each logged stage's share of the whole and the peak
// heap of one compilation.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <map>
#include <new>
#include <memory>
#include <random>
#include <string>
#include <cstring>
#include <vector>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/openfst.h"
#include "engine/fstext/fst_io.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/generated_model_for_test.h"
#include "grammar/grammar_compiler_impl.h"
#include "grammar/grammar_util.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "grammar/proto/grammar_compiler_params.pb.h"
#include "util/timer.h"
#include "util/utf8/rune.h"

// Heap bytes in use and their peak, kept by the allocation functions below.
std::atomic<int64_t> g_heap_bytes{0};
std::atomic<int64_t> g_heap_peak{0};

void* CountedAlloc(size_t size) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now = g_heap_bytes += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  g_heap_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  free(p);
}

void* operator new(size_t size) { return CountedAlloc(size); }
void* operator new[](size_t size) { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace {

constexpr int kTableCharacters = 3000;
constexpr int kOovCharacters = 300;
constexpr int kEnglishWords = 500;
constexpr int kPhones = 60;

std::string Utf8(uint32_t code) { return util::RuneToWord(static_cast<int>(code)); }

std::string Phone(int i) { return "p" + std::to_string(i); }

struct CompilerSetup {
  std::shared_ptr<zelvar::GrammarCompilerManager> manager;
  std::unique_ptr<zelvar::CompilerResourceManager> resources;
  std::vector<std::string> english;
};

const CompilerSetup& Setup() {
  static const CompilerSetup* setup = [] {
    static char dir[] = "/tmp/grammar_compiler_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    atexit([] { zelvar::File::DeleteRecursively(dir); });
    const std::string base(dir);
    std::mt19937 rng(23);
    auto reading = [&] {
      std::string text = Phone(rng() % kPhones);
      for (int n = 1 + rng() % 3; n > 0; --n) text += " " + Phone(rng() % kPhones);
      return text;
    };
    fst::SymbolTable words("words");
    words.AddSymbol("<eps>", 0);
    words.AddSymbol("!SIL");
    for (int i = 0; i < kTableCharacters; ++i) words.AddSymbol(Utf8(0x4E00 + i));
    for (int i = 0; i < kPhones; ++i) words.AddSymbol(Phone(i) + "_PHONE");
    zelvar::PronunciationDict dict;
    for (int i = 0; i < kOovCharacters; ++i) {
      dict[Utf8(0x4E00 + kTableCharacters + i)] = {reading()};
    }
    auto* out = new CompilerSetup;
    for (int i = 0; i < kEnglishWords; ++i) {
      std::string word;
      for (int n = 4 + rng() % 4; n > 0; --n) word += static_cast<char>('a' + rng() % 26);
      std::string upper = word;
      for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
      dict[upper] = {reading()};
      out->english.push_back(word);
    }
    zelvar::GrammarUtil::SaveDict(base + "/dict", dict, true);
    zelvar::GrammarUtil::SaveEncodedSymbolTable(words, base + "/words", -1);
    zelvar::GrammarCompilerParams model;
    model.mutable_pron_cache_params()->set_dict_file(base + "/dict");
    model.mutable_pron_cache_params()->set_g2p_fst(base + "/no-g2p");
    out->manager = std::make_shared<zelvar::GrammarCompilerManager>(model);
    zelvar::CompilerResourceParams params;
    params.set_grammar_fst("");
    params.set_word_symboltable_input(base + "/words");
    params.set_relabel_ipairs(base + "/no-relabel");
    params.set_model_type(zelvar::kPoi);
    out->resources = std::make_unique<zelvar::CompilerResourceManager>(params);
    return out;
  }();
  return *setup;
}

std::vector<std::string> Names(int count) {
  const CompilerSetup& setup = Setup();
  std::mt19937 rng(31);
  std::vector<std::string> names;
  for (int n = 0; n < count; ++n) {
    if (n % 20 == 7) {
      names.push_back(setup.english[rng() % setup.english.size()] + " " +
                      setup.english[rng() % setup.english.size()]);
      continue;
    }
    std::string name;
    const int chars = 2 + rng() % 3;
    for (int i = 0; i < chars; ++i) name += Utf8(0x4E00 + rng() % kTableCharacters);
    if (n % 20 == 13) name += Utf8(0x4E00 + kTableCharacters + rng() % kOovCharacters);
    names.push_back(name);
  }
  return names;
}

// Runs `compile` once per iteration, then reports ms per 1,000 names (the
// time over iterations * names / 10^6: seconds per 10^6 names) and the
// peak heap of one compilation above what was allocated before it.
template <class Compile>
void CompileNames(benchmark::State& state, int names, Compile compile) {
  double peak_mb = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t before = g_heap_bytes.load();
    g_heap_peak = before;
    state.ResumeTiming();
    if (!compile()) {
      state.SkipWithError("compilation failed");
      break;
    }
    state.PauseTiming();
    peak_mb = std::max(peak_mb, (g_heap_peak.load() - before) / 1048576.0);
    state.ResumeTiming();
  }
  state.counters["ms_per_1000_names"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * names / 1e6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_MB"] = peak_mb;
}

void BM_CompilePoiList(benchmark::State& state) {
  const CompilerSetup& setup = Setup();
  const std::map<std::string, std::vector<std::string>> slots = {
      {"CONTACT", Names(static_cast<int>(state.range(0)))}};
  zelvar::GrammarCompiler compiler(setup.manager);
  CompileNames(state, static_cast<int>(state.range(0)), [&] {
    fst::VectorFst<fst::StdArc> graph;
    fst::SymbolTable words;
    const bool ok = compiler.Compile(slots, *setup.resources, &graph, &words);
    benchmark::DoNotOptimize(graph.NumStates());
    return ok;
  });
}
BENCHMARK(BM_CompilePoiList)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(25000)
    ->Unit(benchmark::kMillisecond);

struct ComposeSetup {
  zelvar::grammar_test::GeneratedModel model;
  std::string dir;
  std::shared_ptr<zelvar::GrammarCompilerManager> manager;
  std::string log_path;
};

const ComposeSetup& GetComposeSetup() {
  static const ComposeSetup* setup = [] {
    static char dir[] = "/tmp/grammar_compose_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    atexit([] { zelvar::File::DeleteRecursively(dir); });
    auto* out = new ComposeSetup;
    out->model = zelvar::grammar_test::WriteGeneratedModel(dir, 10000, 7);
    out->dir = dir;
    out->manager = std::make_shared<zelvar::GrammarCompilerManager>(out->model.params);
    out->log_path = std::string(dir) + "/compose.log";
    return out;
  }();
  return *setup;
}

// The logged stages and the counters they fill.
const std::pair<const char*, const char*> kComposeStages[] = {
    {"Compose lg take: ", "lg_ms"},
    {"Compose CLG take: ", "clg_ms"},
    {"Make H transducer take: ", "h_ms"},
    {"Compose HCLG take: ", "hclg_ms"},
    {"Optimize HCLG take: ", "optimize_ms"},
    {"make grammar take: ", "grammar_ms"},
    {"make lexicon take: ", "lexicon_ms"},
    {"compile hclg used time: ", "flow_ms"}};

// The mean time of each stage over the stage lines in the log file.
std::map<std::string, double> ReadStageTimes(const std::string& path,
                                             benchmark::State* state) {
  std::ifstream in(path);
  std::map<std::string, std::pair<double, int>> sums;
  for (std::string line; std::getline(in, line);) {
    for (const auto& [stage, counter] : kComposeStages) {
      const size_t at = line.find(stage);
      if (at == std::string::npos) continue;
      auto& [sum, count] = sums[counter];
      sum += std::atof(line.c_str() + at + strlen(stage));
      ++count;
    }
  }
  std::map<std::string, double> means;
  for (const auto& [counter, sum] : sums) {
    means[counter] = sum.first / std::max(1, sum.second);
    state->counters[counter] = means[counter];
  }
  return means;
}

void BM_ComposeHCLG(benchmark::State& state) {
  const ComposeSetup& setup = GetComposeSetup();
  const int count = static_cast<int>(state.range(0));
  zelvar::GrammarCompilerImpl compiler(setup.manager);
  fst::SymbolTable words("words");
  words.AddSymbol("<eps>", 0);
  words.AddSymbol("!SIL");
  fst::StdVectorFst grammar;
  grammar.SetStart(grammar.AddState());
  grammar.SetFinal(grammar.AddState(), 0.0f);
  for (int w = 0; w < count; ++w) {
    const int label = static_cast<int>(words.AddSymbol(setup.model.words[w].first));
    grammar.AddArc(0, fst::StdArc(label, label, 0.0f, 1));
  }
  fst::StdVectorFst lexicon;
  const int n = compiler.BuildLexicon(
      zelvar::grammar_test::GeneratedLexicon(setup.model, count), words, &lexicon);
  const int saved_v = FLAGS_v;
  FLAGS_v = 1;
  zelvar::LogMessage::Redirect(setup.log_path, false, 1ull << 32);
  fst::StdVectorFst last;
  double total_ms = 0.0;
  for (auto _ : state) {
    const kaldi::Timer timer;
    fst::StdVectorFst hclg;
    compiler.ComposeHCLG(grammar, lexicon, n, &hclg);
    total_ms += timer.Elapsed() * 1000.0;
    last = hclg;
  }
  zelvar::LogMessage::Redirect("/dev/tty", false, 0);
  FLAGS_v = saved_v;
  ReadStageTimes(setup.log_path, &state);
  int64_t arcs = 0;
  for (int s = 0; s < last.NumStates(); ++s) arcs += last.NumArcs(s);
  state.counters["total_ms"] = total_ms / std::max<int64_t>(1, state.iterations());
  state.counters["states"] = last.NumStates();
  state.counters["arcs"] = static_cast<double>(arcs);
}
BENCHMARK(BM_ComposeHCLG)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Resources of a contacts-only compilation: a root grammar over the slot
// "$contact" and "$phone_num", and its word table.
std::unique_ptr<zelvar::CompilerResourceManager> ContactResources(
    const std::string& dir) {
  fst::SymbolTable words("words");
  for (const char* symbol : {"<eps>", "!SIL", "$root", "$contact", "$phone_num"}) {
    words.AddSymbol(symbol);
  }
  zelvar::GrammarUtil::SaveEncodedSymbolTable(words, dir + "/contact-words", -1);
  fst::StdVectorFst root;
  root.SetStart(root.AddState());
  root.SetFinal(root.AddState(), 0.0f);
  root.AddArc(0, fst::StdArc(3, 3, 0.0f, 1));
  root.AddArc(0, fst::StdArc(4, 4, 0.0f, 1));
  zelvar::WriteFst<fst::StdArc>(root, dir + "/contact-root.fst");
  zelvar::CompilerResourceParams params;
  params.set_model_type(zelvar::kContactsOnly);
  params.set_grammar_fst(dir + "/contact-root.fst");
  params.set_word_symboltable_input(dir + "/contact-words");
  params.set_relabel_ipairs(dir + "/no-relabel");
  return std::make_unique<zelvar::CompilerResourceManager>(params);
}

void BM_CompileContactsOnly(benchmark::State& state) {
  const ComposeSetup& setup = GetComposeSetup();
  static const auto resources = ContactResources(setup.dir);
  const int count = static_cast<int>(state.range(0));
  std::mt19937 rng(41);
  const auto& generated = setup.model.words;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(generated[rng() % generated.size()].first + " " +
                    generated[rng() % generated.size()].first);
  }
  const zelvar::SlotWordLists slots = {{"CONTACT", names}};
  zelvar::GrammarCompilerImpl compiler(setup.manager);
  const int saved_v = FLAGS_v;
  FLAGS_v = 1;
  zelvar::LogMessage::Redirect(setup.log_path, false, 1ull << 32);
  CompileNames(state, count, [&] {
    fst::StdVectorFst graph;
    fst::SymbolTable words;
    return compiler.Compile(slots, *resources, &graph, &words);
  });
  zelvar::LogMessage::Redirect("/dev/tty", false, 0);
  FLAGS_v = saved_v;
  std::map<std::string, double> means = ReadStageTimes(setup.log_path, &state);
  const double whole = std::max(1e-9, means["flow_ms"]);
  for (const auto& [stage, counter] : kComposeStages) {
    const std::string name = counter;
    if (name == "flow_ms") continue;
    state.counters.erase(name);
    state.counters["share_" + name.substr(0, name.size() - 3)] = means[name] / whole;
  }
}
BENCHMARK(BM_CompileContactsOnly)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
