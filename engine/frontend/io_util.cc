#include "engine/frontend/io_util.h"

#include <exception>
#include <fstream>
#include <istream>
#include <sstream>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "util/kaldi-error.h"
#include "util/kaldi-io.h"
#include "util/wave_reader.h"

namespace zelvar {

namespace {

// Size of a binary matrix header: the token "FM " or "DM ", then the row
// and column counts, each a size byte (4) and four bytes.
constexpr int kBinaryMatrixHeaderBytes = 13;

// The token and number readers end the process on a malformed or truncated
// header. A data file must not take the process down with it, so the header
// of a binary matrix is checked here first, and such a file fails with an
// error naming it. Needs a seekable stream (a file); the stream is left
// where it was.
void CheckBinaryMatrixHeader(std::istream& is, const std::string& path) {
  const std::streampos start = is.tellg();
  if (start == std::streampos(-1)) return;
  char header[kBinaryMatrixHeaderBytes];
  is.read(header, kBinaryMatrixHeaderBytes);
  const std::streamsize got = is.gcount();
  is.clear();
  is.seekg(start);
  const bool token_ok = got >= 3 && (header[0] == 'F' || header[0] == 'D') &&
                        header[1] == 'M' && header[2] == ' ';
  if (!token_ok) {
    KALDI_ERR << "File " << path
              << " does not hold a binary float matrix (expected the token "
                 "\"FM\" or \"DM\")";
  }
  if (got < kBinaryMatrixHeaderBytes || header[3] != 4 || header[8] != 4) {
    KALDI_ERR << "File " << path
              << " has a truncated or malformed binary matrix header";
  }
}

// Finds out, as the archive-entry reader does, whether the entry at the
// stream's position holds a binary matrix, and if so checks its header.
// The stream is left where it was.
void CheckArchiveEntryHeader(std::istream& is, const std::string& path) {
  const std::streampos start = is.tellg();
  std::string key;
  is >> key;
  is.get();
  bool binary = false;
  if (is.peek() == '\0') {
    is.get();
    binary = is.peek() == 'B';
    if (binary) is.get();
  }
  if (binary && is.good()) CheckBinaryMatrixHeader(is, path);
  is.clear();
  is.seekg(start);
}

template <typename Real>
void LoadCmnStats(const std::string& path, kaldi::Matrix<Real>* stats) {
  CHECK(stats != nullptr);
  if (!File::Exists(path)) {
    LOG("FATAL") << "Designated CMN stats file " << path
                 << " doesn't exist on the disk, please check!";
  }
  std::ifstream is(path);
  if (!is.is_open()) KALDI_ERR << "Cannot open CMN stats file " << path;
  kaldi::Matrix<Real> loaded;
  try {
    CheckArchiveEntryHeader(is, path);
    loaded.ReadMatrixFromArkFile(is);
  } catch (const std::exception& e) {
    KALDI_ERR << "Failed to read CMN stats file " << path << ": " << e.what();
  }
  stats->Swap(&loaded);
}

void CheckFileExists(const std::string& path) {
  if (!File::Exists(path)) {
    LOG("FATAL") << path << " doesn't exist on the disk, please check!";
  }
}

}  // namespace

void LoadCmnFromArkFile(const std::string& path, kaldi::Matrix<float>* stats) {
  LoadCmnStats(path, stats);
}

void LoadCmnFromArkFile(const std::string& path, kaldi::Matrix<double>* stats) {
  LoadCmnStats(path, stats);
}

void LoadMatrix(const std::string& path, kaldi::Matrix<float>* m) {
  CHECK(m != nullptr);
  CheckFileExists(path);
  kaldi::Matrix<float> loaded;
  try {
    bool binary = false;
    kaldi::Input ki(path, &binary);
    if (binary) CheckBinaryMatrixHeader(ki.Stream(), path);
    loaded.Read(ki.Stream(), binary, false);
    ki.Close();
  } catch (const std::exception& e) {
    KALDI_ERR << "Failed to read matrix file " << path << ": " << e.what();
  }
  m->Swap(&loaded);
}

void SaveMatrix(const kaldi::Matrix<float>& m, const std::string& path,
                const bool& binary) {
  kaldi::Output ko(path, binary, true);
  m.Write(ko.Stream(), binary);
  // Closed here rather than by the destructor, which could only print a
  // failure: a matrix that did not reach the file must not pass as saved.
  if (!ko.Close()) KALDI_ERR << "Failed to write matrix to " << path;
}

void PrintMatrix(const kaldi::Matrix<float>& m, const std::string& name) {
  std::ostringstream values;
  for (int32_t r = 0; r < m.NumRows(); ++r) {
    for (int32_t c = 0; c < m.NumCols(); ++c) {
      values << static_cast<double>(m(r, c)) << ",";
    }
  }
  LOG("INFO") << name << " : " << values.str();
}

float LoadWav(const std::string& path, kaldi::Vector<float>* wave) {
  CHECK(wave != nullptr);
  CheckFileExists(path);
  kaldi::WaveData data;
  {
    kaldi::Input ki(path);
    // The wave reader reports a bad file by its result (after logging the
    // reason); the audio of a failed read must not pass for an empty file.
    if (!data.Read(ki.Stream())) {
      KALDI_ERR << "Failed to read WAV file " << path;
    }
    ki.Close();
  }
  const kaldi::Matrix<float>& samples = data.Data();
  wave->Resize(samples.NumRows() > 0 ? samples.NumCols() : 0);
  if (samples.NumRows() > 0) wave->CopyRowFromMat(samples, 0);
  return data.SampFreq();
}

void LoadWavScp(const std::string& path, std::vector<std::string>* lines) {
  CHECK(lines != nullptr);
  CheckFileExists(path);
  std::string text;
  if (!File::ReadFileToString(path, &text)) {
    KALDI_ERR << "Failed to read wave list " << path;
  }
  SplitStringToVector(text, "\n", true, lines);
}

}  // namespace zelvar
