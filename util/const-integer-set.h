// A constant set of integers with fast membership tests: a range test when
// the members are contiguous, a bitmap when it takes fewer bits than the
// members themselves, a binary search otherwise.
//
//   ConstIntegerSet<int> disambig(symbols);
//   if (disambig.count(label)) ...
#ifndef UTIL_CONST_INTEGER_SET_H_
#define UTIL_CONST_INTEGER_SET_H_

#include <cstdint>
#include <vector>

namespace kaldi {

// Instanced for int and unsigned short.
template <class I>
class ConstIntegerSet {
 public:
  ConstIntegerSet() { InitInternal(); }
  explicit ConstIntegerSet(const std::vector<I>& input);
  ConstIntegerSet(const ConstIntegerSet& other);
  ConstIntegerSet& operator=(const ConstIntegerSet& other);

  // 1 when i is a member, else 0.
  int32_t count(I i) const;

  // The members, ascending, without repeats.
  const std::vector<I>& members() const { return slow_set_; }

 private:
  // Chooses the lookup form for the members in slow_set_.
  void InitInternal();

  I lowest_member_;
  I highest_member_;
  bool contiguous_;
  bool quick_;
  std::vector<bool> quick_set_;  // bit k: lowest_member_ + k is a member
  std::vector<I> slow_set_;
};

}  // namespace kaldi

#endif  // UTIL_CONST_INTEGER_SET_H_
