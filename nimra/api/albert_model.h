// A text encoder on the engine: token and segment ids in, the float values
// of the graph's node "output" out. The graph holds an embedding stage, one
// encoder layer and an output stage; the layer runs as many times as the
// constant "num_hidden_layers" says, each pass on the result of the one
// before, so all layers share one set of weights. One model serves many
// threads.
#ifndef NIMRA_API_ALBERT_MODEL_H_
#define NIMRA_API_ALBERT_MODEL_H_

#include <memory>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class AlbertModel {
 public:
  // pool_size as for the model session: -1 is one interpreter per online
  // processor. The graph must hold the nodes "input_ids", "segment_ids",
  // "slice_size", "attention_input", "embedding_output/dense",
  // "attention_output", "output" and "num_hidden_layers".
  AlbertModel(const std::string& path, int pool_size);
  ~AlbertModel();
  AlbertModel(const AlbertModel&) = delete;
  AlbertModel& operator=(const AlbertModel&) = delete;

  // Runs the sequence of ids (one segment id per id; fewer segment ids end
  // the process) and returns every value of "output". Each call plans the
  // interpreter for its length and starts from zeroed state.
  std::vector<float> Inference(const std::vector<int>& ids,
                               const std::vector<int>& segment_ids);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_ALBERT_MODEL_H_
