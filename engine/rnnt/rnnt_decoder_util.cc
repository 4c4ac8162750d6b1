/*
 * Grows a prefix tree in a fixed node array, ranks entries that refer to its nodes in a binary
 * heap, and hands out slots for network states. A path score is stored in the tree node alone; the
 * queue reads it through the pool at each comparison, so a score raised while its entry is queued
 * must be followed by AdjustUp. Free indices are found by a cyclic search over a bit set.
 * Collection rebuilds that set from the entries still wanted, so an index kept elsewhere may be
 * handed out again.
 */
#include "engine/rnnt/rnnt_decoder_util.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/log_lite.h"

namespace zelvar {

namespace {

// The label pair whose second label gets a fixed bonus on its increment.
constexpr uint8_t kBonusAfterLabel = 124;
constexpr uint8_t kBonusLabel = 70;
// Added to a log probability, so it multiplies the path's weight by e^2, about 7.4.
constexpr float kBonus = 2.0f;

}  // namespace

HypPool::HypPool(float insertion_penalty)
    : nodes_(new Hyp[kCapacity]), insertion_penalty_(insertion_penalty) {
  for (int i = 0; i < kCapacity; ++i) nodes_[i] = Hyp{255, 0, 0, 0, 0.0f};
}

uint16_t HypPool::Take(uint16_t index) {
  used_.set(index);
  // A reused node must not keep links from its earlier life.
  nodes_[index] = Hyp{0, 0, 0, 0, 0.0f};
  return index;
}

uint16_t HypPool::GetAvailable() {
  // The last search ended here; the node is free only at the start, after Clear or when a
  // collection freed it.
  uint16_t i = next_;
  if (i != 0 && !used_.test(i)) return Take(i);
  // This many steps go once round the pool and end at next_ itself, so a single free node is found
  // wherever it lies.
  for (int32_t tried = 0; tried < capacity_; ++tried) {
    i = static_cast<uint16_t>((i + 1) % capacity_);
    if (i != 0 && !used_.test(i)) {
      next_ = i;
      return Take(i);
    }
  }
  CHECK(false) << " all " << capacity_ - 1 << " nodes of the hypothesis pool"
               << " of " << capacity_ << " are in use";
  return 0;
}

int32_t HypPool::Depth(uint16_t index) const {
  int32_t depth = 0;
  for (uint16_t i = nodes_[index].parent; i != 0; i = nodes_[i].parent) ++depth;
  return depth;
}

uint16_t HypPool::NewChild(uint16_t parent, uint8_t label, float increment) {
  const uint16_t child = GetAvailable();
  nodes_[child].parent = parent;
  nodes_[child].label = label;
  nodes_[child].score = nodes_[parent].score + increment;
  return child;
}

void HypPool::Merge(uint16_t child, uint16_t parent, float increment) {
  // The depth penalty is taken out of both scores before the log-sum and
  // put back after it, so that merging does not count it twice.
  const float penalty =
      static_cast<float>(Depth(child)) * insertion_penalty_;
  const float fresh = nodes_[parent].score + increment - penalty;
  const float old = nodes_[child].score - penalty;
  // Taking out the larger score keeps one exponent at 0, so two very low scores cannot both
  // underflow and give log(0). Scores -1.25 and -2.75 give ln(1 + e^-1.5) - 1.25, about -1.049.
  // Nodes already below the child keep their scores.
  const float m = std::max(fresh, old);
  nodes_[child].score =
      std::log(std::exp(old - m) + std::exp(fresh - m)) + m + penalty;
}

uint16_t HypPool::GetWithEpsilonDedupe(uint16_t parent, uint8_t label,
                                       float increment) {
  // Raised before the lookup, so the bonus counts for a new child and for a merge alike.
  if (nodes_[parent].label == kBonusAfterLabel && label == kBonusLabel) {
    increment += kBonus;
  }
  uint16_t c = nodes_[parent].first_child;
  if (c == 0) {
    const uint16_t child = NewChild(parent, label, increment);
    nodes_[parent].first_child = child;
    return child;
  }
  while (true) {
    if (nodes_[c].label == label) {
      Merge(c, parent, increment);
      return c;
    }
    CHECK(nodes_[c].next_sibling != c)
        << " hypothesis node " << c << " is its own next sibling";
    if (nodes_[c].next_sibling == 0) break;
    c = nodes_[c].next_sibling;
  }
  const uint16_t child = NewChild(parent, label, increment);
  // Here c is the last sibling, so the list keeps the order in which the labels first came.
  nodes_[c].next_sibling = child;
  return child;
}

// Goes on through nodes already marked: an entry nearer the root may reach older ancestors than a
// deeper one was allowed to keep.
void HypPool::MarkWithAncestors(uint16_t index, int32_t depth_limit) {
  int32_t marked = 0;
  uint16_t i = index;
  while (i != 0 && marked < depth_limit) {
    used_.set(i);
    ++marked;
    i = nodes_[i].parent;
  }
}

void HypPool::RelinkChildren(uint16_t index) {
  // The field that must name the next kept child: first the parent's first_child, then
  // next_sibling of the last child kept. If the first of two children is freed, first_child comes
  // to name the second.
  uint16_t* link = &nodes_[index].first_child;
  for (uint16_t c = *link; c != 0;) {
    const uint16_t next = nodes_[c].next_sibling;
    if (used_.test(c)) {
      *link = c;
      link = &nodes_[c].next_sibling;
    }
    c = next;
  }
  *link = 0;
}

void HypPool::GC(const HypIndex* entries, int32_t count, int32_t depth_limit) {
  used_.reset();
  for (int32_t e = 0; e < count; ++e) {
    MarkWithAncestors(entries[e].hyp_index, depth_limit);
  }
  // Relinking waits until all entries are marked, as a later entry can still keep a child.
  for (int32_t i = 1; i < capacity_; ++i) {
    if (used_.test(i)) RelinkChildren(static_cast<uint16_t>(i));
  }
  for (int32_t i = 1; i < capacity_; ++i) {
    if (used_.test(i) && !used_.test(nodes_[i].parent)) nodes_[i].parent = 0;
  }
}

void HypPool::Clear() {
  next_ = 1;
  used_.reset();
}

HiddenStatePool::HiddenStatePool(int32_t dim)
    : states_(static_cast<size_t>(kCapacity) * static_cast<size_t>(dim), 0.0f),
      dim_(dim) {}

uint8_t HiddenStatePool::GetAvailable() {
  // Checked first because the search below would not end with every slot taken.
  CHECK(static_cast<int32_t>(used_.count()) < capacity_)
      << " all " << capacity_ << " hidden-state slots are in use";
  int32_t i = next_;
  while (used_.test(i)) i = (i + 1) % capacity_;
  next_ = static_cast<uint8_t>(i);
  used_.set(i);
  return next_;
}

void HiddenStatePool::Write(uint8_t slot, const std::vector<float>& state) {
  CHECK(static_cast<int32_t>(state.size()) == dim_)
      << " hidden state of " << state.size() << " values, the pool holds "
      << dim_;
  std::copy(state.begin(), state.end(), states_.begin() + Offset(slot));
}

void HiddenStatePool::Clear() {
  std::fill(states_.begin(), states_.end(), 0.0f);
  used_.reset();
  next_ = 0;
}

bool HypHigherScore::operator()(const HypIndex& a, const HypIndex& b) const {
  const float ka = Key(a);
  const float kb = Key(b);
  return ka > kb || (ka == kb && Label(a) < Label(b));
}

HypPrioQueue::HypPrioQueue(int32_t capacity, const HypPool* pool)
    : entries_(new HypIndex[capacity]), order_(pool), capacity_(capacity) {}

int32_t HypPrioQueue::LowestLeaf() const {
  // In a heap of n entries the leaves are positions n / 2 to n - 1, and the lowest rank is found
  // among them; for n = 3 they are 1 and 2.
  int32_t worst = size_ / 2;
  for (int32_t i = worst + 1; i < size_; ++i) {
    const float ki = order_.Key(entries_[i]);
    const float kw = order_.Key(entries_[worst]);
    if (ki < kw ||
        (ki == kw && order_.Label(entries_[i]) > order_.Label(entries_[worst]))) {
      worst = i;
    }
  }
  return worst;
}

bool HypPrioQueue::Insert(const HypIndex& entry) {
  if (size_ < capacity_) {
    entries_[size_] = entry;
    ++size_;
    AdjustUp(size_ - 1);
    return true;
  }
  // LowestLeaf reads entry 0, which a queue of capacity 0 does not have.
  if (capacity_ == 0) return false;
  const int32_t w = LowestLeaf();
  const float ke = order_.Key(entry);
  const float kw = order_.Key(entries_[w]);
  if (ke < kw || (ke == kw && order_.Label(entry) > order_.Label(entries_[w]))) {
    return false;
  }
  entries_[w] = entry;
  // A leaf has no children, so only the order towards the top can need repair.
  AdjustUp(w);
  return true;
}

HypIndex HypPrioQueue::Pop() {
  if (size_ == 0) return HypIndex();
  HypIndex top = std::move(entries_[0]);
  --size_;
  if (size_ > 0) {
    entries_[0] = std::move(entries_[size_]);
    SiftDown(0);
  }
  return top;
}

void HypPrioQueue::SiftDown(int32_t position) {
  HypIndex sinking = std::move(entries_[position]);
  int32_t i = position;
  while (2 * i + 1 < size_) {
    int32_t child = 2 * i + 1;
    // Equal keys: the smaller label; equal labels too: the left child.
    if (child + 1 < size_ && order_(entries_[child + 1], entries_[child])) {
      ++child;
    }
    if (order_(sinking, entries_[child])) break;
    entries_[i] = std::move(entries_[child]);
    i = child;
  }
  entries_[i] = std::move(sinking);
}

void HypPrioQueue::AdjustUp(int32_t position) {
  HypIndex rising = std::move(entries_[position]);
  int32_t i = position;
  while (i > 0) {
    const int32_t parent = (i - 1) / 2;
    if (!order_(rising, entries_[parent])) break;
    entries_[i] = std::move(entries_[parent]);
    i = parent;
  }
  entries_[i] = std::move(rising);
}

}  // namespace zelvar
