// RIFF/WAVE audio: kaldi::WaveData holds the integer PCM samples of one file
// as a float matrix (one row per channel, values on the stored integer scale)
// with its sample rate, reads it strictly from a stream (Read) or leniently
// from a path (ReadFromFile), and writes 16-bit PCM with a 44-byte header.
//
//   kaldi::WaveData wave;
//   wave.ReadFromFile("utt1.wav");
//   if (wave.Data().NumRows() > 0) Decode(wave.Data().Row(0));
//
// Every problem is reported as a line through zelvar::LogMessage; nothing
// here throws, and a failed read leaves an empty (0 x 0) matrix. The
// recognizer programs read with the strict Read (through ReadWaveFile, which
// also tells a missing or unreadable file from one that is not a wave), so
// that both refuse the same files (a data chunk cut short among them).
#ifndef UTIL_WAVE_READER_H_
#define UTIL_WAVE_READER_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "matrix/kaldi-matrix.h"

namespace zelvar {

// A decoded piece of audio: samples (one row per channel) and a sample rate.
class AudioData {
 public:
  virtual ~AudioData() {}
  // Reads one audio image from the stream; false after any failure.
  virtual bool Read(std::istream& is) = 0;
  virtual const kaldi::Matrix<float>& Data() const = 0;
  virtual float SampFreq() const = 0;
  // Length in seconds.
  virtual float Duration() const = 0;
  virtual void Clear() = 0;
};

}  // namespace zelvar

namespace kaldi {

class WaveData : public zelvar::AudioData {
 public:
  WaveData() : samp_freq_(0.0f) {}
  // A wave of the given samples (one row per channel) and rate, to be
  // written with Write.
  WaveData(float samp_freq, const MatrixBase<float>& data)
      : data_(data), samp_freq_(samp_freq) {}
  ~WaveData() override { data_.Destroy(); }

  // Strict reader: stops at the first bad field and returns false, leaving
  // an empty matrix. Reads from the stream's current position.
  bool Read(std::istream& is) override;

  // Lenient reader: opens `path` itself, logs each problem (prefixed by
  // "audio file <path>") and goes on where it can, so that a wrong byte rate
  // or a truncated data chunk still gives samples: the whole sample frames
  // the file really holds (a data size beyond the end of the file, or of a
  // pipe, allocates nothing for the missing part and is not zero-filled).
  // A sample width other than 8, 16 or 32 bits, or a block align below the
  // frame size, gives an empty matrix: memory stays bounded by the bytes
  // the file holds. Callers judge the outcome by the matrix, which is empty after a failure.
  void ReadFromFile(const std::string& path);

  // Writes the matrix as 16-bit PCM with a 44-byte header; samples outside
  // the 16-bit range are clamped and reported.
  void Write(std::ostream& os) const;

  const Matrix<float>& Data() const override { return data_; }
  float SampFreq() const override { return samp_freq_; }
  float Duration() const override { return data_.NumCols() / samp_freq_; }
  void Clear() override {
    data_.Resize(0, 0);
    samp_freq_ = 0.0f;
  }

  // Field helpers; each reports its own failure on the log.
  // Reads 4 bytes and compares them with `tag`.
  static bool Expect4ByteTag(std::istream& is, const char* tag);
  // Reads 4 bytes into `buffer`, which has room for 5 with the fifth 0.
  static void Read4ByteTag(std::istream& is, char* buffer);
  // Little-endian unsigned fields; 0 after a short read.
  static uint32_t ReadUint32(std::istream& is);
  static uint16_t ReadUint16(std::istream& is);
  static void WriteUint32(std::ostream& os, uint32_t value);
  static void WriteUint16(std::ostream& os, uint16_t value);

 private:
  Matrix<float> data_;
  float samp_freq_;
};

// Reads the file at `path` with the strict reader (WaveData::Read). False
// when the wave is not read, with `*problem` saying why, in words that follow
// the path in a message: "does not exist", "is a directory", "cannot be
// opened (<the system's reason>)", "is empty", "is not a wave file (it does
// not begin with a RIFF/WAVE header)" or "is a wave the reader refuses: "
// followed by the reader's first ERROR of this read (the reader logs it as
// well); a pipe or device, read once by the reader alone, "was not read as a
// wave: " and that reason.
bool ReadWaveFile(const std::string& path, WaveData* wave,
                  std::string* problem);

// Table holder for one WaveData value. Data is always binary: no binary-mode
// marker precedes the RIFF bytes.
class WaveHolder {
 public:
  typedef WaveData T;

  // Writes `value` with WaveData::Write. Text mode is a programming error
  // and ends the process.
  static bool Write(std::ostream& os, bool binary, const T& value);

  // Reads the value with WaveData::Read; false on failure.
  bool Read(std::istream& is);

  const T& Value() const { return value_; }

 private:
  T value_;
};

}  // namespace kaldi

#endif  // UTIL_WAVE_READER_H_
