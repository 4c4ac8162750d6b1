/*
 * Reads flags and variable-length fields of binary records from a cereal archive. A sequence is a
 * count followed by its elements, which ReadElements fetches in pieces of bounded size, so a false
 * count runs into the end of the stream before much memory is taken. Sequences are built in a
 * local and swapped into the caller's object last, leaving it unchanged when a read throws.
 */
#include "nimra/core/record.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>

namespace zelvar {
namespace nimra {
namespace record {
namespace {

constexpr uint64_t kPieceBytes = uint64_t{1} << 20;

uint64_t ReadCount(cereal::BinaryInputArchive& archive) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  return count;
}

// count elements of T appended to `out` piece by piece.
template <typename T, typename Container>
void ReadElements(cereal::BinaryInputArchive& archive, uint64_t count,
                  Container* out) {
  // For 4-byte elements this is 262144, so 300000 floats arrive as 262144 and then 37856.
  const uint64_t per_piece = kPieceBytes / sizeof(T);
  uint64_t done = 0;
  while (done < count) {
    const uint64_t piece = std::min(count - done, per_piece);
    // Grows by one piece just before reading it; a count of zero never gets here, so no element
    // address is taken from an empty container.
    out->resize(done + piece);
    archive(cereal::binary_data(&(*out)[done], piece * sizeof(T)));
    done += piece;
  }
}

}  // namespace

bool ReadBool(cereal::BinaryInputArchive& archive) {
  // Read as an integer because a bool holding a byte other than 0 or 1 is not a valid value.
  uint8_t byte = 0;
  archive(cereal::binary_data(&byte, 1));
  return byte != 0;
}

void ReadString(cereal::BinaryInputArchive& archive, std::string* out) {
  std::string text;
  ReadElements<char>(archive, ReadCount(archive), &text);
  out->swap(text);
}

template <typename T>
void ReadVector(cereal::BinaryInputArchive& archive, std::vector<T>* out) {
  std::vector<T> values;
  ReadElements<T>(archive, ReadCount(archive), &values);
  out->swap(values);
}

template <typename T>
void ReadVector(cereal::BinaryInputArchive& archive,
                utils::AlignedVector<T>* out) {
  utils::AlignedVector<T> values;
  ReadElements<T>(archive, ReadCount(archive), &values);
  out->swap(values);
}

// The template bodies are visible only in this unit, so an element type not listed here fails to
// link elsewhere.
template void ReadVector<char>(cereal::BinaryInputArchive&,
                               utils::AlignedVector<char>*);
template void ReadVector<float>(cereal::BinaryInputArchive&,
                                utils::AlignedVector<float>*);
template void ReadVector<int32_t>(cereal::BinaryInputArchive&,
                                  utils::AlignedVector<int32_t>*);
template void ReadVector<int32_t>(cereal::BinaryInputArchive&,
                                  std::vector<int32_t>*);
template void ReadVector<float>(cereal::BinaryInputArchive&,
                                std::vector<float>*);
template void ReadVector<int8_t>(cereal::BinaryInputArchive&,
                                 std::vector<int8_t>*);
template void ReadVector<uint8_t>(cereal::BinaryInputArchive&,
                                  std::vector<uint8_t>*);
template void ReadVector<char>(cereal::BinaryInputArchive&, std::vector<char>*);

void ReadBoolVector(cereal::BinaryInputArchive& archive,
                    std::vector<bool>* out) {
  // A vector of bool packs its elements and offers no byte array to read into, hence the detour
  // through uint8_t.
  std::vector<uint8_t> bytes;
  ReadElements<uint8_t>(archive, ReadCount(archive), &bytes);
  std::vector<bool> values(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) values[i] = bytes[i] != 0;
  out->swap(values);
}

void ReadIntVectors(cereal::BinaryInputArchive& archive,
                    std::vector<std::vector<int32_t>>* out) {
  const uint64_t count = ReadCount(archive);
  std::vector<std::vector<int32_t>> values;
  // One inner vector at a time: each takes at least its count from the
  // stream, so a false outer count fails on the short read.
  for (uint64_t i = 0; i < count; ++i) {
    values.emplace_back();
    ReadVector(archive, &values.back());
  }
  out->swap(values);
}

}  // namespace record
}  // namespace nimra
}  // namespace zelvar
