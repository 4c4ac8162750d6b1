// Tensors: the value on one edge of an engine graph. A tensor holds a shape,
// a data type, a memory kind and a pointer to data it never owns (the
// Context's arena, a constant's bytes, or another tensor's buffer). Counts
// and byte sizes are signed 32-bit fields recomputed by Resize, SetDim and
// SetNumBlocks; a shape whose sizes do not fit them ends the process through
// the engine check.
//
// BufferSize/SetBuffer describe a tensor's place in the arena: the data
// first, then (padded to 64 bytes, after a 64-byte gap) the block indices of
// a sparse tensor and the scales of quantised data.
#ifndef NIMRA_CORE_TENSOR_H_
#define NIMRA_CORE_TENSOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {

class Edge;

// Bytes per element of a data type; -1 for kUnknown and any unknown code.
int DataTypeSize(int dtype);

// The name of a node's first output edge: the node name followed by ":0".
std::string DefaultEdgeName(const char* node_name);
std::string DefaultEdgeName(const std::string& node_name);

class Tensor {
 public:
  Tensor(const Edge* edge, bool is_const);
  virtual ~Tensor();
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // Sets the shape. On a tensor without dims the dims are taken as they are;
  // otherwise a 0 keeps the size of an existing axis (a 0 on a new axis
  // fails the check), and the rank may change.
  virtual void Resize(const std::vector<int>& dims);
  // Sets one axis' size (the axis is not range-tested).
  virtual void SetDim(int axis, int size);
  // Dense: the element count; sparse: the stored values.
  virtual int NumElements() const = 0;
  virtual int NumBytes() const = 0;
  // Dense: elements / last dim (the rows and per-row scales); sparse: the
  // 16-row blocks. 0 for a tensor without dims or with a last dim of 0.
  virtual int NumRows() const = 0;
  virtual int ScaleBytes() const = 0;
  // Bytes the tensor needs in the arena (a multiple of 64).
  virtual int BufferSize() const = 0;
  // Points the data (and the indices and scales) into an arena place of
  // BufferSize() bytes.
  virtual void SetBuffer(void* buffer) = 0;

  const Edge* edge() const { return edge_; }
  bool is_const() const { return is_const_; }
  int dtype() const { return dtype_; }
  void set_dtype(int dtype) {
    dtype_ = dtype;
    element_size_ = DataTypeSize(dtype);
  }
  int element_size() const { return element_size_; }
  int memory_type() const { return memory_type_; }
  void set_memory_type(int memory_type) { memory_type_ = memory_type; }
  int ndims() const { return static_cast<int>(dims_.size()); }
  const std::vector<int>& dims() const { return dims_; }
  int dim(int i) const { return dims_[i]; }
  int last_dim() const { return dims_.back(); }

  // The one data pointer under the asked type (no type check).
  template <typename T>
  T* data() const {
    return static_cast<T*>(data_);
  }
  template <typename T>
  T* mutable_data() {
    return static_cast<T*>(data_);
  }
  template <typename T>
  const T* const_data() const {
    return static_cast<const T*>(data_);
  }
  // The address of element i of type T (neither index nor type is checked).
  template <typename T>
  T* data_at(int i) const {
    return static_cast<T*>(data_) + i;
  }
  void* raw_data() const { return data_; }
  void set_data(void* data) { data_ = data; }

  bool quantized() const { return quantized_; }
  void set_quantized(bool quantized) { quantized_ = quantized; }
  float* scales() const { return scales_; }
  void set_scales(float* scales) { scales_ = scales; }

  // Data movement over exactly NumBytes() bytes of this tensor (nothing for
  // a size of 0 or less).
  void SetZero();
  void CopyFrom(const Tensor& src, int byte_offset);
  void CopyFrom(const void* src, int byte_offset);
  void CopyTo(void* dst, int byte_offset) const;

  // Row-major strides, the last entry being `innermost`; none for a tensor
  // without dims.
  std::vector<int> Strides(int innermost) const;

 protected:
  // Product of dims_ into num_elements_, checked against the 32-bit range.
  void CountElements();

  const Edge* edge_;
  bool is_const_;
  int dtype_ = DataType::kUnknown;
  int element_size_ = -1;
  int memory_type_ = MemoryType::kUnknown;
  int num_elements_ = -1;
  std::vector<int> dims_;
  void* data_ = nullptr;
  bool quantized_ = false;
  float* scales_ = nullptr;
  int num_bytes_ = -1;
};

class DenseTensor final : public Tensor {
 public:
  DenseTensor(const Edge* edge, bool is_const) : Tensor(edge, is_const) {}

  void Resize(const std::vector<int>& dims) override;
  void SetDim(int axis, int size) override;
  int NumElements() const override { return num_elements_; }
  int NumBytes() const override { return num_bytes_; }
  int NumRows() const override;
  int ScaleBytes() const override;
  int BufferSize() const override;
  void SetBuffer(void* buffer) override;

 private:
  void CountBytes();
};

// A block-sparse weight matrix: blocks of 16 rows of one column, stored by
// row block and increasing column, with an index array of (count, columns...)
// per row block and, when quantised, one scale per row block.
class SparseTensor final : public Tensor {
 public:
  SparseTensor(const Edge* edge, bool is_const) : Tensor(edge, is_const) {}

  int NumElements() const override { return num_values_; }
  int NumBytes() const override { return num_bytes_; }
  int NumRows() const override { return num_row_blocks_; }
  int ScaleBytes() const override { return scale_bytes_; }
  int BufferSize() const override;
  void SetBuffer(void* buffer) override;

  // Sets the stored block count and every size derived from it; called once
  // the dense shape and the type are known.
  void SetNumBlocks(int n);

  int num_blocks() const { return num_blocks_; }
  int32_t* indices() const { return indices_; }
  void set_indices(int32_t* indices) { indices_ = indices; }
  int index_bytes() const { return index_bytes_; }

 private:
  int num_values_ = -1;
  int num_blocks_ = -1;
  int32_t* indices_ = nullptr;
  int num_indices_ = -1;
  int index_bytes_ = -1;
  int num_row_blocks_ = -1;
  int scale_bytes_ = -1;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_CORE_TENSOR_H_
