/*
 * Checks graph building, stepping and the string-vector hash against small hand-worked examples.
 * The graph tests make a symbol table, build a graph from phrases and compare its arcs, as an
 * unordered set, or the outcome of single steps with expected values. The per-character score
 * comes from a process-wide flag, so tests that depend on its value set it before they build.
 */
#include "engine/seq2seq/context_graph.h"

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/flags_lite.h"

DECLARE_double(context_score);

namespace zelvar {
namespace {

// (source, word symbol or "<eps>", weight, target)
using ArcDesc = std::tuple<int, std::string, float, int>;

// Id 0 must be taken by "<eps>" first, because the graph code treats label 0 as epsilon; a word
// with that id would be read as a refund arc. The words then get the following ids.
std::shared_ptr<fst::SymbolTable> Table(const std::vector<std::string>& words) {
  auto table = std::make_shared<fst::SymbolTable>("words");
  table->AddSymbol("<eps>", 0);
  for (const std::string& w : words) table->AddSymbol(w);
  return table;
}

// Collects the arcs into a set, so neither the order of arcs within a state nor repeated equal
// arcs affect a comparison. State numbers do count. The graph must exist, since graph_ is
// dereferenced without a check.
std::set<ArcDesc> Arcs(const ContextGraph& graph) {
  std::set<ArcDesc> arcs;
  for (fst::StateIterator<fst::StdVectorFst> siter(*graph.graph_);
       !siter.Done(); siter.Next()) {
    const int s = siter.Value();
    for (fst::ArcIterator<fst::StdVectorFst> aiter(*graph.graph_, s);
         !aiter.Done(); aiter.Next()) {
      const fst::StdArc& arc = aiter.Value();
      EXPECT_EQ(arc.ilabel, arc.olabel);
      arcs.emplace(s, graph.symbols_->Find(arc.ilabel), arc.weight.Value(),
                   arc.nextstate);
    }
  }
  return arcs;
}

struct BuildCase {
  const char* name;
  std::vector<std::string> vocabulary;
  std::vector<std::string> phrases;
  // Tells two outcomes apart: an empty phrase list leaves graph_ null, while a list whose phrases
  // were all rejected still gives a graph, with a root and no arcs.
  bool has_graph;
  std::set<ArcDesc> arcs;
  std::vector<std::string> log_texts;  // each must appear on stderr
};

TEST(ContextGraphTest, BuildsThePhrasePaths) {
  // These lie on either side of the default limit of 100 bytes. Both are in the vocabulary of
  // their case, so the longer one can only be dropped for its length; the shorter earns 100 * 3 =
  // 300.
  const std::string long100(100, 'a');
  const std::string long101(101, 'a');
  const std::vector<BuildCase> cases = {
      {"longest match wins", {"ab", "a", "b"}, {"ab"}, true,
       {{0, "ab", 6.0f, 0}}, {"Contexts count size: 1"}},
      {"two words with a return arc", {"a", "b"}, {"ab"}, true,
       {{0, "a", 3.0f, 1}, {1, "b", 3.0f, 0}, {1, "<eps>", -3.0f, 0}}, {}},
      {"white space trimmed, multi-byte characters counted once",
       {"\xc3\xa9t\xc3\xa9"}, {"  \xc3\xa9t\xc3\xa9\t"}, true,
       {{0, "\xc3\xa9t\xc3\xa9", 9.0f, 0}}, {}},
      {"unknown character", {"a", "b"}, {"axb"}, true, {},
       {"x is oov.", "Ignore unknown word found during compilation."}},
      {"invalid UTF-8 is not cut short", {"a"}, {"a\xff"}, true, {},
       {"Ignore unknown word found during compilation."}},
      {"100 bytes used, 101 skipped", {long100, long101}, {long101, long100},
       true, {{0, long100, 300.0f, 0}}, {"Skip long context: " + long101}},
      {"empty list", {"a"}, {}, false, {}, {}},
  };
  FLAGS_context_score = 3.0;
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextGraph graph;
    auto table = Table(c.vocabulary);
    // Capture covers just the build, so log_texts are matched against messages from this case
    // alone.
    testing::internal::CaptureStderr();
    graph.BuildContextGraph(c.phrases, table);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(graph.symbols_, table);
    EXPECT_EQ(graph.start_tag_, table->Find("<context>"));
    EXPECT_EQ(graph.end_tag_, table->Find("</context>"));
    EXPECT_NE(graph.start_tag_, -1);
    EXPECT_NE(graph.start_tag_, graph.end_tag_);
    // This has to be an ASSERT: the lines below dereference graph_ and would crash on an
    // unexpected null.
    ASSERT_EQ(graph.graph_ != nullptr, c.has_graph);
    for (const std::string& text : c.log_texts) {
      EXPECT_NE(log.find(text), std::string::npos) << text << " in " << log;
    }
    if (!c.has_graph) continue;
    EXPECT_EQ(graph.graph_->Start(), 0);
    EXPECT_EQ(graph.graph_->Final(0), fst::TropicalWeight::One());
    // The condition also takes in the cases without arcs, where a rejected phrase must leave only
    // the root.
    if (c.arcs.size() <= 1) {  // a one-word phrase is a loop on the root
      EXPECT_EQ(graph.graph_->NumStates(), 1);
    }
    // Exact float comparison works here because the weights are small multiples of 3, which a
    // float holds exactly.
    EXPECT_EQ(Arcs(graph), c.arcs);
  }
}

TEST(ContextGraphTest, TagsKeepExistingIdsAndScoreComesFromTheFlag) {
  auto table = Table({"a"});
  // Registering one tag in advance shows that building reuses an id already in the table instead
  // of making a second one.
  const int64_t start = table->AddSymbol("<context>");
  FLAGS_context_score = 2.5;
  ContextGraph graph;
  graph.BuildContextGraph({"aa"}, table);
  // Putting the flag back before the checks shows that the score was read during the build: the
  // graph must keep 2.5 although the flag now says 3.
  FLAGS_context_score = 3.0;
  EXPECT_EQ(graph.start_tag_, start);
  EXPECT_FLOAT_EQ(graph.context_score_, 2.5f);
  // "aa" is two words "a": 0 -a-> 1 -a-> 0 with 2.5 each.
  EXPECT_EQ(Arcs(graph), (std::set<ArcDesc>{{0, "a", 2.5f, 1},
                                            {1, "a", 2.5f, 0},
                                            {1, "<eps>", -2.5f, 0}}));
}

TEST(ContextGraphTest, PhrasesBeyondTheLimitAreIgnored) {
  auto table = Table({"a", "b", "c"});
  ContextGraph graph;
  // The limit is read while building, so it has to be set before the call.
  graph.max_contexts_ = 2;
  graph.BuildContextGraph({"a", "b", "c"}, table);
  std::set<std::string> words;
  for (const ArcDesc& arc : Arcs(graph)) words.insert(std::get<1>(arc));
  EXPECT_EQ(words, (std::set<std::string>{"a", "b"}));
}

TEST(ContextGraphTest, GetNextState) {
  FLAGS_context_score = 3.0;
  auto table = Table({"a", "b", "c"});
  ContextGraph graph;
  graph.BuildContextGraph({"ab"}, table);
  const int a = table->Find("a"), b = table->Find("b"), c = table->Find("c");
  struct StepCase {
    const char* name;
    int state, word;
    int next;
    // No arc of this graph weighs 42, so finding 42 afterwards proves that the step did not write
    // the score.
    float score;  // starts at 42
    bool start, end;
  };
  const StepCase cases[] = {
      {"root, word without arc", 0, c, 0, 42.0f, false, false},
      {"root, first word", 0, a, 1, 3.0f, true, false},
      {"state 1, last word", 1, b, 0, 3.0f, false, true},
      {"state 1, other word takes the bonus back", 1, c, 0, -3.0f, false,
       false},
  };
  for (const StepCase& s : cases) {
    SCOPED_TRACE(s.name);
    float score = 42.0f;
    bool start = false, end = false;
    EXPECT_EQ(graph.GetNextState(s.state, s.word, &score, &start, &end),
              s.next);
    EXPECT_EQ(score, s.score);
    EXPECT_EQ(start, s.start);
    EXPECT_EQ(end, s.end);
  }
  // Flags are never cleared.
  float score = 0.0f;
  bool start = true, end = true;
  // The root has no arc for this word, so nothing in the step writes either flag.
  graph.GetNextState(0, c, &score, &start, &end);
  EXPECT_TRUE(start);
  EXPECT_TRUE(end);
}

TEST(ContextGraphTest, GetNextStateWithoutPhrasesStaysAtTheRoot) {
  auto table = Table({"a"});
  ContextGraph graph;
  graph.BuildContextGraph({}, table);
  ASSERT_EQ(graph.graph_, nullptr);
  // With no graph the step returns before it touches an output, so this arbitrary value and both
  // flags must come back unchanged.
  float score = 5.0f;
  bool start = false, end = false;
  EXPECT_EQ(graph.GetNextState(0, table->Find("a"), &score, &start, &end), 0);
  EXPECT_EQ(score, 5.0f);
  EXPECT_FALSE(start);
  EXPECT_FALSE(end);
}

TEST(ContextGraphTest, StringVectorHasher) {
  StringVectorHasher hasher;
  // Only the joined bytes count: both vectors join to "abc".
  EXPECT_EQ(hasher({"ab", "c"}), hasher({"a", "bc"}));
  EXPECT_NE(hasher({"ab", "c"}), hasher({"ab", "d"}));
  // Reference values from an independent implementation of the hash.
  struct HashCase {
    std::vector<std::string> strings;
    size_t value;
  };
  // The inputs cover the paths through the hash: no bytes at all, a short tail, one block of 12,
  // 12 + 6 bytes, an 11-byte tail with non-ASCII bytes, and 12 + 8 non-ASCII bytes, where sign
  // extension matters in the block too.
  const HashCase cases[] = {
      {{}, 222746851u},
      {{"abc"}, 1131705854u},
      {{"hello ", "world!"}, 1782104665u},   // exactly one block
      {{"hello world, again"}, 2423673297u},  // a block and a tail
      {{"ctx\xc3\xa9\xe4\xb8\xad\xe6\x96\x87"}, 3714151619u},
      {{"\xc3\xbf\xc3\xbe\xc3\xbd\xc3\xbc\xc3\xbb", "\xc3\xba\xc3\xb9\xc3\xb8"
        "\xc3\xb7\xc3\xb6"}, 1540529733u},
      // Bytes after a NUL do not count.
      {{std::string("abc\0def", 7)}, 1131705854u},
  };
  for (const HashCase& c : cases) {
    EXPECT_EQ(hasher(c.strings), c.value);
  }
}

}  // namespace
}  // namespace zelvar
