// The one way project code includes the graph library.
//
// The library's headers define their own LOG, VLOG, CHECK (and CHECK_EQ...),
// a global LogMessage and the DEFINE_/DECLARE_ flag macros. This header lets
// the library's templates be read with the library's own macros, then puts
// the system's macros back, so LOG("INFO") and CHECK(x) << "..." keep the
// system's format in every file that also uses the library.
//
// Shared flags: `v` and `help` are one variable each. They are the library's
// (defined in libfst, type int32_t and bool); the system's logger reads
// FLAGS_v and the system's flag registry registers both addresses, so
// `--v=N` sets the verbosity that both loggers see. The library's `fst_*`
// flags are registered in the system's registry the same way: no copies.
#ifndef BASE_OPENFST_H_
#define BASE_OPENFST_H_

#include "base/log_lite.h"

#pragma push_macro("LOG")
#pragma push_macro("VLOG")
#pragma push_macro("CHECK")
#pragma push_macro("CHECK_NOTNULL")
#pragma push_macro("DECLARE_bool")
#pragma push_macro("DECLARE_string")
#pragma push_macro("DECLARE_int32")
#pragma push_macro("DECLARE_int64")
#pragma push_macro("DECLARE_uint64")
#pragma push_macro("DECLARE_double")
#pragma push_macro("DEFINE_bool")
#pragma push_macro("DEFINE_string")
#pragma push_macro("DEFINE_int32")
#pragma push_macro("DEFINE_int64")
#pragma push_macro("DEFINE_uint64")
#pragma push_macro("DEFINE_double")
#undef LOG
#undef VLOG
#undef CHECK
#undef CHECK_NOTNULL
#undef DECLARE_bool
#undef DECLARE_string
#undef DECLARE_int32
#undef DECLARE_int64
#undef DECLARE_uint64
#undef DECLARE_double
#undef DEFINE_bool
#undef DEFINE_string
#undef DEFINE_int32
#undef DEFINE_int64
#undef DEFINE_uint64
#undef DEFINE_double

#include <fst/fstlib.h>

#undef LOG
#undef VLOG
#undef CHECK
#undef CHECK_NOTNULL
#undef DECLARE_bool
#undef DECLARE_string
#undef DECLARE_int32
#undef DECLARE_int64
#undef DECLARE_uint64
#undef DECLARE_double
#undef DEFINE_bool
#undef DEFINE_string
#undef DEFINE_int32
#undef DEFINE_int64
#undef DEFINE_uint64
#undef DEFINE_double
#pragma pop_macro("LOG")
#pragma pop_macro("VLOG")
#pragma pop_macro("CHECK")
#pragma pop_macro("CHECK_NOTNULL")
#pragma pop_macro("DECLARE_bool")
#pragma pop_macro("DECLARE_string")
#pragma pop_macro("DECLARE_int32")
#pragma pop_macro("DECLARE_int64")
#pragma pop_macro("DECLARE_uint64")
#pragma pop_macro("DECLARE_double")
#pragma pop_macro("DEFINE_bool")
#pragma pop_macro("DEFINE_string")
#pragma pop_macro("DEFINE_int32")
#pragma pop_macro("DEFINE_int64")
#pragma pop_macro("DEFINE_uint64")
#pragma pop_macro("DEFINE_double")

// The library's CHECK_EQ family now expands to the system's CHECK.

#endif  // BASE_OPENFST_H_
