/*
 * Keeps the logging and the throw of Vector's growth out of the template, so its header needs no
 * logging include.
 */
#include "container/vector.h"

#include "base/log_lite.h"

namespace zelvar {
namespace C {
namespace internal {

void WarnLargeGrowth(size_t new_capacity, size_t element_size) {
  LOG("WARNING") << "vector size is large, new size : " << new_capacity
                 << ", sizeof(T) : " << element_size;
}

void RefuseGrowth(size_t max_value, size_t requested) {
  LOG("ERROR") << "max value : " << max_value
               << ", need grow to size : " << requested;
  // Throws a const char*, which a handler for std::exception does not catch.
  throw "Too small vector, need grow to size";
}

}  // namespace internal
}  // namespace C
}  // namespace zelvar
