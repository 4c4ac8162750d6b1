/*
 * Runs small grapheme-to-phoneme models, written to temporary files, through the generator and
 * compares the phones, acceptors and log texts with fixed answers. A word becomes a linear
 * acceptor with extra arcs for letter clusters, the best path through the model is read back as
 * symbols, and symbols that only frame or fill are dropped. Some tests stop at one of these
 * stages, one compares the whole chain with the graph library's own tools, and one runs it from
 * several threads. The last group loads models whose contents or stored property bits are wrong
 * and expects either a refusal naming the file or the same answers as from a sound model.
 */
#include "pron/g2p_pron_generator_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log_lite.h"
#include "engine/fstext/fst_for_test.h"
#include "pron/g2p_model_for_test.h"

namespace zelvar {
namespace {

using fst_test::ArcRow;
using g2p_test::G2pModelOptions;
using g2p_test::Logged;
using g2p_test::MakeG2pModel;
using g2p_test::TinyRules;

typedef std::vector<std::string> Phones;
typedef std::vector<Phones> Prons;

// A failed write is recorded but does not stop the test, because a gtest ASSERT cannot be used in
// a function that returns a value. The path is returned either way.
std::string WriteModel(const fst::StdVectorFst& model, const std::string& name) {
  const std::string path = fst_test::TempPath(name);
  EXPECT_TRUE(g2p_test::WriteG2pModel(model, path));
  return path;
}

std::string TinyModelPath() {
  // The static makes the first caller write the file; later calls in the process reuse it.
  static const std::string path = WriteModel(MakeG2pModel(TinyRules()), "tiny.fst");
  return path;
}

TEST(G2pPronGeneratorTest, PronouncesWords) {
  const G2pPronGeneratorImpl g2p(TinyModelPath());
  struct Case {
    const char* word;
    Phones phones;
  };
  // In "XACH" the single output K|S yields two phones, so the number of phones need not match the
  // number of arcs on the path.
  const Case cases[] = {
      {"AB", {"AE"}},                 // the cluster is cheaper than A, B
      {"ab", {"AE"}},                 // looked up in upper case
      {"ABA", {"AE", "AH"}},
      {"ABAB", {"AE", "AE"}},
      {"XACH", {"K", "S", "AH", "K"}},  // K|S splits, H's <eps> is dropped
      {"EACH", {"AH", "K"}},          // "_" is dropped
      {"DOB", {"OW", "B"}},           // "-" is dropped
      {"AZB", {"AE"}},                // Z is left out before clustering
  };
  for (const Case& c : cases) {
    // The stale entry shows that GetPron replaces the list: if it appended, the result would hold
    // two pronunciations and the comparison would fail.
    Prons prons = {{"stale"}};
    g2p.GetPron(c.word, &prons);
    EXPECT_EQ(prons, Prons{c.phones}) << c.word;
  }
}

TEST(G2pPronGeneratorTest, WordsWithoutPathWarn) {
  const G2pPronGeneratorImpl g2p(TinyModelPath());
  // The verbosity flag is global to the process, so it is raised for one lookup and put back right
  // after it; the later lookups run at the level the test started with.
  const int32_t saved_v = FLAGS_v;
  FLAGS_v = 1;
  Prons prons = {{"stale"}};
  std::string log = Logged([&] { g2p.GetPron("zz", &prons); });
  FLAGS_v = saved_v;
  // A word without a path must still clear the caller's list, here the stale entry.
  EXPECT_TRUE(prons.empty());
  EXPECT_NE(log.find("No paths found in g2p for word: zz"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Symbol: 'Z' not found in input symbols table."),
            std::string::npos)
      << log;
  // The separator is no letter of a word either.
  log = Logged([&] { g2p.GetPron("|", &prons); });
  EXPECT_TRUE(prons.empty());
  EXPECT_NE(log.find("No paths found in g2p for word: |"), std::string::npos);

  // A word that does not split as UTF-8 goes on with what did split.
  log = Logged([&] { g2p.GetPron("A\xff", &prons); });
  // The byte 0xff cannot occur in UTF-8, so only the A before it is split off, and A alone is
  // pronounced AH.
  EXPECT_EQ(prons, Prons{{"AH"}});
  EXPECT_NE(log.find("Failed to split: A\xff"), std::string::npos) << log;

  // A model without "<s>" and "</s>": the frame arcs carry 65535 and no
  // word has a path.
  G2pModelOptions options;
  options.frame_symbols = false;
  const G2pPronGeneratorImpl unframed(
      WriteModel(MakeG2pModel(TinyRules(), options), "unframed.fst"));
  fst::StdVectorFst fsa;
  // Building the acceptor still succeeds without the frame symbols; the lack of a match shows only
  // later, when no path through the model is found.
  ASSERT_TRUE(unframed.WordToFSA("A", &fsa));
  EXPECT_EQ(fst_test::ArcsOf(fsa)[0].ilabel, 65535);
  log = Logged([&] { unframed.GetPron("A", &prons); });
  EXPECT_TRUE(prons.empty());
  EXPECT_NE(log.find("No paths found in g2p for word: A"), std::string::npos);
}

TEST(G2pPronGeneratorTest, AcceptorHasClusterArcs) {
  const fst::StdVectorFst model = MakeG2pModel(TinyRules());
  const fst::SymbolTable& symbols = *model.InputSymbols();
  // The labels are looked up in the model's own table, so the expected arcs do not depend on the
  // order in which the model adds its symbols.
  const int a = symbols.Find("A"), b = symbols.Find("B"),
            ab = symbols.Find("A|B"), s = symbols.Find("<s>"),
            e = symbols.Find("</s>");
  const G2pPronGeneratorImpl g2p(TinyModelPath());
  fst::StdVectorFst fsa;
  ASSERT_TRUE(g2p.WordToFSA("AB", &fsa));
  // Each row is from, input, output, weight, to. State 0 leads over <s> to state 1, the letters
  // follow one state at a time, and </s> ends in state 4. The A|B arc from 1 to 3 runs beside the
  // two letter arcs, which leaves the choice between them to the model's costs.
  const std::vector<ArcRow> expected = {
      {0, s, s, 0, 1}, {1, a, a, 0, 2}, {1, ab, ab, 0, 3},
      {2, b, b, 0, 3}, {3, e, e, 0, 4}};
  const std::vector<ArcRow> arcs = fst_test::ArcsOf(fsa);
  // This must be an ASSERT: the loop below indexes `expected` with positions taken from `arcs`.
  ASSERT_EQ(arcs.size(), expected.size());
  for (size_t i = 0; i < arcs.size(); ++i) {
    EXPECT_EQ(std::make_tuple(arcs[i].from, arcs[i].ilabel, arcs[i].olabel,
                              arcs[i].weight, arcs[i].to),
              std::make_tuple(expected[i].from, expected[i].ilabel,
                              expected[i].olabel, expected[i].weight,
                              expected[i].to))
        << i;
  }
  EXPECT_EQ(fsa.Start(), 0);
  EXPECT_EQ(fsa.NumStates(), 5);
  EXPECT_EQ(fsa.Final(4), fst::TropicalWeight::One());
  EXPECT_EQ(fsa.InputSymbols()->Find(ab), "A|B");
  EXPECT_EQ(fsa.OutputSymbols()->Find(ab), "A|B");

  struct Case {
    const char* word;
    std::vector<std::pair<int, int>> cluster_arcs;
  };
  // The letter at position i, counted from 0, lies between states i+1 and i+2, so a cluster
  // starting there spans i+1 to i+3. In "ABAB" the clusters start at letters 0 and 2, which gives
  // 1 to 3 and 3 to 5; in "BAB" the only one starts at letter 1, which gives 2 to 4.
  const Case cases[] = {
      {"ABAB", {{1, 3}, {3, 5}}},
      {"ABA", {{1, 3}}},
      {"BAB", {{2, 4}}},
      {"AAB", {{2, 4}}},
      {"BA", {}},
  };
  for (const Case& c : cases) {
    fst::StdVectorFst word;
    ASSERT_TRUE(g2p.WordToFSA(c.word, &word));
    std::vector<std::pair<int, int>> cluster_arcs;
    for (const ArcRow& arc : fst_test::ArcsOf(word)) {
      if (arc.ilabel == ab) cluster_arcs.emplace_back(arc.from, arc.to);
    }
    EXPECT_EQ(cluster_arcs, c.cluster_arcs) << c.word;
  }
  fst::StdVectorFst none;
  // With no letter left after Z is dropped there is no acceptor to build, and the call reports
  // that by returning false.
  EXPECT_FALSE(g2p.WordToFSA("ZZ", &none));
  // One default path is put in first, so the test can see that a failed Phoneticize empties the
  // list.
  std::vector<PathData> paths = {PathData()};
  EXPECT_FALSE(g2p.Phoneticize("ZZ", &paths, 500));
  EXPECT_TRUE(paths.empty());
}

TEST(G2pPronGeneratorTest, JoinsTheFirstPronunciation) {
  const G2pPronGenerator g2p(TinyModelPath());
  // The separator goes between phones only, and a word without pronunciation gives an empty
  // string, not an error.
  EXPECT_EQ(g2p.GetPron("xach", " "), "K S AH K");
  EXPECT_EQ(g2p.GetPron("ABA", "+"), "AE+AH");
  EXPECT_EQ(g2p.GetPron("zz", " "), "");
  Prons prons;
  g2p.GetPron("ABA", &prons);
  // The extra parentheses are needed because the preprocessor would take the comma inside the
  // braces as a separator of macro arguments.
  EXPECT_EQ(prons, (Prons{{"AE", "AH"}}));
}

TEST(FstPathFinderTest, ReadsOnePathsSymbolsAndCost) {
  fst::SymbolTable input("in"), output("out");
  // Symbols get ids in the order they are added, starting at 0, so "a" is 1, "b" is 2 and "<s>" is
  // 3; the arcs below use these numbers.
  for (const char* s : {"<eps>", "a", "b", "<s>"}) input.AddSymbol(s);
  for (const char* s : {"<eps>", "x", "_", "y"}) output.AddSymbol(s);
  // a:x 1.5, b:_ 2, <s>:y 0.25, then id 9 (in neither table), final 0.5.
  fst::StdVectorFst path = fst_test::Make(
      5, {{0, 1, 1, 1.5f, 1}, {1, 2, 2, 2.0f, 2}, {2, 3, 3, 0.25f, 3},
          {3, 9, 9, 0.0f, 4}},
      {{4, 0.5f}});
  path.SetInputSymbols(&input);
  path.SetOutputSymbols(&output);
  const std::unordered_set<std::string> skip = {"<s>", "_"};
  FstPathFinder finder(skip);
  finder.FindAllStrings(path);
  ASSERT_EQ(finder.paths().size(), 1u);
  const PathData& found = finder.paths()[0];
  // The skip set applies to both sides: "<s>" disappears from the input and "_" from the output.
  // Id 9 is not skipped; it stays as an empty string because neither table has a name for it.
  EXPECT_EQ(found.input_symbols, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(found.output_symbols, (std::vector<std::string>{"x", "y", ""}));
  // Arcs with skipped symbols still count towards the cost: 1.5 + 2 + 0.25 + 0 + 0.5 = 4.25.
  EXPECT_FLOAT_EQ(found.cost.Value(), 4.25f);
  // A second path with the same input symbols is dropped.
  finder.AddOrDiscardPath({{"a", "b", ""}, {"other"}, 1.0f});
  // The input {"a"} is new, so this path is kept although its output and cost equal those of the
  // dropped one. Of the two added paths only one may raise the size, from 1 to 2.
  finder.AddOrDiscardPath({{"a"}, {"other"}, 1.0f});
  ASSERT_EQ(finder.paths().size(), 2u);
  EXPECT_EQ(finder.paths()[1].output_symbols, std::vector<std::string>{"other"});

  // Without symbol tables the labels cannot be turned into strings, so even a graph with a valid
  // path yields nothing. The same holds below for a graph that has tables but no start state.
  FstPathFinder no_tables(skip);
  fst::StdVectorFst bare = fst_test::Make(2, {{0, 1, 1, 1.0f, 1}}, {{1, 0.0f}});
  no_tables.FindAllStrings(bare);
  EXPECT_TRUE(no_tables.paths().empty());
  FstPathFinder no_start(skip);
  fst::StdVectorFst empty;
  empty.SetInputSymbols(&input);
  empty.SetOutputSymbols(&output);
  no_start.FindAllStrings(empty);
  EXPECT_TRUE(no_start.paths().empty());
}

// The graph library's command-line tools compose the word's acceptor with
// the model (both written in the library's own 32-bit form) and give the
// best path, whose output symbols are read as the generator reads them.
TEST(G2pPronGeneratorTest, AgreesWithTheLibraryTools) {
  const fst::StdVectorFst model = MakeG2pModel(TinyRules());
  const std::string model_path = fst_test::TempPath("model32.fst");
  ASSERT_TRUE(model.Write(model_path));
  const G2pPronGeneratorImpl g2p(TinyModelPath());
  const char* const words[] = {"AB",   "ABA",  "ABAB", "XACH", "CAB",
                               "BAD",  "EACH", "HABX", "ABABAB", "DOCAB"};
  // The model path comes first, then word and acceptor path alternate; the program takes the pairs
  // apart again with the slices [0::2] and [1::2].
  std::string args = model_path;
  std::string expected;
  for (const char* word : words) {
    fst::StdVectorFst fsa;
    ASSERT_TRUE(g2p.WordToFSA(word, &fsa));
    const std::string path = fst_test::TempPath(std::string(word) + ".fst");
    ASSERT_TRUE(fsa.Write(path));
    args += std::string(" ") + word + " " + path;
    Phones phones;
    // The cast picks the base class's overload that fills a single phone list; the other calls on
    // this object fill a list of pronunciations.
    static_cast<const PronGenerator&>(g2p).GetPron(word, &phones);
    // An empty answer is ruled out here, since two empty results would agree without proving
    // anything.
    ASSERT_FALSE(phones.empty()) << word;
    expected += std::string(word) + ":";
    for (const std::string& phone : phones) expected += " " + phone;
    expected += "\n";
  }
  // The first state printed is the start state. Arc lines have at least four fields (from, to,
  // input, output), while lines for final states have fewer and are passed over. The states are
  // followed by number because the print order need not be the path order, and the assertion in
  // the loop makes sure there is a single path to follow.
  const std::string program = R"(
import subprocess, sys
model = sys.argv[1]
skip = {'eps', '<s>', '</s>', '_', '-', '<eps>'}
args = sys.argv[2:]
for word, fsa in zip(args[0::2], args[1::2]):
    text = subprocess.run('fstcompose %s %s | fstshortestpath | fstprint' % (fsa, model),
                          shell=True, check=True, capture_output=True, text=True).stdout
    arcs = {}
    start = None
    for line in text.splitlines():
        fields = line.split('\t')
        if start is None:
            start = fields[0]
        if len(fields) >= 4:
            arcs.setdefault(fields[0], []).append(fields)
    phones = []
    state = start
    while state in arcs:
        assert len(arcs[state]) == 1
        _, state, _, out = arcs[state][0][:4]
        if out not in skip:
            phones += [p for p in out.split('|') if p]
    print(word + ':' + ''.join(' ' + p for p in phones))
)";
  EXPECT_EQ(fst_test::RunPython(program, args), expected);
}

TEST(G2pPronGeneratorTest, ThreadsShareOneGenerator) {
  const G2pPronGenerator g2p(TinyModelPath());
  const std::vector<std::string> words = {"AB", "xach", "DOB", "zz", "ABAB"};
  std::vector<std::string> expected;
  // The expected answers come from the same generator before any thread starts, so a difference
  // later can only stem from the concurrent use.
  for (const std::string& word : words) expected.push_back(g2p.GetPron(word, " "));
  // The list has its full size before the threads start and is not resized afterwards, so each
  // thread writes to an element of its own and needs no lock.
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  // Standard error belongs to the whole process, so the capture begins before the first thread and
  // ends after the last join.
  testing::internal::CaptureStderr();  // the warnings for "zz"
  for (auto& answers : seen) {
    // `answers` is itself a reference, so the lambda refers to the element of `seen`, which
    // outlives the loop iteration that started the thread.
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        answers.clear();
        for (const std::string& word : words) {
          answers.push_back(g2p.GetPron(word, " "));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  for (const auto& answers : seen) EXPECT_EQ(answers, expected);
}

TEST(G2pPronGeneratorTest, ModelThatIsNoGraphThrowsNamingIt) {
  const std::string garbage = fst_test::TempPath("garbage.fst");
  fst_test::WriteFileBytes(garbage, "not a graph at all");
  fst::StdVectorFst no_symbols = MakeG2pModel(TinyRules());
  no_symbols.SetInputSymbols(nullptr);
  const std::string bare = WriteModel(no_symbols, "bare.fst");
  // Three different failures are covered: bytes that are no graph, a readable graph without input
  // symbols, and a path where no file was written.
  for (const std::string& path : {garbage, bare, fst_test::TempPath("none")}) {
    try {
      G2pPronGeneratorImpl g2p(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

TEST(G2pPronGeneratorTest, UnsortedModelIsRefusedNamingIt) {
  G2pModelOptions options;
  options.sorted = false;
  fst::StdVectorFst model = MakeG2pModel(TinyRules(), options);
  // The stored bits claim the order the arcs do not have.
  model.SetProperties(fst::kILabelSorted,
                      fst::kILabelSorted | fst::kNotILabelSorted);
  // The arcs and the bits now disagree, so the refusal has to come from looking at the arcs
  // themselves.
  const std::string path = WriteModel(model, "unsorted.fst");
  try {
    G2pPronGeneratorImpl generator(path);
    ADD_FAILURE() << "an unsorted model loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("not sorted"), std::string::npos);
  }
}

// The model with an arc of the given input and output added to its one
// state, sorted, its stored bits overwritten with `claimed` under `mask`.
fst::StdVectorFst WithLoop(int ilabel, int olabel, float weight,
                           uint64_t claimed, uint64_t mask) {
  fst::StdVectorFst model = MakeG2pModel(TinyRules());
  model.AddArc(0, fst::StdArc(ilabel, olabel, weight, 0));
  fst::ArcSort(&model, fst::ILabelCompare<fst::StdArc>());
  // The claims are set last because AddArc and ArcSort update the property bits themselves. The
  // sorting keeps the added arc from getting the model refused for its arc order instead.
  model.SetProperties(claimed, mask);
  return model;
}

TEST(G2pPronGeneratorTest, InputEpsilonCycleIsRefusedWhateverTheBitsSay) {
  // The mask names both bits, so setting one of them also clears its opposite.
  const uint64_t cyclicity = fst::kAcyclic | fst::kCyclic;
  const struct Case {
    const char* name;
    uint64_t claimed;
    float weight;
  } cases[] = {
      {"false-acyclic", fst::kAcyclic, 1.0f},
      {"true-cyclic", fst::kCyclic, 1.0f},
      {"negative-cost", fst::kCyclic, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteModel(
        WithLoop(0, 2, c.weight, c.claimed, cyclicity),
        std::string(c.name) + ".fst");
    try {
      G2pPronGeneratorImpl generator(path);
      ADD_FAILURE() << "a model with an input-epsilon cycle loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("input-epsilon"), std::string::npos)
          << e.what();
    }
  }
}

TEST(G2pPronGeneratorTest, StaleBitsOfASoundModelAreCorrected) {
  // The one-state model is cyclic through its letter loops; bits that call
  // it acyclic and top-sorted must not steer the best-path search.
  fst::StdVectorFst model = MakeG2pModel(TinyRules());
  // The mask holds both bits of each pair, so the three true opposites are cleared along with
  // setting the false claims.
  model.SetProperties(fst::kAcyclic | fst::kTopSorted | fst::kInitialAcyclic,
                      fst::kAcyclic | fst::kCyclic | fst::kTopSorted |
                          fst::kNotTopSorted | fst::kInitialAcyclic |
                          fst::kInitialCyclic);
  const G2pPronGeneratorImpl stale(WriteModel(model, "stale-bits.fst"));
  const G2pPronGeneratorImpl sound(TinyModelPath());
  for (const char* word : {"ab", "box", "ache", "zed"}) {
    SCOPED_TRACE(word);
    std::vector<std::vector<std::string>> expected, got;
    sound.GetPron(word, &expected);
    stale.GetPron(word, &got);
    EXPECT_EQ(got, expected);
  }
  // The comparison above would also pass if both models gave nothing, so one word is checked
  // against its known answer.
  std::vector<std::vector<std::string>> prons;
  stale.GetPron("ab", &prons);
  EXPECT_EQ(prons, (std::vector<std::vector<std::string>>{{"AE"}}));
}

}  // namespace
}  // namespace zelvar
