/*
 * Accumulates value statistics per component name in an ordered map, merges two such stores, and
 * converts a store to and from a token stream. Batches enter through AddLayerStats, Add combines
 * stores gathered separately, and Write and Read have to agree on the order of the tokens. The
 * maximum recorded per batch is the running one, so that list depends on the order of the calls;
 * Write emits a sorted copy and leaves the stored order alone.
 */
#include "engine/nnet3/nnet-stats.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "engine/nnet3/nnet-parse.h"
#include "matrix/kaldi-vector.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace nnet3 {

void NnetStats::AddLayerStats(const std::string& name,
                              const MatrixBase<float>& batch) {
  if (batch.NumRows() == 0 || batch.NumCols() == 0) return;
  ComponentStats& e = stats_[name];
  e.count += static_cast<double>(
      static_cast<int32_t>(batch.NumRows() * batch.NumCols()));
  e.max = std::max(e.max, batch.Max());
  e.min = std::min(e.min, batch.Min());
  e.sum += static_cast<double>(batch.Sum());
  // Runs after the update of max, so a batch below the peak repeats it: batch peaks 5, 2 and 7
  // store 5, 5 and 7.
  e.batch_maxima.push_back(e.max);
}

void NnetStats::Add(const NnetStats& other) {
  // The copy lets a store be added to itself: inserting a vector's own range at its end would use
  // iterators that the growth invalidates.
  const std::map<std::string, ComponentStats> copy = other.stats_;
  for (const auto& entry : copy) {
    auto it = stats_.find(entry.first);
    if (it == stats_.end()) {
      stats_.emplace(entry.first, entry.second);
      continue;
    }
    ComponentStats& e = it->second;
    const ComponentStats& s = entry.second;
    e.max = std::max(e.max, s.max);
    e.min = std::min(e.min, s.min);
    e.sum += s.sum;
    e.count += s.count;
    // Appended as they are, not raised to the merged max, so the joined list may fall where the
    // second store's part begins.
    e.batch_maxima.insert(e.batch_maxima.end(), s.batch_maxima.begin(),
                          s.batch_maxima.end());
  }
}

ComponentStats NnetStats::GetStatsByName(const std::string& name) {
  // Indexing inserts a missing entry, which is why this method is not const.
  return stats_[name];
}

void NnetStats::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<NnetStats>");
  if (!binary) os << "\n";
  WriteToken(os, binary, "<ComponentCount>");
  WriteBasicType(os, binary, static_cast<uint64_t>(stats_.size()));
  if (!binary) os << "\n";
  for (const auto& entry : stats_) {
    const ComponentStats& e = entry.second;
    WriteToken(os, binary, "<ComponentName>");
    WriteToken(os, binary, entry.first);
    WriteToken(os, binary, "<Max>");
    WriteBasicType(os, binary, e.max);
    WriteToken(os, binary, "<Min>");
    WriteBasicType(os, binary, e.min);
    WriteToken(os, binary, "<Sum>");
    WriteBasicType(os, binary, e.sum);
    WriteToken(os, binary, "<Count>");
    WriteBasicType(os, binary, e.count);
    WriteToken(os, binary, "<BatchMaxima>");
    std::vector<float> sorted = e.batch_maxima;
    std::sort(sorted.begin(), sorted.end(), std::greater<float>());
    Vector<float> maxima(static_cast<int32_t>(sorted.size()));
    for (size_t i = 0; i < sorted.size(); ++i) {
      maxima(static_cast<int32_t>(i)) = sorted[i];
    }
    maxima.Write(os, binary);
    if (!binary) os << "\n";
  }
  WriteToken(os, binary, "</NnetStats>");
}

void NnetStats::Read(std::istream& is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<NnetStats>", "<ComponentCount>");
  uint64_t count = 0;
  ReadBasicType(is, binary, &count);
  for (uint64_t i = 0; i < count; ++i) {
    std::string name;
    ExpectToken(is, binary, "<ComponentName>");
    ReadToken(is, binary, &name);
    ComponentStats read;
    ExpectToken(is, binary, "<Max>");
    ReadBasicType(is, binary, &read.max);
    ExpectToken(is, binary, "<Min>");
    ReadBasicType(is, binary, &read.min);
    ExpectToken(is, binary, "<Sum>");
    ReadBasicType(is, binary, &read.sum);
    ExpectToken(is, binary, "<Count>");
    ReadBasicType(is, binary, &read.count);
    ExpectToken(is, binary, "<BatchMaxima>");
    Vector<float> maxima;
    maxima.Read(is, binary);
    read.batch_maxima.assign(maxima.Data(), maxima.Data() + maxima.Dim());
    // Assigned only once the whole entry is parsed, so an error thrown inside it leaves the stored
    // entry of that name as it was, though earlier entries are already replaced.
    stats_[name] = std::move(read);
  }
  ExpectToken(is, binary, "</NnetStats>");
}

}  // namespace nnet3
}  // namespace kaldi
