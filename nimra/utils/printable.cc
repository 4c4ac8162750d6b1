/*
 * Builds short texts from a labelled object or an integer list.
 */
#include "nimra/utils/printable.h"

#include <sstream>

namespace zelvar {
namespace nimra {
namespace utils {

// Calls through value unchecked, so it must not be null.
std::string FormatField(const std::string& label, const Printable* value) {
  return label + ": " + value->ToString();
}

std::string ToString(const std::vector<int>& values) {
  std::ostringstream out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out << ",";
    out << values[i];
  }
  return out.str();
}

}  // namespace utils
}  // namespace nimra
}  // namespace zelvar
