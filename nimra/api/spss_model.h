// A parametric speech synthesiser's two networks in one engine graph: the
// duration network ("duration/inputs" to "duration/denorm") and the acoustic
// network ("acoustic/inputs" to "acoustic/denorm"), with the phone list the
// graph carries as the text constant "phone_list". A call runs one network on
// a float input of the caller's dims. One model serves many threads.
#ifndef NIMRA_API_SPSS_MODEL_H_
#define NIMRA_API_SPSS_MODEL_H_

#include <memory>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class SPSSModel {
 public:
  // pool_size interpreters over the one graph; -1 means one per online
  // processor, any other size below 1 ends the process. A missing node, a
  // "phone_list" that is no constant or an input that is no placeholder
  // ends the process, naming the node.
  SPSSModel(const std::string& path, int pool_size);
  ~SPSSModel();
  SPSSModel(const SPSSModel&) = delete;
  SPSSModel& operator=(const SPSSModel&) = delete;

  // The dims the model file declares for the duration (true) or acoustic
  // (false) input; valid as long as the model. Takes no interpreter.
  const std::vector<int>& GetInputDims(bool duration) const;
  // The text of "phone_list", as stored.
  const std::string& phone_list() const;

  // Runs the duration (true) or acoustic (false) network on `input`, the
  // product of `dims` floats in row-major order, and returns its output.
  // The interpreter is re-planned for the whole graph on every call, so no
  // state passes between calls; the other network keeps the input dims it
  // last had on that interpreter and is not evaluated. An input shorter
  // than the product of the dims ends the process, naming both counts.
  std::vector<float> Inference(const std::vector<int>& dims,
                               const std::vector<float>& input, bool duration);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_SPSS_MODEL_H_
