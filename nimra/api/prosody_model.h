// Prosodic boundaries for a sequence of token ids: one int32 input "input"
// and one int32 output per boundary level, "pw" (prosodic word), "pph"
// (prosodic phrase) and "iph" (intonational phrase), each level with its own
// recurrent encoder whose state is cleared before every run. One model
// serves many threads.
#ifndef NIMRA_API_PROSODY_MODEL_H_
#define NIMRA_API_PROSODY_MODEL_H_

#include <memory>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class ProsodyModel {
 public:
  // pool_size as for the model session: -1 is one interpreter per online
  // processor. The interpreters are prepared by the calls.
  ProsodyModel(const std::string& path, int pool_size);
  ~ProsodyModel();
  ProsodyModel(const ProsodyModel&) = delete;
  ProsodyModel& operator=(const ProsodyModel&) = delete;

  // Replaces the contents of *out with three entries, the values of "pw",
  // "pph" and "iph" for these ids (as many as each output tensor holds).
  void Inference(const std::vector<int>& ids,
                 std::vector<std::vector<int>>* out);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_PROSODY_MODEL_H_
