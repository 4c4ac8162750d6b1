/*
 * Checks the storage layout, resizing, views, copying and conversion of the Matrix class template.
 * Typed tests run the same body for six element types, while plain tests cover results that depend
 * on the type, such as stride tables, narrowing and rounding. Most tests build a matrix from
 * literal rows with FromRows, apply one operation and compare ToRows of the result, which leaves
 * padding out of the comparison. Where ownership matters they also compare data pointers and
 * strides, to tell reuse of storage from reallocation.
 */
#include "matrix/kaldi-matrix.h"
#include "matrix/matrix-test-util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

namespace kaldi {
namespace {

using matrix_test::Rows;
using matrix_test::FromRows;
using matrix_test::ToRows;

template <typename T>
class MatrixTest : public ::testing::Test {};
using AllTypes = ::testing::Types<float, double, int8_t, int16_t, int32_t, uint8_t>;
// The typed bodies run for both int8_t and uint8_t, so their literals must be non-negative and at
// most 127. Larger or negative values belong in the conversion tests.
TYPED_TEST_SUITE(MatrixTest, AllTypes);

// Default stride: columns rounded up to 16 bytes; rows 16-byte aligned.
TEST(MatrixStrideTest, DefaultStrideRoundsRowsUpTo16Bytes) {
  struct Case { int32_t float_s, double_s, int8_s, int16_s, int32_s, uint8_s; };
  const int32_t cols[] = {1, 3, 5, 16, 17};
  // Strides count elements, not bytes. Five doubles take 40 bytes, which round up to 48, so the
  // stride is 6; seventeen int16_t take 34 bytes, which also round up to 48, giving 24.
  const Case want[] = {{4, 2, 16, 8, 4, 16},
                       {4, 4, 16, 8, 4, 16},
                       {8, 6, 16, 8, 8, 16},
                       {16, 16, 16, 16, 16, 16},
                       {20, 18, 32, 24, 20, 32}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(cols[i]);
    EXPECT_EQ(Matrix<float>(3, cols[i]).Stride(), want[i].float_s);
    EXPECT_EQ(Matrix<double>(3, cols[i]).Stride(), want[i].double_s);
    EXPECT_EQ(Matrix<int8_t>(3, cols[i]).Stride(), want[i].int8_s);
    EXPECT_EQ(Matrix<int16_t>(3, cols[i]).Stride(), want[i].int16_s);
    EXPECT_EQ(Matrix<int32_t>(3, cols[i]).Stride(), want[i].int32_s);
    EXPECT_EQ(Matrix<uint8_t>(3, cols[i]).Stride(), want[i].uint8_s);
  }
}

TYPED_TEST(MatrixTest, StorageIsAlignedAndZeroed) {
  using T = TypeParam;
  Matrix<T> m(3, 5);
  EXPECT_EQ(m.NumRows(), 3);
  EXPECT_EQ(m.NumCols(), 5);
  EXPECT_EQ(m.Stride() * sizeof(T) % 16, 0u);
  for (int32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.RowData(r)) % 16, 0u);
    for (int32_t c = 0; c < 5; ++c) EXPECT_EQ(m(r, c), T(0));
  }
  // The size includes the padding: for float, 5 columns give stride 8, so 3 rows occupy 3 * 8 * 4
  // = 96 bytes rather than 60.
  EXPECT_EQ(m.SizeInBytes(), int64_t{3} * m.Stride() * int64_t(sizeof(T)));

  Matrix<T> packed(3, 5, kSetZero, kStrideEqualNumCols);
  EXPECT_EQ(packed.Stride(), 5);
  // Alignment is checked for the start of the data alone, because packed rows need not begin on a
  // 16-byte boundary: with float, row 1 starts at byte 20.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(packed.Data()) % 16, 0u);
  // Any non-zero stride type packs the rows.
  Matrix<T> other(3, 5, kSetZero, static_cast<MatrixStrideType>(7));
  EXPECT_EQ(other.Stride(), 5);
}

TYPED_TEST(MatrixTest, EmptySizesGiveTheEmptyMatrix) {
  using T = TypeParam;
  // One zero dimension is enough to collapse both, so a 0x5 request must report 0 columns and not
  // 5.
  for (auto [rows, cols] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
    Matrix<T> m(rows, cols);
    EXPECT_EQ(m.NumRows(), 0);
    EXPECT_EQ(m.NumCols(), 0);
    EXPECT_EQ(m.Stride(), 0);
    EXPECT_EQ(m.Data(), nullptr);
    Matrix<T> n(2, 2);
    // Even kCopyData has nothing to keep here, so a filled matrix must end up without storage,
    // like one constructed empty.
    n.Resize(rows, cols, kCopyData);
    EXPECT_EQ(n.Data(), nullptr);
    EXPECT_EQ(n.NumRows(), 0);
    EXPECT_EQ(n.Stride(), 0);
  }
}

TYPED_TEST(MatrixTest, CopyDataResizeKeepsTheTopLeftBlock) {
  using T = TypeParam;
  const Rows<T> base = {{1, 2, 3}, {4, 5, 6}};
  struct Case {
    int32_t rows, cols;
    Rows<T> want;
  };
  // The cases grow both dimensions, shrink both, trade one for the other, grow columns alone and
  // keep the size. Going from 3 to 5 columns raises the double stride from 4 to 6, so rows have to
  // be copied one by one and not as a single block.
  const std::vector<Case> cases = {
      {4, 4, {{1, 2, 3, 0}, {4, 5, 6, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      {1, 2, {{1, 2}}},
      {3, 1, {{1}, {4}, {0}}},
      {2, 5, {{1, 2, 3, 0, 0}, {4, 5, 6, 0, 0}}},
      {2, 3, {{1, 2, 3}, {4, 5, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    Matrix<T> m = FromRows(base);
    m.Resize(c.rows, c.cols, kCopyData);
    EXPECT_EQ(ToRows(m), c.want);
    EXPECT_EQ(m.Stride() * sizeof(T) % 16, 0u);
  }
  Matrix<T> empty;
  // With no old elements to keep, the whole new area counts as added and must read as zero.
  empty.Resize(2, 2, kCopyData);
  EXPECT_EQ(ToRows(empty), (Rows<T>{{0, 0}, {0, 0}}));
}

TYPED_TEST(MatrixTest, ResizeToTheSameSizeKeepsTheStorage) {
  using T = TypeParam;
  Matrix<T> m = FromRows(Rows<T>{{1, 2, 3}, {4, 5, 6}});
  const T* data = m.Data();
  const int32_t stride = m.Stride();
  // The order of the three resizes matters: the first two must leave the values readable, and
  // kSetZero comes last because it destroys them.
  m.Resize(2, 3, kUndefined);
  EXPECT_EQ(m.Data(), data);
  EXPECT_EQ(ToRows(m), (Rows<T>{{1, 2, 3}, {4, 5, 6}}));
  m.Resize(2, 3, kCopyData);
  EXPECT_EQ(m.Data(), data);
  EXPECT_EQ(ToRows(m), (Rows<T>{{1, 2, 3}, {4, 5, 6}}));
  m.Resize(2, 3, kSetZero);
  EXPECT_EQ(m.Data(), data);
  EXPECT_EQ(m.Stride(), stride);
  EXPECT_EQ(ToRows(m), (Rows<T>{{0, 0, 0}, {0, 0, 0}}));
}

// Asking for packed rows at the same size repacks padded storage; the
// data survive with kCopyData.
TYPED_TEST(MatrixTest, SameSizeResizeToPackedStrideRepacks) {
  using T = TypeParam;
  Matrix<T> m = FromRows(Rows<T>{{1, 2, 3}, {4, 5, 6}});
  // The test needs padded storage to start from; if the stride were already 3, the resize below
  // would have nothing to repack.
  ASSERT_NE(m.Stride(), 3);
  m.Resize(2, 3, kCopyData, kStrideEqualNumCols);
  EXPECT_EQ(m.Stride(), 3);
  EXPECT_EQ(ToRows(m), (Rows<T>{{1, 2, 3}, {4, 5, 6}}));
  const T* data = m.Data();
  m.Resize(2, 3, kUndefined, kStrideEqualNumCols);  // already packed: kept
  EXPECT_EQ(m.Data(), data);

  Matrix<T> z = FromRows(Rows<T>{{1, 2, 3}, {4, 5, 6}});
  z.Resize(2, 3, kSetZero, kStrideEqualNumCols);
  EXPECT_EQ(z.Stride(), 3);
  EXPECT_EQ(ToRows(z), (Rows<T>{{0, 0, 0}, {0, 0, 0}}));
  // A packed matrix asked for the default stride at the same size keeps it.
  z.Resize(2, 3, kUndefined, kDefaultStride);
  EXPECT_EQ(z.Stride(), 3);
}

TYPED_TEST(MatrixTest, ViewsShareStorageAndNeverAllocate) {
  using T = TypeParam;
  Matrix<T> m = FromRows(Rows<T>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  // The arguments are row offset, row count, column offset and column count. The view therefore
  // starts at element (1, 1), which is stride + 1 elements into the data and holds 5.
  SubMatrix<T> r = m.Range(1, 2, 1, 2);
  EXPECT_EQ(r.Data(), m.Data() + m.Stride() + 1);
  EXPECT_EQ(r.Stride(), m.Stride());
  EXPECT_EQ(ToRows(r), (Rows<T>{{5, 6}, {8, 9}}));
  r(0, 0) = 50;
  EXPECT_EQ(m(1, 1), T(50));
  EXPECT_EQ(ToRows(m.RowRange(2, 1)), (Rows<T>{{7, 8, 9}}));
  EXPECT_EQ(ToRows(m.ColRange(2, 1)), (Rows<T>{{3}, {6}, {9}}));
  SubMatrix<T> copy(r);
  EXPECT_EQ(copy.Data(), r.Data());

  // A zero count decides the result before the other dimension matters: 7 columns from offset 2
  // would not fit in a 3-column matrix, yet the view is simply empty.
  for (SubMatrix<T> e : {m.Range(1, 0, 2, 7), m.ColRange(2, 0)}) {
    EXPECT_EQ(e.Data(), nullptr);
    EXPECT_EQ(e.NumRows(), 0);
    EXPECT_EQ(e.NumCols(), 0);
    EXPECT_EQ(e.Stride(), 0);
  }
  SubVector<T> row = m.Row(2);
  EXPECT_EQ(row.Data(), m.RowData(2));
  EXPECT_EQ(row.Dim(), 3);

  T buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A stride of 4 with 3 columns skips buffer[3], so row 1 starts at buffer[4] and reads 5, 6, 7.
  SubMatrix<T> raw(buffer, 2, 3, 4);
  EXPECT_EQ(ToRows(raw), (Rows<T>{{1, 2, 3}, {5, 6, 7}}));
  // A null pointer yields an empty view although the requested size is 2x3.
  SubMatrix<T> null_view(static_cast<const T*>(nullptr), 2, 3, 4);
  EXPECT_EQ(null_view.NumRows(), 0);
  EXPECT_TRUE(SameDimAndStride<T>(raw, SubMatrix<T>(buffer, 2, 3, 4)));
  // Both views have the same pointer and size, so the stride of 3 against 4 is what makes the
  // answer false.
  EXPECT_FALSE(SameDimAndStride<T>(raw, SubMatrix<T>(buffer, 2, 3, 3)));
}

TYPED_TEST(MatrixTest, CopyFromMatPlainAndTransposed) {
  using T = TypeParam;
  Matrix<T> src = FromRows(Rows<T>{{1, 2, 3}, {4, 5, 6}});
  // The destination is packed while the source may be padded, so the copy has to advance each side
  // by its own stride.
  Matrix<T> dst(2, 3, kSetZero, kStrideEqualNumCols);
  dst.CopyFromMat(src);
  EXPECT_EQ(ToRows(dst), ToRows(src));
  Matrix<T> t(3, 2);
  t.CopyFromMat(src, kTrans);
  EXPECT_EQ(ToRows(t), (Rows<T>{{1, 4}, {2, 5}, {3, 6}}));
  // Same element pointer: nothing happens, also with kTrans.
  Matrix<T> sq = FromRows(Rows<T>{{1, 2}, {3, 4}});
  sq.CopyFromMat(sq, kTrans);
  EXPECT_EQ(ToRows(sq), (Rows<T>{{1, 2}, {3, 4}}));
  Matrix<T> tc(src, kTrans);
  EXPECT_EQ(ToRows(tc), (Rows<T>{{1, 4}, {2, 5}, {3, 6}}));
  Matrix<T> cc(src);
  EXPECT_EQ(ToRows(cc), ToRows(src));
  EXPECT_NE(cc.Data(), src.Data());
}

TYPED_TEST(MatrixTest, FillsTouchOnlyTheContents) {
  using T = TypeParam;
  Matrix<T> m(2, 3, kUndefined);
  // The test writes and reads column 3 as padding. Without this guard, a packed layout would make
  // RowData(0)[3] the first element of row 1.
  ASSERT_GT(m.Stride(), 3);  // every type pads 3 columns
  for (int32_t r = 0; r < 2; ++r)
    for (int32_t c = 0; c < m.Stride(); ++c) m.RowData(r)[c] = 9;
  m.Set(7);
  EXPECT_EQ(ToRows(m), (Rows<T>{{7, 7, 7}, {7, 7, 7}}));
  // The marker 9 must survive both fills; a fill that ran over the full stride would replace it.
  EXPECT_EQ(m.RowData(0)[3], T(9));
  m.SetZero();
  EXPECT_EQ(ToRows(m), (Rows<T>{{0, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(m.RowData(1)[3], T(9));
  m.ClearPad();
  for (int32_t c = 3; c < m.Stride(); ++c) EXPECT_EQ(m.RowData(0)[c], T(0));
  m.SetUnit();
  EXPECT_EQ(ToRows(m), (Rows<T>{{1, 0, 0}, {0, 1, 0}}));
}

TYPED_TEST(MatrixTest, RemoveRowSwapTransposeAndAssign) {
  using T = TypeParam;
  Matrix<T> m = FromRows(Rows<T>{{1, 2}, {3, 4}, {5, 6}});
  const T* data = m.Data();
  const int32_t stride = m.Stride();
  // The later rows move up within the same allocation, so pointer and stride stay as they were.
  m.RemoveRow(0);
  EXPECT_EQ(ToRows(m), (Rows<T>{{3, 4}, {5, 6}}));
  EXPECT_EQ(m.Data(), data);
  EXPECT_EQ(m.Stride(), stride);

  Matrix<T> other(1, 1);
  // Swap exchanges the storage itself, which is why the old pointer turns up in the other matrix
  // and m takes over the 1x1 zero.
  m.Swap(&other);
  EXPECT_EQ(other.Data(), data);
  EXPECT_EQ(ToRows(other), (Rows<T>{{3, 4}, {5, 6}}));
  EXPECT_EQ(ToRows(m), (Rows<T>{{0}}));

  Matrix<T> wide = FromRows(Rows<T>{{1, 2, 3}, {4, 5, 6}});
  // A 2x3 matrix becomes 3x2, so its row length changes and the stride must again be a multiple of
  // 16 bytes. The square case below keeps its storage.
  wide.Transpose();
  EXPECT_EQ(ToRows(wide), (Rows<T>{{1, 4}, {2, 5}, {3, 6}}));
  EXPECT_EQ(wide.Stride() * sizeof(T) % 16, 0u);
  Matrix<T> sq = FromRows(Rows<T>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  const T* sq_data = sq.Data();
  sq.Transpose();
  EXPECT_EQ(sq.Data(), sq_data);
  EXPECT_EQ(ToRows(sq), (Rows<T>{{1, 4, 7}, {2, 5, 8}, {3, 6, 9}}));

  // Same size: keeps storage and stride; other size: default stride.
  Matrix<T> a(3, 3, kSetZero, kStrideEqualNumCols);
  const T* a_data = a.Data();
  a = sq;
  EXPECT_EQ(a.Data(), a_data);
  EXPECT_EQ(a.Stride(), 3);
  EXPECT_EQ(ToRows(a), ToRows(sq));
  // Here a goes from 3x3 to 3x2, so the packed stride it kept above is given up for the default
  // one.
  a = wide;
  EXPECT_EQ(ToRows(a), ToRows(wide));
  EXPECT_EQ(a.Stride(), wide.Stride());
  a = a;  // self-assignment keeps the contents
  EXPECT_EQ(ToRows(a), ToRows(wide));
  const MatrixBase<T>& view = sq;
  // The source is known here just as a MatrixBase, and a must grow back from 3x2 to 3x3.
  a = view;
  EXPECT_EQ(ToRows(a), ToRows(sq));
}

TEST(MatrixConversionTest, NarrowingFromInt32Wraps) {
  Matrix<int32_t> src = FromRows(Rows<int32_t>{{300, -129, 70000}});
  Matrix<int8_t> i8(1, 3);
  i8.CopyFromMat(src);
  // Narrowing keeps the low bits: 300 - 256 = 44, -129 + 256 = 127, and 70000 - 273 * 256 = 112.
  // In 16 bits the first two values fit, and 70000 - 65536 = 4464.
  EXPECT_EQ(ToRows(i8), (Rows<int8_t>{{44, 127, 112}}));
  Matrix<int16_t> i16(1, 3);
  i16.CopyFromMat(src);
  EXPECT_EQ(ToRows(i16), (Rows<int16_t>{{300, -129, 4464}}));
  Matrix<int8_t> t(3, 1);
  t.CopyFromMat(src, kTrans);
  EXPECT_EQ(ToRows(t), (Rows<int8_t>{{44}, {127}, {112}}));
}

TEST(MatrixConversionTest, FloatAndDoubleConvert) {
  Matrix<double> d = FromRows(Rows<double>{{0.1, 1e300}, {-2.5, 1.0 / 3}});
  Matrix<float> f(d);
  EXPECT_EQ(f(0, 0), static_cast<float>(0.1));
  // 1e300 lies beyond the float range and becomes infinity, which survives widening back to double
  // below.
  EXPECT_TRUE(std::isinf(f(0, 1)));
  EXPECT_EQ(f(1, 1), static_cast<float>(1.0 / 3));
  Matrix<double> back(f, kTrans);
  EXPECT_EQ(back.NumRows(), 2);
  EXPECT_EQ(back(1, 0), static_cast<double>(f(0, 1)));
  EXPECT_EQ(back(0, 1), -2.5);
  Matrix<double> d2(2, 2);
  d2.CopyFromMat(f);
  // Widening cannot restore lost digits, so the expected value is 1/3 rounded to float first, not
  // the double 1/3.
  EXPECT_EQ(d2(1, 1), static_cast<double>(static_cast<float>(1.0 / 3)));
}

TEST(MatrixAllocationTest, HugeRequestsThrowBadAlloc) {
  // The requested size is about 2^62 elements of 8 bytes, or 2^65 bytes, which does not fit in 64
  // bits. The failure must be reported rather than a wrapped, smaller size being allocated.
  Matrix<double> m(2, 2);
  m(0, 0) = 5;
  // kCopyData allocates first, so the matrix survives the failure.
  EXPECT_THROW(m.Resize(INT32_MAX, INT32_MAX, kCopyData), std::bad_alloc);
  EXPECT_EQ(m.NumRows(), 2);
  EXPECT_EQ(m(0, 0), 5);
  EXPECT_THROW(m.Resize(INT32_MAX, INT32_MAX, kUndefined), std::bad_alloc);
  // Without kCopyData the old contents are not preserved on failure: the matrix ends up empty,
  // with no stale size or pointer. This case must follow the kCopyData one, which needs the 2x2
  // contents.
  EXPECT_EQ(m.NumRows(), 0);
  EXPECT_EQ(m.Data(), nullptr);
  EXPECT_THROW(Matrix<float>(-3, 4), std::bad_alloc);
}

}  // namespace
}  // namespace kaldi
