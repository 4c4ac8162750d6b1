#include "util/encode/varint.h"

namespace util {
namespace {

constexpr unsigned kMore = 0x80;

// Views input without its first n bytes (n <= its size).
zelvar::StringPiece Skip(const zelvar::StringPiece& input, uint64_t n) {
  return zelvar::StringPiece(input.data() + n, input.size() - n);
}

// Decodes one varint of at most ceil(bits / 7) bytes from [p, limit): the
// position after it, or null when the input ends first or the last byte
// allowed still has its continuation bit.
template <typename T>
const char* ParseVarint(const char* p, const char* limit, T* value) {
  constexpr uint32_t kLastShift = sizeof(T) == 4 ? 28 : 63;
  T result = 0;
  for (uint32_t shift = 0; shift <= kLastShift && p < limit; shift += 7) {
    const T byte = static_cast<unsigned char>(*p++);
    if (byte & kMore) {
      result |= (byte & 0x7f) << shift;
    } else {
      result |= byte << shift;
      *value = result;
      return p;
    }
  }
  return nullptr;
}

// The pointer forms per width, so that one template serves both slice
// readers (the 32-bit one keeps its inline one-byte path).
const char* VarintPtr(const char* p, const char* limit, uint32_t* value) {
  return GetVarint32Ptr(p, limit, value);
}
const char* VarintPtr(const char* p, const char* limit, uint64_t* value) {
  return GetVarint64Ptr(p, limit, value);
}

// Reads a varint from the front of *input and drops its bytes.
template <typename T>
bool GetVarintFromSlice(zelvar::StringPiece* input, T* value) {
  const char* p = input->data();
  const char* q = VarintPtr(p, p + input->size(), value);
  if (q == nullptr) return false;
  *input = Skip(*input, q - p);
  return true;
}

}  // namespace

char* EncodeVarint32(char* dst, uint32_t value) {
  return EncodeVarint64(dst, value);
}

char* EncodeVarint64(char* dst, uint64_t value) {
  unsigned char* p = reinterpret_cast<unsigned char*>(dst);
  while (value >= kMore) {
    *p++ = static_cast<unsigned char>(value | kMore);
    value >>= 7;
  }
  *p++ = static_cast<unsigned char>(value);
  return reinterpret_cast<char*>(p);
}

void PutVarint32(std::string* dst, uint32_t value) {
  char buffer[5];
  char* end = EncodeVarint32(buffer, value);
  dst->append(buffer, end - buffer);
}

void PutVarint32(std::ostream* dst, uint32_t value) {
  char buffer[5];
  char* end = EncodeVarint32(buffer, value);
  dst->write(buffer, end - buffer);
}

void PutVarint64(std::string* dst, uint64_t value) {
  char buffer[10];
  char* end = EncodeVarint64(buffer, value);
  dst->append(buffer, end - buffer);
}

void PutVarint64(std::ostream* dst, uint64_t value) {
  char buffer[10];
  char* end = EncodeVarint64(buffer, value);
  dst->write(buffer, end - buffer);
}

void PutLengthPrefixedSlice(std::string* dst, const zelvar::StringPiece& value) {
  PutVarint32(dst, static_cast<uint32_t>(value.size()));
  dst->append(value.data(), value.size());
}

int32_t VarintLength(uint64_t value) {
  int32_t length = 1;
  while (value >= kMore) {
    value >>= 7;
    ++length;
  }
  return length;
}

const char* GetVarint32PtrFallback(const char* p, const char* limit,
                                   uint32_t* value) {
  return ParseVarint(p, limit, value);
}

const char* GetVarint64Ptr(const char* p, const char* limit, uint64_t* value) {
  return ParseVarint(p, limit, value);
}

bool GetVarint32(zelvar::StringPiece* input, uint32_t* value) {
  return GetVarintFromSlice(input, value);
}

bool GetVarint64(zelvar::StringPiece* input, uint64_t* value) {
  return GetVarintFromSlice(input, value);
}

const char* GetLengthPrefixedSlice(const char* p, const char* limit,
                                   zelvar::StringPiece* result) {
  uint32_t length = 0;
  p = GetVarint32Ptr(p, limit, &length);
  if (p == nullptr) return nullptr;
  if (length > static_cast<uint64_t>(limit - p)) return nullptr;
  *result = zelvar::StringPiece(p, length);
  return p + length;
}

bool GetLengthPrefixedSlice(zelvar::StringPiece* input,
                            zelvar::StringPiece* result) {
  uint32_t length = 0;
  if (!GetVarint32(input, &length)) return false;
  if (input->size() < length) return false;
  *result = zelvar::StringPiece(input->data(), length);
  *input = Skip(*input, length);
  return true;
}

}  // namespace util
