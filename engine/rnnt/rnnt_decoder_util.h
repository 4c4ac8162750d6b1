// Fixed-size storage of the RNN-T prefix beam search: the prefix tree of
// hypotheses (HypPool), the prediction-network states of live hypotheses
// (HiddenStatePool) and the bounded beam queue (HypPrioQueue). Everything is
// allocated once, so a search step allocates nothing per hypothesis.
//
//   HypPool pool(insertion_penalty);
//   uint16_t root = pool.GetAvailable();
//   uint16_t child = pool.GetWithEpsilonDedupe(root, label, log_prob);
//   HypPrioQueue beam(10, &pool);
//   beam.Insert(HypIndex{0, slot, child, {}});
#ifndef ENGINE_RNNT_RNNT_DECODER_UTIL_H_
#define ENGINE_RNNT_RNNT_DECODER_UTIL_H_

#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/rescorer/levenshtein_automata.h"

namespace zelvar {

// One node of the prefix tree. Index 0 means "no node" in every link.
struct Hyp {
  uint8_t label;          // last output label; 0 (blank) for a search root
  uint16_t parent;        // 0 for a root
  uint16_t first_child;   // 0 when none
  uint16_t next_sibling;  // 0 when none
  float score;            // log probability of the sequence, merges included
};

// One beam entry: a node with its prediction-network slot, its context-match
// height and its keyword-automaton states.
struct HypIndex {
  uint8_t height = 0;
  uint8_t hidden_index = 0;
  uint16_t hyp_index = 0;
  std::vector<LAState> la_states;
};

class HypPool {
 public:
  static constexpr int kCapacity = 50000;
  using UsedSet = std::bitset<kCapacity>;

  // All nodes allocated, each with label 255 and all else 0; none in use.
  explicit HypPool(float insertion_penalty = 0.0f);
  HypPool(const HypPool&) = delete;
  HypPool& operator=(const HypPool&) = delete;

  // A free node (never 0), reset to a root of label 0 and score 0. The
  // search goes cyclically onward from where the last one was found; a pool
  // whose nodes are all in use ends the process.
  uint16_t GetAvailable();
  // The child of `parent` with `label`: a new node scored score(parent) +
  // increment, or the existing child with the log-sum of both path scores.
  uint16_t GetWithEpsilonDedupe(uint16_t parent, uint8_t label,
                                float increment);
  // Adds `delta` to the node's score.
  void Update(uint16_t node, float delta) { nodes_[node].score += delta; }
  // Keeps the nodes of `entries` with up to `depth_limit` nodes of history
  // each (the entry's node included) and frees every other node; a kept node
  // whose parent is freed becomes a root.
  void GC(const HypIndex* entries, int32_t count, int32_t depth_limit);
  // Frees all nodes; node records are left as they are.
  void Clear();

  const Hyp& node(uint16_t index) const { return nodes_[index]; }
  // Parent links from the node up to its root.
  int32_t Depth(uint16_t index) const;
  // Throws std::out_of_range for an index past the pool.
  bool IsUsed(uint32_t index) const { return used_.test(index); }
  int32_t NumUsed() const { return static_cast<int32_t>(used_.count()); }
  float insertion_penalty() const { return insertion_penalty_; }

 private:
  uint16_t Take(uint16_t index);
  uint16_t NewChild(uint16_t parent, uint8_t label, float increment);
  void Merge(uint16_t child, uint16_t parent, float increment);
  void MarkWithAncestors(uint16_t index, int32_t depth_limit);
  void RelinkChildren(uint16_t index);

  uint16_t next_ = 1;
  uint16_t capacity_ = kCapacity;
  std::unique_ptr<Hyp[]> nodes_;
  UsedSet used_;
  float insertion_penalty_;
};

// Prediction-network states of the live hypotheses, `dim` floats per slot.
class HiddenStatePool {
 public:
  static constexpr int kCapacity = 100;
  using UsedSet = std::bitset<kCapacity>;

  explicit HiddenStatePool(int32_t dim);
  HiddenStatePool(const HiddenStatePool&) = delete;
  HiddenStatePool& operator=(const HiddenStatePool&) = delete;

  // A free slot, found cyclically from the last one handed out; its old
  // state stays until written. Ends the process when all slots are in use.
  uint8_t GetAvailable();
  const float* state(uint8_t slot) const { return &states_[Offset(slot)]; }
  // Ends the process unless `state` has exactly dim() values.
  void Write(uint8_t slot, const std::vector<float>& state);
  // The slots still needed replace the used set.
  void SetUsed(const UsedSet& used) { used_ = used; }
  const UsedSet& used() const { return used_; }
  // All states zero, no slot used, the search starting at slot 0.
  void Clear();
  int32_t dim() const { return dim_; }

 private:
  size_t Offset(uint8_t slot) const {
    return static_cast<size_t>(slot) * static_cast<size_t>(dim_);
  }

  std::vector<float> states_;
  uint8_t next_ = 0;
  int32_t capacity_ = kCapacity;
  int32_t dim_;
  UsedSet used_;
};

// The beam order: an entry's key is its height plus its node's score; the
// greater key ranks higher, and on equal keys the smaller label does.
class HypHigherScore {
 public:
  explicit HypHigherScore(const HypPool* pool) : pool_(pool) {}
  float Key(const HypIndex& e) const {
    return static_cast<float>(e.height) + pool_->node(e.hyp_index).score;
  }
  uint8_t Label(const HypIndex& e) const {
    return pool_->node(e.hyp_index).label;
  }
  // Whether `a` ranks strictly higher than `b`.
  bool operator()(const HypIndex& a, const HypIndex& b) const;

 private:
  const HypPool* pool_;
};

// A bounded max-heap of beam entries over the node pool's scores. A full
// queue takes a new entry only in place of its lowest-ranked leaf.
class HypPrioQueue {
 public:
  HypPrioQueue(int32_t capacity, const HypPool* pool);
  HypPrioQueue(const HypPrioQueue&) = delete;
  HypPrioQueue& operator=(const HypPrioQueue&) = delete;

  // Whether the entry was stored.
  bool Insert(const HypIndex& entry);
  // The top entry, removed; the null entry (node 0) when empty.
  HypIndex Pop();
  // Restores the order after the entry at `position` gained rank.
  void AdjustUp(int32_t position);

  // Position 0 is the top; the owner scans the entries for a node.
  HypIndex* entries() { return entries_.get(); }
  const HypIndex* entries() const { return entries_.get(); }
  int32_t size() const { return size_; }
  int32_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Empties the queue; the entries' storage stays for reuse.
  void Clear() { size_ = 0; }

 private:
  int32_t LowestLeaf() const;
  void SiftDown(int32_t position);

  std::unique_ptr<HypIndex[]> entries_;
  HypHigherScore order_;
  int32_t size_ = 0;
  int32_t capacity_;
};

}  // namespace zelvar

#endif  // ENGINE_RNNT_RNNT_DECODER_UTIL_H_
