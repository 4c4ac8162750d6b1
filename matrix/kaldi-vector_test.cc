/*
 * Exercises vector storage and copying: resizing, capacity, views, copies from matrices, and two
 * failure paths. The typed tests run the same body for five element types, so their values are
 * small enough for int8_t; the plain tests at the end cover cases tied to particular types.
 * Expectations compare element lists and also raw data pointers, which tells reused storage from
 * reallocated storage. Every test builds its own vectors, so the tests do not depend on order.
 */
#include "matrix/kaldi-vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/packed-matrix.h"
#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace {

using matrix_test::Make;
using matrix_test::Values;

// A packed matrix over caller-owned elements, for the diagonal copies.
template <typename T>
class PackedView : public SpMatrix<T> {
 public:
  // The caller's array must outlive the view. The base class depends on T, so its fields are found
  // only through this->.
  PackedView(T* data, int32_t rows) {
    this->data_ = data;
    this->num_rows_ = rows;
  }
};

template <typename T>
class VectorTest : public ::testing::Test {};
using VectorTypes = ::testing::Types<float, double, int8_t, int16_t, int32_t>;
TYPED_TEST_SUITE(VectorTest, VectorTypes);

TYPED_TEST(VectorTest, ResizeFollowsTheResizeType) {
  using T = TypeParam;
  for (MatrixResizeType t : {kSetZero, kUndefined, kCopyData}) {
    Vector<T> v = Make<T>({1, 2, 3});
    v.Resize(0, t);
    EXPECT_EQ(v.Data(), nullptr);
    EXPECT_EQ(v.Dim(), 0);
    EXPECT_EQ(v.capacity(), 0);
  }
  // With no old elements to keep, kCopyData must still zero all three new ones.
  Vector<T> fresh;
  fresh.Resize(3, kCopyData);
  EXPECT_EQ(Values(fresh), (std::vector<T>{0, 0, 0}));

  // Growing from 3 to 5 keeps the prefix and zeroes only positions 3 and 4.
  Vector<T> grow = Make<T>({1, 2, 3});
  grow.Resize(5, kCopyData);
  EXPECT_EQ(Values(grow), (std::vector<T>{1, 2, 3, 0, 0}));
  EXPECT_EQ(grow.capacity(), 5);
  Vector<T> shrink = Make<T>({1, 2, 3});
  const T* old = shrink.Data();
  shrink.Resize(2, kCopyData);
  EXPECT_EQ(Values(shrink), (std::vector<T>{1, 2}));
  EXPECT_EQ(shrink.capacity(), 2);
  (void)old;  // new storage: its address may or may not repeat

  // An unchanged size keeps the same storage for all three resize types; only kSetZero touches the
  // values.
  Vector<T> same = Make<T>({1, 2, 3});
  const T* data = same.Data();
  same.Resize(3, kUndefined);
  EXPECT_EQ(same.Data(), data);
  EXPECT_EQ(Values(same), (std::vector<T>{1, 2, 3}));
  same.Resize(3, kCopyData);
  EXPECT_EQ(same.Data(), data);
  EXPECT_EQ(Values(same), (std::vector<T>{1, 2, 3}));
  same.Resize(3, kSetZero);
  EXPECT_EQ(same.Data(), data);
  EXPECT_EQ(Values(same), (std::vector<T>{0, 0, 0}));
}

TYPED_TEST(VectorTest, CapacityAndResetDim) {
  using T = TypeParam;
  Vector<T> v = Make<T>({0, 1, 2, 3, 4, 5, 6, 7});
  const T* data = v.Data();
  v.ResetDim(3);
  EXPECT_EQ(v.Dim(), 3);
  // ResetDim changes the length within the capacity, so going 8, 3, 8 brings back the untouched
  // elements. A request beyond it, 9 here, is ignored.
  v.ResetDim(8);
  EXPECT_EQ(Values(v), (std::vector<T>{0, 1, 2, 3, 4, 5, 6, 7}));
  v.ResetDim(9);
  EXPECT_EQ(v.Dim(), 8);
  v.ResetDim(3);
  v.Resize(3, kUndefined);  // keeps the storage, capacity becomes 3
  EXPECT_EQ(v.Data(), data);
  EXPECT_EQ(v.capacity(), 3);
  // The capacity is now 3, so 8 is refused although the original allocation held that many.
  v.ResetDim(8);
  EXPECT_EQ(v.Dim(), 3);
  // ShrinkDim never lengthens: 5 is ignored at dimension 3, while 1 takes effect.
  v.ShrinkDim(5);
  EXPECT_EQ(v.Dim(), 3);
  v.ShrinkDim(1);
  EXPECT_EQ(v.Dim(), 1);

  Vector<T> r = Make<T>({1, 2, 3, 4});
  r.RemoveElement(2);
  EXPECT_EQ(Values(r), (std::vector<T>{1, 2, 4}));
  EXPECT_EQ(r.capacity(), 4);

  Vector<T> big(10), empty;
  const T* big_data = big.Data();
  // Swap exchanges pointer and capacity together; the unchanged address shows that no elements
  // were copied.
  big.Swap(&empty);
  EXPECT_EQ(big.Data(), nullptr);
  EXPECT_EQ(big.capacity(), 0);
  EXPECT_EQ(empty.Data(), big_data);
  EXPECT_EQ(empty.capacity(), 10);
  empty.Destroy();
  EXPECT_EQ(empty.Data(), nullptr);
  EXPECT_EQ(empty.Dim(), 0);
  EXPECT_EQ(empty.capacity(), 0);
}

TYPED_TEST(VectorTest, CopiesAssignmentsAndViews) {
  using T = TypeParam;
  Vector<T> a = Make<T>({1, 2, 3});
  Vector<T> b(a);
  EXPECT_EQ(Values(b), Values(a));
  EXPECT_NE(b.Data(), a.Data());
  Vector<T> c;
  c = a;
  EXPECT_EQ(Values(c), Values(a));
  // Self-assignment must not lose the elements.
  c = c;
  EXPECT_EQ(Values(c), Values(a));
  SubVector<T> tail = a.Range(1, 2);
  EXPECT_EQ(tail.Data(), a.Data() + 1);
  EXPECT_EQ(Values(tail), (std::vector<T>{2, 3}));
  // The view aliases a, so its element 0 is a(1). Constructing a Vector from it copies, whereas
  // copying the SubVector shares the address.
  tail(0) = 9;
  EXPECT_EQ(a(1), T(9));
  Vector<T> from_view(tail);
  EXPECT_EQ(Values(from_view), (std::vector<T>{9, 3}));
  c = tail;
  EXPECT_EQ(Values(c), (std::vector<T>{9, 3}));
  SubVector<T> again(tail);
  EXPECT_EQ(again.Data(), tail.Data());
  EXPECT_EQ(a.SizeInBytes(), int64_t(3 * sizeof(T)));

  Vector<T> d(3);
  d.Set(4);
  EXPECT_EQ(Values(d), (std::vector<T>{4, 4, 4}));
  d.SetZero();
  EXPECT_EQ(Values(d), (std::vector<T>{0, 0, 0}));
  const T buf[5] = {5, 6, 7, 8, 9};
  // The second argument, 99 here and 0 for CopyFromPtr below, does not set the amount copied; the
  // dimension of d does.
  d.CopyFromBuffer(buf, 99);
  EXPECT_EQ(Values(d), (std::vector<T>{5, 6, 7}));
  d.CopyFromBuffer(d.Data(), 3);
  EXPECT_EQ(Values(d), (std::vector<T>{5, 6, 7}));
  d.CopyFromPtr(buf + 2, 0);
  EXPECT_EQ(Values(d), (std::vector<T>{7, 8, 9}));
  d.CopyFromVec(a);
  EXPECT_EQ(Values(d), Values(a));
}

TYPED_TEST(VectorTest, CopiesFromMatrices) {
  using T = TypeParam;
  Matrix<T> m(2, 3, kSetZero, kDefaultStride);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = static_cast<T>(10 * r + c);
  // Padding between rows is what makes this case useful: a row of three floats takes 12 bytes,
  // rounded up to 16, giving stride 4. Copying one contiguous block would pick up padding. The
  // packed matrix below covers the back-to-back layout.
  ASSERT_NE(m.Stride(), 3);
  Vector<T> rows(6), cols(6), row(3), diag(2);
  rows.CopyRowsFromMat(m);
  EXPECT_EQ(Values(rows), (std::vector<T>{0, 1, 2, 10, 11, 12}));
  cols.CopyColsFromMat(m);
  EXPECT_EQ(Values(cols), (std::vector<T>{0, 10, 1, 11, 2, 12}));
  row.CopyRowFromMat(m, 1);
  EXPECT_EQ(Values(row), (std::vector<T>{10, 11, 12}));
  diag.CopyDiagFromMat(m);
  EXPECT_EQ(Values(diag), (std::vector<T>{0, 11}));
  Matrix<T> packed(2, 3, kSetZero, kStrideEqualNumCols);
  packed.CopyFromMat(m);
  rows.SetZero();
  rows.CopyRowsFromMat(packed);
  EXPECT_EQ(Values(rows), (std::vector<T>{0, 1, 2, 10, 11, 12}));

  // Packed rows have lengths 1, 2 and 3, so the diagonal sits at offsets 0, 2 and 5, giving 1, 3
  // and 6.
  T p[6] = {1, 2, 3, 4, 5, 6};
  PackedView<T> sp(p, 3);
  Vector<T> pd(3);
  pd.CopyDiagFromPacked(sp);
  EXPECT_EQ(Values(pd), (std::vector<T>{1, 3, 6}));
  pd.SetZero();
  pd.CopyDiagFromSp(sp);
  EXPECT_EQ(Values(pd), (std::vector<T>{1, 3, 6}));
}

TEST(VectorFloatTest, ColumnCopyAndConversions) {
  Matrix<double> m(3, 2);
  m(0, 1) = 0.1;
  m(1, 1) = 2;
  // This exceeds the float range, so narrowing gives infinity; 0.1 instead loses precision, which
  // widening back cannot restore.
  m(2, 1) = 1e300;
  Vector<double> col(3);
  col.CopyColFromMat(m, 1);
  EXPECT_EQ(Values(col), (std::vector<double>{0.1, 2, 1e300}));
  Vector<float> f(3);
  f.CopyFromVec(col);
  EXPECT_EQ(f(0), static_cast<float>(0.1));
  EXPECT_TRUE(std::isinf(f(2)));
  Vector<double> back(3);
  back.CopyFromVec(f);
  EXPECT_EQ(back(0), static_cast<double>(static_cast<float>(0.1)));
}

TEST(VectorUint8Test, SameTypeCopy) {
  // Values 200 and 255 lie above the int8_t maximum of 127.
  uint8_t a[3] = {1, 200, 255}, b[3] = {0, 0, 0};
  SubVector<uint8_t> src(a, 3), dst(b, 3);
  dst.CopyFromVec(src);
  EXPECT_EQ(b[1], 200);
  EXPECT_EQ(b[2], 255);
}

TEST(VectorDeathTest, DiagonalOfTheWrongLengthIsFatal) {
  Matrix<float> m(3, 5);
  Vector<float> v(5);
  // The diagonal of a 3 x 5 matrix has 3 elements, so length 5, the column count, must be
  // rejected. The statement runs in a child process, which must exit with code 1.
  EXPECT_EXIT(v.CopyDiagFromMat(m), ::testing::ExitedWithCode(1),
              "Check failed at .*kaldi-vector");
}

TEST(VectorAllocationTest, FailedAllocationThrows) {
  Vector<double> v = Make<double>({1, 2});
  // A negative size cannot be allocated; kCopyData allocates before it frees.
  EXPECT_THROW(v.Resize(-4, kCopyData), std::bad_alloc);
  EXPECT_EQ(Values(v), (std::vector<double>{1, 2}));
  // Here the old storage is released first, so a failed allocation must leave a null pointer and
  // not one to freed memory.
  EXPECT_THROW(v.Resize(-4, kUndefined), std::bad_alloc);
  EXPECT_EQ(v.Data(), nullptr);
  EXPECT_EQ(v.capacity(), 0);
}

}  // namespace
}  // namespace kaldi
