// The acoustic scorer of sessions with an nnet3 acoustic model: pulls
// feature rows from the session's frontend in batches, pads them with
// acoustic context at the utterance's edges and between batches, runs the
// network on each batch through a caching compiler and the executor, and
// hands scaled log-likelihood rows (minus log-priors, silence optionally
// boosted on the first frames) one by one to the decoder through a bounded
// queue. It computes on the thread that calls IsLastFrame.
//
//   zelvar::Nnet3Decodable decodable(am, trans_model, config, source,
//                                    silence_penalty, "1:2:3");
//   for (int t = 0; !decodable.IsLastFrame(t - 1); ++t)
//     score = decodable.LogLikelihood(t, transition_id);
#ifndef ENGINE_NNET3_NNET3_DECODABLE_H_
#define ENGINE_NNET3_NNET3_DECODABLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_safe_container.h"
#include "engine/frontend/feature_interface.h"
#include "engine/interface/decodable_interface.h"
#include "engine/nnet3/am-nnet-simple.h"
#include "engine/nnet3/nnet-compile.h"
#include "engine/nnet3/nnet-compute.h"
#include "engine/nnet3/nnet-optimize.h"
#include "engine/nnet3/nnet-stats.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
class OptionsItf;
class TransitionModel;
}  // namespace kaldi

namespace zelvar {

struct Nnet3DecodableConfig {
  int32_t frame_subsampling_factor = 1;
  float acoustic_scale = 0.1f;
  // Accepted and ignored: the decodable always pads.
  bool pad_input = true;
  int32_t batch_size = 16;
  bool enable_tdnn_cache = false;
  bool enable_store_stats = false;
  kaldi::nnet3::NnetComputeOptions compute_config;
  kaldi::nnet3::NnetOptimizeOptions optimize_config;
  float start_silence_bias = 0.0f;

  // The seven plain options, then the "optimization" and "computation"
  // groups.
  void Register(kaldi::OptionsItf* opts);

  // Largest "nnet3-batch-size": the feature rows of a batch are allocated
  // before they are read, so the batch bounds the memory a session takes
  // (65536 frames are 11 minutes of 10 ms frames).
  static constexpr int32_t kMaxBatchSize = 65536;

  // Raises the toolkit error, naming the option and its value, for what the
  // decodable cannot be built from: an "nnet3-acoustic-scale" or
  // "start-silence-bias" that is not finite, a "frame-subsampling-factor"
  // below 1, and an "nnet3-batch-size" outside 1 to kMaxBatchSize (or so
  // large that rounding it up to the factor leaves 32 bits).
  void Check() const;
};

class Nnet3Decodable : public kaldi::DecodableInterface {
 public:
  // The models are borrowed and must outlive the decodable. A batch size or
  // subsampling factor below 1, a network whose context cannot hold one
  // subsampled frame, priors or an "output" of another size than the
  // transition model's pdfs, and features of another dimension than the
  // network's input end the process (CHECK or FATAL). `silence_phones` is a
  // ":"-separated list of phone ids.
  Nnet3Decodable(const kaldi::nnet3::AmNnetSimple& am,
                 const kaldi::TransitionModel& trans_model,
                 const Nnet3DecodableConfig& config,
                 const std::shared_ptr<FeatureInterface>& feature,
                 float silence_penalty, const std::string& silence_phones);
  ~Nnet3Decodable() override;
  Nnet3Decodable(const Nnet3Decodable&) = delete;
  Nnet3Decodable& operator=(const Nnet3Decodable&) = delete;

  // The score of the pdf of `transition_id` at `frame`, which must be the
  // frame of the last call or the one after it.
  float LogLikelihood(int frame, int transition_id) override;
  // The whole row of `frame` by pdf, with the same advance.
  const kaldi::Vector<float>& LogLikelihoodForFrame(int frame);
  // Computes batches (polling every 200 microseconds) until the row after
  // `frame` exists, the input has ended or the decodable was terminated.
  bool IsLastFrame(int frame) override;
  int NumIndices() const override;
  int GetFrameSubsamplingFactor() const override {
    return config_.frame_subsampling_factor;
  }
  void UpdateBatchSize(unsigned int batch_size) override {}
  void SetMatrixCacheData(std::set<void*>* cache) override {
    matrix_cache_data_ = cache;
  }
  void Terminate() override;
  // Starts the next utterance on a new source.
  void Reset(const std::shared_ptr<FeatureInterface>& feature);

  // The statistics gathered when "enable-store-stats" is on, else null.
  const kaldi::nnet3::NnetStats* Stats() const { return stats_.get(); }

 private:
  void CleanUp();
  // The checks that the constructor and Reset share.
  void CheckSource();
  void Compute();
  // Pads the rows read (with the rows kept from the previous batch in
  // front, and at the end of input copies of the last row after them) and
  // keeps the new history.
  void GetPaddedFeatures(const kaldi::Matrix<float>& rows, bool input_ended,
                         kaldi::Matrix<float>* padded);
  // Scores a padded matrix whose first row has input time t0 and queues
  // its rows.
  void ComputeLogLikelihood(const kaldi::Matrix<float>& padded);
  void DoNnetComputation(const kaldi::Matrix<float>& padded,
                         int32_t num_frames, kaldi::Matrix<float>* output);
  void QueueRows(const kaldi::Matrix<float>& output);
  void Advance(int frame);

  std::shared_ptr<FeatureInterface> feature_;
  ThreadSafeContainer<kaldi::Vector<float>> queue_;
  const kaldi::nnet3::AmNnetSimple& am_;
  const kaldi::TransitionModel& trans_model_;
  kaldi::nnet3::CachingOptimizingCompiler compiler_;
  const Nnet3DecodableConfig config_;
  Mutex mutex_;
  kaldi::Vector<float> log_priors_;
  std::vector<int32_t> silence_pdfs_;
  int32_t start_silence_frames_ = 0;
  int32_t feature_dim_ = 0;
  int32_t batch_size_ = 0;
  int32_t left_context_ = 0;
  int32_t right_context_ = 0;
  int32_t output_dim_ = 0;
  bool first_batch_ = true;
  std::atomic<bool> finished_{false};
  std::atomic<bool> terminated_{false};
  kaldi::Matrix<float> history_;
  kaldi::Vector<float> current_row_;
  int32_t current_frame_ = -1;
  int32_t frames_computed_ = 0;
  int frames_read_ = 0;
  kaldi::NnetCacheOpt cache_opt_;
  std::unique_ptr<kaldi::NnetCache> cache_;
  std::set<void*>* matrix_cache_data_ = nullptr;
  std::unique_ptr<kaldi::nnet3::NnetStats> stats_;
  // Reused from batch to batch: their storage stays while the shapes
  // repeat.
  kaldi::Matrix<float> rows_;
  kaldi::Matrix<float> padded_;
  kaldi::Matrix<float> output_;
  kaldi::Vector<float> queued_row_;
  // The requests of the batch shapes seen (padded rows, output frames),
  // kept so that a repeated shape builds none.
  struct ShapeRequest {
    int32_t rows;
    int32_t frames;
    kaldi::nnet3::ComputationRequest request;
  };
  std::vector<ShapeRequest> requests_;
  std::unique_ptr<kaldi::nnet3::NnetComputer> computer_;
};

}  // namespace zelvar

#endif  // ENGINE_NNET3_NNET3_DECODABLE_H_
