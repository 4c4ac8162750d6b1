/*
 * Drives the FeatureInterface helpers that RecordingStream does not override: the byte and short
 * input calls, GetFrames and the default latency. The stream keeps what reaches AcceptWaveform and
 * GetFrame, and each test compares those records with the expected blocks, values or indices.
 */
#include "engine/frontend/feature_interface.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelvar {
namespace {

// Records every AcceptWaveform call; frame t of GetFrame is filled with t.
class RecordingStream : public FeatureInterface {
 public:
  int Dim() const override { return 3; }
  bool Read(kaldi::VectorBase<float>* frame) override { return false; }
  void AcceptWaveform(const kaldi::Vector<float>& wave) override {
    // Copies the samples, because the caller may refill the same buffer for the next block. The
    // pointer kept on the next line is only compared, never read through.
    calls.emplace_back(wave.Data(), wave.Data() + wave.Dim());
    data_pointers.push_back(wave.Data());
  }
  int NumFramesReady() const override { return 0; }
  bool IsLastFrame(int frame) override { return false; }
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override {
    asked.push_back(frame);
    // A negative index plays the unavailable frame. It is recorded before the return, so failed
    // requests show up in `asked` too.
    if (frame < 0) return false;
    out->Set(static_cast<float>(frame));
    return true;
  }
  float FrameShiftInSeconds() const override { return 0.01f; }
  void InputFinished() override {}
  void Terminate() override {}

  std::vector<std::vector<float>> calls;
  std::vector<const float*> data_pointers;
  std::vector<int> asked;
};

std::vector<size_t> CallSizes(const RecordingStream& s) {
  std::vector<size_t> sizes;
  for (const auto& call : s.calls) sizes.push_back(call.size());
  return sizes;
}

TEST(FeatureInterfaceTest, BytesAreSplitIntoBlocksOf1600Samples) {
  struct Case {
    int num_bytes;
    std::vector<size_t> sizes;
  };
  // A block is 3200 bytes, two per sample. With 3201 bytes one byte is left after the first block,
  // which makes 1 / 2 = 0 whole samples but still a call, hence {1600, 0}.
  const Case cases[] = {
      {0, {}},
      {-4, {}},
      {1, {0}},
      {100, {50}},
      {3200, {1600}},
      {3201, {1600, 0}},
      {3202, {1600, 1}},
      {6400, {1600, 1600}},
      {8000, {1600, 1600, 800}},
  };
  for (const Case& c : cases) {
    // A negative count would turn into a huge unsigned vector size, so the buffer is left empty
    // while the helper still receives the raw count.
    std::vector<char> bytes(c.num_bytes > 0 ? c.num_bytes : 0, 1);
    RecordingStream s;
    s.AcceptWaveformInBytes(bytes.data(), c.num_bytes);
    EXPECT_EQ(CallSizes(s), c.sizes) << c.num_bytes << " bytes";
  }
}

TEST(FeatureInterfaceTest, BytesAreLittleEndianSixteenBitSamples) {
  // Low byte first: 0x34, 0x12 is 0x1234 = 4660, and 0x00, 0x80 is -32768. Values keep their
  // integer scale.
  const unsigned char raw[] = {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00,
                               0xFF, 0xFF, 0x34, 0x12, 0x00, 0x00};
  RecordingStream s;
  s.AcceptWaveformInBytes(reinterpret_cast<const char*>(raw), sizeof(raw));
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0],
            (std::vector<float>{-32768.0f, 32767.0f, 1.0f, -1.0f, 4660.0f, 0.0f}));
}

TEST(FeatureInterfaceTest, BlocksKeepSampleOrderAndReuseOneBuffer) {
  std::vector<char> bytes;
  for (int i = 0; i < 4000; ++i) {
    bytes.push_back(static_cast<char>(i & 0xFF));
    bytes.push_back(static_cast<char>((i >> 8) & 0xFF));
  }
  RecordingStream s;
  s.AcceptWaveformInBytes(bytes.data(), static_cast<int>(bytes.size()));
  s.AcceptWaveformInBytes(bytes.data(), 3200);
  ASSERT_EQ(CallSizes(s), (std::vector<size_t>{1600, 1600, 800, 1600}));
  int expected = 0;
  // `expected` runs on across the block borders, so a lost or repeated sample shifts all later
  // ones.
  for (int c = 0; c < 3; ++c) {
    for (float v : s.calls[c]) EXPECT_EQ(v, static_cast<float>(expected++));
  }
  // One address through sizes 1600, 800 and 1600 again, over two calls, shows that the buffer is
  // kept.
  for (const float* p : s.data_pointers) EXPECT_EQ(p, s.data_pointers[0]);
}

TEST(FeatureInterfaceTest, ShortsGoInOneCallWithoutSplitting) {
  for (int n : {0, 1, 1600, 5000}) {
    std::vector<short> samples(n);
    // The largest value is 4999 * 7 - 16000 = 18993, which fits a short.
    for (int i = 0; i < n; ++i) samples[i] = static_cast<short>(i * 7 - 16000);
    RecordingStream s;
    s.AcceptWaveformInShorts(samples.data(), n);
    // Zero shorts still make one empty call, whereas zero bytes make none.
    ASSERT_EQ(s.calls.size(), 1u) << n << " samples";
    ASSERT_EQ(s.calls[0].size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(s.calls[0][i], samples[i]);
  }
}

TEST(FeatureInterfaceTest, GetFramesFillsOneRowPerIndexInOrder) {
  RecordingStream s;
  kaldi::Matrix<float> out(3, 3);
  out.Set(-5.0f);
  s.GetFrames({7, 2, -1}, &out);
  EXPECT_EQ(s.asked, (std::vector<int>{7, 2, -1}));
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(out(0, c), 7.0f);
    EXPECT_EQ(out(1, c), 2.0f);
    EXPECT_EQ(out(2, c), -5.0f);  // a failed GetFrame leaves its row alone
  }
}

TEST(FeatureInterfaceTest, GetFramesWithNoIndicesDoesNothing) {
  RecordingStream s;
  kaldi::Matrix<float> out;
  s.GetFrames({}, &out);
  EXPECT_TRUE(s.asked.empty());
}

TEST(FeatureInterfaceDeathTest, GetFramesNeedsOneRowPerIndex) {
  RecordingStream s;
  kaldi::Matrix<float> out(2, 3);
  EXPECT_EXIT(s.GetFrames({1, 2, 3}, &out), testing::ExitedWithCode(1),
              "Check failed at ");
}

TEST(FeatureInterfaceTest, DefaultLatencyIsZero) {
  RecordingStream s;
  EXPECT_EQ(s.GetLatency(0), 0.0f);
  EXPECT_EQ(s.GetLatency(12345), 0.0f);
}

}  // namespace
}  // namespace zelvar
