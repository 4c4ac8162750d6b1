// The recognition model of the online recognizer. For now the unit holds the
// model's start-up flags, read when a model loads.
#ifndef ENGINE_ONLINE_MORWICK_IMPL_H_
#define ENGINE_ONLINE_MORWICK_IMPL_H_

#include "base/flags_lite.h"

DECLARE_bool(enable_eos);
DECLARE_bool(cancel_noise_filter);

#endif  // ENGINE_ONLINE_MORWICK_IMPL_H_
