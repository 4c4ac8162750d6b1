#include "engine/nnet3/nnet-utils.h"

#include <string>
#include <vector>

#include "engine/nnet3/nnet_builder_for_test.h"
#include "gtest/gtest.h"

namespace kaldi {
namespace nnet3 {
namespace {

using namespace test_desc;  // NOLINT: descriptor builders read as the text.

TEST(FindOrphansTest, ComponentsNoNodeUses) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 3);
  b.AddComponent("c0", Affine(3, 3));
  const int32_t c1 = b.AddComponent("c1", Affine(3, 3));
  b.AddComponent("c2", Affine(3, 3));
  b.AddOutput("output", One(b.AddComponentNode("c1", c1, One(in))));
  std::vector<int32_t> orphans = {7};
  FindOrphanComponents(nnet, &orphans);
  EXPECT_EQ(orphans, std::vector<int32_t>({0, 2}));
}

TEST(FindOrphansTest, NodesNoOutputNeeds) {
  // 0 input, 1 unused input, 2 c_input, 3 c, 4 output (reads input only),
  // 5 d_input (reads c), 6 d: d and everything only d reads are orphans.
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 3);
  b.AddInput("unused", 3);
  const int32_t c = b.AddComponentNode("c", b.AddComponent("c", Affine(3, 3)),
                                       One(in));
  b.AddOutput("output", One(in));
  b.AddComponentNode("d", b.AddComponent("d", Affine(3, 3)), One(c));
  std::vector<int32_t> orphans;
  FindOrphanNodes(nnet, &orphans);
  EXPECT_EQ(orphans, std::vector<int32_t>({1, 2, 3, 5, 6}));

  // An output reading d makes every node but "unused" required.
  b.AddOutput("output2", One(6));
  FindOrphanNodes(nnet, &orphans);
  EXPECT_EQ(orphans, std::vector<int32_t>({1}));
}

TEST(FindOrphansTest, EmptyNetwork) {
  Nnet nnet;
  std::vector<int32_t> orphans = {1};
  FindOrphanNodes(nnet, &orphans);
  EXPECT_TRUE(orphans.empty());
  orphans = {1};
  FindOrphanComponents(nnet, &orphans);
  EXPECT_TRUE(orphans.empty());
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
