// Text post-processing on every final text of a session: blank removal
// (nanoseconds per call on a 60-character text that mixes Chinese, Latin
// words, digits and context tags), the longest-match rewrite of the string
// composer over a rule graph of 2,000 number and unit rules (microseconds
// and visits per call; the cost of a call that reaches the visit cap), and
// the text normaliser with two such graphs; inverse text normalisation of a
// final text with such a graph, 100 replacement rules and 200 checker rules,
// and the checker alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/flags_lite.h"
#include "engine/post_processor/blank_processor.h"
#include "base/file/file.h"
#include "grammar/text_normalizer_impl.h"
#include "post_processor/itn/inverse_text_normalizer_impl.h"
#include "post_processor/itn/rule_query_checker.h"
#include "util/string_composer.h"
#include "util/string_composer_for_test.h"

DECLARE_int32(max_itn_visit);

namespace {

using Rules = std::vector<std::pair<std::string, std::string>>;

// 60 characters (multi-byte ones counted once).
const char kText[] =
    "打电话给 <context>张三</context> 吧 call tom at 3 点 15 分 ok 谢谢你 hi!";

// 30 characters: Chinese numbers with units, digits and Latin words.
const char kNumberText[] = "明天三点二十分带tom买五十公斤米和3个apple吧";

void BM_DelBlankInQuery(benchmark::State& state) {
  const zelvar::BlankProcessor blanks;
  for (auto _ : state) {
    std::string text = kText;
    blanks.DelBlankInQuery(&text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DelBlankInQuery);

// The spoken Chinese form of 1..99.
std::string ChineseNumber(int n) {
  static const char* const kDigits[] = {"", "一", "二", "三", "四",
                                        "五", "六", "七", "八", "九"};
  if (n < 10) return kDigits[n];
  return std::string(n >= 20 ? kDigits[n / 10] : "") + "十" + kDigits[n % 10];
}

// 2,000 rules: the numbers 1..99, twenty units alone and the 1,881
// number-unit pairs that fill up the count. `variant` changes the written
// forms, so two graphs differ.
Rules NumberAndUnitRules(int variant) {
  static const std::pair<const char*, const char*> kUnits[] = {
      {"公斤", "kg"}, {"米", "m"},    {"点", ":"},     {"分", "min"},
      {"个", "pcs"},  {"度", "deg"},  {"号", "#"},     {"元", "yuan"},
      {"岁", "y"},    {"层", "F"},    {"秒", "s"},     {"天", "d"},
      {"克", "g"},    {"升", "L"},    {"块", "CNY"},   {"页", "p"},
      {"楼", "bldg"}, {"年", "yr"},   {"小时", "h"},   {"公里", "km"}};
  Rules rules;
  for (int n = 1; n <= 99; ++n) {
    rules.emplace_back(ChineseNumber(n), std::to_string(n + variant));
  }
  for (const auto& [spoken, written] : kUnits) rules.emplace_back(spoken, written);
  for (int n = 1; n <= 99 && rules.size() < 2000; ++n) {
    for (const auto& [spoken, written] : kUnits) {
      if (rules.size() == 2000) break;
      rules.emplace_back(ChineseNumber(n) + spoken,
                         std::to_string(n + variant) + written);
    }
  }
  return rules;
}

// A graph file in the temporary directory, removed at exit.
class TempGraph {
 public:
  explicit TempGraph(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr ? dir : "/tmp") + "/zelvar-bench-" +
            std::to_string(getpid()) + "-" + name;
  }
  ~TempGraph() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The rules as a graph that shares input prefixes, as a compiled rule graph
// does: a trie over the input bytes (outputs epsilon), and after each rule's
// last byte a chain of epsilon-input arcs writing its output to a final state.
fst::StdVectorFst TrieGraph(const Rules& rules) {
  fst::StdVectorFst graph;
  graph.SetStart(graph.AddState());
  std::map<std::string, int> node = {{"", 0}};
  for (const auto& [in, out] : rules) {
    for (size_t k = 1; k <= in.size(); ++k) {
      if (node.count(in.substr(0, k)) != 0) continue;
      const int next = graph.AddState();
      graph.AddArc(node[in.substr(0, k - 1)],
                   fst::StdArc(static_cast<unsigned char>(in[k - 1]), 0, 0, next));
      node[in.substr(0, k)] = next;
    }
    int state = node[in];
    for (char c : out) {
      const int next = graph.AddState();
      graph.AddArc(state, fst::StdArc(0, static_cast<unsigned char>(c), 0, next));
      state = next;
    }
    graph.SetFinal(state, 0);
  }
  return graph;
}

// Graph files of the number and unit rules: [variant][shape], the shape 0
// for one path per rule from the start state, 1 for the trie.
const TempGraph& NumberGraph(int variant, int shape) {
  static const TempGraph graphs[2][2] = {
      {TempGraph("tn0-paths.fst"), TempGraph("tn0-trie.fst")},
      {TempGraph("tn1-paths.fst"), TempGraph("tn1-trie.fst")}};
  static const bool written = [] {
    for (int variant = 0; variant < 2; ++variant) {
      const Rules rules = NumberAndUnitRules(variant);
      if (!zelvar::rules_test::WriteRules(rules, graphs[variant][0].path()) ||
          !zelvar::WriteFst(TrieGraph(rules), graphs[variant][1].path())) {
        return false;
      }
    }
    return true;
  }();
  if (!written) std::abort();
  return graphs[variant][shape];
}

std::vector<uint16_t> Rewrite(const zelvar::StringComposer& composer,
                              const std::vector<uint16_t>& in) {
  std::vector<uint16_t> out;
  composer.LongestMatch(in, &out);
  return out;
}

// The states one call takes from its queue: the smallest visit cap that
// still lets the call finish, less one (a call that reaches the cap returns
// its input).
int64_t VisitsPerCall(const zelvar::StringComposer& composer,
                      const std::vector<uint16_t>& in) {
  const int32_t saved = FLAGS_max_itn_visit;
  const std::vector<uint16_t> full = Rewrite(composer, in);
  int64_t low = 1, high = saved;  // the call finishes with `high`
  while (low < high) {
    const int64_t mid = (low + high) / 2;
    FLAGS_max_itn_visit = static_cast<int32_t>(mid);
    if (Rewrite(composer, in) == full) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  FLAGS_max_itn_visit = saved;
  return high - 1;
}

// Argument: the graph's shape (0 one path per rule, 1 trie).
void BM_LongestMatch(benchmark::State& state) {
  const zelvar::StringComposer composer(
      NumberGraph(0, static_cast<int>(state.range(0))).path());
  std::vector<uint16_t> in;
  composer.String2ByteLabels(kNumberText, &in);
  for (auto _ : state) benchmark::DoNotOptimize(Rewrite(composer, in));
  state.counters["visits_per_call"] =
      static_cast<double>(VisitsPerCall(composer, in));
}
BENCHMARK(BM_LongestMatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A rule graph with 1,000 epsilon arcs at its start, each to a state with
// 100 more: every call takes max_itn_visit states and returns its input.
void BM_LongestMatchReachingTheVisitCap(benchmark::State& state) {
  const TempGraph file("epsilon.fst");
  {
    fst::StdVectorFst graph;
    graph.SetStart(graph.AddState());
    const int sink = graph.AddState();
    for (int i = 0; i < 1000; ++i) {
      const int middle = graph.AddState();
      graph.AddArc(0, fst::StdArc(0, 'a', 0, middle));
      for (int j = 0; j < 100; ++j) {
        graph.AddArc(middle, fst::StdArc(0, 'b', 0, sink));
      }
    }
    zelvar::rules_test::AddRule(&graph, "五十", "50");
    if (!zelvar::WriteFst(graph, file.path())) std::abort();
  }
  const zelvar::StringComposer composer(file.path());
  std::vector<uint16_t> in;
  composer.String2ByteLabels(kNumberText, &in);
  for (auto _ : state) benchmark::DoNotOptimize(Rewrite(composer, in));
  state.counters["visit_cap"] = FLAGS_max_itn_visit;
}
BENCHMARK(BM_LongestMatchReachingTheVisitCap)->Unit(benchmark::kMicrosecond);

// Argument: the graphs' shape, as for BM_LongestMatch.
void BM_TextNormalizerProcess(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const zelvar::TextNormalizer normalizer(NumberGraph(0, shape).path() + "," +
                                          NumberGraph(1, shape).path());
  for (auto _ : state) {
    std::vector<std::string> forms;
    normalizer.Process(kNumberText, &forms);
    benchmark::DoNotOptimize(forms);
  }
}
BENCHMARK(BM_TextNormalizerProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A typical final text of 20 characters.
const char kFinalText[] = "明天三点二十分打给张三买五十公斤米好吗ok";

// 100 replacement lines: twenty number-unit rewrites and 80 phrases.
std::string ReplacementList() {
  std::string list;
  for (const auto& [spoken, written] :
       {std::pair{"公斤", "kg"}, {"千克", "kg"}, {"米", "m"}, {"厘米", "cm"},
        {"毫米", "mm"}, {"公里", "km"}, {"克", "g"}, {"升", "L"},
        {"毫升", "mL"}, {"秒", "s"}, {"分钟", "min"}, {"小时", "h"},
        {"天", "d"}, {"元", "yuan"}, {"块", "CNY"}, {"度", "deg"},
        {"岁", "y"}, {"层", "F"}, {"页", "p"}, {"号", "#"}}) {
    list += std::string("(\\d+)") + spoken + " \\1" + written + "\n";
  }
  for (int n = 1; n <= 80; ++n) {
    list += "第" + ChineseNumber(n) + "名 第" + std::to_string(n) + "名\n";
  }
  return list;
}

// 200 rules under "all": a name after "打给" becomes another one.
std::string CheckerRules() {
  std::string json = "{\"all\": [";
  for (int n = 1; n <= 200; ++n) {
    if (n > 1) json += ",";
    json += "{\"pattern\": \"打给(张" + ChineseNumber(n % 99 + 1) +
            std::to_string(n) + ")\", \"replace\": \"李" +
            std::to_string(n) + "\"}";
  }
  json += ",{\"pattern\": \"打给(张三)\", \"replace\": \"张珊\"}]}";
  return json;
}

const TempGraph& TextFile(int which) {
  static const TempGraph files[] = {TempGraph("itn-list.txt"),
                                    TempGraph("itn-rules.json")};
  static const bool written =
      zelvar::File::WriteStringToFile(ReplacementList(), files[0].path(),
                                      false) &&
      zelvar::File::WriteStringToFile(CheckerRules(), files[1].path(), false);
  if (!written) std::abort();
  return files[which];
}

// Argument: the rule graph's shape, as for BM_LongestMatch.
void BM_InverseTextNormalizerProcess(benchmark::State& state) {
  const zelvar::InverseTextNormalizerImpl itn(
      NumberGraph(0, static_cast<int>(state.range(0))).path(),
      TextFile(0).path(), TextFile(1).path());
  for (auto _ : state) {
    std::string text = kFinalText;
    itn.Process(&text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_InverseTextNormalizerProcess)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

void BM_CorrectQuery(benchmark::State& state) {
  const zelvar::RuleQueryChecker checker(TextFile(1).path());
  for (auto _ : state) {
    std::vector<std::string> corrected;
    checker.CorrectQuery("all", kFinalText, &corrected);
    benchmark::DoNotOptimize(corrected);
  }
}
BENCHMARK(BM_CorrectQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
