#include "engine/nnet3/nnet-computation-graph.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
