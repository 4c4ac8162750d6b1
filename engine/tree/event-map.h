// Event maps: the decision trees of the acoustic model. A tree of nodes maps
// an event (key/value pairs sorted by key, such as "the phone at window
// position 0 is 12, the pdf class is 1") to an integer answer, the pdf id.
// Leaves are ConstantEventMap; TableEventMap indexes its children by one
// key's value; SplitEventMap asks whether one key's value is in a set.
//
//   std::unique_ptr<EventMap> tree(EventMap::Read(is, binary));
//   EventAnswerType pdf;
//   if (tree->Map({{-1, pdf_class}, {0, left}, {1, phone}}, &pdf)) ...
//
// Every function returning an EventMap* hands a new tree to the caller, who
// owns it; nodes own their children.
#ifndef ENGINE_TREE_EVENT_MAP_H_
#define ENGINE_TREE_EVENT_MAP_H_

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/const-integer-set.h"

namespace kaldi {

typedef int32_t EventKeyType;
typedef int32_t EventValueType;
typedef int32_t EventAnswerType;
// Pairs sorted by strictly increasing key.
typedef std::vector<std::pair<EventKeyType, EventValueType>> EventType;

class EventMap {
 public:
  // Accepts every event; callers keep events sorted.
  static void Check(const EventType& event) {}
  // Binary search of the sorted event for `key`.
  static bool Lookup(const EventType& event, EventKeyType key,
                     EventValueType* ans);

  // The answer of the event; false (answer -1 for tables) when the tree
  // cannot answer it.
  virtual bool Map(const EventType& event, EventAnswerType* ans) const = 0;
  // Appends every answer reachable when the keys absent from the event may
  // take any value.
  virtual void MultiMap(const EventType& event,
                        std::vector<EventAnswerType>* ans) const = 0;
  // The direct children, null table entries left out.
  virtual void GetChildren(std::vector<EventMap*>* out) const = 0;
  // A copy in which every leaf with answer a is replaced by a copy of
  // new_leaves[a] where that entry exists and is not null.
  virtual EventMap* Copy(const std::vector<EventMap*>& new_leaves) const = 0;
  // A copy in which the values tested for the keys in keys_to_map are
  // replaced by their images in value_map.
  virtual EventMap* MapValues(
      const std::unordered_set<EventKeyType>& keys_to_map,
      const std::unordered_map<EventValueType, EventValueType>& value_map)
      const = 0;
  // A copy without the leaves whose answer is -1; null when nothing is left.
  virtual EventMap* Prune() const = 0;
  // The largest answer of MultiMap of the empty event; warns and gives the
  // smallest 32-bit value when there is none.
  virtual EventAnswerType MaxResult() const;
  virtual void Write(std::ostream& os, bool binary) = 0;
  virtual ~EventMap() = default;

  EventMap* Copy() const { return Copy(std::vector<EventMap*>()); }
  // Writes "NULL" for a null tree.
  static void Write(std::ostream& os, bool binary, EventMap* emap);
  // A tree in the token form, or null for "NULL". A malformed token ends
  // the process (FATAL line); other malformed input raises a toolkit error.
  static EventMap* Read(std::istream& is, bool binary);
};

class ConstantEventMap : public EventMap {
 public:
  explicit ConstantEventMap(EventAnswerType answer) : leaf_answer_(answer) {}

  bool Map(const EventType& event, EventAnswerType* ans) const override;
  void MultiMap(const EventType& event,
                std::vector<EventAnswerType>* ans) const override;
  void GetChildren(std::vector<EventMap*>* out) const override;
  EventMap* Copy(const std::vector<EventMap*>& new_leaves) const override;
  EventMap* MapValues(const std::unordered_set<EventKeyType>& keys_to_map,
                      const std::unordered_map<EventValueType, EventValueType>&
                          value_map) const override;
  EventMap* Prune() const override;
  void Write(std::ostream& os, bool binary) override;
  using EventMap::Copy;
  using EventMap::Write;

  static ConstantEventMap* Read(std::istream& is, bool binary);

 private:
  EventAnswerType leaf_answer_;
};

class TableEventMap : public EventMap {
 public:
  // Takes ownership of the entries (null entries allowed).
  TableEventMap(EventKeyType key, const std::vector<EventMap*>& table);
  // Each child at its value, null elsewhere; takes ownership of the
  // children. A negative value raises a toolkit error (the children are
  // deleted).
  TableEventMap(EventKeyType key,
                const std::map<EventValueType, EventMap*>& map_in);
  // The same with a new leaf for each answer.
  TableEventMap(EventKeyType key,
                const std::map<EventValueType, EventAnswerType>& map_in);

  bool Map(const EventType& event, EventAnswerType* ans) const override;
  void MultiMap(const EventType& event,
                std::vector<EventAnswerType>* ans) const override;
  void GetChildren(std::vector<EventMap*>* out) const override;
  EventMap* Copy(const std::vector<EventMap*>& new_leaves) const override;
  EventMap* MapValues(const std::unordered_set<EventKeyType>& keys_to_map,
                      const std::unordered_map<EventValueType, EventValueType>&
                          value_map) const override;
  EventMap* Prune() const override;
  void Write(std::ostream& os, bool binary) override;
  using EventMap::Copy;
  using EventMap::Write;

  static TableEventMap* Read(std::istream& is, bool binary);

 private:
  explicit TableEventMap(EventKeyType key) : table_key_(key) {}

  EventKeyType table_key_;
  std::vector<std::unique_ptr<EventMap>> children_;
};

class SplitEventMap : public EventMap {
 public:
  // Takes ownership of both children, which must not be null.
  SplitEventMap(EventKeyType key,
                const std::vector<EventValueType>& member_values,
                EventMap* in_child, EventMap* out_child);

  bool Map(const EventType& event, EventAnswerType* ans) const override;
  void MultiMap(const EventType& event,
                std::vector<EventAnswerType>* ans) const override;
  void GetChildren(std::vector<EventMap*>* out) const override;
  EventMap* Copy(const std::vector<EventMap*>& new_leaves) const override;
  EventMap* MapValues(const std::unordered_set<EventKeyType>& keys_to_map,
                      const std::unordered_map<EventValueType, EventValueType>&
                          value_map) const override;
  EventMap* Prune() const override;
  void Write(std::ostream& os, bool binary) override;
  using EventMap::Copy;
  using EventMap::Write;

  static SplitEventMap* Read(std::istream& is, bool binary);

 private:
  // The child that the value chooses.
  const EventMap& ChildFor(EventValueType value) const {
    return member_values_.count(value) ? *in_child_ : *out_child_;
  }

  EventKeyType split_key_;
  ConstIntegerSet<EventValueType> member_values_;
  std::unique_ptr<EventMap> in_child_;
  std::unique_ptr<EventMap> out_child_;
};

// Hash of an event: h = (h + key + 47087 * value) * 1321 over the pairs, in
// unsigned 64-bit arithmetic.
struct EventMapVectorHash {
  size_t operator()(const EventType& event) const;
};

// "k:v k:v ..." ("" for the empty event).
std::string EventTypeToString(const EventType& event);

// The token form of an event: "EV", the pair count, the keys and values.
void WriteEventType(std::ostream& os, bool binary, const EventType& event);
void ReadEventType(std::istream& is, bool binary, EventType* event);

// Numbers the nodes of a tree whose leaves are the answers 0 .. L-1: the
// leaves keep their answers, the other nodes follow with the root last.
// *parents gets each node's parent (the root its own number). False, with a
// warning for repeated or missing answers, when the leaves are not 0 .. L-1.
bool GetTreeStructure(const EventMap& map, int32_t* num_leaves,
                      std::vector<int32_t>* parents);

}  // namespace kaldi

#endif  // ENGINE_TREE_EVENT_MAP_H_
