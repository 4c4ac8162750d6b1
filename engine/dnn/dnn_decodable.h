// zelvar::DNNDecodable scores feature frames with a feed-forward (nnet1)
// acoustic model. It reads feature rows in batches, pads them with the
// network's context (repeating the first and last rows at the edges of the
// input, and carrying the previous batch's rows between batches), computes
// one output row per frame step, turns the outputs into scaled
// log-likelihoods (or leaves them as scaled network outputs) and hands the
// rows to its reader through a queue bounded at three batches. Rows are
// computed inside IsLastFrame on the reader's thread, or ahead of the reader
// on a compute thread of its own ("Asr.DnnCompute").
//
//   zelvar::DNNDecodable decodable(am, config, features);
//   for (int t = 0; !decodable.IsLastFrame(t - 1); ++t)
//     score = decodable.LogLikelihood(t, output_index);
//
// Frame t reads row t / frame step; rows are read in order. The owner
// terminates the decodable and then its feature source before destroying
// it, since a compute thread blocked in a feature read is released only by
// the source.
#ifndef ENGINE_DNN_DNN_DECODABLE_H_
#define ENGINE_DNN_DNN_DECODABLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/thread_safe_container.h"
#include "engine/dnn/am-nnet.h"
#include "engine/frontend/feature_interface.h"
#include "engine/interface/decodable_interface.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
class OptionsItf;
}  // namespace kaldi

namespace zelvar {

class Thread;

struct DNNDecodableConfig {
  // Input frames per batch; rounded up to the next multiple of the frame
  // step above it (40 at step 1 gives 41, at step 3 gives 42). At least 1.
  int32_t batch_size = 40;
  // Input frames per computed row; at least 1.
  int32_t frame_step = 1;
  float acoustic_scale = 0.06f;
  // Output switches without options: rows become log-likelihoods (floor
  // 1e-20, log, minus the log-priors) only when posterior_output is off and
  // loglikelihood_output is on.
  bool posterior_output = false;
  bool use_separate_dnn_thread = false;
  bool loglikelihood_output = true;

  // Registers "acoustic-scale", "frame-step", "batch-size" and
  // "use-separate-dnn-thread".
  void Register(kaldi::OptionsItf* opts);

  // Largest "batch-size": the feature rows of a batch are allocated before
  // they are read, so the batch bounds the memory a session takes.
  static constexpr int32_t kMaxBatchSize = 65536;
  // The largest "batch-size" for this "frame-step": kMaxBatchSize, or less
  // where rounding the batch up past a multiple of the step would leave 32
  // bits.
  int32_t LargestBatchSize() const;

  // Raises the toolkit error, naming the option and its value, for what the
  // decodable cannot be built from: an "acoustic-scale" that is not finite,
  // a "frame-step" below 1, and a "batch-size" outside 1 to kMaxBatchSize
  // (or so large that rounding it up to the frame step leaves 32 bits).
  void Check() const;
};

class DNNDecodable : public kaldi::DecodableInterface {
 public:
  // The model must have one log-prior per network output, and the source's
  // Dim() must be the network's input dimension (the toolkit error naming
  // both otherwise); a frame step or configured batch size below 1 fails a
  // CHECK. Starts the compute thread when the config asks for one.
  DNNDecodable(const kaldi::AmNnet& model, const DNNDecodableConfig& config,
               const std::shared_ptr<FeatureInterface>& feature);
  // CleanUp().
  ~DNNDecodable() override;
  DNNDecodable(const DNNDecodable&) = delete;
  DNNDecodable& operator=(const DNNDecodable&) = delete;

  // Element `index` of the row of `frame`; only in log-likelihood mode (a
  // failed CHECK otherwise).
  float LogLikelihood(int frame, int index) override;
  // Computes (or waits for) further rows, polling every 200 microseconds,
  // until the row after `frame` exists, the input has ended or the decodable
  // was terminated.
  bool IsLastFrame(int frame) override;
  // The network's output dimension.
  int NumIndices() const override;
  // Sets the terminated flag; callable from any thread.
  void Terminate() override;
  // 1, whatever the frame step: frames are input feature frames.
  int GetFrameSubsamplingFactor() const override { return 1; }
  // Copies the row of `frame` into `out`, which has at most NumIndices()
  // elements.
  void GetPosterior(int frame, kaldi::VectorBase<float>* out) override;

  // The row of `frame` (row frame / frame step), valid until the next row is
  // taken. Rows are taken in order, each once: asking a row other than the
  // current one or the next fails a CHECK. Waits for the row to be queued.
  virtual kaldi::SubVector<float> Posteriors(int frame);

  // Binds the compute thread, if there is one, to the given processors
  // (only when the flag `bind_cpu` is on).
  void BindCpuToComputeThread(const std::vector<int>& cpu_ids);

  // Marks the input finished and the decodable terminated, stops both sides
  // of the row queue and joins the compute thread.
  void CleanUp();

  // Feature operations on whole matrices, for callers that apply the
  // network's first layers themselves.
  // The padded rows spliced with the network's left and right context (one
  // output row per row that has its whole context), then reduced to every
  // frame step-th row. Too few rows raise "Splicing features: output will
  // have zero dimension. ...".
  void SplicePaddedFeatures(const kaldi::Matrix<float>& padded,
                            kaldi::Matrix<float>* out) const;
  // `in` plus the shift vector of the network's second component, which
  // must be an add-shift component of `in`'s width (the toolkit error
  // otherwise).
  void AddShiftToFeatures(const kaldi::Matrix<float>& in,
                          kaldi::Matrix<float>* out) const;
  // `in` times the scale vector of the network's third component, which
  // must be a rescale component of `in`'s width (the toolkit error
  // otherwise).
  void ApplyRescaleToFeatures(const kaldi::Matrix<float>& in,
                              kaldi::Matrix<float>* out) const;

 private:
  class ComputeThread;

  // One batch: read, pad, score and queue its rows.
  void Compute();
  void ComputeThreadInternalFunc();
  // The padded rows of this batch from the history and `feats`.
  void GetPaddedFeatures(const kaldi::Matrix<float>& feats, bool input_ended,
                         kaldi::Matrix<float>* padded);
  // One row per frame step of the padded rows, converted.
  void ComputeNnetPosterior(const kaldi::Matrix<float>& padded,
                            kaldi::Matrix<float>* out);
  // Queues the rows of `out`; false when a row could not be queued.
  void QueueRows(const kaldi::Matrix<float>& out);
  kaldi::SubVector<float> PosteriorsInternal(int frame);
  float LogLikelihoodInternal(int frame, int index);

  std::unique_ptr<ComputeThread> compute_thread_;
  ThreadSafeContainer<kaldi::Vector<float>> rows_;
  const DNNDecodableConfig config_;
  const kaldi::AmNnet& model_;
  const kaldi::Nnet& nnet_;
  std::shared_ptr<FeatureInterface> feature_;
  // Guards the writes of finished_ and terminated_ by Terminate and CleanUp.
  Mutex mutex_;
  const int32_t frame_step_;
  const int32_t right_context_;
  const int32_t left_context_;
  const int32_t feature_dim_;
  const float acoustic_scale_;
  int32_t batch_size_;
  bool first_batch_ = true;
  std::atomic<bool> finished_{false};
  std::atomic<bool> terminated_{false};
  const bool posterior_output_;
  const bool loglikelihood_output_;
  // The last left + right context padded rows of the previous batch.
  kaldi::Matrix<float> history_;
  // The row last taken from the queue, and its index (-1 before the first).
  kaldi::Vector<float> current_row_;
  int32_t current_row_index_ = -1;
  // Input frames covered by the rows computed so far.
  std::atomic<int32_t> frames_covered_{0};
  int32_t frames_read_ = 0;
  const kaldi::Vector<float>& log_priors_;
};

}  // namespace zelvar

#endif  // ENGINE_DNN_DNN_DECODABLE_H_
