// Test support for sessions over the demo model: its parameters with
// options of a test's own, the sample's first channel as samples and a word
// list as the text a session gives for it.
#ifndef TESTDATA_DEMO_DEMO_SESSION_FOR_TEST_H_
#define TESTDATA_DEMO_DEMO_SESSION_FOR_TEST_H_

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file/proto_util.h"
#include "engine/online/recognizer_params.pb.h"
#include "matrix/kaldi-vector.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "util/wave_reader.h"

namespace zelvar {
namespace demo {

// The parameters of the demo model `proto` (a parameter file of the demo
// directory), with `extra` option lines after those of its option file
// (later lines win) in a file of the test's own: one file per proto and set
// of lines, since a model reads it when it loads.
inline MorwickParams DemoParams(const std::string& proto,
                                const std::vector<std::string>& extra = {}) {
  MorwickParams params;
  EXPECT_TRUE(ReadAndReplaceProto(DemoDir() + "/" + proto, "$model_path",
                                  DemoDir(), &params));
  if (extra.empty()) return params;
  std::ifstream in(params.nnet_config_file());
  std::ostringstream text;
  text << in.rdbuf();
  std::string name = proto;
  for (const std::string& line : extra) {
    text << line << "\n";
    name += "\n" + line;
  }
  const std::string path = ::testing::TempDir() + "/demo-options-" +
                           std::to_string(std::hash<std::string>()(name)) +
                           ".conf";
  std::ofstream(path) << text.str();
  params.set_nnet_config_file(path);
  return params;
}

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
