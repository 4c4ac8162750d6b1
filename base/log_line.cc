#include "base/log_line.h"

#include <algorithm>
#include <cstring>

namespace zelvar {
namespace internal {

namespace {

// Plain arrays and flags: thread-local storage with no constructor, so a
// thread's first line allocates nothing either.
thread_local char t_line_buffer[LogLineBuffer::kThreadBufferSize];
thread_local bool t_line_buffer_busy = false;

}  // namespace

LogLineBuffer::LogLineBuffer() {
  if (!t_line_buffer_busy) {
    t_line_buffer_busy = true;
    holds_thread_buffer_ = true;
    setp(t_line_buffer, t_line_buffer + kThreadBufferSize);
  }
  // Otherwise the put area stays empty and the first character goes to the
  // heap through overflow().
}

LogLineBuffer::~LogLineBuffer() { ReleaseThreadBuffer(); }

void LogLineBuffer::ReleaseThreadBuffer() {
  if (holds_thread_buffer_) {
    holds_thread_buffer_ = false;
    t_line_buffer_busy = false;
  }
}

LogLineBuffer::int_type LogLineBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  const size_t used = size();
  const size_t capacity = static_cast<size_t>(epptr() - pbase());
  const size_t grown = std::max<size_t>(2 * capacity, 256);
  std::unique_ptr<char[]> larger(new char[grown]);
  if (used > 0) std::memcpy(larger.get(), pbase(), used);
  heap_ = std::move(larger);
  ReleaseThreadBuffer();
  setp(heap_.get(), heap_.get() + grown);
  // pbump takes an int: advance in steps a line longer than 2 GB would need.
  for (size_t left = used; left > 0;) {
    const int step = static_cast<int>(std::min<size_t>(left, 1 << 30));
    pbump(step);
    left -= static_cast<size_t>(step);
  }
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

}  // namespace internal
}  // namespace zelvar
