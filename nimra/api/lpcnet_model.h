// The LPCNet-type vocoder: one engine graph that holds a frame network, run
// once per frame of acoustic features with the frame's pitch, and a sample
// network, run once per output sample on three integer inputs. Each stream
// has an LPCNetState holding one interpreter of the model's pool for its
// whole life; per stream: CreateLPCNetState, then for every frame one
// RunFrameNetwork followed by that frame's RunSampleNetwork calls. Choosing
// the next sample from the sample network's output is the caller's job.
#ifndef NIMRA_API_LPCNET_MODEL_H_
#define NIMRA_API_LPCNET_MODEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class Interpreter;
class Tensor;

// One stream. The tensor pointers are looked up at the first frame so that
// the per-sample call finds everything without a name lookup; they point
// into the interpreter's context and live as long as the state holds it.
// Releasing the last owner gives the interpreter back to the pool as it is.
struct LPCNetState {
  std::shared_ptr<Interpreter> interpreter;
  int32_t frame_count = 0;
  Tensor* feat = nullptr;
  Tensor* pitch = nullptr;
  Tensor* conv1_output = nullptr;
  Tensor* conv2_output = nullptr;
  Tensor* encoder_output = nullptr;
  Tensor* sig = nullptr;
  Tensor* pred = nullptr;
  Tensor* exc = nullptr;
  Tensor* decoder_output = nullptr;
  bool prepared = false;
};

class LPCNetModel {
 public:
  // pool_size: -1 is one interpreter per online processor. approximate
  // selects the approximate kernels of every GRU, GRU cell and tanh node.
  LPCNetModel(const std::string& path, int pool_size, bool approximate);
  // Every state must be released before.
  ~LPCNetModel();
  LPCNetModel(const LPCNetModel&) = delete;
  LPCNetModel& operator=(const LPCNetModel&) = delete;

  // A new stream holding an interpreter of the pool; waits while all are
  // held by other streams.
  std::shared_ptr<LPCNetState> CreateLPCNetState() const;

  // Runs the frame network on one frame and returns its output. The first
  // convolution's output counts as zero at the stream's first frame, the
  // second's at its first two. feat must hold at least the "feat" tensor's
  // values (fewer ends the process); it is read in place.
  std::vector<float> RunFrameNetwork(std::shared_ptr<LPCNetState> state,
                                     const std::vector<float>& feat, int pitch);
  // Runs the sample network once and returns its output. Ends the process
  // before the stream's first RunFrameNetwork.
  std::vector<float> RunSampleNetwork(std::shared_ptr<LPCNetState> state,
                                      int sig, int pred, int exc);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_LPCNET_MODEL_H_
