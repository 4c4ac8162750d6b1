/*
 * Holds a model's constant data and lends it to interpreters without copying. A record is read
 * field by field and then passed to CheckRecord, which ends the process on sizes that disagree;
 * the legacy builder runs the same check before constructing. Prepare binds the output tensor
 * straight to the node's data, scale and index vectors, so the node must outlive those tensors and
 * the vectors must not be resized meanwhile. An empty index vector means dense throughout, and an
 * empty scale vector means not quantised.
 */
#include "nimra/ops/const.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <cstring>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

constexpr uint64_t kTooLarge = uint64_t{1} << 62;

// The product of the dims (1 for none); kTooLarge once it passes 2^62, which
// no stored size can equal. The dims are not negative.
uint64_t Product(const std::vector<int>& dims, size_t from, size_t to) {
  uint64_t product = 1;
  // A zero settles the answer before the limit is tested. Without this pass, dims {2^30, 2^30, 4,
  // 0} would stop at kTooLarge after the third entry instead of giving 0.
  for (size_t i = from; i < to; ++i) {
    if (dims[i] == 0) return 0;
  }
  for (size_t i = from; i < to; ++i) {
    product *= static_cast<uint64_t>(dims[i]);
    if (product >= kTooLarge) return kTooLarge;
  }
  return product;
}

std::string Dims(const std::vector<int>& dims) {
  return "(" + utils::ToString(dims) + ")";
}

// Walks a block index array over `row_blocks` blocks of columns below
// `cols`; returns the stored block count, or -1 with the failing entry in
// *bad.
int64_t CountStoredBlocks(const std::vector<int32_t>& indices,
                          uint64_t row_blocks, int cols, size_t* bad) {
  // Each row block is stored as a count followed by that many columns. For two blocks, {2, 0, 3,
  // 1, 2} reads as columns 0 and 3, then column 2: 3 stored blocks, with pos ending at 5. Every
  // block uses at least one entry, so the array's length bounds the loop however large row_blocks
  // is.
  size_t pos = 0;
  int64_t blocks = 0;
  for (uint64_t b = 0; b < row_blocks; ++b) {
    // The order counts: pos is tested before it is used as an index, and the count is known to be
    // non-negative before the cast. The last test makes sure the entries it promises exist, so the
    // inner loop needs no bounds check.
    if (pos >= indices.size() || indices[pos] < 0 || indices[pos] > cols ||
        indices.size() - pos - 1 < static_cast<size_t>(indices[pos])) {
      *bad = pos;
      return -1;
    }
    const int count = indices[pos++];
    // Starting at -1 lets column 0 pass and refuses negative columns; <= also refuses a repeated
    // column.
    int32_t prev = -1;
    for (int j = 0; j < count; ++j, ++pos) {
      if (indices[pos] <= prev || indices[pos] >= cols) {
        *bad = pos;
        return -1;
      }
      prev = indices[pos];
    }
    blocks += count;
  }
  // Entries left over after the last block are an error too, and *bad names the first of them.
  if (pos != indices.size()) {
    *bad = pos;
    return -1;
  }
  return blocks;
}

// Constants of files whose version begins "0.1": checked as loaded ones
// are, never block-sparse.
Node* BuildLegacyConst(const std::string& name, int dtype,
                       const std::vector<int>& dims,
                       const std::vector<char>& data,
                       const std::vector<float>& scales) {
  // The empty index list sends CheckRecord down its dense branch and later makes Prepare bind a
  // dense tensor.
  Const::CheckRecord(name, dtype, dims, data.size(), scales.size(), {});
  return new Const(name, dtype, dims, data, scales, {});
}

// The legacy builder is registered only if the first registration returns true.
[[maybe_unused]] const bool kConstRegistered =
    RegisterOp(OpType::kConst, 0, &LoadOp<Const>) &&
    RegisterLegacyConst(&BuildLegacyConst);

}  // namespace

Const::Const(const std::string& name, int dtype, const std::vector<int>& dims,
             const std::vector<char>& data, const std::vector<float>& scales,
             const std::vector<int>& indices)
    : Node(name),
      y_(this, 0),
      dtype_(dtype),
      dims_(dims),
      data_(data.begin(), data.end()),
      scales_(scales.begin(), scales.end()),
      indices_(indices.begin(), indices.end()) {
  outputs_.push_back(&y_);
}

Const::Const(cereal::BinaryInputArchive& archive, const std::string& name,
             const std::vector<Edge*>&)
    : Const(name, DataType::kUnknown, {}, {}, {}, {}) {
  // The reads must keep the order in which Save writes the fields, since the record carries no
  // tags.
  archive(dtype_);
  record::ReadVector(archive, &dims_);
  record::ReadVector(archive, &data_);
  record::ReadVector(archive, &scales_);
  record::ReadVector(archive, &indices_);
  // Runs last because it compares the fields with each other. The indices are copied since
  // CheckRecord takes a plain vector, not the aligned one.
  CheckRecord(name_, dtype_, dims_, data_.size(), scales_.size(),
              std::vector<int32_t>(indices_.begin(), indices_.end()));
}

void Const::CheckRecord(const std::string& name, int dtype,
                        const std::vector<int>& dims, size_t data_bytes,
                        size_t num_scales,
                        const std::vector<int32_t>& indices) {
  const int element_size = DataTypeSize(dtype);
  NIMRA_CHECK(element_size > 0) << "Const " << name << ": data type " << dtype
                                << " is not one of 1 to 6.";
  // Must come before Product, whose cast to unsigned would turn a negative entry into a huge one.
  for (int d : dims) {
    NIMRA_CHECK(d >= 0) << "Const " << name << ": dims " << Dims(dims)
                        << " hold a negative entry.";
  }
  // Indexing the name table relies on the type check above.
  const std::string type = kDataTypeNames[dtype];
  const bool sparse = !indices.empty();
  uint64_t rows = 0;  // rows (dense) or 16-row blocks (sparse) for scales
  if (!sparse) {
    const uint64_t count = Product(dims, 0, dims.size());
    // Counts from 2^59 up are not multiplied; below that, an element size of up to 8 keeps the
    // byte count under 2^62.
    const uint64_t want =
        count >= kTooLarge / 8 ? kTooLarge : count * element_size;
    NIMRA_CHECK(want == data_bytes) << "Const " << name << ": " << data_bytes
                                    << " data bytes do not fit dims "
                                    << Dims(dims) << " of " << type << ".";
    // Dims {3, 2} give 6 / 2 = 3 rows and a single axis gives 1. The guard avoids dividing by a
    // last dim of 0, where rows stays 0.
    if (!dims.empty() && dims.back() > 0) rows = count / dims.back();
  } else {
    NIMRA_CHECK(dims.size() >= 2 && dims.back() > 0)
        << "Const " << name << ": block-sparse data needs two dims or more "
        << "and a last dim above 0, not " << Dims(dims) << ".";
    const uint64_t dense_rows = Product(dims, 0, dims.size() - 1);
    NIMRA_CHECK(dense_rows < kTooLarge && dense_rows % 16 == 0)
        << "Const " << name << ": the rows of block-sparse dims " << Dims(dims)
        << " are not a multiple of 16.";
    rows = dense_rows / 16;
    size_t bad = 0;
    const int64_t blocks = CountStoredBlocks(indices, rows, dims.back(), &bad);
    NIMRA_CHECK(blocks >= 0)
        << "Const " << name << ": the block index array of " << indices.size()
        << " entries for dims " << Dims(dims) << " is malformed at entry "
        << bad << ".";
    // Two stored blocks of floats need 16 * 2 * 4 = 128 bytes.
    NIMRA_CHECK(static_cast<uint64_t>(16 * blocks * element_size) == data_bytes)
        << "Const " << name << ": " << data_bytes << " data bytes do not hold "
        << blocks << " blocks of 16 " << type << " values.";
  }
  if (num_scales == 0) return;
  NIMRA_CHECK(dtype == DataType::kInt8 && !dims.empty() && dims.back() > 0)
      << "Const " << name << ": " << num_scales << " scales for " << type
      << " data of dims " << Dims(dims) << "; scales belong to kInt8 data.";
  NIMRA_CHECK(num_scales == rows)
      << "Const " << name << ": " << num_scales << " scales for " << rows
      << (sparse ? " row blocks" : " rows") << " of dims " << Dims(dims) << ".";
}

void Const::Prepare(Context* context) {
  // The last argument asks for a sparse tensor, which the static_cast below depends on; both test
  // the same condition.
  Tensor* t = context->BindTensor(&y_, true, dtype_, dims_, data_.data(),
                                  !indices_.empty());
  if (!indices_.empty()) {
    auto* sparse = static_cast<SparseTensor*>(t);
    const size_t element_size = static_cast<size_t>(DataTypeSize(dtype_));
    // Undoes the size rule of CheckRecord: 192 bytes of floats are 192 / 4 / 16 = 3 blocks.
    sparse->SetNumBlocks(static_cast<int>(data_.size() / element_size / 16));
    sparse->set_indices(indices_.data());
  }
  if (!scales_.empty()) {
    t->set_quantized(true);
    t->set_scales(scales_.data());
  }
}

void Const::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // Fixes the width of the dims in the record at 32 bits, whatever the size of int.
  const std::vector<int32_t> dims(dims_.begin(), dims_.end());
  archive(static_cast<int32_t>(dtype_), dims, data_, scales_, indices_);
}

std::string Const::AsString() const {
  int64_t p = 1;
  // A negative product is raised to 0 below and gives an empty string; cast directly, it would
  // become huge and give all the stored bytes.
  for (int d : dims_) p = static_cast<int32_t>(p * d);
  // Never past the stored bytes, whatever the dims say.
  const size_t n =
      std::min(static_cast<size_t>(std::max<int64_t>(p, 0)), data_.size());
  return std::string(data_.data(), n);
}

std::string Const::ToString() const {
  std::ostringstream out;
  out << std::boolalpha << Node::ToString()
      << "\nIsSparse: " << !indices_.empty()
      << "\nDType: " << DataTypeName(dtype_)
      << "\nDims: " << utils::ToString(dims_)
      << "\nUseScale: " << !scales_.empty();
  const bool one_dim = dims_.size() == 1;
  // The first value needs 4 bytes. With dims {0} there are none, and the line ends after "Data: ".
  const bool has_value = data_.size() >= 4;
  if (one_dim && dtype_ == DataType::kInt32) {
    out << "\nData: ";
    if (has_value) {
      int32_t v;
      memcpy(&v, data_.data(), 4);
      out << v;
    }
  } else if (one_dim && dtype_ == DataType::kFloat32) {
    out << "\nData: ";
    if (has_value) {
      float v;
      memcpy(&v, data_.data(), 4);
      // Default stream precision shows six significant digits, so 3.14159274 prints as 3.14159.
      out << static_cast<double>(v);
    }
  } else if (dtype_ == DataType::kChar) {
    // Text is shown for any number of dims, unlike the numeric types above.
    out << "\nData: " << AsString();
  }
  return out.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
