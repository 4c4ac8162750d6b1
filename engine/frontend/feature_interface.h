// The stream interface of every stage of the audio frontend.
//
// Stages are chained through shared pointers: audio is pushed into the last
// stage on the host's thread and travels towards the heads of the chain (the
// framer input, and the pitch input when pitch is on); feature frames are
// pulled out of the last stage on the decoding thread, each stage computing
// its frames from its sources on demand.
//
//   stream->AcceptWaveformInBytes(pcm, num_bytes);   // host's thread
//   stream->InputFinished();
//   kaldi::Vector<float> row(stream->Dim());
//   for (int t = 0; stream->GetFrame(t, &row); ++t) Use(row);   // decoder
//
// Every stage keeps this contract:
//  - Samples are floats on the 16-bit scale (nothing is rescaled to [-1, 1]).
//  - Audio, InputFinished and Terminate travel towards the heads: a stage
//    that does not consume audio passes them on to its source (to both
//    sources when it has two).
//  - Frames are numbered from 0. GetFrame(t, out) writes frame t into `out`
//    (whose dimension must be Dim()); it blocks while the frame cannot be
//    produced yet and more audio may still come, and returns false when the
//    frame cannot be produced at all (input ended before it, the stream was
//    terminated, or the frame is no longer held).
//  - Read() is GetFrame at the stage's read cursor; a successful GetFrame at
//    or beyond the cursor moves the cursor forward.
//  - NumFramesReady() counts the frames that the audio received so far can
//    produce; IsLastFrame(t) is true when t is the last frame the stream will
//    produce, and for every index once the stream was terminated.
//  - InputFinished() announces that no more audio will come (audio already
//    accepted still becomes frames); Terminate() aborts: every blocked
//    producer and consumer wakes and later GetFrame calls return false.
//
// One producer thread at a time may push audio into a given stage (the byte
// conversion uses a buffer of the object); the session pushes under its
// session mutex.
#ifndef ENGINE_FRONTEND_FEATURE_INTERFACE_H_
#define ENGINE_FRONTEND_FEATURE_INTERFACE_H_

#include <cstdint>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {

// The little-endian 16-bit PCM sample at `p`, on the 16-bit scale.
inline float PcmSampleFromBytes(const char* p) {
  const uint16_t bits = static_cast<uint16_t>(
      static_cast<unsigned char>(p[0]) |
      (static_cast<unsigned char>(p[1]) << 8));
  return static_cast<float>(static_cast<int16_t>(bits));
}

class FeatureInterface {
 public:
  // Samples per AcceptWaveform call made by AcceptWaveformInBytes.
  static constexpr int kBlockSamples = 1600;

  FeatureInterface();
  virtual ~FeatureInterface();
  FeatureInterface(const FeatureInterface&) = delete;
  FeatureInterface& operator=(const FeatureInterface&) = delete;

  // The virtual operations below keep this order (the stream slot order).

  // Number of values in each frame.
  virtual int Dim() const = 0;
  // GetFrame at the read cursor.
  virtual bool Read(kaldi::VectorBase<float>* frame) = 0;
  // Producer side: a piece of audio, samples on the 16-bit scale.
  virtual void AcceptWaveform(const kaldi::Vector<float>& wave) = 0;
  // Little-endian 16-bit PCM: one AcceptWaveform call per 1600 samples, then
  // one for the rest (an odd last byte is ignored; when it is all that is
  // left, the call gets an empty vector). A negative count does nothing.
  virtual void AcceptWaveformInBytes(const char* data, int num_bytes);
  // All samples in one AcceptWaveform call, also when there are none.
  virtual void AcceptWaveformInShorts(const short* data, int num_samples);
  virtual int NumFramesReady() const = 0;
  virtual bool IsLastFrame(int frame) = 0;
  virtual bool GetFrame(int frame, kaldi::VectorBase<float>* out) = 0;
  // Row k of `out` receives frame frames[k], in index order; `out` must have
  // one row per index. The individual results are not examined.
  virtual void GetFrames(const std::vector<int>& frames,
                         kaldi::MatrixBase<float>* out);
  virtual float FrameShiftInSeconds() const = 0;
  // Milliseconds between the arrival of the frame's audio and now, as far as
  // the stage can tell; 0 here.
  virtual float GetLatency(long frame) const;
  virtual void InputFinished() = 0;
  virtual void Terminate() = 0;

 private:
  // Conversion buffer of AcceptWaveformInBytes, allocated once.
  kaldi::Vector<float> wave_buffer_;
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_FEATURE_INTERFACE_H_
