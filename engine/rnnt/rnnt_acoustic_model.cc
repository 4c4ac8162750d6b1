#include "engine/rnnt/rnnt_acoustic_model.h"

namespace zelvar {

RnntAcousticModelInterface::~RnntAcousticModelInterface() = default;

void RnntAcousticModelInterface::Read(std::istream& is, bool binary) {}

int RnntAcousticModelInterface::GetAcousticModelType() const {
  return kAcousticModelRnnt;
}

}  // namespace zelvar
