/*
 * Default implementations for the audio stream stages: raw PCM is converted to float samples and
 * handed to the stage's own AcceptWaveform, and a multi-frame request becomes a series of GetFrame
 * calls. Derived stages supply those virtual functions and may override the defaults. Byte input
 * reuses one member buffer, which is why pushes into a stage must not overlap.
 */
#include "engine/frontend/feature_interface.h"

#include <cstdint>

#include "base/log_lite.h"

namespace zelvar {

FeatureInterface::FeatureInterface()
    : wave_buffer_(kBlockSamples, kaldi::kUndefined) {}

FeatureInterface::~FeatureInterface() = default;

void FeatureInterface::AcceptWaveformInBytes(const char* data,
                                             int num_bytes) {
  if (num_bytes <= 0) return;
  CHECK(data != nullptr) << " " << num_bytes << " bytes of audio at NULL";
  const int block_bytes = 2 * kBlockSamples;
  const int blocks = num_bytes / block_bytes;
  // The buffer keeps its capacity of 1600 samples; only its dimension moves,
  // so no call allocates.
  wave_buffer_.ResetDim(kBlockSamples);
  for (int b = 0; b < blocks; ++b) {
    const char* block = data + static_cast<int64_t>(b) * block_bytes;
    float* out = wave_buffer_.Data();
    for (int i = 0; i < kBlockSamples; ++i) out[i] = PcmSampleFromBytes(block + 2 * i);
    // The next block overwrites this buffer, so an implementation that needs the samples later
    // must copy them.
    AcceptWaveform(wave_buffer_);
  }
  const int rest = num_bytes - block_bytes * blocks;
  if (rest <= 0) return;
  // For 7001 bytes, 2 blocks take 6400, rest is 601 and n is 300; the odd byte is not carried into
  // the next call.
  const int n = rest / 2;
  const char* tail = data + static_cast<int64_t>(blocks) * block_bytes;
  wave_buffer_.ResetDim(n);
  float* out = wave_buffer_.Data();
  for (int i = 0; i < n; ++i) out[i] = PcmSampleFromBytes(tail + 2 * i);
  AcceptWaveform(wave_buffer_);
}

void FeatureInterface::AcceptWaveformInShorts(const short* data,
                                              int num_samples) {
  // A negative count becomes 0 and still leads to an AcceptWaveform call, unlike in the byte
  // version.
  const int n = num_samples > 0 ? num_samples : 0;
  kaldi::Vector<float> wave(n, kaldi::kUndefined);
  float* out = wave.Data();
  for (int i = 0; i < n; ++i) out[i] = static_cast<float>(data[i]);
  AcceptWaveform(wave);
}

void FeatureInterface::GetFrames(const std::vector<int>& frames,
                                 kaldi::MatrixBase<float>* out) {
  CHECK(out != nullptr);
  CHECK(static_cast<size_t>(out->NumRows()) == frames.size())
      << " GetFrames: " << out->NumRows() << " rows for " << frames.size()
      << " frame indices";
  for (size_t k = 0; k < frames.size(); ++k) {
    kaldi::SubVector<float> row = out->Row(static_cast<int32_t>(k));
    // The dropped result means a caller cannot tell from this call which rows failed.
    GetFrame(frames[k], &row);
  }
}

float FeatureInterface::GetLatency(long frame) const { return 0.0f; }

}  // namespace zelvar
