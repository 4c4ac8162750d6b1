#include "matrix/fast_matrix.h"

namespace zelvar {
namespace {

// Eight elements per step, then a tail of fewer than eight. Each element is
// one rounded product, so the vectorised loop gives exactly the plain
// loop's values.
template <typename T>
void Rescale(T a, int n, T* y) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) y[i + j] = y[i + j] * a;
  }
  for (; i < n; ++i) y[i] = y[i] * a;
}

}  // namespace

void FastMatrix::ApplyRescale(float a, int n, float* y) { Rescale(a, n, y); }

void FastMatrix::ApplyRescale(double a, int n, double* y) { Rescale(a, n, y); }

}  // namespace zelvar
