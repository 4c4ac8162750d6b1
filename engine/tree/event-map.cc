/*
 * Implements a decision tree that turns an event, a list of (key, value) pairs sorted by key, into
 * an integer answer. Constant nodes hold the answers, table nodes pick a child by using a key's
 * value as an index, and split nodes pick one of two children by set membership. Map follows a
 * single path and fails where it cannot choose, while MultiMap follows both or all branches
 * wherever the key is unset. Copy, MapValues and Prune build new trees bottom-up and leave the
 * source as it was. Parents own their children, and a null child is legal in a table but not in a
 * split.
 */
#include "engine/tree/event-map.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/kaldi-utils.h"

namespace kaldi {

// Binary search, so the event must be sorted by key; an unsorted one can miss a key that is
// present. *ans is left alone when the key is absent. In the event (-1,1) (0,0) (1,2), key 1 gives
// 2.
bool EventMap::Lookup(const EventType& event, EventKeyType key,
                      EventValueType* ans) {
  const auto it =
      std::lower_bound(event.begin(), event.end(), key,
                       [](const std::pair<EventKeyType, EventValueType>& pair,
                          EventKeyType k) { return pair.first < k; });
  if (it == event.end() || it->first != key) return false;
  *ans = it->second;
  return true;
}

// With an empty event no key is set, so MultiMap descends into every branch and collects the
// answers of the whole tree.
EventAnswerType EventMap::MaxResult() const {
  std::vector<EventAnswerType> answers;
  MultiMap(EventType(), &answers);
  if (answers.empty()) {
    KALDI_WARN << "EventMap::MaxResult(), empty result";
    // A tree without leaves gives the smallest integer, so callers must expect a negative result
    // before they add 1 or use it as a size.
    return std::numeric_limits<EventAnswerType>::min();
  }
  return *std::max_element(answers.begin(), answers.end());
}

// Writes a null child as a token of its own, which keeps the later entries of a table at their
// positions.
void EventMap::Write(std::ostream& os, bool binary, EventMap* emap) {
  if (emap == nullptr) {
    WriteToken(os, binary, "NULL");
  } else {
    emap->Write(os, binary);
  }
}

// Chooses the node type by looking at the first letter of the next token without consuming it,
// since the reader of that type expects the full token. The caller owns the result. A null result
// stands for a written "NULL" and is not a failure; bad input raises an error.
EventMap* EventMap::Read(std::istream& is, bool binary) {
  const int c = Peek(is, binary);
  switch (c) {
    case 'C':
      return ConstantEventMap::Read(is, binary);
    case 'T':
      return TableEventMap::Read(is, binary);
    case 'S':
      return SplitEventMap::Read(is, binary);
    case 'N':
      ExpectToken(is, binary, "NULL");
      return nullptr;
    default:
      KALDI_ERR << "EventMap::read, was not expecting character "
                << CharToString(static_cast<char>(c)) << ", at file position "
                << is.tellg();
  }
  return nullptr;  // not reached
}

// ---- ConstantEventMap ----

bool ConstantEventMap::Map(const EventType& event, EventAnswerType* ans) const {
  *ans = leaf_answer_;
  // A leaf answers whatever the event holds, even an empty one; GetTreeStructure uses this to read
  // a leaf's number.
  return true;
}

// Appends without clearing, so that one vector can gather the answers of many branches. Answers
// shared by several leaves appear repeatedly.
void ConstantEventMap::MultiMap(const EventType& event,
                                std::vector<EventAnswerType>* ans) const {
  ans->push_back(leaf_answer_);
}

// The empty list is what IsLeaf goes by.
void ConstantEventMap::GetChildren(std::vector<EventMap*>* out) const {
  out->clear();
}

// new_leaves is indexed by answer: a leaf with answer 2 is replaced by a copy of new_leaves[2]
// when that entry exists and is not null. Other leaves, negative ones included, are copied as they
// are. The sign is tested before the cast, which would turn -1 into a huge index.
EventMap* ConstantEventMap::Copy(
    const std::vector<EventMap*>& new_leaves) const {
  if (leaf_answer_ >= 0 &&
      static_cast<size_t>(leaf_answer_) < new_leaves.size() &&
      new_leaves[leaf_answer_] != nullptr) {
    // The replacement is copied, not adopted, so new_leaves stays with the caller and one entry
    // can serve several leaves.
    return new_leaves[leaf_answer_]->Copy();
  }
  return new ConstantEventMap(leaf_answer_);
}

// Answers are not event values, so a leaf comes through unchanged.
EventMap* ConstantEventMap::MapValues(
    const std::unordered_set<EventKeyType>& keys_to_map,
    const std::unordered_map<EventValueType, EventValueType>& value_map) const {
  return new ConstantEventMap(leaf_answer_);
}

// Answer -1 marks a leaf for removal. Null tells the parent to drop this child.
EventMap* ConstantEventMap::Prune() const {
  return leaf_answer_ == -1 ? nullptr : new ConstantEventMap(leaf_answer_);
}

void ConstantEventMap::Write(std::ostream& os, bool binary) {
  WriteToken(os, binary, "CE");
  WriteBasicType(os, binary, leaf_answer_);
}

ConstantEventMap* ConstantEventMap::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "CE");
  EventAnswerType answer = 0;
  ReadBasicType(is, binary, &answer);
  return new ConstantEventMap(answer);
}

// ---- TableEventMap ----

TableEventMap::TableEventMap(EventKeyType key,
                             const std::vector<EventMap*>& table)
    : table_key_(key) {
  // Takes ownership of the pointers. Null entries are kept, because the position in the table is
  // the value that selects the child.
  children_.reserve(table.size());
  for (EventMap* child : table) children_.emplace_back(child);
}

TableEventMap::TableEventMap(EventKeyType key,
                             const std::map<EventValueType, EventMap*>& map_in)
    : table_key_(key) {
  // Owned from here on, so that an error below deletes them.
  std::vector<std::unique_ptr<EventMap>> owned;
  for (const auto& entry : map_in) owned.emplace_back(entry.second);
  if (map_in.empty()) return;
  // The map is ordered, so its first key is the smallest and checking it covers the others.
  if (map_in.begin()->first < 0) {
    KALDI_ERR << "TableEventMap: negative value " << map_in.begin()->first
              << " cannot index the table of key " << key;
  }
  // The largest value sets the size, and values missing from the map stay null: {1: a, 3: b} gives
  // four entries with 0 and 2 empty.
  children_.resize(static_cast<size_t>(map_in.rbegin()->first) + 1);
  // `owned` was filled in map order, so walking the map again pairs the i-th pointer with its
  // value.
  size_t i = 0;
  for (const auto& entry : map_in)
    children_[entry.first] = std::move(owned[i++]);
}

TableEventMap::TableEventMap(
    EventKeyType key, const std::map<EventValueType, EventAnswerType>& map_in)
    : table_key_(key) {
  // An empty map leaves a table without entries, and begin() and rbegin() below need at least one.
  if (map_in.empty()) return;
  if (map_in.begin()->first < 0) {
    KALDI_ERR << "TableEventMap: negative value " << map_in.begin()->first
              << " cannot index the table of key " << key;
  }
  children_.resize(static_cast<size_t>(map_in.rbegin()->first) + 1);
  for (const auto& entry : map_in) {
    children_[entry.first] = std::make_unique<ConstantEventMap>(entry.second);
  }
}

// Fails when the event lacks the key, the value lies outside the table or the entry is null. A
// failure deeper down passes up unchanged, so callers should go by the return value and not by
// *ans.
bool TableEventMap::Map(const EventType& event, EventAnswerType* ans) const {
  *ans = -1;
  EventValueType value = 0;
  if (!Lookup(event, table_key_, &value) || value < 0 ||
      static_cast<size_t>(value) >= children_.size() ||
      children_[value] == nullptr) {
    return false;
  }
  return children_[value]->Map(event, ans);
}

// A set key narrows the search to one child. An unset key leaves every non-null child possible,
// and their answers are appended in table order.
void TableEventMap::MultiMap(const EventType& event,
                             std::vector<EventAnswerType>* ans) const {
  EventValueType value = 0;
  if (Lookup(event, table_key_, &value)) {
    if (value >= 0 && static_cast<size_t>(value) < children_.size() &&
        children_[value] != nullptr) {
      children_[value]->MultiMap(event, ans);
    }
    // A value that is set but has no entry adds nothing. Falling through to the loop would report
    // answers that the event cannot reach.
    return;
  }
  for (const auto& child : children_) {
    if (child != nullptr) child->MultiMap(event, ans);
  }
}

// Null entries are skipped, so an index in *out is not the key's value. The table keeps ownership
// of the pointers.
void TableEventMap::GetChildren(std::vector<EventMap*>* out) const {
  out->clear();
  for (const auto& child : children_) {
    if (child != nullptr) out->push_back(child.get());
  }
}

EventMap* TableEventMap::Copy(const std::vector<EventMap*>& new_leaves) const {
  std::unique_ptr<TableEventMap> copy(new TableEventMap(table_key_));
  // Sizes the copy first so that null entries, trailing ones too, keep their places.
  copy->children_.resize(children_.size());
  for (size_t v = 0; v < children_.size(); ++v) {
    if (children_[v] != nullptr) {
      copy->children_[v].reset(children_[v]->Copy(new_leaves));
    }
  }
  return copy.release();
}

// Renames the values of the chosen keys throughout the tree. If this table's key is among them,
// entry 2 moves to entry 5 under a map 2 -> 5 and the new table grows to six entries. Otherwise
// the entries stay where they are.
EventMap* TableEventMap::MapValues(
    const std::unordered_set<EventKeyType>& keys_to_map,
    const std::unordered_map<EventValueType, EventValueType>& value_map) const {
  const bool map_key = keys_to_map.count(table_key_) != 0;
  std::unique_ptr<TableEventMap> mapped(new TableEventMap(table_key_));
  for (size_t v = 0; v < children_.size(); ++v) {
    // An empty entry needs no image, so value_map may leave out values that the table does not
    // use.
    if (children_[v] == nullptr) continue;
    EventValueType position = static_cast<EventValueType>(v);
    if (map_key) {
      const auto it = value_map.find(position);
      if (it == value_map.end()) {
        KALDI_ERR << "Could not map value " << position << " for key "
                  << table_key_;
      }
      // The image becomes a table position.
      if (it->second < 0) {
        KALDI_ERR << "Value " << position << " for key " << table_key_
                  << " maps to the negative value " << it->second
                  << ", which cannot index a table";
      }
      position = it->second;
    }
    // Grows on demand, as images may arrive in any order and lie beyond the old size.
    if (static_cast<size_t>(position) >= mapped->children_.size()) {
      mapped->children_.resize(static_cast<size_t>(position) + 1);
    }
    // Two children on one position would have to be merged into a single subtree, so a map that is
    // not one-to-one on the used values is an error here.
    if (mapped->children_[position] != nullptr) {
      KALDI_ERR << "Multiple values map to the same point: this code cannot "
                << "handle this case.";
    }
    mapped->children_[position].reset(
        children_[v]->MapValues(keys_to_map, value_map));
  }
  return mapped.release();
}

// Removes the leaves marked -1 and returns null when nothing is left, so that the parent drops
// this table as well.
EventMap* TableEventMap::Prune() const {
  std::unique_ptr<TableEventMap> pruned(new TableEventMap(table_key_));
  for (size_t v = 0; v < children_.size(); ++v) {
    if (children_[v] == nullptr) continue;
    std::unique_ptr<EventMap> child(children_[v]->Prune());
    if (child == nullptr) continue;
    // Resizing just for survivors trims the empty tail while inner gaps remain null. Leaves 0, -1,
    // 4, -1 become a table of three entries with entry 1 empty.
    pruned->children_.resize(v + 1);
    pruned->children_[v] = std::move(child);
  }
  if (pruned->children_.empty()) return nullptr;
  return pruned.release();
}

void TableEventMap::Write(std::ostream& os, bool binary) {
  WriteToken(os, binary, "TE");
  WriteBasicType(os, binary, table_key_);
  WriteBasicType(os, binary, static_cast<uint32_t>(children_.size()));
  WriteToken(os, binary, "(");
  // Uses the static Write, which can take the null entries.
  for (const auto& child : children_) EventMap::Write(os, binary, child.get());
  WriteToken(os, binary, ")");
  if (!binary) os << '\n';
  if (os.fail()) {
    KALDI_ERR << "TableEventMap::Write(), could not write to stream.";
  }
}

TableEventMap* TableEventMap::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "TE");
  EventKeyType key = 0;
  ReadBasicType(is, binary, &key);
  uint32_t size = 0;
  ReadBasicType(is, binary, &size);
  // Held by a smart pointer so that the children already read are freed if a later entry raises an
  // error.
  std::unique_ptr<TableEventMap> table(new TableEventMap(key));
  ExpectToken(is, binary, "(");
  // Entry by entry: a size larger than the stream fails on the short read.
  for (uint32_t i = 0; i < size; ++i) {
    table->children_.emplace_back(EventMap::Read(is, binary));
  }
  ExpectToken(is, binary, ")");
  return table.release();
}

// ---- SplitEventMap ----

SplitEventMap::SplitEventMap(EventKeyType key,
                             const std::vector<EventValueType>& member_values,
                             EventMap* in_child, EventMap* out_child)
    : split_key_(key),
      member_values_(member_values),
      in_child_(in_child),
      out_child_(out_child) {}

// Without the key there is no basis for choosing a side, so the lookup fails and *ans is not
// written.
bool SplitEventMap::Map(const EventType& event, EventAnswerType* ans) const {
  EventValueType value = 0;
  if (!Lookup(event, split_key_, &value)) return false;
  return ChildFor(value).Map(event, ans);
}

void SplitEventMap::MultiMap(const EventType& event,
                             std::vector<EventAnswerType>* ans) const {
  EventValueType value = 0;
  if (Lookup(event, split_key_, &value)) {
    ChildFor(value).MultiMap(event, ans);
  } else {
    // Both sides remain possible, the in side first. Neither pointer is tested, as a split must
    // have two children.
    in_child_->MultiMap(event, ans);
    out_child_->MultiMap(event, ans);
  }
}

// The in child comes before the out child, an order that decides how GetTreeStructure numbers the
// nodes below.
void SplitEventMap::GetChildren(std::vector<EventMap*>* out) const {
  out->clear();
  out->push_back(in_child_.get());
  out->push_back(out_child_.get());
}

EventMap* SplitEventMap::Copy(const std::vector<EventMap*>& new_leaves) const {
  // Each copy has an owner before the next step, so an error in the second does not leak the
  // first.
  std::unique_ptr<EventMap> in_copy(in_child_->Copy(new_leaves));
  std::unique_ptr<EventMap> out_copy(out_child_->Copy(new_leaves));
  return new SplitEventMap(split_key_, member_values_.members(),
                           in_copy.release(), out_copy.release());
}

// Maps both subtrees, then the member set if this split's key is among the keys. Unlike in a
// table, several members may share an image: members 1 and 2 under 1 -> 5, 2 -> 5 become the set
// {5}. A member missing from the map is an error.
EventMap* SplitEventMap::MapValues(
    const std::unordered_set<EventKeyType>& keys_to_map,
    const std::unordered_map<EventValueType, EventValueType>& value_map) const {
  std::unique_ptr<EventMap> in_mapped(
      in_child_->MapValues(keys_to_map, value_map));
  std::unique_ptr<EventMap> out_mapped(
      out_child_->MapValues(keys_to_map, value_map));
  std::vector<EventValueType> members = member_values_.members();
  if (keys_to_map.count(split_key_) != 0) {
    for (EventValueType& value : members) {
      const auto it = value_map.find(value);
      if (it == value_map.end()) {
        KALDI_ERR << "Value " << value << ", for key " << split_key_
                  << ", cannot be mapped.";
      }
      value = it->second;
    }
    // The set's constructor sorts and removes repeats.
  }
  return new SplitEventMap(split_key_, members, in_mapped.release(),
                           out_mapped.release());
}

// When one side vanishes, the split gives way to the other side, so events that used to go to the
// removed side now get the survivor's answers. Members [1] with the children -1 and 4 prune to the
// bare leaf 4. If both vanish, the result is null.
EventMap* SplitEventMap::Prune() const {
  std::unique_ptr<EventMap> in_pruned(in_child_->Prune());
  std::unique_ptr<EventMap> out_pruned(out_child_->Prune());
  if (in_pruned == nullptr) return out_pruned.release();
  if (out_pruned == nullptr) return in_pruned.release();
  return new SplitEventMap(split_key_, member_values_.members(),
                           in_pruned.release(), out_pruned.release());
}

void SplitEventMap::Write(std::ostream& os, bool binary) {
  WriteToken(os, binary, "SE");
  WriteBasicType(os, binary, split_key_);
  WriteIntegerVector(os, binary, member_values_.members());
  WriteToken(os, binary, "{");
  EventMap::Write(os, binary, in_child_.get());
  EventMap::Write(os, binary, out_child_.get());
  WriteToken(os, binary, "}");
  if (!binary) os << '\n';
  if (os.fail()) {
    KALDI_ERR << "SplitEventMap::Write(), could not write to stream.";
  }
}

SplitEventMap* SplitEventMap::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "SE");
  EventKeyType key = 0;
  ReadBasicType(is, binary, &key);
  std::vector<EventValueType> members;
  ReadIntegerVector(is, binary, &members);
  ExpectToken(is, binary, "{");
  std::unique_ptr<EventMap> in_child(EventMap::Read(is, binary));
  std::unique_ptr<EventMap> out_child(EventMap::Read(is, binary));
  // EventMap::Read returns null for "NULL", which a table accepts. Here it must be refused,
  // because the other methods dereference both children without a test.
  if (in_child == nullptr || out_child == nullptr) {
    KALDI_ERR << "SplitEventMap::Read, NULL pointers.";
  }
  ExpectToken(is, binary, "}");
  return new SplitEventMap(key, members, in_child.release(),
                           out_child.release());
}

// ---- Events ----

size_t EventMapVectorHash::operator()(const EventType& event) const {
  // Unsigned arithmetic wraps on overflow by definition. An empty event hashes to 0.
  uint64_t h = 0;
  for (const auto& pair : event) {
    // Widening through int64_t extends the sign, so negative keys such as -1 convert in a defined
    // way.
    const uint64_t key =
        static_cast<uint64_t>(static_cast<int64_t>(pair.first));
    const uint64_t value =
        static_cast<uint64_t>(static_cast<int64_t>(pair.second));
    // Multiplying after each pair makes the result depend on the order of the pairs. The single
    // pair (0,1) gives (0 + 0 + 47087) * 1321 = 62201927.
    h = (h + key + 47087 * value) * 1321;
  }
  return static_cast<size_t>(h);
}

// Pairs are joined by spaces, without a trailing one: phone 3 at key 0 and 2 at key 1 give "0:3
// 1:2".
std::string EventTypeToString(const EventType& event) {
  std::ostringstream ss;
  for (size_t i = 0; i < event.size(); ++i) {
    if (i > 0) ss << ' ';
    ss << event[i].first << ':' << event[i].second;
  }
  return ss.str();
}

// The count goes first, since ReadEventType has no other way to know where the pairs end.
void WriteEventType(std::ostream& os, bool binary, const EventType& event) {
  WriteToken(os, binary, "EV");
  WriteBasicType(os, binary, static_cast<uint32_t>(event.size()));
  for (const auto& pair : event) {
    WriteBasicType(os, binary, pair.first);
    WriteBasicType(os, binary, pair.second);
  }
  if (!binary) os << '\n';
}

// Replaces the old contents of *event. Pairs keep their stream order, so the sorting by key that
// Lookup relies on must already hold in the input.
void ReadEventType(std::istream& is, bool binary, EventType* event) {
  ExpectToken(is, binary, "EV");
  uint32_t size = 0;
  ReadBasicType(is, binary, &size);
  event->clear();
  // Pair by pair: a size larger than the stream fails on the short read.
  for (uint32_t i = 0; i < size; ++i) {
    std::pair<EventKeyType, EventValueType> pair;
    ReadBasicType(is, binary, &pair.first);
    ReadBasicType(is, binary, &pair.second);
    event->push_back(pair);
  }
}

// ---- Tree structure ----

namespace {

// A table without any non-null entry also counts as a leaf here. Its Map then fails, which makes
// GetTreeStructure reject the tree.
bool IsLeaf(const EventMap& node) {
  std::vector<EventMap*> children;
  node.GetChildren(&children);
  return children.empty();
}

}  // namespace

// Flattens the tree into a parent array. The leaves must answer 0 to L-1, each once, and keep
// those numbers; the N non-leaves follow, with the root last and as its own parent. A root with
// leaf 0 and an inner node over leaves 1 and 2 has L = 3 and N = 2: the inner node is 3, the root
// 4, and *parents is {4, 3, 3, 4, 4}. On false neither output has been touched.
bool GetTreeStructure(const EventMap& map, int32_t* num_leaves,
                      std::vector<int32_t>* parents) {
  // A tree that is a lone leaf has no non-leaf to number, so node 0 is both leaf and root, and its
  // answer must be 0.
  if (IsLeaf(map)) {
    EventAnswerType answer = 0;
    if (!map.Map(EventType(), &answer) || answer != 0) return false;
    *num_leaves = 1;
    parents->assign(1, 0);
    return true;
  }
  // Non-leaves in discovery order with the index of each one's parent among
  // them; leaves by answer with the index of their parent.
  std::vector<const EventMap*> nonleaves = {&map};
  // The root is entered as its own parent, which the final numbering carries over.
  std::vector<size_t> nonleaf_parent = {0};
  std::vector<int64_t> leaf_parent;  // -1 while no leaf has the answer
  std::vector<size_t> stack = {0};
  while (!stack.empty()) {
    const size_t node = stack.back();
    stack.pop_back();
    std::vector<EventMap*> children;
    nonleaves[node]->GetChildren(&children);
    for (const EventMap* child : children) {
      if (IsLeaf(*child)) {
        EventAnswerType answer = 0;
        if (!child->Map(EventType(), &answer) || answer < 0) return false;
        // Leaves turn up in any order, so the array grows to fit the largest answer so far and the
        // gaps are filled with -1.
        if (static_cast<size_t>(answer) >= leaf_parent.size()) {
          leaf_parent.resize(static_cast<size_t>(answer) + 1, -1);
        }
        // A second leaf with the same answer would need two parents, which a single array entry
        // cannot hold.
        if (leaf_parent[answer] != -1) {
          KALDI_WARN << "Repeated leaf! Did you suppress leaf clustering when "
                        "building the tree?";
          return false;
        }
        leaf_parent[answer] = static_cast<int64_t>(node);
      } else {
        nonleaves.push_back(child);
        nonleaf_parent.push_back(node);
        // A node is appended after its parent and so has the larger index. As the numbering runs
        // backwards, a parent always ends up with a higher number than its children.
        stack.push_back(nonleaves.size() - 1);
      }
    }
  }
  // A slot still at -1 is a skipped answer: leaves 0 and 2 alone leave slot 1 empty, and the tree
  // is rejected.
  for (int64_t parent : leaf_parent) {
    if (parent == -1) {
      KALDI_WARN << "non-consecutively numbered leaves";
      return false;
    }
  }
  const int32_t num_l = static_cast<int32_t>(leaf_parent.size());
  const int32_t num_n = static_cast<int32_t>(nonleaves.size());
  // The k-th non-leaf found (the root first) is numbered L + N - 1 - k.
  auto number = [&](size_t k) {
    return num_l + num_n - 1 - static_cast<int32_t>(k);
  };
  *num_leaves = num_l;
  // All checks have passed by now, so the outputs are written in full.
  parents->assign(num_l + num_n, 0);
  for (int32_t leaf = 0; leaf < num_l; ++leaf) {
    (*parents)[leaf] = number(static_cast<size_t>(leaf_parent[leaf]));
  }
  for (size_t k = 0; k < nonleaves.size(); ++k) {
    (*parents)[number(k)] = number(nonleaf_parent[k]);
  }
  return true;
}

}  // namespace kaldi
