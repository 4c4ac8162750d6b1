/*
 * Builds a double-array trie over sorted id sequences, searches it with substitutions, and saves
 * and loads its units. Build hands the root to Fetch, which splits a key range into siblings, and
 * then to Insert, which finds a base for the group and recurses through Fetch into each sibling; a
 * negative error_ stops both. Resize grows the arrays when Insert needs a unit past the end, so
 * units are addressed by index rather than by pointer. FuzzyMatch walks the finished units breadth
 * first, asking GetCandidates for substitutes, and needs a Build or Load before it can find a hit.
 */
#include "server/query_corrector/query_darts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <type_traits>

#include "base/log_lite.h"
#include "base/string_util.h"

namespace zelvar {

// Save and Load move whole units with fwrite and fread, so a padded or widened Unit would change
// the file format.
static_assert(sizeof(QueryDarts::Unit) == 8, "an image unit is 8 bytes");

namespace {

template <typename T>
bool IsAllZeroBytes(const T& value) {
  const T zero{};
  return std::memcmp(&value, &zero, sizeof(T)) == 0;
}

// The growth factor of the unit array: all keys over the keys placed so far,
// kept between 1.05 and 3.
double GrowthFactor(size_t key_count, size_t progress) {
  // Nothing is placed yet, so there is no ratio to take. Later, with 200 keys, 50 placed gives 4
  // and is cut to 3, while 200 placed gives 1 and is raised to 1.05.
  if (progress == 0) return 1.05;
  const double ratio = static_cast<double>(key_count) / progress;
  return std::min(3.0, std::max(1.05, ratio));
}

typedef std::unique_ptr<FILE, int (*)(FILE*)> QueryDartsFile;

}  // namespace

QueryDarts::QueryDarts(const SyllableIdMap* symbols,
                       const FuzzyPinyinMap* fuzzy_map)
    : symbols_(symbols), fuzzy_map_(fuzzy_map) {
  // The reverse map is sized by the number of syllables, so an id outside that range gets no name,
  // and the searches later turn it away by the same bound.
  names_.resize(symbols_->size());
  for (const auto& [syllable, id] : *symbols_) {
    if (id >= 0 && static_cast<size_t>(id) < names_.size()) {
      names_[id] = syllable;
    }
  }
}

QueryDarts::~QueryDarts() = default;

int QueryDarts::Build(size_t key_count,
                      const std::vector<std::vector<int32_t>>* keys,
                      size_t initial_array_slots) {
  if (key_count == 0 || keys == nullptr || keys->empty()) return 0;
  CHECK(key_count <= keys->size())
      << " Key count " << key_count << " is more than the " << keys->size()
      << " keys given";
  // The whole input is checked before any unit is touched. An element of -1 would get the code 0
  // and pass for a key end.
  for (size_t i = 0; i < key_count; ++i) {
    for (int32_t element : (*keys)[i]) {
      if (element < 0) {
        LOG("WARNING") << "Key " << i << " has the negative element "
                       << element << "; nothing is built";
        return error_ = -2;
      }
    }
  }
  keys_ = keys;
  key_count_ = key_count;
  progress_ = 0;
  error_ = 0;
  VLOG(1) << "Start build, initial_array_slots = " << initial_array_slots
          << ", Number of keys = " << key_count;
  // Resize ends the process unless the slots exceed what is allocated: 0 fails for a new trie, and
  // so does 16 for one that already holds 16.
  Resize(initial_array_slots);
  // The root's base can be fixed in advance and Insert's result dropped below: in an empty array
  // the first slot tried is first + 1, which gives the base 1.
  array_[0].base = 1;
  next_check_pos_ = 0;
  const Node root = {0, 0, 0, key_count};
  std::vector<Node> siblings;
  Fetch(root, &siblings);
  VLOG(1) << "Number of initial siblings = " << siblings.size();
  if (error_ == 0 && !siblings.empty()) Insert(siblings);
  used_.reset();
  VLOG(1) << "Build done. Total size = " << size_
          << ", number of non_zero entries = " << NonzeroSize();
  return error_;
}

size_t QueryDarts::Fetch(const Node& parent, std::vector<Node>* siblings) {
  if (error_ < 0) return 0;
  uint32_t prev = 0;
  for (size_t i = parent.left; i < parent.right; ++i) {
    const std::vector<int32_t>& key = (*keys_)[i];
    // A key shorter than the depth ended further up. This is how a key-end node, one level deeper
    // than its key is long, comes out childless and is made a leaf by Insert.
    if (key.size() < parent.depth) continue;
    // Shifting ids by one keeps 0 for the key end, which sorts before the longer keys just as a
    // prefix sorts before its extensions.
    const uint32_t cur =
        key.size() == parent.depth
            ? 0
            : static_cast<uint32_t>(key[parent.depth]) + 1;
    // Codes have to ascend, since Insert takes the last sibling as the largest. For {1, 2}
    // followed by {1} the codes at depth 1 are 3 and then 0.
    if (cur < prev) {
      error_ = -3;
      LOG("WARNING") << "Input key is out of order. prev = " << prev
                     << ", cur = " << cur << ", parent = {" << parent.code
                     << ", " << parent.depth << ", " << parent.left << ", "
                     << parent.right << "}";
      return 0;
    }
    // The empty test opens a group whose first code is 0, equal to the starting prev. Repeated
    // keys fall into one sibling, so their leaf keeps the index of the first.
    if (cur != prev || siblings->empty()) {
      if (!siblings->empty()) siblings->back().right = i;
      siblings->push_back(
          Node{static_cast<int32_t>(cur), parent.depth + 1, i, 0});
      VLOG(4) << "Add new sibling node = {" << cur << ", "
              << parent.depth + 1 << ", " << i << ", 0}";
      prev = cur;
    }
  }
  if (!siblings->empty()) siblings->back().right = parent.right;
  return siblings->size();
}

size_t QueryDarts::Insert(const std::vector<Node>& siblings) {
  if (error_ < 0 || siblings.empty()) return 0;
  // Codes are placed as unsigned offsets from the group's base.
  auto code_of = [](const Node& node) {
    return static_cast<size_t>(static_cast<uint32_t>(node.code));
  };
  const size_t first = code_of(siblings.front());
  const size_t last = code_of(siblings.back());
  // Stepping back by one makes the loop's ++pos start at first + 1 or later, so begin is at least
  // 1 and never gives the check value 0 that means free.
  size_t pos = std::max(first + 1, next_check_pos_) - 1;
  if (pos >= alloc_size_) Resize(pos + 1);
  size_t begin = 0;
  size_t occupied = 0;
  bool met_free = false;
  while (true) {
    ++pos;
    if (pos >= alloc_size_) Resize(pos + 1);
    if (array_[pos].check != 0) {
      ++occupied;
      continue;
    }
    if (!met_free) {
      next_check_pos_ = pos;
      met_free = true;
    }
    begin = pos - first;
    // The last code is the largest, so one test covers the whole group. With begin 4, last 3 and
    // no key placed yet, 8 units times 1.05 is cut to 8.
    if (begin + last >= alloc_size_) {
      const double grown = static_cast<double>(begin + last + 1) *
                           GrowthFactor(key_count_, progress_);
      Resize(static_cast<size_t>(grown));
    }
    // Two groups with one base would be indistinguishable, as check stores just the base, even if
    // their codes don't collide.
    if (used_[begin]) continue;
    bool clash = false;
    for (size_t i = 1; i < siblings.size() && !clash; ++i) {
      clash = array_[begin + code_of(siblings[i])].check != 0;
    }
    if (!clash) break;
  }
  // When the scan met almost nothing but occupied slots, later scans start beyond it. Free slots
  // passed over stay unused, which costs space but not correctness.
  if (static_cast<double>(occupied) / (pos - next_check_pos_ + 1) >= 0.95) {
    next_check_pos_ = pos;
  }
  used_[begin] = 1;
  size_ = std::max(size_, begin + last + 1);
  // The whole group is claimed before the recursion below, or a descendant could take a unit that
  // a later sibling needs.
  for (size_t i = 0; i < siblings.size(); ++i) {
    const size_t code = code_of(siblings[i]);
    array_[begin + code].check = static_cast<uint32_t>(begin);
    VLOG(4) << "Transition from " << begin << " to " << begin + code
            << ", i = " << i << ", sibling code = " << code
            << ", check = " << begin;
  }
  for (const Node& sibling : siblings) {
    const size_t code = code_of(sibling);
    std::vector<Node> children;
    if (Fetch(sibling, &children) == 0) {
      // Key 0 is stored as -1 and key 4 as -5, so a leaf's base is negative even for index 0 and
      // can't pass for a child offset.
      array_[begin + code].base = -static_cast<int32_t>(sibling.left) - 1;
      ++progress_;
      continue;
    }
    // Insert may reallocate array_, so its result is kept first and the unit is looked up by index
    // afterwards.
    const size_t base = Insert(children);
    array_[begin + code].base = static_cast<int32_t>(base);
    VLOG(4) << "Set base of index = " << begin + code << ", begin = " << begin
            << ", sibling code = " << code << ", base = " << base;
  }
  return begin;
}

size_t QueryDarts::Resize(size_t new_size) {
  CHECK(new_size > alloc_size_)
      << " Resize to a less size: " << new_size << " units, "
      << alloc_size_ << " allocated";
  VLOG(2) << "resize array_ to " << new_size
          << ", bytes = " << new_size * sizeof(Unit);
  VLOG(2) << "resize used_ to " << new_size << ", bytes = " << new_size;
  // The marks exist only during a build; a trie that was loaded has none.
  const size_t used_size = used_ ? alloc_size_ : 0;
  array_ = ResizeInternal(std::move(array_), alloc_size_, new_size, Unit{0, 0});
  used_ = ResizeInternal(std::move(used_), used_size, new_size, uint8_t{0});
  alloc_size_ = new_size;
  return new_size;
}

template <typename T>
QueryDarts::Array<T> QueryDarts::ResizeInternal(Array<T> old, size_t old_size,
                                                size_t new_size, T fill) {
  static_assert(std::is_trivially_copyable<T>::value, "copied as bytes");
  // calloc leaves untouched pages unmapped, which matters for the large
  // initial arrays of a build.
  Array<T> fresh(static_cast<T*>(std::calloc(new_size, sizeof(T))));
  CHECK(fresh != nullptr) << " Out of memory for " << new_size << " elements";
  const size_t kept = old ? std::min(old_size, new_size) : 0;
  if (kept > 0) std::memcpy(fresh.get(), old.get(), kept * sizeof(T));
  // Skipped for a zero fill, as in both calls from Resize, which leaves the pages beyond the
  // copied part untouched.
  if (!IsAllZeroBytes(fill)) {
    std::fill(fresh.get() + kept, fresh.get() + new_size, fill);
  }
  return fresh;
}

size_t QueryDarts::NonzeroSize() const {
  size_t count = 0;
  for (size_t i = 0; i < size_; ++i) count += array_[i].check != 0;
  return count;
}

bool QueryDarts::FuzzyMatch(const std::vector<int32_t>& ids, float threshold,
                            std::vector<ResultUnit>* results) const {
  results->clear();
  if (ids.empty() || size_ == 0) return false;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= names_.size()) return false;
  }
  std::deque<SearchUnit> queue;
  // The search starts below the root. expand is set for a symbol taken from the query and cleared
  // for a substitute, so no substitute is itself replaced.
  queue.push_back(
      {0, ids[0], 0.0f, static_cast<uint32_t>(array_[0].base), true});
  std::vector<std::pair<int32_t, float>> candidates;
  while (!queue.empty()) {
    const SearchUnit unit = queue.front();
    queue.pop_front();
    if (unit.expand && GetCandidates(unit, threshold, &candidates)) {
      // Substitutes share the position and node of the unit they replace, and the original
      // spelling is still followed below. Position grows with each step down, so the search ends
      // even if a damaged image contains a loop.
      for (const auto& [id, cost] : candidates) {
        VLOG(1) << "candidate : " << names_[id] << " " << cost;
        queue.push_back({unit.position, id, cost, unit.node, false});
      }
    }
    // Every index read is checked against the size, so a damaged image can
    // miss or give wrong hits but never reads outside the array.
    const int64_t t = static_cast<int64_t>(unit.node) + unit.code + 1;
    // An edge counts if the target's check names the base it was reached from. A base of -1 is
    // held as 4294967295, and the 64-bit sum keeps adding to it from wrapping round to 0.
    if (t < 0 || static_cast<uint64_t>(t) >= size_ ||
        array_[t].check != unit.node) {
      continue;
    }
    if (unit.position + 1 == ids.size()) {
      // Code 0 adds nothing to the base, so the key-end unit sits at p itself and has p as its
      // check. If it is missing, the query is a mere prefix of longer keys.
      const int32_t p = array_[t].base;
      if (p < 0 || static_cast<size_t>(p) >= size_) continue;
      const Unit& end = array_[p];
      if (end.check == static_cast<uint32_t>(p) && end.base < 0) {
        results->push_back({-static_cast<int64_t>(end.base) - 1, unit.cost});
      }
      continue;
    }
    queue.push_back({unit.position + 1, ids[unit.position + 1], unit.cost,
                     static_cast<uint32_t>(array_[t].base), true});
  }
  return !results->empty();
}

bool QueryDarts::FuzzyMatch(const std::string& pron, float threshold,
                            std::vector<ResultUnit>* results) const {
  std::vector<std::string> syllables;
  SplitStringToVector(pron, ' ', &syllables);
  std::vector<int32_t> ids;
  for (const std::string& syllable : syllables) {
    const auto it = symbols_->find(syllable);
    if (it == symbols_->end()) {
      VLOG(1) << "Pinyin not found : " << syllable << ", pron : " << pron;
      return false;
    }
    ids.push_back(it->second);
  }
  return FuzzyMatch(ids, threshold, results);
}

bool QueryDarts::GetCandidates(
    const SearchUnit& unit, float threshold,
    std::vector<std::pair<int32_t, float>>* candidates) const {
  candidates->clear();
  if (unit.code < 0 || static_cast<size_t>(unit.code) >= names_.size()) {
    return false;
  }
  const auto alternatives = fuzzy_map_->find(names_[unit.code]);
  if (alternatives == fuzzy_map_->end()) return false;
  for (const auto& [alternative, cost] : alternatives->second) {
    const auto symbol = symbols_->find(alternative);
    if (symbol == symbols_->end() || symbol->second < 0 ||
        static_cast<size_t>(symbol->second) >= names_.size()) {
      continue;
    }
    const float sum = unit.cost + cost;
    if (sum <= threshold) candidates->emplace_back(symbol->second, sum);
  }
  return !candidates->empty();
}

int QueryDarts::Save(const char* file, const char* mode, size_t) const {
  if (size_ == 0) return -1;
  FILE* fp = std::fopen(file, mode);
  if (fp == nullptr) {
    LOG("ERROR") << "Error open file : " << file;
    return -1;
  }
  bool ok = std::fwrite(array_.get(), sizeof(Unit), size_, fp) == size_;
  // fclose stands first so that it runs even after a short write, and its result counts because
  // buffered data may fail to reach the file just then.
  ok = std::fclose(fp) == 0 && ok;
  if (!ok) {
    LOG("ERROR") << "Error write out data." << " File : " << file;
    return -1;
  }
  return 0;
}

int QueryDarts::Load(const char* file, const char* mode, size_t offset,
                     size_t size) {
  QueryDartsFile fp(std::fopen(file, mode), &std::fclose);
  if (fp == nullptr) {
    LOG("ERROR") << "Error open file : " << file;
    return -1;
  }
  const long start = static_cast<long>(offset);
  if (std::fseek(fp.get(), start, SEEK_SET) != 0) {
    LOG("ERROR") << "Error feek to file head : " << file;
    return -1;
  }
  // The file's length bounds what may be asked for, before any allocation.
  long end = -1;
  if (std::fseek(fp.get(), 0, SEEK_END) != 0 ||
      (end = std::ftell(fp.get())) < 0) {
    LOG("ERROR") << "Error fseek to file end : " << file;
    return -1;
  }
  if (std::fseek(fp.get(), start, SEEK_SET) != 0) {
    LOG("ERROR") << "Error fseek to file head : " << file;
    return -1;
  }
  // The whole length is taken, not what is left after offset: for 72 bytes and offset 8 that asks
  // for 9 units where 8 remain, and the load fails below.
  if (size == 0) size = static_cast<size_t>(end);
  const size_t units = size / sizeof(Unit);
  const uint64_t available =
      static_cast<uint64_t>(end) > offset ? static_cast<uint64_t>(end) - offset
                                          : 0;
  if (units > available / sizeof(Unit)) {
    LOG("ERROR") << "Error read data." << " File : " << file << " holds "
                 << available << " bytes after offset " << offset << ", "
                 << units << " units asked for";
    return -1;
  }
  if (units == 0) {
    LOG("ERROR") << "Query darts image holds no unit : " << file;
    return -1;
  }
  Array<Unit> fresh(static_cast<Unit*>(std::calloc(units, sizeof(Unit))));
  if (fresh == nullptr ||
      std::fread(fresh.get(), sizeof(Unit), units, fp.get()) != units) {
    LOG("ERROR") << "Error read data." << " File : " << file;
    return -1;
  }
  // FuzzyMatch starts from this unit. The links between the others aren't checked here, which is
  // why the search tests its own indexes.
  if (fresh[0].base != 1 || fresh[0].check != 0) {
    LOG("ERROR") << "Query darts image does not begin with the root unit "
                 << "(base 1, check 0) : " << file;
    return -1;
  }
  array_ = std::move(fresh);
  size_ = units;
  alloc_size_ = units;
  return 0;
}

}  // namespace zelvar
