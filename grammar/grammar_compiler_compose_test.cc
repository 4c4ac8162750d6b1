// Graph composition: the context stage, HCLG graphs over transition ids,
// static CLG graphs with their arc-type file, and short-arc copies of
// compiled graphs, checked by composing transition-id strings, by decoding
// scripted scores and by reading the written files back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/openfst.h"
#include "engine/decoder/clg_decoder.h"
#include "engine/decoder/lattice-faster-decoder.h"
#include "engine/decoder/search_options.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/graph_helpers.h"
#include "engine/fstext/lattice-weight.h"
#include "engine/fstext/std_algorithms.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/hmm/transition-model.h"
#include "engine/interface/scripted_decodable_for_test.h"
#include "engine/lattice/lattice_for_test.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/compiler_resources_for_test.h"
#include "grammar/grammar_compiler_for_test.h"
#include "grammar/grammar_compiler_impl.h"
#include "grammar/grammar_util.h"
#include "grammar/hclg_models_for_test.h"
#include "matrix/kaldi-matrix.h"

namespace zelvar {
namespace {

using g2p_test::Logged;
using grammar_test::CountOf;
using grammar_test::ParamsFromTextFile;
using grammar_test::LeftContextManager;
using grammar_test::OneStateManager;
using grammar_test::PhoneId;
using grammar_test::TempPath;
using grammar_test::TransitionIds;
using grammar_test::TriphoneManager;
using grammar_test::WordsFor;

// Composes a five-word lexicon with small word grammars and judges the graphs by what they accept,
// by decoding made-up scores and by reading back the files. Compile builds the lexicon and the
// grammar and keeps the disambiguation count that both composition calls need. ComposeHCLG takes
// the two graphs separately, while ComposeStaticCLG takes the joined graph from MakeLG and may add
// a state to it, so each such call needs a fresh graph or a copy. The HclgTest cases share one
// HCLG built before the first of them runs.
typedef fst::StdVectorFst Graph;

// Lexicon keys are phones joined by this character, so it has to match the separator that
// BuildLexicon splits at.
const std::string kComposeSep = "\x0B";

// The test lexicon: "ab" is a prefix of "aba", "bb" and "bee" sound alike
// (so n = 3); "bee" is left out of the grammars.
const std::map<std::string, std::vector<std::string>>& Pronunciations() {
  // The map is walked in key order, which fixes the word ids that Compile assigns: after "<eps>"
  // and "!SIL" come ab as 2, aba as 3, ba as 4, bb as 5 and bee as 6. Tests below use such ids as
  // plain numbers.
  static const std::map<std::string, std::vector<std::string>> prons = {
      {"ab", {"A", "B"}},
      {"aba", {"A", "B", "A"}},
      {"ba", {"B", "A"}},
      {"bb", {"B", "B"}},
      {"bee", {"B", "B"}}};
  return prons;
}
// As no grammar reads "bee", the phones B B can only give "bb", and each expected result is a
// single word although the lexicon has two for them.
const std::vector<std::string> kGrammarWords = {"ab", "aba", "ba", "bb"};

// L and G of one compilation: the lexicon from BuildLexicon, G a loop over
// the words (or a list: one word from start to end).
struct Compilation {
  fst::SymbolTable words{"words"};
  Graph lexicon;
  Graph grammar;
  // The number of disambiguation symbols BuildLexicon put into the lexicon. It has to travel with
  // this lexicon into the composition calls, which work out from it which input labels are not
  // real phones.
  int n = 0;
};

std::unique_ptr<Compilation> Compile(const GrammarCompilerImpl& compiler,
                                     const std::vector<std::string>& grammar,
                                     bool loop) {
  auto c = std::make_unique<Compilation>();
  // This must be the first symbol added, because it then gets id 0, which OpenFst reserves for
  // epsilon.
  c->words.AddSymbol("<eps>");
  c->words.AddSymbol("!SIL");
  LexiconMap lexicon;
  for (const auto& [word, phones] : Pronunciations()) {
    c->words.AddSymbol(word);
    std::string key;
    for (const std::string& phone : phones) key += (key.empty() ? "" : kComposeSep) + phone;
    lexicon.emplace(key, word);
  }
  c->n = compiler.BuildLexicon(lexicon, c->words, &c->lexicon);
  const int start = c->grammar.AddState();
  c->grammar.SetStart(start);
  // With a loop the end is the start itself, so any sequence of words is accepted, the empty one
  // included. Otherwise exactly one word is.
  const int end = loop ? start : c->grammar.AddState();
  c->grammar.SetFinal(end, 0.0f);
  for (const std::string& word : grammar) {
    const int label = static_cast<int>(c->words.Find(word));
    c->grammar.AddArc(start, fst::StdArc(label, label, 0.0f, end));
  }
  // Composition matches the output words of the lexicon against the input side of the grammar,
  // which therefore has to be sorted by input label.
  fst::ArcSort(&c->grammar, fst::ILabelCompare<fst::StdArc>());
  return c;
}

// L o G as the compile flows prepare it for the static CLG.
Graph MakeLG(const Compilation& c) {
  Graph lg;
  GrammarUtil::TableCompose(c.lexicon, c.grammar, &lg);
  // Order matters from here on: minimization expects a deterministic graph, and the final sort
  // comes last because the earlier steps may reorder arcs. The disambiguation symbols are still on
  // the input side, where they keep "bb" and "bee" apart.
  GrammarUtil::DeterminizeStarInLog(&lg);
  fst::MinimizeEncoded(&lg);
  fst::ArcSort(&lg, fst::ILabelCompare<fst::StdArc>());
  return lg;
}

// The output words of a decoder's best path (one arc out of each state).
template <class Arc>
std::vector<std::string> PathWords(const fst::VectorFst<Arc>& path,
                                   const fst::SymbolTable& words) {
  std::vector<std::string> out;
  // An empty path has no start state and gives no words. Only the first arc of a state is
  // followed, so the path must be linear; on a cycle the walk would not end.
  for (int s = path.Start(); s != fst::kNoStateId;) {
    fst::ArcIterator<fst::VectorFst<Arc>> aiter(path, s);
    if (aiter.Done()) break;
    if (aiter.Value().olabel != 0) out.push_back(words.Find(aiter.Value().olabel));
    s = aiter.Value().nextstate;
  }
  return out;
}

std::string Join(const std::vector<std::string>& phones) {
  std::string text;
  for (const std::string& p : phones) text += (text.empty() ? "" : " ") + p;
  return text;
}

// The graph's new last state when it is the subsequential loop state: its
// self-loop label; else 0.
int SubsequentialLoopLabel(const Graph& g, int old_states) {
  // State ids run from 0, so a single added state has the old state count as its id. Returning 0
  // for "no such state" is unambiguous, since 0 is epsilon and cannot be the label of the loop.
  if (g.NumStates() != old_states + 1) return 0;
  const int s = old_states;
  if (g.Final(s) != fst::TropicalWeight::One() || g.NumArcs(s) != 1) return 0;
  fst::ArcIterator<Graph> aiter(g, s);
  if (aiter.Value().nextstate != s || aiter.Value().olabel != 0) return 0;
  return aiter.Value().ilabel;
}

TEST(ComposeTest, SubsequentialLoopOnlyWhenTheContextReachesRight) {
  struct Case {
    const char* what;
    std::shared_ptr<GrammarCompilerManager> manager;
    bool loop;
  };
  const Case cases[] = {{"N = 3, P = 1", TriphoneManager(), true},
                        {"N = 2, P = 1", LeftContextManager(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GrammarCompilerImpl compiler(c.manager);
    const auto compilation = Compile(compiler, kGrammarWords, false);
    Graph lg = MakeLG(*compilation);
    // Taken before the call, because the composition adds the loop state to this very graph.
    const int states = lg.NumStates();
    Graph out;
    Logged([&] {
      EXPECT_TRUE(compiler.ComposeStaticCLG(&lg, compilation->n, &out, ""));
    });
    // Above every label of LG and every disambiguation phone (#3 is 6).
    EXPECT_EQ(SubsequentialLoopLabel(lg, states), c.loop ? 7 : 0);
    if (!c.loop) {
      EXPECT_EQ(lg.NumStates(), states);
    }
    EXPECT_GT(out.NumStates(), 0);
  }
}

TEST(ComposeTest, WithoutDisambiguationTheSubsequentialSymbolFollowsTheInput) {
  const GrammarCompilerImpl compiler(TriphoneManager());
  const auto compilation = Compile(compiler, kGrammarWords, false);  // #1-#3
  struct Case {
    int n;
    int expected;
  };
  // The graph's largest label is 3. With n = 0 nothing else is in use, so the new symbol is 4.
  // With n = 3 the disambiguation phones take 4, 5 and 6, which pushes it to 7.
  for (const Case& c : {Case{0, 4}, Case{3, 7}}) {
    // A then B, writing "ab": labels 2 and 3.
    Graph lg = fst_test::Make(3, {{0, 2, 2, 0.0f, 1}, {1, 3, 0, 0.0f, 2}},
                              {{2, 0.0f}});
    Graph out;
    Logged([&] { compiler.ComposeStaticCLG(&lg, c.n, &out, ""); });
    EXPECT_EQ(SubsequentialLoopLabel(lg, 3), c.expected) << "n = " << c.n;
  }
}

TEST(ComposeTest, NoSharedWordLeavesOutUnchangedAndWritesNoFile) {
  const GrammarCompilerImpl compiler(TriphoneManager());
  auto compilation = Compile(compiler, kGrammarWords, false);
  // G reads a word the lexicon lacks.
  Graph grammar = fst_test::Make(2, {{0, 1, 1, 0.0f, 1}}, {{1, 0.0f}});
  // The output starts out filled, so that a graph left alone can be told from one that was cleared
  // or replaced.
  const Graph before = fst_test::Make(2, {{0, 5, 5, 0.5f, 1}}, {{1, 0.0f}});
  Graph out = before;
  std::string log = Logged([&] {
    compiler.ComposeHCLG(grammar, compilation->lexicon, compilation->n, &out);
  });
  EXPECT_EQ(CountOf(log, "No slot words is set!"), 1) << log;
  EXPECT_TRUE(fst::Equal(out, before));

  compilation->grammar = grammar;
  Graph lg = MakeLG(*compilation);
  const std::string path = TempPath("compose-unshared.arcs");
  log = Logged([&] {
    // The call reports success even though there was nothing to compose. A caller cannot conclude
    // from true that the graph was filled or that the arc-type file exists.
    EXPECT_TRUE(compiler.ComposeStaticCLG(&lg, compilation->n, &out, path));
  });
  EXPECT_EQ(CountOf(log, "No slot words is set!"), 1) << log;
  EXPECT_TRUE(fst::Equal(out, before));
  EXPECT_FALSE(File::Exists(path));
}

// Holds one looped HCLG for the whole suite, since building it once is enough. The graph is shared
// state: a test that needs a changed version must work on a copy, as
// ShortArcFileKeepsTheStartStateOfTheGraph does.
class HclgTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    compiler_ = new GrammarCompilerImpl(TriphoneManager());
    // The release passes ownership to the static pointer, which TearDownTestSuite deletes.
    compilation_ = Compile(*compiler_, kGrammarWords, true).release();
    hclg_ = new Graph;
    Logged([] {
      compiler_->ComposeHCLG(compilation_->grammar, compilation_->lexicon,
                             compilation_->n, hclg_);
    });
  }
  static void TearDownTestSuite() {
    delete hclg_;
    delete compilation_;
    delete compiler_;
  }
  // Taken from the same manager function as the compiler's, so that the transition ids the tests
  // build mean the same as those in the graph.
  const kaldi::TransitionModel& model() const {
    return *TriphoneManager()->transition_model();
  }

  static GrammarCompilerImpl* compiler_;
  static Compilation* compilation_;
  static Graph* hclg_;
};

GrammarCompilerImpl* HclgTest::compiler_ = nullptr;
Compilation* HclgTest::compilation_ = nullptr;
Graph* HclgTest::hclg_ = nullptr;

TEST_F(HclgTest, EachWordsTransitionIdsGiveThatWordAlone) {
  ASSERT_GT(hclg_->NumStates(), 0);
  for (const std::string& word : kGrammarWords) {
    const std::vector<std::string>& phones = Pronunciations().at(word);
    for (int loops : {0, 1}) {
      SCOPED_TRACE(word + (loops ? " with self-loops" : " without self-loops"));
      // The grammar loops, so a longer word might also be read as several shorter ones. "aba"
      // cannot: after "ab" an A is left over, and no word consists of A alone. The set must
      // therefore hold one entry.
      const std::set<std::string> expected = {word};
      EXPECT_EQ(WordsFor(*hclg_, TransitionIds(model(), phones, loops),
                         compilation_->words),
                expected);
      EXPECT_EQ(WordsFor(*hclg_, TransitionIds(model(), phones, loops, 2),
                         compilation_->words),
                expected);
    }
  }
}

TEST_F(HclgTest, PhonesOfNoWordGiveNoPath) {
  // None of these can be cut into words. A and A A begin like "ab" but lack its B, and B A B
  // begins with "ba" but leaves a B that no word covers.
  for (const std::vector<std::string>& phones :
       std::vector<std::vector<std::string>>{{"A"}, {"A", "A"}, {"B", "A", "B"}}) {
    EXPECT_TRUE(WordsFor(*hclg_, TransitionIds(model(), phones, 1),
                         compilation_->words)
                    .empty())
        << Join(phones);
  }
}

TEST_F(HclgTest, InputLabelsAreTransitionIdsOnly) {
  ASSERT_GT(hclg_->NumStates(), 0);
  const int num_tids = model().NumTransitionIds();
  std::set<int> self_loops_seen;
  for (const fst_test::ArcRow& arc : fst_test::ArcsOf(*hclg_)) {
    EXPECT_LE(arc.ilabel, num_tids) << "state " << arc.from;
    // Epsilon and labels above the range are skipped before the lookup, because IsSelfLoop is
    // defined only for real transition ids, which start at 1. The check above does not stop the
    // test, so the guard is needed here as well.
    if (arc.ilabel > 0 && arc.ilabel <= num_tids &&
        model().IsSelfLoop(arc.ilabel)) {
      self_loops_seen.insert(arc.ilabel);
    }
  }
  // Guards against a graph that passes the range check only because its self-loops were never
  // added.
  EXPECT_FALSE(self_loops_seen.empty());
}

TEST_F(HclgTest, LatticeFasterDecoderFindsTheScriptedWord) {
  const kaldi::TransitionModel& m = model();
  for (const std::string& word : {std::string("ba"), std::string("aba")}) {
    // Two frames on each pdf of the word's HMM states, in order.
    std::vector<int> pdfs;
    for (const int tid : TransitionIds(m, Pronunciations().at(word), 0)) {
      pdfs.push_back(m.TransitionIdToPdf(tid));
      pdfs.push_back(m.TransitionIdToPdf(tid));
    }
    // One row per frame and one column per transition id. Ids start at 1, so id tid sits in column
    // tid - 1.
    kaldi::Matrix<float> scores(static_cast<int>(pdfs.size()),
                                m.NumTransitionIds());
    for (int t = 0; t < scores.NumRows(); ++t) {
      for (int tid = 1; tid <= m.NumTransitionIds(); ++tid) {
        // All ids that share the wanted pdf score 0, so the second frame on a pdf can be taken by
        // the self-loop at no acoustic cost. A frame on a wrong pdf costs 8.
        scores(t, tid - 1) = m.TransitionIdToPdf(tid) == pdfs[t] ? 0.0f : -8.0f;
      }
    }
    test_support::ScriptedDecodable decodable(scores, 1);
    kaldi::LatticeFasterDecoder decoder(*hclg_,
                                        kaldi::LatticeFasterDecoderConfig());
    ASSERT_TRUE(decoder.Decode(&decodable)) << word;
    kaldi::Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best, true)) << word;
    EXPECT_EQ(PathWords(best, compilation_->words),
              std::vector<std::string>{word});
  }
}

TEST_F(HclgTest, ShortArcFileKeepsTheStartStateOfTheGraph) {
  // The same graph with states 0 and 2 swapped, so that it starts at 2.
  Graph graph = *hclg_;
  ASSERT_GT(graph.NumStates(), 2);
  ASSERT_EQ(graph.Start(), 0);
  std::vector<int> order(graph.NumStates());
  for (size_t s = 0; s < order.size(); ++s) order[s] = static_cast<int>(s);
  // StateSort reads order[s] as the new number of state s. Swapping two entries of the identity
  // moves the start to 2, so a file that merely assumed a start of 0 would be noticed.
  std::swap(order[0], order[2]);
  fst::StateSort(&graph, order);
  ASSERT_EQ(graph.Start(), 2);
  const std::string path = TempPath("compose-short.fst");
  {
    std::ofstream out(path, std::ios::binary);
    ASSERT_TRUE(GrammarCompilerImpl::CreateShortFst(graph, path, &out));
  }
  // The header, then per state its final weight, arc count and 10-byte
  // arcs; printed back as "start states arcs" and one line per arc.
  const std::string printed = fst_test::RunPython(R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
pos = 0
def take(fmt):
    global pos
    v = struct.unpack_from('<' + fmt, data, pos)
    pos += struct.calcsize('<' + fmt)
    return v
def text():
    (n,) = take('i')
    return take('%ds' % n)[0].decode()
take('i'); fst_type = text(); arc_type = text()
version, flags, props, start, states, arcs = take('iiQqqq')
print(fst_type, arc_type, start, states, arcs)
for s in range(states):
    final, count = take('fq')
    for _ in range(count):
        il, ol, w, ns = take('HHfH')
        print(s, il, ol, '%.4f' % w, ns)
print('end', len(data) - pos)
)", path);
  std::ostringstream expected;
  // The 2 is the start state after the swap. The state and arc counts in the header are compared
  // with the graph itself, so they must agree with what follows in the file.
  expected << "vector short_ios 2 " << graph.NumStates() << " "
           << fst_test::ArcsOf(graph).size() << "\n";
  for (const fst_test::ArcRow& a : fst_test::ArcsOf(graph)) {
    char weight[32];
    snprintf(weight, sizeof(weight), "%.4f", a.weight);
    expected << a.from << " " << a.ilabel << " " << a.olabel << " " << weight
             << " " << a.to << "\n";
  }
  // No bytes may be left once the states announced in the header have been read.
  expected << "end 0\n";
  EXPECT_EQ(printed, expected.str());
}

TEST(ComposeTest, ShortArcCopyOfTooManyStatesIsRefused) {
  Graph graph;
  // One state too many: an arc stores its next state in 16 bits, which can address states 0 to
  // 65535.
  for (int s = 0; s < 65537; ++s) graph.AddState();
  graph.SetStart(0);
  std::ostringstream out;
  std::string log = Logged([&] {
    EXPECT_FALSE(GrammarCompilerImpl::CreateShortFst(graph, "big.fst", &out));
  });
  EXPECT_NE(log.find("more than 65536 states"), std::string::npos) << log;
  // The size is checked before the header goes out, so a refused graph leaves the stream
  // untouched.
  EXPECT_TRUE(out.str().empty());
}

TEST(ComposeTest, StaticClgInputLabelsAreArcTypesWithOrWithoutTheFile) {
  const GrammarCompilerImpl compiler(TriphoneManager());
  const auto compilation = Compile(compiler, kGrammarWords, false);
  Graph lg_quiet = MakeLG(*compilation);
  // Copied before the first call, which may add the loop state to its input; the second call has
  // to start from the same graph for the results to be comparable.
  Graph lg_written = lg_quiet;
  Graph quiet;
  Graph written;
  const std::string path = TempPath("compose-written.arcs");
  Logged([&] {
    EXPECT_TRUE(compiler.ComposeStaticCLG(&lg_quiet, compilation->n, &quiet, ""));
    EXPECT_TRUE(
        compiler.ComposeStaticCLG(&lg_written, compilation->n, &written, path));
  });
  EXPECT_TRUE(fst::Equal(quiet, written));
  ASSERT_GT(quiet.NumStates(), 0);
  // The file's count is the number of arc types.
  std::vector<Graph*> hmms;
  // The graphs read here belong to the caller, hence the deletion below once they are counted.
  ASSERT_TRUE(fst::ReadFstArcTypes(path, &hmms, 1.0f, false));
  const int num_types = static_cast<int>(hmms.size()) - 1;
  for (Graph* g : hmms) delete g;
  int largest = 0;
  for (const fst_test::ArcRow& arc : fst_test::ArcsOf(quiet)) {
    largest = std::max(largest, arc.ilabel);
  }
  EXPECT_LT(largest, num_types);
  EXPECT_GT(largest, 0);
  // Passing true makes OpenFst work the property out from the arcs if it is not yet known, so the
  // answer does not depend on which flags the composition happened to set.
  EXPECT_TRUE(quiet.Properties(fst::kIDeterministic, true) & fst::kIDeterministic);
}

TEST(ComposeTest, ClgFrameSearchFindsTheScriptedKeyword) {
  const GrammarCompilerImpl compiler(OneStateManager());
  const auto compilation = Compile(compiler, kGrammarWords, false);
  Graph lg = MakeLG(*compilation);
  auto clg = std::make_shared<Graph>();
  const std::string path = TempPath("compose-keywords.arcs");
  Logged([&] {
    ASSERT_TRUE(compiler.ComposeStaticCLG(&lg, compilation->n, clg.get(), path));
  });
  std::unique_ptr<dcd::HMMTransitionModel> hmm;
  // The input labels of the graph are arc types that have meaning only through this file. Graph
  // and file must therefore come from the same composition.
  Logged([&] { hmm.reset(dcd::HMMTransitionModel::ReadFsts(path, 1.0f)); });
  ASSERT_NE(hmm, nullptr);
  const kaldi::TransitionModel& trans_model =
      *OneStateManager()->transition_model();
  EXPECT_EQ(hmm->CheckTransitionIds(trans_model), "");
  for (const std::string& word : kGrammarWords) {
    // Three frames on each phone's pdf (phone - 1), scored at every
    // transition id of that pdf, as the model's decodable reads them.
    const std::vector<std::string>& phones = Pronunciations().at(word);
    const int num_ids = trans_model.NumTransitionIds();
    // Three frames per phone, so t / 3 is the index of the phone: for "aba" there are nine rows,
    // and frames 3 to 5 belong to the B.
    kaldi::Matrix<float> scores(3 * static_cast<int>(phones.size()), num_ids);
    scores.Set(-8.0f);
    for (int t = 0; t < scores.NumRows(); ++t) {
      for (int id = 1; id <= num_ids; ++id) {
        if (trans_model.TransitionIdToPdf(id) == PhoneId(phones[t / 3]) - 1) {
          scores(t, id - 1) = 0.0f;
        }
      }
    }
    test_support::ScriptedDecodable decodable(scores, 1);
    dcd::SearchOptions opts;
    // Wide enough that the beam drops no path here, as a wrong frame costs only 8. The result then
    // depends on the graph and the scores, not on pruning.
    opts.cbeam = 1e6f;
    lattice_test::WordCostRescorer rescorer({});
    dcd::ClgDecoder decoder(*hmm, opts, clg, &rescorer, nullptr);
    decoder.SetDecodable(&decodable);
    ASSERT_TRUE(decoder.BeginDecode());
    decoder.AdvanceDecoding(scores.NumRows() + 1);
    ASSERT_TRUE(decoder.ReachedFinal()) << word;
    fst::VectorFst<fst::StatsArc> best;
    ASSERT_TRUE(decoder.GetBestPath(&best, false)) << word;
    EXPECT_EQ(PathWords(best, compilation->words),
              std::vector<std::string>{word});
  }
}

TEST(ComposeTest, StageTimesAreLoggedAtVerboseLevelOne) {
  const GrammarCompilerImpl compiler(TriphoneManager());
  const auto compilation = Compile(compiler, kGrammarWords, false);
  const char* const hclg_stages[] = {"Compose lg take: ", "Compose CLG take: ",
                                     "Make H transducer take: ",
                                     "Compose HCLG take: ",
                                     "Optimize HCLG take: "};
  const char* const clg_stages[] = {"Compose CLG take: ",
                                    "Compose Static CLG take: "};
  // The verbosity flag is global to the process, so it is put back at the end for the tests that
  // follow.
  const int saved = FLAGS_v;
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    FLAGS_v = level;
    Graph hclg;
    const std::string hclg_log = Logged([&] {
      compiler.ComposeHCLG(compilation->grammar, compilation->lexicon,
                           compilation->n, &hclg);
    });
    // Rebuilt for each level because the static composition modifies its input.
    Graph lg = MakeLG(*compilation);
    Graph clg;
    const std::string clg_log = Logged(
        [&] { compiler.ComposeStaticCLG(&lg, compilation->n, &clg, ""); });
    auto expect_stages = [level](const std::string& log, const auto& stages) {
      for (const char* stage : stages) {
        // The level doubles as the expected count: no line at 0 and exactly one per stage at 1.
        EXPECT_EQ(CountOf(log, stage), level) << stage << log;
        // The stage name goes into the pattern as it is, which works because these names contain
        // no characters special to a regex. The number may be in exponent form, as in 1.5e-05.
        const std::regex timed(std::string(stage) + "[0-9.e+-]+ ms\n");
        EXPECT_EQ(std::regex_search(log, timed), level == 1) << stage << log;
      }
    };
    expect_stages(hclg_log, hclg_stages);
    expect_stages(clg_log, clg_stages);
  }
  FLAGS_v = saved;
}

}  // namespace
}  // namespace zelvar
