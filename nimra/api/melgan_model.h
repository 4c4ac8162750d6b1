// A MelGAN-type vocoder: mel frames of 80 values in, 200 waveform samples
// per frame out, from one generator graph ("input" to "generator.14/tanh").
// The fixed form feeds one block of the declared input size and returns a
// fixed window of the result; the variable form feeds any number of frames
// and returns the frames the caller chooses. No state passes between calls;
// one model serves many threads.
#ifndef NIMRA_API_MELGAN_MODEL_H_
#define NIMRA_API_MELGAN_MODEL_H_

#include <memory>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class MelGANModel {
 public:
  // Loads the file twice, for the fixed and the variable form, each with
  // pool_size interpreters (-1: one per online processor).
  MelGANModel(const std::string& path, int pool_size);
  // Destroys the fixed-form model, then the variable-form one.
  ~MelGANModel();
  MelGANModel(const MelGANModel&) = delete;
  MelGANModel& operator=(const MelGANModel&) = delete;

  // Frames the fixed form returns: the declared dim 1 of "input" minus 20.
  int DefaultChunkSize() const;

  // Fixed form: `mel` holds at least the declared input; returns the
  // DefaultChunkSize() × 200 samples after the first 7 frames' samples.
  std::vector<float> Inference(const std::vector<float>& mel);
  // Variable form: feeds the whole frames of `mel` (at least 7) and returns
  // the chunk_size × 200 samples after the first left_context frames'
  // samples. A short input, a negative count or a window beyond the
  // generator's output ends the process, naming the values.
  std::vector<float> Inference(const std::vector<float>& mel, int chunk_size,
                               int left_context);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_MELGAN_MODEL_H_
