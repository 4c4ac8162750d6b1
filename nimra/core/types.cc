/*
 * Turns operator, data type and memory kind codes into their table names through one shared,
 * range-checked lookup.
 */
#include "nimra/core/types.h"

#include <stdexcept>

namespace zelvar {
namespace nimra {
namespace {

template <size_t N>
std::string Lookup(const std::array<const char*, N>& table, int code,
                   const char* what) {
  // The bound is the table's own length: with the 7 data type names, code 6 is accepted and 7
  // throws.
  if (code < 0 || static_cast<size_t>(code) >= N) {
    throw std::out_of_range(std::string("no ") + what + " named by code " +
                            std::to_string(code));
  }
  return table[code];
}

}  // namespace

std::string OpTypeName(int code) {
  return Lookup(kOpTypeNames, code, "operator id");
}

std::string DataTypeName(int code) {
  return Lookup(kDataTypeNames, code, "data type");
}

std::string MemoryTypeName(int code) {
  return Lookup(kMemoryTypeNames, code, "memory kind");
}

}  // namespace nimra
}  // namespace zelvar
