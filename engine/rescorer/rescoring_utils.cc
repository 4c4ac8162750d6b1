#include "engine/rescorer/rescoring_utils.h"

#include "base/log_lite.h"

namespace zelvar {
namespace internal {

void HistoryIndexOutOfRange() {
  LOG("FATAL") << "Out of range!";
  // A FATAL message ends the process when it is written.
  std::abort();
}

}  // namespace internal

namespace {

template <size_t K>
uint64_t HistoryPart(const uint8_t (&primes)[K], const RescoringHistoryT<4>& h) {
  const uint64_t sum = uint64_t{primes[0]} + primes[1] + primes[2] + primes[3];
  return sum * h.Slot(0);
}

uint64_t SignExtended(int32_t key) {
  return static_cast<uint64_t>(static_cast<int64_t>(key));
}

}  // namespace

size_t LMHistoryCKeyHash::operator()(const LMHistoryCKey& key) const {
  return 5 * HistoryPart(primes_, std::get<1>(key)) +
         7 * uint64_t{std::get<0>(key)} + 3 * SignExtended(std::get<2>(key));
}

size_t RescoringHistoryCKeyHash::operator()(const RescoringHistoryCKey& key) const {
  return 5 * HistoryPart(primes_, key.first) + 3 * SignExtended(key.second);
}

}  // namespace zelvar
