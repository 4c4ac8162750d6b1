/*
 * Checks the matrix reader and writer by passing matrices through in-memory streams and comparing
 * the rows, the exact bytes or the error text. A typed suite repeats the basic round trips for the
 * five element types that can be written, and plain tests cover errors, float and double
 * conversion, text forms, views and archive entries. Failing reads start from a target with known
 * contents or from an empty one, so a change made before the failure shows. PipeBuf stands in for
 * a stream whose length can't be found, which sends the binary reader down its other path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "base/address_space_for_test.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace {

using matrix_test::Rows;
using matrix_test::FromRows;
using matrix_test::ToRows;
using matrix_test::ErrorOf;
using matrix_test::PipeBuf;

// Typed tests are registered under names such as MatrixIoTest/0, apart from the plain MatrixIoTest
// tests further down, so a filter of MatrixIoTest.* doesn't run them.
template <typename T>
class MatrixIoTest : public ::testing::Test {};
using WritableTypes = ::testing::Types<float, double, int8_t, int16_t, int32_t>;
// uint8_t is left out because Write is not instantiated for it, just the reads; its tests below
// use hand-made bytes and text.
TYPED_TEST_SUITE(MatrixIoTest, WritableTypes);

// Gives each element a value that betrays a lost bit or a shifted position. The integer formula
// must stay within int8_t for the sizes used: 3 x 5 spans -104 (row 0, column 4) to 14 (row 2,
// column 0), and 4 x 3 spans -82 to 51. A larger sample needs this worked out again.
template <typename T>
Matrix<T> Sample(int rows, int cols) {
  Matrix<T> m(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      if constexpr (std::is_floating_point_v<T>) {
        // Scaled sines have long fractions, so a value that passed through a narrower type or a
        // rounded form would no longer compare equal.
        m(r, c) = static_cast<T>(std::sin(r * 7.1 + c) * 1e3 / 3);
      } else {
        m(r, c) = static_cast<T>(r * 37 - c * 11 - 60);
      }
    }
  return m;
}

TYPED_TEST(MatrixIoTest, BinaryRoundTripIsBitIdenticalWithoutStrideBytes) {
  using T = TypeParam;
  const Matrix<T> m = Sample<T>(3, 5);
  // The test means something only if the rows are padded: with 5 columns, 16-byte rows leave a gap
  // for each element type, for example 20 bytes of float padded to 32.
  ASSERT_GT(m.Stride(), 5);
  std::ostringstream os;
  m.Write(os, true);
  const std::string bytes = os.str();
  // The 13 header bytes are the token with its space (3) and two counts of 5 bytes each, a size
  // byte and an int32. For double the total is 13 + 120 = 133.
  ASSERT_EQ(bytes.size(), 13 + 3 * 5 * sizeof(T));
  // The token records the element width, not the type: int32_t shares "FM" with float, while the
  // 1-, 2- and 8-byte types share "DM".
  EXPECT_EQ(bytes.substr(0, 3), sizeof(T) == 4 ? "FM " : "DM ");
  EXPECT_EQ(bytes.substr(3, 10), std::string("\x04\x03\0\0\0\x04\x05\0\0\0", 10));
  // Row 1 has to start right after the 5 elements of row 0; written padding would push it further
  // along.
  EXPECT_EQ(0, std::memcmp(bytes.data() + 13 + 5 * sizeof(T), m.RowData(1),
                           5 * sizeof(T)));

  // The token placed after the matrix shows that the reader stops exactly at the last element and
  // takes nothing beyond it.
  std::istringstream is(bytes + "<Next> ");
  Matrix<T> back;
  back.Read(is, true);
  EXPECT_EQ(ToRows(back), ToRows(m));
  std::string token;
  ReadToken(is, true, &token);
  EXPECT_EQ(token, "<Next>");

  // Into a matrix of the same size: filled in place.
  Matrix<T> same(3, 5);
  // An unchanged data pointer proves the in-place path. A read by way of a new matrix and Swap
  // would give equal values but other storage.
  const T* data = same.Data();
  std::istringstream again(bytes);
  same.Read(again, true);
  EXPECT_EQ(same.Data(), data);
  EXPECT_EQ(ToRows(same), ToRows(m));
}

TYPED_TEST(MatrixIoTest, TextRoundTripAndNextToken) {
  using T = TypeParam;
  // Small whole numbers fit all five types; the fraction is added just for the floating types,
  // since integer text has no place for it.
  Matrix<T> m = FromRows<T>({{1, 2, 3}, {-4, 0, 6}});
  if constexpr (std::is_floating_point_v<T>) m(0, 1) = static_cast<T>(2.5);
  std::ostringstream os;
  m.Write(os, false);
  os << "<Next> ";
  std::istringstream is(os.str());
  Matrix<T> back;
  back.Read(is, false);
  EXPECT_EQ(ToRows(back), ToRows(m));
  std::string token;
  ReadToken(is, false, &token);
  EXPECT_EQ(token, "<Next>");
}

TYPED_TEST(MatrixIoTest, EmptyMatrixBothForms) {
  using T = TypeParam;
  Matrix<T> empty;
  std::ostringstream bin, text;
  empty.Write(bin, true);
  empty.Write(text, false);
  // The first 3 bytes are skipped because the token differs with the element width, while the two
  // zero counts are the same for all the types.
  EXPECT_EQ(bin.str().substr(3), std::string("\x04\0\0\0\0\x04\0\0\0\0", 10));
  EXPECT_EQ(text.str(), " [ ]\n");
  for (const auto& [data, binary] :
       {std::pair{bin.str(), true}, std::pair{text.str(), false},
        std::pair{std::string("[]"), false}}) {
    // Starting at 2 x 2 makes the read shrink the target. The bare "[]" is matched as one word,
    // whereas " [ ]" goes through the element loop and ends with no rows.
    Matrix<T> m(2, 2);
    std::istringstream is(data);
    m.Read(is, binary);
    EXPECT_EQ(m.NumRows(), 0);
    EXPECT_EQ(m.NumCols(), 0);
  }
  std::istringstream is(" [ ]\nX");
  Matrix<T> m;
  m.Read(is, false);
  EXPECT_EQ(is.get(), 'X');  // the line feed was consumed
}

TYPED_TEST(MatrixIoTest, TruncatedBinaryFailsAndLeavesNoPartialData) {
  using T = TypeParam;
  const Matrix<T> m = Sample<T>(4, 3);
  std::ostringstream os;
  m.Write(os, true);
  // Losing one byte keeps the header valid, so the failure has to come from the data. For double,
  // 96 bytes are needed and 95 are left.
  const std::string cut = os.str().substr(0, os.str().size() - 1);

  // With a target of another size the byte count is compared with what the stream still holds, so
  // the read fails before a new matrix is allocated.
  Matrix<T> other = FromRows<T>({{7}});
  std::istringstream is(cut);
  const std::string err = ErrorOf([&] { other.Read(is, true); });
  EXPECT_NE(err.find("Failed to read matrix from stream.  "), std::string::npos) << err;
  EXPECT_NE(err.find(" File position at start is 0, currently "), std::string::npos) << err;
  EXPECT_EQ(ToRows(other), (Rows<T>{{7}}));  // another size: untouched

  // A matching size skips that comparison and reads row by row into the target: rows 0 to 2 arrive
  // whole and row 3 is one byte short. Without the zeroing, the caller would be left with a
  // mixture of old and new data.
  Matrix<T> same = Sample<T>(4, 3);
  std::istringstream is2(cut);
  EXPECT_NE(ErrorOf([&] { same.Read(is2, true); }), "");
  EXPECT_EQ(ToRows(same), ToRows(Matrix<T>(4, 3)));  // in place: zeroed

  // The same cut through a stream of unknown length.
  PipeBuf pipe(cut);
  // Here the length is unknown and the matrix small, so a separate matrix is allocated and filled.
  // The short read is raised before Swap, which is why the target stays empty.
  std::istream ps(&pipe);
  Matrix<T> p;
  EXPECT_NE(ErrorOf([&] { p.Read(ps, true); }), "");
  EXPECT_EQ(p.NumRows(), 0);
}

TEST(MatrixIoErrorTest, BadSizesFailWithoutHugeAllocation) {
  struct Case {
    int32_t rows, cols;
    std::string detail;
  };
  // Each size stops at a different check. 100000 x 100000 floats need 4 * 10^10 bytes against the
  // 8 supplied. For 2147483647 squared the element count, about 4.6 * 10^18, still fits in 64
  // bits, but four times that does not, so the reader compares by division before it multiplies.
  const std::vector<Case> cases = {
      {-1, 3, "Invalid matrix size -1 x 3"},
      {3, -2, "Invalid matrix size 3 x -2"},
      {100000, 100000, "needs 40000000000 bytes, the stream has 8"},
      {INT32_MAX, INT32_MAX, "Matrix of 2147483647 x 2147483647 is too large"},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    WriteToken(os, true, "FM");
    WriteBasicType(os, true, c.rows);
    WriteBasicType(os, true, c.cols);
    os << std::string(8, '\0');
    std::istringstream is(os.str());
    Matrix<float> m;
    const std::string err = ErrorOf([&] { m.Read(is, true); });
    EXPECT_NE(err.find(c.detail), std::string::npos) << err;
    EXPECT_EQ(m.NumRows(), 0);

    // A stream of unknown length fails on the short read instead.
    if (c.rows > 0) {
      PipeBuf pipe(os.str());
      std::istream ps(&pipe);
      Matrix<float> p;
      // Just the common prefix is compared, because the cases still fail in different places: 3 x
      // -2 at the sign check, the largest size at the overflow check, and 100000 x 100000 when the
      // data run out.
      EXPECT_NE(ErrorOf([&] { p.Read(ps, true); }).find("Failed to read matrix"),
                std::string::npos);
      EXPECT_EQ(p.NumRows(), 0);
    }
  }
}

// The binary header of an 8-bit matrix of `rows` x 1 and no data: 13 bytes.
std::string Int8ColumnHeader(int32_t rows) {
  std::ostringstream os;
  WriteToken(os, true, "DM");
  WriteBasicType(os, true, rows);
  WriteBasicType(os, true, int32_t{1});
  return os.str();
}

// Reads a claim of 16,777,216 rows of one 8-bit column from a stream of
// unknown length holding only the 13 header bytes, with the address space
// capped 64 MiB above what the process maps. The rows are padded to 16
// bytes, so a reader that allocated the matrix (256 MiB) ahead of its data
// would end in std::bad_alloc; the read error is written to stderr and the
// process exits with 0.
void ReadRowClaimFromPipeWithCappedMemory() {
  // The exit codes tell the outcomes apart: 2 if the cap could not be set, 3 if the header has
  // another length, 1 if the read returned normally. std::bad_alloc is not a std::runtime_error,
  // so it passes the handler below and never reaches exit code 0.
  if (!zelvar::CapAddressSpaceAbove(size_t{64} << 20)) std::exit(2);
  const std::string header = Int8ColumnHeader(1 << 24);
  if (header.size() != 13) std::exit(3);
  PipeBuf pipe(header);
  std::istream ps(&pipe);
  Matrix<int8_t> m;
  try {
    m.Read(ps, true);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(0);
  }
  std::exit(1);
}

TEST(MatrixIoErrorTest, RowClaimOnAPipeFailsWithinBoundedMemory) {
  // EXPECT_EXIT runs the call in a child process, so neither the memory cap nor std::exit touches
  // the other tests. The pattern is matched against what the child wrote to stderr.
  EXPECT_EXIT(ReadRowClaimFromPipeWithCappedMemory(), testing::ExitedWithCode(0),
              "Failed to read matrix from stream\\.");
}

// A matrix whose padded rows take more than one read piece, though its data
// do not, reads back through a stream of unknown length.
TEST(MatrixIoTest, NarrowTallMatrixReadsBackThroughAPipe) {
  const int32_t rows = 1 << 21;  // 2 MiB of data, 32 MiB with the padding
  std::string bytes = Int8ColumnHeader(rows);
  // The values run from -125 to 125 and so fit int8_t; row 0 gives -125 and row 36 gives 252 % 251
  // - 125 = -124. The cycle of 251 rows shares no factor with 16 or with a power-of-two piece
  // size, so data shifted by such an amount would not match.
  for (int32_t r = 0; r < rows; ++r) bytes.push_back(static_cast<char>(r * 7 % 251 - 125));
  PipeBuf pipe(bytes);
  std::istream ps(&pipe);
  Matrix<int8_t> m;
  m.Read(ps, true);
  ASSERT_EQ(m.NumRows(), rows);
  ASSERT_EQ(m.NumCols(), 1);
  for (int32_t r = 0; r < rows; ++r) {
    ASSERT_EQ(m(r, 0), static_cast<int8_t>(r * 7 % 251 - 125)) << "row " << r;
  }
}

TEST(MatrixIoErrorTest, WrongTokensAreRefused) {
  Matrix<double> d = FromRows<double>({{1, 2, 3}, {4, 5, 6}});
  std::ostringstream dm;
  d.Write(dm, true);
  // The 1 x 1 content is there to show that the token is checked before the target is touched.
  Matrix<int32_t> i32 = FromRows<int32_t>({{9}});
  std::istringstream is(dm.str());
  EXPECT_NE(ErrorOf([&] { i32.Read(is, true); }).find(": Expected token FM, got DM"),
            std::string::npos);
  EXPECT_EQ(ToRows(i32), (Rows<int32_t>{{9}}));

  // A vector where a float matrix is expected: the double reader refuses it.
  std::ostringstream dv;
  // The leading D makes the float reader hand over to a double matrix before it reads the token,
  // which is why the message names DM and not FM as expected. No counts are needed, as the read
  // ends at the token.
  WriteToken(dv, true, "DV");
  std::istringstream is2(dv.str());
  Matrix<float> f;
  EXPECT_NE(ErrorOf([&] { f.Read(is2, true); }).find(": Expected token DM, got DV"),
            std::string::npos);
}

TEST(MatrixIoConversionTest, FloatAndDoubleReadEachOther) {
  // 0.1 and 1/3 have no exact binary form, so their float and double values differ and the checks
  // can tell which precision an element went through.
  Matrix<double> d = FromRows<double>({{0.1, -1e-3}, {1.0 / 3, 5}});
  std::ostringstream dm;
  d.Write(dm, true);
  std::istringstream is(dm.str());
  Matrix<float> f;
  f.Read(is, true);
  ASSERT_EQ(f.NumRows(), 2);
  EXPECT_EQ(f(0, 0), static_cast<float>(0.1));
  EXPECT_EQ(f(1, 0), static_cast<float>(1.0 / 3));

  std::ostringstream fm;
  f.Write(fm, true);
  std::istringstream is2(fm.str());
  // The 7 x 7 size must give way to the 2 x 2 of the stream. The values come back as widened
  // floats; the digits lost on the way to float are not restored.
  Matrix<double> back(7, 7);
  back.Read(is2, true);
  EXPECT_EQ(back.NumRows(), 2);
  EXPECT_EQ(back(0, 0), static_cast<double>(static_cast<float>(0.1)));

  // "DM" from a double matrix read by an int8 matrix: R*C one-byte elements.
  Matrix<double> one = FromRows<double>({{1.0}});
  std::ostringstream dm1;
  one.Write(dm1, true);
  std::istringstream is3(dm1.str());
  Matrix<int8_t> i8;
  i8.Read(is3, true);
  EXPECT_EQ(i8.NumRows(), 1);
  EXPECT_EQ(i8(0, 0), 0);  // the first byte of 1.0 in little-endian
}

// Bytes made by hand, independent of the writer.
TEST(MatrixIoTest, ReadsHandMadeBinaryBytes) {
  // The explicit length, 13 header bytes plus 4 floats, is needed because the bytes contain zeros,
  // at which a plain C string would end.
  const std::string bytes(
      "FM \x04\x02\0\0\0\x04\x02\0\0\0"
      "\0\0\x80\x3f"   // 1.0f
      "\0\0\0\x40"     // 2.0f
      "\0\0\x40\xc0"   // -3.0f
      "\0\0\0\0",      // 0.0f
      29);
  std::istringstream is(bytes);
  Matrix<float> m;
  m.Read(is, true);
  EXPECT_EQ(ToRows(m), (Rows<float>{{1, 2}, {-3, 0}}));

  // The same three data bytes serve both signed and unsigned reads: 0xff is -1 as int8_t and 255
  // as uint8_t.
  const std::string ints("DM \x04\x01\0\0\0\x04\x03\0\0\0\x01\xff\x7f", 16);
  std::istringstream is2(ints);
  Matrix<int8_t> i8;
  i8.Read(is2, true);
  EXPECT_EQ(ToRows(i8), (Rows<int8_t>{{1, -1, 127}}));
  std::istringstream is3(ints);
  Matrix<uint8_t> u8;
  u8.Read(is3, true);
  EXPECT_EQ(ToRows(u8), (Rows<uint8_t>{{1, 255, 127}}));
}

TEST(MatrixIoTest, TextFormIsExact) {
  Matrix<float> f = FromRows<float>({{1, 2.5}, {-3, 0}});
  std::ostringstream os;
  f.Write(os, false);
  EXPECT_EQ(os.str(), " [\n  1 2.5 \n  -3 0 ]\n");
  // 8-bit elements have to be written as numbers; sent to the stream as characters, 100 would come
  // out as the letter d.
  Matrix<int8_t> i8 = FromRows<int8_t>({{-5, 100}});
  std::ostringstream os8;
  i8.Write(os8, false);
  EXPECT_EQ(os8.str(), " [\n  -5 100 ]\n");
  std::istringstream is(os8.str());
  Matrix<int8_t> back;
  back.Read(is, false);
  EXPECT_EQ(ToRows(back), (Rows<int8_t>{{-5, 100}}));
}

TEST(MatrixIoTextTest, AcceptedForms) {
  struct Case {
    std::string text;
    Rows<float> want;
  };
  // A line feed and a semicolon both end a row, and a row without elements is dropped, so blank
  // lines and a break before the closing bracket add nothing. A carriage return is skipped as
  // white space. In "1 2;3 4]" the number reader has to leave the separator and the bracket in the
  // stream.
  const std::vector<Case> cases = {
      {"[ 1 2 ; 3 4 ]", {{1, 2}, {3, 4}}},
      {"[ 1 2\n3 4 ]", {{1, 2}, {3, 4}}},
      {"[\n\n 1 2 \r\n 3 4 \n]\r\n", {{1, 2}, {3, 4}}},
      {"[ 1 2;3 4]", {{1, 2}, {3, 4}}},
      {"[ 1e3 -2.5e-1 ]", {{1000, -0.25}}},
      {"[ ]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream is(c.text);
    Matrix<float> m(3, 3);
    m.Read(is, false);
    EXPECT_EQ(ToRows(m), c.want);
  }
}

TEST(MatrixIoTextTest, InfinityAndNaNReadWithWarnings) {
  std::istringstream is("[ inf INF Infinity nan -inf -nan 1 ]");
  Matrix<float> m;
  testing::internal::CaptureStderr();
  m.Read(is, false);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(m.NumCols(), 7);
  for (int c : {0, 1, 2}) EXPECT_EQ(m(0, c), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(m(0, 3)));
  EXPECT_EQ(m(0, 4), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(m(0, 5)));
  EXPECT_EQ(m(0, 6), 1);
  size_t warnings = 0;
  for (size_t p = log.find("WARNING"); p != std::string::npos; p = log.find("WARNING", p + 1))
    ++warnings;
  // Six of the seven elements are infinite or NaN, and each one logs its own warning; the search
  // resumes one character past the last hit to count them all.
  EXPECT_EQ(warnings, 6u);
  EXPECT_NE(log.find("Reading infinite value into matrix."), std::string::npos);
  EXPECT_NE(log.find("Reading NaN value into matrix."), std::string::npos);

  // Written infinities and NaNs read back.
  std::ostringstream os;
  m.Write(os, false);
  std::istringstream again(os.str());
  Matrix<float> back;
  testing::internal::CaptureStderr();
  back.Read(again, false);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(back(0, 4), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(back(0, 5)));

  // Integer types have no infinity or NaN, so both are stored as 0 and the read still succeeds.
  std::istringstream ints("[ 5 NaN Inf ]");
  Matrix<int16_t> i16;
  testing::internal::CaptureStderr();
  i16.Read(ints, false);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ToRows(i16), (Rows<int16_t>{{5, 0, 0}}));
}

TEST(MatrixIoTextTest, RefusedFormsLeaveTheMatrixUnchanged) {
  struct Case {
    std::string text;
    std::string detail;
  };
  // The opening bracket is read as a word up to white space, so "[1" is refused. The row number in
  // the size message counts from 0, making row1 the second row. A lone minus sign and 1e999, which
  // is beyond float, count as failed numbers, whereas x, +1 and .5 are not taken as numbers at
  // all.
  const std::vector<Case> cases = {
      {"", ": Expected \"[\", got EOF"},
      {"{ 1 }", ": Expected \"[\", got \"{\""},
      {"[1 2 ]", ": Expected \"[\", got \"[1\""},
      {"[ 1 2", "Got EOF while reading matrix data"},
      {"[ 1 2\n3 ]", "Matrix has inconsistent #cols: 2 vs.1 (processing row1 File"},
      {"[ 1 x ]", "Expecting numeric matrix data, got x"},
      {"[ +1 ]", "Expecting numeric matrix data, got +1"},
      {"[ .5 ]", "Expecting numeric matrix data, got .5"},
      {"[ - ]", "Stream failure/EOF while reading matrix data."},
      {"[ 1e999 ]", "Stream failure/EOF while reading matrix data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream is(c.text);
    // The text reader collects all rows and compares their lengths before it resizes the target,
    // so even the uneven matrix, which fails last, leaves 7 and 8 in place.
    Matrix<float> m = FromRows<float>({{7, 8}});
    const std::string err = ErrorOf([&] { m.Read(is, false); });
    EXPECT_NE(err.find("Failed to read matrix from stream.  " + c.detail), std::string::npos)
        << err;
    EXPECT_EQ(ToRows(m), (Rows<float>{{7, 8}}));
  }
}

TEST(MatrixIoTextTest, IntegerTextIsDecimalWithRangeCheck) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The limits of int8_t are accepted and the values one step outside are refused, not wrapped.
  // The 23-digit number is too long for a 64-bit integer as well.
  for (const Case& c : {Case{"[ -128 127 ]", true}, Case{"[ 128 ]", false},
                        Case{"[ -129 ]", false}, Case{"[ 99999999999999999999999 ]", false}}) {
    SCOPED_TRACE(c.text);
    std::istringstream is(c.text);
    Matrix<int8_t> m;
    const std::string err = ErrorOf([&] { m.Read(is, false); });
    EXPECT_EQ(err.empty(), c.ok) << err;
  }
  std::istringstream is("[ 0 255\n 12 -0 ]");
  Matrix<uint8_t> u;
  u.Read(is, false);
  EXPECT_EQ(ToRows(u), (Rows<uint8_t>{{0, 255}, {12, 0}}));
  std::istringstream bad("[ -1 ]");
  EXPECT_NE(ErrorOf([&] { u.Read(bad, false); }), "");
  // 2147483647 would be rounded if it passed through a float, so this also shows that integer text
  // is not parsed by way of one.
  std::istringstream big("[ 2147483647 -2147483648 ]");
  Matrix<int32_t> i32;
  i32.Read(big, false);
  EXPECT_EQ(ToRows(i32), (Rows<int32_t>{{INT32_MAX, INT32_MIN}}));
}

TEST(MatrixIoTest, MatrixBaseReadRequiresTheSize) {
  Matrix<float> src = FromRows<float>({{1, 2}, {3, 4}});
  std::ostringstream os;
  src.Write(os, true);
  Matrix<float> target(4, 4);
  // Range takes an offset and a count for rows, then for columns, so view(0, 0) is target(1, 1). A
  // view can't be resized; its read goes into a temporary matrix, and the elements are copied once
  // the sizes agree.
  SubMatrix<float> view = target.Range(1, 2, 1, 2);
  std::istringstream is(os.str());
  view.Read(is, true);
  EXPECT_EQ(target(1, 1), 1);
  EXPECT_EQ(target(2, 2), 4);
  SubMatrix<float> wrong = target.Range(0, 3, 0, 2);
  std::istringstream is2(os.str());
  EXPECT_NE(ErrorOf([&] { wrong.Read(is2, true); })
                .find("MatrixBase<Real>::Read, size mismatch 3 x 2 versus 2 x 2"),
            std::string::npos);
}

TEST(MatrixIoTest, ReadsTheFirstArchiveEntry) {
  Matrix<double> m = FromRows<double>({{1.5, -2}});
  std::ostringstream bin;
  // An archive entry is a key, one space, then a zero byte and B for binary data. The second entry
  // follows directly, so reading "utt2" next shows that the first read ended on the entry's last
  // byte.
  bin << "utt1 " << '\0' << 'B';
  m.Write(bin, true);
  bin << "utt2 " << '\0' << 'B';
  m.Write(bin, true);
  std::istringstream is(bin.str());
  Matrix<double> got;
  got.ReadMatrixFromArkFile(is);
  EXPECT_EQ(ToRows(got), ToRows(m));
  std::string next;
  is >> next;
  EXPECT_EQ(next, "utt2");

  // Without the zero byte after the key and its separator, the entry is read as text.
  std::istringstream text("spk1 [ 3 4 ]\n");
  Matrix<float> t;
  t.ReadMatrixFromArkFile(text);
  EXPECT_EQ(ToRows(t), (Rows<float>{{3, 4}}));
}

TEST(MatrixIoTest, WritingToABadStreamIsReported) {
  Matrix<float> m = FromRows<float>({{1}});
  std::ostringstream os;
  // The bad state is set before the call, so the check at the start of Write logs the error. The
  // text form then carries on without throwing, while the binary form is expected to throw.
  os.setstate(std::ios::badbit);
  testing::internal::CaptureStderr();
  m.Write(os, false);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to write matrix to stream: stream not good"), std::string::npos);

  std::ostringstream bin;
  bin.setstate(std::ios::badbit);
  testing::internal::CaptureStderr();
  EXPECT_THROW(m.Write(bin, true), std::runtime_error);
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace kaldi
