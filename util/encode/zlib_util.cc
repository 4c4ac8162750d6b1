#include "util/encode/zlib_util.h"

#include <zlib.h>

#include <algorithm>

#include "base/log_lite.h"

namespace zelvar {
namespace {

// Size of each input piece and of the output buffer.
constexpr size_t kChunk = 16384;

}  // namespace

bool ZlibStringCompress(const std::string& input, std::string* output,
                        int32_t level) {
  z_stream stream = {};
  if (deflateInit(&stream, level) != Z_OK) {
    LOG("ERROR") << "Compress init error!";
    return false;
  }
  unsigned char buffer[kChunk];
  size_t pos = 0;
  int ret = Z_OK;
  int flush = Z_NO_FLUSH;
  do {
    // Whole pieces while more than one piece minus a byte remains; the rest
    // (possibly nothing) goes with the finish flush.
    const size_t remaining = input.size() - pos;
    const size_t piece = remaining > kChunk - 1 ? kChunk : remaining;
    flush = remaining > kChunk - 1 ? Z_NO_FLUSH : Z_FINISH;
    stream.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + pos));
    stream.avail_in = static_cast<uInt>(piece);
    pos += piece;
    do {
      stream.next_out = buffer;
      stream.avail_out = kChunk;
      ret = deflate(&stream, flush);
      if (ret == Z_STREAM_ERROR) {
        deflateEnd(&stream);
        return false;
      }
      output->append(reinterpret_cast<char*>(buffer), kChunk - stream.avail_out);
    } while (stream.avail_out == 0);
    if (stream.avail_in != 0) {
      deflateEnd(&stream);
      return false;
    }
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return ret == Z_STREAM_END || ret == Z_OK;
}

bool ZlibStringUnCompress(const std::string& input, std::string* output) {
  z_stream stream = {};
  if (inflateInit(&stream) != Z_OK) {
    LOG("ERROR") << "UnCompress init error!";
    return false;
  }
  unsigned char buffer[kChunk];
  size_t pos = 0;
  int ret = Z_OK;
  while (pos < input.size() && ret != Z_STREAM_END) {
    const size_t piece = std::min(kChunk, input.size() - pos);
    stream.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + pos));
    stream.avail_in = static_cast<uInt>(piece);
    pos += piece;
    do {
      stream.next_out = buffer;
      stream.avail_out = kChunk;
      ret = inflate(&stream, Z_NO_FLUSH);
      // What was decoded before a failure stays in the output.
      output->append(reinterpret_cast<char*>(buffer), kChunk - stream.avail_out);
      // A buffer error only means that no progress was possible.
      if (ret == Z_STREAM_ERROR || ret == Z_NEED_DICT || ret == Z_DATA_ERROR ||
          ret == Z_MEM_ERROR) {
        inflateEnd(&stream);
        return false;
      }
    } while (stream.avail_out == 0 && ret != Z_STREAM_END);
  }
  inflateEnd(&stream);
  return ret == Z_STREAM_END;
}

}  // namespace zelvar
