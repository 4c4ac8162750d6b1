// The voice conversion model: turns the PPG frames of one utterance (rows
// of 384 values) into output frames, one per PPG frame. An encoder runs once
// over the whole utterance; an autoregressive decoder then runs once per
// frame on one encoder row and its own previous output. The streaming
// Inference hands the frames out one per call on a VCState, which holds one
// interpreter of the model's pool for its life; the whole-utterance forms
// run a stream to its end in one call.
#ifndef NIMRA_API_VC_MODEL_H_
#define NIMRA_API_VC_MODEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class Interpreter;

// One utterance in progress. Destroy every state before its model.
struct VCState {
  std::shared_ptr<Interpreter> interpreter;
  // The frame the next call decodes.
  int32_t step = 0;
  // The frame count of the first call's PPG vector; -1 before it.
  int32_t frames = -1;
  // Set once a call has answered false.
  bool finished = false;
};

// The dropout seed of a stream over its PPG vector: equal vectors give equal
// seeds. Mixes the value count and at most 31 values spread evenly over the
// vector (every value up to 16 values, else every (n / 16)-th); +0.0 and
// -0.0 count alike.
uint64_t VCStreamSeed(const std::vector<float>& ppgs);

class VCModel {
 public:
  static constexpr int kPpgDim = 384;

  // pool_size: -1 is one interpreter per online processor.
  VCModel(const std::string& path, int pool_size);
  // Every state must be destroyed before.
  ~VCModel();
  VCModel(const VCModel&) = delete;
  VCModel& operator=(const VCModel&) = delete;

  // A new stream at its first frame; waits while every interpreter of the
  // pool is held.
  std::shared_ptr<VCState> CreateVCState() const;

  // Appends the stream's next output frame to *out and answers whether more
  // follow. Every call of a stream must pass the same PPG vector: its whole
  // frames (values / 384) are the utterance, and a call with another frame
  // count than the first ends the process. No frame (fewer than 384 values)
  // and a finished stream answer false and append nothing.
  bool Inference(std::shared_ptr<VCState> state, const std::vector<float>& ppgs,
                 std::vector<float>* out);
  // The whole utterance: appends every output frame to *out.
  void Inference(const std::vector<float>& ppgs, std::vector<float>* out);
  std::vector<float> Inference(const std::vector<float>& ppgs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_VC_MODEL_H_
