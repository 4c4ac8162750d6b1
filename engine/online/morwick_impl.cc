#include "engine/online/morwick_impl.h"

// Accepted for compatibility with existing flag files; nothing reads it.
DEFINE_bool(enable_eos, false, "whether to use eos");
DEFINE_bool(cancel_noise_filter, false, "whether to cancel noise filter");
