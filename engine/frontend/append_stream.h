// Joins two feature streams frame by frame: frame i of the output is frame i
// of the first stream followed by frame i of the second. The frontend uses
// it to append the pitch features (the pitch input) to the base feature
// rows (filterbank or MFCC).
//
//   auto joined = std::make_shared<zelvar::AppendStream>(fbank, pitch);
//   joined->TerminateOnDrop([framer] { return framer->NumDroppedChunks(); },
//                           [pitch] { return pitch->NumDroppedChunks(); });
//   joined->AcceptWaveform(chunk);    // reaches both branches
//   joined->GetFrame(t, &row);        // 40 + 3 values
//
// The two streams must share frame shift and first sample; nothing aligns
// them beyond the frame index.
#ifndef ENGINE_FRONTEND_APPEND_STREAM_H_
#define ENGINE_FRONTEND_APPEND_STREAM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/frontend/feature_interface.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {

class AppendStream : public FeatureInterface {
 public:
  // How many audio chunks a branch has dropped so far.
  using DropCounter = std::function<int64_t()>;

  AppendStream(const std::shared_ptr<FeatureInterface>& first,
               const std::shared_ptr<FeatureInterface>& second);
  ~AppendStream() override;

  // The sum of both streams' dimensions.
  int Dim() const override;
  bool Read(kaldi::VectorBase<float>* feat) override;
  // To the first stream, then to the second. With drop counters set, a drop
  // in either branch terminates both (see TerminateOnDrop).
  void AcceptWaveform(const kaldi::Vector<float>& wave) override;
  // The smaller of the two streams' counts.
  int NumFramesReady() const override;
  // True when either stream says so (the first is asked first).
  bool IsLastFrame(int frame) override;
  // The first stream's frame into the head of feat, the second's into the
  // tail; false when either stream cannot give it (the head may then be
  // written already). A missing or wrongly sized feat is fatal.
  bool GetFrame(int frame, kaldi::VectorBase<float>* feat) override;
  float FrameShiftInSeconds() const override;
  // The larger of the two streams' latencies.
  float GetLatency(long frame) const override;
  void InputFinished() override;
  void Terminate() override;

  // Watches the audio chunks each branch drops (for the framer input and
  // the pitch input, their NumDroppedChunks). Once either count is above
  // zero after audio was passed on, both streams are terminated for the rest
  // of the utterance and later audio goes nowhere: rows of one branch would
  // otherwise be joined to rows of the other taken from different audio.
  // Set it before the first audio; either counter may be empty.
  void TerminateOnDrop(DropCounter first_drops, DropCounter second_drops);
  // Chunks dropped by both branches together (0 for a branch without a
  // counter). Any thread may call it.
  int64_t NumDroppedChunks() const;

 private:
  // True when a watched branch has dropped audio.
  bool BranchDropped() const;
  // Terminates both streams after a drop.
  void TerminateAfterDrop();

  std::shared_ptr<FeatureInterface> first_;
  std::shared_ptr<FeatureInterface> second_;
  int next_frame_ = 0;
  DropCounter first_drops_;
  DropCounter second_drops_;
  std::atomic<bool> terminated_after_drop_{false};
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_APPEND_STREAM_H_
