// A sorted singly linked list with a sentinel head, used by the arena
// planner as its free list of [begin, end) intervals. Values stay in
// ascending order; a new value goes after the values equal to it. Callers
// keep the node handles Insert returns and hand them back to Remove.
#ifndef NIMRA_UTILS_LINKED_LIST_H_
#define NIMRA_UTILS_LINKED_LIST_H_

#include <cstdint>
#include <utility>

namespace zelvar {
namespace nimra {
namespace utils {

template <typename T>
class LinkedList {
 public:
  struct Node {
    Node* next;
    T value;
  };

  LinkedList() : head_(new Node{nullptr, T()}) {}
  // Frees every node, the head included.
  virtual ~LinkedList() {
    while (head_ != nullptr) {
      Node* next = head_->next;
      delete head_;
      head_ = next;
    }
  }
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  // Links a new node before the first node whose value is greater than
  // `value` and returns it.
  virtual Node* Insert(const T& value) {
    Node* prev = head_;
    while (prev->next != nullptr && !(value < prev->next->value)) {
      prev = prev->next;
    }
    prev->next = new Node{prev->next, value};
    return prev->next;
  }

  // Unlinks and frees `node`; false (and nothing changed) for a null node,
  // the head, or a node that is not in this list.
  virtual bool Remove(Node* node) {
    if (node == nullptr) return false;
    for (Node* prev = head_; prev->next != nullptr; prev = prev->next) {
      if (prev->next == node) {
        prev->next = node->next;
        delete node;
        return true;
      }
    }
    return false;
  }

  // The sentinel; the first value is head()->next.
  Node* head() const { return head_; }
  bool empty() const { return head_->next == nullptr; }

 private:
  Node* head_;
};

// The planner's instance: free intervals of arena offsets.
using IntervalList = LinkedList<std::pair<int32_t, int32_t>>;

}  // namespace utils
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_UTILS_LINKED_LIST_H_
