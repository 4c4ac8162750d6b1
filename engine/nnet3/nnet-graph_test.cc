/*
 * Checks the graph functions against small networks and graphs with results written out by hand,
 * and against random graphs judged by a brute-force reachability table. Analyse runs the steps on
 * a built network and keeps the intermediate graphs, so a test can look at them beside the epochs.
 * Expected values fix the exact order of lists and numbers, not just their contents. Nodes are
 * numbered in the order of the builder calls, and a component takes two numbers, its input
 * descriptor first.
 */
#include "engine/nnet3/nnet-graph.h"

#include <random>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "gtest/gtest.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {
namespace {

using namespace test_desc;  // NOLINT: descriptor builders read as the text.
using Graph = std::vector<std::vector<int32_t>>;

// Component numbers link the fields: entry c of sccs holds the members of node c of scc_graph.
struct Analysis {
  Graph graph, sccs, scc_graph;
  std::vector<int32_t> epochs;
};

Analysis Analyse(const Nnet& nnet) {
  Analysis a;
  NnetToDirectedGraph(nnet, &a.graph);
  FindSccs(a.graph, &a.sccs);
  MakeSccGraph(a.graph, a.sccs, &a.scc_graph);
  // The epochs come from a second run of the whole chain on the network, not from the fields
  // filled above; the two fit together because the steps give the same result for the same input.
  ComputeNnetComputationEpochs(nnet, &a.epochs);
  return a;
}

TEST(NnetGraphTest, InputThenOutput) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 3);
  b.AddOutput("output", One(in));
  const Analysis a = Analyse(nnet);
  EXPECT_EQ(a.graph, Graph({{1}, {}}));
  EXPECT_EQ(a.epochs, std::vector<int32_t>({0, 1}));
  EXPECT_EQ(PrintGraphToString(a.graph), "0 -> (1); 1 -> ()");
}

TEST(NnetGraphTest, ComponentNodesAndRepeatedReadsGiveOneEdgeEach) {
  // 0 input, 1 c1_input (reads input at -1 and +1), 2 c1, 3 range of c1,
  // 4 c2_input (reads c1 twice and the range), 5 c2, 6 output.
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 2);
  const int32_t c1 = b.AddComponentNode(
      "c1", b.AddComponent("c1", Affine(4, 6)),
      Append(Simple(Offset(in, -1)), Simple(Offset(in, 1))));
  const int32_t range = b.AddDimRange("range", c1, 0, 2);
  // The input size 14 is 6 + 6 for the two reads of c1 plus 2 for the range.
  const int32_t c2 = b.AddComponentNode(
      "c2", b.AddComponent("c2", Affine(14, 2)),
      Append(Simple(c1), Simple(Offset(c1, 2)), Simple(range)));
  b.AddOutput("output", One(c2));
  const Analysis a = Analyse(nnet);
  // List 2 names node 4 once although c2's descriptor reads c1 twice. The edges 1 -> 2 and 4 -> 5
  // come from the rule that a component depends on the node just before it.
  EXPECT_EQ(a.graph, Graph({{1}, {2}, {3, 4}, {4}, {5}, {6}, {}}));
  Graph transpose;
  ComputeGraphTranspose(a.graph, &transpose);
  EXPECT_EQ(transpose, Graph({{}, {0}, {1}, {2}, {2, 3}, {4}, {5}}));
  // A chain: each node its own component, epochs in node order.
  EXPECT_EQ(a.epochs, std::vector<int32_t>({0, 1, 2, 3, 4, 5, 6}));
}

TEST(NnetGraphTest, RecurrentComponentSharesAnEpochWithItsInput) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 2);
  // "rec" reads its own output one frame back.
  const int32_t rec = b.AddComponentNode(
      "rec", b.AddComponent("rec", Affine(6, 4)),
      Append(Simple(in), IfDefined(Simple(Offset(2, -1)))));
  b.AddOutput("output", One(rec));
  // The descriptor above had to name node 2 before that node existed, so the guessed number is
  // checked before the results are used.
  ASSERT_EQ(rec, 2);
  const Analysis a = Analyse(nnet);
  EXPECT_EQ(a.graph, Graph({{1}, {2}, {1, 3}, {}}));
  EXPECT_EQ(a.epochs[1], a.epochs[2]);
  // The edges 1 -> 2 and 2 -> 1 form a cycle. Components complete as {3}, {2, 1}, {0} and get the
  // numbers 2, 1, 0, so nodes 0 to 3 receive 0, 1, 1, 2.
  EXPECT_EQ(a.epochs, std::vector<int32_t>({0, 1, 1, 2}));
}

TEST(NnetGraphTest, TwoInputsTwoOutputs) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  b.AddInput("in1", 2);
  b.AddOutput("out1", One(0));
  b.AddInput("in2", 2);
  b.AddOutput("out2", One(2));
  const Analysis a = Analyse(nnet);
  EXPECT_EQ(a.graph, Graph({{1}, {}, {3}, {}}));
  // The search from node 0 finishes its successor 1 first, so the output is component 0 and the
  // input component 1; the second pair follows in the same way.
  EXPECT_EQ(a.sccs, Graph({{1}, {0}, {3}, {2}}));
  EXPECT_EQ(a.scc_graph, Graph({{}, {0}, {}, {2}}));
  std::vector<int32_t> order;
  ComputeTopSortOrder(a.scc_graph, &order);
  EXPECT_EQ(order, std::vector<int32_t>({3, 2, 1, 0}));
  // Node 0 is in component 1 and gets 2, node 1 is in component 0 and gets 3. The second pair gets
  // the lower numbers: nothing links the pairs, and the component finished last is numbered first.
  EXPECT_EQ(a.epochs, std::vector<int32_t>({2, 3, 0, 1}));
}

TEST(NnetGraphTest, EpochLinesAtVerboseLevelSix) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  b.AddInput("in1", 2);
  b.AddOutput("out1", One(0));
  b.AddInput("in2", 2);
  b.AddOutput("out2", One(2));
  // The level is a global shared with the other tests, so it is put back before the checks run.
  const int32_t saved = g_kaldi_verbose_level;
  g_kaldi_verbose_level = 6;
  testing::internal::CaptureStderr();
  std::vector<int32_t> epochs;
  ComputeNnetComputationEpochs(nnet, &epochs);
  const std::string log = testing::internal::GetCapturedStderr();
  g_kaldi_verbose_level = saved;
  // The words "graph is: " also occur in the line for the component graph, but different edges
  // follow there, so this text matches only the line for the node graph.
  EXPECT_NE(log.find("graph is: 0 -> (1); 1 -> (); 2 -> (3); 3 -> ()\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("scc graph is: 0 -> (); 1 -> (0); 2 -> (); 3 -> (2)\n"),
            std::string::npos) << log;
  // The separator is written after each number, so the line ends in a comma and a blank.
  EXPECT_NE(log.find("scc_node_to_epoch is: 3, 2, 1, 0, \n"), std::string::npos)
      << log;

  // Back at the saved level, which must be below 6 for this to hold, the same call writes nothing.
  testing::internal::CaptureStderr();
  ComputeNnetComputationEpochs(nnet, &epochs);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(NnetGraphTest, InvalidNodeTypeAndCycles) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  b.AddInput("input", 2);
  // The value 5 matches no case of the switch and so reaches its default branch.
  b.AddNode("odd", NetworkNode(static_cast<NodeType>(5)));
  Graph graph;
  EXPECT_EQ(ErrorTextOf([&] { NnetToDirectedGraph(nnet, &graph); }),
            "Invalid node type");

  std::vector<int32_t> order;
  // A self-loop, a ring of three, and a ring that node 0 does not reach; the last is found only
  // because the search starts again from each unvisited node.
  const Graph cyclic[] = {{{0}}, {{1}, {2}, {0}}, {{}, {2}, {1}}};
  for (const Graph& g : cyclic) {
    EXPECT_EQ(ErrorTextOf([&] { ComputeTopSortOrder(g, &order); }),
              "Cycle detected when computing the topological sorting order")
        << PrintGraphToString(g);
  }
}

TEST(NnetGraphTest, EmptyGraphs) {
  const Graph empty;
  // The outputs start with old contents to show that they are replaced. Only sccs starts empty,
  // because FindSccs appends to it.
  Graph out = {{1}}, sccs, scc_graph = {{2}};
  ComputeGraphTranspose(empty, &out);
  EXPECT_TRUE(out.empty());
  FindSccs(empty, &sccs);
  EXPECT_TRUE(sccs.empty());
  MakeSccGraph(empty, sccs, &scc_graph);
  EXPECT_TRUE(scc_graph.empty());
  std::vector<int32_t> order = {4};
  ComputeTopSortOrder(empty, &order);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(PrintGraphToString(empty), "");
  Nnet nnet;
  std::vector<int32_t> epochs = {1};
  ComputeNnetComputationEpochs(nnet, &epochs);
  EXPECT_TRUE(epochs.empty());
}

TEST(NnetGraphTest, PrintsSuccessorsWithoutBlanks) {
  EXPECT_EQ(PrintGraphToString({{1, 2}, {2}, {}}),
            "0 -> (1,2); 1 -> (2); 2 -> ()");
}

TEST(NnetGraphTest, TopologicalTiesFollowTheDepthFirstSearch) {
  // 0 -> 2, 1 -> 2, 3 alone: the search from 0 finishes 2 then 0, then 1,
  // then 3; numbers are given from the last finished down.
  std::vector<int32_t> order;
  ComputeTopSortOrder({{2}, {2}, {}, {}}, &order);
  EXPECT_EQ(order, std::vector<int32_t>({2, 1, 3, 0}));
  // Successors in list order: the one finished first gets the higher
  // number.
  ComputeTopSortOrder({{2, 1}, {}, {}}, &order);
  EXPECT_EQ(order, std::vector<int32_t>({0, 1, 2}));
  ComputeTopSortOrder({{1, 2}, {}, {}}, &order);
  // Node 1 finishes first, then 2, then 0, so they get 2, 1 and 0.
  EXPECT_EQ(order, std::vector<int32_t>({0, 2, 1}));
}

// Brute-force reachability: reach[u][v] when a path (possibly empty) leads
// from u to v.
std::vector<std::vector<bool>> Reachability(const Graph& g) {
  const size_t n = g.size();
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
  for (size_t u = 0; u < n; ++u) {
    // The empty path counts, so that a node without any cycle still shares a component with
    // itself.
    reach[u][u] = true;
    for (int32_t v : g[u]) reach[u][v] = true;
  }
  // The middle node k must be the outer loop: after round k the table covers all paths whose inner
  // nodes are numbered up to k.
  for (size_t k = 0; k < n; ++k)
    for (size_t i = 0; i < n; ++i)
      if (reach[i][k])
        for (size_t j = 0; j < n; ++j)
          if (reach[k][j]) reach[i][j] = true;
  return reach;
}

TEST(NnetGraphTest, RandomGraphsAgreeWithBruteForce) {
  // The fixed seed repeats the same sequence of draws in each run, so a failing trial can be
  // reproduced.
  std::mt19937 rng(3);
  for (int trial = 0; trial < 300; ++trial) {
    const int32_t n = std::uniform_int_distribution<int32_t>(1, 14)(rng);
    // With up to 14 nodes, the range of p gives anything from no edges to about four per node, and
    // so both many small components and a few large ones. Self-loops can occur, since v also takes
    // the value u.
    const double p = std::uniform_real_distribution<double>(0.0, 0.3)(rng);
    Graph g(n);
    for (int32_t u = 0; u < n; ++u) {
      for (int32_t v = 0; v < n; ++v) {
        if (std::bernoulli_distribution(p)(rng)) g[u].push_back(v);
      }
    }
    SCOPED_TRACE(PrintGraphToString(g));
    const auto reach = Reachability(g);
    Graph sccs;
    FindSccs(g, &sccs);
    std::vector<int32_t> scc_of(n, -1);
    for (size_t c = 0; c < sccs.size(); ++c) {
      for (int32_t m : sccs[c]) {
        ASSERT_EQ(scc_of[m], -1) << "node in two components";
        scc_of[m] = static_cast<int32_t>(c);
      }
    }
    for (int32_t u = 0; u < n; ++u) {
      ASSERT_NE(scc_of[u], -1);
      for (int32_t v = 0; v < n; ++v) {
        // Checked in both directions: nodes share a component exactly when each reaches the other,
        // so components that are too large or too small both fail.
        EXPECT_EQ(scc_of[u] == scc_of[v], reach[u][v] && reach[v][u]);
      }
    }
    Graph scc_graph;
    MakeSccGraph(g, sccs, &scc_graph);
    for (size_t j = 0; j < sccs.size(); ++j) {
      for (size_t c = 0; c < sccs.size(); ++c) {
        bool edge = false;
        for (int32_t u : sccs[j])
          for (int32_t v : g[u])
            if (scc_of[v] == static_cast<int32_t>(c) && c != j) edge = true;
        const auto& list = scc_graph[j];
        // A count of exactly 1 also rules out repeated edges, and for c == j the expected count is
        // 0, which rules out self-loops.
        EXPECT_EQ(std::count(list.begin(), list.end(),
                             static_cast<int32_t>(c)),
                  edge ? 1 : 0);
        // Completion order: a component completes before those reaching it.
        if (edge) EXPECT_LT(c, j);
      }
      EXPECT_TRUE(std::is_sorted(scc_graph[j].begin(), scc_graph[j].end()));
    }
    std::vector<int32_t> order;
    ComputeTopSortOrder(scc_graph, &order);
    // Sorted, the numbers must read 0, 1, 2 and so on, which shows that none is repeated or left
    // out.
    std::vector<int32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) {
      EXPECT_EQ(sorted[i], static_cast<int32_t>(i));
    }
    for (size_t j = 0; j < scc_graph.size(); ++j) {
      // Each edge must lead to a higher number, the property that puts a node's epoch above those
      // of the other components it depends on.
      for (int32_t c : scc_graph[j]) EXPECT_LT(order[j], order[c]);
    }
  }
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
