// An engine model whose inputs and outputs every call names anew: feeds map
// placeholder names to dims and data, fetches map node names to float
// vectors that receive the node's output. Every call prepares and resets the
// interpreter it borrows from the model's pool, so shapes may change from
// call to call and no state carries over. One model serves many threads.
#ifndef NIMRA_API_DICT_MODEL_H_
#define NIMRA_API_DICT_MODEL_H_

#include <istream>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelvar {
namespace nimra {

class DictModel {
 public:
  // Placeholder name -> (dims for this call, data in the placeholder's own
  // element type, or null to only resize). A 0 in the dims keeps the size of
  // an axis the tensor already has.
  using FeedDict =
      std::unordered_map<std::string, std::pair<std::vector<int>, const void*>>;
  using VectorFeedDict =
      std::unordered_map<std::string,
                         std::pair<std::vector<int>, const std::vector<float>*>>;
  // Node name -> caller-owned vector that receives the bytes of the node's
  // first output as floats (no conversion for other element types).
  using FetchDict = std::unordered_map<std::string, std::vector<float>*>;

  // pool_size interpreters over the one graph; -1 means one per online
  // processor, any other size below 1 ends the process.
  DictModel(const std::string& path, int pool_size);
  DictModel(std::istream& in, int pool_size);
  ~DictModel();
  DictModel(const DictModel&) = delete;
  DictModel& operator=(const DictModel&) = delete;

  // Resizes every fed placeholder, prepares and resets the interpreter,
  // copies the non-null feeds (the raw data must hold the resized tensor's
  // bytes), runs the whole graph and replaces every fetch vector's storage
  // with exactly the output's bytes. A vector feed shorter than its tensor
  // and a null fetch vector end the process, naming the node.
  void Inference(const FeedDict& feeds, FetchDict* fetches);
  void Inference(const VectorFeedDict& feeds, FetchDict* fetches);

  // The last dim of the node's first output after a Prepare on the shapes
  // an interpreter of the pool holds (a tensor without dims ends the
  // process).
  int GetFeatDim(const std::string& name) const;
  // One entry per placeholder: its declared dims and null data.
  VectorFeedDict GetDefaultFeedDict() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_DICT_MODEL_H_
