/*
 * Pins down the shape, size and arena rules of dense and sparse tensors. MakeDense sets the type
 * before the shape, as the byte size depends on both; sparse tensors add SetNumBlocks after those
 * two steps. The tensors get a null edge, which they merely store, and data pointers into buffers
 * that the tests own. Death tests run the refused call in a child process and match its exit code
 * and check message.
 */
#include "nimra/core/tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "nimra/utils/basic_utils.h"

namespace zelvar {
namespace nimra {
namespace {

// A regular expression for the fixed start of a check message; the digits are left open so that
// the tests do not depend on where a check stands in its source.
const char kTensorCheck[] = "FATAL  Check failed at nimra/core/tensor:[0-9]+ ";

// Returns a pointer because tensors can be neither copied nor moved.
std::unique_ptr<DenseTensor> MakeDense(int dtype,
                                       const std::vector<int>& dims) {
  auto t = std::make_unique<DenseTensor>(nullptr, false);
  t->set_dtype(dtype);
  t->Resize(dims);
  return t;
}

TEST(TensorTest, NewTensorHasTheInitialFields) {
  DenseTensor dense(nullptr, true);
  EXPECT_TRUE(dense.is_const());
  EXPECT_EQ(dense.edge(), nullptr);
  EXPECT_EQ(dense.dtype(), DataType::kUnknown);
  EXPECT_EQ(dense.element_size(), -1);
  EXPECT_EQ(dense.memory_type(), MemoryType::kUnknown);
  // -1 means not computed yet, as opposed to 0 for a tensor that is known to be empty.
  EXPECT_EQ(dense.NumElements(), -1);
  EXPECT_EQ(dense.NumBytes(), -1);
  EXPECT_EQ(dense.ndims(), 0);
  EXPECT_EQ(dense.raw_data(), nullptr);
  EXPECT_FALSE(dense.quantized());
  EXPECT_EQ(dense.scales(), nullptr);
  SparseTensor sparse(nullptr, false);
  EXPECT_EQ(sparse.NumElements(), -1);
  EXPECT_EQ(sparse.num_blocks(), -1);
  EXPECT_EQ(sparse.indices(), nullptr);
  EXPECT_EQ(sparse.index_bytes(), -1);
  EXPECT_EQ(sparse.NumRows(), -1);
  EXPECT_EQ(sparse.ScaleBytes(), -1);
}

TEST(TensorTest, ElementSizesOfEveryDataType) {
  // Indexed by type code, from kUnknown at 0 to kSizeT at 6.
  const int sizes[] = {-1, 4, 1, 1, 4, 1, 8};
  for (int code = 0; code < 7; ++code) {
    EXPECT_EQ(DataTypeSize(code), sizes[code]) << code;
  }
  // 7 is the first code past the last type.
  EXPECT_EQ(DataTypeSize(7), -1);
  EXPECT_EQ(DataTypeSize(-2), -1);
}

TEST(TensorTest, FirstEmptyResizeIsAScalarAndTheNextTakesDimsAsGiven) {
  // The product over no dims is 1, so a float scalar takes 4 bytes.
  auto t_owner = MakeDense(DataType::kFloat32, {});
  DenseTensor& t = *t_owner;
  EXPECT_EQ(t.NumElements(), 1);
  EXPECT_EQ(t.NumBytes(), 4);
  // The dims are still empty after the scalar resize, so this 0 is a real size and not a request
  // to keep an axis.
  t.Resize({0, 5});
  EXPECT_EQ(t.dims(), (std::vector<int>{0, 5}));
  EXPECT_EQ(t.NumElements(), 0);
  EXPECT_EQ(t.NumBytes(), 0);
}

TEST(TensorTest, ResizeKeepsExistingAxesGivenAsZero) {
  struct Case {
    std::vector<int> dims, expected;
  };
  // Each case starts from {8, 3}. {0, 0, 2} keeps both axes and adds one, giving 48 elements; {4}
  // drops an axis; -1 is stored like any other size, giving -3 elements and -12 bytes.
  const Case cases[] = {
      {{0, 5}, {8, 5}}, {{0, 0, 2}, {8, 3, 2}}, {{4}, {4}},
      {{0}, {8}},       {{2, 0}, {2, 3}},       {{-1, 0}, {-1, 3}},
  };
  for (const Case& c : cases) {
    auto t_owner = MakeDense(DataType::kInt32, {8, 3});
    DenseTensor& t = *t_owner;
    t.Resize(c.dims);
    EXPECT_EQ(t.dims(), c.expected);
    int product = 1;
    for (int d : c.expected) product *= d;
    EXPECT_EQ(t.NumElements(), product);
    EXPECT_EQ(t.NumBytes(), 4 * product);
  }
}

TEST(TensorDeathTest, ZeroOnANewAxisIsTheTensorCheck) {
  auto t_owner = MakeDense(DataType::kFloat32, {8, 3});
  DenseTensor& t = *t_owner;
  // The third axis is new, so its 0 has no old size to keep. This check adds no text of its own,
  // hence the newline right after the prefix.
  EXPECT_EXIT(t.Resize({0, 0, 0}), testing::ExitedWithCode(1),
              std::string(kTensorCheck) + "\n$");
}

TEST(TensorTest, UnknownTypeGivesANegativeByteSize) {
  DenseTensor t(nullptr, false);
  t.Resize({2, 3});
  EXPECT_EQ(t.element_size(), -1);
  EXPECT_EQ(t.NumElements(), 6);
  // Six elements of size -1 make -6 bytes.
  EXPECT_LT(t.NumBytes(), 0);
  t.set_dtype(DataType::kInt8);
  // The zeros keep {2, 3}; the call is needed because the byte size is recomputed only on a
  // resize, here to 6 * 1.
  t.Resize({0, 0});
  EXPECT_EQ(t.NumBytes(), 6);
}

TEST(TensorTest, SetDimRecountsElementsAndBytes) {
  auto t_owner = MakeDense(DataType::kFloat32, {2, 3, 4});
  DenseTensor& t = *t_owner;
  t.SetDim(1, 5);
  EXPECT_EQ(t.dims(), (std::vector<int>{2, 5, 4}));
  EXPECT_EQ(t.NumElements(), 40);
  EXPECT_EQ(t.NumBytes(), 160);
  // Setting the type alone leaves the byte size at 160; the SetDim below recounts it as 40 * 8.
  t.set_dtype(DataType::kSizeT);
  t.SetDim(1, 5);  // same size: the byte size follows the new type
  EXPECT_EQ(t.NumBytes(), 320);
  SparseTensor s(nullptr, false);
  s.set_dtype(DataType::kFloat32);
  // The sparse class inherits the base Resize and SetDim, which count elements but not bytes.
  s.Resize({32, 3});
  s.SetDim(0, 48);
  EXPECT_EQ(s.dims(), (std::vector<int>{48, 3}));
  EXPECT_EQ(s.NumBytes(), -1);  // comes from SetNumBlocks only
}

TEST(TensorTest, RowsAndScaleBytes) {
  auto t_owner = MakeDense(DataType::kInt8, {2, 3, 5});
  DenseTensor& t = *t_owner;
  // 30 elements over a last dim of 5 make 6 rows, with one 4-byte scale each.
  EXPECT_EQ(t.NumRows(), 6);
  EXPECT_EQ(t.ScaleBytes(), 24);
  // A last dim of 0 must give no rows rather than a division by zero.
  auto zero_last_owner = MakeDense(DataType::kInt8, {4, 0});
  DenseTensor& zero_last = *zero_last_owner;
  EXPECT_EQ(zero_last.NumRows(), 0);
  EXPECT_EQ(zero_last.ScaleBytes(), 0);
  DenseTensor no_dims(nullptr, false);
  EXPECT_EQ(no_dims.NumRows(), 0);
}

TEST(TensorTest, SetNumBlocksDerivesEverySparseSize) {
  SparseTensor t(nullptr, false);
  t.set_dtype(DataType::kFloat32);
  t.Resize({64, 10});
  // 7 blocks hold 7 * 16 = 112 values, or 448 bytes. 64 rows form 4 row blocks, so the index array
  // has 7 + 4 = 11 entries in 44 bytes, and the scales take 4 * 4 = 16.
  t.SetNumBlocks(7);
  EXPECT_EQ(t.num_blocks(), 7);
  EXPECT_EQ(t.NumElements(), 112);
  EXPECT_EQ(t.NumBytes(), 448);
  EXPECT_EQ(t.NumRows(), 4);
  EXPECT_EQ(t.index_bytes(), 44);
  EXPECT_EQ(t.ScaleBytes(), 16);
}

TEST(TensorTest, StridesAreRowMajorFromTheInnermostValue) {
  // An innermost value of 4 gives strides in bytes for floats; 1 gives them in elements.
  EXPECT_EQ(MakeDense(DataType::kFloat32, {7})->Strides(4),
            (std::vector<int>{4}));
  EXPECT_EQ(MakeDense(DataType::kFloat32, {2, 3, 4})->Strides(1),
            (std::vector<int>{12, 4, 1}));
  EXPECT_EQ(MakeDense(DataType::kFloat32, {2, 3, 4})->Strides(4),
            (std::vector<int>{48, 16, 4}));
  // A last dim of 0 wipes out the strides to its left, while the innermost value stays as given.
  EXPECT_EQ(MakeDense(DataType::kFloat32, {2, 3, 0})->Strides(1),
            (std::vector<int>{0, 0, 1}));
  EXPECT_TRUE(DenseTensor(nullptr, false).Strides(1).empty());
}

TEST(TensorTest, DefaultEdgeNameAppendsZeroIndex) {
  EXPECT_EQ(DefaultEdgeName(""), ":0");
  EXPECT_EQ(DefaultEdgeName("dense/out"), "dense/out:0");
  // The suffix is added even to a name that already ends in an index.
  EXPECT_EQ(DefaultEdgeName(std::string("a:1")), "a:1:0");
}

TEST(TensorTest, AccessorsShareOneDataPointer) {
  int32_t buffer[6] = {0, 1, 2, 3, 4, 5};
  auto t_owner = MakeDense(DataType::kInt32, {2, 3});
  DenseTensor& t = *t_owner;
  t.set_data(buffer);
  EXPECT_EQ(t.data<int>(), buffer);
  EXPECT_EQ(t.data<void>(), static_cast<void*>(buffer));
  EXPECT_EQ(t.raw_data(), static_cast<void*>(buffer));
  EXPECT_EQ(static_cast<void*>(t.data<float>()), static_cast<void*>(buffer));
  EXPECT_EQ(static_cast<void*>(t.mutable_data<float>()),
            static_cast<void*>(buffer));
  EXPECT_EQ(static_cast<const void*>(t.const_data<char>()),
            static_cast<void*>(buffer));
  EXPECT_EQ(static_cast<void*>(t.data<int8_t>()), static_cast<void*>(buffer));
  // data_at steps in elements of the asked type; five floats cover the same 20 bytes as five int32
  // values.
  EXPECT_EQ(*t.data_at<int>(4), 4);
  EXPECT_EQ(static_cast<void*>(t.data_at<float>(5)),
            static_cast<void*>(buffer + 5));
}

TEST(TensorTest, DataMovementCoversExactlyNumBytes) {
  const char source[] = "0123456789abcdef";
  // Two bytes longer than the tensor, so a write past NumBytes() would show up in the trailing '#'
  // characters.
  char storage[8];
  auto t_owner = MakeDense(DataType::kInt8, {2, 3});
  DenseTensor& t = *t_owner;
  t.set_data(storage);
  memset(storage, '#', sizeof(storage));
  // For CopyFrom the offset applies to the source, so the six bytes start at '4'.
  t.CopyFrom(source, 4);
  EXPECT_EQ(std::string(storage, 8), "456789##");
  char out[10];
  memset(out, '.', sizeof(out));
  // For CopyTo the offset applies to the destination, which keeps its first two dots.
  t.CopyTo(out, 2);
  EXPECT_EQ(std::string(out, 10), "..456789..");
  auto other_owner = MakeDense(DataType::kInt8, {6});
  DenseTensor& other = *other_owner;
  char other_storage[8] = "ABCDEFG";
  other.set_data(other_storage);
  // Reads bytes 1 to 6 of the other storage. The last one, 'G', lies beyond that tensor's own six
  // bytes, since the size copied is the destination's.
  t.CopyFrom(other, 1);
  EXPECT_EQ(std::string(storage, 8), "BCDEFG##");
  t.SetZero();
  EXPECT_EQ(std::string(storage, 8), std::string(6, '\0') + "##");
  DenseTensor unknown(nullptr, false);
  unknown.Resize({3});
  unknown.set_data(storage);
  unknown.SetZero();  // negative size: nothing is written
  EXPECT_EQ(storage[6], '#');
}

// One arena layout to verify; blocks is used for sparse cases only.
struct LayoutCase {
  const char* name;
  bool sparse, quantized;
  int dtype;
  std::vector<int> dims;
  int blocks;
  int buffer_size;
};

TEST(TensorTest, ArenaLayoutsStartEveryPartOnA64ByteBoundary) {
  // In the sparse cases, 32 rows form 2 row blocks, which adds 2 entries to the index array and,
  // when quantised, gives 2 scales of 4 bytes.
  const LayoutCase cases[] = {
      // pad64(60) = 64
      {"dense float", false, false, DataType::kFloat32, {3, 5}, 0, 64},
      // pad64(15) + pad64(12) + 64
      {"dense int8 scaled", false, true, DataType::kInt8, {3, 5}, 0, 192},
      // pad64(320) + pad64(4 * (5 + 2)) + 64
      {"sparse float", true, false, DataType::kFloat32, {32, 3}, 5, 448},
      // pad64(80) + pad64(28) + pad64(8) + 128
      {"sparse int8 scaled", true, true, DataType::kInt8, {32, 3}, 5, 384},
      // pad64(153) + pad64(68) + 64
      {"dense int8 long", false, true, DataType::kInt8, {17, 9}, 0, 384},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    DenseTensor dense(nullptr, false);
    SparseTensor sparse(nullptr, false);
    Tensor* t = c.sparse ? static_cast<Tensor*>(&sparse) : &dense;
    t->set_dtype(c.dtype);
    t->Resize(c.dims);
    // Must be set before BufferSize and SetBuffer, which both read the flag to decide whether
    // there is a place for scales.
    t->set_quantized(c.quantized);
    // Needs the type and dims set above, from which it derives the value and index sizes.
    if (c.sparse) sparse.SetNumBlocks(c.blocks);
    const int size = t->BufferSize();
    EXPECT_EQ(size, c.buffer_size);
    EXPECT_EQ(size % 64, 0);

    // The layout only adds multiples of 64 to the base address, so the parts are aligned only if
    // the buffer is.
    char* buffer = static_cast<char*>(utils::AlignedMalloc(size));
    t->SetBuffer(buffer);
    struct Part {
      const char* begin;
      int bytes;
    };
    // Parts are listed in their arena order, data then indices then scales, because the loop below
    // compares each one with its predecessor.
    std::vector<Part> parts = {
        {static_cast<char*>(t->raw_data()), t->NumBytes()}};
    if (c.sparse) {
      parts.push_back(
          {reinterpret_cast<char*>(sparse.indices()), sparse.index_bytes()});
    }
    if (c.quantized) {
      parts.push_back({reinterpret_cast<char*>(t->scales()), t->ScaleBytes()});
    } else {
      EXPECT_EQ(t->scales(), nullptr);
    }
    EXPECT_EQ(parts[0].begin, buffer);
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(parts[i].begin) % 64, 0u) << i;
      EXPECT_GE(parts[i].begin, buffer);
      // The last byte of a part must lie inside the announced size, and the next check rules out
      // overlap with the part before.
      EXPECT_LE(parts[i].begin + parts[i].bytes, buffer + size) << i;
      if (i > 0) {
        EXPECT_GE(parts[i].begin, parts[i - 1].begin + parts[i - 1].bytes) << i;
      }
    }
    // Every part can be written whole (AddressSanitizer sees an overrun).
    for (const Part& p : parts) memset(const_cast<char*>(p.begin), 1, p.bytes);
    free(buffer);
  }
}

TEST(TensorDeathTest, SizesBeyondThirtyTwoBitsAreRefusedNamingTheDims) {
  // 65536 * 65536 is 2^32 and already fails as an element count. In the next case 2^30 elements
  // pass, but at 4 bytes each they need 2^32 bytes.
  EXPECT_EXIT(MakeDense(DataType::kFloat32, {65536, 65536}),
              testing::ExitedWithCode(1),
              std::string(kTensorCheck) + ".*\\(65536, 65536\\)");
  // The element count fits, the byte size does not.
  EXPECT_EXIT(MakeDense(DataType::kFloat32, {1 << 20, 1 << 10}),
              testing::ExitedWithCode(1),
              std::string(kTensorCheck) + ".*\\(1048576, 1024\\)");
  // The count fails at the second axis, before the 2 is multiplied in, yet the message names all
  // the dims.
  EXPECT_EXIT(MakeDense(DataType::kInt8, {1 << 16, 1 << 16, 2}),
              testing::ExitedWithCode(1),
              std::string(kTensorCheck) + ".*\\(65536, 65536, 2\\)");
  // SetDim stores the new size before counting: 2^14 * 2^18 is 2^32, so the element count is
  // refused.
  EXPECT_EXIT(
      {
        auto t_owner = MakeDense(DataType::kFloat32, {1 << 14, 4});
        DenseTensor& t = *t_owner;
        t.SetDim(1, 1 << 18);
      },
      testing::ExitedWithCode(1), std::string(kTensorCheck) + ".*16384");
}

TEST(TensorDeathTest, BlockCountsBeyondThirtyTwoBitsAreRefused) {
  // 2^27 blocks of 16 values make 2^31, one more than the largest int; the message gives the block
  // count in decimal.
  EXPECT_EXIT(
      {
        SparseTensor t(nullptr, false);
        t.set_dtype(DataType::kFloat32);
        t.Resize({64, 10});
        t.SetNumBlocks(1 << 27);
      },
      testing::ExitedWithCode(1),
      std::string(kTensorCheck) + ".*134217728 blocks");
}

TEST(TensorTest, LargeShapesWithAZeroAxisAreEmpty) {
  // The first two axes alone would be refused, but a 0 anywhere makes the count 0 without
  // multiplying.
  auto t_owner = MakeDense(DataType::kFloat32, {65536, 65536, 0});
  DenseTensor& t = *t_owner;
  EXPECT_EQ(t.NumElements(), 0);
  EXPECT_EQ(t.NumBytes(), 0);
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
