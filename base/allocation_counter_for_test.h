// Replaces the program's global allocation functions with ones that count
// every operator new (plain, array, nothrow and aligned forms) in
// zelvar::test_support::g_allocations. Include it in exactly one source file
// of a program (a STANDALONE test, a benchmark, or one test file of a
// directory's test program: the count then covers the whole program).
#ifndef BASE_ALLOCATION_COUNTER_FOR_TEST_H_
#define BASE_ALLOCATION_COUNTER_FOR_TEST_H_

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zelvar {
namespace test_support {

// Every heap allocation of the program so far, counted.
inline std::atomic<long long> g_allocations{0};

// The allocations made while `body` runs (by any thread).
template <typename F>
long long AllocationsOf(F&& body) {
  const long long before = g_allocations.load();
  body();
  return g_allocations.load() - before;
}

}  // namespace test_support
}  // namespace zelvar

void* operator new(std::size_t size) {
  zelvar::test_support::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size > 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  zelvar::test_support::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size > 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t align) {
  zelvar::test_support::g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return operator new(size, align);
}
// Not inlined, so the compiler does not pair a visible free with new.
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p,
                                                 std::size_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p,
                                               std::align_val_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p,
                                                 std::align_val_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t,
                                               std::align_val_t) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::size_t,
                                                 std::align_val_t) noexcept {
  std::free(p);
}

#endif  // BASE_ALLOCATION_COUNTER_FOR_TEST_H_
