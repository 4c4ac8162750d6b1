// Test support for sessions over the demo model: the sample's first channel
// as samples and a word list as the text a session gives for it.
#ifndef TESTDATA_DEMO_DEMO_SESSION_FOR_TEST_H_
#define TESTDATA_DEMO_DEMO_SESSION_FOR_TEST_H_

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "matrix/kaldi-vector.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "util/wave_reader.h"

namespace zelvar {
namespace demo {

// The words joined by single spaces.
inline std::string JoinedWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Channel 0 of sample.wav on the 16-bit scale.
inline kaldi::Vector<float> SampleChannel0() {
  std::ifstream is(DemoDir() + "/sample.wav", std::ios::in | std::ios::binary);
  kaldi::WaveData wave;
  EXPECT_TRUE(wave.Read(is));
  return kaldi::Vector<float>(wave.Data().Row(0));
}

}  // namespace demo
}  // namespace zelvar

#endif  // TESTDATA_DEMO_DEMO_SESSION_FOR_TEST_H_
