/*
 * Checks a session over a two-node model: loading, pool size, the order in which interpreters
 * return, and handles that outlive the session. The last test runs more threads than there are
 * interpreters, each preparing and resetting what it pops before use.
 */
#include "nimra/core/model_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace {

// Placeholder "in" of two floats shown by Output "out".
std::string SmallModel() {
  // These nodes are needed only while the model is written; the returned bytes stand alone.
  ops::Placeholder in("in", DataType::kFloat32, {2});
  ops::Output out("out", in.outputs()[0]);
  return WriteModel({&in, &out});
}

std::unique_ptr<ModelSession> Session(int pool_size) {
  // The stream ends with this function, so the session must read the whole model in its
  // constructor.
  std::istringstream in(SmallModel());
  return std::make_unique<ModelSession>(in, pool_size);
}

TEST(ModelSessionTest, LoadsFromAPathAndFinalises) {
  const std::string path = ::testing::TempDir() + "/small.nimra";
  {
    // The inner block closes the file, so its bytes are written out before the session opens it.
    std::ofstream out(path, std::ios::binary);
    out << SmallModel();
  }
  ModelSession session(path, 2);
  EXPECT_TRUE(session.graph()->finalized());
  EXPECT_EQ(session.graph()->order().size(), 2u);
  EXPECT_EQ(session.pool_size(), 2);
}

TEST(ModelSessionTest, SizeMinusOneIsOnePerOnlineProcessor) {
  auto session = Session(-1);
  EXPECT_EQ(session->pool_size(), sysconf(_SC_NPROCESSORS_ONLN));
  // Keeps every handle, so that no interpreter returns to the pool and gets popped twice.
  std::vector<std::shared_ptr<Interpreter>> all;
  for (int i = 0; i < session->pool_size(); ++i) {
    all.push_back(session->pool()->Pop());
  }
  for (size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i], all[0]);
}

TEST(ModelSessionTest, InterpretersComeBackInReleaseOrder) {
  auto session = Session(2);
  auto a = session->pool()->Pop();
  auto b = session->pool()->Pop();
  Interpreter* first = a.get();
  Interpreter* second = b.get();
  EXPECT_NE(first, second);
  a.reset();
  b.reset();
  // This handle is dropped at the end of the statement, which puts first behind second; the next
  // two pops therefore give second, then first.
  EXPECT_EQ(session->pool()->Pop().get(), first);
  auto x = session->pool()->Pop();
  auto y = session->pool()->Pop();
  EXPECT_EQ(x.get(), second);
  EXPECT_EQ(y.get(), first);
}

TEST(ModelSessionTest, HandleReleasedAfterTheSessionIsGone) {
  auto session = Session(2);
  auto handle = session->pool()->Pop();
  // Gives the context tensors, so that releasing the handle later has something to destroy.
  handle->Prepare();
  handle->Reset();
  session.reset();
  // The context's tensors never touch the freed graph (AddressSanitizer).
  handle.reset();
}

TEST(ModelSessionDeathTest, PoolOfNoInterpreterIsRefused) {
  // The neighbours of -1, the one value below 1 that is accepted.
  for (int size : {0, -2}) {
    EXPECT_EXIT(Session(size), ::testing::ExitedWithCode(1),
                "Check failed at nimra/core/model_session:[0-9]+ Pool size " +
                    std::to_string(size) +
                    " is neither -1 nor 1 or more\\.\n$");
  }
}

// Many threads over a few interpreters: each run sees only its own input
// (ThreadSanitizer build for the races).
TEST(ModelSessionTest, ThreadsShareThePoolSafely) {
  auto session = Session(3);
  std::vector<std::thread> threads;
  // One counter per thread, so the counts need no lock.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&session, &mismatches, t] {
      for (int i = 0; i < 1000; ++i) {
        auto interpreter = session->pool()->Pop();
        interpreter->Prepare();
        interpreter->Reset();
        // The pair names the thread and the round, so a result from another run would show up as a
        // mismatch.
        const float values[2] = {static_cast<float>(t), static_cast<float>(i)};
        interpreter->GetTensor("in")->CopyFrom(values, 0);
        interpreter->Run();
        const float* out = interpreter->GetTensor("out")->data<float>();
        if (out[0] != values[0] || out[1] != values[1]) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
