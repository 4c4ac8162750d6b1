/*
 * Defines a graph node without inputs, whose output type and dims come from the caller or from a
 * saved record. Save appends the type and then the dims to the common record, and the loading
 * constructor reads them back in that order, rejecting a type without an element size.
 */
#include "nimra/ops/placeholder.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kPlaceholderRegistered =
    RegisterOp(OpType::kPlaceholder, 0, &LoadOp<Placeholder>);

}  // namespace

Placeholder::Placeholder(const std::string& name, int dtype,
                         const std::vector<int>& dims)
    : Node(name),
      y_(this, 0),
      dtype_(dtype),
      dims_(dims),
      memory_type_(MemoryType::kPersistent) {
  outputs_.push_back(&y_);
}

// Starts with an unknown type and no dims, both replaced from the record; the edge list is
// ignored.
Placeholder::Placeholder(cereal::BinaryInputArchive& archive,
                         const std::string& name, const std::vector<Edge*>&)
    : Placeholder(name, DataType::kUnknown, {}) {
  archive(dtype_);  // int32
  record::ReadVector(archive, &dims_);
  // A type without an element size would give the tensor a negative size.
  if (DataTypeSize(dtype_) < 0) {
    // Thrown from the constructor, so no node comes out of such a record.
    throw std::runtime_error("Placeholder " + name + " has data type " +
                             std::to_string(dtype_) +
                             ", which names no element type.");
  }
}

void Placeholder::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // Copied to int32_t so that the element width in the record does not depend on int.
  const std::vector<int32_t> dims(dims_.begin(), dims_.end());
  archive(static_cast<int32_t>(dtype_), dims);
}

std::string Placeholder::ToString() const {
  const bool named =
      dtype_ >= 0 && dtype_ < static_cast<int>(kDataTypeNames.size());
  // A number outside the name table is printed as digits, so the text also works for an unlisted
  // type: -1 gives "-1".
  const std::string dtype =
      named ? kDataTypeNames[dtype_] : std::to_string(dtype_);
  return Node::ToString() + "\nDType: " + dtype +
         "\nDims: " + utils::ToString(dims_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
