#include "engine/fstext/std_algorithms.h"

// The one copy of each algorithm that the header declares.
ZELVAR_STD_ALGORITHMS()
