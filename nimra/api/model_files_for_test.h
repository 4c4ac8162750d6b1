// Engine model files on disk and a double-precision dense layer, for the
// tests of the model classes.
#ifndef NIMRA_API_MODEL_FILES_FOR_TEST_H_
#define NIMRA_API_MODEL_FILES_FOR_TEST_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

// A model file under the test's temporary directory, removed with the
// object.
class TempModelFile {
 public:
  explicit TempModelFile(const std::string& bytes) {
    std::string pattern = ::testing::TempDir() + "nimra_model_XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    EXPECT_GE(fd, 0) << pattern;
    if (fd >= 0) close(fd);
    path_ = pattern;
    std::ofstream out(path_, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << path_;
  }
  ~TempModelFile() { std::remove(path_.c_str()); }
  TempModelFile(const TempModelFile&) = delete;
  TempModelFile& operator=(const TempModelFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// y = x · wᵀ + b for one row x, in double; w is rows × x.size().
inline std::vector<double> DenseRowReference(const std::vector<float>& w,
                                             const std::vector<float>& b,
                                             const std::vector<double>& x) {
  std::vector<double> y(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    double sum = b[i];
    for (size_t j = 0; j < x.size(); ++j) sum += w[i * x.size() + j] * x[j];
    y[i] = sum;
  }
  return y;
}

inline void ExpectNearReference(const std::vector<float>& actual,
                                const std::vector<double>& expected,
                                const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-5) << what << " [" << i << "]";
  }
}

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_MODEL_FILES_FOR_TEST_H_
