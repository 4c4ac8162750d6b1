#include "util/wave_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log_lite.h"

namespace kaldi {

namespace {

// The data chunk is read in pieces of this size, so that a data size that
// promises more than the stream holds costs no more memory than the bytes
// that are really there.
constexpr size_t kDataPiece = 1 << 20;

// Bytes of the data chunk. Growing it leaves the new bytes uninitialised:
// the stream read writes them at once, and a short read shrinks it again.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) {}
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using DataBytes = std::vector<char, UninitializedAllocator<char>>;

// Samples written per write call.
constexpr size_t kWritePiece = 1 << 15;

// Column counts are 32-bit and the matrix pads each row; stay clear of both.
constexpr uint64_t kMaxFrames = (1u << 31) - 64;

// WAVE_FORMAT_EXTENSIBLE: the real format code is the first two bytes of the
// sub-format GUID, 8 bytes into the format chunk's extension.
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr size_t kSubFormatOffset = 8;
constexpr size_t kExtensionKept = 24;

// Chunks that may stand between the format chunk and the data chunk.
const char* const kSkippedChunks[] = {"fact", "LIST", "bext", "iXML", "INFO"};

// The two readers share one walk over the chunks; they differ in whether a
// bad field stops the read and in the prefix of their messages.
struct ReadMode {
  bool lenient;
  // "audio file <path> " for the lenient reader, empty for the strict one.
  std::string where;
};

// While a path is read with ReadWaveFile, the first refusal the reader logs
// on this thread is kept here too, so that the caller's one line can say why
// the wave was refused (another thread's reader may log in between).
thread_local std::string* t_first_refusal = nullptr;

// One ERROR line of the readers, written when the statement ends; the first
// of a read is also kept for a listening ReadWaveFile.
class ReadError {
 public:
  explicit ReadError(int line) : line_(line) {}
  ~ReadError() {
    const std::string text = text_.str();
    ::zelvar::LogMessage("ERROR", __FILE__, line_).stream() << text;
    if (t_first_refusal != nullptr && t_first_refusal->empty()) {
      const size_t begin = text.find_first_not_of(' ');
      if (begin != std::string::npos) *t_first_refusal = text.substr(begin);
    }
  }
  ReadError(const ReadError&) = delete;
  ReadError& operator=(const ReadError&) = delete;
  std::ostream& stream() { return text_; }

 private:
  const int line_;
  std::ostringstream text_;
};

#define READ_ERROR ReadError(__LINE__).stream()

bool IsSkippedChunk(const char* tag) {
  for (const char* name : kSkippedChunks) {
    if (std::strcmp(tag, name) == 0) return true;
  }
  return false;
}

// Consumes the RIFF pad byte that follows an odd-sized chunk, when it is
// there (a writer that does not pad leaves the next chunk's tag instead, and
// no tag starts with a NUL byte). Returns the number of bytes consumed.
uint64_t SkipPadByte(std::istream& is) {
  if (is.good() && is.peek() == 0) {
    is.get();
    return 1;
  }
  return 0;
}

void SkipBytes(std::istream& is, uint64_t count) {
  is.ignore(static_cast<std::streamsize>(count));
}

// Reads the format chunk's bytes beyond the first 16, keeping the start of
// them (which holds the sub-format of an extensible header).
size_t ReadFormatExtension(std::istream& is, uint64_t count,
                           unsigned char* kept) {
  const size_t want = static_cast<size_t>(
      std::min<uint64_t>(count, kExtensionKept));
  is.read(reinterpret_cast<char*>(kept), want);
  const size_t got = static_cast<size_t>(is.gcount());
  if (got == want) SkipBytes(is, count - want);
  return got;
}

// The sample format a header really declares: the format tag, or for an
// extensible header its sub-format; -1 when the sub-format is missing.
int SampleFormat(uint16_t format_tag, const unsigned char* extension,
                 size_t extension_size) {
  if (format_tag != kFormatExtensible) return format_tag;
  if (extension_size < kSubFormatOffset + 2) return -1;
  return extension[kSubFormatOffset] | (extension[kSubFormatOffset + 1] << 8);
}

// Bytes left in the stream after the read position when the stream can tell
// (a file), -1 when it cannot (a pipe). The position is left where it was.
int64_t RemainingBytes(std::istream& is) {
  if (!is.good()) return -1;
  const std::streampos here = is.tellg();
  if (here == std::streampos(-1)) return -1;
  is.seekg(0, std::ios::end);
  const std::streampos end = is.tellg();
  if (is.fail() || end == std::streampos(-1)) {
    is.clear();
    is.seekg(here);
    return -1;
  }
  is.seekg(here);
  if (is.fail()) return -1;
  return end > here ? static_cast<int64_t>(end - here) : 0;
}

// Reads up to `size` bytes into `buffer` in bounded pieces; stops at the
// first short read (the stream is then in fail state).
void ReadDataPieces(std::istream& is, uint64_t size, DataBytes* buffer) {
  buffer->clear();
  while (buffer->size() < size) {
    const size_t piece = static_cast<size_t>(
        std::min<uint64_t>(kDataPiece, size - buffer->size()));
    const size_t old_size = buffer->size();
    buffer->resize(old_size + piece);
    is.read(buffer->data() + old_size, static_cast<std::streamsize>(piece));
    const size_t got = static_cast<size_t>(is.gcount());
    buffer->resize(old_size + got);
    if (got < piece) break;
  }
}

inline float DecodeSample(const unsigned char* p, int bytes) {
  switch (bytes) {
    case 1:
      // 8-bit PCM is unsigned, centred on 128.
      return static_cast<float>(static_cast<int>(p[0]) - 128);
    case 2:
      return static_cast<float>(
          static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))));
    default:
      return static_cast<float>(static_cast<int32_t>(
          static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
          (static_cast<uint32_t>(p[2]) << 16) |
          (static_cast<uint32_t>(p[3]) << 24)));
  }
}

// Fills the channels x frames matrix from the interleaved samples in
// `buffer`, which holds at least the matrix's frames.
void ConvertSamples(const DataBytes& buffer, int bytes_per_sample,
                    Matrix<float>* data) {
  const int channels = data->NumRows();
  const uint64_t frames = data->NumCols();
  if (channels == 0 || frames == 0) return;
  std::vector<float*> rows(channels);
  for (int c = 0; c < channels; ++c) rows[c] = data->RowData(c);

  const uint64_t frame_bytes =
      static_cast<uint64_t>(channels) * bytes_per_sample;
  const uint64_t whole = std::min<uint64_t>(frames, buffer.size() / frame_bytes);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer.data());
  for (uint64_t i = 0; i < whole; ++i) {
    for (int c = 0; c < channels; ++c, p += bytes_per_sample) {
      rows[c][i] = DecodeSample(p, bytes_per_sample);
    }
  }
  // The matrix was sized without zeroing; frames the buffer does not hold
  // read as silence.
  for (int c = 0; c < channels; ++c) {
    std::fill(rows[c] + whole, rows[c] + frames, 0.0f);
  }
}

// The walk over one WAVE image shared by both readers. The matrix is empty
// on entry and is filled only once every check that stops the read has
// passed. Returns true when the samples were read (the strict reader's
// result; the lenient one ignores it).
bool ReadWave(std::istream& is, const ReadMode& mode, Matrix<float>* data,
              float* samp_freq) {
  const bool strict = !mode.lenient;
  const std::string& where = mode.where;

  if (!WaveData::Expect4ByteTag(is, "RIFF") && strict) return false;
  const uint32_t riff_size = WaveData::ReadUint32(is);
  VLOG(3) << "expected chunk_size = " << riff_size;
  if (!WaveData::Expect4ByteTag(is, "WAVE") && strict) return false;
  if (!WaveData::Expect4ByteTag(is, "fmt ") && strict) return false;

  const uint32_t format_size = WaveData::ReadUint32(is);
  const uint16_t format_tag = WaveData::ReadUint16(is);
  const uint16_t channels = WaveData::ReadUint16(is);
  const uint32_t rate = WaveData::ReadUint32(is);
  const uint32_t byte_rate = WaveData::ReadUint32(is);
  const uint16_t block_align = WaveData::ReadUint16(is);
  const uint16_t bits = WaveData::ReadUint16(is);

  if (format_tag != kFormatPcm) {
    READ_ERROR << where
               << "WaveData: can read only PCM data, audio_format is not 1: "
               << format_tag;
    if (strict) return false;
  }
  unsigned char extension[kExtensionKept] = {0};
  size_t extension_size = 0;
  // Bytes of the RIFF chunk accounted for so far: "WAVE", the format chunk
  // with its header, and the tag of the chunk after it.
  uint64_t accounted = static_cast<uint64_t>(format_size) + 16;
  if (format_size < 16) {
    READ_ERROR << where << "WaveData: expect PCM format data to have fmt chunk of "
               << "at least size 16.";
    if (strict) return false;
  } else {
    extension_size = ReadFormatExtension(is, format_size - 16, extension);
    if (format_size % 2 == 1) accounted += SkipPadByte(is);
  }
  if (channels == 0) {
    READ_ERROR << where << "WaveData: no channels present";
    if (strict) return false;
  }
  *samp_freq = static_cast<float>(rate);
  if (bits != 8 && bits != 16 && bits != 32) {
    READ_ERROR << where << "WaveData: bits_per_sample is " << bits;
    if (strict) return false;
  }
  const uint32_t bytes_per_sample_field = bits / 8u;
  const uint32_t expected_byte_rate = (rate * bits / 8u) * channels;
  if (byte_rate != expected_byte_rate) {
    READ_ERROR << where << "Unexpected byte rate " << byte_rate << " vs. "
               << rate << " * " << bytes_per_sample_field << " * " << channels;
    if (strict) return false;
  }
  const uint32_t frame_bytes = static_cast<uint32_t>(channels) * bits / 8u;
  if (block_align != frame_bytes) {
    READ_ERROR << where << "Unexpected block_align: " << block_align
               << " vs. " << channels << " * " << bytes_per_sample_field;
    if (strict) return false;
  }
  // The lenient reader goes on past the checks above, but not with samples
  // it cannot decode or frames that would need more bytes than the block
  // align gives them: either would turn a small header into a matrix far
  // larger than the file. Both were reported above; stop before reading.
  if (bits != 8 && bits != 16 && bits != 32) return false;
  if (block_align == 0) {
    READ_ERROR << "block_align is 0";
    return false;
  }
  if (block_align < frame_bytes) return false;
  // Only integer PCM is decoded: float or compressed samples read as
  // integers would be noise. (The strict reader has stopped already.)
  const int sample_format = SampleFormat(format_tag, extension, extension_size);
  if (sample_format != kFormatPcm) {
    if (sample_format < 0) {
      READ_ERROR << where << "WaveData: extensible format header has no "
                 << "sub-format; refusing to decode the samples";
    } else {
      READ_ERROR << where << "WaveData: sample format " << sample_format
                 << " is not integer PCM; refusing to decode the samples";
    }
    return false;
  }

  char tag[5] = {0};
  WaveData::Read4ByteTag(is, tag);
  while (!is.eof()) {
    if (!IsSkippedChunk(tag)) break;
    const uint32_t size = WaveData::ReadUint32(is);
    SkipBytes(is, size);
    VLOG(3) << "skip subchunk = " << tag << ", size = " << size;
    if (size % 2 == 1) accounted += SkipPadByte(is);
    WaveData::Read4ByteTag(is, tag);
    accounted += static_cast<uint64_t>(size) + 8;
  }
  if (std::strncmp(tag, "data", 4) != 0) {
    READ_ERROR << "meet unhandled subchunk = " << tag;
    READ_ERROR << (strict ? std::string(" ") : where)
               << "WaveData: expected data chunk, got instead " << tag;
    return false;
  }

  const uint32_t data_size = WaveData::ReadUint32(is);
  if (mode.lenient) {
    VLOG(3) << "meet data subchunk = " << tag << ", size = " << data_size;
  }
  // The lenient reader reads no more than a file holds: a data size beyond
  // the end of the file is a truncated file, not a promise of zeros. On a
  // pipe, whose size is unknown, the bounded pieces stop at its end.
  uint64_t to_read = data_size;
  if (mode.lenient) {
    const int64_t remaining = RemainingBytes(is);
    if (remaining >= 0) {
      to_read = std::min<uint64_t>(to_read, static_cast<uint64_t>(remaining));
    }
  }
  DataBytes buffer;
  try {
    ReadDataPieces(is, to_read, &buffer);
  } catch (const std::exception& e) {
    READ_ERROR << where << "WaveData: cannot hold the data chunk of "
               << data_size << " bytes: " << e.what();
    return false;
  }
  if (buffer.size() == data_size && data_size % 2 == 1) {
    accounted += SkipPadByte(is);
  }

  const uint64_t computed = accounted + 4 + data_size;
  if (computed != riff_size) {
    if (strict) {
      LOG("WARNING") << "Expected " << riff_size
                     << " bytes in RIFF chunk, but got " << computed
                     << " (do not support reading multiple data chunks).";
    } else {
      LOG("WARNING") << where << "Expected " << riff_size
                     << " bytes in RIFF chunk, but got " << computed
                     << " This happens when there are other chunks"
                     << "after the first data chunk.";
    }
  }
  // Fewer bytes than the data size: a short read, or a file that ends first.
  const bool truncated = is.fail() || buffer.size() < data_size;
  if (truncated) {
    READ_ERROR << where << "WaveData: failed to read data chunk.";
    READ_ERROR << "This happens when truncating wav but "
               << "do not change the chunk_size in RIFF";
    if (strict) return false;
  }
  if (data_size % block_align != 0) {
    READ_ERROR << where << "WaveData: data chunk size has unexpected length "
               << data_size << "; block-align = " << block_align;
    if (strict) return false;
  }
  if (data_size == 0) {
    READ_ERROR << where
               << "WaveData: the file holds no samples (its data chunk is "
                  "empty)";
    if (strict) return false;
  }

  uint64_t frames = data_size / block_align;
  // A truncated file read leniently gives the whole frames it holds.
  if (truncated) frames = std::min<uint64_t>(frames, buffer.size() / block_align);
  if (frames > kMaxFrames) {
    READ_ERROR << where << "WaveData: " << frames
               << " sample frames are more than can be held";
    return false;
  }
  try {
    // Every sample is written by ConvertSamples.
    data->Resize(channels, static_cast<int32_t>(frames), kUndefined);
  } catch (const std::exception& e) {
    data->Resize(0, 0);
    READ_ERROR << where << "WaveData: cannot hold " << channels << " x "
               << frames << " samples: " << e.what();
    return false;
  }
  ConvertSamples(buffer, bits / 8, data);
  return true;
}

// Truncates toward zero into a 16-bit sample, clamping what lies outside.
inline int16_t ToInt16(float value, bool* out_of_range) {
  *out_of_range = true;
  if (std::isnan(value)) return 0;
  if (value >= 32768.0f) return 32767;
  if (value <= -32769.0f) return -32768;
  *out_of_range = false;
  return static_cast<int16_t>(static_cast<int32_t>(value));
}

// Truncates the sample rate toward zero into 32 bits (NaN gives 0).
int32_t RateToInt32(float rate) {
  if (std::isnan(rate)) return 0;
  if (rate >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (rate <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(rate);
}

bool StartsWithError(const char* text) {
  return std::strncmp(text, "ERROR ", 6) == 0;
}

}  // namespace

bool WaveData::Expect4ByteTag(std::istream& is, const char* tag) {
  char buffer[5] = {0};
  is.read(buffer, 4);
  if (is.fail()) {
    READ_ERROR << "WaveData: expected " << tag << ", failed to read anything";
    return false;
  }
  if (std::strcmp(buffer, tag) != 0) {
    READ_ERROR << "WaveData: expected " << tag << ", got " << buffer;
    return false;
  }
  return true;
}

void WaveData::Read4ByteTag(std::istream& is, char* buffer) {
  std::memset(buffer, 0, 4);
  is.read(buffer, 4);
  if (is.fail()) {
    READ_ERROR << "WaveData: expected 4-byte chunk-name, got read errror";
  }
}

uint32_t WaveData::ReadUint32(std::istream& is) {
  unsigned char b[4];
  is.read(reinterpret_cast<char*>(b), 4);
  if (is.fail()) {
    READ_ERROR << "WaveData: unexpected end of file.";
    return 0;
  }
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

uint16_t WaveData::ReadUint16(std::istream& is) {
  unsigned char b[2];
  is.read(reinterpret_cast<char*>(b), 2);
  if (is.fail()) {
    READ_ERROR << "WaveData: unexpected end of file.";
    return 0;
  }
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

void WaveData::WriteUint32(std::ostream& os, uint32_t value) {
  const char b[4] = {static_cast<char>(value & 0xFF),
                     static_cast<char>((value >> 8) & 0xFF),
                     static_cast<char>((value >> 16) & 0xFF),
                     static_cast<char>((value >> 24) & 0xFF)};
  os.write(b, 4);
  if (os.fail()) LOG("ERROR") << "WaveData: error writing to stream.";
}

void WaveData::WriteUint16(std::ostream& os, uint16_t value) {
  const char b[2] = {static_cast<char>(value & 0xFF),
                     static_cast<char>((value >> 8) & 0xFF)};
  os.write(b, 2);
  if (os.fail()) LOG("ERROR") << "WaveData: error writing to stream.";
}

bool WaveData::Read(std::istream& is) {
  data_.Resize(0, 0);
  const ReadMode mode{false, ""};
  return ReadWave(is, mode, &data_, &samp_freq_);
}

void WaveData::ReadFromFile(const std::string& path) {
  data_.Resize(0, 0);
  std::ifstream is(path, std::ios::in | std::ios::binary);
  if (!is.is_open()) {
    LOG("ERROR") << "audio file " << path << " not exist";
    return;
  }
  const ReadMode mode{true, "audio file " + path + " "};
  ReadWave(is, mode, &data_, &samp_freq_);
}

bool ReadWaveFile(const std::string& path, WaveData* wave,
                  std::string* problem) {
  wave->Clear();
  problem->clear();
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    *problem = errno == ENOENT || errno == ENOTDIR
                   ? std::string("does not exist")
                   : "cannot be opened (" + std::string(std::strerror(errno)) +
                         ")";
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    *problem = "is a directory";
    return false;
  }
  errno = 0;
  std::ifstream is(path, std::ios::in | std::ios::binary);
  if (!is.is_open()) {
    const int error = errno;
    *problem = "cannot be opened";
    if (error != 0) *problem += " (" + std::string(std::strerror(error)) + ")";
    return false;
  }
  const bool regular = S_ISREG(info.st_mode);
  if (regular && info.st_size == 0) {
    *problem = "is empty";
    return false;
  }
  // A regular file is looked at once before the reader walks it, so that a
  // file of another kind is told from a wave the reader refuses (a pipe is
  // read once, by the reader alone).
  bool riff_wave = true;
  if (regular) {
    char head[12] = {0};
    is.read(head, sizeof(head));
    riff_wave = is.gcount() == static_cast<std::streamsize>(sizeof(head)) &&
                std::memcmp(head, "RIFF", 4) == 0 &&
                std::memcmp(head + 8, "WAVE", 4) == 0;
    is.clear();
    is.seekg(0);
  }
  if (!riff_wave) {
    *problem = "is not a wave file (it does not begin with a RIFF/WAVE header)";
    return false;
  }
  std::string refusal;
  t_first_refusal = &refusal;
  const bool read = wave->Read(is) && wave->Data().NumCols() != 0;
  t_first_refusal = nullptr;
  // The reason goes inside a sentence: without the reader's closing stop.
  if (!refusal.empty() && refusal.back() == '.') refusal.pop_back();
  if (!read) {
    wave->Clear();
    *problem =
        regular ? "is a wave the reader refuses" : "was not read as a wave";
    *problem += refusal.empty() ? std::string(" (the reader gave no reason)")
                                : ": " + refusal;
    return false;
  }
  return true;
}

void WaveData::Write(std::ostream& os) const {
  const uint64_t channels = data_.NumRows();
  const uint64_t samples = data_.NumCols();
  const uint64_t data_bytes = channels * samples * 2;
  // The header's fields are 16 and 32 bits wide; a bigger matrix cannot be
  // described, and a header with wrapped sizes would corrupt the file.
  if (channels > 0xFFFF || data_bytes + 36 > 0xFFFFFFFFu) {
    LOG("ERROR") << "WaveData: " << channels << " channels of " << samples
                 << " samples do not fit in a WAVE file; nothing written.";
    os.setstate(std::ios::failbit);
    return;
  }
  os.write("RIFF", 4);
  if (channels == 0) {
    LOG("ERROR") << "Error: attempting to write empty WAVE file";
  }
  const uint32_t rate = static_cast<uint32_t>(RateToInt32(samp_freq_));
  WriteUint32(os, static_cast<uint32_t>(data_bytes + 36));
  os.write("WAVE", 4);
  os.write("fmt ", 4);
  WriteUint32(os, 16);
  WriteUint16(os, 1);
  WriteUint16(os, static_cast<uint16_t>(channels));
  WriteUint32(os, rate);
  WriteUint32(os, rate * static_cast<uint32_t>(channels) * 2u);
  WriteUint16(os, static_cast<uint16_t>(channels * 2));
  WriteUint16(os, 16);
  os.write("data", 4);
  WriteUint32(os, static_cast<uint32_t>(data_bytes));

  std::vector<char> piece;
  piece.reserve(kWritePiece * 2);
  for (uint64_t i = 0; i < samples; ++i) {
    for (uint64_t c = 0; c < channels; ++c) {
      bool out_of_range;
      const int16_t sample = ToInt16(data_(c, i), &out_of_range);
      if (out_of_range) LOG("ERROR") << "Wave file is out of range for 16-bit.";
      const uint16_t bits = static_cast<uint16_t>(sample);
      piece.push_back(static_cast<char>(bits & 0xFF));
      piece.push_back(static_cast<char>(bits >> 8));
      if (piece.size() >= kWritePiece * 2) {
        os.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        piece.clear();
      }
    }
  }
  os.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  if (os.fail()) LOG("ERROR") << "Error writing wave data to stream.";
}

bool WaveHolder::Write(std::ostream& os, bool binary, const T& value) {
  if (!binary) LOG("FATAL") << "Wave data can only be written in binary mode.";
  try {
    value.Write(os);
    // A stream that failed during the write is a failed write.
    return !os.fail();
  } catch (const std::exception& e) {
    LOG("WARNING") << "Exception caught in WaveHolder object (writing).";
    if (!StartsWithError(e.what())) LOG("ERROR") << e.what();
    return false;
  }
}

bool WaveHolder::Read(std::istream& is) {
  try {
    return value_.Read(is);
  } catch (const std::exception& e) {
    LOG("WARNING") << "Exception caught in WaveHolder object (reading).";
    if (!StartsWithError(e.what())) LOG("WARNING") << e.what();
    return false;
  }
}

// The files compiled after this one in a unity batch do not see the macro.
#undef READ_ERROR

}  // namespace kaldi
