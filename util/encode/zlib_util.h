// String compression over zlib: one zlib stream (RFC 1950 wrapper) per call,
// streamed through fixed 16 KiB pieces. Both functions append to their output
// and report failure by a false result.
//
//   std::string packed;
//   if (!zelvar::ZlibStringCompress(text, &packed, -1)) return false;
#ifndef UTIL_ENCODE_ZLIB_UTIL_H_
#define UTIL_ENCODE_ZLIB_UTIL_H_

#include <cstdint>
#include <string>

namespace zelvar {

// Appends one complete zlib stream of `input` to *output. `level` is zlib's
// compression level (-1 its default).
bool ZlibStringCompress(const std::string& input, std::string* output,
                        int32_t level);

// Inflates the zlib stream at the start of `input`, appending the content to
// *output. True exactly when the end of the stream was reached; on damaged or
// cut-short input the bytes decoded so far stay appended. Bytes after the end
// of the stream are ignored.
bool ZlibStringUnCompress(const std::string& input, std::string* output);

}  // namespace zelvar

#endif  // UTIL_ENCODE_ZLIB_UTIL_H_
