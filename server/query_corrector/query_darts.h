// The query double-array trie: a trie over sequences of syllable ids (the
// pronunciations of the query trie's items) that leads each key to its index
// in the sorted key list it was built from. Besides the build it offers a
// fuzzy search in which every query syllable may be replaced by one of its
// fuzzy alternatives while the summed cost stays within a threshold, and a
// raw image of its units that is saved to and loaded from a file.
//
//   zelvar::QueryDarts darts(&symbols, &fuzzy_map);
//   darts.Build(keys.size(), &keys, 1 << 20);      // keys sorted, distinct
//   std::vector<zelvar::ResultUnit> hits;
//   darts.FuzzyMatch("ZHI SHI", 1.0f, &hits);
//
// Image: Size() units of 8 bytes, little-endian int32 base then uint32 check,
// no header. A symbol id s has the code s + 1; code 0 marks a key end, whose
// unit holds -(key index) - 1 as its base. Unit 0 is the root, with base 1.
#ifndef SERVER_QUERY_CORRECTOR_QUERY_DARTS_H_
#define SERVER_QUERY_CORRECTOR_QUERY_DARTS_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelvar {

// Syllable to its id; ids are 0 ... size - 1.
typedef std::map<std::string, int32_t> SyllableIdMap;
// Syllable to its fuzzy alternatives and their costs, in file order.
typedef std::map<std::string, std::vector<std::pair<std::string, float>>>
    FuzzyPinyinMap;

// One fuzzy-search hit: the key's position in the build list and the summed
// substitution cost.
struct ResultUnit {
  int64_t key_index;
  float cost;
};

class QueryDarts {
 public:
  struct Unit {
    int32_t base;    // children's offset; -(key index) - 1 at a key end
    uint32_t check;  // the parent's base; 0 for a free unit
  };

  // A sibling while building: the keys [left, right) share its path.
  struct Node {
    int32_t code;
    size_t depth;
    size_t left;
    size_t right;
  };

  // One entry of the fuzzy search's queue.
  struct SearchUnit {
    size_t position;  // in the query
    int32_t code;     // the symbol id to take at this position
    float cost;       // summed substitution cost so far
    uint32_t node;    // base of the node reached so far
    bool expand;      // whether the alternatives are still to be queued
  };

  // Both maps stay the caller's; they must outlive the trie and not change
  // while it is used.
  QueryDarts(const SyllableIdMap* symbols, const FuzzyPinyinMap* fuzzy_map);
  ~QueryDarts();
  QueryDarts(const QueryDarts&) = delete;
  QueryDarts& operator=(const QueryDarts&) = delete;

  // Builds over keys[0 .. key_count - 1], sorted ascending and distinct,
  // starting with `initial_array_slots` units (more than the array has).
  // 0 on success and for no keys, -3 (after a WARNING) for keys out of
  // order, -2 (after a WARNING) for a key with a negative element.
  int Build(size_t key_count, const std::vector<std::vector<int32_t>>* keys,
            size_t initial_array_slots);

  // Writes the Size() units in use; `offset` is not used. -1 when nothing
  // was built or after an ERROR, else 0.
  int Save(const char* file, const char* mode = "wb", size_t offset = 0) const;
  // Replaces the units with `size` bytes read at `offset` (size 0: as many
  // bytes as the whole file holds). -1 after an ERROR, keeping the units
  // held before, when the file is shorter than asked for, holds no unit or
  // does not begin with the root unit.
  int Load(const char* file, const char* mode = "rb", size_t offset = 0,
           size_t size = 0);

  // Units in use, and those of them that belong to a node.
  size_t Size() const { return size_; }
  size_t NonzeroSize() const;

  // Clears *results and appends a hit for every key as long as the query
  // that spells it, at each position with the query's symbol or one of its
  // alternatives, within `threshold`. False, with no hit, for an empty
  // query, an id outside the symbols, or a trie neither built nor loaded.
  bool FuzzyMatch(const std::vector<int32_t>& ids, float threshold,
                  std::vector<ResultUnit>* results) const;
  // The same for syllables separated by spaces; a syllable without an id
  // returns false and leaves *results as it was.
  bool FuzzyMatch(const std::string& pron, float threshold,
                  std::vector<ResultUnit>* results) const;
  // Replaces *candidates with (id, summed cost) of every alternative of
  // `unit`'s symbol that has an id and stays within `threshold`.
  bool GetCandidates(const SearchUnit& unit, float threshold,
                     std::vector<std::pair<int32_t, float>>* candidates) const;

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  template <typename T>
  using Array = std::unique_ptr<T[], FreeDeleter>;

  // Grows the unit array and the build marks to new_size entries, which
  // must be more than allocated.
  size_t Resize(size_t new_size);
  // A new array of new_size elements: the old ones, then `fill`.
  template <typename T>
  static Array<T> ResizeInternal(Array<T> old, size_t old_size,
                                 size_t new_size, T fill);
  // Appends the children of `parent` to *siblings; returns their number.
  size_t Fetch(const Node& parent, std::vector<Node>* siblings);
  // Places one sibling group and everything below it; returns its base.
  size_t Insert(const std::vector<Node>& siblings);

  const SyllableIdMap* symbols_;
  std::vector<std::string> names_;  // names_[id] is the syllable of the id
  const FuzzyPinyinMap* fuzzy_map_;
  Array<Unit> array_;
  Array<uint8_t> used_;  // build only: a sibling group starts here
  size_t size_ = 0;
  size_t alloc_size_ = 0;
  size_t key_count_ = 0;
  size_t progress_ = 0;
  const std::vector<std::vector<int32_t>>* keys_ = nullptr;
  size_t next_check_pos_ = 0;
  int32_t error_ = 0;
};

}  // namespace zelvar

#endif  // SERVER_QUERY_CORRECTOR_QUERY_DARTS_H_
