/*
 * Checks the loaders and savers against real files in a temporary directory. Good inputs are built
 * in memory with the toolkit's own matrix and WAV writers, and the damaged statistics and matrix
 * files are mostly such bytes cut short or patched, so the tests depend on the exact byte layout.
 * Two kinds of failure are told apart: a missing file ends the process and is tested in a child
 * process, while an unreadable file raises an exception whose text must hold the path.
 */
#include "engine/frontend/io_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/wave_reader.h"

namespace zelvar {
namespace {

// A fresh directory per test, removed afterwards.
class IoUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and
    // `pattern` holds the real directory name only after the call.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "io_util_test.XXXXXX")
            .string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Takes a std::string because the bytes may contain NULs, and opens in binary mode so none are
  // translated. The stream closes on return, so the file is complete before a loader opens it; an
  // older file of the same name is replaced.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream os(path, std::ios::binary);
    os << bytes;
    return path;
  }

  std::string dir_;
};

// A 2 x (dim + 1) statistics matrix with distinct values.
template <typename Real>
kaldi::Matrix<Real> Stats(int dim) {
  // The values are exact in float and, for the sizes used here, need at most six significant
  // digits (140.125 is the longest), so type conversion and default text output both bring them
  // back unchanged and tests can compare for equality.
  kaldi::Matrix<Real> m(2, dim + 1);
  for (int c = 0; c <= dim; ++c) {
    m(0, c) = static_cast<Real>(0.5 * c - 3.25);
    m(1, c) = static_cast<Real>(100.125 + c);
  }
  m(0, dim) = 1000;
  return m;
}

template <typename Real>
std::string ArkEntry(const std::string& key, const kaldi::Matrix<Real>& m,
                     bool binary) {
  // The marker is written with an explicit length, since as a C string "\0B" would be empty.
  // Matrix::Write adds only the matrix itself, so the key, the space and the marker must come from
  // here.
  std::ostringstream os;
  os << key << ' ';
  if (binary) os.write("\0B", 2);
  m.Write(os, binary);
  return os.str();
}

// A failed ASSERT leaves only this helper, which keeps the loop from indexing a matrix of another
// shape; the calling test goes on.
void ExpectEqual(const kaldi::Matrix<float>& a, const kaldi::Matrix<float>& b) {
  ASSERT_EQ(a.NumRows(), b.NumRows());
  ASSERT_EQ(a.NumCols(), b.NumCols());
  for (int r = 0; r < a.NumRows(); ++r) {
    for (int c = 0; c < a.NumCols(); ++c) EXPECT_EQ(a(r, c), b(r, c));
  }
}

// The text of the error that `body` raises, "" when it raises none.
template <typename F>
std::string ErrorOf(F body) {
  // The toolkit also prints its errors to standard error; the capture keeps these expected
  // messages out of the test output, and its text is dropped.
  testing::internal::CaptureStderr();
  std::string what;
  try {
    body();
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  testing::internal::GetCapturedStderr();
  return what;
}

TEST_F(IoUtilTest, LoadsBinaryDoubleStatsIntoFloat) {
  const kaldi::Matrix<double> stats = Stats<double>(40);
  const std::string path =
      WriteFile("cmvn.ark", ArkEntry("global", stats, true));
  kaldi::Matrix<float> loaded;
  LoadCmnFromArkFile(path, &loaded);
  ExpectEqual(loaded, kaldi::Matrix<float>(stats));
}

TEST_F(IoUtilTest, LoadsTextStatsWithTheSameValues) {
  const kaldi::Matrix<float> stats = Stats<float>(40);
  const std::string text =
      WriteFile("text.ark", ArkEntry("global", stats, false));
  const std::string binary =
      WriteFile("bin.ark", ArkEntry("global", stats, true));
  kaldi::Matrix<float> from_text, from_binary;
  LoadCmnFromArkFile(text, &from_text);
  LoadCmnFromArkFile(binary, &from_binary);
  ExpectEqual(from_text, stats);
  ExpectEqual(from_binary, stats);
}

// Both entries have the shape 2 x 4, so only the values can show that the wrong one was read. The
// text pass also shows that reading stops at the closing bracket.
TEST_F(IoUtilTest, LoadsOnlyTheFirstEntry) {
  const kaldi::Matrix<float> first = Stats<float>(3);
  kaldi::Matrix<float> second(2, 4);
  second.Set(7.0f);
  for (bool binary : {false, true}) {
    const std::string path =
        WriteFile("two.ark", ArkEntry("spk1", first, binary) +
                                 ArkEntry("spk2", second, binary));
    kaldi::Matrix<float> loaded;
    LoadCmnFromArkFile(path, &loaded);
    ExpectEqual(loaded, first);
  }
}

// Widening float to double is exact, so narrowing the result again must give the original values.
TEST_F(IoUtilTest, LoadsFloatStatsIntoDouble) {
  const kaldi::Matrix<float> stats = Stats<float>(5);
  const std::string path = WriteFile("f.ark", ArkEntry("global", stats, true));
  kaldi::Matrix<double> loaded;
  LoadCmnFromArkFile(path, &loaded);
  ExpectEqual(kaldi::Matrix<float>(loaded), stats);
}

// Damaged statistics files: each must fail with an error that names the
// file, and leave the caller's matrix as it was.
TEST_F(IoUtilTest, DamagedStatsFailWithTheFileName) {
  // Offsets in the binary entry: key and space 0-6, "\0B" 7-8, "FM " 9-11, row size byte 12, row
  // count 13-16, column size byte 17, column count 18-21, then the data. So 14 bytes end inside
  // the row count, and byte 17 is the one patched. Cutting 9 bytes from the end leaves the header
  // whole, so that case fails while reading the data. Changing the key length would shift all of
  // these.
  const std::string good_binary = ArkEntry("global", Stats<float>(40), true);
  const std::string good_text = ArkEntry("global", Stats<float>(40), false);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"key only", "global"},
      {"binary data cut short", good_binary.substr(0, good_binary.size() - 9)},
      {"binary header cut in the row count", good_binary.substr(0, 14)},
      {"binary header cut after the token", good_binary.substr(0, 10)},
      {"binary column size byte wrong",
       good_binary.substr(0, 17) + "\x07" + good_binary.substr(18)},
      {"binary token unknown",
       std::string("global \0BXM ", 12) + good_binary.substr(12)},
      {"binary token without space",
       std::string("global \0BFMxxxxxxxxxxxxxx", 24)},
      {"text cut before the closing bracket",
       good_text.substr(0, good_text.size() - 5)},
      {"text with a word among the numbers", "global [ 1 2 abc\n 3 4 5 ]\n"},
      {"text rows of different length", "global [ 1 2 3\n 4 5 ]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = WriteFile("bad.ark", c.bytes);
    // The 42 is a sentinel: the loader reads into a matrix of its own and swaps only after
    // success, so a failed load must leave this 1 x 1 matrix alone.
    kaldi::Matrix<float> stats(1, 1);
    stats(0, 0) = 42.0f;
    const std::string error =
        ErrorOf([&] { LoadCmnFromArkFile(path, &stats); });
    EXPECT_NE(error.find(path), std::string::npos) << error;
    ASSERT_EQ(stats.NumRows(), 1);
    EXPECT_EQ(stats(0, 0), 42.0f);
  }
}

TEST_F(IoUtilTest, MissingStatsFileIsFatal) {
  const std::string path = dir_ + "/absent.ark";
  kaldi::Matrix<float> stats;
  // The exit happens in a child process, so the test itself survives. The expected text is a
  // regular expression matched against the child's standard error.
  EXPECT_EXIT(LoadCmnFromArkFile(path, &stats), testing::ExitedWithCode(1),
              "Designated CMN stats file " + path +
                  " doesn't exist on the disk, please check!");
}

// Binary files keep every bit; the text form keeps the printed precision.
TEST_F(IoUtilTest, SavedMatrixLoadsBack) {
  kaldi::Matrix<float> m(2, 3);
  m(0, 0) = 0.1f;
  m(0, 1) = -2.5e-7f;
  m(0, 2) = 3e8f;
  m(1, 0) = 1.0f / 3;
  m(1, 1) = 0;
  m(1, 2) = -7;
  for (bool binary : {false, true}) {
    const std::string path = dir_ + (binary ? "/m.bin" : "/m.txt");
    SaveMatrix(m, path, binary);
    kaldi::Matrix<float> loaded;
    LoadMatrix(path, &loaded);
    if (binary) {
      ExpectEqual(loaded, m);
      continue;
    }
    ASSERT_EQ(loaded.NumRows(), 2);
    ASSERT_EQ(loaded.NumCols(), 3);
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 3; ++c) {
        // The tolerance is relative, so tiny and huge elements are held to the same number of
        // digits; for the zero element it is 0, which demands an exact zero.
        EXPECT_NEAR(loaded(r, c), m(r, c), 1e-5 * std::fabs(m(r, c)));
      }
    }
  }
}

TEST_F(IoUtilTest, LoadMatrixReplacesOldContents) {
  kaldi::Matrix<float> m(1, 2);
  m(0, 0) = 1;
  m(0, 1) = 2;
  const std::string path = dir_ + "/m.bin";
  SaveMatrix(m, path, true);
  // The old matrix already has the right shape, so a load that added to it would give 6 and 7
  // rather than 1 and 2.
  kaldi::Matrix<float> loaded(1, 2);
  loaded.Set(5.0f);
  LoadMatrix(path, &loaded);
  ExpectEqual(loaded, m);
}

TEST_F(IoUtilTest, DamagedMatrixFileFailsWithTheFileName) {
  kaldi::Matrix<float> m(2, 40);
  m.Set(1.5f);
  std::ostringstream binary, text;
  // Written by hand because Matrix::Write leaves out the marker by which kaldi::Input recognises a
  // binary file. The 8-byte case below then holds the marker and six of the 13 header bytes.
  binary.write("\0B", 2);
  m.Write(binary, true);
  m.Write(text, false);
  const std::string cases[] = {
      binary.str().substr(0, binary.str().size() - 1),
      binary.str().substr(0, 8),
      text.str().substr(0, text.str().size() / 2),
  };
  for (const std::string& bytes : cases) {
    const std::string path = WriteFile("bad.mat", bytes);
    kaldi::Matrix<float> loaded;
    const std::string error = ErrorOf([&] { LoadMatrix(path, &loaded); });
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(loaded.NumRows(), 0);
  }
}

TEST_F(IoUtilTest, MissingMatrixFileIsFatal) {
  const std::string path = dir_ + "/absent.mat";
  kaldi::Matrix<float> m;
  EXPECT_EXIT(LoadMatrix(path, &m), testing::ExitedWithCode(1),
              path + " doesn't exist on the disk, please check!");
}

TEST_F(IoUtilTest, LoadWavTakesTheFirstChannelAndTheRate) {
  kaldi::Matrix<float> samples(2, 5);
  for (int c = 0; c < 5; ++c) {
    // Gives 0, 1000, 2000, 3000 and -28768, so a large negative sample is covered. The second
    // channel is constant, which would expose mixed or interleaved channels.
    samples(0, c) = 1000.0f * c - 32768.0f * (c == 4);
    samples(1, c) = -7.0f;
  }
  const std::string path = dir_ + "/stereo.wav";
  {
    std::ofstream os(path, std::ios::binary);
    kaldi::WaveData(8000.0f, samples).Write(os);
  }
  kaldi::Vector<float> wave;
  EXPECT_EQ(LoadWav(path, &wave), 8000.0f);
  ASSERT_EQ(wave.Dim(), 5);
  for (int c = 0; c < 5; ++c) EXPECT_EQ(wave(c), samples(0, c));
}

TEST_F(IoUtilTest, BrokenWavFailsWithTheFileName) {
  const std::string path = WriteFile("broken.wav", "RIFF\x10\0\0\0WAVEjunk");
  kaldi::Vector<float> wave;
  const std::string error = ErrorOf([&] { LoadWav(path, &wave); });
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

TEST_F(IoUtilTest, WaveListKeepsOnlyNonEmptyLines) {
  const std::string path =
      WriteFile("wav.scp", "utt1 /a/1.wav\n\nutt2 /a/2.wav\n");
  // The old element must vanish, since the list is replaced and not appended to. The blank line
  // and the empty piece after the final newline must both be dropped.
  std::vector<std::string> lines = {"old"};
  LoadWavScp(path, &lines);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"utt1 /a/1.wav", "utt2 /a/2.wav"}));
}

TEST_F(IoUtilTest, PrintMatrixLogsRowMajorValues) {
  kaldi::Matrix<float> m(2, 2);
  m(0, 0) = 1;
  m(0, 1) = 2.5f;
  m(1, 0) = -3;
  m(1, 1) = 0.25f;
  testing::internal::CaptureStderr();
  PrintMatrix(m, "stats");
  const std::string log = testing::internal::GetCapturedStderr();
  // Searched for rather than compared whole, because the log line starts with a prefix of its own.
  EXPECT_NE(log.find("stats : 1,2.5,-3,0.25,"), std::string::npos) << log;
}

}  // namespace
}  // namespace zelvar
