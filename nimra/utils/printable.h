// The engine's printable objects (nodes, edges, edge references, graphs) and
// the field formatting of their texts.
#ifndef NIMRA_UTILS_PRINTABLE_H_
#define NIMRA_UTILS_PRINTABLE_H_

#include <string>
#include <vector>

namespace zelvar {
namespace nimra {
namespace utils {

class Printable {
 public:
  virtual ~Printable() = default;
  virtual std::string ToString() const = 0;
};

// label, ": " and the value's text.
std::string FormatField(const std::string& label, const Printable* value);

// The entries in decimal joined by "," ("3,3"; "" for none).
std::string ToString(const std::vector<int>& values);

}  // namespace utils
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_UTILS_PRINTABLE_H_
