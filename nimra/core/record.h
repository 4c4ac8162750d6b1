// Reading the counted fields of operator parameter records from a model
// file's binary archive (little-endian; a string or vector is a uint64 count
// followed by its elements, a bool is one byte).
//
// Counts come from the file, so elements are read in pieces of at most
// 1 MiB: a count beyond what the stream holds fails on the short read with
// the archive's cereal::Exception ("Failed to read N bytes from input
// stream! Read M", N being the size of the piece that failed) instead of
// allocating the announced size first. A field that is all there reads as
// cereal's own loader reads it. On failure the output is left unchanged.
#ifndef NIMRA_CORE_RECORD_H_
#define NIMRA_CORE_RECORD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/utils/basic_utils.h"

namespace cereal {
class BinaryInputArchive;
}  // namespace cereal

namespace zelvar {
namespace nimra {
namespace record {

// True for any non-zero byte (a bool is written as 1 or 0).
bool ReadBool(cereal::BinaryInputArchive& archive);
void ReadString(cereal::BinaryInputArchive& archive, std::string* out);
// T is int32_t, float, int8_t, uint8_t or char.
template <typename T>
void ReadVector(cereal::BinaryInputArchive& archive, std::vector<T>* out);
// The same into 64-byte aligned storage; T is char, float or int32_t.
template <typename T>
void ReadVector(cereal::BinaryInputArchive& archive,
                utils::AlignedVector<T>* out);
// One byte per entry, non-zero meaning true.
void ReadBoolVector(cereal::BinaryInputArchive& archive,
                    std::vector<bool>* out);
void ReadIntVectors(cereal::BinaryInputArchive& archive,
                    std::vector<std::vector<int32_t>>* out);

}  // namespace record
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_CORE_RECORD_H_
