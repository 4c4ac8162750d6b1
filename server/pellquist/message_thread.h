// The message of a connection handler's queue and the thread base of a
// handler that works its queue. Whoever holds the handler posts messages by
// pushing them into `queue()`: the server one type-0 message per websocket
// message and one type-2 message when the connection closes or fails, the
// handler's timers type-1 messages. The handler's Run takes them one at a
// time, in the order pushed, and returns after the type-2 message.
#ifndef SERVER_PELLQUIST_MESSAGE_THREAD_H_
#define SERVER_PELLQUIST_MESSAGE_THREAD_H_

#include <cstdint>
#include <memory>

#include "base/concurrent_queue.h"
#include "base/thread.h"
#include "server/framework/websocket.h"

namespace zelvar {

struct AsrMessage {
  enum Type : int32_t { kMessage = 0, kTimeout = 1, kClosed = 2 };

  AsrMessage() = default;
  AsrMessage(int32_t type, MessagePtr msg, int32_t flag = 1)
      : type(type), msg(std::move(msg)), flag(flag) {}

  // 0 a websocket message, 1 a timeout, 2 the connection was closed.
  int32_t type = kMessage;
  // The websocket message (opcode and payload); set for type 0 only.
  MessagePtr msg;
  // Set to 1 by every producer; handlers do not read it.
  int32_t flag = 1;
};

// A joinable thread that owns a queue of T; the subclass supplies Run.
template <typename T>
class MessageThread : public Thread {
 public:
  MessageThread() : Thread(true), queue_(new ConcurrentQueue<T>()) {}
  ~MessageThread() override = default;

  void Run() override = 0;

  // The queue other threads post into.
  ConcurrentQueue<T>* queue() { return queue_.get(); }

 protected:
  std::unique_ptr<ConcurrentQueue<T>> queue_;
};

}  // namespace zelvar

#endif  // SERVER_PELLQUIST_MESSAGE_THREAD_H_
