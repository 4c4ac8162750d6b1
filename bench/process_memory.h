// Resident memory of the benchmark process, for figures of what a load or a
// build peaks at and what it keeps.
#ifndef BENCH_PROCESS_MEMORY_H_
#define BENCH_PROCESS_MEMORY_H_

#include <fstream>
#include <string>

namespace bench {

// A size line of /proc/self/status ("VmRSS", "VmHWM") in MB.
inline double StatusMB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
    }
  }
  return 0.0;
}

// Clears the peak-resident mark so that the next peak is the caller's own.
inline void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace bench

#endif  // BENCH_PROCESS_MEMORY_H_
