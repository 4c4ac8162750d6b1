// The text of one log line, composed without touching the heap in the common
// case: an output stream over a fixed per-thread buffer that moves to a
// growing heap copy only when the line outgrows it. Both message layers (the
// system's LOG and the toolkit's KALDI_WARN family) build their lines here.
#ifndef BASE_LOG_LINE_H_
#define BASE_LOG_LINE_H_

#include <cstddef>
#include <memory>
#include <ostream>
#include <streambuf>

namespace zelvar {
namespace internal {

// The put area of one line. It starts on its thread's fixed buffer unless
// another line of the same thread holds it (a value streamed into a message
// whose own code logs), in which case it starts on the heap.
class LogLineBuffer : public std::streambuf {
 public:
  // Bytes a line may take (newline included) before it moves to the heap.
  static constexpr size_t kThreadBufferSize = 2048;

  LogLineBuffer();
  ~LogLineBuffer() override;
  LogLineBuffer(const LogLineBuffer&) = delete;
  LogLineBuffer& operator=(const LogLineBuffer&) = delete;

  const char* data() const { return pbase(); }
  size_t size() const { return static_cast<size_t>(pptr() - pbase()); }

 protected:
  int_type overflow(int_type c) override;

 private:
  void ReleaseThreadBuffer();

  bool holds_thread_buffer_ = false;
  std::unique_ptr<char[]> heap_;  // the text once it left the thread buffer
};

// A LogLineBuffer with its stream. A fresh stream per line, so formatting
// state set by one message (std::hex, precision) never reaches the next.
class LogLine {
 public:
  LogLine() : stream_(&buffer_) {}
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  std::ostream& stream() { return stream_; }
  const char* data() const { return buffer_.data(); }
  size_t size() const { return buffer_.size(); }

 private:
  LogLineBuffer buffer_;
  std::ostream stream_;
};

}  // namespace internal
}  // namespace zelvar

#endif  // BASE_LOG_LINE_H_
