// Fan-out of one feature stream to several readers: the dispatcher pulls
// each source frame once, in order, and keeps the most recent frames
// (`tee_stream_cache_size`) in a cache that every tee reads from.
//
//   auto dispatcher = std::make_shared<zelvar::TeeStreamDispatcher>(framer);
//   auto tee0 = dispatcher->GetNewTeeStream(dispatcher);   // carries audio
//   auto tee1 = dispatcher->GetNewTeeStream(dispatcher);   // read only
//
// Audio, InputFinished and Terminate enter the chain only through tee 0;
// the other tees drop them. A reader that falls more than the cache size
// behind the most advanced one loses the frames that left the cache.
// The dispatcher takes no lock: its tees are read on one thread.
#ifndef ENGINE_FRONTEND_TEE_STREAM_H_
#define ENGINE_FRONTEND_TEE_STREAM_H_

#include <cstdint>
#include <memory>

#include "base/random_access_circular_buffer.h"
#include "engine/frontend/feature_interface.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {

class TeeStreamDispatcher : public FeatureInterface {
 public:
  // The cache holds `tee_stream_cache_size` frames (which must be > 0).
  explicit TeeStreamDispatcher(const std::shared_ptr<FeatureInterface>& source);
  ~TeeStreamDispatcher() override;

  // A new tee over this dispatcher, numbered from 0 in creation order.
  // `self` is the shared pointer that owns this dispatcher.
  std::shared_ptr<FeatureInterface> GetNewTeeStream(
      const std::shared_ptr<TeeStreamDispatcher>& self);

  int Dim() const override;
  // Not supported: ends the process.
  bool Read(kaldi::VectorBase<float>* frame) override;
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  int NumFramesReady() const override;
  bool IsLastFrame(int frame) override;
  // Frame `frame` from the cache, pulling the source forward up to it when
  // needed. False (with an ERROR) for a frame that has left the cache, and
  // when the source has no frame left: the normal end of the stream, logged
  // only at verbosity 2 ("no feature left.").
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override;
  float FrameShiftInSeconds() const override;
  float GetLatency(long frame) const override;
  void InputFinished() override;
  void Terminate() override;

 private:
  std::shared_ptr<FeatureInterface> source_;
  RandomAccessCircularBuffer<kaldi::Vector<float>> cache_;
  int32_t num_tees_ = 0;
  kaldi::Vector<float> pulled_;  // the frame being pulled from the source
};

class TeeStream : public FeatureInterface {
 public:
  TeeStream(int id, const std::shared_ptr<TeeStreamDispatcher>& dispatcher);
  ~TeeStream() override;

  int Dim() const override;
  // The frame at the read cursor; the cursor moves on whatever the result.
  bool Read(kaldi::VectorBase<float>* frame) override;
  // Forwarded by tee 0 only.
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  int NumFramesReady() const override;
  bool IsLastFrame(int frame) override;
  // The dispatcher's frame; at or past the cursor the cursor moves on by
  // one first, whatever the result.
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override;
  float FrameShiftInSeconds() const override;
  float GetLatency(long frame) const override;
  // Forwarded by tee 0 only.
  void InputFinished() override;
  // Forwarded by tee 0 only.
  void Terminate() override;

 private:
  std::shared_ptr<TeeStreamDispatcher> dispatcher_;
  int32_t id_;
  int32_t next_frame_ = 0;
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_TEE_STREAM_H_
