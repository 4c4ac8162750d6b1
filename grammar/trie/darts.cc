/*
 * Builds and searches a double-array trie, in which a node's base plus a character code gives the
 * child's slot, and that slot's check must equal the base. build walks sorted keys depth first:
 * fetch groups a key range by its next character, and insert finds room for the group and recurses
 * into each member. commonPrefixSearch follows the same arithmetic and reports every key that is a
 * prefix of the input. The slots are either owned by the object or borrowed through attach, and
 * borrowed_ decides whether clear and resize free them.
 */
#include "grammar/trie/darts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

#include "base/log_lite.h"

namespace Darts {

template <class T>
VectorMatchKeyIterator<T>::VectorMatchKeyIterator(
    const std::vector<T>& elements, size_t start) {
  // start may equal the size, which gives an iterator that is exhausted from the outset.
  CHECK(start <= elements.size()) << " Invalid vector match key iterator";
  // Holds raw pointers into the vector, so the vector must outlive the iterator and must not
  // reallocate meanwhile.
  current_ = elements.data() + start;
  end_ = elements.data() + elements.size();
}

template <class T>
VectorMatchKeyIterator<T>::~VectorMatchKeyIterator() = default;

template <class T>
bool VectorMatchKeyIterator<T>::HasNext() const {
  return current_ < end_;
}

template <class T>
const T& VectorMatchKeyIterator<T>::Next() {
  CHECK(HasNext()) << " Invalid call to Next() when HasNext() return false";
  return *current_++;
}

template <class E, class C, class V, class U, class L>
DoubleArrayImpl<E, C, V, U, L>::~DoubleArrayImpl() {
  clear();
}

template <class E, class C, class V, class U, class L>
void DoubleArrayImpl<E, C, V, U, L>::clear() {
  // A borrowed array belongs to whoever passed it to attach and must not be freed here.
  if (!borrowed_) std::free(array_);
  std::free(used_);
  array_ = nullptr;
  used_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  borrowed_ = false;
}

template <class E, class C, class V, class U, class L>
void DoubleArrayImpl<E, C, V, U, L>::attach(const void* slots, size_t size) {
  clear();
  // Never written through: a borrowed array is only searched.
  array_ = const_cast<slot_t*>(static_cast<const slot_t*>(slots));
  // Counted in slots, not bytes, since SlotAt compares slot indices with it. The caller's memory
  // has to stay valid until clear, a new build or another attach.
  size_ = size;
  borrowed_ = true;
}

// Zeroed memory from calloc: a large block comes straight from the system,
// whose untouched pages cost nothing until a key is placed there.
template <class T>
T* ZeroedCopy(const T* old, size_t kept, size_t n) {
  // Zero is meaningful: a slot whose check is 0 is free, so new room needs no further set-up.
  T* fresh = static_cast<T*>(std::calloc(n, sizeof(T)));
  if (fresh == nullptr) throw std::bad_alloc();
  if (kept != 0) std::memcpy(fresh, old, kept * sizeof(T));
  return fresh;
}

template <class E, class C, class V, class U, class L>
size_t DoubleArrayImpl<E, C, V, U, L>::resize(size_t n) {
  const size_t kept = std::min(capacity_, n);
  VLOG(2) << "resize array_ to " << n << ", bytes = " << n * sizeof(slot_t);
  // The array may move, so a slot pointer or reference must not be held across a call that can
  // resize; insert works with indices for this reason.
  slot_t* array = ZeroedCopy(array_, kept, n);
  if (!borrowed_) std::free(array_);
  array_ = array;
  borrowed_ = false;

  VLOG(2) << "resize used_ to " << n << ", bytes = " << n;
  // used_ is null on the first resize of a build, and then there is nothing to copy. Both arrays
  // always have the same number of entries, so one capacity_ covers them.
  unsigned char* used = ZeroedCopy(used_, used_ != nullptr ? kept : 0, n);
  std::free(used_);
  used_ = used;
  capacity_ = n;
  return n;
}

template <class E, class C, class V, class U, class L>
void DoubleArrayImpl<E, C, V, U, L>::build(size_t key_count,
                                           const E* const* keys,
                                           const size_t* lengths,
                                           const V* values,
                                           ProgressCallback progress_callback) {
  clear();
  error_ = 0;
  // With no keys the array stays empty; SlotAt then yields null and a search finds nothing.
  if (key_count == 0 || keys == nullptr) return;
  key_count_ = key_count;
  // The key, length and value arrays are only pointed to while the build runs, and the pointers
  // are reset at its end.
  keys_ = keys;
  lengths_ = lengths;
  values_ = values;
  progress_callback_ = progress_callback;
  progress_ = 0;
  VLOG(1) << "Start build, initial_array_slots = " << kInitialSlots
          << ", Number of keys = " << key_count;

  resize(kInitialSlots);
  // Slot 0 is the root. Its base can be set in advance because the first insert meets an empty
  // array: the search starts at first_code + 1, so begin comes out as 1.
  array_[0].base = 1;
  size_ = 1;
  check_start_ = 0;

  const node_t root = {0, 0, 0, key_count};
  std::vector<node_t> siblings;
  const size_t count = fetch(root, &siblings);
  VLOG(1) << "Number of initial siblings = " << count;
  if (count > 0) insert(siblings);

  // Only insert consults used_, to choose block starts; searching does not need it.
  std::free(used_);
  used_ = nullptr;
  if (FLAGS_v >= 1) {
    const size_t non_zero = std::count_if(
        array_, array_ + size_, [](const slot_t& s) { return s.check != 0; });
    VLOG(1) << "Build done. Total size in bytes = " << size_ * sizeof(slot_t)
            << ", number of non_zero entries = " << non_zero;
  }
  keys_ = nullptr;
  lengths_ = nullptr;
  values_ = nullptr;
}

template <class E, class C, class V, class U, class L>
size_t DoubleArrayImpl<E, C, V, U, L>::KeyLength(size_t index) const {
  // Without a length array, L derives the length from the key itself.
  return lengths_ != nullptr ? lengths_[index] : L()(keys_[index]);
}

// Appends one sibling for each distinct code at the parent's depth and returns how many were
// added. Code 0 stands for a key that ends here, and other codes are the character plus 1. The
// keys {1}, {1,2}, {3} at depth 0 give code 2 for keys 0 to 1 and code 4 for key 2; below code 2,
// at depth 1, they give codes 0 and 3.
template <class E, class C, class V, class U, class L>
size_t DoubleArrayImpl<E, C, V, U, L>::fetch(const node_t& parent,
                                             std::vector<node_t>* siblings) {
  if (error_ < 0) return 0;
  const size_t first = siblings->size();
  uint32_t prev = 0;
  for (size_t i = parent.key_begin; i < parent.key_end; ++i) {
    const size_t length = KeyLength(i);
    // Keys that ended higher up have no character here. For the children of a code 0 node this
    // skips the whole range, and the resulting count of 0 marks the leaf.
    if (length < parent.depth) continue;
    const uint32_t cur =
        length == parent.depth
            ? 0
            : static_cast<uint32_t>(static_cast<C>(keys_[i][parent.depth])) + 1;
    // Keys must be sorted with a prefix ahead of its extensions. {1,2} before {1} gives code 3 and
    // then 0 at depth 1, which is refused.
    if (cur < prev) {
      error_ = kKeysOutOfOrder;
      LOG("WARNING") << "Input key is out of order. prev = " << prev
                     << ", cur = " << cur << ", parent = {" << parent.code
                     << ", " << parent.depth << ", " << parent.key_begin << ", "
                     << parent.key_end << "}";
      return 0;
    }
    // The size test is needed for a first key with code 0, which equals the initial prev and would
    // otherwise add no sibling.
    if (cur != prev || siblings->size() == first) {
      // A sibling's range closes where the next one begins; the last closes at the parent's end,
      // after the loop.
      if (siblings->size() > first) siblings->back().key_end = i;
      siblings->push_back(node_t{cur, parent.depth + 1, i, 0});
      VLOG(4) << "Add new sibling node = {" << cur << ", " << parent.depth + 1
              << ", " << i << ", " << 0 << "}";
    }
    prev = cur;
  }
  if (siblings->size() > first) siblings->back().key_end = parent.key_end;
  return siblings->size() - first;
}

template <class E, class C, class V, class U, class L>
double DoubleArrayImpl<E, C, V, U, L>::GrowthFactor() const {
  // Estimates the final size from the share of keys placed so far, held between 1.05 and 3. With
  // 1000 keys and 400 placed the factor is 2.5; with 100 placed, 10 is cut to 3.
  if (progress_ == 0) return 1.05;
  const double ratio =
      static_cast<double>(key_count_) / static_cast<double>(progress_);
  return ratio <= 1.05 ? 1.05 : std::min(ratio, 3.0);
}

// Places one non-empty group of siblings, sorted by code, together with everything below it, and
// returns the block start that becomes the parent's base. For the keys {1}, {1,2}, {3}, the root's
// codes 2 and 4 go to slots 3 and 5 with start 1. The codes 0 and 3 below slot 3 then get start 4,
// using slots 4 and 7.
template <class E, class C, class V, class U, class L>
size_t DoubleArrayImpl<E, C, V, U, L>::insert(
    const std::vector<node_t>& siblings) {
  if (error_ < 0) return 0;
  const uint32_t first_code = siblings.front().code;
  const uint32_t last_code = siblings.back().code;
  // Starting no lower than first_code keeps begin at 1 or more after the increment, so a stored
  // check is never the 0 that marks a free slot.
  size_t pos = std::max<size_t>(first_code + 1, check_start_) - 1;
  if (capacity_ <= pos) resize(pos + 1);

  // Find a block start whose slots for every sibling are free and that no
  // other block starts at; check_start_ becomes the first free slot met.
  size_t begin = 0;
  size_t nonzero = 0;
  bool first_free = false;
  while (true) {
    ++pos;
    if (capacity_ <= pos) resize(pos + 1);
    if (array_[pos].check != 0) {
      ++nonzero;
      continue;
    }
    if (!first_free) {
      check_start_ = pos;
      first_free = true;
    }
    begin = pos - first_code;
    const size_t last = begin + last_code;
    if (capacity_ <= last) {
      resize(
          static_cast<size_t>(GrowthFactor() * static_cast<double>(last + 1)));
    }
    // Two blocks with the same start would store the same check value, and a search could then
    // pass from one node into another's children.
    if (used_[begin]) continue;
    bool taken = false;
    // Starts at 1 because the slot for the first code is pos itself, already found free.
    for (size_t j = 1; j < siblings.size() && !taken; ++j) {
      taken = array_[begin + siblings[j].code].check != 0;
    }
    if (!taken) break;
  }
  // A search area that is at least 95 % full is not searched again.
  if (static_cast<double>(nonzero) /
          static_cast<double>(pos - check_start_ + 1) >=
      0.95) {
    check_start_ = pos;
  }
  used_[begin] = 1;
  size_ = std::max(size_, begin + last_code + 1);

  // All siblings are marked before any recursion, so that the blocks placed for their children
  // cannot take these slots.
  for (size_t i = 0; i < siblings.size(); ++i) {
    const size_t index = begin + siblings[i].code;
    array_[index].check = static_cast<U>(begin);
    VLOG(4) << "Transition from " << begin << " to " << index << ", i = " << i
            << ", sibling code = " << siblings[i].code << ", check = " << begin;
  }
  for (const node_t& sibling : siblings) {
    const size_t index = begin + sibling.code;
    std::vector<node_t> children;
    if (fetch(sibling, &children) == 0) {
      // Equal keys end in the same leaf, which takes the value of the first of them. Without a
      // value array the value is the key's index.
      const V value = values_ != nullptr ? values_[sibling.key_begin]
                                         : static_cast<V>(sibling.key_begin);
      if (values_ != nullptr && value < 0) {
        error_ = kNegativeValue;
        return 0;
      }
      // The shift by 1 makes even value 0 negative, as -1, so a leaf can be told from an inner
      // node, whose base is a block start.
      array_[index].base = -value - 1;
      ++progress_;
      if (progress_callback_ != nullptr)
        progress_callback_(progress_, key_count_);
    } else {
      const size_t child_begin = insert(children);
      array_[index].base = static_cast<V>(child_begin);
      VLOG(4) << "Set base of index = " << index << ", begin = " << begin
              << ", sibling code = " << sibling.code
              << ", base = " << child_begin;
    }
  }
  return begin;
}

template <class E, class C, class V, class U, class L>
const typename DoubleArrayImpl<E, C, V, U, L>::slot_t*
DoubleArrayImpl<E, C, V, U, L>::SlotAt(uint64_t index) const {
  return index < size_ ? array_ + index : nullptr;
}

// With the keys {1}, {1,2}, {3} built without values, searching {1,2} from node 0 starts at b = 1.
// Character 1 leads to slot 3 and b = 4, where slot 4 holds -1: value 0, length 1. Character 2
// leads to slot 7 and b = 6, where slot 6 holds -2: value 1, length 2.
template <class E, class C, class V, class U, class L>
size_t DoubleArrayImpl<E, C, V, U, L>::commonPrefixSearch(
    VectorMatchKeyIterator<E>& keys, match_t* matches, size_t capacity,
    size_t node) const {
  CHECK(matches != nullptr) << " Input result vector pointer is NULL";
  size_t num = 0;
  const slot_t* start = SlotAt(node);
  if (start == nullptr) return 0;
  // Slot indices are unsigned 32-bit: a leaf's negative base read as an
  // index lies far past size_.
  U b = static_cast<U>(start->base);
  VLOG(4) << "Start common prefix match from b = " << b << std::endl;

  // A key ends at the node whose base is b when slot b is its child of
  // code 0; the leaf holds -value-1.
  auto record_end = [&](size_t length, const char* what) {
    const slot_t* end = SlotAt(b);
    if (end == nullptr || end->check != b || end->base >= 0) return;
    // Matches beyond capacity are counted but not stored, so the return value can exceed the
    // number written; a caller must limit its reading to capacity.
    if (num < capacity) matches[num] = match_t{-(end->base + 1), length};
    ++num;
    VLOG(4) << what << ", b = " << b << ", p = " << b
            << ", check = " << end->check << ", base = " << end->base;
  };

  size_t i = 0;
  while (keys.HasNext()) {
    record_end(i, "Found a prefix");
    const E& k = keys.Next();
    const U p = b + static_cast<U>(static_cast<C>(k)) + 1;
    const slot_t* next = SlotAt(p);
    if (next == nullptr) return num;
    VLOG(4) << "Prefix match key[" << i << "] = " << k << ", b = " << b
            << ", p = " << p << ", check = " << next->check
            << ", base = " << next->base;
    // The slot belongs to another node's block or is free, so no key continues with this
    // character.
    if (next->check != b) return num;
    b = static_cast<U>(next->base);
    ++i;
  }
  if (FLAGS_v >= 4) {
    const slot_t* last = SlotAt(b);
    VLOG(4) << "Final prefix match p = " << b << ", b = " << b
            << ", n = " << (last ? last->base : 0)
            << ", check = " << (last ? last->check : 0);
  }
  // The loop tests for a key end before each character, which leaves the end after the last one to
  // be tested here.
  record_end(i, "Found final prefix");
  return num;
}

// The template bodies are defined in this source file, so other sources can link only against the
// combinations instantiated here; a new element type needs its own line.
template class VectorMatchKeyIterator<int>;
template class DoubleArrayImpl<int, int, int, unsigned int, Length<int> >;

}  // namespace Darts
