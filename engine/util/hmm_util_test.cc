/*
 * Checks the HMM graphs built from phone windows and the file they are written to. Most tests run
 * small windows through Make with a fixed model and tree, then compare labels, costs and arc types
 * with values worked out by hand. The file tests read the bytes back in two independent ways: a
 * Python script whose listing must equal one made from the graphs in memory, and the decoder's own
 * reader. Death tests cover malformed input, and tests that capture stderr check the logged
 * messages.
 */
#include "engine/util/hmm_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log_lite.h"
#include "base/openfst.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/hmm/hmm_model_for_test.h"
#include "engine/hmm/hmm_transition_model.h"

namespace zelvar {
namespace {

using fst::StdVectorFst;
using fst_test::ExpectArcs;
using kaldi::hmm_test::CentralPhoneTree;
using kaldi::hmm_test::CommittedModel;
using kaldi::hmm_test::kNonEmittingModel;
using kaldi::hmm_test::ReadModelText;

// The committed model has 14 transition ids: phones 1 and 2 have three
// emitting states (pdfs 0-2 and 3-5), phone 3 one (pdf 6); every emitting
// state loops with 0.75 and moves on with 0.25, phone 3's with 0.5 each.
const int kNumTransitionIds = 14;
const float kLoop = 0.2876821f;     // -ln 0.75, as the model stores it
const float kForward = 1.386294f;   // -ln 0.25
const float kHalf = 0.6931472f;     // -ln 0.5

// The outputs of one MakeArcTypes call, owning the graphs.
struct ArcTypes {
  std::vector<int> disambig;
  std::vector<StdVectorFst*> graphs;
  std::vector<int> types;
  std::vector<int> collected;
  // Make fills graphs with raw pointers that this struct alone frees. Pass it by pointer, as Make
  // does: a copy would delete the same graphs a second time.
  ~ArcTypes() {
    for (StdVectorFst* g : graphs) delete g;
  }
};

// The tree can be local because the results hold only numbers and graphs, with no reference back
// to it. The vectors in out go in as they are, which lets a test fill them first and see which
// ones are cleared.
void Make(const std::vector<std::vector<int>>& ilabel_info,
          const kaldi::TransitionModel& model, const MakeArcTypeOpts& opts,
          ArcTypes* out) {
  CentralPhoneTree tree;
  HMMUtil::MakeArcTypes(ilabel_info, tree, model, opts, &out->disambig,
                        &out->graphs, &out->types, &out->collected);
}

// Start 0, only the last state final with cost 0.
void ExpectChainEnds(const StdVectorFst& graph, int num_states) {
  // A fatal assertion in a helper returns from the helper only, which is enough to keep the loop
  // below from asking for states that do not exist.
  ASSERT_EQ(graph.NumStates(), num_states);
  EXPECT_EQ(graph.Start(), 0);
  for (int s = 0; s < num_states; ++s) {
    // The tropical zero is infinity and marks a state as not final; cost 0 is the tropical one.
    const float expected = s + 1 == num_states
                               ? 0.0f
                               : fst::TropicalWeight::Zero().Value();
    EXPECT_EQ(graph.Final(s).Value(), expected) << s;
  }
}

TEST(HmmUtilTest, OnlyTheEpsilonEntryGivesTheEpsilonGraph) {
  ArcTypes out;
  // The leftover value must vanish, which shows that the list is cleared even when the input has
  // no disambiguation symbol.
  out.disambig = {99};
  Make({{}}, CommittedModel(), MakeArcTypeOpts(), &out);
  EXPECT_TRUE(out.disambig.empty());
  EXPECT_EQ(out.types, std::vector<int>{0});
  ASSERT_EQ(out.graphs.size(), 1u);
  ExpectChainEnds(*out.graphs[0], 2);
  ExpectArcs(*out.graphs[0], {{0, 0, 0, 0.0f, 1}});
}

// The input mixes two symbols with one phone window to show that graphs and arc types run on
// different counts. Graphs 0 to 3 are epsilon, symbol 15, the phone and symbol 16, so the phone
// has type 2 while both symbols have type 0. The 7 already in types stays in front.
TEST(HmmUtilTest, DisambiguationSymbolsTakeLabelsAfterTheTransitionIds) {
  ArcTypes out;
  out.types = {7};  // appended to
  Make({{}, {-1}, {0, 1, 3}, {0}}, CommittedModel(), MakeArcTypeOpts(), &out);
  EXPECT_EQ(out.disambig,
            (std::vector<int>{kNumTransitionIds + 1, kNumTransitionIds + 2}));
  EXPECT_EQ(out.types, (std::vector<int>{7, 0, 0, 2, 0}));
  ASSERT_EQ(out.graphs.size(), 4u);
  // Graph 2 is the phone's HMM and is left out here.
  for (int g : {1, 3}) {
    const int d = g == 1 ? kNumTransitionIds + 1 : kNumTransitionIds + 2;
    ExpectChainEnds(*out.graphs[g], 2);
    ExpectArcs(*out.graphs[g], {{0, d, d, 0.0f, 1}});
  }
}

TEST(HmmUtilTest, EqualPhoneAndPdfsShareAGraphOnlyWhenAsked) {
  // Both windows have central phone 2; the tree looks at nothing else.
  const std::vector<std::vector<int>> info = {{}, {1, 2, 3}, {3, 2, 1}};
  MakeArcTypeOpts opts;
  ArcTypes separate;
  Make(info, CommittedModel(), opts, &separate);
  // Without sharing, each window takes the next graph index although the two graphs have the same
  // content.
  EXPECT_EQ(separate.types, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(separate.graphs.size(), 3u);
  opts.share_hmms = true;
  ArcTypes shared;
  Make(info, CommittedModel(), opts, &shared);
  // The second window finds the key of the first, phone 2 with its pdfs, and reuses index 1; only
  // epsilon and one HMM remain.
  EXPECT_EQ(shared.types, (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(shared.graphs.size(), 2u);
}

// Phone 1 has pdfs 0 to 2, so its states carry the labels 1 to 3, each on both the loop and the
// forward arc. That is why every label appears twice in collected, behind the 42 that was there
// before the call.
TEST(HmmUtilTest, ThreeEmittingStatesCarryTheirPdfsPlusOne) {
  MakeArcTypeOpts opts;
  opts.collect_phones = {1};
  std::vector<int> collected = {42};
  CentralPhoneTree tree;
  std::unique_ptr<StdVectorFst> graph(HMMUtil::GetHmmAsFstWithLoops(
      {0, 1, 2}, tree, CommittedModel(), opts, &collected));
  ExpectChainEnds(*graph, 4);
  ExpectArcs(*graph, {{0, 1, 1, kLoop, 0},
                      {0, 1, 1, kForward, 1},
                      {1, 2, 2, kLoop, 1},
                      {1, 2, 2, kForward, 2},
                      {2, 3, 3, kLoop, 2},
                      {2, 3, 3, kForward, 3}});
  EXPECT_EQ(collected, (std::vector<int>{42, 1, 1, 2, 2, 3, 3}));
}

// Phone 1 uses ids 1 to 6, three states with two transitions each, so phone 2 starts at 7. Each
// state's loop has the odd id and its forward arc the even one, since the loop is listed first in
// the topology.
TEST(HmmUtilTest, TransitionIdsLabelTheArcsWhenAsked) {
  MakeArcTypeOpts opts;
  opts.use_transition_ids = true;
  opts.collect_phones = {1};  // not phone 2
  std::vector<int> collected;
  CentralPhoneTree tree;
  std::unique_ptr<StdVectorFst> graph(HMMUtil::GetHmmAsFstWithLoops(
      {3, 2, 1}, tree, CommittedModel(), opts, &collected));
  // Phone 2's transition states are the 4th to 6th: ids 7 to 12.
  ExpectArcs(*graph, {{0, 7, 7, kLoop, 0},
                      {0, 8, 8, kForward, 1},
                      {1, 9, 9, kLoop, 1},
                      {1, 10, 10, kForward, 2},
                      {2, 11, 11, kLoop, 2},
                      {2, 12, 12, kForward, 3}});
  // The window contains phone 1, but only the central phone, 2, is compared with collect_phones.
  EXPECT_TRUE(collected.empty());
}

TEST(HmmUtilTest, TheScaleReachesEmittingArcsOnly) {
  // Phone 1 starts in a non-emitting state: its arcs keep -ln p.
  MakeArcTypeOpts opts;
  // A factor of 0 wipes out the cost of each scaled arc, so any cost left over must come from an
  // unscaled one: the two arcs leaving state 0.
  opts.transition_scale = 0.0f;
  std::vector<int> collected;
  CentralPhoneTree tree;
  std::unique_ptr<StdVectorFst> graph(HMMUtil::GetHmmAsFstWithLoops(
      {0, 1, 0}, tree, ReadModelText(kNonEmittingModel), opts, &collected));
  ExpectChainEnds(*graph, 4);
  ExpectArcs(*graph, {{0, 0, 0, -std::log(0.3f), 1},
                      {0, 0, 0, -std::log(0.7f), 2},
                      {1, 1, 1, 0.0f, 1},
                      {1, 1, 1, 0.0f, 3},
                      {2, 2, 2, 0.0f, 2},
                      {2, 2, 2, 0.0f, 3}});
  // A second factor shows that the cost really is multiplied: 0.5 gives 2 * 0.693 on the emitting
  // arcs, while the arcs of state 0 keep the costs they had at factor 0.
  opts.transition_scale = 2.0f;
  graph.reset(HMMUtil::GetHmmAsFstWithLoops(
      {0, 1, 0}, tree, ReadModelText(kNonEmittingModel), opts, &collected));
  ExpectArcs(*graph, {{0, 0, 0, -std::log(0.3f), 1},
                      {0, 0, 0, -std::log(0.7f), 2},
                      {1, 1, 1, 2 * kHalf, 1},
                      {1, 1, 1, 2 * kHalf, 3},
                      {2, 2, 2, 2 * kHalf, 2},
                      {2, 2, 2, 2 * kHalf, 3}});
}

// Both public ways in are tried, one with a window that is too short and one with a window that is
// too long, because each does its own length check through CentralPhone. This error is an
// exception, unlike the fatal checks in the death tests below.
TEST(HmmUtilTest, AWindowOfTheWrongLengthRaisesTheToolkitError) {
  const std::string expected =
      "Context size mismatch, ilabel-info from context FST is 2, "
      "context-dependency object expects 3";
  ArcTypes out;
  try {
    // The epsilon graph already exists when the exception leaves MakeArcTypes; it is in
    // out.graphs, so the destructor of out frees it.
    Make({{}, {1, 2}}, CommittedModel(), MakeArcTypeOpts(), &out);
    ADD_FAILURE() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos)
        << e.what();
  }
  CentralPhoneTree tree;
  std::vector<int> collected;
  try {
    // The delete matters only if no error is raised: the returned graph is then freed before the
    // failure is recorded.
    delete HMMUtil::GetHmmAsFstWithLoops({1, 2, 3, 1}, tree, CommittedModel(),
                                         MakeArcTypeOpts(), &collected);
    ADD_FAILURE() << "no error raised";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("from context FST is 4, "),
              std::string::npos)
        << e.what();
  }
}

// The cases are an empty list, a list that starts with a window, an empty entry after the first,
// and a window with 0 in the centre. The first three stop in MakeArcTypes itself, the last in
// CentralPhone.
TEST(HmmUtilDeathTest, MalformedInputLabelInformationIsFatal) {
  const struct {
    std::vector<std::vector<int>> info;
    const char* message;
  } cases[] = {
      {{}, "must begin with the empty entry 0"},
      {{{1, 2, 3}}, "must begin with the empty entry 0"},
      {{{}, {}}, "input label 1 has no information"},
      {{{}, {1, 0, 2}}, "central phone of an input label is 0"},
  };
  for (const auto& c : cases) {
    ArcTypes out;
    // The statement runs in a child process, so out in this process stays empty.
    EXPECT_DEATH(Make(c.info, CommittedModel(), MakeArcTypeOpts(), &out),
                 c.message);
  }
}

// Two messages are expected in order: the error from PdfsOfWindow, which does not stop the run,
// and then the fatal check in GetHmmAsFstWithLoops. The pattern is a regular expression, so
// literal full stops are escaped, and the .* covers whatever the log puts between the two
// messages. The space before the first full stop comes from the loop that writes a space after
// each phone.
TEST(HmmUtilDeathTest, AWindowWithoutPdfsIsLoggedThenFatal) {
  // A left context of 99 has no answer in the tree.
  ArcTypes out;
  EXPECT_DEATH(
      Make({{}, {99, 3, 1}}, CommittedModel(), MakeArcTypeOpts(), &out),
      "GetHmmAsFst: context-dependency object could not produce an answer: "
      "pdf-class = 0 ctx-window = 99 3 1 \\.  This probably points to either "
      "a coding error in some graph-building process, a mismatch of topology "
      "with context-dependency object, the wrong FST being passed on a "
      "command-line, or something of that general nature\\..*"
      "Context-dependency computation failed\\.");
}

// Prints every graph of an arc-type file from its bytes alone: the count,
// then per graph its start, states and arcs (12-byte arcs, 16-bit labels).
const char kParseArcTypes[] = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
pos = 0
def take(fmt):
    global pos
    values = struct.unpack_from('<' + fmt, data, pos)
    pos += struct.calcsize('<' + fmt)
    return values
def num(x):
    return 'inf' if x == float('inf') else '%f' % x
def text():
    (n,) = take('i')
    return take('%ds' % n)[0].decode()
(count,) = take('i')
print('graphs', count)
for g in range(count + 1):
    magic, = take('i')
    assert magic == 2125659606, magic
    assert text() == 'vector' and text() == 'standard'
    version, flags, props, start, states, arcs = take('iiQqqq')
    assert flags == 0, flags
    print('graph', g, 'start', start, 'states', states, 'arcs', arcs)
    for s in range(states):
        final, narcs = take('fq')
        print(' state', s, 'final', num(final))
        for a in range(narcs):
            il, ol, w, nxt = take('HHfi')
            print('  arc', il, ol, num(w), nxt)
assert pos == len(data), (pos, len(data))
)";

// The same listing from the graphs in memory.
std::string Listing(const std::vector<StdVectorFst*>& graphs,
                    const std::vector<int>& labels) {
  // The text must match the script's output character for character. The first line counts only
  // the HMM graphs, while the listing has one graph more, the label list.
  std::ostringstream out;
  out << "graphs " << graphs.size() << "\n";
  StdVectorFst list;
  list.AddState();
  for (int label : labels) {
    // The new state is created while the arc's arguments are evaluated, so the arc points to a
    // state that already exists. The start is left unset and is printed as -1.
    list.AddArc(0, fst::StdArc(0, label, 0.0f, list.AddState()));
  }
  std::vector<const StdVectorFst*> all(graphs.begin(), graphs.end());
  all.push_back(&list);
  for (size_t g = 0; g < all.size(); ++g) {
    const StdVectorFst& f = *all[g];
    size_t num_arcs = 0;
    for (int s = 0; s < f.NumStates(); ++s) num_arcs += f.NumArcs(s);
    out << "graph " << g << " start " << f.Start() << " states "
        << f.NumStates() << " arcs " << num_arcs << "\n";
    for (int s = 0; s < f.NumStates(); ++s) {
      // std::to_string prints six decimals, like %f in the script. Infinity is spelled out by hand
      // on both sides so that the texts agree.
      const float final = f.Final(s).Value();
      out << " state " << s << " final "
          << (std::isinf(final) ? "inf" : std::to_string(final)) << "\n";
      for (fst::ArcIterator<StdVectorFst> aiter(f, s); !aiter.Done();
           aiter.Next()) {
        const fst::StdArc& a = aiter.Value();
        out << "  arc " << a.ilabel << " " << a.olabel << " "
            << std::to_string(a.weight.Value()) << " " << a.nextstate << "\n";
      }
    }
  }
  return out.str();
}

std::string ParseWithPython(const std::string& path) {
  // The script stops with an assertion if bytes are left over or a graph has header flags set, so
  // a listing that matches also vouches for the layout.
  return fst_test::RunPython(kParseArcTypes, path);
}

// This is the smallest file there is: the count of 1 covers the epsilon graph, and graph 1 is the
// label list, with its single state because nothing was collected.
TEST(HmmUtilTest, TheEpsilonOnlyFileHoldsOneGraphAndAnEmptyList) {
  ArcTypes out;
  Make({{}}, CommittedModel(), MakeArcTypeOpts(), &out);
  const std::string path = fst_test::TempPath("epsilon.arcs");
  ASSERT_TRUE(HMMUtil::WriteArcTypesAsFsts(path, out.graphs, out.collected,
                                           false));
  EXPECT_EQ(ParseWithPython(path),
            "graphs 1\n"
            "graph 0 start 0 states 2 arcs 1\n"
            " state 0 final inf\n"
            "  arc 0 0 0.000000 1\n"
            " state 1 final 0.000000\n"
            "graph 1 start -1 states 1 arcs 0\n"
            " state 0 final inf\n");
}

TEST(HmmUtilTest, TheFileHoldsWhatTheGraphsSayInEitherForm) {
  MakeArcTypeOpts opts;
  opts.collect_phones = {1};
  ArcTypes out;
  Make({{}, {-1}, {0, 1, 3}, {2, 3, 0}}, CommittedModel(), opts, &out);
  // Phone 1 contributes two arcs for each of its three states; phone 3 is in the input but not in
  // collect_phones.
  ASSERT_EQ(out.collected.size(), 6u);
  std::string paths[2];
  for (bool short_write : {false, true}) {
    paths[short_write] = fst_test::TempPath("three.arcs");
    ASSERT_TRUE(HMMUtil::WriteArcTypesAsFsts(
        paths[short_write], out.graphs, out.collected, short_write));
  }
  // The first check ties the bytes to the graphs in memory, the second shows that short_write
  // changes nothing.
  EXPECT_EQ(ParseWithPython(paths[0]), Listing(out.graphs, out.collected));
  EXPECT_EQ(fst_test::ReadFileBytes(paths[0]),
            fst_test::ReadFileBytes(paths[1]));
}

// An output stream does not create missing directories, so the open fails and the function returns
// before writing anything.
TEST(HmmUtilTest, AFileThatCannotBeOpenedIsFalse) {
  ArcTypes out;
  Make({{}}, CommittedModel(), MakeArcTypeOpts(), &out);
  EXPECT_FALSE(HMMUtil::WriteArcTypesAsFsts(
      testing::TempDir() + "/no_such_dir/x.arcs", out.graphs, out.collected,
      false));
}

TEST(HmmUtilTest, ALabelBeyond16BitsIsRefusedAndTheWriteFails) {
  ArcTypes out;
  Make({{}}, CommittedModel(), MakeArcTypeOpts(), &out);
  testing::internal::CaptureStderr();
  // The wide label is passed in the label list, so the epsilon graph is accepted first and the
  // refusal comes from the last graph of the file.
  EXPECT_FALSE(HMMUtil::WriteArcTypesAsFsts(fst_test::TempPath("wide.arcs"),
                                            out.graphs, {70000}, false));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("70000"), std::string::npos) << log;
}

// One-emitting-state phones give graphs the CLG decoder's reader types.
TEST(HmmUtilTest, OneEmittingStatePhonesLoadIntoTheDecodersModel) {
  MakeArcTypeOpts opts;
  opts.collect_phones = {3};
  ArcTypes out;
  // Phone 3 ends up as graph 2, behind the epsilon graph and the symbol's graph.
  Make({{}, {-1}, {0, 3, 0}}, CommittedModel(), opts, &out);
  const std::string path = fst_test::TempPath("one_state.arcs");
  ASSERT_TRUE(
      HMMUtil::WriteArcTypesAsFsts(path, out.graphs, out.collected, false));
  std::unique_ptr<dcd::HMMTransitionModel> model(
      dcd::HMMTransitionModel::ReadFsts(path, 1.0f));
  ASSERT_NE(model, nullptr);
  using Type = dcd::HMMTransitionModel;
  // There is one type per graph in file order; the symbol's graph has the same shape as the
  // epsilon graph and is read as the same type.
  EXPECT_EQ(model->hmm_types(),
            (std::vector<int32_t>{Type::kEpsilon, Type::kEpsilon,
                                  Type::kBakis}));
  // Phone 3's pdf 6 labels its loop and its forward arc: 7.
  EXPECT_EQ(model->arc_labels(),
            (std::vector<int32_t>{0, kNumTransitionIds + 1, -1, 7, 7}));
  // These are the labels collected for phone 3, one from its loop and one from its forward arc,
  // recovered from the label list at the end of the file.
  EXPECT_EQ(model->silence_labels(), (std::vector<int32_t>{7, 7}));
}

// A three-emitting-state topology is written with its self-loops; the
// decoder's reader takes it as a left-to-right HMM with self-loops. Its
// labels pass the transition-id check only when they are transition ids.
TEST(HmmUtilTest, TheDecodersReaderTakesThreeEmittingStates) {
  for (const bool ids : {true, false}) {
    // Names the value of ids in a failure message, as both rounds run the same assertions.
    SCOPED_TRACE(ids);
    MakeArcTypeOpts opts;
    opts.use_transition_ids = ids;
    ArcTypes out;
    Make({{}, {0, 1, 0}}, CommittedModel(), opts, &out);
    const std::string path = fst_test::TempPath("three_state.arcs");
    ASSERT_TRUE(
        HMMUtil::WriteArcTypesAsFsts(path, out.graphs, out.collected, false));
    std::unique_ptr<dcd::HMMTransitionModel> model(
        dcd::HMMTransitionModel::ReadFsts(path, 1.0f));
    ASSERT_NE(model, nullptr);
    // With no disambiguation symbol in the input, the phone is graph 1.
    EXPECT_EQ(model->Type(1), dcd::HMMTransitionModel::kBakisLoops);
    // The written graph has 4 states, the last being the final one; the model reports 3, as many
    // as the phone has emitting states.
    EXPECT_EQ(model->NumStates(1), 3);
    const std::string wrong = model->CheckTransitionIds(CommittedModel());
    if (ids) {
      EXPECT_EQ(wrong, "");
    } else {
      // Pdf 0 + 1 on the self-loop of state 0: transition id 1 is state
      // 0's self-loop, but the forward arc carries the same label.
      EXPECT_EQ(wrong, "the HMM of input label 1 has an arc 0 -> 1 labelled 1, "
                       "a transition id whose transition does not lead to "
                       "state 1");
    }
  }
}

// With sharing off, the four entries give four graphs: epsilon, symbol 15 and two phones. The arc
// types are 0, 0, 2, 3, hence 3 unique ids.
TEST(HmmUtilTest, VerboseCountsDescribeTheArcTypes) {
  const int32_t saved_v = FLAGS_v;
  // The verbosity is global to the process. It is put back before the checks below, so other tests
  // do not inherit it.
  FLAGS_v = 2;
  ArcTypes out;
  testing::internal::CaptureStderr();
  Make({{}, {-1}, {0, 1, 3}, {2, 1, 0}}, CommittedModel(), MakeArcTypeOpts(),
       &out);
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved_v;
  for (const char* line :
       {"disambiguation symbol 15\n", "Number of input labels 4\n",
        "Number of logical phones 4\n", "Number of physical phones 4\n",
        "Number of disamb symbols 1\n", "Unique phone ids 3\n"}) {
    // Each expected line ends in a newline, so a count of 4 cannot match the beginning of 40.
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
}  // namespace zelvar
