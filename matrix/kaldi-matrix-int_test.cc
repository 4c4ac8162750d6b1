// Integer matrices and vectors (int8_t, uint8_t, int16_t, int32_t): binary
// and text forms, narrowing, wrap-around and truncation of the arithmetic,
// and the members that end the process because the integer loops have no
// kernel for their step.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/packed-matrix.h"
#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace {

using matrix_test::Rows;
using matrix_test::FromRows;
using matrix_test::ToRows;
using matrix_test::Make;
using matrix_test::Values;
using matrix_test::ErrorOf;

// Each int is cut to its low 8 bits, so byte values above 127, such as 200 or 255, can be written
// as plain numbers. Zeros are kept because push_back does not treat the text as a C string.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// ---- Binary and text forms ----

template <typename T>
class IntegerFormTest : public ::testing::Test {};
using IntegerTypes = ::testing::Types<int8_t, int16_t, int32_t>;
// Signed types only: the typed bodies put -1 and -6 into rows of T, which uint8_t cannot hold.
// Unsigned bytes have a separate read test.
TYPED_TEST_SUITE(IntegerFormTest, IntegerTypes);

TYPED_TEST(IntegerFormTest, MatrixBinaryRoundTripsByteExactly) {
  using T = TypeParam;
  // The two extremes put a pattern with the sign bit set and one with it clear into the elements,
  // so a lost or swapped byte in the wider types shows up.
  const T lo = std::numeric_limits<T>::min(),
          hi = std::numeric_limits<T>::max();
  const Matrix<T> m = FromRows<T>({{lo, -1, 0}, {1, hi, 42}});
  std::ostringstream os;
  m.Write(os, true);
  const std::string bytes = os.str();
  // The token depends on the element width alone: FM for four bytes, DM for one or two. Each
  // dimension is a size byte 4 followed by a four-byte little-endian count, here 2 rows and 3
  // columns. The header is thus 3 + 10 = 13 bytes, and the whole matrix takes 19, 25 or 37 bytes
  // for int8, int16 and int32.
  const std::string header = std::string(sizeof(T) == 4 ? "FM " : "DM ") +
                             Bytes({4, 2, 0, 0, 0, 4, 3, 0, 0, 0});
  // This has to be an ASSERT: the memcmp below reads through a raw pointer and would run past the
  // end of a shorter string.
  ASSERT_EQ(bytes.size(), header.size() + 6 * sizeof(T));
  EXPECT_EQ(bytes.substr(0, header.size()), header);
  // Elements little-endian, row after row, without the stride padding.
  for (int r = 0; r < 2; ++r) {
    // The stream advances by 3 elements a row, while RowData follows the stride. For int8 the
    // second row starts 3 bytes after the first in the stream but 16 bytes after it in memory, so
    // padding that leaked into the output would fail on the second row.
    EXPECT_EQ(0, std::memcmp(bytes.data() + header.size() + r * 3 * sizeof(T),
                             m.RowData(r), 3 * sizeof(T)));
  }

  // The target starts empty, so Read has to take the size from the header. Comparing rows covers
  // the values; writing the result again also covers the token and both dimensions.
  std::istringstream is(bytes);
  Matrix<T> back;
  back.Read(is, true);
  EXPECT_EQ(ToRows(back), ToRows(m));
  std::ostringstream again;
  back.Write(again, true);
  EXPECT_EQ(again.str(), bytes);
}

TYPED_TEST(IntegerFormTest, VectorBinaryRoundTripsByteExactly) {
  using T = TypeParam;
  const T lo = std::numeric_limits<T>::min(),
          hi = std::numeric_limits<T>::max();
  // A vector stores one dimension instead of two, which makes the header 3 + 5 = 8 bytes. The
  // totals are 12, 16 and 24 bytes for int8, int16 and int32.
  const Vector<T> v = Make<T>({lo, -1, 0, hi});
  std::ostringstream os;
  v.Write(os, true);
  const std::string bytes = os.str();
  const std::string header =
      std::string(sizeof(T) == 4 ? "FV " : "DV ") + Bytes({4, 4, 0, 0, 0});
  // As with the matrix, the length must be right before memcmp may look at the elements.
  ASSERT_EQ(bytes.size(), header.size() + 4 * sizeof(T));
  EXPECT_EQ(bytes.substr(0, header.size()), header);
  EXPECT_EQ(0,
            std::memcmp(bytes.data() + header.size(), v.Data(), 4 * sizeof(T)));

  std::istringstream is(bytes);
  Vector<T> back;
  back.Read(is, true);
  EXPECT_EQ(Values(back), Values(v));
  std::ostringstream again;
  back.Write(again, true);
  EXPECT_EQ(again.str(), bytes);
}

TYPED_TEST(IntegerFormTest, TextIsDecimalBothWays) {
  using T = TypeParam;
  // For int8_t this also checks that elements are printed as numbers: streaming a signed char
  // directly would emit the character with that code.
  const Matrix<T> m = FromRows<T>({{1, 2, 3}, {4, 5, -6}});
  std::ostringstream os;
  m.Write(os, false);
  EXPECT_EQ(os.str(), " [\n  1 2 3 \n  4 5 -6 ]\n");
  // The input differs from what Write produces: the first row follows the bracket on the same line
  // and there is no final newline. The line break alone separates the rows.
  std::istringstream is("[ 1 2 \n 3 4 ]");
  Matrix<T> back;
  back.Read(is, false);
  EXPECT_EQ(ToRows(back), (Rows<T>{{1, 2}, {3, 4}}));

  std::ostringstream vs;
  Make<T>({5, -1, 7}).Write(vs, false);
  EXPECT_EQ(vs.str(), " [ 5 -1 7 ]\n");
  std::istringstream vis(" [ 1 2 3 ]");
  Vector<T> v;
  v.Read(vis, false);
  EXPECT_EQ(Values(v), (std::vector<T>{1, 2, 3}));
}

// Here the element bytes are spelled out instead of being compared with memory, so the expectation
// does not depend on the byte order of the machine. In int32 the value 5 is 5, 0, 0, 0 and -1 is
// four bytes of 255; in int16, -1 is two.
TEST(IntegerFormTest, ExactBytesOfSmallMatrixAndVectors) {
  std::ostringstream m8;
  FromRows<int8_t>({{1, 2, 3}, {4, 5, 6}}).Write(m8, true);
  EXPECT_EQ(m8.str(),
            "DM " + Bytes({4, 2, 0, 0, 0, 4, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6}));

  std::ostringstream v32;
  Make<int32_t>({5, -1, 7}).Write(v32, true);
  EXPECT_EQ(v32.str(), "FV " + Bytes({4, 3, 0, 0, 0, 5, 0, 0, 0, 255, 255, 255,
                                      255, 7, 0, 0, 0}));
  std::ostringstream v16;
  Make<int16_t>({5, -1}).Write(v16, true);
  EXPECT_EQ(v16.str(), "DV " + Bytes({4, 2, 0, 0, 0, 5, 0, 255, 255}));
}

TEST(IntegerFormTest, Uint8MatricesAreReadFromTheOneByteForm) {
  std::istringstream is("DM " +
                        Bytes({4, 1, 0, 0, 0, 4, 3, 0, 0, 0, 0, 200, 255}));
  // The DM form does not record signedness. The same bytes 200 and 255 would be -56 and -1 in a
  // Matrix<int8_t>; the type of the target decides.
  Matrix<uint8_t> u;
  u.Read(is, true);
  EXPECT_EQ(ToRows(u), (Rows<uint8_t>{{0, 200, 255}}));
  // A key, its separator, NUL and "B" mark a binary archive entry.
  std::istringstream ark2(std::string("key ") + '\0' + "B" + "DM " +
                          Bytes({4, 1, 0, 0, 0, 4, 1, 0, 0, 0, 7}));
  // The NUL is appended as a char, since a string built from a literal would stop at it. The
  // stream is handed over at its start, so ReadMatrixFromArkFile has to get past the key by itself
  // before the matrix begins.
  Matrix<uint8_t> first;
  first.ReadMatrixFromArkFile(ark2);
  EXPECT_EQ(ToRows(first), (Rows<uint8_t>{{7}}));
}

TEST(IntegerFormTest, TokenOfTheOtherWidthIsRefused) {
  std::ostringstream dm;
  FromRows<int8_t>({{1, 2, 3}, {4, 5, 6}}).Write(dm, true);

  // Each target in this test starts with a known value and is compared again after the failed
  // read, so Read may not resize or overwrite its object before it knows that the input fits.
  Matrix<int32_t> i32 = FromRows<int32_t>({{9}});
  std::istringstream to32(dm.str());
  EXPECT_NE(ErrorOf([&] {
              i32.Read(to32, true);
            }).find(": Expected token FM, got DM"),
            std::string::npos);
  EXPECT_EQ(ToRows(i32), (Rows<int32_t>{{9}}));

  std::ostringstream fm;
  FromRows<int32_t>({{1}}).Write(fm, true);
  Matrix<int8_t> i8 = FromRows<int8_t>({{9}});
  std::istringstream to8(fm.str());
  EXPECT_NE(
      ErrorOf([&] { i8.Read(to8, true); }).find(": Expected token DM, got FM"),
      std::string::npos);
  EXPECT_EQ(ToRows(i8), (Rows<int8_t>{{9}}));

  // int8 data read as int16: the token does not tell them apart, but the
  // twelve bytes of elements are not there; the read fails as a whole.
  Matrix<int16_t> i16 = FromRows<int16_t>({{9}});
  std::istringstream to16(dm.str());
  // The header is accepted here: 2 x 3 elements of int16 need 12 bytes and 6 remain. Because the
  // failure comes after the size is known, this is the case that would catch a target resized too
  // early. The wording of the error is left open.
  EXPECT_NE(ErrorOf([&] { i16.Read(to16, true); }), "");
  EXPECT_EQ(ToRows(i16), (Rows<int16_t>{{9}}));

  std::ostringstream dv;
  Make<int16_t>({5, -1}).Write(dv, true);
  Vector<int32_t> v32 = Make<int32_t>({3});
  std::istringstream dv_in(dv.str());
  // Vectors follow the same width rule as matrices, with the tokens FV and DV.
  EXPECT_NE(ErrorOf([&] {
              v32.Read(dv_in, true);
            }).find(": Expected token FV, got DV"),
            std::string::npos);
  EXPECT_EQ(Values(v32), (std::vector<int32_t>{3}));

  std::ostringstream fv;
  Make<int32_t>({5}).Write(fv, true);
  Vector<int8_t> v8 = Make<int8_t>({3});
  std::istringstream fv_in(fv.str());
  EXPECT_NE(ErrorOf([&] {
              v8.Read(fv_in, true);
            }).find(": Expected token DV, got FV"),
            std::string::npos);
  EXPECT_EQ(Values(v8), (std::vector<int8_t>{3}));
}

TEST(IntegerFormTest, NarrowingFromInt32KeepsTheLowBits) {
  // Values on both sides of the narrow ranges. For int8: 300 = 256 + 44 gives 44, -129 ends in the
  // byte 0x7F and gives 127, 65541 = 65536 + 5 gives 5, and -32769 ends in 0xFF and gives -1. For
  // int16, 300 and -129 still fit, and -32769 ends in 0x7FFF, which is 32767. Saturation would
  // give other numbers.
  const Matrix<int32_t> wide =
      FromRows<int32_t>({{300, -129, 127, 65541, -32769}});
  Matrix<int8_t> i8(1, 5);
  i8.CopyFromMat(wide);
  EXPECT_EQ(ToRows(i8), (Rows<int8_t>{{44, 127, 127, 5, -1}}));
  Matrix<int16_t> i16(1, 5);
  i16.CopyFromMat(wide);
  EXPECT_EQ(ToRows(i16), (Rows<int16_t>{{300, -129, 127, 5, 32767}}));
}

TEST(IntegerStorageTest, StrideAndSizeInBytes) {
  // Rows are padded to a multiple of 16 bytes, and the stride counts elements. Five int8 take 5
  // bytes, padded to 16; five int16 take 10, padded to 16 bytes or 8 elements; five int32 take 20,
  // padded to 32 bytes or 8 elements.
  EXPECT_EQ(Matrix<int8_t>(3, 5).Stride(), 16);
  EXPECT_EQ(Matrix<int16_t>(3, 5).Stride(), 8);
  EXPECT_EQ(Matrix<int32_t>(3, 5).Stride(), 8);
  EXPECT_EQ(Matrix<uint8_t>(3, 5).Stride(), 16);
  // The size includes the padding: rows times stride times element size, such as 3 * 8 * 4 = 96
  // for int32.
  EXPECT_EQ(Matrix<int8_t>(3, 5).SizeInBytes(), 48);
  EXPECT_EQ(Matrix<int16_t>(3, 5).SizeInBytes(), 48);
  EXPECT_EQ(Matrix<int32_t>(3, 5).SizeInBytes(), 96);
  EXPECT_EQ(Matrix<int16_t>(3, 5, kSetZero, kStrideEqualNumCols).Stride(), 5);
  // Asking for 0 rows and 7 columns yields a matrix that is empty in both dimensions and holds no
  // memory.
  Matrix<int32_t> empty(0, 7);
  EXPECT_EQ(empty.Data(), nullptr);
  EXPECT_EQ(empty.NumCols(), 0);
}

TEST(IntegerFormTest, Int32MatrixBaseReadNeedsTheSizeRead) {
  std::ostringstream os;
  FromRows<int32_t>({{1, 2, 3}}).Write(os, true);
  Matrix<int32_t> same(1, 3);
  std::istringstream is(os.str());
  // The cast selects the Read of MatrixBase, which works in the existing storage, whereas the Read
  // of Matrix adapts its size to the stream. The target must therefore already be 1 x 3.
  static_cast<MatrixBase<int32_t>&>(same).Read(is, true);
  EXPECT_EQ(ToRows(same), (Rows<int32_t>{{1, 2, 3}}));
  // A 1 x 2 target meets a 1 x 3 stream. The error has to come before any element is stored, so 7
  // and 8 survive.
  Matrix<int32_t> other = FromRows<int32_t>({{7, 8}});
  std::istringstream is2(os.str());
  EXPECT_NE(ErrorOf([&] {
              static_cast<MatrixBase<int32_t>&>(other).Read(is2, true);
            }).find("size mismatch"),
            std::string::npos);
  EXPECT_EQ(ToRows(other), (Rows<int32_t>{{7, 8}}));
}

TEST(IntegerFillTest, CopyRowsFromVecLeavesThePaddingAndRefusesOtherSizes) {
  Matrix<int8_t> m(2, 3);
  ASSERT_EQ(m.Stride(), 16);
  // Column 3 lies outside the three columns but inside the stride of 16, so the write is within
  // the allocation. If 77 is still there afterwards, the copy went row by row and kept to the
  // column count.
  m.RowData(0)[3] = 77;  // padding
  m.CopyRowsFromVec(Make<int8_t>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ToRows(m), (Rows<int8_t>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(m.RowData(0)[3], 77);
  EXPECT_NE(ErrorOf([&] {
              // Four elements are neither the full 2 * 3 = 6 nor a single row of 3. The size is
              // checked before copying, so the rows keep their earlier values.
              m.CopyRowsFromVec(Make<int8_t>({9, 9, 9, 9}));
            }).find("Wrong sized arguments"),
            std::string::npos);
  EXPECT_EQ(ToRows(m), (Rows<int8_t>{{1, 2, 3}, {4, 5, 6}}));
}

// ---- Wrap-around and truncation ----

// One integer operation: the input rows, the operation and the rows it
// must leave.
template <typename T>
struct Case {
  const char* name;
  Rows<T> in;
  // Works in place on the matrix built from the input rows. An operation may also contain its own
  // EXPECT when the return value matters, as the ApplySoftMax cases do.
  std::function<void(Matrix<T>*)> op;
  Rows<T> want;
};

// Every case gets a fresh matrix, so cases do not influence each other and may be reordered. The
// trace puts the case name into failures, including those raised inside the operation, and EXPECT
// lets the remaining cases run.
template <typename T>
void RunCases(const std::vector<Case<T>>& cases) {
  for (const Case<T>& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix<T> m = FromRows(c.in);
    c.op(&m);
    EXPECT_EQ(ToRows(m), c.want);
  }
}

TEST(IntegerArithmeticTest, Int8WrapAndTruncationTable) {
  using T = int8_t;
  // Captured by reference in two GroupPnorm cases, which is fine because RunCases has finished
  // before this goes out of scope. 3 and 4 give the exact norms 5 for p = 2 and 7 for p = 1.
  const Matrix<T> m34 = FromRows<T>({{3, 4}});
  // Results that leave the int8 range wrap modulo 256: 100 * 2 = 200 becomes -56 and 12 squared =
  // 144 becomes -112. Functions with fractional results are cut toward zero first: the log of 100
  // is 4.6 and gives 4, while exp(5) is 148.4, cut to 148 and wrapped to -108.
  RunCases<T>({
      {"Scale wraps",
       {{100, 100}},
       [](Matrix<T>* m) { m->Scale(2); },
       {{-56, -56}}},
      {"Add wraps",
       {{100, 100}},
       [](Matrix<T>* m) { m->Add(28); },
       {{-128, -128}}},
      {"Add 1 to 127", {{127}}, [](Matrix<T>* m) { m->Add(1); }, {{-128}}},
      {"AddToDiag",
       {{1, 2}, {3, 127}},
       [](Matrix<T>* m) { m->AddToDiag(1); },
       {{2, 2}, {3, -128}}},
      {"DivElements truncates",
       {{7, -7}},
       [](Matrix<T>* m) {
         // Division truncates toward zero, so -7 / 2 is -3; rounding down would give -4.
         m->DivElements(FromRows<T>({{2, 2}}));
       },
       {{3, -3}}},
      {"MulElements wraps",
       {{16, -3}},
       [](Matrix<T>* m) {
         // 16 * 16 = 256 has a low byte of zero, so the product vanishes entirely.
         m->MulElements(FromRows<T>({{16, 5}}));
       },
       {{0, -15}}},
      {"InvertElements",
       {{1, -1, 2, -5}},
       [](Matrix<T>* m) { m->InvertElements(); },
       {{1, -1, 0, 0}}},
      {"ApplyHeaviside",
       {{-3, 0, 5}},
       [](Matrix<T>* m) { m->ApplyHeaviside(); },
       {{0, 0, 1}}},
      {"ApplyFloor",
       {{-3, 4}},
       [](Matrix<T>* m) { m->ApplyFloor(0); },
       {{0, 4}}},
      {"ApplyCeiling",
       {{-3, 4}},
       [](Matrix<T>* m) { m->ApplyCeiling(2); },
       {{-3, 2}}},
      {"ApplyLog",
       {{1, 2, 3, 100}},
       [](Matrix<T>* m) { m->ApplyLog(); },
       {{0, 0, 1, 4}}},
      {"ApplyExp wraps",
       {{0, 1, 2, 5}},
       [](Matrix<T>* m) { m->ApplyExp(); },
       {{1, 2, 7, -108}}},
      {"ApplyPow wraps",
       {{-3, 12}},
       [](Matrix<T>* m) { m->ApplyPow(2); },
       {{9, -112}}},
      {"ApplyPowAbs",
       {{-3, 2}},
       [](Matrix<T>* m) { m->ApplyPowAbs(3, true); },
       {{-27, 8}}},
      {"ApplyPowAbs negative power keeps the sign",
       {{-1, 1, 0, 2}},
       [](Matrix<T>* m) { m->ApplyPowAbs(-1, true); },
       {{-1, 1, 0, 0}}},
      {"SoftHinge",
       {{-5, 0, 1, 2, 10, 11}},
       [](Matrix<T>* m) { m->SoftHinge(Matrix<T>(*m)); },
       {{0, 0, 1, 2, 10, 11}}},
      {"Heaviside",
       {{0, 0, 0}},
       [](Matrix<T>* m) {
         // The step is strict: an input of 0 gives 0, not 1.
         m->Heaviside(FromRows<T>({{-1, 0, 9}}));
       },
       {{0, 0, 1}}},
      {"Max with a matrix",
       {{1, 5}},
       [](Matrix<T>* m) {
         m->Max(FromRows<T>({{3, -2}}));
       },
       {{3, 5}}},
      {"ApplySoftMax single maximum",
       {{1, 5, 3}},
       [](Matrix<T>* m) { EXPECT_EQ(m->ApplySoftMax(), 5); },
       {{0, 1, 0}}},
      {"ApplySoftMax tied maximum",
       {{5, 5}},
       [](Matrix<T>* m) { EXPECT_EQ(m->ApplySoftMax(), 5); },
       {{0, 0}}},
      {"ApplyLogSoftMaxPerRow",
       {{0, 0, 0}},
       [](Matrix<T>* m) {
         // The log of the summed exponentials is about 3.41. Subtracting the truncated 3 gives -2,
         // -1, 0, and truncating the exact differences -2.41, -1.41, -0.41 leads to the same row.
         m->ApplyLogSoftMaxPerRow(FromRows<T>({{1, 2, 3}}));
       },
       {{-2, -1, 0}}},
      {"GroupMax",
       {{0, 0}},
       [](Matrix<T>* m) {
         // The group size is the ratio of the column counts, here 4 / 2 = 2, so the groups are (5,
         // -7) and (9, 2). The next case has -128 as its whole group, which would be lost if the
         // running maximum started at any higher value.
         m->GroupMax(FromRows<T>({{5, -7, 9, 2}}));
       },
       {{5, 9}}},
      {"GroupMax of the lowest value",
       {{0}},
       [](Matrix<T>* m) { m->GroupMax(FromRows<T>({{-128}})); },
       {{-128}}},
      {"GroupPnorm p2",
       {{0}},
       [&](Matrix<T>* m) { m->GroupPnorm(m34, 2); },
       {{5}}},
      {"GroupPnorm p1",
       {{0}},
       [&](Matrix<T>* m) { m->GroupPnorm(m34, 1); },
       {{7}}},
      {"GroupPnorm p3 gives 1",
       {{0, 0}},
       [](Matrix<T>* m) {
         // In integers the exponent 1 / 3 is 0, and any sum to the power 0 is 1. That holds for
         // the group (0, 0) as well, since pow(0, 0) is 1. The real norm of (3, 4) would be about
         // 4.5.
         m->GroupPnorm(FromRows<T>({{3, 4, 0, 0}}), 3);
       },
       {{1, 1}}},
      {"GroupPnorm p0 counts",
       {{0}},
       [](Matrix<T>* m) {
         // With p = 0 the result is the number of nonzero elements: 4 and -1 count, 0 does not.
         m->GroupPnorm(FromRows<T>({{0, 4, -1}}), 0);
       },
       {{2}}},
      {"GroupPnormDeriv p1",
       {{0, 0, 0}},
       [](Matrix<T>* m) {
         // For p = 1 the derivative is the sign of the input, with 0 for an input of 0.
         m->GroupPnormDeriv(FromRows<T>({{-4, 0, 9}}), FromRows<T>({{1}}), 1);
       },
       {{-1, 0, 1}}},
      {"GroupPnormDeriv p2",
       {{0, 0}},
       [](Matrix<T>* m) {
         // The derivative for p = 2 is the input over the norm. -3 / 5 and 4 / 5 are both below 1
         // in magnitude and truncate to 0.
         m->GroupPnormDeriv(FromRows<T>({{-3, 4}}), FromRows<T>({{5}}), 2);
       },
       {{0, 0}}},
      {"GroupMaxDeriv",
       {{0, 0, 0, 0}},
       [](Matrix<T>* m) {
         // An element gets 1 when it equals the maximum of its group. In the tied group (9, 9)
         // both elements get 1; the derivative is not split between them.
         m->GroupMaxDeriv(FromRows<T>({{5, -7, 9, 9}}), FromRows<T>({{5, 9}}));
       },
       {{1, 0, 1, 1}}},
      {"MulRowsGroupMat",
       {{1, 2, 3, 4}},
       [](Matrix<T>* m) {
         // One multiplier serves a group of 4 / 2 = 2 neighbouring columns: 10 scales 1 and 2, -1
         // scales 3 and 4.
         m->MulRowsGroupMat(FromRows<T>({{10, -1}}));
       },
       {{10, 20, -3, -4}}},
      {"DiffGroupPnorm",
       {{0, 0}},
       [](Matrix<T>* m) {
         // For p = 1 each result is the sign of the input times the output derivative 3, giving -3
         // and 3. The output value passed here is 1 although the real 1-norm is 13; it leaves no
         // trace in the result.
         m->DiffGroupPnorm(FromRows<T>({{-4, 9}}), FromRows<T>({{1}}),
                           FromRows<T>({{3}}), 1);
       },
       {{-3, 3}}},
      {"DiffSigmoid wraps",
       {{0, 0}},
       [](Matrix<T>* m) {
         // Computes d * y * (1 - y) from the output value y. For y = 2 that is 2 * -1 = -2; for y
         // = 16 it is 16 * -15 = -240, which wraps to 16.
         m->DiffSigmoid(FromRows<T>({{2, 16}}), FromRows<T>({{1, 1}}));
       },
       {{-2, 16}}},
      {"DiffTanh",
       {{0}},
       [](Matrix<T>* m) {
         // Computes d * (1 - y * y): 2 * (1 - 9) = -16.
         m->DiffTanh(FromRows<T>({{3}}), FromRows<T>({{2}}));
       },
       {{-16}}},
      {"CopyRows with a negative index",
       {{9, 9}, {9, 9}},
       [](Matrix<T>* m) {
         // Index 1 fetches the second source row, and -1 clears its destination row instead of
         // leaving the old 9s. AddRows treats -1 differently: it leaves the row as it was.
         const int32_t idx[] = {1, -1};
         m->CopyRows(FromRows<T>({{1, 2}, {3, 4}}), idx);
       },
       {{3, 4}, {0, 0}}},
      {"AddRows skips -1",
       {{1, 1}, {1, 1}},
       [](Matrix<T>* m) {
         const int32_t idx[] = {-1, 0};
         m->AddRows(1, FromRows<T>({{1, 2}, {3, 4}}), idx);
       },
       {{1, 1}, {2, 3}}},
      {"CopyColsFromVec whole",
       {{0, 0, 0}, {0, 0, 0}},
       [](Matrix<T>* m) {
         // Six elements for a 2 x 3 matrix are read column by column, so 1, 2 become the first
         // column. CopyRowsFromVec spreads the same vector row by row.
         m->CopyColsFromVec(Make<T>({1, 2, 3, 4, 5, 6}));
       },
       {{1, 3, 5}, {2, 4, 6}}},
      {"CopyColsFromVec one column",
       {{0, 0, 0}, {0, 0, 0}},
       [](Matrix<T>* m) {
         // A vector with as many elements as the matrix has rows is taken as one column and
         // repeated across the matrix.
         m->CopyColsFromVec(Make<T>({7, 8}));
       },
       {{7, 7, 7}, {8, 8, 8}}},
      {"CopyRowsFromVec",
       {{0, 0, 0}, {0, 0, 0}},
       [](Matrix<T>* m) {
         m->CopyRowsFromVec(Make<T>({1, 2, 3, 4, 5, 6}));
       },
       {{1, 2, 3}, {4, 5, 6}}},
      {"AddDiagVecMat",
       {{0, 0}, {0, 0}},
       [](Matrix<T>* m) {
         // Element r of the vector scales row r of the operand: row 0 stays (1, 2) and row 1
         // becomes 2 * (3, 4) = (6, 8).
         m->AddDiagVecMat(1, Make<T>({1, 2}), FromRows<T>({{1, 2}, {3, 4}}),
                          kNoTrans, 1);
       },
       {{1, 2}, {6, 8}}},
      {"AddMatMat with alpha 0 only scales",
       {{1, -2}, {64, 3}},
       [](Matrix<T>* m) {
         // With alpha 0 the product is skipped and beta is applied with the usual wrap: 64 * 2 =
         // 128 becomes -128. Any case with a nonzero alpha belongs in the death test, because the
         // integer gemm ends the process.
         const Matrix<T> a(2, 2), b(2, 2);
         m->AddMatMat(0, a, kNoTrans, b, kNoTrans, 2);
       },
       {{2, -4}, {-128, 6}}},
      {"AddMatSp with alpha 0 only scales",
       {{1, 2}},
       [](Matrix<T>* m) {
         // A local subclass can reach the protected members and point the matrix at a caller's
         // array without copying it. The array must outlive the object. The const_cast is
         // acceptable only while the matrix serves as a read-only operand.
         struct Sp : SpMatrix<T> {
           explicit Sp(const T* d) {
             this->data_ = const_cast<T*>(d);
             this->num_rows_ = 2;
           }
         };
         // A packed symmetric matrix with 2 rows stores 2 * 3 / 2 = 3 elements.
         const T packed[] = {1, 2, 3};
         m->AddMatSp(0, FromRows<T>({{1, 1}}), kNoTrans, Sp(packed), 3);
       },
       {{3, 6}}},
      {"AddMat of itself transposed",
       {{1, 2}, {3, 4}},
       [](Matrix<T>* m) { m->AddMat(1, *m, kTrans); },
       {{2, 5}, {5, 8}}},
      {"AddMat of itself",
       {{1, 2}, {3, 50}},
       [](Matrix<T>* m) { m->AddMat(2, *m, kNoTrans); },
       {{3, 6}, {9, -106}}},
      {"SetMatMatDivMat",
       {{0, 0}},
       [](Matrix<T>* m) {
         // Each element is a * b / c, but where c is 0 the element of a is taken instead of
         // dividing: 7 * 1 / 2 = 3 in the first column and 7 in the second.
         m->SetMatMatDivMat(FromRows<T>({{7, 7}}), FromRows<T>({{1, 1}}),
                            FromRows<T>({{2, 0}}));
       },
       {{3, 7}}},
      {"AddMatMatDivMat",
       {{0}},
       [](Matrix<T>* m) {
         // The expected 10 fixes the order of the steps: the product 21 is formed first and then
         // halved. Dividing first would give 9 or 7, depending on the factor.
         m->AddMatMatDivMat(FromRows<T>({{7}}), FromRows<T>({{3}}),
                            FromRows<T>({{2}}));
       },
       {{10}}},
      {"DiffLogSoftmaxPerRow",
       {{0, 0}},
       [](Matrix<T>* m) {
         // The result is d - exp(y) * sum(d), with the exponentials truncated before they are
         // used. exp(0) = 1, exp(1) is cut to 2 and the sum is 3, giving 1 - 3 = -2 and 2 - 6 =
         // -4. With the exact exponential the second value would be -6.
         m->DiffLogSoftmaxPerRow(FromRows<T>({{0, 1}}), FromRows<T>({{1, 2}}));
       },
       {{-2, -4}}},
      {"DiffLogSoftmaxPerRow into its own derivative",
       {{1, 2}},
       [](Matrix<T>* m) {
         // Destination and derivative are the same matrix, so the row sum must be complete before
         // the first element is overwritten. The result has to match the previous case.
         m->DiffLogSoftmaxPerRow(FromRows<T>({{0, 1}}), *m);
       },
       {{-2, -4}}},
  });
}

TEST(IntegerArithmeticTest, WiderTypesWrapAtTheirOwnWidth) {
  // The inputs for ApplyExp and ApplyPow partly repeat the int8 table: 148 and 144 now fit and
  // stay as they are. Wrapping starts at 16 bits instead, where 20000 * 2 = 40000 becomes 40000 -
  // 65536 = -25536.
  RunCases<int16_t>({
      {"Add 1 to 32767",
       {{32767}},
       [](Matrix<int16_t>* m) { m->Add(1); },
       {{-32768}}},
      {"ApplyExp",
       {{0, 1, 2, 5}},
       [](Matrix<int16_t>* m) { m->ApplyExp(); },
       {{1, 2, 7, 148}}},
      {"ApplyPow",
       {{-3, 12}},
       [](Matrix<int16_t>* m) { m->ApplyPow(2); },
       {{9, 144}}},
      {"Scale", {{20000}}, [](Matrix<int16_t>* m) { m->Scale(2); }, {{-25536}}},
  });
  // The lowest int32 is written as -2147483647 - 1 because 2147483648 by itself does not fit an
  // int. Dividing that value by -1 would be 2147483648, which wraps back to the lowest value; a
  // plain int division of that pair is undefined in C++. In the transposed self-addition 2^30 +
  // 2^30 = 2^31 wraps to the lowest value too, while 3 + 3 stays 6.
  RunCases<int32_t>({
      {"Add wraps",
       {{2147483647}},
       [](Matrix<int32_t>* m) { m->Add(1); },
       {{-2147483647 - 1}}},
      {"Scale wraps",
       {{65536}},
       [](Matrix<int32_t>* m) { m->Scale(65536); },
       {{0}}},
      {"ApplyLog of 0",
       {{0}},
       [](Matrix<int32_t>* m) { m->ApplyLog(); },
       {{-2147483647 - 1}}},
      {"AddMat of itself transposed wraps",
       {{1 << 30, 1 << 30}, {1 << 30, 3}},
       [](Matrix<int32_t>* m) { m->AddMat(1, *m, kTrans); },
       {{-2147483647 - 1, -2147483647 - 1}, {-2147483647 - 1, 6}}},
      {"AddMatMatElements wraps",
       {{1 << 30}},
       [](Matrix<int32_t>* m) {
         // The added term is 2 * 2^30 * 2 = 2^32, which is 0 in 32 bits, so the old element 2^30
         // remains.
         m->AddMatMatElements(2, FromRows<int32_t>({{1 << 30}}),
                              FromRows<int32_t>({{2}}), 1);
       },
       {{1 << 30}}},
      {"AddCols wraps",
       {{2147483647}},
       [](Matrix<int32_t>* m) {
         const int32_t idx[] = {0};
         m->AddCols(FromRows<int32_t>({{1}}), idx);
       },
       {{-2147483647 - 1}}},
      {"DivElements of the lowest value",
       {{-2147483647 - 1}},
       [](Matrix<int32_t>* m) { m->DivElements(FromRows<int32_t>({{-1}})); },
       {{-2147483647 - 1}}},
  });
}

TEST(IntegerReductionTest, ReductionsAndTests) {
  const Matrix<int8_t> hundreds = FromRows<int8_t>({{100, 100}});
  // The sum is kept in the element type, not in a wider one: 200 wraps to -56.
  EXPECT_EQ(hundreds.Sum(), -56);
  EXPECT_EQ(FromRows<int32_t>({{1, 2}, {3, 4}}).Sum(), 10);
  EXPECT_EQ(Matrix<int32_t>().Sum(), 0);
  // Trace also takes a matrix that is not square and adds up the diagonal that exists, here 1 + 5.
  EXPECT_EQ(FromRows<int16_t>({{1, 2, 3}, {4, 5, 6}}).Trace(), 6);
  EXPECT_EQ(FromRows<int16_t>({{1, -9}, {7, 5}}).Max(), 7);
  EXPECT_EQ(FromRows<int16_t>({{1, -9}, {7, 5}}).Min(), -9);
  // The absolute value of -128 wraps back to -128 in int8, which does not exceed 0. The largest
  // absolute element therefore comes out as 0, and IsZero below accepts the matrix. -127 has a
  // proper absolute value.
  EXPECT_EQ(FromRows<int8_t>({{-128}}).LargestAbsElem(), 0);
  EXPECT_EQ(FromRows<int8_t>({{-127, 3}}).LargestAbsElem(), 127);
  EXPECT_TRUE(FromRows<int8_t>({{-128}}).IsZero(0));
  EXPECT_FALSE(FromRows<int8_t>({{0, 2}}).IsZero(1));

  // The exact values are 3.13 for (3, 1) and 2.69 for (2, 2), so truncation makes the result equal
  // to the maximum in both.
  EXPECT_EQ(FromRows<int8_t>({{3, 1}}).LogSumExp(0), 3);
  EXPECT_EQ(FromRows<int8_t>({{2, 2}}).LogSumExp(0), 2);
  EXPECT_EQ(FromRows<int8_t>({{3, 1}}).LogSumExp(1), 3);

  Matrix<int32_t> unit(3, 3);
  unit.SetUnit();
  EXPECT_TRUE(unit.IsUnit(0));
  EXPECT_TRUE(unit.IsDiagonal(0));
  EXPECT_TRUE(unit.IsSymmetric(0));
  // One off-diagonal 2 separates the tests. IsUnit compares the deviation from the unit matrix
  // with the cutoff itself, so 1 rejects it and 2 accepts it, while IsDiagonal compares it with
  // the cutoff times the diagonal sum.
  unit(0, 2) = 2;
  EXPECT_FALSE(unit.IsUnit(1));
  EXPECT_TRUE(unit.IsUnit(2));
  EXPECT_FALSE(unit.IsDiagonal(0));
  EXPECT_TRUE(unit.IsDiagonal(1));  // bad 2 <= 1 * good 3
  EXPECT_FALSE(unit.IsSymmetric(0));
  // A matrix that is not square is not symmetric however large the cutoff is; an empty one is.
  EXPECT_FALSE(Matrix<int32_t>(2, 3).IsSymmetric(100));
  EXPECT_TRUE(Matrix<int32_t>().IsSymmetric(0));

  EXPECT_TRUE(FromRows<int16_t>({{1, 2}}).Equal(FromRows<int16_t>({{1, 2}})));
  EXPECT_FALSE(FromRows<int16_t>({{1, 2}}).Equal(FromRows<int16_t>({{1, 3}})));
  // Comparing different sizes is an error for Equal and ApproxEqual, not a false result.
  EXPECT_NE(ErrorOf([] {
              FromRows<int16_t>({{1, 2}}).Equal(FromRows<int16_t>({{1}}));
            }).find("Equal: size mismatch."),
            std::string::npos);
  EXPECT_NE(ErrorOf([] {
              FromRows<int16_t>({{1, 2}}).ApproxEqual(FromRows<int16_t>({{1}}));
            }).find("ApproxEqual: size mismatch."),
            std::string::npos);
  // Without rows the norms are 0 and nothing reaches the dot stub.
  EXPECT_EQ(Matrix<int32_t>().FrobeniusNorm(), 0);
  EXPECT_TRUE(Matrix<int32_t>().ApproxEqual(Matrix<int32_t>()));
  FromRows<int8_t>({{1, -1}}).TestUninitialized();
}

TEST(IntegerRandomTest, GaussianSamplesAreTruncated) {
  // The fixed seed makes the sample repeatable for a given C library.
  srand(7);
  Matrix<int16_t> m(20, 30);
  m.SetRandn();
  int nonzero = 0;
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 30; ++c) {
      EXPECT_LE(std::abs(m(r, c)), 6);
      nonzero += m(r, c) != 0;
    }
  // |g| < 1 truncates to 0 for about two thirds of the samples.
  EXPECT_GT(nonzero, 100);
  // About 32 percent of 600 samples, or 190, should have a magnitude of at least 1, with a
  // standard deviation near 11, so both limits are far away. The upper limit also tells truncation
  // from rounding, which would leave about 370 nonzero values.
  EXPECT_LT(nonzero, 320);
}

TEST(IntegerVectorTest, WrapAndTruncation) {
  Vector<int8_t> s = Make<int8_t>({100, 100});
  EXPECT_EQ(s.Sum(), -56);
  Vector<int8_t> a = Make<int8_t>({100});
  a.Add(100);
  EXPECT_EQ(a(0), -56);
  Vector<int32_t> d = Make<int32_t>({1});
  // The product comes before the division: 3 * 7 / 2 = 10, plus the old 1. Dividing first would
  // give 3 * 3 + 1 = 10 in total.
  d.AddVecDivVec(3, Make<int32_t>({7}), Make<int32_t>({2}), 1);
  EXPECT_EQ(d(0), 11);
  Vector<int32_t> z = Make<int32_t>({4, -5});
  // Alpha 0 leaves just the scaling by beta, so the call returns. With alpha 1 the same member
  // reaches gbmv and ends the process, as the death test shows.
  z.AddVecVec(0, Make<int32_t>({1, 1}), Make<int32_t>({1, 1}), 3);
  EXPECT_EQ(Values(z), (std::vector<int32_t>{12, -15}));
  z.AddVecVec(0, Make<int32_t>({1, 1}), Make<int32_t>({1, 1}), 0);
  EXPECT_EQ(Values(z), (std::vector<int32_t>{0, 0}));

  Vector<int32_t> lsm = Make<int32_t>({1, 2, 3});
  // The return value is the log of the summed exponentials, about 3.41, truncated to 3. That same
  // 3 is what the elements are reduced by.
  EXPECT_EQ(lsm.ApplyLogSoftMax(), 3);
  EXPECT_EQ(Values(lsm), (std::vector<int32_t>{-2, -1, 0}));
  Vector<int8_t> pow_abs = Make<int8_t>({-3, 0, 2});
  // The sign is put back after the power, so -3 gives -9 even though the exponent is even.
  pow_abs.ApplyPowAbs(2, true);
  EXPECT_EQ(Values(pow_abs), (std::vector<int8_t>{-9, 0, 4}));

  // With ties the first position is reported: -3 and 2 both occur at 1 and 2, and the index is 1.
  int32_t index = -1;
  EXPECT_EQ(Make<int16_t>({-5, -3, -3}).Max(&index), -3);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(Make<int16_t>({4, 2, 2}).Min(&index), 2);
  EXPECT_EQ(index, 1);
  EXPECT_NE(
      ErrorOf([&] { Vector<int16_t>().Max(&index); }).find("Empty vector"),
      std::string::npos);

  Vector<int32_t> r = Make<int32_t>({1, 2, 3});
  // Resize with kCopyData keeps the common prefix and fills new elements with zeros. The capacity
  // follows the new size in both directions, 5 and then 2.
  r.Resize(5, kCopyData);
  EXPECT_EQ(Values(r), (std::vector<int32_t>{1, 2, 3, 0, 0}));
  EXPECT_EQ(r.capacity(), 5);
  r.Resize(2, kCopyData);
  EXPECT_EQ(Values(r), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(r.capacity(), 2);
  Vector<int32_t> rd = Make<int32_t>({1, 2, 3});
  // ResetDim changes the length within the existing allocation. The third element survives the
  // shrink to 2 and is visible again at 3. A length of 4 exceeds the 3 elements allocated, so the
  // dimension stays 3.
  rd.ResetDim(2);
  EXPECT_EQ(rd.Dim(), 2);
  rd.ResetDim(3);
  EXPECT_EQ(Values(rd), (std::vector<int32_t>{1, 2, 3}));
  rd.ResetDim(4);
  EXPECT_EQ(rd.Dim(), 3);

  // AddRowSumMat sums up to 64 rows itself.
  Matrix<int32_t> rows64(64, 2);
  // 64 is the largest row count handled without gemv; the death test uses 65 to cross the limit.
  rows64.Set(1);
  Vector<int32_t> sums(2);
  sums.AddRowSumMat(1, rows64, 1);
  EXPECT_EQ(Values(sums), (std::vector<int32_t>{64, 64}));
  Vector<int32_t> diag = Make<int32_t>({2, 3});
  // With alpha 0 the dot products are skipped and beta doubles the vector. The following call on
  // empty operands has no element to compute, and its check is simply that it returns.
  diag.AddDiagMat2(0, FromRows<int32_t>({{1, 1}, {1, 1}}), kNoTrans, 2);
  EXPECT_EQ(Values(diag), (std::vector<int32_t>{4, 6}));
  Vector<int32_t> empty;
  empty.AddDiagMatMat(1, Matrix<int32_t>(), kNoTrans, Matrix<int32_t>(),
                      kNoTrans, 1);
  EXPECT_NE(ErrorOf([] {
              Make<int32_t>({1, 2, 3}).ApproxEqual(Make<int32_t>({1, 2}));
            }).find("ApproxEqual: size mismatch 3 vs. 2"),
            std::string::npos);
}

// ---- Members that end the process ----

struct FatalCase {
  const char* name;
  std::function<void()> body;
  // Parentheses and dots must be escaped to stand for themselves.
  const char* message;  // a regular expression
};

// The suite name ends in DeathTest so that googletest runs it before the ordinary suites. The
// operands are captured by reference and have to live until the loop at the end has run every
// body.
TEST(IntegerFatalDeathTest, MembersWithoutIntegerKernelsExitWithTheirText) {
  const Matrix<int16_t> a16 = FromRows<int16_t>({{1, 2}, {3, 4}});
  const Matrix<int32_t> a32 = FromRows<int32_t>({{1, 2}, {3, 4}});
  const Matrix<int8_t> a8 = FromRows<int8_t>({{1, 2}, {3, 4}});
  // Both local structs lend a packed array to a matrix class through its protected members, as in
  // the AddMatSp case of the int8 table. They hold bare pointers, so the array has to outlive
  // them.
  struct Tp : TpMatrix<int16_t> {
    explicit Tp(const int16_t* d) {
      this->data_ = const_cast<int16_t*>(d);
      this->num_rows_ = 2;
    }
  };
  struct Sp : SpMatrix<int16_t> {
    explicit Sp(const int16_t* d) {
      this->data_ = const_cast<int16_t*>(d);
      this->num_rows_ = 2;
    }
  };
  static const int16_t kPacked[] = {1, 2, 3};
  const std::vector<FatalCase> cases = {
      {"AddMatMat",
       [&] {
         // Alpha is 1, so the product is really attempted. The cases with a packed operand expect
         // the same gemm text.
         Matrix<int16_t>(2, 2).AddMatMat(1, a16, kNoTrans, a16, kNoTrans, 0);
       },
       "gemm\\(\\) for int16 is not implemented yet\\."},
      {"AddMatSp",
       [&] {
         Matrix<int16_t>(2, 2).AddMatSp(1, a16, kNoTrans, Sp(kPacked), 1);
       },
       "gemm\\(\\) for int16 is not implemented yet\\."},
      {"AddSpMat",
       [&] {
         Matrix<int16_t>(2, 2).AddSpMat(1, Sp(kPacked), a16, kNoTrans, 1);
       },
       "gemm\\(\\) for int16 is not implemented yet\\."},
      {"AddMatTp",
       [&] {
         Matrix<int16_t>(2, 2).AddMatTp(2, a16, kNoTrans, Tp(kPacked), kNoTrans,
                                        1);
       },
       "gemm\\(\\) for int16 is not implemented yet\\."},
      {"AddMatMatMat even with alpha 0",
       [&] {
         // Unlike AddMatMat, this member does not stop early for alpha 0, so gemm is reached
         // although the product would contribute nothing.
         Matrix<int8_t>(2, 2).AddMatMatMat(0, a8, kNoTrans, a8, kNoTrans, a8,
                                           kNoTrans, 1);
       },
       "gemm\\(\\) for int8 is not implemented yet\\."},
      {"SymAddMat2",
       [&] { Matrix<int32_t>(2, 2).SymAddMat2(1, a32, kNoTrans, 0); },
       "syrk\\(\\) for int32 is not implemented yet\\."},
      {"AddMatSmat",
       [&] {
         Matrix<int32_t>(2, 2).AddMatSmat(1, a32, kNoTrans, a32, kNoTrans, 0);
       },
       "gemv_sparsevec\\(\\) for int32 is not implemented yet\\."},
      {"AddSmatMat",
       [&] {
         Matrix<int8_t>(2, 2).AddSmatMat(1, a8, kNoTrans, a8, kNoTrans, 0);
       },
       "gemv_sparsevec\\(\\) for int8 is not implemented yet\\."},
      {"Sigmoid", [&] { Matrix<int16_t>(2, 2).Sigmoid(a16); },
       "sigmoid\\(\\) for int16 is not implemented yet\\."},
      {"Tanh", [&] { Matrix<int16_t>(2, 2).Tanh(a16); },
       "tanh\\(\\) for int16 is not implemented yet\\."},
      {"Sigmoid of empty contiguous matrices",
       [] { Matrix<int16_t>().Sigmoid(Matrix<int16_t>()); },
       "sigmoid\\(\\) for int16 is not implemented yet\\."},
      {"ApplySoftMaxPerRow",
       [&] { Matrix<int32_t>(2, 2).ApplySoftMaxPerRow(a32); },
       "softmax\\(\\) for int32 is not implemented yet\\."},
      {"DivRowsVec always",
       [] { Matrix<int8_t>().DivRowsVec(Vector<int8_t>()); },
       "inv\\(\\) for int8 is not implemented yet\\."},
      {"FrobeniusNorm", [&] { a32.FrobeniusNorm(); },
       "Please call dot_int\\(\\) instead of dot\\(\\) for int32\\."},
      {"ApproxEqual", [&] { a16.ApproxEqual(a16); },
       "Please call dot_int\\(\\) instead of dot\\(\\) for int16\\."},
      {"OrthogonalizeRows", [] { Matrix<int8_t>(1, 3).OrthogonalizeRows(); },
       "Please call dot_int\\(\\) instead of dot\\(\\) for int8\\."},
      {"DiffSoftmaxPerRow",
       [&] { Matrix<int16_t>(2, 2).DiffSoftmaxPerRow(a16, a16); },
       "Please call dot_int\\(\\) instead of dot\\(\\) for int16\\."},
      {"DiffLogSoftmaxPerRow over 64 columns",
       [] {
         // One column above the 64 that the member sums by itself; at 65 it turns to gemv.
         Matrix<int32_t>(1, 65).DiffLogSoftmaxPerRow(Matrix<int32_t>(1, 65),
                                                     Matrix<int32_t>(1, 65));
       },
       "gemv\\(\\) for int32 is not implemented yet\\."},
      {"Vector ApplySoftMax",
       [] {
         Make<int32_t>({1, 2}).ApplySoftMax();
       },
       "softmax\\(\\) for int32 is not implemented yet\\."},
      {"Vector Tanh",
       [] {
         Vector<int16_t>(2).Tanh(Make<int16_t>({1, 2}));
       },
       "tanh\\(\\) for int16 is not implemented yet\\."},
      {"Vector Sigmoid",
       [] {
         Vector<int8_t>(2).Sigmoid(Make<int8_t>({1, 2}));
       },
       "sigmoid\\(\\) for int8 is not implemented yet\\."},
      {"Vector InvertElements", [] { Make<int32_t>({1}).InvertElements(); },
       "inv\\(\\) for int32 is not implemented yet\\."},
      {"Vector AddVecVec",
       [] {
         // The nonzero alpha is what leads to gbmv; the vector test covers alpha 0, which returns.
         Vector<int32_t>(2).AddVecVec(1, Vector<int32_t>(2), Vector<int32_t>(2),
                                      0);
       },
       "gbmv\\(\\) for int32 is not implemented yet\\."},
      {"Vector AddMatVec",
       [&] {
         Vector<int32_t>(2).AddMatVec(1, a32, kNoTrans, Vector<int32_t>(2), 0);
       },
       "gemv\\(\\) for int32 is not implemented yet\\."},
      {"Vector AddRowSumMat over 64 rows",
       [] { Vector<int16_t>(1).AddRowSumMat(1, Matrix<int16_t>(65, 1), 1); },
       "gemv\\(\\) for int16 is not implemented yet\\."},
      {"Vector AddDiagMat2",
       [&] { Vector<int32_t>(2).AddDiagMat2(1, a32, kNoTrans, 1); },
       "Please call dot_int\\(\\) instead of dot\\(\\) for int32\\."},
      {"Vector AddDiagMatMat",
       [&] {
         Vector<int32_t>(2).AddDiagMatMat(1, a32, kNoTrans, a32, kNoTrans, 1);
       },
       "Please call dot_int\\(\\) instead of dot\\(\\) for int32\\."},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The body runs in a child process, so its exit does not take the test program down. The child
    // must end with status 1 and its error output must contain a match for the message; returning
    // normally or dying from a signal fails the case.
    EXPECT_EXIT(c.body(), ::testing::ExitedWithCode(1), c.message);
  }
}

TEST(IntegerFatalTest, FailOnlyMembersReturnWhenTheyDoNotReachTheirStep) {
  // No rows or no columns: nothing reaches syrk, gemv_sparsevec, dot or
  // softmax.
  Matrix<int32_t> none;
  const Matrix<int32_t> a(2, 2);
  none.SymAddMat2(1, Matrix<int32_t>(), kNoTrans, 0);
  none.AddSmatMat(1, Matrix<int32_t>(), kNoTrans, Matrix<int32_t>(), kNoTrans,
                  0);
  none.OrthogonalizeRows();
  none.DiffSoftmaxPerRow(Matrix<int32_t>(), Matrix<int32_t>());
  none.ApplySoftMaxPerRow(Matrix<int32_t>());
  // The size is given as 3 x 0, so the sparse product has no columns to work on.
  Matrix<int32_t> no_cols(3, 0);
  no_cols.AddMatSmat(1, Matrix<int32_t>(), kNoTrans, Matrix<int32_t>(),
                     kNoTrans, 0);
  // A matrix whose only row was removed keeps its padded stride, so it is not
  // one contiguous array: Sigmoid and Tanh work row by row and reach nothing.
  Matrix<int32_t> removed(1, 3);
  removed.RemoveRow(0);
  // A precondition for the two calls below. Three int32 are padded to a stride of 4, which differs
  // from the 3 columns. A default-constructed matrix counts as contiguous, and there Sigmoid does
  // reach its fatal kernel, as the death test shows.
  ASSERT_NE(removed.Stride(), removed.NumCols());
  Matrix<int32_t> src(1, 3);
  src.RemoveRow(0);
  removed.Sigmoid(src);
  removed.Tanh(src);
  // DiffLogSoftmaxPerRow with at most 64 columns sums the rows itself.
  Matrix<int32_t> out(1, 64);
  // 64 columns is the last width that avoids gemv. With a derivative of zeros the result is 0 -
  // exp(0) * 0 = 0.
  out.DiffLogSoftmaxPerRow(Matrix<int32_t>(1, 64), Matrix<int32_t>(1, 64));
  EXPECT_EQ(out(0, 0), 0);
  // AddMatMat with alpha 0 scales without touching the operands.
  Matrix<int32_t> c = FromRows<int32_t>({{1, 2}, {3, 4}});
  c.AddMatMat(0, a, kNoTrans, a, kNoTrans, 3);
  EXPECT_EQ(ToRows(c), (Rows<int32_t>{{3, 6}, {9, 12}}));
}

}  // namespace
}  // namespace kaldi
