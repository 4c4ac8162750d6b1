// The HMM models over arbitrary bytes; the first byte chooses the reader:
// 0 the CLG decoder's HMM model in its own binary form, 1 the same from an
// arc-type file, 2 an HMM topology and 3 a transition model (both text or
// binary as the stream's header says). A model that is read is written back
// and read again (the copy must hold the same), and used: every HMM of the
// decoder's model is typed, counted, dumped and expanded over one frame;
// every transition id of a transition model is mapped to its pdf.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "engine/decoder/dcd_search_state.h"
#include "engine/hmm/hmm-topology.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/hmm/transition-model.h"
#include "engine/interface/decodable_interface.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/token_form.h"

extern bool FLAGS_fst_error_fatal;

namespace {

using zelvar::dcd::HMMTransitionModel;

// One frame of scores for any index.
class OneFrame : public kaldi::DecodableInterface {
 public:
  float LogLikelihood(int frame, int index) override {
    if (frame != 0) std::abort();
    return -0.5f * static_cast<float>(index & 15);
  }
  bool IsLastFrame(int frame) override { return frame >= 0; }
  int NumIndices() const override { return 1 << 16; }
  void Terminate() override {}
  int GetFrameSubsamplingFactor() const override { return 1; }
};

std::string Written(const HMMTransitionModel& model) {
  std::ostringstream os;
  if (!model.Write(os)) std::abort();
  return os.str();
}

void UseDecoderModel(const HMMTransitionModel& model) {
  const std::string bytes = Written(model);
  std::istringstream is(bytes);
  std::unique_ptr<HMMTransitionModel> copy(HMMTransitionModel::Read(is));
  if (copy == nullptr || Written(*copy) != bytes) std::abort();
  std::ostringstream text;
  model.WriteText(text);
  OneFrame decodable;
  for (size_t label = 0; label < model.hmm_types().size(); ++label) {
    const int l = static_cast<int>(label);
    model.Type(l);
    model.IsNonEmitting(l);
    const int32_t last = model.NumStates(l);
    if (last < 0 || last > 3) std::abort();
    model.IsSilenceILabel(l);
    model.WriteTypeText(l, text);
    zelvar::dcd::SearchArc arc{};
    for (int t = 0; t < 4; ++t) {
      arc.tokens[t].lattice_state =
          reinterpret_cast<zelvar::dcd::LatticeState*>(0x1000 * (t + 1));
      arc.tokens[t].cost = 1.0f + t;
    }
    zelvar::dcd::TokenTpl scratch[8];
    zelvar::dcd::ArcExpandOptions options;
    options.arc = &arc;
    options.scratch_tokens = scratch;
    model.Expand(l, 0, &decodable, &options);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  FLAGS_fst_error_fatal = false;
  if (size == 0) return 0;
  const uint8_t choice = data[0] % 4;
  std::istringstream is(
      std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  switch (choice) {
    case 0: {
      std::unique_ptr<HMMTransitionModel> model(HMMTransitionModel::Read(is));
      if (model != nullptr) UseDecoderModel(*model);
      break;
    }
    case 1: {
      zelvar::fuzz::MemoryFile file(data + 1, size - 1);
      std::unique_ptr<HMMTransitionModel> model;
      // The label-count check is fatal (a FATAL line).
      if (zelvar::fuzz::Refused([&] {
            model.reset(HMMTransitionModel::ReadFsts(file.Path(), 1.0f));
          })) {
        break;
      }
      if (model != nullptr) UseDecoderModel(*model);
      break;
    }
    case 2: {
      kaldi::HmmTopology topology;
      if (zelvar::fuzz::ReadTokenForm(data + 1, size - 1, &topology)) {
        zelvar::fuzz::CheckRoundTrip(topology);
      }
      break;
    }
    case 3: {
      kaldi::TransitionModel model;
      if (!zelvar::fuzz::ReadTokenForm(data + 1, size - 1, &model)) break;
      zelvar::fuzz::CheckRoundTrip(model);
      for (int32_t id = 1; id <= model.NumTransitionIds(); ++id) {
        model.TransitionIdToPdf(id);
        model.IsSelfLoop(id);
      }
      break;
    }
  }
  return 0;
}
