#include "engine/online/online-faster-decoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

TEST(OnlineFasterDecoderOptsTest, RegistersTheSearchOptionsThenItsOwn) {
  OnlineFasterDecoderOpts opts;
  kaldi::ParseOptions po("usage");
  opts.Register(&po);
  testing::internal::CaptureStderr();
  po.PrintUsage();
  const std::string usage = testing::internal::GetCapturedStderr();
  struct Option {
    const char* name;
    const char* help;
    const char* kind;
  };
  const Option options[] = {
      {"beam", "Decoding beam.", "float, default = 16"},
      {"word_penalty", "word insertion penalty", "float, default = 0"},
      {"rt-min", "Approximate minimum decoding run time factor",
       "float, default = 0.7"},
      {"rt-max", "Approximate maximum decoding run time factor",
       "float, default = 0.75"},
      {"update-interval", "Beam update interval in frames", "int, default = 3"},
      {"beam-update", "Beam update rate", "float, default = 0.01"},
      {"max-beam-update", "Max beam update rate", "float, default = 0.05"},
      {"inter-utt-sil", "Maximum # of silence frames to trigger new utterance",
       "int, default = 50"},
      {"max-utt-length", "If the utterance becomes longer than this number of "
       "frames, shorter silence is acceptable as an utterance separator",
       "int, default = 1500"},
      {"silence-detection-interval", "Detect silence after each #frames",
       "int, default = 10"},
      {"require-final", "trace back from final states when detecting end of "
       "utterance", "bool, default = true"},
      {"output-partial", "output partial result during decoding",
       "bool, default = false"},
      {"nbest", "return #nbest results when needed", "int, default = 1"},
      {"output-time-stamp", "output time stamp  during decoding",
       "bool, default = false"},
  };
  for (const Option& o : options) {
    SCOPED_TRACE(o.name);
    size_t pos = usage.find(std::string("--") + o.name + "\x1b");
    if (pos == std::string::npos) pos = usage.find(std::string("--") + o.name + " ");
    ASSERT_NE(pos, std::string::npos) << usage;
    const std::string line = usage.substr(pos, usage.find('\n', pos) - pos);
    EXPECT_NE(line.find(o.help), std::string::npos) << line;
    EXPECT_NE(line.find(o.kind), std::string::npos) << line;
  }
}

TEST(OnlineFasterDecoderOptsTest, OptionValuesReachTheMembers) {
  OnlineFasterDecoderOpts opts;
  kaldi::ParseOptions po("usage");
  opts.Register(&po);
  const char* argv[] = {"prog", "--beam=11", "--rt-max=0.9",
                        "--silence-detection-interval=7",
                        "--output-time-stamp=true", "--max-active=7000"};
  po.Read(6, argv);
  EXPECT_EQ(opts.beam, 11.0f);
  EXPECT_EQ(opts.rt_max, 0.9f);
  EXPECT_EQ(opts.silence_detection_interval, 7);
  EXPECT_TRUE(opts.output_time_stamp);
  EXPECT_EQ(opts.max_active, 7000);
  // A copy as the lattice-faster search sees it.
  const kaldi::LatticeFasterDecoderConfig& base = opts;
  EXPECT_EQ(base.beam, 11.0f);
}

}  // namespace
}  // namespace zelvar
