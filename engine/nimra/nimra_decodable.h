// The acoustic scorer of sessions whose model runs on the NN engine
// ("kNimra"): pulls feature rows from the session's feature stream in fixed
// batches of B frames, pads the utterance's start with L copies of its first
// frame, runs its own copy of the engine network on each batch (the network
// keeps its streaming state from batch to batch), and serves the scaled
// output rows one frame at a time through a bounded row buffer. At the end
// of the input it feeds copies of the last frame until the network's right
// context R is flushed. It computes on the thread that calls IsLastFrame.
//
//   zelvar::NimraDecodable decodable(am, trans_model, config, features);
//   for (int t = 0; !decodable.IsLastFrame(t - 1); ++t)
//     score = decodable.LogLikelihood(t, transition_id);
//
// Also here: the decodable's options, one record that the model keeps for
// all sessions and tunes from its option file ("nimra-acoustic-scale").
#ifndef ENGINE_NIMRA_NIMRA_DECODABLE_H_
#define ENGINE_NIMRA_NIMRA_DECODABLE_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/circular_buffer.h"
#include "base/mutex.h"
#include "base/thread_safe_container.h"
#include "engine/interface/decodable_interface.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "nimra/api/e2e_model.h"

namespace kaldi {
class OptionsItf;
class TransitionModel;
}  // namespace kaldi

namespace zelvar {

class FeatureInterface;
class NimraAcousticModel;

struct NimraDecodableConfig {
  float acoustic_scale = 0.1f;  // scales every log-likelihood

  // Registers "nimra-acoustic-scale".
  void Register(kaldi::OptionsItf* opts);

  // Raises the toolkit error, naming the option and its value, for an
  // "nimra-acoustic-scale" that is not finite.
  void Check() const;
};

class NimraDecodable : public kaldi::DecodableInterface {
 public:
  // The models are borrowed and must outlive the decodable. A null feature
  // stream, a stream whose Dim() is not the network's input width, and a
  // transition model with more pdfs than the network has outputs end the
  // process (CHECK).
  NimraDecodable(const NimraAcousticModel& model,
                 const kaldi::TransitionModel& trans_model,
                 const NimraDecodableConfig& config,
                 const std::shared_ptr<FeatureInterface>& features);
  // CleanUp, then everything is freed.
  ~NimraDecodable() override;
  NimraDecodable(const NimraDecodable&) = delete;
  NimraDecodable& operator=(const NimraDecodable&) = delete;

  // Starts a new utterance on a new feature stream: rows are numbered from 0
  // again and the network's streaming state is cleared.
  void Reset(const std::shared_ptr<FeatureInterface>& features);

  // The scaled network output of the transition id's pdf at `frame`, which
  // must be the frame of the last call or the one after it.
  float LogLikelihood(int frame, int transition_id) override;
  // Computes batches until the row after `frame` exists, the input has
  // ended or the decodable was terminated. Only an attempt that finds no
  // frame to compute waits (200 microseconds) before the next one.
  bool IsLastFrame(int frame) override;
  // How many times IsLastFrame has waited for features since construction.
  int64_t num_waits() const { return num_waits_; }
  // The network's output dimension.
  int NumIndices() const override { return num_indices_; }
  int GetFrameSubsamplingFactor() const override {
    return frame_subsampling_factor_;
  }
  // The first out->Dim() values (at most NumIndices()) of the frame's scaled
  // row, with the same advance as LogLikelihood.
  void GetPosterior(int frame, kaldi::VectorBase<float>* out) override;
  // Callable from any thread.
  void Terminate() override;
  // The batch size is fixed by the network: logs a WARNING, changes nothing.
  void UpdateBatchSize(unsigned int batch_size) override;

 private:
  // The stream's dimension, checked against the network's input width.
  void TakeFeatures(const std::shared_ptr<FeatureInterface>& features);
  // Sets the row buffer's capacity to 3 x B, emptying it.
  void ResetRowBuffer();
  void CleanUp();
  // Produces one batch of output rows; false when no frame was there to
  // compute and the stream has not ended.
  bool Compute();
  // Reads up to n frames into *out; true when the stream ended first.
  bool ReadFrames(int n, kaldi::Matrix<float>* out);
  // Builds the start-up or streaming batch in batch_; returns the number of
  // its rows that hold fed frames (padding or real), and sets *end when the
  // stream ended while reading.
  int NextBatch(bool* end);
  // Rows [0, k) of batch_ = the first frame, rows from k on = `frames`.
  int PadWithFirstFrame(int k, const kaldi::MatrixBase<float>& frames);
  // repeat_batch_ = B copies of `row`.
  void FillRepeatBatch(const kaldi::VectorBase<float>& row);
  // Runs the network on `features` (packed, B rows) into scores_, scaled.
  void ComputeLogLikelihood(const kaldi::Matrix<float>& features);
  // Pushes the rows of scores_ at the emitted positions.
  void EmitRows();
  // Moves to `frame` (current or next) and returns its row.
  const kaldi::Vector<float>& LogLikelihoodForFrame(int frame);

  std::shared_ptr<FeatureInterface> features_;
  nimra::E2EModel model_;
  const kaldi::TransitionModel* trans_model_;
  int feat_dim_ = 0;
  int batch_size_ = 0;                // B
  int frame_subsampling_factor_ = 1;  // S
  float acoustic_scale_ = 1.0f;
  int left_context_ = 0;         // L
  int left_pad_remaining_ = 0;   // P; -1 once the start has been fed
  int right_context_ = 0;        // R
  bool is_first_batch_ = true;
  std::atomic<bool> is_done_{false};
  std::atomic<bool> is_terminated_{false};
  int64_t num_waits_ = 0;
  int current_frame_ = -1;
  int num_frames_ready_ = 0;
  int num_indices_ = 0;
  kaldi::Vector<float> current_loglikes_;
  ThreadSafeContainer<kaldi::Vector<float>,
                      CircularBuffer<kaldi::Vector<float>>>
      loglike_buffer_;
  Mutex mutex_;
  int batch_offset_ = 0;
  bool input_finished_ = false;
  int last_frame_ = 0;
  kaldi::Matrix<float> first_frames_;
  kaldi::Matrix<float> repeat_batch_;

  // Reused from batch to batch.
  int input_width_ = 0;   // floats per input frame the network takes
  int frames_read_ = 0;   // real frames read in this utterance
  kaldi::Matrix<float> read_;    // frames as read from the stream
  kaldi::Matrix<float> batch_;   // B x feat_dim_, packed
  kaldi::Matrix<float> scores_;  // B / S x num_indices_, packed
  kaldi::Vector<float> last_row_;  // the last real frame read
  kaldi::Vector<float> emitted_row_;
};

}  // namespace zelvar

#endif  // ENGINE_NIMRA_NIMRA_DECODABLE_H_
