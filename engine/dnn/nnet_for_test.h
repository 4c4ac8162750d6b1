// Helpers shared by the tests of the feed-forward network units: random
// matrices, a component's or network's token form as a string, and the check
// that a toolkit error was raised with a given message.
#ifndef ENGINE_DNN_NNET_FOR_TEST_H_
#define ENGINE_DNN_NNET_FOR_TEST_H_

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "matrix/kaldi-matrix.h"
#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace nnet_test {

// rows x cols values drawn uniformly from [-1, 1] with the given seed.
inline Matrix<float> RandomMatrix(int32_t rows, int32_t cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Matrix<float> m(rows, cols);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) m(r, c) = dist(gen);
  return m;
}

// What `object.Write(os, binary)` writes.
template <class T>
std::string WriteToString(const T& object, bool binary) {
  std::ostringstream os;
  object.Write(os, binary);
  return os.str();
}

// `body` raises the toolkit error, and its message ends with `tail` (the
// message starts with the "ERROR (...)" prefix).
inline void ExpectErrorEndsWith(const std::function<void()>& body,
                                const std::string& tail) {
  const std::string what = matrix_test::ErrorOf(body);
  ASSERT_FALSE(what.empty()) << "no error raised; expected: " << tail;
  EXPECT_TRUE(what.size() >= tail.size() &&
              what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
      << "error: " << what << "\nexpected to end with: " << tail;
}

}  // namespace nnet_test
}  // namespace kaldi

#endif  // ENGINE_DNN_NNET_FOR_TEST_H_
