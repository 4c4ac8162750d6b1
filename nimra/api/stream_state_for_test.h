// A check shared by the tests of the streaming model classes, whose states
// each hold one interpreter of the model's pool for their whole life.
#ifndef NIMRA_API_STREAM_STATE_FOR_TEST_H_
#define NIMRA_API_STREAM_STATE_FOR_TEST_H_

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "nimra/core/interpreter.h"

namespace zelvar {
namespace nimra {

// `held` holds the only interpreter of a pool of one. Asks `create` for
// another state on a second thread, releases `held`, and expects the
// waiting call to return with the released interpreter. That the call is
// still waiting before the release is a smoke check only.
template <typename State, typename Create>
void ExpectCreateWaitsForTheRelease(std::shared_ptr<State> held,
                                    const Create& create) {
  Interpreter* interpreter = held->interpreter.get();
  std::promise<void> about_to_create;
  std::atomic<bool> created{false};
  auto second = std::async(std::launch::async, [&] {
    about_to_create.set_value();
    auto state = create();
    created = true;
    return state;
  });
  about_to_create.get_future().wait();
  EXPECT_FALSE(created);
  held.reset();
  EXPECT_EQ(second.get()->interpreter.get(), interpreter);
}

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_STREAM_STATE_FOR_TEST_H_
