/*
 * Checks Cast by running it in a three-node graph and comparing the output with values worked out
 * by hand. Inputs and expected results are held as long double, turned into raw bytes of the
 * source type for the placeholder, and read back from the output as raw bytes of the target type,
 * so one path serves all six types. One table probes range and rounding limits; another covers the
 * thirty ordered pairs of distinct types and the saved record. The remaining tests take empty and
 * constant inputs, the printed text, and two failures that end the process, one in Prepare and one
 * in Eval.
 */
#include "nimra/ops/cast.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

constexpr int kF32 = DataType::kFloat32, kI8 = DataType::kInt8,
              kU8 = DataType::kUint8, kI32 = DataType::kInt32,
              kChr = DataType::kChar, kSz = DataType::kSizeT;

// Every value of the engine's six types, and the float NaN, is exact in an
// x86 long double.
using Exact = long double;
// 2^64 - 1, the largest kSizeT value, needs all 64 bits of the long double's significand; in a
// double, `kTwo64 - 1` would round back to 2^64.
const Exact kTwo64 = 18446744073709551616.0L;
const Exact kNaN = std::numeric_limits<Exact>::quiet_NaN();

// The bytes of values of data type `dtype`.
std::string BytesOfType(int dtype, const std::vector<Exact>& values) {
  // Each value must fit `dtype` once truncated, because an out-of-range conversion from floating
  // point to an integer is undefined in C++. Out-of-range inputs are therefore given as kFloat32
  // and left to the operator.
  std::string bytes;
  for (Exact v : values) {
    Bytes b;
    switch (dtype) {
      case DataType::kFloat32:
        b.F32(static_cast<float>(v));
        break;
      case DataType::kInt8:
      case DataType::kChar:
        // The step through int8_t keeps negative values defined: -1 becomes the byte 0xFF, while
        // converting -1 straight from floating point to uint8_t would be undefined.
        b.U8(static_cast<uint8_t>(static_cast<int8_t>(v)));
        break;
      case DataType::kUint8:
        b.U8(static_cast<uint8_t>(v));
        break;
      case DataType::kInt32:
        b.I32(static_cast<int32_t>(v));
        break;
      case DataType::kSizeT:
        b.U64(static_cast<uint64_t>(v));
        break;
    }
    bytes += b.data;
  }
  return bytes;
}

// The values in bytes of data type `dtype`.
std::vector<Exact> ValuesOfType(int dtype, const std::vector<char>& bytes) {
  std::vector<Exact> values;
  const int size = DataTypeSize(dtype);
  // The byte count must be a multiple of the type's size, since each step copies one whole value.
  for (size_t at = 0; at < bytes.size(); at += size) {
    const char* p = bytes.data() + at;
    // Just the argument's type matters: it sets how many bytes are copied and how they widen, so
    // the byte 0xFF reads as -1 through int8_t and as 255 through uint8_t. The memcpy works at any
    // alignment.
    auto read = [p](auto v) {
      std::memcpy(&v, p, sizeof(v));
      return static_cast<Exact>(v);
    };
    switch (dtype) {
      case DataType::kFloat32:
        values.push_back(read(float{}));
        break;
      case DataType::kInt8:
      case DataType::kChar:
        values.push_back(read(int8_t{}));
        break;
      case DataType::kUint8:
        values.push_back(read(uint8_t{}));
        break;
      case DataType::kInt32:
        values.push_back(read(int32_t{}));
        break;
      case DataType::kSizeT:
        values.push_back(read(uint64_t{}));
        break;
    }
  }
  return values;
}

// Placeholder "x" of `from` -> Cast "cast" to `to` -> Output "out".
struct CastNet {
  // Members are initialised in declaration order, so `x` is ready when `cast` takes its output.
  // `t` has to stay the last member: it is given the addresses of finished nodes and is destroyed
  // before them.
  CastNet(int from, int to, int count)
      : x("x", from, {count}),
        cast("cast", Out(&x), to),
        out("out", Out(&cast)),
        t({&x, &cast, &out}) {}
  // `from` and `to` must be the constructor's types and `values` must have `count` entries,
  // because the data crosses as plain char and carries no type of its own.
  std::vector<Exact> Run(int from, int to, const std::vector<Exact>& values) {
    t.PrepareAndReset();
    const std::string bytes = BytesOfType(from, values);
    t.Write<char>("x", std::vector<char>(bytes.begin(), bytes.end()));
    t.Run();
    return ValuesOfType(to, t.Read<char>("out"));
  }
  Placeholder x;
  Cast cast;
  Output out;
  InterpreterForTest t;
};

std::vector<Exact> CastValues(int from, int to,
                              const std::vector<Exact>& values) {
  CastNet net(from, to, static_cast<int>(values.size()));
  return net.Run(from, to, values);
}

// Equal values, NaN matching NaN.
void ExpectSameValues(const std::vector<Exact>& got,
                      const std::vector<Exact>& want, const std::string& what) {
  // A size mismatch returns from this helper before the loop could index past the shorter vector;
  // the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    // NaN compares unequal to itself, so EXPECT_EQ would fail on a correct result.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << what << " at " << i;
    }
  }
}

struct CastCase {
  int from, to;
  std::vector<Exact> in, want;
};

std::string PairName(int from, int to) {
  return DataTypeName(from) + " to " + DataTypeName(to);
}

// Floats are truncated toward zero and then cut to the target's width: 300.0 gives 300 - 256 = 44
// and 128.0 gives -128 in kInt8. For kInt32, 3.0e9 and NaN both give -2147483648. Conversions to
// float round to nearest, ties to even: 16777217 is 2^24 + 1, midway between two floats, and
// becomes 16777216.
TEST(CastTest, OutOfRangeAndRoundingCases) {
  const Exact kMin32 = -2147483648.0L;
  const CastCase cases[] = {
      {kF32, kI8, {2.9, -2.9, 127.9, 128.0, 300.0}, {2, -2, 127, -128, 44}},
      {kF32, kU8, {-1.0, 256.0, 255.99}, {255, 0, 255}},
      {kF32, kI32, {3.0e9, kNaN, kMin32}, {kMin32, kMin32, kMin32}},
      {kF32, kSz, {3.5, -1.5}, {3, kTwo64 - 1}},
      // Beyond the range: 0 from 2^64 on, 2^63 at and below -2^63 and for
      // NaN.
      {kF32,
       kSz,
       {kTwo64, -9223372036854775808.0L, kNaN, -0.5},
       {0, 9223372036854775808.0L, 9223372036854775808.0L, 0}},
      {kI32, kSz, {-1}, {kTwo64 - 1}},
      {kSz, kI32, {4294967296.0L + 5}, {5}},
      {kI32, kF32, {16777217}, {16777216}},
      {kSz, kF32, {kTwo64 - 1}, {kTwo64}},
      {kChr, kI32, {-1}, {-1}},  // the byte 0xFF
      {kChr, kU8, {-1}, {255}},
  };
  for (const CastCase& c : cases) {
    ExpectSameValues(CastValues(c.from, c.to, c.in), c.want,
                     PairName(c.from, c.to));
  }
}

// Integer narrowing keeps the low bits: 16777217 is 0x1000001, so its low byte is 1, and 200 as a
// signed byte is 200 - 256 = -56. NaN's 0 in the byte types is the low byte of 0x80000000, its
// kInt32 result. Floats just above 2^32 lie 512 apart, so 2^32 + 5 loses its 5.
TEST(CastTest, EveryPairConvertsAndRoundTripsItsRecord) {
  const Exact kTop = kTwo64 - 1;
  const std::vector<Exact> kFloats = {2.9, -1.5, 300.7, kNaN};
  const std::vector<Exact> kSigned8 = {-1, 127, -128};
  const std::vector<Exact> kUnsigned8 = {200, 255, 0};
  const std::vector<Exact> kInt32s = {-1, 300, 16777217};
  const std::vector<Exact> kChars = {-1, 65, -128};
  const std::vector<Exact> kSizes = {4294967296.0L + 5, kTop, 255};
  const CastCase cases[] = {
      {kF32, kI8, kFloats, {2, -1, 44, 0}},
      {kF32, kU8, kFloats, {2, 255, 44, 0}},
      {kF32, kI32, kFloats, {2, -1, 300, -2147483648.0L}},
      {kF32, kChr, kFloats, {2, -1, 44, 0}},
      {kF32, kSz, kFloats, {2, kTop, 300, 9223372036854775808.0L}},
      {kI8, kF32, kSigned8, {-1, 127, -128}},
      {kI8, kU8, kSigned8, {255, 127, 128}},
      {kI8, kI32, kSigned8, {-1, 127, -128}},
      {kI8, kChr, kSigned8, {-1, 127, -128}},
      {kI8, kSz, kSigned8, {kTop, 127, kTwo64 - 128}},
      {kU8, kF32, kUnsigned8, {200, 255, 0}},
      {kU8, kI8, kUnsigned8, {-56, -1, 0}},
      {kU8, kI32, kUnsigned8, {200, 255, 0}},
      {kU8, kChr, kUnsigned8, {-56, -1, 0}},
      {kU8, kSz, kUnsigned8, {200, 255, 0}},
      {kI32, kF32, kInt32s, {-1, 300, 16777216}},
      {kI32, kI8, kInt32s, {-1, 44, 1}},
      {kI32, kU8, kInt32s, {255, 44, 1}},
      {kI32, kChr, kInt32s, {-1, 44, 1}},
      {kI32, kSz, kInt32s, {kTop, 300, 16777217}},
      {kChr, kF32, kChars, {-1, 65, -128}},
      {kChr, kI8, kChars, {-1, 65, -128}},
      {kChr, kU8, kChars, {255, 65, 128}},
      {kChr, kI32, kChars, {-1, 65, -128}},
      {kChr, kSz, kChars, {kTop, 65, kTwo64 - 128}},
      {kSz, kF32, kSizes, {4294967296.0L, kTwo64, 255}},
      {kSz, kI8, kSizes, {5, -1, -1}},
      {kSz, kU8, kSizes, {5, 255, 255}},
      {kSz, kI32, kSizes, {5, -1, 255}},
      {kSz, kChr, kSizes, {5, -1, -1}},
  };
  for (const CastCase& c : cases) {
    const std::string what = PairName(c.from, c.to);
    // The net is built here instead of through CastValues because its nodes are still needed after
    // the run, for their records.
    CastNet net(c.from, c.to, static_cast<int>(c.in.size()));
    ExpectSameValues(net.Run(c.from, c.to, c.in), c.want, what);
    Bytes want;
    // The record holds the operator id, the name, the number of inputs, the input's edge name and
    // last the target type, the one parameter of Cast.
    want.I32(OpType::kCast).Str("cast").U64(1).Str("x:0").I32(c.to);
    EXPECT_EQ(Saved(net.cast), want.data) << what;
    // The node the interpreter holds under this name must save the same bytes as the one it was
    // given.
    EXPECT_EQ(Saved(*net.t.Find<Cast>("cast")), want.data) << what;
  }
}

TEST(CastTest, EmptyInputGivesEmptyOutput) {
  CastNet net(kF32, kI32, 0);
  EXPECT_EQ(net.Run(kF32, kI32, {}), std::vector<Exact>{});
  EXPECT_EQ(net.t.tensor("cast")->dims(), std::vector<int>{0});
}

TEST(CastTest, ConstantInputGivesAConstantOutputComputedEveryRun) {
  auto c = ConstOf<float>("c", kF32, {2}, {1.5f, -2.5f});
  Cast cast("cast", Out(c.get()), kI32);
  Output out("out", Out(&cast));
  InterpreterForTest t({c.get(), &cast, &out});
  t.PrepareAndReset();
  EXPECT_TRUE(t.tensor("cast")->is_const());
  for (int run = 0; run < 2; ++run) {
    // Clearing the output before each run shows that Run writes it again; a constant computed once
    // during preparation would read back as zeros.
    t.tensor("cast")->SetZero();
    t.Run();
    EXPECT_EQ(t.Read<int32_t>("out"), (std::vector<int32_t>{1, -2})) << run;
  }
}

TEST(CastTest, Text) {
  Placeholder x("x", kF32, {2});
  Cast cast("cast", Out(&x), kI32);
  EXPECT_EQ(cast.ToString(),
            "cast\nOp: kCast\nOrder Index: -1\nx: x:0(ref)\nDType: kInt32");
  // The type number 7 passes the constructor; the exception is expected when the text needs a name
  // for it.
  Cast unnamed("cast", Out(&x), 7);
  EXPECT_THROW(unnamed.ToString(), std::out_of_range);
}

TEST(CastDeathTest, CastToTheInputsOwnTypeStopsInPrepare) {
  // Source and target are both kInt32; building the net succeeds, and the process ends in
  // PrepareAndReset with nothing after the check's position.
  CastNet net(kI32, kI32, 2);
  EXPECT_EXIT(net.t.PrepareAndReset(), ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/cast:[0-9]+ \n$");
}

TEST(CastDeathTest, InputOfUnknownTypeStopsInEval) {
  FakeOps fakes({OpType::kGetShape});
  TestOp source("source", {}, TestOp::Params(), OpType::kGetShape);
  Cast cast("cast", Out(&source), kF32);
  InterpreterForTest t({&source, &cast});
  // Static so that the captureless lambda below can name it.
  static char bytes[8];
  // The hook goes on the interpreter's own node, found by name, and must be set before
  // PrepareAndReset. It gives Cast an input of kUnknown, which differs from kFloat32 and so gets
  // through Prepare; the failure then comes from Run.
  t.Find<TestOp>("source")->prepare_hook = [](TestOp* self, Context* ctx) {
    ctx->BindTensor(self->outputs()[0], false, DataType::kUnknown, {2}, bytes,
                    false);
  };
  t.PrepareAndReset();
  EXPECT_EXIT(t.Run(), ::testing::ExitedWithCode(1),
              "\\] FATAL  Unknown data type:kUnknown\n$");
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
