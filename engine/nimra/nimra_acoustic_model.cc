#include "engine/nimra/nimra_acoustic_model.h"

#include "util/kaldi-error.h"

namespace zelvar {

NimraAcousticModel::~NimraAcousticModel() = default;

void NimraAcousticModel::Read(std::istream& is, bool binary) {
  KALDI_ERR << "NimraAcousticModel is not built yet: the engine network of a "
               "kNimra acoustic model cannot be read";
}

int NimraAcousticModel::GetAcousticModelType() const {
  return kAcousticModelNimra;
}

}  // namespace zelvar
