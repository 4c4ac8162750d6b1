// A static double-array trie: built once from a sorted table of keys, then
// answers common-prefix searches (every stored key that is a prefix of a
// query, shortest first) in one pass over the query. The word segmenter keys
// it by Unicode code points and stores word indices as values.
//
//   Darts::DoubleArrayImpl<int, int, int, unsigned int, Darts::Length<int> > t;
//   t.build(keys.size(), key_pointers.data(), key_lengths.data());
//   Darts::VectorMatchKeyIterator<int> query(code_points, start);
//   size_t n = t.commonPrefixSearch(query, matches, capacity);
#ifndef GRAMMAR_TRIE_DARTS_H_
#define GRAMMAR_TRIE_DARTS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Darts {

// Length of a key that carries no explicit length: elements up to a 0.
template <class T>
struct Length {
  size_t operator()(const T* key) const {
    size_t n = 0;
    while (key[n] != 0) ++n;
    return n;
  }
};

// Walks a run of elements held in a vector, from a start position to the
// vector's end, without copying them.
template <class T>
class VectorMatchKeyIterator {
 public:
  // A start past the end of `elements` is a fatal check failure.
  VectorMatchKeyIterator(const std::vector<T>& elements, size_t start);
  virtual ~VectorMatchKeyIterator();

  virtual bool HasNext() const;
  // The current element; then moves on. Fatal when nothing is left.
  const T& Next();

 private:
  const T* current_;
  const T* end_;
};

// Element: the key element type; ElementCode: the type an element is read as
// before its code (element + 1, unsigned 32-bit) is taken; Value: the slot's
// base and the stored values; Check: the slot's unsigned check field.
template <class Element, class ElementCode, class Value, class Check,
          class LengthFunc>
class DoubleArrayImpl {
 public:
  // One slot of the array; the index of a slot is a node.
  struct slot_t {
    Value base;   // inner node: its children's block start; leaf: -value-1
    Check check;  // the parent's block start; 0 in a free slot
  };
  // A node met while building.
  struct node_t {
    uint32_t code;     // key element at the parent's depth + 1; 0 for key end
    size_t depth;      // key elements consumed to reach the node
    size_t key_begin;  // keys passing through the node: [key_begin, key_end)
    size_t key_end;
  };
  struct match_t {
    Value value;
    size_t length;  // key elements matched
  };
  // Called after every leaf with (leaves placed, key count).
  typedef int (*ProgressCallback)(size_t, size_t);

  // Negative values of error(): keys out of order, a negative given value.
  enum : int32_t { kKeysOutOfOrder = -3, kNegativeValue = -2 };
  // Slots allocated before the first key is placed.
  static constexpr size_t kInitialSlots = 10485760;

  DoubleArrayImpl() = default;
  virtual ~DoubleArrayImpl();
  DoubleArrayImpl(const DoubleArrayImpl&) = delete;
  DoubleArrayImpl& operator=(const DoubleArrayImpl&) = delete;

  // Builds over key_count keys sorted by their codes (a proper prefix before
  // its extensions). Without lengths, LengthFunc measures each key; without
  // values, key i has value i. Equal keys share the first one's leaf. Errors
  // do not stop the build: read error() afterwards.
  void build(size_t key_count, const Element* const* keys,
             const size_t* lengths = nullptr, const Value* values = nullptr,
             ProgressCallback progress_callback = nullptr);

  // Appends the children of `parent` to *siblings, in ascending code order;
  // returns their number (0 for a leaf or after an error).
  size_t fetch(const node_t& parent, std::vector<node_t>* siblings);
  // Places a block of siblings and everything below them; returns the block
  // start (0 after an error).
  size_t insert(const std::vector<node_t>& siblings);
  // Grows the slot and flag arrays to n entries; returns n.
  size_t resize(size_t n);
  // Frees what the trie owns and empties it.
  void clear();
  // Makes the trie a read-only view of `size` slots owned by the caller,
  // who keeps them alive; clear() and the destructor leave them alone.
  void attach(const void* slots, size_t size);

  // Reports the stored keys that are prefixes of the iterator's remaining
  // elements, shortest first, searching from `node`. Stores at most
  // `capacity` matches but returns how many there are. A null `matches` is
  // a fatal check failure.
  size_t commonPrefixSearch(VectorMatchKeyIterator<Element>& keys,
                            match_t* matches, size_t capacity,
                            size_t node = 0) const;

  size_t size() const { return size_; }
  const slot_t* array() const { return array_; }
  int32_t error() const { return error_; }

 private:
  size_t KeyLength(size_t index) const;
  // The growth factor while `progress_` of `key_count_` leaves are placed.
  double GrowthFactor() const;
  // The slot at `index` when it lies below size_, else null.
  const slot_t* SlotAt(uint64_t index) const;

  slot_t* array_ = nullptr;  // owned unless borrowed_
  unsigned char* used_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t key_count_ = 0;
  const Element* const* keys_ = nullptr;
  const size_t* lengths_ = nullptr;
  const Value* values_ = nullptr;
  size_t progress_ = 0;
  size_t check_start_ = 0;
  bool borrowed_ = false;
  int32_t error_ = 0;
  ProgressCallback progress_callback_ = nullptr;
};

// The one instance the system uses: code-point keys, int32 values.
typedef DoubleArrayImpl<int, int, int, unsigned int, Length<int> > DoubleArray;

}  // namespace Darts

#endif  // GRAMMAR_TRIE_DARTS_H_
