// Sliding windows that smooth per-frame voice-activity decisions.
//
// The VAD segmenter never reacts to a single frame: it pushes every frame's
// decision (or posterior) into a ThresholdedWindow and changes state only
// when at least N of the last M frames agree. MovingWindowAverager is the
// plain moving average used for frame energy and for window confidences.
#ifndef ENGINE_VAD_THRESHOLDED_WINDOW_H_
#define ENGINE_VAD_THRESHOLDED_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvar {

// A fixed-length ring of floats with a running sum.
class MovingWindowAverager {
 public:
  MovingWindowAverager();
  // `size` copies of `value`. A negative size throws std::length_error.
  MovingWindowAverager(int size, float value);

  float Sum() const { return sum_; }
  size_t Size() const { return values_.size(); }
  // Sum() / Size(); 0 for an empty ring.
  float Avg() const;

  // Overwrites the oldest value with x. Does nothing on an empty ring.
  void Add(float x);
  // Every value becomes x and the ring starts over at slot 0.
  void Reset(float x);
  // The value in slot i mod Size() (slot order, not age order). CHECKs that
  // i >= 0 and that the ring is not empty.
  float Get(int i) const;
  // Changes the length to n, keeping the newest values; new positions are
  // filled with x and count as the oldest. n <= 0 empties the ring (a
  // negative n throws std::length_error).
  void Resize(int n, float x);

 private:
  std::vector<float> values_;
  float sum_;
  size_t index_;  // slot the next Add overwrites
};

// A ring of the most recent activity flags: activated when at least
// CountThresh() of the last Size() pushes were active.
class ThresholdedWindow {
 public:
  // The window holds (int)(count_thresh / count_ratio) positions, all
  // inactive. That length must be at least 1 and at most kMaxCapacity
  // (CHECK): callers validate their thresholds before building windows.
  ThresholdedWindow(size_t count_thresh, float count_ratio, float sample_thresh);
  ~ThresholdedWindow();
  ThresholdedWindow(const ThresholdedWindow&) = delete;
  ThresholdedWindow& operator=(const ThresholdedWindow&) = delete;

  static constexpr int32_t kMaxCapacity = 1 << 24;

  void Push(bool active);
  // Active when x >= SampleThresh(); the confidence average receives ln(x)
  // when x > SampleThresh() and 0 otherwise.
  void Push(float x);
  // All positions inactive, averager zeroed; thresholds and size kept.
  void Reset();

  float SampleThresh() const { return sample_thresh_; }
  size_t CountThresh() const { return count_thresh_; }
  size_t Size() const;
  int NumActives() const;
  bool Activated() const { return NumActives() >= static_cast<int>(count_thresh_); }
  // 0 when not activated, else the geometric mean of the active samples
  // (exactly 1 after boolean pushes only).
  float Confidence() const;
  // "<actives>/<size>", e.g. "27/38".
  std::string CountInfo() const;
  // Lowers the count threshold to min(n, the constructed threshold) and
  // shortens the window to match; the ring keeps its bits and position.
  // A value that would leave no position (n == 0) is ignored with a warning.
  void SetCountThresh(size_t n);

 private:
  struct BitRing;

  std::unique_ptr<BitRing> bits_;
  std::unique_ptr<MovingWindowAverager> averager_;
  float sample_thresh_;
  size_t count_thresh_;
  size_t max_count_thresh_;
  float count_ratio_;
};

}  // namespace zelvar

#endif  // ENGINE_VAD_THRESHOLDED_WINDOW_H_
