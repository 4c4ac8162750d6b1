/*
 * A mutex-guarded queue of latency records: Push appends at the back and trims the front, while
 * Drain moves the whole content out under one lock.
 */
#include "server/framework/latency_metrics.h"

#include <utility>

#include "server/framework/process_instance.h"

namespace zelvar {

LatencyMetricsReporter* LatencyMetricsReporter::GetInstance() {
  return ProcessInstance<LatencyMetricsReporter>::Get();
}

void LatencyMetricsReporter::Push(
    std::unique_ptr<LatencyMetricsRawData> record) {
  if (record == nullptr) return;
  MutexLock lock(&mutex_);
  records_.push_back(std::move(record));
  while (records_.size() > kMaxRecords) records_.pop_front();
}

std::vector<std::unique_ptr<LatencyMetricsRawData>>
LatencyMetricsReporter::Drain() {
  MutexLock lock(&mutex_);
  std::vector<std::unique_ptr<LatencyMetricsRawData>> out;
  out.reserve(records_.size());
  for (auto& record : records_) out.push_back(std::move(record));
  // The moves above leave null pointers in the deque; without this, Size would still count them
  // and the next Drain would return them.
  records_.clear();
  return out;
}

size_t LatencyMetricsReporter::Size() const {
  MutexLock lock(&mutex_);
  return records_.size();
}

}  // namespace zelvar
