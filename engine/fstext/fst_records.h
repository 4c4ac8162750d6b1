// The records of the 16-bit graph files and the bounded reading of record
// regions. Used by the units that read and write the FST types only.
#ifndef ENGINE_FSTEXT_FST_RECORDS_H_
#define ENGINE_FSTEXT_FST_RECORDS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <string>
#include <vector>

namespace zelvar {
namespace fst_records {

template <typename T>
void Put(std::string* out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out->append(bytes, sizeof(T));
}

template <typename T>
T Get(const char* in) {
  T value;
  std::memcpy(&value, in, sizeof(T));
  return value;
}

// An arc as the const and compact-const files hold it: the memory image of
// this record, padding included (zero bytes when written). 12 bytes over a
// float weight, 24 over a double.
template <class Weight>
struct NarrowArc {
  uint16_t ilabel;
  uint16_t olabel;
  typename Weight::ValueType weight;
  int32_t nextstate;
};

// A state of the const file: 12 bytes over a float weight, 16 over a double.
template <class Weight>
struct NarrowConstState {
  typename Weight::ValueType final_weight;
  uint32_t pos;
  uint16_t narcs;
  uint8_t niepsilons;
  uint8_t noepsilons;
};

// A state of the compact-const file: 12 bytes over a float weight, 16 over
// a double.
template <class Weight>
struct CompactConstState {
  typename Weight::ValueType final_weight;
  uint32_t pos;
  uint32_t narcs;
};

// Appends `sizeof(Record)` zero bytes and returns where they start, so that
// fields placed by offset leave the padding zero.
template <class Record>
char* AppendZeroed(std::string* out) {
  const size_t start = out->size();
  out->append(sizeof(Record), '\0');
  return &(*out)[start];
}

template <typename T>
void PutAt(char* p, size_t offset, T value) {
  std::memcpy(p + offset, &value, sizeof(T));
}

template <class Weight>
void PutConstState(std::string* out, const Weight& final_weight, uint32_t pos,
                   uint16_t narcs, uint8_t niepsilons, uint8_t noepsilons) {
  using State = NarrowConstState<Weight>;
  char* p = AppendZeroed<State>(out);
  PutAt(p, offsetof(State, final_weight), final_weight.Value());
  PutAt(p, offsetof(State, pos), pos);
  PutAt(p, offsetof(State, narcs), narcs);
  PutAt(p, offsetof(State, niepsilons), niepsilons);
  PutAt(p, offsetof(State, noepsilons), noepsilons);
}

template <class Weight>
void PutCompactConstState(std::string* out, const Weight& final_weight,
                          uint32_t pos, uint32_t narcs) {
  using State = CompactConstState<Weight>;
  char* p = AppendZeroed<State>(out);
  PutAt(p, offsetof(State, final_weight), final_weight.Value());
  PutAt(p, offsetof(State, pos), pos);
  PutAt(p, offsetof(State, narcs), narcs);
}

// Reads a state record's fields.
template <class State>
State GetState(const char* p) {
  State state;
  std::memcpy(static_cast<void*>(&state), p, sizeof(State));
  return state;
}

template <class Weight>
void PutNarrowArc(std::string* out, int ilabel, int olabel, const Weight& w,
                  int nextstate) {
  using Arc = NarrowArc<Weight>;
  char* p = AppendZeroed<Arc>(out);
  PutAt(p, offsetof(Arc, ilabel), static_cast<uint16_t>(ilabel));
  PutAt(p, offsetof(Arc, olabel), static_cast<uint16_t>(olabel));
  PutAt(p, offsetof(Arc, weight), w.Value());
  PutAt(p, offsetof(Arc, nextstate), static_cast<int32_t>(nextstate));
}

template <class Arc>
Arc GetNarrowArc(const char* p) {
  using Narrow = NarrowArc<typename Arc::Weight>;
  using Value = typename Arc::Weight::ValueType;
  return Arc(Get<uint16_t>(p + offsetof(Narrow, ilabel)),
             Get<uint16_t>(p + offsetof(Narrow, olabel)),
             typename Arc::Weight(Get<Value>(p + offsetof(Narrow, weight))),
             Get<int32_t>(p + offsetof(Narrow, nextstate)));
}

// Reads `count` records of `size` bytes in pieces and hands each piece to
// consume(bytes, first_index, n). False at a short read. The caller checks
// the count against the file first; on a pipe a false count fails here
// without being allocated.
template <class Consume>
bool ReadRecords(std::istream& strm, int64_t count, size_t size,
                 Consume consume) {
  constexpr int64_t kPiece = 4096;
  std::vector<char> piece;
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min(kPiece, count - done);
    piece.resize(static_cast<size_t>(n) * size);
    strm.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (static_cast<size_t>(strm.gcount()) != piece.size()) return false;
    if (!consume(piece.data(), done, n)) return false;
    done += n;
  }
  return true;
}

}  // namespace fst_records
}  // namespace zelvar

#endif  // ENGINE_FSTEXT_FST_RECORDS_H_
