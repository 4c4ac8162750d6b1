/*
 * Exercises the node pool, the beam queue and the state pool through their public calls, on small
 * trees whose scores can be worked out by hand. The pool tests read links back through node(), so
 * that a wrong parent or sibling link shows directly. The queue tests compare labels in popping
 * order; a label identifies its node there because the fixture hangs all nodes under one root,
 * where a label has one child. The death tests match the message as well as the end of the
 * process.
 */
#include "engine/rnnt/rnnt_decoder_util.h"

#include <cmath>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

constexpr int kUsable = HypPool::kCapacity - 1;  // node 0 is never handed out

// Labels of the children of `parent`, in sibling order.
std::vector<int> ChildLabels(const HypPool& pool, uint16_t parent) {
  std::vector<int> labels;
  for (uint16_t c = pool.node(parent).first_child; c != 0;
       c = pool.node(c).next_sibling) {
    labels.push_back(pool.node(c).label);
  }
  return labels;
}

// On a fresh pool this takes nodes 1 to 49999 and leaves the search at the last one, so the next
// call has to wrap.
void FillPool(HypPool* pool) {
  for (int i = 0; i < kUsable; ++i) pool->GetAvailable();
}

HypIndex Entry(uint16_t node, uint8_t height = 0, uint8_t slot = 0) {
  HypIndex e;
  e.hyp_index = node;
  e.height = height;
  e.hidden_index = slot;
  return e;
}

TEST(HypPoolTest, HandsOutNodesFromOneAfterEveryClear) {
  HypPool pool;
  EXPECT_EQ(pool.GetAvailable(), 1);
  EXPECT_EQ(pool.GetAvailable(), 2);
  // Clear must also move the search back to node 1; otherwise node 2, where it last ended, would
  // come first.
  pool.Clear();
  EXPECT_EQ(pool.NumUsed(), 0);
  EXPECT_EQ(pool.GetAvailable(), 1);
  EXPECT_EQ(pool.GetAvailable(), 2);
}

TEST(HypPoolTest, ANodeTakenAgainLosesItsOldLinksAndScore) {
  HypPool pool;
  const uint16_t root = pool.GetAvailable();
  const uint16_t child = pool.GetWithEpsilonDedupe(root, 4, -1.5f);
  // A second child gives the first one a next_sibling link, which the reuse below must remove.
  pool.GetWithEpsilonDedupe(root, 5, -2.0f);
  // Clear leaves the records as they are, so the zeros checked below come from the reset in
  // GetAvailable.
  pool.Clear();
  ASSERT_EQ(pool.GetAvailable(), root);
  ASSERT_EQ(pool.GetAvailable(), child);
  for (uint16_t n : {root, child}) {
    EXPECT_EQ(pool.node(n).label, 0);
    EXPECT_EQ(pool.node(n).parent, 0);
    EXPECT_EQ(pool.node(n).first_child, 0);
    EXPECT_EQ(pool.node(n).next_sibling, 0);
    EXPECT_EQ(pool.node(n).score, 0.0f);
  }
}

TEST(HypPoolTest, SearchWrapsPastTheEndSkipsNodeZeroAndFindsTheFirstFreedNode) {
  HypPool pool;
  FillPool(&pool);
  // Keep 1..3 and the last two nodes; everything between is freed.
  std::vector<HypIndex> kept = {Entry(1), Entry(2), Entry(3), Entry(kUsable - 1),
                                Entry(kUsable)};
  // The depth limit exceeds the number of nodes, so it cuts no history here; these entries are all
  // roots anyway.
  pool.GC(kept.data(), static_cast<int32_t>(kept.size()), 65535);
  EXPECT_EQ(pool.NumUsed(), 5);
  // The search resumes at 49999, which is kept, passes over 0 to 3 and stops at 4.
  EXPECT_EQ(pool.GetAvailable(), 4);
  EXPECT_EQ(pool.GetAvailable(), 5);
}

TEST(HypPoolDeathTest, AFullPoolEndsTheProcessNamingItsCapacity) {
  HypPool pool;
  FillPool(&pool);
  EXPECT_DEATH(pool.GetAvailable(),
               "all 49999 nodes of the hypothesis pool of 50000 are in use");
}

TEST(HypPoolTest, BitSetAccessPastThePoolThrows) {
  HypPool pool;
  // Index 49999 is the last valid one: unused, but within the bit set. The next index makes
  // std::bitset::test throw.
  EXPECT_FALSE(pool.IsUsed(HypPool::kCapacity - 1));
  EXPECT_THROW(pool.IsUsed(HypPool::kCapacity), std::out_of_range);
}

TEST(HypPoolTest, OneLabelTwiceMergesBothPathScoresByLogSum) {
  // Both penalties must give the same score, since what is taken from each path before the log-sum
  // is added back after it. At depth 2 a penalty of 0.7 shifts both scores by 1.4.
  for (float penalty : {0.0f, 0.7f}) {
    SCOPED_TRACE(penalty);
    HypPool pool(penalty);
    const uint16_t root = pool.GetAvailable();
    // A parent one level down, so that the merged node has depth 2.
    const uint16_t parent = pool.GetWithEpsilonDedupe(root, 9, -0.25f);
    const uint16_t first = pool.GetWithEpsilonDedupe(parent, 5, -1.0f);
    const uint16_t second = pool.GetWithEpsilonDedupe(parent, 5, -2.5f);
    EXPECT_EQ(first, second);
    // ln(e^a + e^b) with a = -0.25 - 1.0 and b = -0.25 - 2.5.
    const double expected = std::log(std::exp(-1.25) + std::exp(-2.75));
    EXPECT_NEAR(pool.node(first).score, expected, 1e-6);
    EXPECT_EQ(ChildLabels(pool, parent), std::vector<int>({5}));
    EXPECT_EQ(pool.Depth(first), 2);
  }
}

TEST(HypPoolTest, LabelSeventyAfterLabelOneTwentyFourGetsTwoMore) {
  HypPool pool;
  const uint16_t root = pool.GetAvailable();
  // Both parents score -1.0, so an increment of -3.0 gives -4.0; only label 70 under label 124
  // gets 2.0 more and ends at -2.0. The two other children show that neither label alone earns the
  // bonus.
  const uint16_t p124 = pool.GetWithEpsilonDedupe(root, 124, -1.0f);
  const uint16_t p3 = pool.GetWithEpsilonDedupe(root, 3, -1.0f);
  EXPECT_FLOAT_EQ(pool.node(pool.GetWithEpsilonDedupe(p124, 70, -3.0f)).score,
                  -2.0f);
  EXPECT_FLOAT_EQ(pool.node(pool.GetWithEpsilonDedupe(p124, 71, -3.0f)).score,
                  -4.0f);
  EXPECT_FLOAT_EQ(pool.node(pool.GetWithEpsilonDedupe(p3, 70, -3.0f)).score,
                  -4.0f);
}

TEST(HypPoolTest, ChildrenWithDifferentLabelsFormOneSiblingList) {
  HypPool pool;
  const uint16_t root = pool.GetAvailable();
  // The second 1 merges into the existing child instead of adding a fourth, so its place in the
  // list stays the same.
  for (uint8_t label : {3, 1, 2, 1}) pool.GetWithEpsilonDedupe(root, label, -1.0f);
  EXPECT_EQ(ChildLabels(pool, root), std::vector<int>({3, 1, 2}));
  for (uint16_t c = pool.node(root).first_child; c != 0;
       c = pool.node(c).next_sibling) {
    EXPECT_EQ(pool.node(c).parent, root);
  }
  pool.Update(root, -0.5f);
  EXPECT_FLOAT_EQ(pool.node(root).score, -0.5f);
}

TEST(HypPoolTest, CollectionKeepsTheLastNodesOfADeepHypothesis) {
  HypPool pool;
  uint16_t node = pool.GetAvailable();
  // The chain holds 41 nodes in the end: the root and one for each of the 40 labels.
  std::vector<uint16_t> chain = {node};
  for (int depth = 1; depth <= 40; ++depth) {
    node = pool.GetWithEpsilonDedupe(node, static_cast<uint8_t>(depth), -0.1f);
    chain.push_back(node);
  }
  const HypIndex entry = Entry(node);
  // The limit counts the entry's own node, so chain[11] to chain[40] stay and chain[10] is the
  // youngest node freed.
  pool.GC(&entry, 1, 30);
  EXPECT_EQ(pool.NumUsed(), 30);
  const uint16_t oldest = chain[chain.size() - 30];
  EXPECT_TRUE(pool.IsUsed(oldest));
  EXPECT_FALSE(pool.IsUsed(chain[chain.size() - 31]));
  EXPECT_EQ(pool.node(oldest).parent, 0);
  // The 30 kept nodes are joined by 29 parent links, as the oldest has become a root.
  EXPECT_EQ(pool.Depth(node), 29);
  // The freed nodes are handed out again: the pool fills up to the 30 kept.
  std::set<uint16_t> handed;
  // The set drops duplicates, so its size equals the number of calls only if no node was handed
  // out twice.
  for (int i = 0; i < kUsable - 30; ++i) handed.insert(pool.GetAvailable());
  EXPECT_EQ(static_cast<int>(handed.size()), kUsable - 30);
  EXPECT_EQ(handed.count(oldest), 0u);
  EXPECT_EQ(handed.count(chain[0]), 1u);
}

TEST(HypPoolTest, CollectionKeepsSharedAncestorsOnceAndLinksOverFreedNodes) {
  HypPool pool;
  const uint16_t root = pool.GetAvailable();
  const uint16_t a = pool.GetWithEpsilonDedupe(root, 1, -1.0f);
  // The first child of its parent, so freeing it must change first_child; dropped_b lies between
  // two kept siblings, so freeing that one must change a next_sibling link.
  const uint16_t dropped_a = pool.GetWithEpsilonDedupe(a, 7, -1.0f);
  const uint16_t b = pool.GetWithEpsilonDedupe(a, 2, -1.0f);
  const uint16_t c = pool.GetWithEpsilonDedupe(b, 3, -1.0f);
  const uint16_t dropped_b = pool.GetWithEpsilonDedupe(b, 8, -1.0f);
  const uint16_t d = pool.GetWithEpsilonDedupe(b, 4, -1.0f);
  const std::vector<HypIndex> entries = {Entry(c), Entry(d)};
  pool.GC(entries.data(), 2, 65535);
  // The paths of c and d share root, a and b, which are marked twice but counted once.
  EXPECT_EQ(pool.NumUsed(), 5);  // root, a, b, c, d
  EXPECT_FALSE(pool.IsUsed(dropped_a));
  EXPECT_FALSE(pool.IsUsed(dropped_b));
  EXPECT_EQ(ChildLabels(pool, a), std::vector<int>({2}));
  EXPECT_EQ(ChildLabels(pool, b), std::vector<int>({3, 4}));
  EXPECT_EQ(pool.node(root).parent, 0);
  EXPECT_EQ(pool.node(a).parent, root);
}

// A pool of nodes with chosen labels and scores, for ordering the queue.
class HypPrioQueueTest : public ::testing::Test {
 protected:
  uint16_t Node(uint8_t label, float score) {
    // A label asked for again gives the same node with a merged score; adding the difference below
    // then sets the wanted score whatever the node held before.
    const uint16_t n = pool_.GetWithEpsilonDedupe(root_, label, 0.0f);
    pool_.Update(n, score - pool_.node(n).score);
    return n;
  }
  std::vector<int> PopLabels(HypPrioQueue* queue) {
    std::vector<int> labels;
    while (!queue->empty()) labels.push_back(pool_.node(queue->Pop().hyp_index).label);
    return labels;
  }

  HypPool pool_;
  uint16_t root_ = pool_.GetAvailable();
};

TEST_F(HypPrioQueueTest, PopsByKeyThenByIncreasingLabel) {
  const struct {
    const char* name;
    std::vector<std::pair<int, float>> nodes;  // label, score
    std::vector<int> heights;
    std::vector<int> popped_labels;
  } cases[] = {
      {"equal keys", {{5, -1.0f}, {2, -1.0f}, {9, -1.0f}, {3, -1.0f}}, {0, 0, 0, 0},
       {2, 3, 5, 9}},
      {"scores", {{1, -3.0f}, {2, -1.0f}, {3, -2.0f}, {4, -0.5f}}, {0, 0, 0, 0},
       {4, 2, 3, 1}},
      {"heights add to the key", {{10, -1.0f}, {11, -2.5f}, {12, -3.0f}},
       {0, 2, 2}, {11, 10, 12}},
      {"height ties with score", {{21, -3.0f}, {20, -1.0f}}, {2, 0}, {20, 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queue is new for each case but the nodes live on: labels 2 and 3 occur in the first two
    // cases, and Node gives them their new scores.
    HypPrioQueue queue(8, &pool_);
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      const uint16_t n =
          Node(static_cast<uint8_t>(c.nodes[i].first), c.nodes[i].second);
      // In the third case the keys are -1.0, -0.5 and -1.0, so 11 leads and the tie puts 10 before
      // 12. In the last case 2 - 3.0 ties with -1.0, and 20 goes before 21.
      EXPECT_TRUE(queue.Insert(Entry(n, static_cast<uint8_t>(c.heights[i]))));
    }
    EXPECT_EQ(PopLabels(&queue), c.popped_labels);
  }
}

TEST_F(HypPrioQueueTest, AFullQueueReplacesItsLowestLeafOnlyForABetterEntry) {
  HypPrioQueue queue(3, &pool_);
  // Inserted in falling order, the entries stay where they are put: label 1 on top, 2 and 3 as
  // leaves, with 3 the lowest.
  ASSERT_TRUE(queue.Insert(Entry(Node(1, -1.0f))));
  ASSERT_TRUE(queue.Insert(Entry(Node(2, -2.0f))));
  ASSERT_TRUE(queue.Insert(Entry(Node(3, -3.0f))));
  // Below every leaf, and an equal key with a larger label: refused.
  EXPECT_FALSE(queue.Insert(Entry(Node(4, -4.0f))));
  EXPECT_FALSE(queue.Insert(Entry(Node(5, -3.0f))));
  EXPECT_EQ(queue.size(), 3);
  // An equal key and an equal label: the leaf is replaced (slot 7 shows it).
  const uint16_t leaf = queue.entries()[2].hyp_index;
  EXPECT_TRUE(queue.Insert(Entry(leaf, 0, 7)));
  EXPECT_EQ(queue.entries()[2].hidden_index, 7);
  // A better entry takes the lowest leaf's place and rises to the top.
  EXPECT_TRUE(queue.Insert(Entry(Node(6, -0.5f))));
  // Label 3 was the lowest leaf and has given up its place, so it is missing here.
  EXPECT_EQ(PopLabels(&queue), std::vector<int>({6, 1, 2}));
}

TEST_F(HypPrioQueueTest, AdjustUpRestoresTheOrderAfterAScoreIncrease) {
  HypPrioQueue queue(4, &pool_);
  for (auto [label, score] : {std::pair<int, float>{1, -1.0f}, {2, -2.0f},
                              {3, -3.0f}, {4, -4.0f}}) {
    queue.Insert(Entry(Node(static_cast<uint8_t>(label), score)));
  }
  // The queue keeps no map from nodes to positions, so the entry has to be searched for.
  int32_t position = 0;
  while (pool_.node(queue.entries()[position].hyp_index).label != 4) ++position;
  // The new score changes the key at once but moves nothing, so AdjustUp has to follow before the
  // queue is used again. The entry then climbs from position 3 past labels 2 and 1.
  pool_.Update(queue.entries()[position].hyp_index, 3.5f);  // -4 -> -0.5
  queue.AdjustUp(position);
  EXPECT_EQ(PopLabels(&queue), std::vector<int>({4, 1, 2, 3}));
}

TEST_F(HypPrioQueueTest, PopOnAnEmptyQueueGivesTheNullEntry) {
  HypPrioQueue queue(2, &pool_);
  // Nonzero height and slot, because Clear leaves the entry in storage and Pop must not return it.
  queue.Insert(Entry(Node(1, -1.0f), 3, 4));
  queue.Clear();
  const HypIndex e = queue.Pop();
  EXPECT_EQ(e.hyp_index, 0);
  EXPECT_EQ(e.height, 0);
  EXPECT_EQ(e.hidden_index, 0);
  EXPECT_TRUE(e.la_states.empty());
}

TEST(HiddenStatePoolTest, HandsOutEverySlotOnceAndClearZeroesTheStates) {
  HiddenStatePool pool(3);
  std::set<int> slots;
  for (int i = 0; i < HiddenStatePool::kCapacity; ++i) {
    slots.insert(pool.GetAvailable());
  }
  EXPECT_EQ(static_cast<int>(slots.size()), HiddenStatePool::kCapacity);
  pool.Write(42, {1.0f, 2.0f, 3.0f});
  EXPECT_EQ(pool.state(42)[2], 3.0f);
  // A slot freed and taken again keeps its state until written.
  HiddenStatePool::UsedSet keep;
  keep.set(10);
  pool.SetUsed(keep);
  // The search goes on from the last slot handed out, wraps and skips 10.
  EXPECT_EQ(pool.GetAvailable(), 99);
  EXPECT_EQ(pool.GetAvailable(), 0);
  uint8_t slot = 0;
  // Slots 1 to 42 come in turn without 10; reaching 42 again lets the next check read its old
  // state.
  do {
    slot = pool.GetAvailable();
    EXPECT_NE(slot, 10);
  } while (slot != 42);
  EXPECT_EQ(pool.state(42)[0], 1.0f);
  pool.Clear();
  EXPECT_TRUE(pool.used().none());
  EXPECT_EQ(pool.state(42)[0], 0.0f);
  EXPECT_EQ(pool.GetAvailable(), 0);
}

TEST(HiddenStatePoolDeathTest, RunningOutOfSlotsEndsTheProcess) {
  HiddenStatePool pool(2);
  // Takes slots 0 to 99; the state size of 2 has no bearing on how many slots there are.
  for (int i = 0; i < HiddenStatePool::kCapacity; ++i) pool.GetAvailable();
  EXPECT_DEATH(pool.GetAvailable(), "all 100 hidden-state slots are in use");
}

TEST(HiddenStatePoolDeathTest, AStateOfTheWrongSizeEndsTheProcess) {
  HiddenStatePool pool(2);
  // The size is checked before anything is copied, and the slot need not have been taken first.
  EXPECT_DEATH(pool.Write(0, {1.0f, 2.0f, 3.0f}),
               "hidden state of 3 values, the pool holds 2");
}

}  // namespace
}  // namespace zelvar
