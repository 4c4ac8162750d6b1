/*
 * Tests the computation graph from storage up to steps, mostly on small networks whose ids can be
 * worked out by hand. Cindexes enter a ComputationGraph either directly, through Add or
 * GraphMaker, or through ComputationGraphBuilder; the graph is then cut into phases, and the
 * phases into steps. Ids are handed out in order of insertion, so many expected values depend on
 * the order in which rows are added. The builder is used in the order Compute, status queries,
 * Prune, and a separate recursive evaluator checks its answers on generated models.
 */
#include "engine/nnet3/nnet-computation-graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/nnet3/nnet-graph.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "matrix/matrix-test-util.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {
namespace {

using matrix_test::ErrorOf;

// The row of `node` at time t with n = 0 and x = 0; the tests below vary little else than node and
// t.
Cindex C(int32_t node, int32_t t) { return Cindex(node, Index(0, t, 0)); }

// Adds a cindex that must not be present yet; a repeated one fails the expectation, because the
// ids that the tests count on would otherwise shift silently.
int32_t Add(ComputationGraph* graph, const Cindex& cindex, bool input) {
  bool is_new = false;
  const int32_t id = graph->GetCindexId(cindex, input, &is_new);
  EXPECT_TRUE(is_new);
  return id;
}

TEST(ComputationGraphTest, GetCindexIdAddsOnceAndKeepsTheInputFlag) {
  ComputationGraph graph;
  EXPECT_EQ(Add(&graph, C(0, 0), true), 0);
  EXPECT_EQ(Add(&graph, C(1, 0), false), 1);
  // Starts as true so that the check below proves the call wrote false.
  bool is_new = true;
  // Asks with input = false for a cindex stored as an input. The stored flag has to win, which the
  // is_input comparison below confirms.
  EXPECT_EQ(graph.GetCindexId(C(0, 0), false, &is_new), 0);
  EXPECT_FALSE(is_new);
  EXPECT_EQ(graph.is_input, (std::vector<bool>{true, false}));
  EXPECT_EQ(graph.dependencies.size(), 2u);
  EXPECT_EQ(graph.GetCindexId(C(1, 0)), 1);
  EXPECT_EQ(graph.GetCindexId(C(1, 1)), -1);
  EXPECT_EQ(graph.cindexes.size(), 2u);
}

// input t=0..3 (ids 0-3), then node 1 rows t=0..2 (ids 4-6) each reading
// input t and t+1.
ComputationGraph SmallGraph() {
  ComputationGraph graph;
  for (int t = 0; t < 4; ++t) Add(&graph, C(0, t), true);
  for (int t = 0; t < 3; ++t) {
    const int32_t id = Add(&graph, C(1, t), false);
    // Input t was added first and so has id t, which lets the times t and t + 1 serve directly as
    // ids. Node 1 at t = 2 has id 6 and reads ids 2 and 3.
    graph.dependencies[id] = {t, t + 1};
  }
  return graph;
}

TEST(ComputationGraphTest, RenumberKeepsOrderAndMapsDependencies) {
  ComputationGraph all = SmallGraph();
  // Keeping all seven ids must be the identity, for the cindexes as well as for the dependency
  // lists.
  all.Renumber(std::vector<bool>(7, true));
  EXPECT_EQ(all.cindexes, SmallGraph().cindexes);
  EXPECT_EQ(all.dependencies, SmallGraph().dependencies);

  ComputationGraph graph = SmallGraph();
  // Drop input t=0 and node 1 t=0, which alone reads it.
  graph.Renumber({false, true, true, true, false, true, true});
  // Old ids 1, 2, 3, 5, 6 become 0, 1, 2, 3, 4. Node 1 at t = 1 read old ids {1, 2} and now reads
  // {0, 1}; at t = 2 it read {2, 3} and now reads {1, 2}.
  EXPECT_EQ(graph.cindexes,
            (std::vector<Cindex>{C(0, 1), C(0, 2), C(0, 3), C(1, 1), C(1, 2)}));
  EXPECT_EQ(graph.is_input,
            (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(graph.dependencies,
            (std::vector<std::vector<int32_t>>{{}, {}, {}, {0, 1}, {1, 2}}));
  // The lookup map is private, so it is checked through GetCindexId: each kept cindex must lead to
  // its new id, not to the old one.
  for (int32_t id = 0; id < 5; ++id) {
    EXPECT_EQ(graph.GetCindexId(graph.cindexes[id]), id);
  }
  // The dropped cindexes must leave the lookup map too; a stale entry would return an id that now
  // belongs to another cindex.
  EXPECT_EQ(graph.GetCindexId(C(0, 0)), -1);
  EXPECT_EQ(graph.GetCindexId(C(1, 0)), -1);
}

TEST(ComputationGraphTest, RenumberOfADependedOnCindexFailsAndChangesNothing) {
  ComputationGraph graph = SmallGraph();
  // Drops id 0 while node 1 at t = 0 (id 4), which reads it, is kept.
  EXPECT_NE(ErrorOf([&graph] {
              graph.Renumber({false, true, true, true, true, true, true});
            }).find("Dependency on nonexistent cindex-id"),
            std::string::npos);
  // Compares with a freshly built graph, since a refused Renumber must not have moved anything
  // before it raised the error.
  const ComputationGraph original = SmallGraph();
  EXPECT_EQ(graph.cindexes, original.cindexes);
  EXPECT_EQ(graph.is_input, original.is_input);
  EXPECT_EQ(graph.dependencies, original.dependencies);
  // The first and the last id show that the lookup map, which cannot be compared directly, is
  // unchanged as well.
  EXPECT_EQ(graph.GetCindexId(C(0, 0)), 0);
  EXPECT_EQ(graph.GetCindexId(C(1, 2)), 6);
}

TEST(ComputationGraphTest, PrintGroupsNodesInCindexOrder) {
  ComputationGraph graph;
  // Added out of order: the dump sorts by cindex.
  const int32_t out = Add(&graph, C(1, 0), false);
  const int32_t in1 = Add(&graph, C(0, 1), true);
  const int32_t in0 = Add(&graph, C(0, 0), true);
  // Ids 1 and 2 stand for t = 1 and t = 0, so the list is in falling t. The expected text has
  // input(0,0) first, hence dependencies are sorted by cindex in the dump too.
  graph.dependencies[out] = {in1, in0};
  std::ostringstream os;
  graph.Print(os, {"input", "output"});
  EXPECT_EQ(os.str(),
            "[ input(0,0) ] [ input(0,1) ] \n"
            "[ output(0,0) -> input(0,0), input(0,1) ] \n");
}

TEST(ComputationGraphTest, PrintLimitsCindexesPerNodeAndDependencies) {
  ComputationGraph graph;
  // Two rows more than the 50 printed per node, so t = 50 and t = 51 must give way to a single
  // "...".
  for (int t = 0; t < 52; ++t) Add(&graph, C(0, t), true);
  const int32_t out = Add(&graph, C(1, 0), false);
  // Seven dependencies against the limit of five: ids 0 to 4 are printed and "..." stands for ids
  // 5 and 6.
  graph.dependencies[out] = {0, 1, 2, 3, 4, 5, 6};
  std::ostringstream os;
  graph.Print(os, {"in", "out"});
  std::string expected;
  for (int t = 0; t < 50; ++t) {
    expected += "[ in(0," + std::to_string(t) + ") ] ";
  }
  expected +=
      "...\n[ out(0,0) -> in(0,0), in(0,1), in(0,2), in(0,3), in(0,4), "
      "... ] \n";
  EXPECT_EQ(os.str(), expected);
}

TEST(ComputableInfoTest, StreamsNames) {
  const std::pair<int, const char*> cases[] = {
      {0, "kUnknown"},
      {1, "kComputable"},
      {2, "kNotComputable"},
      {3, "kWillNotCompute"},
      {4, "[invalid enum value]"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    // The enum has a fixed underlying type, so casting 4, which names no enumerator, is well
    // defined and the operator has to cope with it.
    os << static_cast<ComputationGraphBuilder::ComputableInfo>(c.first);
    EXPECT_EQ(os.str(), c.second);
  }
}

TEST(AvailabilityTest, EveryStatusThroughBothViews) {
  ComputationGraph graph;
  // Node 2 rows t = 0..3 with statuses 0..3.
  for (int t = 0; t < 4; ++t) Add(&graph, C(2, t), false);
  // Statuses are looked up by cindex id. Node 2 is the first thing in this graph, so the id of
  // each row equals its t and also the numeric value of its status.
  const std::vector<char> status = {ComputationGraphBuilder::kUnknown,
                                    ComputationGraphBuilder::kComputable,
                                    ComputationGraphBuilder::kNotComputable,
                                    ComputationGraphBuilder::kWillNotCompute};
  // Whether t is available, without and with unknown treated as computable.
  const bool expected[4][2] = {
      {false, true}, {true, true}, {false, false}, {false, false}};
  // The second column of `expected` applies when unknown counts as computable. Only the kUnknown
  // row changes between the columns; kNotComputable and kWillNotCompute stay unavailable in both.
  for (int treat = 0; treat < 2; ++treat) {
    const CindexSet cindex_set(graph, status, treat == 1);
    const IndexSet index_set(graph, status, 2, treat == 1);
    for (int t = 0; t < 4; ++t) {
      EXPECT_EQ(cindex_set(C(2, t)), expected[t][treat]) << t << treat;
      EXPECT_EQ(index_set(Index(0, t, 0)), expected[t][treat]) << t << treat;
    }
    // Absent: another t, another node, another n.
    EXPECT_FALSE(cindex_set(C(2, 4)));
    EXPECT_FALSE(cindex_set(C(1, 0)));
    EXPECT_FALSE(index_set(Index(1, 0, 0)));
    // The same index is kComputable at node 2, but this view is fixed to node 1, which has no
    // rows, so the answer is false.
    EXPECT_FALSE(IndexSet(graph, status, 1, treat == 1)(Index(0, 1, 0)));
  }
  // Built without statuses, the set tests presence alone, so even the rows marked kNotComputable
  // and kWillNotCompute above are available here.
  const CindexSet present(graph);
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(present(C(2, t)));
  EXPECT_FALSE(present(C(2, 4)));
}

// ---- the builder ----

using namespace test_desc;  // NOLINT: descriptor builders read as the text.

// A request with one input and one output. The t ranges exclude their end: 0, 4 stands for the
// rows t = 0 to 3.
ComputationRequest Request(const std::string& input, int32_t in_begin,
                           int32_t in_end, const std::string& output,
                           int32_t out_begin, int32_t out_end) {
  ComputationRequest request;
  request.inputs.emplace_back(input, in_begin, in_end);
  request.outputs.emplace_back(output, out_begin, out_end);
  return request;
}

// The names and t of the graph's cindexes, in id order: "input:0 ...".
std::string Ids(const ComputationGraph& graph, const Nnet& nnet) {
  std::ostringstream os;
  for (size_t c = 0; c < graph.cindexes.size(); ++c) {
    if (c > 0) os << " ";
    os << nnet.GetNodeName(graph.cindexes[c].first) << ":"
       << graph.cindexes[c].second.t;
  }
  return os.str();
}

// input(2) -> output reading `descriptor`.
void SimpleNet(Nnet* nnet, Descriptor (*descriptor)(int32_t input)) {
  // The input becomes node 0 and the output node 1, which is why the tests on this network can
  // write an output row as C(1, t).
  NnetBuilderForTest b(nnet);
  const int32_t in = b.AddInput("input", 2);
  // `descriptor` is a plain function pointer, so callers can pass only lambdas that capture
  // nothing; it receives the id of the input node.
  b.AddOutput("output", descriptor(in));
}

TEST(ComputationGraphBuilderTest, RequestErrors) {
  Nnet nnet;
  SimpleNet(&nnet, [](int32_t in) { return One(in); });
  struct Case {
    ComputationRequest request;
    const char* error;
  };
  // The second input entry repeats t = 2, which the first entry already covers with t = 0 to 3.
  ComputationRequest duplicate = Request("input", 0, 4, "output", 0, 2);
  duplicate.inputs.emplace_back("input", 2, 3);
  ComputationRequest output_repeats_input =
      Request("input", 0, 4, "output", 0, 2);
  // An output entry may name an input node as far as the name lookup is concerned; the error
  // arises because row t = 3 is already in the graph as a supplied input.
  output_repeats_input.outputs.emplace_back("input", 3, 4);
  ComputationRequest duplicate_output = Request("input", 0, 4, "output", 0, 2);
  duplicate_output.outputs.emplace_back("output", 1, 2);
  const Case cases[] = {
      {Request("input", 0, 4, "output", 0, 0),
       "Cannot process computation request with no outputs"},
      {Request("feats", 0, 4, "output", 0, 2),
       "Network has no input with name feats"},
      {Request("input", 0, 4, "scores", 0, 2),
       "Network has no output with name scores"},
      {duplicate,
       "Computation request lists the row input(0, 2, 0) more than once"},
      {output_repeats_input,
       "Computation request lists the row input(0, 3, 0) more than once"},
      {duplicate_output,
       "Computation request lists the row output(0, 1, 0) more than once"},
  };
  for (const Case& c : cases) {
    // A builder needs a graph that is empty at the start, so each case gets its own and no rows
    // carry over from a case that failed.
    ComputationGraph graph;
    ComputationGraphBuilder builder(nnet, c.request, &graph);
    EXPECT_EQ(ErrorTextOf([&] { builder.Compute(); }), c.error);
  }
}

TEST(ComputationGraphBuilderTest, UnsuppliedInputRowIsTheOnlyFalseFlag) {
  Nnet nnet;
  // Output t reads input t + 1, so with inputs 0 to 9 the last output, t = 9, asks for the
  // unsupplied input t = 10.
  SimpleNet(&nnet, [](int32_t in) { return Append(Simple(Offset(in, 1))); });
  const ComputationRequest request = Request("input", 0, 10, "output", 0, 10);
  ComputationGraph graph;
  ComputationGraphBuilder builder(nnet, request, &graph);
  builder.Compute();
  EXPECT_FALSE(builder.AllOutputsAreComputable());
  std::vector<std::vector<bool>> computable;
  builder.GetComputableInfo(&computable);
  // Flags follow the request's order of rows, and the outputs start at t = 0, so position 9 is
  // output t = 9.
  std::vector<bool> expected(10, true);
  expected[9] = false;
  EXPECT_EQ(computable, std::vector<std::vector<bool>>({expected}));

  // One output fewer: t = 0 to 8 read inputs 1 to 9, all of them supplied.
  const ComputationRequest fitting = Request("input", 0, 10, "output", 0, 9);
  ComputationGraph graph2;
  ComputationGraphBuilder builder2(nnet, fitting, &graph2);
  builder2.Compute();
  EXPECT_TRUE(builder2.AllOutputsAreComputable());
}

TEST(ComputationGraphBuilderTest, MissingOptionalRowsArePrunedAway) {
  Nnet nnet;
  SimpleNet(&nnet, [](int32_t in) {
    // The row one frame back is optional, so output t = 0 stays computable although input t = -1
    // is not supplied.
    return Append(Simple(in), IfDefined(Simple(Offset(in, -1))));
  });
  const ComputationRequest request = Request("input", 0, 3, "output", 0, 3);
  ComputationGraph graph;
  ComputationGraphBuilder builder(nnet, request, &graph);
  builder.Compute();
  EXPECT_TRUE(builder.AllOutputsAreComputable());
  // Ids in discovery order: inputs, outputs, then new dependencies.
  EXPECT_EQ(Ids(graph, nnet),
            "input:0 input:1 input:2 output:0 output:1 output:2 input:-1");
  const int32_t out0 = graph.GetCindexId(C(1, 0));
  // Id 0 is input t = 0, and id 6 is the unsupplied input t = -1. Before Prune the list holds
  // whatever the descriptor might read, whether available or not.
  EXPECT_EQ(graph.dependencies[out0], std::vector<int32_t>({0, 6}));
  builder.Prune();
  EXPECT_EQ(Ids(graph, nnet),
            "input:0 input:1 input:2 output:0 output:1 output:2");
  // Prune drops the optional read that could not be met, and with it the cindex input:-1, which
  // nothing else reads.
  EXPECT_EQ(graph.dependencies[graph.GetCindexId(C(1, 0))],
            std::vector<int32_t>({0}));
  // The descriptor names t before t - 1, yet the list is {1, 2}: dependency ids are kept in
  // increasing order, not in the descriptor's order.
  EXPECT_EQ(graph.dependencies[graph.GetCindexId(C(1, 2))],
            std::vector<int32_t>({1, 2}));
}

TEST(ComputationGraphBuilderTest, PruneKeepsInputsAndTheOrderOfIds) {
  // input -> c (component) -> output; only t = 2..3 wanted of 0..5.
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 2);
  // A component node is preceded by a node for its input descriptor. Here c_input is node 1 and c
  // is node 2, and AddComponentNode returns the latter. The component takes 4 columns, 2 from each
  // of the two appended rows.
  const int32_t c = b.AddComponentNode("c", b.AddComponent("c", Affine(4, 2)),
                                       Append(Simple(Offset(in, -1)),
                                              Simple(in)));
  b.AddOutput("output", One(c));
  const ComputationRequest request = Request("input", 0, 6, "output", 2, 4);
  ComputationGraph graph;
  ComputationGraphBuilder builder(nnet, request, &graph);
  builder.Compute();
  // Last in, first out: output:3 is expanded before output:2, and then
  // c:2 before c:3.
  EXPECT_EQ(Ids(graph, nnet),
            "input:0 input:1 input:2 input:3 input:4 input:5 output:2 "
            "output:3 c:3 c:2 c_input:2 c_input:3");
  // c_input reads inputs 1 to 3, so inputs 0, 4 and 5 are used by nothing. They stay all the same,
  // because Prune keeps supplied inputs; with nothing to drop, the ids do not change either.
  builder.Prune();
  EXPECT_EQ(Ids(graph, nnet),
            "input:0 input:1 input:2 input:3 input:4 input:5 output:2 "
            "output:3 c:3 c:2 c_input:2 c_input:3");
  // The node before c is its input descriptor. At t = 3 it reads inputs t = 2 and 3, whose ids
  // equal their times because the inputs start at t = 0.
  EXPECT_EQ(graph.dependencies[graph.GetCindexId(Cindex(c - 1, Index(0, 3)))],
            std::vector<int32_t>({2, 3}));
}

// input -> output = Sum(aux, d) with aux an input node the request does not
// supply, and d a component over d_input = Offset(input, 5).
void WillNotComputeNet(Nnet* nnet) {
  // The nodes are numbered input 0, aux 1, d_input 2, d 3, output 4; the test below uses 2 and 3
  // as literals, so adding a node before them would break it.
  NnetBuilderForTest b(nnet);
  const int32_t in = b.AddInput("input", 2);
  const int32_t aux = b.AddInput("aux", 2);
  const int32_t d = b.AddComponentNode("d", b.AddComponent("d", Affine(2, 2)),
                                       Append(Simple(Offset(in, 5))));
  // A sum needs both of its terms, so the missing aux row alone makes the output fail, whatever
  // becomes of d.
  b.AddOutput("output", Append(SumOf(Simple(aux), Simple(d))));
}

TEST(ComputationGraphBuilderTest, CindexWhoseUserFailedIsNeverExpanded) {
  Nnet nnet;
  WillNotComputeNet(&nnet);
  // Inputs 0 to 9 include t = 5, the row d_input would read. Had it been expanded, d_input would
  // be computable, so its empty list can only come from the builder having stopped early.
  const ComputationRequest request = Request("input", 0, 10, "output", 0, 1);
  ComputationGraph graph;
  ComputationGraphBuilder builder(nnet, request, &graph);
  builder.Compute();
  EXPECT_FALSE(builder.AllOutputsAreComputable());
  // d_input(0) is there, but what it would read (input(5)) was never added
  // as its dependency.
  const int32_t d_input = graph.GetCindexId(Cindex(2, Index(0, 0)));
  ASSERT_NE(d_input, -1);
  // Once aux fails, the output fails, and then d has no usable user left. Its need for d_input no
  // longer counts, so d_input becomes kWillNotCompute before its turn to be expanded.
  EXPECT_TRUE(graph.dependencies[d_input].empty());

  // The explanation goes to stderr, so capturing has to begin before the call and is ended by
  // fetching the text.
  testing::internal::CaptureStderr();
  builder.ExplainWhyAllOutputsNotComputable();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("1 output cindexes out of 1 were not computable."),
            std::string::npos) << log;
  // The explanation follows the chain of causes, one line per cindex with the status of each
  // dependency in brackets. d is reported as kNotComputable because a dependency that is
  // kWillNotCompute counts as unavailable.
  EXPECT_NE(log.find("*** cindex output(0, 0, 0) is not computable for the "
                     "following reason: ***\n"
                     "output(0, 0, 0) is kNotComputable, dependencies: "
                     "aux(0, 0, 0)[kNotComputable], d(0, 0, 0)[kNotComputable]"
                     "\naux(0, 0, 0) is kNotComputable, dependencies: \n"
                     "d(0, 0, 0) is kNotComputable, dependencies: "
                     "d_input(0, 0, 0)[kWillNotCompute]\n"
                     "d_input(0, 0, 0) is kWillNotCompute, dependencies: \n\n"),
            std::string::npos) << log;
  // The log must contain the request exactly as its own Print writes it, so the expected text is
  // produced by the same call.
  std::ostringstream printed;
  request.Print(printed);
  EXPECT_NE(log.find("Computation request was: " + printed.str()),
            std::string::npos) << log;

  // Prune also works when an output failed: the output row itself stays, while aux, d and d_input
  // go, since a row that cannot be computed uses none of its dependencies.
  builder.Prune();
  EXPECT_EQ(graph.GetCindexId(Cindex(2, Index(0, 0))), -1);
  EXPECT_EQ(graph.GetCindexId(Cindex(3, Index(0, 0))), -1);
  EXPECT_EQ(Ids(graph, nnet),
            "input:0 input:1 input:2 input:3 input:4 input:5 input:6 input:7 "
            "input:8 input:9 output:0");
}

TEST(ComputationGraphBuilderTest, ExplanationStopsAfterOneHundredLines) {
  // A chain of 60 components over an input the request does not supply:
  // every link is not computable.
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  b.AddInput("input", 2);
  int32_t prev = b.AddInput("missing", 2);
  // Each link adds two cindexes, the component's row and the row of its input node. With the
  // output and the missing input that makes 60 * 2 + 2 = 122 rows to explain, well above the limit
  // of 100.
  for (int i = 0; i < 60; ++i) {
    const std::string name = "c" + std::to_string(i);
    prev = b.AddComponentNode(name, b.AddComponent(name, Affine(2, 2)),
                              One(prev));
  }
  b.AddOutput("output", One(prev));
  // Supplies only "input", which nothing in the chain reads; "missing" is left out, so the failure
  // spreads from the first link up to the output.
  const ComputationRequest request = Request("input", 0, 1, "output", 0, 1);
  ComputationGraph graph;
  ComputationGraphBuilder builder(nnet, request, &graph);
  builder.Compute();
  ASSERT_FALSE(builder.AllOutputsAreComputable());
  testing::internal::CaptureStderr();
  builder.ExplainWhyAllOutputsNotComputable();
  const std::string log = testing::internal::GetCapturedStderr();
  int lines = 0;
  // The searched text occurs once per explained cindex. Statuses of dependencies are written in
  // brackets and do not match, so they are not counted twice.
  for (size_t pos = log.find(" is kNotComputable, dependencies: ");
       pos != std::string::npos;
       pos = log.find(" is kNotComputable, dependencies: ", pos + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 100);
}

TEST(ComputationGraphBuilderTest, MoreThanTenFailedOutputsExplainsTen) {
  Nnet nnet;
  SimpleNet(&nnet, [](int32_t in) { return One(in); });
  // Only output t = 0 has its input, so t = 1 to 11 fail: 11 of the 12 rows.
  const ComputationRequest request = Request("input", 0, 1, "output", 0, 12);
  ComputationGraph graph;
  ComputationGraphBuilder builder(nnet, request, &graph);
  builder.Compute();
  testing::internal::CaptureStderr();
  builder.ExplainWhyAllOutputsNotComputable();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("11 output cindexes out of 12 were not computable."),
            std::string::npos) << log;
  EXPECT_NE(log.find("Printing the reasons for 10 of these."),
            std::string::npos) << log;
  // The failures are explained in order, so the ten are t = 1 to 10, and t = 11 is the one left
  // out.
  EXPECT_NE(log.find("*** cindex output(0, 10, 0)"), std::string::npos);
  EXPECT_EQ(log.find("*** cindex output(0, 11, 0)"), std::string::npos);
}

// A component that answers "computable" to the first question about one
// row and "not computable" to every later one: the self-check finds the
// stored status contradicted.
class FlakyComponent : public NoOpComponent {
 public:
  explicit FlakyComponent(int32_t flaky_t) : flaky_t_(flaky_t) {
    // Gives the base class dimension 2 through its own reader; the false passed to Read selects
    // the text format rather than binary.
    std::istringstream is("<Dim> 2 </NoOpComponent> ");
    Read(is, false);
  }
  bool IsComputable(const MiscComputationInfo& misc_info,
                    const Index& output_index, const IndexSet& input_index_set,
                    std::vector<Index>* used_inputs) const override {
    // The post-increment makes the first answer true (0 == 0) and each later one false. Rows at
    // other times go to the base class.
    if (output_index.t == flaky_t_) return asked_++ == 0;
    return NoOpComponent::IsComputable(misc_info, output_index,
                                       input_index_set, used_inputs);
  }

 private:
  int32_t flaky_t_;
  // Counts the questions about the flaky row. IsComputable is const in the interface, so the
  // counter has to be mutable.
  mutable int32_t asked_ = 0;
};

TEST(ComputationGraphBuilderTest, SelfCheckVisitsEveryIdOfASmallGraph) {
  // 20 rows through input, c_input, c and output: 80 ids.
  for (int32_t flaky_t : {-1, 0, 7, 19}) {
    // A new network per round also means a new component, whose question counter starts again from
    // 0.
    Nnet nnet;
    NnetBuilderForTest b(&nnet);
    const int32_t in = b.AddInput("input", 2);
    const int32_t c =
        b.AddComponentNode("c", b.AddComponent("c", new FlakyComponent(flaky_t)),
                           One(in));
    b.AddOutput("output", One(c));
    const ComputationRequest request = Request("input", 0, 20, "output", 0, 20);
    ComputationGraph graph;
    ComputationGraphBuilder builder(nnet, request, &graph);
    // With flaky_t = -1 no row of t = 0 to 19 is flaky and Compute succeeds. For the first, an
    // inner and the last row the stored kComputable is contradicted when the check asks again,
    // which it notices only if it visits that very row.
    EXPECT_EQ(ErrorTextOf([&] { builder.Compute(); }),
              flaky_t == -1 ? "" : "Mismatch in computable status")
        << flaky_t;
    // The size is 80 in the failing rounds too: by the time the mismatch is raised, all rows are
    // already in the graph.
    EXPECT_EQ(graph.cindexes.size(), 80u);
  }
}

TEST(ComputationGraphBuilderTest, EndlessRecursionIsALoop) {
  // c reads its own output one frame back, optionally: every pass adds one
  // more frame.
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  b.AddInput("input", 2);
  const int32_t c = b.AddComponent("c", Affine(2, 2));
  const int32_t node =
      b.AddComponentNode("c", c, Append(IfDefined(Simple(Offset(2, -1)))));
  // The descriptor above names node 2 before that node exists. The input is node 0 and c_input
  // node 1, so c must become node 2; otherwise the offset would not refer to c itself.
  ASSERT_EQ(node, 2);
  b.AddOutput("output", One(node));
  // A single output row is enough: c at t = 0 asks for c at t = -1, that one for t = -2, and so
  // on, until the limit on expansion passes raises the error.
  const ComputationRequest request = Request("input", 0, 1, "output", 0, 1);
  ComputationGraph graph;
  ComputationGraphBuilder builder(nnet, request, &graph);
  EXPECT_EQ(ErrorTextOf([&] { builder.Compute(); }),
            "Loop detected while building computation graph (bad network "
            "topology?)");
}

// Brute force: whether a cindex can be computed from the supplied rows, by
// recursion over descriptors and components (all simple) without the
// builder's bookkeeping.
class BruteForce {
 public:
  BruteForce(const Nnet& nnet, const ComputationRequest& request)
      : nnet_(nnet) {
    // Collects the supplied rows as a plain set of cindexes, so that the evaluator takes nothing
    // from the graph under test.
    for (const IoSpecification& input : request.inputs) {
      const int32_t n = nnet.GetNodeIndex(input.name);
      for (const Index& index : input.indexes) supplied_.insert({n, index});
    }
  }

  // Answers from the memo or by recursion towards the inputs. The result is stored only after the
  // recursion returns, so a network with a recurrence would never come back; the generated models
  // used here are feed-forward.
  bool Computable(const Cindex& cindex) {
    auto it = memo_.find(cindex);
    if (it != memo_.end()) return it->second;
    const NetworkNode& node = nnet_.GetNode(cindex.first);
    bool ans = false;
    switch (node.node_type) {
      case kInput:
        ans = supplied_.count(cindex) > 0;
        break;
      case kComponent:
        // A simple component needs just the row of the same index from its input descriptor, which
        // is the node right before it.
        ans = Computable(Cindex(cindex.first - 1, cindex.second));
        break;
      case kDimRange:
        // A dim range takes columns of its source node and leaves the index alone.
        ans = Computable(Cindex(node.u.node_index, cindex.second));
        break;
      case kDescriptor: {
        std::vector<Cindex> deps;
        node.descriptor.GetDependencies(cindex.second, &deps);
        // Holds only those dependencies that turned out computable. CindexSet without statuses
        // tests presence, so presence in this graph stands for being computable.
        ComputationGraph available;
        for (const Cindex& dep : deps) {
          bool is_new;
          // is_new is ignored on purpose: a descriptor may list the same cindex twice, and adding
          // it again changes nothing.
          if (Computable(dep)) available.GetCindexId(dep, false, &is_new);
        }
        // The descriptor itself decides which missing rows it can tolerate, for example under
        // IfDefined. The null pointer says that the list of used inputs is not wanted.
        ans = node.descriptor.IsComputable(cindex.second, CindexSet(available),
                                           nullptr);
        break;
      }
    }
    // Looks the key up afresh, since the recursion above may have added many entries to the map in
    // the meantime.
    memo_[cindex] = ans;
    return ans;
  }

 private:
  const Nnet& nnet_;
  std::set<Cindex> supplied_;
  std::map<Cindex, bool> memo_;
};

TEST(ComputationGraphBuilderTest, GeneratedModelsAgreeWithBruteForce) {
  // The seed is fixed, so runs repeat the same requests with a given standard library. The
  // distributions may differ between libraries, so the counts at the end are only compared with a
  // low bound.
  std::mt19937 rng(11);
  int pruned = 0, failed = 0;
  for (bool subsampling : {false, true}) {
    TestModelConfig config;
    config.subsampling = subsampling;
    Nnet nnet;
    std::istringstream is(GenerateTestModel(config, false));
    nnet.Read(is, false);
    for (int trial = 0; trial < 30; ++trial) {
      // Inputs start at -9 to 0 and cover 4 to 30 rows; outputs start at -4 to 6 and cover 1 to 10
      // rows. Such ranges produce both requests whose inputs suffice and requests that lack
      // context on either side.
      const int32_t in_begin = std::uniform_int_distribution<int32_t>(-9, 0)(rng);
      const int32_t in_end =
          in_begin + std::uniform_int_distribution<int32_t>(4, 30)(rng);
      const int32_t out_begin =
          std::uniform_int_distribution<int32_t>(-4, 6)(rng);
      const int32_t out_end =
          out_begin + std::uniform_int_distribution<int32_t>(1, 10)(rng);
      SCOPED_TRACE("input " + std::to_string(in_begin) + ".." +
                   std::to_string(in_end) + " output " +
                   std::to_string(out_begin) + ".." + std::to_string(out_end));
      const ComputationRequest request =
          Request("input", in_begin, in_end, "output", out_begin, out_end);
      ComputationGraph graph;
      ComputationGraphBuilder builder(nnet, request, &graph);
      builder.Compute();
      std::vector<std::vector<bool>> computable;
      builder.GetComputableInfo(&computable);
      BruteForce brute(nnet, request);
      const int32_t output = nnet.GetNodeIndex("output");
      bool all = true;
      for (int32_t t = out_begin; t < out_end; ++t) {
        const bool expected = brute.Computable(Cindex(output, Index(0, t)));
        // Flags are in the request's order, so the row at time t is at t - out_begin; with
        // out_begin = -4, t = -1 is flag 3.
        EXPECT_EQ(computable[0][t - out_begin], expected) << "t " << t;
        all = all && expected;
      }
      EXPECT_EQ(builder.AllOutputsAreComputable(), all);
      // The check of the pruned lists below assumes that each remaining row can be computed, so
      // requests with a failed output end here.
      if (!all) {
        ++failed;
        continue;
      }
      ++pruned;
      builder.Prune();
      for (size_t c = 0; c < graph.cindexes.size(); ++c) {
        const Cindex& cindex = graph.cindexes[c];
        const NetworkNode& node = nnet.GetNode(cindex.first);
        // Rebuilds what each remaining row uses, with the pruned graph itself as the set of
        // available rows. For an input nothing is collected, so its dependency list must be empty.
        std::vector<Cindex> used;
        if (node.node_type == kDescriptor) {
          ASSERT_TRUE(node.descriptor.IsComputable(cindex.second,
                                                   CindexSet(graph), &used));
        } else if (node.node_type == kComponent) {
          used.push_back(Cindex(cindex.first - 1, cindex.second));
        } else if (node.node_type == kDimRange) {
          used.push_back(Cindex(node.u.node_index, cindex.second));
        }
        std::vector<int32_t> expected;
        // GetCindexId gives -1 for an absent row, so a row that was used but pruned away shows up
        // as a mismatch in the comparison below.
        for (const Cindex& u : used) expected.push_back(graph.GetCindexId(u));
        std::sort(expected.begin(), expected.end());
        // The graph lists each dependency once and in increasing order, while a descriptor may
        // report the same cindex several times and in its own order.
        expected.erase(std::unique(expected.begin(), expected.end()),
                       expected.end());
        EXPECT_EQ(graph.dependencies[c], expected);
      }
    }
  }
  // Both kinds of request were met.
  EXPECT_GT(pruned, 5);
  // Out of 60 requests, 30 for each of the two models, more than five must fall on either side, or
  // one branch of the loop would go nearly untested.
  EXPECT_GT(failed, 5);
}

TEST(ComputationGraphBuilderTest, SimpleBuilderHoldsEverythingReachable) {
  Nnet nnet;
  SimpleNet(&nnet, [](int32_t in) {
    return Append(Simple(in), IfDefined(Simple(Offset(in, -1))));
  });
  const ComputationRequest request = Request("input", -1, 2, "output", 0, 2);
  ComputationGraph graph;
  ComputeComputationGraph(nnet, request, &graph);
  EXPECT_EQ(Ids(graph, nnet), "input:-1 input:0 input:1 output:0 output:1");
  // Ids 0 to 2 are the inputs t = -1 to 1, and id 3 is output t = 0, which reads inputs 0 and -1,
  // that is ids {0, 1} once sorted.
  EXPECT_EQ(graph.dependencies[3], std::vector<int32_t>({0, 1}));
  EXPECT_EQ(graph.dependencies[4], std::vector<int32_t>({1, 2}));

  // A row of an input node that is not supplied cannot be expanded.
  const ComputationRequest short_input = Request("input", 0, 2, "output", 0, 2);
  ComputationGraph graph2;
  EXPECT_EQ(ErrorTextOf([&] { ComputeComputationGraph(nnet, short_input,
                                                      &graph2); }),
            "Invalid node type");
  ComputationGraph graph3;
  EXPECT_EQ(ErrorTextOf([&] {
              ComputeComputationGraph(
                  nnet, Request("input", 0, 2, "out", 0, 2), &graph3);
            }),
            "Network has no output with name out");
}

// ---- Computation phases and steps ----

// Builds a graph cindex by cindex: rows (n = 0, t) of named nodes, each with
// its dependencies.
class GraphMaker {
 public:
  GraphMaker(const Nnet* nnet, ComputationGraph* graph)
      : nnet_(nnet), graph_(graph) {}

  // Gives -1 when the row has not been added yet.
  int32_t Id(const std::string& node, int32_t t) const {
    return graph_->GetCindexId(
        Cindex(nnet_->GetNodeIndex(node), Index(0, t, 0)));
  }
  // Adds (node, t) reading the given rows, which must exist already.
  int32_t Add(const std::string& node, int32_t t, bool input,
              const std::vector<std::pair<std::string, int32_t>>& reads) {
    bool is_new = false;
    const int32_t id = graph_->GetCindexId(
        Cindex(nnet_->GetNodeIndex(node), Index(0, t, 0)), input, &is_new);
    EXPECT_TRUE(is_new);
    // Reads are stored in the order given. A row that was not added before would enter the list as
    // -1, which is why callers add rows bottom-up or append to the dependencies later to close a
    // cycle.
    for (const auto& r : reads) graph_->dependencies[id].push_back(Id(r.first, r.second));
    return id;
  }
  // The ids of the rows from t_begin up to but excluding t_end, ordered by t rather than by id.
  std::vector<int32_t> Ids(const std::string& node, int32_t t_begin,
                           int32_t t_end) const {
    std::vector<int32_t> ids;
    for (int32_t t = t_begin; t < t_end; ++t) ids.push_back(Id(node, t));
    return ids;
  }

 private:
  const Nnet* nnet_;
  ComputationGraph* graph_;
};

// The chain's graph for inputs t = -1 ... 10 and outputs t = 0 ... 9,
// added the way the builder adds them: the outputs first, then what they
// read, here written bottom-up so that every dependency exists.
void MakeChainGraph(const Nnet& nnet, ComputationGraph* graph) {
  GraphMaker g(&nnet, graph);
  // Twelve rows with ids 0 to 11, so input t has id t + 1. The outputs 0 to 9 need one extra row
  // on each side because of the three-frame window of affine1_input.
  for (int32_t t = -1; t <= 10; ++t) g.Add("input", t, true, {});
  for (int32_t t = 0; t < 10; ++t) {
    // For t = 0 this reads inputs -1, 0 and 1, which are ids 0, 1 and 2. Ids then run on node by
    // node, up to 62 in total.
    g.Add("affine1_input", t, false,
          {{"input", t - 1}, {"input", t}, {"input", t + 1}});
  }
  for (int32_t t = 0; t < 10; ++t) g.Add("affine1", t, false, {{"affine1_input", t}});
  for (int32_t t = 0; t < 10; ++t) g.Add("relu1_input", t, false, {{"affine1", t}});
  for (int32_t t = 0; t < 10; ++t) g.Add("relu1", t, false, {{"relu1_input", t}});
  for (int32_t t = 0; t < 10; ++t) g.Add("output", t, false, {{"relu1", t}});
}

ComputationRequest ChainRequest() {
  ComputationRequest request;
  // Covers t = -1 to 10, the same rows as MakeChainGraph adds; the two have to be changed
  // together.
  request.inputs.emplace_back("input", -1, 11);
  request.outputs.emplace_back("output", 0, 10);
  return request;
}

TEST(ComputationPhasesTest, FeedForwardChainGivesOnePhasePerEpoch) {
  Nnet nnet;
  MakeChainNnet(&nnet);
  ComputationGraph graph;
  MakeChainGraph(nnet, &graph);
  GraphMaker g(&nnet, &graph);
  // Filled with junk to show that the function replaces the old contents instead of appending to
  // them.
  std::vector<std::vector<int32_t>> phases = {{99}};
  ComputeComputationPhases(nnet, graph, &phases);
  const std::vector<std::vector<int32_t>> expected_phases = {
      g.Ids("input", -1, 11), g.Ids("affine1_input", 0, 10),
      g.Ids("affine1", 0, 10), g.Ids("relu1_input", 0, 10),
      g.Ids("relu1", 0, 10),   g.Ids("output", 0, 10)};
  // Phases hold increasing ids. In this graph ids rise with t within a node, so the lists ordered
  // by t can be compared directly.
  EXPECT_EQ(phases, expected_phases);

  std::vector<std::vector<int32_t>> steps = {{99}};
  const int32_t num_ids = static_cast<int32_t>(graph.cindexes.size());
  ComputeComputationSteps(nnet, ChainRequest(), phases, &graph, &steps);
  // Every phase of the chain holds a single node and its rows are already in cindex order, so
  // turning phases into steps changes nothing.
  EXPECT_EQ(steps, expected_phases);
  // Steps add cindexes only to complete dim ranges, and the chain has none.
  EXPECT_EQ(static_cast<int32_t>(graph.cindexes.size()), num_ids);
}

// The same chain through the graph builder: six phases holding the same
// cindexes, and the same six steps.
TEST(ComputationPhasesTest, FeedForwardChainThroughTheBuilder) {
  Nnet nnet;
  MakeChainNnet(&nnet);
  ComputationGraph built;
  const ComputationRequest request = ChainRequest();
  ComputationGraphBuilder builder(nnet, request, &built);
  builder.Compute();
  ASSERT_TRUE(builder.AllOutputsAreComputable());
  builder.Prune();
  std::vector<std::vector<int32_t>> phases, steps;
  ComputeComputationPhases(nnet, built, &phases);
  GraphMaker g(&nnet, &built);
  const std::vector<std::vector<int32_t>> expected = {
      g.Ids("input", -1, 11), g.Ids("affine1_input", 0, 10),
      g.Ids("affine1", 0, 10), g.Ids("relu1_input", 0, 10),
      g.Ids("relu1", 0, 10),   g.Ids("output", 0, 10)};
  ASSERT_EQ(phases.size(), expected.size());
  for (size_t p = 0; p < phases.size(); ++p) {
    EXPECT_TRUE(std::is_sorted(phases[p].begin(), phases[p].end()));
    std::vector<int32_t> sorted = expected[p];
    // The builder numbers rows in its order of discovery, which need not follow t. Phases are
    // ordered by id, so the expected lists are sorted by id before comparing.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(phases[p], sorted) << "phase " << p;
  }
  ComputeComputationSteps(nnet, request, phases, &built, &steps);
  // Steps are ordered by cindex or by the request, not by id, so here the unsorted lists ordered
  // by t are the right expectation.
  EXPECT_EQ(steps, expected);
}

TEST(ComputationPhasesTest, VerboseLevelSixLogsTheNodeEpochs) {
  Nnet nnet;
  MakeChainNnet(&nnet);
  ComputationGraph graph;
  MakeChainGraph(nnet, &graph);
  std::vector<std::vector<int32_t>> phases;
  // The verbose level is global to the process. It is put back before any expectation runs, so
  // that neither the second call nor other tests log at level 6.
  const int32_t saved = g_kaldi_verbose_level;
  g_kaldi_verbose_level = 6;
  testing::internal::CaptureStderr();
  ComputeComputationPhases(nnet, graph, &phases);
  const std::string log = testing::internal::GetCapturedStderr();
  g_kaldi_verbose_level = saved;
  EXPECT_NE(log.find("ComputeEpochInfo"), std::string::npos) << log;
  EXPECT_NE(log.find("node_to_epoch: ["), std::string::npos) << log;
  testing::internal::CaptureStderr();
  // The same call at the saved level must write nothing at all to stderr.
  ComputeComputationPhases(nnet, graph, &phases);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ComputationStepsTest, ComponentRowsInCindexOrderIoRowsInRequestOrder) {
  Nnet nnet;
  MakeChainNnet(&nnet);
  ComputationGraph graph;
  GraphMaker g(&nnet, &graph);
  for (int32_t t = 2; t >= -1; --t) g.Add("input", t, true, {});
  // Added in falling t, so ids do not follow cindex order.
  for (int32_t t = 1; t >= 0; --t) {
    g.Add("affine1_input", t, false,
          {{"input", t - 1}, {"input", t}, {"input", t + 1}});
  }
  for (int32_t t = 1; t >= 0; --t) g.Add("affine1", t, false, {{"affine1_input", t}});
  for (int32_t t = 1; t >= 0; --t) g.Add("relu1_input", t, false, {{"affine1", t}});
  for (int32_t t = 1; t >= 0; --t) g.Add("relu1", t, false, {{"relu1_input", t}});
  for (int32_t t = 1; t >= 0; --t) g.Add("output", t, false, {{"relu1", t}});
  ComputationRequest request;
  request.inputs.emplace_back();
  request.inputs[0].name = "input";
  // A shuffled order, different both from rising t and from the order of ids, so the input step
  // can match only by following the request.
  for (int32_t t : {2, -1, 1, 0}) request.inputs[0].indexes.emplace_back(0, t, 0);
  request.outputs.emplace_back();
  request.outputs[0].name = "output";
  for (int32_t t : {1, 0}) request.outputs[0].indexes.emplace_back(0, t, 0);
  std::vector<std::vector<int32_t>> phases, steps;
  // The phases still list increasing ids, which here means falling t; the sorting by cindex
  // happens only when the steps are made.
  ComputeComputationPhases(nnet, graph, &phases);
  ComputeComputationSteps(nnet, request, phases, &graph, &steps);
  // Component rows come out in rising t although their ids fall with t, while the first and the
  // last step keep the order in which the request lists its rows.
  const std::vector<std::vector<int32_t>> expected = {
      {g.Id("input", 2), g.Id("input", -1), g.Id("input", 1), g.Id("input", 0)},
      g.Ids("affine1_input", 0, 2), g.Ids("affine1", 0, 2),
      g.Ids("relu1_input", 0, 2),   g.Ids("relu1", 0, 2),
      {g.Id("output", 1), g.Id("output", 0)}};
  EXPECT_EQ(steps, expected);
}

// input -> a -> b -> output, where a also reads b one frame back: a and b
// (with their input nodes) form one epoch.
void MakeRecurrentNnet(Nnet* nnet) {
  NnetBuilderForTest b(nnet);
  const int32_t in = b.AddInput("input", 2);
  // Five input columns: 2 from the input and 3 from the output of b.
  const int32_t ca = b.AddComponent("a", test_desc::Affine(5, 3));
  const int32_t cb = b.AddComponent("b", test_desc::Affine(3, 3));
  // The descriptor of a names b, which is added after it: node "b" will be
  // node 4.
  b.AddComponentNode(
      "a", ca,
      test_desc::Append(test_desc::Simple(in),
                        test_desc::IfDefined(test_desc::Simple(
                            test_desc::Offset(4, -1)))));
  b.AddComponentNode("b", cb, test_desc::One(b.Node("a")));
  b.AddOutput("output", test_desc::One(b.Node("b")));
}

TEST(ComputationPhasesTest, RecurrenceGivesOnePhasePerDependencyLevel) {
  Nnet nnet;
  MakeRecurrentNnet(&nnet);
  ASSERT_EQ(nnet.GetNodeIndex("b"), 4);
  ComputationGraph graph;
  GraphMaker g(&nnet, &graph);
  for (int32_t t = 0; t < 3; ++t) g.Add("input", t, true, {});
  for (int32_t t = 0; t < 3; ++t) {
    std::vector<std::pair<std::string, int32_t>> reads = {{"input", t}};
    // The first frame starts the recurrence with the input alone; from t = 1 on, a_input waits for
    // b of the frame before.
    if (t > 0) reads.emplace_back("b", t - 1);
    g.Add("a_input", t, false, reads);
    g.Add("a", t, false, {{"a_input", t}});
    g.Add("b_input", t, false, {{"a", t}});
    g.Add("b", t, false, {{"b_input", t}});
  }
  for (int32_t t = 0; t < 3; ++t) g.Add("output", t, false, {{"b", t}});
  std::vector<std::vector<int32_t>> phases;
  ComputeComputationPhases(nnet, graph, &phases);
  // Within the recurrent epoch each row waits for the one before it, so every level holds one row:
  // 3 frames times 4 nodes give 12 phases, and the input and the output make it 14.
  std::vector<std::vector<int32_t>> expected = {g.Ids("input", 0, 3)};
  for (int32_t t = 0; t < 3; ++t) {
    for (const char* node : {"a_input", "a", "b_input", "b"}) {
      expected.push_back({g.Id(node, t)});
    }
  }
  expected.push_back(g.Ids("output", 0, 3));
  EXPECT_EQ(phases, expected);

  ComputationRequest request;
  request.inputs.emplace_back("input", 0, 3);
  request.outputs.emplace_back("output", 0, 3);
  std::vector<std::vector<int32_t>> steps;
  ComputeComputationSteps(nnet, request, phases, &graph, &steps);
  // Each phase already holds rows of a single node, so the steps repeat the phases: for every
  // frame the input step of a and then a, followed by the same pair for b.
  std::vector<std::vector<int32_t>> expected_steps = {g.Ids("input", 0, 3)};
  for (int32_t t = 0; t < 3; ++t) {
    for (const char* node : {"a_input", "a", "b_input", "b"}) {
      expected_steps.push_back({g.Id(node, t)});
    }
  }
  expected_steps.push_back(g.Ids("output", 0, 3));
  EXPECT_EQ(steps, expected_steps);
}

// input -> a, with a dim range of a read at t = 0, 1 by "output" while
// "output2" reads a at t = 0 ... 3.
TEST(ComputationStepsTest, DimRangeStepCoversEveryRowOfItsSource) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 2);
  const int32_t ca = b.AddComponent("a", test_desc::Affine(2, 4));
  b.AddComponentNode("a", ca, test_desc::One(in));
  // Takes the first 2 of the 4 columns of a.
  b.AddDimRange("low", b.Node("a"), 0, 2);
  b.AddOutput("output", test_desc::One(b.Node("low")));
  b.AddOutput("output2", test_desc::One(b.Node("a")));
  ComputationGraph graph;
  GraphMaker g(&nnet, &graph);
  for (int32_t t = 0; t < 4; ++t) g.Add("input", t, true, {});
  for (int32_t t = 0; t < 4; ++t) g.Add("a_input", t, false, {{"input", t}});
  for (int32_t t = 0; t < 4; ++t) g.Add("a", t, false, {{"a_input", t}});
  // Only t = 0 and 1 are read by an output, so these two rows are all that the graph holds of the
  // dim range before the steps are made.
  for (int32_t t = 0; t < 2; ++t) g.Add("low", t, false, {{"a", t}});
  for (int32_t t = 0; t < 2; ++t) g.Add("output", t, false, {{"low", t}});
  for (int32_t t = 0; t < 4; ++t) g.Add("output2", t, false, {{"a", t}});
  const size_t num_ids = graph.cindexes.size();
  ComputationRequest request;
  request.inputs.emplace_back("input", 0, 4);
  request.outputs.emplace_back("output", 0, 2);
  request.outputs.emplace_back("output2", 0, 4);
  std::vector<std::vector<int32_t>> phases, steps;
  ComputeComputationPhases(nnet, graph, &phases);
  ComputeComputationSteps(nnet, request, phases, &graph, &steps);
  // The graph grows by the rows t = 2, 3 of the dim range, each reading
  // the row of a it is taken from.
  ASSERT_EQ(graph.cindexes.size(), num_ids + 2);
  for (int32_t t : {2, 3}) {
    const int32_t id = g.Id("low", t);
    // The graph has 20 cindexes at this point of the count, so the new rows get ids 20 and 21;
    // existing ids must keep their meaning, since the phases refer to them.
    EXPECT_GE(id, static_cast<int32_t>(num_ids));
    EXPECT_FALSE(graph.is_input[id]);
    EXPECT_EQ(graph.dependencies[id], std::vector<int32_t>({g.Id("a", t)}));
  }
  // The dim-range step follows its source directly and has the same four rows, while the output
  // that reads it keeps to the two rows requested.
  const std::vector<std::vector<int32_t>> expected = {
      g.Ids("input", 0, 4), g.Ids("a_input", 0, 4), g.Ids("a", 0, 4),
      g.Ids("low", 0, 4),   g.Ids("output", 0, 2),  g.Ids("output2", 0, 4)};
  EXPECT_EQ(steps, expected);
}

// Reverses the rows of its input and its output.
class ReversingComponent : public AffineComponent {
 public:
  ReversingComponent() { Resize(2, 2); }
  int32_t Properties() const override {
    // Adds the flag to the base class's properties; without it the step code would not call
    // ReorderIndexes for this component.
    return AffineComponent::Properties() | kReordersIndexes;
  }
  void ReorderIndexes(std::vector<Index>* input_indexes,
                      std::vector<Index>* output_indexes) const override {
    // Both lists are reversed together, so row r of the output still belongs to row r of the
    // input, as a component that works row by row requires.
    std::reverse(input_indexes->begin(), input_indexes->end());
    std::reverse(output_indexes->begin(), output_indexes->end());
  }
};

TEST(ComputationStepsTest, ReorderingComponentReordersItsStepAndInputStep) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 2);
  const int32_t c = b.AddComponent("rev", new ReversingComponent());
  b.AddComponentNode("rev", c, test_desc::One(in));
  b.AddOutput("output", test_desc::One(b.Node("rev")));
  ComputationGraph graph;
  GraphMaker g(&nnet, &graph);
  for (int32_t t = 0; t < 3; ++t) g.Add("input", t, true, {});
  for (int32_t t = 0; t < 3; ++t) g.Add("rev_input", t, false, {{"input", t}});
  for (int32_t t = 0; t < 3; ++t) g.Add("rev", t, false, {{"rev_input", t}});
  for (int32_t t = 0; t < 3; ++t) g.Add("output", t, false, {{"rev", t}});
  ComputationRequest request;
  request.inputs.emplace_back("input", 0, 3);
  request.outputs.emplace_back("output", 0, 3);
  std::vector<std::vector<int32_t>> phases, steps;
  ComputeComputationPhases(nnet, graph, &phases);
  ComputeComputationSteps(nnet, request, phases, &graph, &steps);
  auto reversed = [&g](const std::string& node) {
    std::vector<int32_t> ids = g.Ids(node, 0, 3);
    std::reverse(ids.begin(), ids.end());
    return ids;
  };
  // Only the two steps of the component are reversed. The input and output steps belong to the
  // request, whose row order is fixed.
  EXPECT_EQ(steps, (std::vector<std::vector<int32_t>>{
                       g.Ids("input", 0, 3), reversed("rev_input"),
                       reversed("rev"), g.Ids("output", 0, 3)}));
}

TEST(ComputationPhasesTest, UnplaceableCindexesAreRefused) {
  Nnet nnet;
  MakeRecurrentNnet(&nnet);
  {
    // Every cindex of the recurrent epoch waits on another one of it.
    ComputationGraph graph;
    GraphMaker g(&nnet, &graph);
    g.Add("input", 0, true, {});
    // Added without reads because b_input does not exist yet; the missing edge is appended further
    // down and closes the cycle a_input, a, b_input, b.
    g.Add("b", 0, false, {});
    g.Add("a_input", 0, false, {{"input", 0}, {"b", 0}});
    g.Add("a", 0, false, {{"a_input", 0}});
    g.Add("b_input", 0, false, {{"a", 0}});
    graph.dependencies[g.Id("b", 0)].push_back(g.Id("b_input", 0));
    std::vector<std::vector<int32_t>> phases;
    const std::string error =
        ErrorOf([&] { ComputeComputationPhases(nnet, graph, &phases); });
    // Nothing in the epoch can start, so just the input is placed. The error names b, which has
    // the lowest id among the rows left over.
    EXPECT_NE(error.find("Cindex b(0,0) is in no computation phase"),
              std::string::npos)
        << error;
  }
  {
    // a_input can start, but a waits on itself through b_input.
    ComputationGraph graph;
    GraphMaker g(&nnet, &graph);
    g.Add("input", 0, true, {});
    g.Add("a_input", 0, false, {{"input", 0}});
    g.Add("b_input", 0, false, {});
    g.Add("a", 0, false, {{"a_input", 0}, {"b_input", 0}});
    // Closes a cycle between a and b_input. Unlike the case above, a_input can be placed first, so
    // the computation of the epoch starts and then gets stuck, which ends in a different message.
    graph.dependencies[g.Id("b_input", 0)].push_back(g.Id("a", 0));
    std::vector<std::vector<int32_t>> phases;
    const std::string error =
        ErrorOf([&] { ComputeComputationPhases(nnet, graph, &phases); });
    EXPECT_NE(
        error.find("Possibly some cindexes were not reachable (code error?)"),
        std::string::npos)
        << error;
  }
}

TEST(ComputationStepsTest, RequestsWithoutInputRowsOrWithUnknownNames) {
  Nnet nnet;
  MakeChainNnet(&nnet);
  ComputationGraph graph;
  MakeChainGraph(nnet, &graph);
  std::vector<std::vector<int32_t>> phases, steps;
  ComputeComputationPhases(nnet, graph, &phases);
  struct Case {
    ComputationRequest request;
    std::string message;
  };
  std::vector<Case> cases(4);
  // No input entry at all, whereas the next case has an entry without rows; both count as
  // supplying no index.
  cases[0].request.outputs.emplace_back("output", 0, 10);
  cases[0].message = "The computation request supplies no input index";
  cases[1].request = ChainRequest();
  cases[1].request.inputs[0].indexes.clear();
  cases[1].message = "The computation request supplies no input index";
  cases[2].request = ChainRequest();
  cases[2].request.inputs[0].name = "ivector";
  cases[2].message = "Network has no input with name ivector";
  cases[3].request = ChainRequest();
  cases[3].request.outputs[0].name = "out";
  cases[3].message = "Network has no output with name out";
  for (const Case& c : cases) {
    const std::string error = ErrorOf([&] {
      ComputeComputationSteps(nnet, c.request, phases, &graph, &steps);
    });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// A generated feed-forward model through the builder: one phase per
// non-empty epoch (inputs first), and steps in the order input step, then
// per component its input step, its step and the dim-range steps that read
// it, then the output step.
TEST(ComputationStepsTest, GeneratedFeedForwardModelGivesThePartsOrder) {
  for (bool subsampling : {false, true}) {
    SCOPED_TRACE(subsampling ? "subsampled" : "plain");
    TestModelConfig config;
    config.subsampling = subsampling;
    Nnet nnet;
    std::istringstream is(GenerateTestModel(config, false));
    nnet.Read(is, false);
    ComputationRequest request;
    request.inputs.emplace_back("input", -6, 16);
    request.outputs.emplace_back("output", 0, 10);
    ComputationGraph graph;
    ComputationGraphBuilder builder(nnet, request, &graph);
    builder.Compute();
    ASSERT_TRUE(builder.AllOutputsAreComputable());
    builder.Prune();
    std::vector<std::vector<int32_t>> phases, steps;
    ComputeComputationPhases(nnet, graph, &phases);
    std::vector<int32_t> node_to_epoch;
    ComputeNnetComputationEpochs(nnet, &node_to_epoch);
    // Counts the ids over all phases. The total is compared before the steps are made, because
    // those may add dim-range rows to the graph.
    size_t placed = 0;
    int32_t last_epoch = -1;
    for (size_t p = 0; p < phases.size(); ++p) {
      ASSERT_FALSE(phases[p].empty());
      placed += phases[p].size();
      const int32_t node = graph.cindexes[phases[p][0]].first;
      for (int32_t id : phases[p]) {
        EXPECT_EQ(graph.cindexes[id].first, node);
        EXPECT_EQ(graph.is_input[id], p == 0);
      }
      if (p > 0) {
        // Epochs must rise strictly from phase to phase, but they may skip values, since an epoch
        // without rows in the graph gets no phase. Phase 0 is left out because it holds the
        // supplied inputs, whatever their epoch.
        EXPECT_GT(node_to_epoch[node], last_epoch);
        last_epoch = node_to_epoch[node];
      }
      EXPECT_TRUE(std::is_sorted(phases[p].begin(), phases[p].end()));
    }
    EXPECT_EQ(placed, graph.cindexes.size());

    ComputeComputationSteps(nnet, request, phases, &graph, &steps);
    ASSERT_GE(steps.size(), 3u);
    // The ids of one request entry in the order in which it lists its rows.
    auto step_of = [&](const IoSpecification& io) {
      std::vector<int32_t> ids;
      for (const Index& index : io.indexes) {
        ids.push_back(
            graph.GetCindexId(Cindex(nnet.GetNodeIndex(io.name), index)));
      }
      return ids;
    };
    EXPECT_EQ(steps.front(), step_of(request.inputs[0]));
    EXPECT_EQ(steps.back(), step_of(request.outputs[0]));
    std::set<int32_t> components_seen;
    int32_t dim_range_steps = 0;
    size_t s = 1;
    // At the top of each round s is at a component's input step and s + 1 at the component's own
    // step. The condition stops when s reaches the last step, which is the output's.
    while (s + 1 < steps.size()) {
      ASSERT_FALSE(steps[s + 1].empty());
      const int32_t node = graph.cindexes[steps[s + 1][0]].first;
      ASSERT_TRUE(nnet.IsComponentNode(node)) << nnet.GetNodeName(node);
      // A second step for the same component would make insert report false: without a recurrence,
      // all rows of a component are computed at once.
      EXPECT_TRUE(components_seen.insert(node).second);
      std::vector<Cindex> rows;
      for (int32_t id : steps[s]) {
        EXPECT_EQ(graph.cindexes[id].first, node - 1);
      }
      for (int32_t id : steps[s + 1]) rows.push_back(graph.cindexes[id]);
      EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
      s += 2;
      // Consumes the dim-range steps after the component, leaving s at the next input step. The
      // bound keeps the output step out of this loop.
      for (; s + 1 < steps.size() &&
             nnet.IsDimRangeNode(graph.cindexes[steps[s][0]].first);
           ++s) {
        const int32_t dim_range = graph.cindexes[steps[s][0]].first;
        ++dim_range_steps;
        EXPECT_EQ(nnet.GetNode(dim_range).u.node_index, node);
        // A dim-range step must match its source row for row, in the same order and without gaps,
        // even where only some of the rows are read.
        ASSERT_EQ(steps[s].size(), rows.size());
        for (size_t r = 0; r < rows.size(); ++r) {
          EXPECT_EQ(graph.cindexes[steps[s][r]],
                    Cindex(dim_range, rows[r].second));
        }
      }
    }
    int32_t num_component_nodes = 0;
    for (int32_t n = 0; n < nnet.NumNodes(); ++n) {
      num_component_nodes += nnet.IsComponentNode(n);
    }
    // Together with the check against repeats, this shows that each component node of the network
    // got exactly one step.
    EXPECT_EQ(static_cast<int32_t>(components_seen.size()),
              num_component_nodes);
    EXPECT_EQ(dim_range_steps, 1);
  }
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
