// The rescorer classes that "lm_rescorer_registry" creates by name, in their
// registration order. This unit sits in a library of its own, linked whole by
// the programs that rescore; a program without it loads models without
// rescoring.
#include "base/registry.h"
#include "engine/rescorer/kenlm_rescorer.h"
#include "engine/rescorer/lm_rescorer.h"

namespace zelvar {

ZUDU_REGISTER_CLASS(lm_rescorer_registry, LMRescorer, DummyLMRescorer);
ZUDU_REGISTER_CLASS(lm_rescorer_registry, LMRescorer, KenLMRescorer);

}  // namespace zelvar
