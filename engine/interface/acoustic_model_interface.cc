/*
 * Gives acoustic models without a Write of their own a fallback that ignores the stream and exits.
 */
#include "engine/interface/acoustic_model_interface.h"

#include <cstdlib>
#include <iostream>

namespace zelvar {

AcousticModelInterface::~AcousticModelInterface() = default;

void AcousticModelInterface::Write(std::ostream& os, bool binary) const {
  std::cout << "Write model function is not implemented." << std::endl;
  std::exit(1);
}

}  // namespace zelvar
