// The attention sequence-to-sequence acoustic model: symbol ids of one
// utterance in, acoustic frames out. The encoder runs once per utterance;
// each call then makes one decoder step of ReductionFactor() frames, fed back
// as the next step's input, until the graph's stop output fires or 500 steps
// are made. An optional postnet refines the frames with a fixed delay. Each
// stream holds one interpreter of the model's pool for its whole utterance.
//
//   TacoModel model(path, -1, /*use_postnet=*/true, /*approximate=*/false);
//   std::shared_ptr<TacoState> state = model.CreateTacoState(true);
//   std::vector<float> frames;
//   while (model.Inference(state, ids, &frames, -1, 0.0f)) {}
#ifndef NIMRA_API_TACO_MODEL_H_
#define NIMRA_API_TACO_MODEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class Interpreter;

// One stream's state. The encoder results, the attention and recurrent
// states and the postnet's caches live in the interpreter's tensors;
// releasing the last owner gives the interpreter back to the pool.
struct TacoState {
  std::shared_ptr<Interpreter> interpreter;
  int32_t step = 0;  // decoder steps made
  bool run_postnet = false;
  int32_t num_ids = 0;    // the id count of the first step
  bool finished = false;  // a call has answered false
};

class TacoModel {
 public:
  // pool_size interpreters (-1: one per online processor). A model is an
  // emotion model when its path contains "emotion": its decoder and postnet
  // then also start at the emotion inputs. approximate selects the
  // approximate logistic and tanh kernels of the recurrent layers and
  // activations. Graphs that break the model's node contract end the
  // process, naming the node.
  TacoModel(const std::string& path, int pool_size, bool use_postnet,
            bool approximate);
  ~TacoModel();
  TacoModel(const TacoModel&) = delete;
  TacoModel& operator=(const TacoModel&) = delete;

  // Frames per decoder step and values per frame, from the output's dims.
  int ReductionFactor() const;
  int FrameDim() const;
  // The attention kind ("LocationSensitiveAttention" unless the graph names
  // one) and the texts of the "model_type" and "symbol" constants.
  const std::string& AttentionMechanism() const;
  const std::string& ModelType() const;
  const std::string& Symbol() const;
  bool UsePostnet() const;

  // A new stream holding an interpreter of the pool (waits while all are
  // held); its first step prepares the interpreter.
  std::shared_ptr<TacoState> CreateTacoState(bool run_postnet) const;

  // One decoder step of the stream: appends its frames to *out and answers
  // true while the caller is to call again, false once the utterance is
  // finished (stop, after the postnet's delayed frames are flushed, or the
  // step limit). Every call passes the same ids; emotion_id below 0 leaves
  // the emotion inputs unset. A finished state answers false again.
  bool Inference(std::shared_ptr<TacoState> state, const std::vector<int>& ids,
                 std::vector<float>* out, int emotion_id,
                 float emotion_degree);
  // The whole utterance in one call on a stream of its own.
  void Inference(const std::vector<int>& ids, std::vector<float>* out,
                 bool run_postnet, int emotion_id, float emotion_degree);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_TACO_MODEL_H_
