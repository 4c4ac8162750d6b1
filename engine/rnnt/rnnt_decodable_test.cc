/*
 * Checks the fixed answers through a helper run before and after the calls that might change
 * state. The other calls, some inherited, must leave a score row and a cache set untouched, and
 * GetPosterior must throw.
 */
#include "engine/rnnt/rnnt_decodable.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "matrix/kaldi-vector.h"

namespace zelvar {
namespace {

// The answers of an RNN-T decodable, which never scores a frame.
void ExpectDecodableAnswersNothing(RnntDecodable* decodable) {
  for (int frame : {0, 1, 250}) {
    EXPECT_EQ(decodable->LogLikelihood(frame, 3), 0.0f) << frame;
    EXPECT_FALSE(decodable->IsLastFrame(frame)) << frame;
  }
  EXPECT_EQ(decodable->NumIndices(), 0);
  EXPECT_EQ(decodable->NumFramesReady(), 0);
  EXPECT_EQ(decodable->GetFrameSubsamplingFactor(), 1);
}

TEST(RnntDecodableTest, AnswersWithoutScoring) {
  RnntDecodable decodable;
  ExpectDecodableAnswersNothing(&decodable);
  // Nonzero values, so that a zero score written to the row would show.
  kaldi::Vector<float> row(2);
  row(0) = 4.0f;
  row(1) = -1.0f;
  // The int overload declared in RnntDecodable hides this one by name, hence the base reference.
  kaldi::DecodableInterface& base = decodable;
  base.LogLikelihood(0, &row);
  EXPECT_EQ(row(0), 4.0f);
  EXPECT_EQ(row(1), -1.0f);
  std::set<void*> cache;
  decodable.SetMatrixCacheData(&cache);
  EXPECT_TRUE(cache.empty());
  decodable.UpdateBatchSize(12);
  decodable.Terminate();
  ExpectDecodableAnswersNothing(&decodable);
}

TEST(RnntDecodableTest, GetPosteriorIsNotImplemented) {
  RnntDecodable decodable;
  kaldi::Vector<float> row(2);
  try {
    decodable.GetPosterior(0, &row);
    // Without this, a call that returned normally would pass the test.
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "GetPosterior function is not implemented."),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zelvar
