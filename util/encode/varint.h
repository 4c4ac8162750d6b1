// Variable-length integers and length-prefixed byte strings of the compact
// binary files: an unsigned value is written in little-endian groups of seven
// bits, the high bit of each byte saying that another byte follows; a slice
// is a varint32 byte count followed by the bytes. Readers work on views or
// on a [start, limit) byte range and never copy.
//
//   std::string out;
//   util::PutVarint32(&out, label);
//   zelvar::StringPiece in(out);
//   uint32_t value;
//   if (!util::GetVarint32(&in, &value)) return false;
#ifndef UTIL_ENCODE_VARINT_H_
#define UTIL_ENCODE_VARINT_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "base/string_util.h"

namespace util {

// Write the shortest encoding at dst (room for 5 or 10 bytes) and return the
// position after its last byte.
char* EncodeVarint32(char* dst, uint32_t value);
char* EncodeVarint64(char* dst, uint64_t value);

// Append the encoding to a string, or write it to a stream (whose own error
// state records failures).
void PutVarint32(std::string* dst, uint32_t value);
void PutVarint32(std::ostream* dst, uint32_t value);
void PutVarint64(std::string* dst, uint64_t value);
void PutVarint64(std::ostream* dst, uint64_t value);

// Appends the varint32 of the slice's length (its low 32 bits), then the bytes.
void PutLengthPrefixedSlice(std::string* dst, const zelvar::StringPiece& value);

// Number of bytes of the encoding of value: 1 up to 127, one more for each
// further 7 bits (10 at most).
int32_t VarintLength(uint64_t value);

// Decode one varint in [p, limit) and return the position after it, or null
// (storing nothing) when the input ends first or the value runs past 5 (10)
// bytes. Longer-than-necessary encodings within that limit are accepted; in
// a fifth byte of a varint32 the bits beyond 32 are dropped.
const char* GetVarint32PtrFallback(const char* p, const char* limit,
                                   uint32_t* value);
inline const char* GetVarint32Ptr(const char* p, const char* limit,
                                  uint32_t* value) {
  if (p < limit) {
    const uint32_t byte = static_cast<unsigned char>(*p);
    if ((byte & 0x80) == 0) {
      *value = byte;
      return p + 1;
    }
  }
  return GetVarint32PtrFallback(p, limit, value);
}
const char* GetVarint64Ptr(const char* p, const char* limit, uint64_t* value);

// Decode at the view's start; on success move the view past the varint. On
// failure the view and *value are unchanged.
bool GetVarint32(zelvar::StringPiece* input, uint32_t* value);
bool GetVarint64(zelvar::StringPiece* input, uint64_t* value);

// Reads a count and views the bytes after it. Null when the count cannot be
// read or the bytes would pass the limit; *result is then unchanged.
const char* GetLengthPrefixedSlice(const char* p, const char* limit,
                                   zelvar::StringPiece* result);
// The same on a view, moving it past the slice. False when the count cannot
// be read (input unchanged) or fewer bytes than counted remain; in that case
// the input has already been moved past the count.
bool GetLengthPrefixedSlice(zelvar::StringPiece* input,
                            zelvar::StringPiece* result);

}  // namespace util

#endif  // UTIL_ENCODE_VARINT_H_
