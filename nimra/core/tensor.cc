/*
 * Keeps a tensor's counts in step with its shape and places its parts in one arena buffer. Resize
 * and SetDim recount the elements, and the dense class then derives its bytes from them; sparse
 * sizes come from SetNumBlocks, which needs the shape and type first. Sizes are worked out in 64
 * bits and checked before they are narrowed to int. BufferSize and SetBuffer repeat the same
 * offsets, so shape, type and the quantised flag must not change between the two calls.
 */
#include "nimra/core/tensor.h"

#include <cstring>
#include <limits>
#include <sstream>

#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace {

constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int64_t kIntMin = std::numeric_limits<int32_t>::min();

// Only the range is tested, so negative sizes, such as those of an unknown type, pass.
bool FitsInt(int64_t v) { return v >= kIntMin && v <= kIntMax; }

std::string ShapeText(const std::vector<int>& dims) {
  std::ostringstream out;
  out << "(";
  for (size_t i = 0; i < dims.size(); ++i) out << (i ? ", " : "") << dims[i];
  out << ")";
  return out.str();
}

// Rounds up to a multiple of 64: 0 stays 0, 60 becomes 64 and 65 becomes 128.
int64_t Pad64(int64_t bytes) { return (bytes + 63) / 64 * 64; }

}  // namespace

int DataTypeSize(int dtype) {
  switch (dtype) {
    case DataType::kFloat32:
    case DataType::kInt32:
      return 4;
    case DataType::kInt8:
    case DataType::kUint8:
    case DataType::kChar:
      return 1;
    case DataType::kSizeT:
      return 8;
    default:
      return -1;
  }
}

std::string DefaultEdgeName(const char* node_name) {
  return std::string(node_name) + ":0";
}

std::string DefaultEdgeName(const std::string& node_name) {
  return node_name + ":0";
}

Tensor::Tensor(const Edge* edge, bool is_const)
    : edge_(edge), is_const_(is_const) {}

Tensor::~Tensor() = default;

void Tensor::CountElements() {
  // No dim is 0 when the product can grow: |product| only rises with each
  // further axis, so the first step past the 32-bit range decides.
  int64_t count = 1;
  // Zeros are looked for first, because {65536, 65536, 0} would otherwise fail the check before
  // its last axis was reached.
  bool zero = false;
  for (int d : dims_) zero = zero || d == 0;
  if (!zero) {
    for (int d : dims_) {
      // Both factors fit 32 bits, so the 64-bit product cannot overflow ahead of the check.
      // Without dims the loop is skipped and the count is 1.
      count *= d;
      NIMRA_CHECK(FitsInt(count))
          << "element count of dims " << ShapeText(dims_)
          << " does not fit 32 bits";
    }
  } else {
    count = 0;
  }
  num_elements_ = static_cast<int>(count);
}

void Tensor::Resize(const std::vector<int>& dims) {
  if (dims_.empty()) {
    dims_ = dims;
  } else {
    // Taken before the resize, which fills new axes with 0 and so hides which axes had a size to
    // keep.
    const size_t old_rank = dims_.size();
    dims_.resize(dims.size(), 0);
    for (size_t i = 0; i < dims.size(); ++i) {
      if (dims[i] != 0) {
        dims_[i] = dims[i];
      } else {
        NIMRA_CHECK(i < old_rank);
      }
    }
  }
  CountElements();
}

void Tensor::SetDim(int axis, int size) {
  // An unchanged size skips the element count only; the dense override still recounts its bytes.
  if (dims_[axis] == size) return;
  dims_[axis] = size;
  CountElements();
}

void Tensor::SetZero() {
  // The size is -1 until it is computed. Without the test below, a negative value would turn into
  // a huge size_t.
  const int bytes = NumBytes();
  if (bytes > 0) memset(data_, 0, bytes);
}

void Tensor::CopyFrom(const Tensor& src, int byte_offset) {
  // The source's size is not consulted: it must have byte_offset + NumBytes() readable bytes, and
  // they must not overlap this tensor's data.
  CopyFrom(src.raw_data(), byte_offset);
}

void Tensor::CopyFrom(const void* src, int byte_offset) {
  const int bytes = NumBytes();
  if (bytes > 0) {
    memcpy(data_, static_cast<const char*>(src) + byte_offset, bytes);
  }
}

void Tensor::CopyTo(void* dst, int byte_offset) const {
  const int bytes = NumBytes();
  if (bytes > 0) memcpy(static_cast<char*>(dst) + byte_offset, data_, bytes);
}

std::vector<int> Tensor::Strides(int innermost) const {
  std::vector<int> strides(dims_.size());
  if (dims_.empty()) return strides;
  strides.back() = innermost;
  // Works outwards, so the first dim never enters: {2, 3, 4} with innermost 4 gives 4, then 16,
  // then 48.
  for (int k = static_cast<int>(dims_.size()) - 2; k >= 0; --k) {
    strides[k] = strides[k + 1] * dims_[k + 1];
  }
  return strides;
}

void DenseTensor::CountBytes() {
  // Uses the element size of this moment. set_dtype does not recount, so a later type change needs
  // another Resize or SetDim.
  const int64_t bytes = int64_t{num_elements_} * element_size_;
  NIMRA_CHECK(FitsInt(bytes))
      << "byte size of dims " << ShapeText(dims_) << " with element size "
      << element_size_ << " does not fit 32 bits";
  num_bytes_ = static_cast<int>(bytes);
}

void DenseTensor::Resize(const std::vector<int>& dims) {
  // The base call comes first because the byte size is derived from its new element count.
  Tensor::Resize(dims);
  CountBytes();
}

void DenseTensor::SetDim(int axis, int size) {
  Tensor::SetDim(axis, size);
  CountBytes();
}

int DenseTensor::NumRows() const {
  // Also keeps the division below from dividing by zero.
  if (dims_.empty() || dims_.back() == 0) return 0;
  return num_elements_ / dims_.back();
}

int DenseTensor::ScaleBytes() const {
  const int64_t bytes = int64_t{4} * NumRows();
  NIMRA_CHECK(FitsInt(bytes))
      << "scale bytes of dims " << ShapeText(dims_) << " do not fit 32 bits";
  return static_cast<int>(bytes);
}

int DenseTensor::BufferSize() const {
  int64_t size = Pad64(NumBytes());
  // The extra 64 is the gap between the padded data and the scales.
  if (quantized_) size += Pad64(ScaleBytes()) + 64;
  NIMRA_CHECK(FitsInt(size))
      << "arena size of dims " << ShapeText(dims_) << " does not fit 32 bits";
  return static_cast<int>(size);
}

void DenseTensor::SetBuffer(void* buffer) {
  char* base = static_cast<char*>(buffer);
  data_ = base;
  if (quantized_) {
    // Must match the offset implied by BufferSize. The scales are 64-byte aligned only if the
    // buffer itself is.
    scales_ = reinterpret_cast<float*>(base + Pad64(NumBytes()) + 64);
  }
}

void SparseTensor::SetNumBlocks(int n) {
  const int64_t values = int64_t{16} * n;
  const int64_t bytes = values * element_size_;
  const int64_t rows =
      dims_.empty() || dims_.back() == 0 ? 0 : num_elements_ / dims_.back();
  const int64_t row_blocks = rows / 16;
  // One column entry per block plus one count entry per row block.
  const int64_t indices = int64_t{n} + row_blocks;
  const int64_t index_bytes = 4 * indices;
  NIMRA_CHECK(FitsInt(bytes) && FitsInt(values) && FitsInt(index_bytes))
      << "sizes of " << n << " blocks of element size " << element_size_
      << " over dims " << ShapeText(dims_) << " do not fit 32 bits";
  num_blocks_ = n;
  num_values_ = static_cast<int>(values);
  num_bytes_ = static_cast<int>(bytes);
  num_row_blocks_ = static_cast<int>(row_blocks);
  scale_bytes_ = static_cast<int>(4 * row_blocks);
  num_indices_ = static_cast<int>(indices);
  index_bytes_ = static_cast<int>(index_bytes);
}

int SparseTensor::BufferSize() const {
  int64_t size = Pad64(NumBytes()) + Pad64(index_bytes_) + 64;
  if (quantized_) size += Pad64(ScaleBytes()) + 64;
  NIMRA_CHECK(FitsInt(size))
      << "arena size of " << num_blocks_ << " blocks over dims "
      << ShapeText(dims_) << " does not fit 32 bits";
  return static_cast<int>(size);
}

void SparseTensor::SetBuffer(void* buffer) {
  char* base = static_cast<char*>(buffer);
  data_ = base;
  indices_ = reinterpret_cast<int32_t*>(base + Pad64(NumBytes()) + 64);
  if (quantized_) {
    // The 128 is two gaps of 64 bytes, one before the indices and one before the scales.
    scales_ = reinterpret_cast<float*>(base + Pad64(NumBytes()) +
                                       Pad64(index_bytes_) + 128);
  }
}

}  // namespace nimra
}  // namespace zelvar
