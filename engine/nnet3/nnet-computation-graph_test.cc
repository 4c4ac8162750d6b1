#include "engine/nnet3/nnet-computation-graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace nnet3 {
namespace {

using matrix_test::ErrorOf;

Cindex C(int32_t node, int32_t t) { return Cindex(node, Index(0, t, 0)); }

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
  bool is_new = true;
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
    graph.dependencies[id] = {t, t + 1};
  }
  return graph;
}

TEST(ComputationGraphTest, RenumberKeepsOrderAndMapsDependencies) {
  ComputationGraph all = SmallGraph();
  all.Renumber(std::vector<bool>(7, true));
  EXPECT_EQ(all.cindexes, SmallGraph().cindexes);
  EXPECT_EQ(all.dependencies, SmallGraph().dependencies);

  ComputationGraph graph = SmallGraph();
  // Drop input t=0 and node 1 t=0, which alone reads it.
  graph.Renumber({false, true, true, true, false, true, true});
  EXPECT_EQ(graph.cindexes,
            (std::vector<Cindex>{C(0, 1), C(0, 2), C(0, 3), C(1, 1), C(1, 2)}));
  EXPECT_EQ(graph.is_input,
            (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(graph.dependencies,
            (std::vector<std::vector<int32_t>>{{}, {}, {}, {0, 1}, {1, 2}}));
  for (int32_t id = 0; id < 5; ++id) {
    EXPECT_EQ(graph.GetCindexId(graph.cindexes[id]), id);
  }
  EXPECT_EQ(graph.GetCindexId(C(0, 0)), -1);
  EXPECT_EQ(graph.GetCindexId(C(1, 0)), -1);
}

TEST(ComputationGraphTest, RenumberOfADependedOnCindexFailsAndChangesNothing) {
  ComputationGraph graph = SmallGraph();
  EXPECT_NE(ErrorOf([&graph] {
              graph.Renumber({false, true, true, true, true, true, true});
            }).find("Dependency on nonexistent cindex-id"),
            std::string::npos);
  const ComputationGraph original = SmallGraph();
  EXPECT_EQ(graph.cindexes, original.cindexes);
  EXPECT_EQ(graph.is_input, original.is_input);
  EXPECT_EQ(graph.dependencies, original.dependencies);
  EXPECT_EQ(graph.GetCindexId(C(0, 0)), 0);
  EXPECT_EQ(graph.GetCindexId(C(1, 2)), 6);
}

TEST(ComputationGraphTest, PrintGroupsNodesInCindexOrder) {
  ComputationGraph graph;
  // Added out of order: the dump sorts by cindex.
  const int32_t out = Add(&graph, C(1, 0), false);
  const int32_t in1 = Add(&graph, C(0, 1), true);
  const int32_t in0 = Add(&graph, C(0, 0), true);
  graph.dependencies[out] = {in1, in0};
  std::ostringstream os;
  graph.Print(os, {"input", "output"});
  EXPECT_EQ(os.str(),
            "[ input(0,0) ] [ input(0,1) ] \n"
            "[ output(0,0) -> input(0,0), input(0,1) ] \n");
}

TEST(ComputationGraphTest, PrintLimitsCindexesPerNodeAndDependencies) {
  ComputationGraph graph;
  for (int t = 0; t < 52; ++t) Add(&graph, C(0, t), true);
  const int32_t out = Add(&graph, C(1, 0), false);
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
    os << static_cast<ComputationGraphBuilder::ComputableInfo>(c.first);
    EXPECT_EQ(os.str(), c.second);
  }
}

TEST(AvailabilityTest, EveryStatusThroughBothViews) {
  ComputationGraph graph;
  // Node 2 rows t = 0..3 with statuses 0..3.
  for (int t = 0; t < 4; ++t) Add(&graph, C(2, t), false);
  const std::vector<char> status = {ComputationGraphBuilder::kUnknown,
                                    ComputationGraphBuilder::kComputable,
                                    ComputationGraphBuilder::kNotComputable,
                                    ComputationGraphBuilder::kWillNotCompute};
  // Whether t is available, without and with unknown treated as computable.
  const bool expected[4][2] = {
      {false, true}, {true, true}, {false, false}, {false, false}};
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
    EXPECT_FALSE(IndexSet(graph, status, 1, treat == 1)(Index(0, 1, 0)));
  }
  const CindexSet present(graph);
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(present(C(2, t)));
  EXPECT_FALSE(present(C(2, 4)));
}

// ---- the builder ----

using namespace test_desc;  // NOLINT: descriptor builders read as the text.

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
  NnetBuilderForTest b(nnet);
  const int32_t in = b.AddInput("input", 2);
  b.AddOutput("output", descriptor(in));
}

TEST(ComputationGraphBuilderTest, RequestErrors) {
  Nnet nnet;
  SimpleNet(&nnet, [](int32_t in) { return One(in); });
  struct Case {
    ComputationRequest request;
    const char* error;
  };
  ComputationRequest duplicate = Request("input", 0, 4, "output", 0, 2);
  duplicate.inputs.emplace_back("input", 2, 3);
  ComputationRequest output_repeats_input =
      Request("input", 0, 4, "output", 0, 2);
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
    ComputationGraph graph;
    ComputationGraphBuilder builder(nnet, c.request, &graph);
    EXPECT_EQ(ErrorTextOf([&] { builder.Compute(); }), c.error);
  }
}

TEST(ComputationGraphBuilderTest, UnsuppliedInputRowIsTheOnlyFalseFlag) {
  Nnet nnet;
  SimpleNet(&nnet, [](int32_t in) { return Append(Simple(Offset(in, 1))); });
  const ComputationRequest request = Request("input", 0, 10, "output", 0, 10);
  ComputationGraph graph;
  ComputationGraphBuilder builder(nnet, request, &graph);
  builder.Compute();
  EXPECT_FALSE(builder.AllOutputsAreComputable());
  std::vector<std::vector<bool>> computable;
  builder.GetComputableInfo(&computable);
  std::vector<bool> expected(10, true);
  expected[9] = false;
  EXPECT_EQ(computable, std::vector<std::vector<bool>>({expected}));

  const ComputationRequest fitting = Request("input", 0, 10, "output", 0, 9);
  ComputationGraph graph2;
  ComputationGraphBuilder builder2(nnet, fitting, &graph2);
  builder2.Compute();
  EXPECT_TRUE(builder2.AllOutputsAreComputable());
}

TEST(ComputationGraphBuilderTest, MissingOptionalRowsArePrunedAway) {
  Nnet nnet;
  SimpleNet(&nnet, [](int32_t in) {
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
  EXPECT_EQ(graph.dependencies[out0], std::vector<int32_t>({0, 6}));
  builder.Prune();
  EXPECT_EQ(Ids(graph, nnet),
            "input:0 input:1 input:2 output:0 output:1 output:2");
  EXPECT_EQ(graph.dependencies[graph.GetCindexId(C(1, 0))],
            std::vector<int32_t>({0}));
  EXPECT_EQ(graph.dependencies[graph.GetCindexId(C(1, 2))],
            std::vector<int32_t>({1, 2}));
}

TEST(ComputationGraphBuilderTest, PruneKeepsInputsAndTheOrderOfIds) {
  // input -> c (component) -> output; only t = 2..3 wanted of 0..5.
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 2);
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
  builder.Prune();
  EXPECT_EQ(Ids(graph, nnet),
            "input:0 input:1 input:2 input:3 input:4 input:5 output:2 "
            "output:3 c:3 c:2 c_input:2 c_input:3");
  EXPECT_EQ(graph.dependencies[graph.GetCindexId(Cindex(c - 1, Index(0, 3)))],
            std::vector<int32_t>({2, 3}));
}

// input -> output = Sum(aux, d) with aux an input node the request does not
// supply, and d a component over d_input = Offset(input, 5).
void WillNotComputeNet(Nnet* nnet) {
  NnetBuilderForTest b(nnet);
  const int32_t in = b.AddInput("input", 2);
  const int32_t aux = b.AddInput("aux", 2);
  const int32_t d = b.AddComponentNode("d", b.AddComponent("d", Affine(2, 2)),
                                       Append(Simple(Offset(in, 5))));
  b.AddOutput("output", Append(SumOf(Simple(aux), Simple(d))));
}

TEST(ComputationGraphBuilderTest, CindexWhoseUserFailedIsNeverExpanded) {
  Nnet nnet;
  WillNotComputeNet(&nnet);
  const ComputationRequest request = Request("input", 0, 10, "output", 0, 1);
  ComputationGraph graph;
  ComputationGraphBuilder builder(nnet, request, &graph);
  builder.Compute();
  EXPECT_FALSE(builder.AllOutputsAreComputable());
  // d_input(0) is there, but what it would read (input(5)) was never added
  // as its dependency.
  const int32_t d_input = graph.GetCindexId(Cindex(2, Index(0, 0)));
  ASSERT_NE(d_input, -1);
  EXPECT_TRUE(graph.dependencies[d_input].empty());

  testing::internal::CaptureStderr();
  builder.ExplainWhyAllOutputsNotComputable();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("1 output cindexes out of 1 were not computable."),
            std::string::npos) << log;
  EXPECT_NE(log.find("*** cindex output(0, 0, 0) is not computable for the "
                     "following reason: ***\n"
                     "output(0, 0, 0) is kNotComputable, dependencies: "
                     "aux(0, 0, 0)[kNotComputable], d(0, 0, 0)[kNotComputable]"
                     "\naux(0, 0, 0) is kNotComputable, dependencies: \n"
                     "d(0, 0, 0) is kNotComputable, dependencies: "
                     "d_input(0, 0, 0)[kWillNotCompute]\n"
                     "d_input(0, 0, 0) is kWillNotCompute, dependencies: \n\n"),
            std::string::npos) << log;
  std::ostringstream printed;
  request.Print(printed);
  EXPECT_NE(log.find("Computation request was: " + printed.str()),
            std::string::npos) << log;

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
  for (int i = 0; i < 60; ++i) {
    const std::string name = "c" + std::to_string(i);
    prev = b.AddComponentNode(name, b.AddComponent(name, Affine(2, 2)),
                              One(prev));
  }
  b.AddOutput("output", One(prev));
  const ComputationRequest request = Request("input", 0, 1, "output", 0, 1);
  ComputationGraph graph;
  ComputationGraphBuilder builder(nnet, request, &graph);
  builder.Compute();
  ASSERT_FALSE(builder.AllOutputsAreComputable());
  testing::internal::CaptureStderr();
  builder.ExplainWhyAllOutputsNotComputable();
  const std::string log = testing::internal::GetCapturedStderr();
  int lines = 0;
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
  EXPECT_NE(log.find("*** cindex output(0, 10, 0)"), std::string::npos);
  EXPECT_EQ(log.find("*** cindex output(0, 11, 0)"), std::string::npos);
}

// A component that answers "computable" to the first question about one
// row and "not computable" to every later one: the self-check finds the
// stored status contradicted.
class FlakyComponent : public NoOpComponent {
 public:
  explicit FlakyComponent(int32_t flaky_t) : flaky_t_(flaky_t) {
    std::istringstream is("<Dim> 2 </NoOpComponent> ");
    Read(is, false);
  }
  bool IsComputable(const MiscComputationInfo& misc_info,
                    const Index& output_index, const IndexSet& input_index_set,
                    std::vector<Index>* used_inputs) const override {
    if (output_index.t == flaky_t_) return asked_++ == 0;
    return NoOpComponent::IsComputable(misc_info, output_index,
                                       input_index_set, used_inputs);
  }

 private:
  int32_t flaky_t_;
  mutable int32_t asked_ = 0;
};

TEST(ComputationGraphBuilderTest, SelfCheckVisitsEveryIdOfASmallGraph) {
  // 20 rows through input, c_input, c and output: 80 ids.
  for (int32_t flaky_t : {-1, 0, 7, 19}) {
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
    EXPECT_EQ(ErrorTextOf([&] { builder.Compute(); }),
              flaky_t == -1 ? "" : "Mismatch in computable status")
        << flaky_t;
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
  ASSERT_EQ(node, 2);
  b.AddOutput("output", One(node));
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
    for (const IoSpecification& input : request.inputs) {
      const int32_t n = nnet.GetNodeIndex(input.name);
      for (const Index& index : input.indexes) supplied_.insert({n, index});
    }
  }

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
        ans = Computable(Cindex(cindex.first - 1, cindex.second));
        break;
      case kDimRange:
        ans = Computable(Cindex(node.u.node_index, cindex.second));
        break;
      case kDescriptor: {
        std::vector<Cindex> deps;
        node.descriptor.GetDependencies(cindex.second, &deps);
        ComputationGraph available;
        for (const Cindex& dep : deps) {
          bool is_new;
          if (Computable(dep)) available.GetCindexId(dep, false, &is_new);
        }
        ans = node.descriptor.IsComputable(cindex.second, CindexSet(available),
                                           nullptr);
        break;
      }
    }
    memo_[cindex] = ans;
    return ans;
  }

 private:
  const Nnet& nnet_;
  std::set<Cindex> supplied_;
  std::map<Cindex, bool> memo_;
};

TEST(ComputationGraphBuilderTest, GeneratedModelsAgreeWithBruteForce) {
  std::mt19937 rng(11);
  int pruned = 0, failed = 0;
  for (bool subsampling : {false, true}) {
    TestModelConfig config;
    config.subsampling = subsampling;
    Nnet nnet;
    std::istringstream is(GenerateTestModel(config, false));
    nnet.Read(is, false);
    for (int trial = 0; trial < 30; ++trial) {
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
        EXPECT_EQ(computable[0][t - out_begin], expected) << "t " << t;
        all = all && expected;
      }
      EXPECT_EQ(builder.AllOutputsAreComputable(), all);
      if (!all) {
        ++failed;
        continue;
      }
      ++pruned;
      builder.Prune();
      for (size_t c = 0; c < graph.cindexes.size(); ++c) {
        const Cindex& cindex = graph.cindexes[c];
        const NetworkNode& node = nnet.GetNode(cindex.first);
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
        for (const Cindex& u : used) expected.push_back(graph.GetCindexId(u));
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()),
                       expected.end());
        EXPECT_EQ(graph.dependencies[c], expected);
      }
    }
  }
  // Both kinds of request were met.
  EXPECT_GT(pruned, 5);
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

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
