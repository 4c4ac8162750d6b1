#include "engine/decoder/decoder_interface.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

// Overrides only what the interface leaves pure.
class MinimalDecoder : public DecoderInterface {
 public:
  int32_t Decode() override { return kContinue; }
  std::string GetBestHypothesis() const override { return "hello"; }
  void GetDecoderResult(DecoderResult* result) const override {}
  void GetPhoneLevelLattice(fst::VectorFst<CompactLatticeArc>* lattice) const override {}
  int32_t NumFramesDecoded() const override { return 0; }
  int32_t NumFramesDecodedFromForceStart() const override { return 0; }
  float FinalRelativeCost() const override { return 0.0f; }
  int32_t TrailingSilenceLength() const override { return 0; }
  int32_t SpeechStartFrame() const override { return 0; }
  void SetDynamicSilenceThreshold(int32_t threshold) override {}
  void ForceToGraphStart() override {}
};

// The result records belong to the session engine; the defaults must not
// touch them, which a guarded byte pattern shows without their definitions.
struct alignas(64) Guard {
  unsigned char bytes[512];
  Guard() { std::memset(bytes, 0xA5, sizeof(bytes)); }
  bool Untouched() const {
    for (unsigned char b : bytes) {
      if (b != 0xA5) return false;
    }
    return true;
  }
};

TEST(DecoderInterfaceTest, DefaultsAnswerNeutrallyAndTouchNothing) {
  MinimalDecoder decoder;
  DecoderInterface& base = decoder;
  EXPECT_EQ(base.GetCurrentBestPhoneSequence(), "");

  Guard first, second, words1, words2;
  EXPECT_FALSE(base.GetFirstPassQueryAlignment(reinterpret_cast<Alignment*>(first.bytes)));
  EXPECT_FALSE(base.GetSecondPassQueryAlignment(reinterpret_cast<Alignment*>(second.bytes)));
  base.GetFirstPassWordAlignment(reinterpret_cast<std::vector<Alignment>*>(words1.bytes));
  base.GetSecondPassWordAlignment(reinterpret_cast<std::vector<Alignment>*>(words2.bytes));
  EXPECT_TRUE(first.Untouched());
  EXPECT_TRUE(second.Untouched());
  EXPECT_TRUE(words1.Untouched());
  EXPECT_TRUE(words2.Untouched());

  base.SetContinuousDecoding();
  base.ResetEndpointStatus();
  base.SetDynamicBeam(12.0f);
  base.SetContext({"call mom"});
  EXPECT_EQ(base.Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(base.GetBestHypothesis(), "hello");
}

// Without a reading of its own, a decoder's keyword has ended once the best
// path ends in silence: then all frames decoded, with the whole hypothesis.
TEST(DecoderInterfaceTest, DefaultKeywordEndWaitsForTrailingSilence) {
  class SilentDecoder : public MinimalDecoder {
   public:
    int32_t NumFramesDecoded() const override { return 17; }
    int32_t TrailingSilenceLength() const override { return silence; }
    int32_t silence = 0;
  } decoder;
  std::string keyword = "untouched";
  EXPECT_EQ(decoder.KeywordEndFrame(&keyword), 0);
  EXPECT_EQ(keyword, "untouched");
  decoder.silence = 3;
  EXPECT_EQ(decoder.KeywordEndFrame(&keyword), 17);
  EXPECT_EQ(keyword, "hello");
}

TEST(DecoderInterfaceTest, StatusValuesAreDistinctBits) {
  EXPECT_EQ(DecoderInterface::kInputEnded, 1);
  EXPECT_EQ(DecoderInterface::kEndpoint, 2);
  EXPECT_EQ(DecoderInterface::kContinue, 4);
  EXPECT_EQ(DecoderInterface::kShortPause, 8);
}

}  // namespace
}  // namespace zelvar
