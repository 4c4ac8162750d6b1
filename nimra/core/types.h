// The NN engine's three closed vocabularies: operator ids (stored in model
// files, never renumbered), tensor data types and tensor memory kinds, each
// with its table of printable names, and the two operator sets that the
// scheduler treats specially.
#ifndef NIMRA_CORE_TYPES_H_
#define NIMRA_CORE_TYPES_H_

#include <algorithm>
#include <array>
#include <string>

namespace zelvar {
namespace nimra {

namespace OpType {
enum : int {
  kUnknown = 0,
  kAdd = 1,
  kBGRU = 2,
  kBLSTM = 3,
  kConcat = 4,
  kConst = 5,
  kCwiseMul = 6,
  kDenorm = 7,
  kDense = 8,
  kDropout = 9,
  kEmbedding = 10,
  kGelu = 11,
  kGetShape = 12,
  kGRU = 13,
  kIm2Col = 14,
  kL2Norm = 15,
  kLogSoftmax = 16,
  kLSTM = 17,
  kMatmul = 18,
  kMoments = 19,
  kNorm = 20,
  kOutput = 21,
  kPlaceholder = 22,
  kQuant = 23,
  kReduceSum = 24,
  kRelu = 25,
  kReshape = 26,
  kSeq2Col = 27,
  kSigmoid = 28,
  kSoftmax = 29,
  kSparsify = 30,
  kSSSeq2Col = 31,
  kSub = 32,
  kTanh = 33,
  kTranspose = 34,
  kZoneoutLSTM = 35,
  kTile = 36,
  kSlice = 37,
  kMaxPooling = 38,
  kLayerNorm = 39,
  kQuantScaled = 40,
  kCol2Im = 41,
  kLeakyRelu = 42,
  kReflectionPad = 43,
  kArgMinMax = 44,
  kBooleanMask = 45,
  kNimraHotF32 = 46,
  kNimraHotI32 = 47,
  kSplit = 48,
  kReverseSequence = 49,
  kSubsampling = 50,
  kLayerwiseProduct = 51,
  kSelect = 52,
  kCast = 53,
  kEqualF32 = 54,
  kNotEqualF32 = 55,
  kGreaterF32 = 56,
  kGreaterEqualF32 = 57,
  kLessF32 = 58,
  kLessEqualF32 = 59,
  kEqualI32 = 60,
  kNotEqualI32 = 61,
  kGreaterI32 = 62,
  kGreaterEqualI32 = 63,
  kLessI32 = 64,
  kLessEqualI32 = 65,
  kTdnnfCache = 66,
  kSlice2 = 67,
  kInstanceNorm = 68,
  kGRU2 = 69,
  kBGRU2 = 70,
  kSimpleGRUCell = 71,
  kSoftSign = 72,
};
}  // namespace OpType

namespace DataType {
enum : int {
  kUnknown = 0,
  kFloat32 = 1,
  kInt8 = 2,
  kUint8 = 3,
  kInt32 = 4,
  kChar = 5,
  kSizeT = 6,
};
}  // namespace DataType

namespace MemoryType {
enum : int {
  kUnknown = 0,
  kPersistent = 1,
  kShared = 2,
  kExternal = 3,
  kTemporary = 4,
};
}  // namespace MemoryType

// Code -> name tables. They are constant-initialised, so they are complete
// before any code runs, also in other units' start-up code.
inline constexpr std::array<const char*, 73> kOpTypeNames = {
    "kUnknown",      "kAdd",
    "kBGRU",         "kBLSTM",
    "kConcat",       "kConst",
    "kCwiseMul",     "kDenorm",
    "kDense",        "kDropout",
    "kEmbedding",    "kGelu",
    "kGetShape",     "kGRU",
    "kIm2Col",       "kL2Norm",
    "kLogSoftmax",   "kLSTM",
    "kMatmul",       "kMoments",
    "kNorm",         "kOutput",
    "kPlaceholder",  "kQuant",
    "kReduceSum",    "kRelu",
    "kReshape",      "kSeq2Col",
    "kSigmoid",      "kSoftmax",
    "kSparsify",     "kSSSeq2Col",
    "kSub",          "kTanh",
    "kTranspose",    "kZoneoutLSTM",
    "kTile",         "kSlice",
    "kMaxPooling",   "kLayerNorm",
    "kQuantScaled",  "kCol2Im",
    "kLeakyRelu",    "kReflectionPad",
    "kArgMinMax",    "kBooleanMask",
    "kNimraHotF32",  "kNimraHotI32",
    "kSplit",        "kReverseSequence",
    "kSubsampling",  "kLayerwiseProduct",
    "kSelect",       "kCast",
    "kEqualF32",     "kNotEqualF32",
    "kGreaterF32",   "kGreaterEqualF32",
    "kLessF32",      "kLessEqualF32",
    "kEqualI32",     "kNotEqualI32",
    "kGreaterI32",   "kGreaterEqualI32",
    "kLessI32",      "kLessEqualI32",
    "kTdnnfCache",   "kSlice2",
    "kInstanceNorm", "kGRU2",
    "kBGRU2",        "kSimpleGRUCell",
    "kSoftSign",
};
inline constexpr std::array<const char*, 7> kDataTypeNames = {
    "kUnknown", "kFloat32", "kInt8", "kUint8", "kInt32", "kChar", "kSizeT",
};
inline constexpr std::array<const char*, 5> kMemoryTypeNames = {
    "kUnknown", "kPersistent", "kShared", "kExternal", "kTemporary",
};

// Checked lookups: a code outside the table throws std::out_of_range.
std::string OpTypeName(int code);
std::string DataTypeName(int code);
std::string MemoryTypeName(int code);

// Operators whose single output may overwrite their first input's buffer, in
// the engine's fixed order.
inline constexpr std::array<int, 7> kInPlaceOpTypes = {
    OpType::kRelu, OpType::kSigmoid,   OpType::kLogSoftmax, OpType::kSoftmax,
    OpType::kTanh, OpType::kLeakyRelu, OpType::kGelu,
};
// Operators whose output always shares their first input's buffer.
inline constexpr std::array<int, 2> kAliasingOpTypes = {OpType::kReshape,
                                                        OpType::kSlice2};

inline bool IsInPlaceOpType(int op_type) {
  return std::find(kInPlaceOpTypes.begin(), kInPlaceOpTypes.end(), op_type) !=
         kInPlaceOpTypes.end();
}
inline bool IsAliasingOpType(int op_type) {
  return std::find(kAliasingOpTypes.begin(), kAliasingOpTypes.end(), op_type) !=
         kAliasingOpTypes.end();
}

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_CORE_TYPES_H_
