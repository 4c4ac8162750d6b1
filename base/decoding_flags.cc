// Flags of decoding and rescoring: the n-gram model's load method, lattice
// growth, context biasing and the embedding remapping of the session engine.
#include <string>

#include "base/flags_lite.h"

DEFINE_int32(kenlm_load_method, -1,
             "to specific the load method format.-1: nothing to change"
             "0: LAZY, 1: POPULATE_OR_LAZY,2: POPULATE_OR_READ, 3: READ,"
             "4: PARALLEL_READ, other: LAZY");
DEFINE_int32(used_list_grow_delta, 50000,
             "extend vector size by delta if it's greater than 300000.");
DEFINE_double(context_score, 3.0, "");
DEFINE_bool(binary_symbol, false, "whether word symbol is binary or not");
DEFINE_int32(embedding_dim, 768, "embedding dim");
DEFINE_bool(binary_embedding, false, "whether embedding is binary or not");
