#include "nimra/ops/cast.h"

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kRegistered =
    RegisterOp(OpType::kCast, 1, &LoadOp<Cast>);

// Integer to integer keeps the low bits or widens by the source's
// signedness, and an integer to float rounds to nearest: both are the
// language's own conversions. Floats to integers follow the rules below.
template <typename T, typename S>
T Convert(S value) {
  return static_cast<T>(value);
}

// Truncation toward zero; outside the int32 range, and NaN, -2^31.
template <>
int32_t Convert<int32_t, float>(float value) {
  const double v = value;
  if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
  return INT32_MIN;
}

// The low byte of the int32 truncation.
template <>
int8_t Convert<int8_t, float>(float value) {
  return static_cast<int8_t>(Convert<int32_t>(value));
}

template <>
uint8_t Convert<uint8_t, float>(float value) {
  return static_cast<uint8_t>(Convert<int32_t>(value));
}

// Truncation toward zero modulo 2^64 for values above -2^63; 0 from 2^64 on;
// 2^63 for NaN and from -2^63 down.
template <>
uint64_t Convert<uint64_t, float>(float value) {
  const double v = value;
  if (v >= 18446744073709551616.0) return 0;
  if (v >= 0.0) return static_cast<uint64_t>(v);
  if (v > -9223372036854775808.0) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  }
  return uint64_t{1} << 63;  // also NaN, for which every comparison fails
}

template <typename S, typename T>
void CastLoop(int n, const void* x, void* y) {
  const S* in = static_cast<const S*>(x);
  T* out = static_cast<T*>(y);
  for (int i = 0; i < n; ++i) out[i] = Convert<T>(in[i]);
}

[[noreturn]] void UnknownType(int dtype) {
  // The name is taken before the message starts: a code without a name
  // throws instead.
  const std::string name = DataTypeName(dtype);
  NIMRA_LOG("FATAL") << "Unknown data type:" << name;
  std::abort();  // not reached: a FATAL message ends the process
}

// kInt8 and kChar are both signed bytes.
template <typename S>
void CastFrom(int n, const void* x, void* y, int target) {
  switch (target) {
    case DataType::kFloat32:
      return CastLoop<S, float>(n, x, y);
    case DataType::kInt8:
    case DataType::kChar:
      return CastLoop<S, int8_t>(n, x, y);
    case DataType::kUint8:
      return CastLoop<S, uint8_t>(n, x, y);
    case DataType::kInt32:
      return CastLoop<S, int32_t>(n, x, y);
    case DataType::kSizeT:
      return CastLoop<S, uint64_t>(n, x, y);
    default:
      UnknownType(target);
  }
}

}  // namespace

Cast::Cast(const std::string& name, Edge* x, int dtype)
    : Node(name), x_(this), y_(this, 0), dtype_(dtype) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

Cast::Cast(cereal::BinaryInputArchive& archive, const std::string& name,
           const std::vector<Edge*>& inputs)
    : Cast(name, inputs[0], DataType::kFloat32) {
  archive(dtype_);
}

int Cast::type() const { return OpType::kCast; }

const char* Cast::type_name() const { return kOpTypeNames[OpType::kCast]; }

void Cast::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->dtype() != dtype_);
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), dtype_, x->dims(),
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, x->dims());
}

void Cast::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  void* y = context->GetTensor(&y_)->raw_data();
  const void* in = x->raw_data();
  const int n = x->NumElements();
  switch (x->dtype()) {
    case DataType::kFloat32:
      return CastFrom<float>(n, in, y, dtype_);
    case DataType::kInt8:
    case DataType::kChar:
      return CastFrom<int8_t>(n, in, y, dtype_);
    case DataType::kUint8:
      return CastFrom<uint8_t>(n, in, y, dtype_);
    case DataType::kInt32:
      return CastFrom<int32_t>(n, in, y, dtype_);
    case DataType::kSizeT:
      return CastFrom<uint64_t>(n, in, y, dtype_);
    default:
      UnknownType(x->dtype());
  }
}

void Cast::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(dtype_);
}

std::string Cast::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) +
         "\nDType: " + DataTypeName(dtype_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
