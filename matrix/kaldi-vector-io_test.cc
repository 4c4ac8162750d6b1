/*
 * Checks how kaldi vectors are written to and read from streams, in both the binary and the text
 * form. Most tests build a vector, write it to a string stream, read those bytes into another
 * vector and compare the elements; the others feed hand-made input to the reader. Failed reads are
 * turned into strings by ErrorOf so that the message can be searched, and warnings are taken from
 * captured stderr. Many targets start with elements already in them, because what a read keeps,
 * replaces or clears is part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "matrix/kaldi-vector.h"
#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace {

using matrix_test::Make;
using matrix_test::Values;
using matrix_test::ErrorOf;
using matrix_test::PipeBuf;

// The fixture is empty; it only carries the element type, so that each TYPED_TEST body runs once
// per type in the list below.
template <typename T>
class VectorIoTest : public ::testing::Test {};
using VectorTypes = ::testing::Types<float, double, int8_t, int16_t, int32_t>;
TYPED_TEST_SUITE(VectorIoTest, VectorTypes);

TYPED_TEST(VectorIoTest, BinaryRoundTripIsBitIdentical) {
  using T = TypeParam;
  Vector<T> v(7);
  for (int i = 0; i < 7; ++i) {
    // The cosine values use many mantissa bits, so a lossy write would show. The integer formula
    // runs from -100 to 146; for int8_t the last value wraps to -110, which does no harm because
    // results are compared with v itself.
    v(i) = std::is_floating_point_v<T> ? static_cast<T>(std::cos(i) * 100 / 7)
                                       : static_cast<T>(i * 41 - 100);
  }
  std::ostringstream os;
  v.Write(os, true);
  const std::string bytes = os.str();
  // The header takes 8 bytes: three for the token and its space, one for the size marker and four
  // for the dimension.
  ASSERT_EQ(bytes.size(), 8 + 7 * sizeof(T));
  // The token follows the element size, not the kind of number: float and int32_t give FV, while
  // double, int8_t and int16_t give DV. The explicit length 5 keeps the zero bytes, at which a
  // plain C string would end.
  EXPECT_EQ(bytes.substr(0, 8), std::string(sizeof(T) == 4 ? "FV " : "DV ") +
                                    std::string("\x04\x07\0\0\0", 5));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 8, v.Data(), 7 * sizeof(T)));

  // The token after the data can only be read back if Read consumes exactly the vector's bytes and
  // not one more.
  std::istringstream is(bytes + "<Next> ");
  Vector<T> back;
  back.Read(is, true);
  EXPECT_EQ(Values(back), Values(v));
  std::string token;
  ReadToken(is, true, &token);
  EXPECT_EQ(token, "<Next>");

  // A target that already has the right dimension must be filled in place, so pointers taken
  // before the read stay valid.
  Vector<T> same(7);
  const T* data = same.Data();
  std::istringstream again(bytes);
  same.Read(again, true);
  EXPECT_EQ(same.Data(), data);
  EXPECT_EQ(Values(same), Values(v));
}

TYPED_TEST(VectorIoTest, TextRoundTripAndNextToken) {
  using T = TypeParam;
  Vector<T> v = Make<T>({1, -3, 0, 100});
  // Only floating types can hold a fraction; the integer types keep the 0 at this position.
  if constexpr (std::is_floating_point_v<T>) v(2) = static_cast<T>(2.5);
  std::ostringstream os;
  v.Write(os, false);
  os << "<Next> ";
  std::istringstream is(os.str());
  Vector<T> back;
  back.Read(is, false);
  EXPECT_EQ(Values(back), Values(v));
  std::string token;
  ReadToken(is, false, &token);
  EXPECT_EQ(token, "<Next>");
}

TYPED_TEST(VectorIoTest, EmptyVectorBothForms) {
  using T = TypeParam;
  Vector<T> empty;
  std::ostringstream bin, text;
  empty.Write(bin, true);
  empty.Write(text, false);
  // The first three bytes are skipped because the token differs between element types; the rest is
  // the same for all of them.
  EXPECT_EQ(bin.str().substr(3), std::string("\x04\0\0\0\0", 5));
  EXPECT_EQ(text.str(), " [ ]\n");
  // The third input has no space between the brackets, a form that Write does not produce but Read
  // must accept. Starting from three elements shows that the old contents are dropped.
  for (const auto& [data, binary] :
       {std::pair{bin.str(), true}, std::pair{text.str(), false},
        std::pair{std::string("[]"), false}}) {
    Vector<T> v(3);
    std::istringstream is(data);
    v.Read(is, binary);
    EXPECT_EQ(v.Dim(), 0);
  }
}

TYPED_TEST(VectorIoTest, TruncatedAndFalseSizesFail) {
  using T = TypeParam;
  Vector<T> v = Make<T>({1, 2, 3, 4});
  std::ostringstream os;
  v.Write(os, true);
  // Without its last byte the stream still announces four elements, but the fourth is incomplete.
  const std::string cut = os.str().substr(0, os.str().size() - 1);
  Vector<T> other = Make<T>({9});
  std::istringstream is(cut);
  const std::string err = ErrorOf([&] { other.Read(is, true); });
  EXPECT_NE(err.find("Failed to read vector from stream.  Error reading vector data "
                     "(binary mode); truncated stream? (size = 4) File position at "
                     "start is 0, currently "),
            std::string::npos)
      << err;
  // The dimension differs from the one in the stream (1 against 4), and the failed read must leave
  // both the size and the 9 alone.
  EXPECT_EQ(Values(other), (std::vector<T>{9}));

  Vector<T> same = Make<T>({5, 6, 7, 8});
  std::istringstream is2(cut);
  EXPECT_NE(ErrorOf([&] { same.Read(is2, true); }), "");
  // With matching dimensions the old values do not survive the failure: the vector keeps its size
  // but ends up all zeros, not partly filled.
  EXPECT_EQ(Values(same), (std::vector<T>{0, 0, 0, 0}));

  // A negative dimension and two huge ones are each followed by only four bytes of data. The read
  // must fail with the ordinary error and leave the vector empty.
  for (int32_t dim : {-5, 1000000000, INT32_MAX}) {
    SCOPED_TRACE(dim);
    std::ostringstream h;
    WriteToken(h, true, sizeof(T) == 4 ? "FV" : "DV");
    WriteBasicType(h, true, dim);
    h << "abcd";
    std::istringstream his(h.str());
    Vector<T> r;
    EXPECT_NE(ErrorOf([&] { r.Read(his, true); }).find("Failed to read vector"),
              std::string::npos);
    EXPECT_EQ(r.Dim(), 0);
    // The same bytes come through a different stream buffer, and the outcome must not depend on
    // which one is used.
    PipeBuf pipe(h.str());
    std::istream ps(&pipe);
    Vector<T> p;
    EXPECT_NE(ErrorOf([&] { p.Read(ps, true); }).find("Failed to read vector"),
              std::string::npos);
    EXPECT_EQ(p.Dim(), 0);
  }
}

TEST(VectorIoTest, TextFormIsExact) {
  Vector<float> f = Make<float>({1, 2.5, -3});
  std::ostringstream os;
  f.Write(os, false);
  EXPECT_EQ(os.str(), " [ 1 2.5 -3 ]\n");
  // The one-byte type must be written as decimal numbers; streaming an int8_t directly would print
  // characters.
  Vector<int8_t> i8 = Make<int8_t>({-5, 100});
  std::ostringstream os8;
  i8.Write(os8, false);
  EXPECT_EQ(os8.str(), " [ -5 100 ]\n");
  std::istringstream is(os8.str() + "X");
  Vector<int8_t> back;
  back.Read(is, false);
  EXPECT_EQ(Values(back), (std::vector<int8_t>{-5, 100}));
  // Read must take the newline after the closing bracket but nothing beyond it, so X is the next
  // character.
  EXPECT_EQ(is.get(), 'X');
}

TEST(VectorIoTest, ConversionBetweenFloatAndDouble) {
  Vector<double> d = Make<double>({0.1, 1.0 / 3});
  std::ostringstream dv;
  d.Write(dv, true);
  std::istringstream is(dv.str());
  Vector<float> f(5);
  f.Read(is, true);
  EXPECT_EQ(Values(f), (std::vector<float>{static_cast<float>(0.1),
                                           static_cast<float>(1.0 / 3)}));
  std::ostringstream fv;
  f.Write(fv, true);
  std::istringstream is2(fv.str());
  Vector<double> back;
  back.Read(is2, true);
  // The double 0.1 was rounded on its way through float, and widening does not restore it; the
  // expected value therefore takes the same detour.
  EXPECT_EQ(back(0), static_cast<double>(static_cast<float>(0.1)));

  // An int16_t vector expects DV because its elements are not four bytes wide, so the float stream
  // is already refused at the token.
  std::istringstream is3(fv.str());
  Vector<int16_t> i16;
  EXPECT_NE(ErrorOf([&] { i16.Read(is3, true); }).find(": Expected token DV, got FV"),
            std::string::npos);
}

TEST(VectorIoTest, ReadsHandMadeBinaryBytes) {
  // The length is given explicitly because the data contains zero bytes: 3 for the token, 5 for
  // size marker and dimension, and 2 * 4 for the elements make 16.
  std::istringstream is(std::string("FV \x04\x02\0\0\0\0\0\x80\x3f\0\0\x40\xc0", 16));
  Vector<float> v;
  v.Read(is, true);
  EXPECT_EQ(Values(v), (std::vector<float>{1, -3}));
  std::istringstream ints(std::string("FV \x04\x01\0\0\0\xff\xff\xff\x7f", 12));
  Vector<int32_t> i;
  i.Read(ints, true);
  EXPECT_EQ(Values(i), (std::vector<int32_t>{INT32_MAX}));
}

TEST(VectorIoTextTest, AcceptedForms) {
  struct Case {
    std::string text;
    std::vector<float> want;
  };
  // These inputs differ from what Write emits: an exponent, no leading space, a tab, a bracket
  // directly after the last digit, and a carriage return before the newline.
  const std::vector<Case> cases = {
      {"[ 1e3 -2 ]", {1000, -2}},
      {" [\t1 2]\r\n", {1, 2}},
      {"[ ]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream is(c.text);
    Vector<float> v(2);
    v.Read(is, false);
    EXPECT_EQ(Values(v), c.want);
  }
}

TEST(VectorIoTextTest, InfinityAndNaN) {
  std::istringstream is("[ inf NaN -inf -nan ]");
  Vector<float> v;
  testing::internal::CaptureStderr();
  v.Read(is, false);
  const std::string log = testing::internal::GetCapturedStderr();
  // This must be an ASSERT, since the element accesses below are not range-checked. It comes after
  // the capture has ended, so a failure here cannot leave stderr redirected.
  ASSERT_EQ(v.Dim(), 4);
  EXPECT_EQ(v(0), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(v(1)));
  EXPECT_EQ(v(2), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(v(3)));
  EXPECT_NE(log.find("Reading infinite value into vector."), std::string::npos);
  EXPECT_NE(log.find("Reading NaN value into vector."), std::string::npos);

  // Integers have no infinity or NaN; both are stored as 0 and reading goes on to the 3. The
  // second capture only keeps the warnings out of the test output.
  std::istringstream ints("[ inf NaN 3 ]");
  Vector<int16_t> i;
  testing::internal::CaptureStderr();
  i.Read(ints, false);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Values(i), (std::vector<int16_t>{0, 0, 3}));
}

TEST(VectorIoTextTest, RefusedFormsLeaveTheVectorUnchanged) {
  struct Case {
    std::string text;
    std::string detail;
  };
  // The two unfinished inputs differ by one space. Without it the 2 is not properly terminated;
  // with it the number is complete and the reader runs out of input while looking for the next
  // item.
  const std::vector<Case> cases = {
      {"", "EOF while trying to read vector."},
      {"( 1 )", "Expected \"[\" but got ("},
      {"[ 1\n2 ]", "Newline found while reading vector (maybe it's a matrix?)"},
      {"[ 1,2 ]", "Expected whitespace after number."},
      {"[ 1 2", "Expected whitespace after number."},
      {"[ 1 2 ", "EOF while reading vector data."},
      {"[ 1 abc ]", "Expecting numeric vector data, got abc"},
      {"[ 1e999 ]", "Failed to read number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream is(c.text);
    Vector<float> v = Make<float>({7});
    const std::string err = ErrorOf([&] { v.Read(is, false); });
    EXPECT_NE(err.find("Failed to read vector from stream.  " + c.detail), std::string::npos)
        << err;
    EXPECT_EQ(Values(v), (std::vector<float>{7}));
  }
  // 200 is above the int8_t maximum of 127 and must be refused, not wrapped to -56.
  std::istringstream range("[ 200 ]");
  Vector<int8_t> i8;
  EXPECT_NE(ErrorOf([&] { i8.Read(range, false); }).find("Failed to read number."),
            std::string::npos);
}

TEST(VectorIoTest, VectorBaseReadRequiresTheDimension) {
  Vector<float> src = Make<float>({1, 2});
  std::ostringstream os;
  src.Write(os, false);
  Vector<float> target(4);
  // A view cannot be resized, so the stream must hold exactly two elements. They land in positions
  // 1 and 2 of target, and its outer zeros stay.
  SubVector<float> view = target.Range(1, 2);
  std::istringstream is(os.str());
  view.Read(is, false);
  EXPECT_EQ(Values(target), (std::vector<float>{0, 1, 2, 0}));
  SubVector<float> wrong = target.Range(0, 3);
  std::istringstream is2(os.str());
  EXPECT_NE(ErrorOf([&] { wrong.Read(is2, false); })
                .find("VectorBase<Real>::Read, size mismatch 3 vs. 2"),
            std::string::npos);
}

TEST(VectorIoTest, WritingToABadStreamIsReported) {
  Vector<float> v = Make<float>({1});
  std::ostringstream os;
  os.setstate(std::ios::badbit);
  testing::internal::CaptureStderr();
  v.Write(os, false);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to write vector to stream: stream not good"), std::string::npos);
  // The newline in the search text matters: the other message starts with the same words but
  // continues with a colon, so it cannot satisfy this check.
  EXPECT_NE(log.find("Failed to write vector to stream\n"), std::string::npos);
}

}  // namespace
}  // namespace kaldi
