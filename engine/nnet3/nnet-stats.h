// Per-component statistics of the values that entered each component while
// a network ran: running maximum and minimum, sum, value count and the
// running maximum after every batch. They are the raw material for choosing
// the input scales of the fixed-point and quantised components.
#ifndef ENGINE_NNET3_NNET_STATS_H_
#define ENGINE_NNET3_NNET_STATS_H_

#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace nnet3 {

struct ComponentStats {
  // Starts at the smallest positive normal float, so a component whose
  // inputs are all negative keeps it.
  float max = 1.17549435e-38f;
  float min = 3.40282347e+38f;
  double sum = 0.0;
  // Values seen: rows x columns summed over batches.
  double count = 0.0;
  // The value of `max` right after each batch.
  std::vector<float> batch_maxima;
};

// Entries by component name, created on first use. Used by one thread.
class NnetStats {
 public:
  NnetStats() = default;

  void Reset() { stats_.clear(); }
  // Folds one batch into the entry of `name`. A batch without rows or
  // columns changes nothing.
  void AddLayerStats(const std::string& name, const MatrixBase<float>& batch);
  // Merges `other` (which may be this store) into this one.
  void Add(const NnetStats& other);
  bool HasComponent(const std::string& name) const {
    return stats_.count(name) != 0;
  }
  // A copy of the entry of `name`, created with the new-record values when
  // absent.
  ComponentStats GetStatsByName(const std::string& name);

  // Batch maxima are written largest first.
  void Write(std::ostream& os, bool binary) const;
  // "<NnetStats>" may be absent. Entries of names not in the stream are
  // kept; those read replace every field of their entry.
  void Read(std::istream& is, bool binary);

 private:
  std::map<std::string, ComponentStats> stats_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_STATS_H_
