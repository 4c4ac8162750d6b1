// The head of the feature chain: the framer input takes audio pushed on the
// host's thread and hands out frames of raw samples on the decoding thread.
//
//   auto framer = std::make_shared<zelvar::FramerInput>(frame_opts);
//   framer->AcceptWaveform(chunk);             // host's thread, queued
//   framer->InputFinished();
//   kaldi::Vector<float> frame(framer->Dim());
//   while (framer->Read(&frame)) Use(frame);   // decoding thread
//
// Chunks wait in a bounded queue (1000 chunks, each with its arrival time);
// while the queue is full the producer waits up to 3 seconds for room and
// then drops the chunk. The consumer slides a window of W samples over the
// audio by S samples per frame and keeps the most recent frames (the flag
// `framer_stream_cache_size`) so that they can be read again.
//
// The pitch input is the second head when pitch features are on: it takes
// the same audio, cuts it into chunks on the host's thread and runs the
// pitch tracker and its post-processing on the reading thread.
//
//   auto pitch = std::make_shared<zelvar::PitchInput>(pitch_opts, process_opts);
//   pitch->AcceptWaveform(chunk);              // host's thread, queued
//   kaldi::Vector<float> row(pitch->Dim());    // 3 values at the defaults
//   pitch->GetFrame(t, &row);                  // decoding thread
#ifndef ENGINE_FRONTEND_INPUT_STREAM_H_
#define ENGINE_FRONTEND_INPUT_STREAM_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/circular_buffer.h"
#include "base/random_access_circular_buffer.h"
#include "base/thread_safe_container.h"
#include "engine/frontend/feature_interface.h"
#include "engine/frontend/feature_window.h"
#include "engine/frontend/online_pitch.h"
#include "engine/frontend/online_process_pitch.h"
#include "engine/frontend/pitch_options.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {

class FramerInput : public FeatureInterface {
 public:
  // Chunks the queue holds at most.
  static constexpr int kChunkQueueSize = 1000;
  // How long a producer waits by default for room in a full queue before it
  // drops the chunk.
  static constexpr int kPushWaitMs = 3000;

  // The frame sizes come from `opts`; a shift of 0 or beyond the frame
  // length is fatal. The frame cache holds `framer_stream_cache_size`
  // frames. A producer facing a full queue waits `push_wait_ms` for room.
  explicit FramerInput(const FrameOptions& opts, int push_wait_ms = kPushWaitMs);
  // Terminates the queue and releases the chunks still held.
  ~FramerInput() override;

  // W.
  int Dim() const override;
  bool Read(kaldi::VectorBase<float>* out) override;
  // Producer side: queues a copy of the samples. A chunk is dropped when the
  // input was finished or terminated, or when the queue stays full for
  // the push wait; a dropped chunk does not count as received.
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  // Consumer side: frames that the samples queued so far give, 0 below W
  // samples, else 1 + (samples - W) / S.
  int NumFramesReady() const override;
  // True once terminated, and for the last frame once the input has run dry.
  bool IsLastFrame(int frame) override;
  // Consumer side: cuts frames up to `frame`, waiting for audio while more
  // may come. False when the input ended before the frame, after Terminate,
  // and (with an ERROR log) for a frame that has left the cache.
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override;
  float FrameShiftInSeconds() const override;
  // Milliseconds since the newest chunk that the frame depends on arrived.
  float GetLatency(long frame) const override;
  void InputFinished() override;
  // Either side: drops later chunks and wakes both sides at once.
  void Terminate() override;

  // Chunks dropped because the queue stayed full for the push wait (audio lost
  // inside the utterance, so later frames are shifted against the audio).
  // Chunks refused after InputFinished or Terminate are not counted. Any
  // thread may read it.
  int64_t NumDroppedChunks() const { return dropped_chunks_.load(); }

 private:
  // (chunk, arrival time in ms). The queue owns the chunks it holds.
  using Chunk = std::pair<kaldi::Vector<float>*, long>;
  // (samples, time stamp of the newest chunk they depend on).
  using Frame = std::pair<kaldi::Vector<float>, long>;

  // Fills the sample window up to W samples, waiting for chunks; false when
  // the input is exhausted (ended, or terminated) first.
  bool LoadSamples();
  // Moves samples of the pending chunk into the window; true when the
  // window is full.
  bool TakePendingSamples();
  // Cuts the next frame into the cache; false when no more frame can come.
  bool ExtractFrame();

  ThreadSafeContainer<Chunk> chunk_queue_;
  RandomAccessCircularBuffer<Frame> frame_cache_;
  CircularBuffer<float> sample_window_;
  long chunk_time_ms_ = 0;
  std::unique_ptr<kaldi::Vector<float>> pending_chunk_;
  int pending_samples_ = 0;  // unused samples at the end of pending_chunk_
  std::atomic<int64_t> received_samples_{0};
  std::atomic<int64_t> dropped_chunks_{0};
  FrameOptions frame_opts_;
  int push_wait_ms_;
  int frame_shift_;
  int frame_length_;
  int read_cursor_ = 0;
  bool input_exhausted_ = false;
  std::atomic<bool> terminated_{false};
  Frame scratch_frame_;  // reused for every frame cut
};

// Pitch features of the audio: frame t holds the post-processed pitch of the
// t-th 10 ms frame (voicing feature, normalised log pitch, delta pitch at
// the defaults). The host's thread only cuts the audio into chunks of
// "pitch-chunk-size" samples and queues them (1000 chunks at most, a wait
// of up to 3 seconds for room); the tracker runs on the reading thread,
// which takes chunks from the queue when it needs a frame that is not ready.
class PitchInput : public FeatureInterface {
 public:
  // Chunks the queue holds at most.
  static constexpr int kBufferSize = 1000;
  // How long a producer waits by default for room in a full queue before it
  // drops the chunk.
  static constexpr int kPushWaitMs = 3000;

  // A "pitch-chunk-size" below 1 is fatal. A producer facing a full queue
  // waits `push_wait_ms` for room.
  PitchInput(const kaldi::PitchExtractionOptions& pitch_opts,
             const kaldi::ProcessPitchOptions& process_opts,
             int push_wait_ms = kPushWaitMs);
  ~PitchInput() override;

  // The post-processor's dimension.
  int Dim() const override;
  bool Read(kaldi::VectorBase<float>* feat) override;
  // Producer side: appends the samples to the chunk being filled and queues
  // every full chunk but a last one that has just filled (queued by the next
  // call or by InputFinished). Audio after InputFinished or Terminate is
  // dropped silently. A chunk that finds the queue full for the push wait is
  // dropped, counted, and terminates this stream: the pitch rows would
  // otherwise shift against the audio for the rest of the utterance.
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  // Frames of 25 ms every 10 ms (at the pitch options' sample frequency)
  // that the samples received so far give, the count the framer input gives
  // for the same audio. Their pitch may not be computed yet: GetFrame waits.
  // Samples of dropped chunks do not count.
  int NumFramesReady() const override;
  // True once terminated, and for the last pitch frame once the tracker has
  // seen the end of the input.
  bool IsLastFrame(int frame) override;
  // Consumer side: feeds queued chunks to the tracker until the frame is
  // ready, waiting for chunks while more audio may come. False when the
  // input ended before the frame and after Terminate.
  bool GetFrame(int frame, kaldi::VectorBase<float>* feat) override;
  float FrameShiftInSeconds() const override;
  // Producer side: queues the samples of the unfinished chunk (waiting for
  // room as long as it takes, unless terminated) and ends the input.
  void InputFinished() override;
  // Either side: drops later chunks, wakes both sides at once and makes
  // frame reads fail.
  void Terminate() override;

  // Chunks dropped because the queue stayed full for the push wait. Chunks
  // refused after InputFinished or Terminate are not counted. Any thread
  // may read it.
  int64_t NumDroppedChunks() const { return dropped_chunks_.load(); }

 private:
  friend class PitchInputPeer;  // tests: the queue and the ring

  // Producer: takes one chunk out of the sample ring and queues it.
  void MoveChunk();

  ThreadSafeContainer<kaldi::Vector<float>> chunk_queue_;
  // The post-processor reads from the tracker, so it is declared after it
  // and destroyed first.
  std::unique_ptr<kaldi::OnlinePitchFeature> pitch_;
  std::unique_ptr<kaldi::OnlineProcessPitch> process_pitch_;
  CircularBuffer<float> sample_ring_;  // producer only; capacity chunk_size_
  int chunk_size_;
  int push_wait_ms_;
  int frame_length_;  // samples per counted frame (400 at the defaults)
  int frame_shift_;   // 160 at the defaults
  int next_frame_ = 0;
  std::atomic<int64_t> received_samples_{0};
  std::atomic<int64_t> dropped_chunks_{0};
  std::atomic<bool> terminated_{false};
  bool input_finished_ = false;  // producer only
  bool input_exhausted_ = false;  // consumer: the tracker has seen the end
  float frame_shift_seconds_;
  kaldi::Vector<float> out_chunk_;  // producer scratch
  kaldi::Vector<float> in_chunk_;   // consumer scratch
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_INPUT_STREAM_H_
