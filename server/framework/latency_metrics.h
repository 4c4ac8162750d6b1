// Latency records of sampled utterances and the process-wide reporter that
// collects them. The handler makes a record and hands it to the reporter;
// the server program (or a test) drains the reporter. The reporter keeps at
// most kMaxRecords records and drops the oldest beyond that, so it cannot
// grow without end when nothing drains it.
//
//   zelvar::LatencyMetricsReporter::GetInstance()->Push(
//       std::make_unique<zelvar::LatencyMetricsRawData>(
//           appkey, group, latency_ms, msg_id, now_ms));
#ifndef SERVER_FRAMEWORK_LATENCY_METRICS_H_
#define SERVER_FRAMEWORK_LATENCY_METRICS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace zelvar {

struct LatencyMetricsRawData {
  LatencyMetricsRawData(const std::string& appkey, const std::string& group,
                        int32_t latency, const std::string& msg_id,
                        int64_t create_time_ms)
      : group(group),
        msg_id(msg_id),
        create_time_ms(create_time_ms),
        appkey(appkey),
        latency(latency) {}

  std::string group;       // metric group
  std::string msg_id;      // message id of the utterance
  int64_t create_time_ms;  // wall-clock milliseconds at creation
  std::string appkey;      // the client's application key
  int32_t latency;         // milliseconds
};

class LatencyMetricsReporter {
 public:
  static constexpr size_t kMaxRecords = 10000;

  // The process-wide reporter, made on first use (a base::AtExitManager must
  // exist) and deleted by the at-exit manager.
  static LatencyMetricsReporter* GetInstance();

  LatencyMetricsReporter() = default;
  LatencyMetricsReporter(const LatencyMetricsReporter&) = delete;
  LatencyMetricsReporter& operator=(const LatencyMetricsReporter&) = delete;

  // Takes over `record`; a null record is ignored. Safe from any thread.
  void Push(std::unique_ptr<LatencyMetricsRawData> record);

  // Hands over every record held, oldest first, and empties the reporter.
  std::vector<std::unique_ptr<LatencyMetricsRawData>> Drain();

  size_t Size() const;

 private:
  mutable Mutex mutex_;
  std::deque<std::unique_ptr<LatencyMetricsRawData>> records_;
};

}  // namespace zelvar

#endif  // SERVER_FRAMEWORK_LATENCY_METRICS_H_
