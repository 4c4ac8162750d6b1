/*
 * Builds WAVE byte images and files, feeds them to the strict and lenient readers and to the
 * writer, and checks samples, rate, log text and the bytes written. An image starts as a
 * consistent WaveImage, has single fields changed, and is serialised by Bytes() to a string
 * stream, a temporary file or a named pipe. Other inputs come from the sox command line tool,
 * which also checks the writer's output, so sox and soxi must be on the path. Messages are checked
 * by running each read or write inside Captured, which returns what went to stderr. Tests that
 * need paths use the WaveFileTest fixture, while the rest work in memory.
 */
#include "util/wave_reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/address_space_for_test.h"
#include "base/log_lite.h"

namespace kaldi {
namespace {

// ---------------------------------------------------------------------------
// Helpers: log capture, byte images, files and sox.

std::string Captured(const std::function<void()>& body) {
  // gtest allows one stderr capture at a time, so a body must not call Captured again. A fatal
  // ASSERT_ inside the body leaves only the body, and the test goes on after it. Expectation
  // failures are printed to stdout and so do not mix with the returned log.
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// Number of log lines of one severity ('E', 'W', 'I').
int CountLines(const std::string& log, char severity) {
  // Looks only at the first character of each line, so it relies on the logger starting a line
  // with its severity letter. A continuation line of a message that happened to begin with that
  // letter would be counted too.
  int count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == severity) ++count;
  }
  return count;
}

// Escapes text for the POSIX extended regex of a death test.
std::string QuoteRegex(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Paths and messages contain dots, parentheses and stars, as in "65535 * 0". Unescaped they
    // would act as operators: "5 * 0" would match a run of spaces and miss the star itself.
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// Low byte first, whatever the byte order of the host: 0xFFFE gives the bytes FE FF. The casts are
// required because brace initialisation refuses a narrowing from int to char.
std::string Le16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// The low half goes first, so 32036 (0x7D24) becomes 24 7D 00 00.
std::string Le32(uint32_t v) {
  return Le16(static_cast<uint16_t>(v & 0xFFFF)) +
         Le16(static_cast<uint16_t>(v >> 16));
}

// The cast to unsigned keeps the two's complement bits, so -1 is stored as FF FF and -2 as FE FF.
std::string Samples16(const std::vector<int16_t>& samples) {
  std::string out;
  for (int16_t s : samples) out += Le16(static_cast<uint16_t>(s));
  return out;
}

// One chunk to be placed between the format and data chunks. The size written for it is the
// payload length and never counts the pad byte: a payload of 25 with pad set takes 8 + 25 + 1 = 34
// bytes but declares 25.
struct Chunk {
  std::string tag;
  std::string payload;
  bool pad;  // write the RIFF pad byte after an odd payload
};

// A WAVE image whose fields can be set one by one; unset sizes and rates
// are computed so that the image is consistent.
struct WaveImage {
  uint16_t format_tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  // An empty optional means "compute the consistent value"; a set one is written as it stands,
  // even if it contradicts the rest. Setting a size changes only the declared number, never the
  // bytes that follow it, which is how the truncated and oversized images are made.
  std::optional<uint32_t> byte_rate;
  std::optional<uint16_t> block_align;
  std::optional<uint32_t> format_size;
  std::string format_extra;  // bytes of the format chunk beyond 16
  std::vector<Chunk> before_data;
  std::string data_tag = "data";
  std::string data;
  std::optional<uint32_t> data_size;
  std::string after_data;
  std::optional<uint32_t> riff_size;

  // Serialises the fields in file order. With no extras the layout is 12 bytes of RIFF/WAVE, 24 of
  // format chunk and 8 of data header, so the tag \"data\" sits at offset 36 and samples start at
  // 44. Tests that patch or cut an image by offset depend on this.
  std::string Bytes() const {
    std::string fmt = Le16(format_tag) + Le16(channels) + Le32(rate) +
                      Le32(byte_rate ? *byte_rate : rate * bits / 8 * channels) +
                      Le16(block_align ? *block_align : channels * bits / 8) +
                      Le16(bits) + format_extra;
    std::string body = "WAVE";
    body += "fmt " + Le32(format_size ? *format_size : fmt.size()) + fmt;
    // Padding follows the real payload length, not a declared size that a test has overridden.
    // Appending the character '\0' adds one byte, whereas appending the literal \"\\0\" would add
    // nothing.
    if (fmt.size() % 2 == 1) body += '\0';
    for (const Chunk& c : before_data) {
      body += c.tag + Le32(c.payload.size()) + c.payload;
      if (c.pad && c.payload.size() % 2 == 1) body += '\0';
    }
    body += data_tag + Le32(data_size ? *data_size : data.size()) + data;
    if (data.size() % 2 == 1) body += '\0';
    body += after_data;
    // The RIFF size covers everything after its own 8 header bytes, pads and trailing chunks
    // included. Three 16-bit mono samples give 4 + 24 + 8 + 6 = 42 in a file of 50 bytes.
    return "RIFF" + Le32(riff_size ? *riff_size : body.size()) + body;
  }
};

// The usual starting point: one channel, 16 bits, 16000 Hz, with sizes left to be computed. Tests
// change fields of the result before calling Bytes().
WaveImage Mono16(const std::vector<int16_t>& samples) {
  WaveImage image;
  image.data = Samples16(samples);
  return image;
}

// Gives each test its own temporary directory, removed with its contents afterwards, so fixed
// names such as \"bad.wav\" cannot collide between tests running at the same time.
class WaveFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "/wave_reader_test_XXXXXX";
    // mkdtemp replaces the six X characters inside the buffer it is given, so it needs the
    // writable data() of a string, and the finished name is read back from that same string.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The stream is closed when the function returns, so the file is complete before a caller opens
  // it. Writing to a name that exists replaces the old content, which lets loops reuse one name
  // for their cases.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return path;
  }

  // Returns an empty string for a file that cannot be opened, so callers check the size or a
  // substring before relying on offsets.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs a shell command line built from this test's own paths.
  static std::string Run(const std::string& command) {
    std::string out;
    // Standard error is joined to the output, so a mere sox warning makes the result differ from
    // \"\" and fails the callers that expect silence. A failed popen or a non-zero exit status
    // also gives a non-empty text.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    const int status = pclose(pipe);
    if (status != 0) out = "command failed: " + command + "\n" + out;
    return out;
  }

  std::string dir_;
};

// Strict read of a byte image.
bool ReadImage(const std::string& bytes, WaveData* wave) {
  std::istringstream is(bytes);
  return wave->Read(is);
}

void ExpectSamples(const Matrix<float>& m,
                   const std::vector<std::vector<float>>& expected) {
  // The size checks are fatal so that the loops below cannot index outside the matrix, but they
  // leave only this helper, not the calling test. An empty expectation checks the row count alone;
  // callers that also care about columns test them separately.
  ASSERT_EQ(m.NumRows(), static_cast<int>(expected.size()));
  for (size_t c = 0; c < expected.size(); ++c) {
    ASSERT_EQ(m.NumCols(), static_cast<int>(expected[c].size()));
    for (size_t i = 0; i < expected[c].size(); ++i) {
      // Exact comparison is intended: the samples are integers stored as floats, and where a
      // 32-bit value does not fit a float the expected side was rounded by the same kind of
      // conversion.
      EXPECT_EQ(m(c, i), expected[c][i]) << "channel " << c << " sample " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Files written by sox read to the samples they were made from.

struct SoxCase {
  const char* name;
  const char* encoding;  // sox encoding of the raw input
  int bits;
  int channels;
  std::string raw;                          // interleaved input samples
  std::vector<std::vector<float>> samples;  // expected rows
};

// Builds one case for each pairing of 8, 16 and 32 bits with mono and stereo. Each case starts
// with one empty row per channel in samples, so indexing by channel is valid before the first
// push_back.
std::vector<SoxCase> SoxCases() {
  std::vector<SoxCase> cases;
  {
    SoxCase c{"mono16", "signed", 16, 1, "", {{}}};
    const std::vector<int16_t> s = {0, 1, -1, 300, -32768, 32767, 12345};
    c.raw = Samples16(s);
    for (int16_t v : s) c.samples[0].push_back(v);
    cases.push_back(c);
  }
  {
    SoxCase c{"stereo16", "signed", 16, 2, "", {{}, {}}};
    const std::vector<int16_t> s = {10, -10, 20, -20, 32767, -32768, 7, 8};
    c.raw = Samples16(s);
    // Undoes the interleaving: even positions belong to channel 0 and odd ones to channel 1, so
    // 10, -10, 20, -20 becomes the rows {10, 20} and {-10, -20}.
    for (size_t i = 0; i < s.size(); ++i) c.samples[i % 2].push_back(s[i]);
    cases.push_back(c);
  }
  {
    // Odd byte count: sox pads the data chunk and counts the pad byte.
    SoxCase c{"mono8", "unsigned", 8, 1, "", {{}}};
    const std::vector<uint8_t> s = {0, 1, 127, 128, 129, 255, 200};
    for (uint8_t v : s) {
      c.raw += static_cast<char>(v);
      // 8-bit WAVE samples are unsigned with silence at 128, so the stored bytes 0, 128 and 255
      // are expected as -128, 0 and 127.
      c.samples[0].push_back(static_cast<float>(v) - 128.0f);
    }
    cases.push_back(c);
  }
  {
    SoxCase c{"stereo8", "unsigned", 8, 2, "", {{}, {}}};
    const std::vector<uint8_t> s = {0, 255, 128, 100};
    for (size_t i = 0; i < s.size(); ++i) {
      c.raw += static_cast<char>(s[i]);
      c.samples[i % 2].push_back(static_cast<float>(s[i]) - 128.0f);
    }
    cases.push_back(c);
  }
  {
    SoxCase c{"mono32", "signed", 32, 1, "", {{}}};
    // These values need more than 16 bits but are exact in a float, whose 24-bit significand holds
    // integers up to 1 << 24 without loss.
    const std::vector<int32_t> s = {70000, -70000, 1 << 24, 3};
    for (int32_t v : s) {
      c.raw += Le32(static_cast<uint32_t>(v));
      c.samples[0].push_back(static_cast<float>(v));
    }
    cases.push_back(c);
  }
  {
    SoxCase c{"stereo32", "signed", 32, 2, "", {{}, {}}};
    // The extremes and -123456789 do not all fit a float: the latter becomes -123456792, since
    // neighbouring floats are 8 apart there, and the maximum becomes 2147483648. The test
    // therefore also fixes that the reader rounds as a plain conversion does.
    const std::vector<int32_t> s = {std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max(),
                                    65536 * 3 + 1, -123456789, 0, -1};
    for (size_t i = 0; i < s.size(); ++i) {
      c.raw += Le32(static_cast<uint32_t>(s[i]));
      c.samples[i % 2].push_back(static_cast<float>(s[i]));
    }
    cases.push_back(c);
  }
  return cases;
}

TEST_F(WaveFileTest, SoxPcmFilesReadToTheirSamplesWithBothReaders) {
  for (const SoxCase& c : SoxCases()) {
    SCOPED_TRACE(c.name);
    const std::string raw = WriteFile(std::string(c.name) + ".raw", c.raw);
    const std::string wav = Path(std::string(c.name) + ".wav");
    // The -D option turns dithering off, so sox adds no noise to the samples. The wavpcm type
    // keeps format tag 1, which the strict reader insists on; plain wav would give an extensible
    // header for 32-bit data.
    ASSERT_EQ(Run("sox -D -t raw -r 8000 -e " + std::string(c.encoding) +
                  " -b " + std::to_string(c.bits) + " -c " +
                  std::to_string(c.channels) + " '" + raw + "' -t wavpcm '" +
                  wav + "'"),
              "");

    WaveData strict;
    std::string log = Captured([&] {
      std::ifstream is(wav, std::ios::binary);
      EXPECT_TRUE(strict.Read(is));
    });
    EXPECT_EQ(log, "");
    ExpectSamples(strict.Data(), c.samples);
    EXPECT_EQ(strict.SampFreq(), 8000.0f);

    WaveData lenient;
    log = Captured([&] { lenient.ReadFromFile(wav); });
    EXPECT_EQ(log, "");
    ExpectSamples(lenient.Data(), c.samples);
    EXPECT_EQ(lenient.SampFreq(), 8000.0f);
  }
}

TEST_F(WaveFileTest, SoxFileWithAddedListChunkReadsAsBefore) {
  const std::vector<int16_t> s = {5, -6, 7, -8, 9};
  const std::string raw = WriteFile("in.raw", Samples16(s));
  const std::string wav = Path("in.wav");
  ASSERT_EQ(Run("sox -t raw -r 16000 -e signed -b 16 -c 1 '" + raw +
                "' -t wavpcm '" + wav + "'"),
            "");
  // sox writes no LIST chunk itself: splice one in after the format chunk
  // (at offset 36) and grow the RIFF size by its 8 + 26 bytes.
  std::string bytes = ReadFile(wav);
  // Confirms the plain 44-byte header before anything is spliced in at offset 36. If sox laid the
  // file out differently, the insertion would land inside another chunk.
  ASSERT_EQ(bytes.substr(36, 4), "data");
  // The payload of 26 is 4 for INFO, 4 for ISFT, 4 for the inner size and 14 of text. The explicit
  // length 14 keeps the two trailing NUL bytes, which a conversion from a C string would drop.
  const std::string list = "LIST" + Le32(26) + "INFOISFT" + Le32(14) +
                           std::string("made by test\0\0", 14);
  ASSERT_EQ(list.size(), 34u);
  bytes.insert(36, list);
  // Five samples make a file of 54 bytes; the 34 inserted bytes raise it to 88, so the new RIFF
  // size is 80. Left at 46, the size would no longer agree with the chunks, and the empty-log
  // checks below would be at risk.
  const uint32_t riff = static_cast<uint32_t>(bytes.size() - 8);
  bytes.replace(4, 4, Le32(riff));
  const std::string path = WriteFile("list.wav", bytes);

  WaveData wave;
  std::string log = Captured([&] { wave.ReadFromFile(path); });
  EXPECT_EQ(log, "");
  ExpectSamples(wave.Data(), {{5, -6, 7, -8, 9}});
  log = Captured([&] { EXPECT_TRUE(ReadImage(bytes, &wave)); });
  EXPECT_EQ(log, "");
  ExpectSamples(wave.Data(), {{5, -6, 7, -8, 9}});
}

TEST_F(WaveFileTest, SoxExtensiblePcmReadsLenientlyOnly) {
  // sox writes 32-bit integer PCM as WAVE_FORMAT_EXTENSIBLE (sub-format 1).
  const std::string raw = WriteFile("in.raw", Le32(100000) + Le32(static_cast<uint32_t>(-7)));
  const std::string wav = Path("ext.wav");
  ASSERT_EQ(Run("sox -t raw -r 16000 -e signed -b 32 -c 1 '" + raw +
                "' -t wav '" + wav + "'"),
            "");
  // Offset 20 is the format tag: 12 bytes of RIFF/WAVE plus the 8-byte header of the format chunk.
  // The check proves that sox really produced the extensible form, whose tag prints as 65534 in
  // the messages below.
  ASSERT_EQ(ReadFile(wav).substr(20, 2), Le16(0xFFFE));

  WaveData wave;
  std::string log = Captured([&] { wave.ReadFromFile(wav); });
  EXPECT_NE(log.find("audio file " + wav +
                     " WaveData: can read only PCM data, audio_format is not 1: 65534"),
            std::string::npos)
      << log;
  ExpectSamples(wave.Data(), {{100000, -7}});

  log = Captured([&] {
    std::ifstream is(wav, std::ios::binary);
    EXPECT_FALSE(wave.Read(is));
  });
  EXPECT_NE(log.find("WaveData: can read only PCM data, audio_format is not 1: 65534"),
            std::string::npos);
  // The same object held two samples from the lenient read, so zero rows here shows that the
  // strict refusal discards earlier content.
  EXPECT_EQ(wave.Data().NumRows(), 0);
}

TEST_F(WaveFileTest, FloatFilesAreRefusedByBothReaders) {
  const std::string raw = WriteFile("in.raw", Samples16({1000, -1000, 3}));
  struct Case {
    const char* name;
    const char* sox_args;  // output options
  };
  // sox writes float samples with format tag 3 (and a "fact" chunk).
  for (const Case& c : {Case{"mono.wav", "-e floating-point -b 32 -t wavpcm"},
                        Case{"three.wav", "-e floating-point -b 32 -c 3 -t wav"}}) {
    SCOPED_TRACE(c.name);
    const std::string wav = Path(c.name);
    // The input is the same 16-bit mono file in both cases; the options placed before the output
    // name make sox convert it to float, and to three channels in the second case.
    ASSERT_EQ(Run("sox -t raw -r 16000 -e signed -b 16 -c 1 '" + raw + "' " +
                  c.sox_args + " '" + wav + "'"),
              "");
    WaveData wave;
    std::string log = Captured([&] { wave.ReadFromFile(wav); });
    EXPECT_EQ(wave.Data().NumRows(), 0);
    EXPECT_EQ(wave.Data().NumCols(), 0);
    EXPECT_NE(log.find("audio file " + wav + " WaveData: sample format 3 is not "
                       "integer PCM"),
              std::string::npos)
        << log;
    log = Captured([&] {
      std::ifstream is(wav, std::ios::binary);
      EXPECT_FALSE(wave.Read(is));
    });
    EXPECT_EQ(wave.Data().NumRows(), 0);
    EXPECT_NE(log.find("audio_format is not 1: 3"), std::string::npos) << log;
  }
}

TEST_F(WaveFileTest, ExtensibleFloatAndMissingSubFormatAreRefused) {
  // cbSize 22, valid bits, channel mask, then the sub-format GUID.
  const std::string guid_tail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  struct Case {
    const char* name;
    std::string extra;
    const char* message;
  };
  // The first extra is 2 + 2 + 4 + 2 + 14 = 24 bytes, making a format chunk of 40, and the 22 it
  // declares counts what follows the size field itself. The second case stops after a size of 0,
  // so the chunk is 18 bytes long and there is nowhere to take a sub-format from.
  const Case cases[] = {
      {"float", Le16(22) + Le16(32) + Le32(4) + Le16(3) + guid_tail,
       " WaveData: sample format 3 is not integer PCM"},
      {"no sub-format", Le16(0), " WaveData: extensible format header has no sub-format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaveImage image;
    image.format_tag = 0xFFFE;
    image.bits = 32;
    image.format_extra = c.extra;
    image.data = Le32(1) + Le32(2);
    const std::string path = WriteFile("x.wav", image.Bytes());
    WaveData wave;
    const std::string log = Captured([&] { wave.ReadFromFile(path); });
    EXPECT_EQ(wave.Data().NumRows(), 0);
    EXPECT_NE(log.find("audio file " + path + c.message), std::string::npos) << log;
  }
}

// ---------------------------------------------------------------------------
// Chunk layout.

TEST(WaveReadTest, CanonicalMonoFileReadsOneSecond) {
  std::vector<int16_t> s(16000);
  // The cast wraps the growing value into 16 bits, so the samples sweep the whole range several
  // times: i = 1696 gives 32752 and i = 1697 gives 32789, stored as -32747.
  for (int i = 0; i < 16000; ++i) s[i] = static_cast<int16_t>(i * 37 - 30000);
  const std::string bytes = Mono16(s).Bytes();
  // 44 header bytes plus 16000 samples of 2 bytes; the RIFF size checked next is 8 less. These two
  // checks test the image builder before the reader is tested with it.
  ASSERT_EQ(bytes.size(), 32044u);
  ASSERT_EQ(bytes.substr(4, 4), Le32(32036));
  WaveData wave;
  EXPECT_TRUE(ReadImage(bytes, &wave));
  ASSERT_EQ(wave.Data().NumRows(), 1);
  ASSERT_EQ(wave.Data().NumCols(), 16000);
  // Fatal on purpose: a wrong offset would otherwise print up to 16000 failures.
  for (int i = 0; i < 16000; ++i) ASSERT_EQ(wave.Data()(0, i), s[i]);
  EXPECT_EQ(wave.SampFreq(), 16000.0f);
  EXPECT_EQ(wave.Duration(), 1.0f);
}

// Layouts that read to the same samples without any message.
TEST(WaveReadTest, SkippedChunksAndPadBytesReadCleanly) {
  struct Case {
    const char* name;
    std::function<void(WaveImage*)> change;
  };
  const Case cases[] = {
      {"format chunk of 18", [](WaveImage* w) { w->format_extra = Le16(0); }},
      {"LIST of 26", [](WaveImage* w) {
         w->before_data.push_back({"LIST", std::string(26, 'x'), true});
       }},
      {"odd LIST with its pad byte", [](WaveImage* w) {
         // The 25-byte payload is followed by a zero byte that its size does not count. The reader
         // must swallow that byte, or the next tag would be read one byte early.
         w->before_data.push_back({"LIST", std::string(25, 'x'), true});
       }},
      {"odd LIST without a pad byte", [](WaveImage* w) {
         // Here the byte after the payload is the 'd' of \"data\". Since it is not zero it has to
         // be taken as the start of the next tag, although RIFF asks for a pad.
         w->before_data.push_back({"LIST", std::string(25, 'x'), false});
       }},
      {"several kinds in a row", [](WaveImage* w) {
         w->before_data.push_back({"fact", Le32(3), true});
         w->before_data.push_back({"bext", std::string(3, 'b'), true});
         w->before_data.push_back({"iXML", "<x/>", true});
         w->before_data.push_back({"INFO", std::string(1, 'i'), true});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaveImage image = Mono16({3, -4, 5});
    c.change(&image);
    WaveData wave;
    const std::string log = Captured([&] { EXPECT_TRUE(ReadImage(image.Bytes(), &wave)); });
    // Silence also covers the reader's own tally against the RIFF size. That size includes a pad
    // byte when one was written and leaves it out when not, so the tally has to count pads only
    // where they were really found.
    EXPECT_EQ(log, "");
    ExpectSamples(wave.Data(), {{3, -4, 5}});
  }
}

TEST(WaveReadTest, VerboseLinesNameSkippedChunksAtLevelThree) {
  WaveImage image = Mono16({1});
  image.before_data.push_back({"LIST", std::string(26, 'x'), true});
  // FLAGS_v is global to the process. It is restored right after the read, because verbose lines
  // left on would break the later tests that expect an empty log.
  const int old_v = FLAGS_v;
  FLAGS_v = 3;
  WaveData wave;
  const std::string log = Captured([&] { ReadImage(image.Bytes(), &wave); });
  FLAGS_v = old_v;
  // 72 is the RIFF size: 36 bytes of fixed fields, 34 for the LIST chunk with its header, and 2
  // for the single sample.
  EXPECT_NE(log.find("expected chunk_size = 72"), std::string::npos) << log;
  EXPECT_NE(log.find("skip subchunk = LIST, size = 26"), std::string::npos) << log;
}

TEST(WaveReadTest, ChunkAfterDataKeepsSamplesAndWarns) {
  WaveImage image = Mono16({11, 12});
  image.after_data = "LIST" + Le32(4) + "abcd";
  WaveData wave;
  const std::string log = Captured([&] { EXPECT_TRUE(ReadImage(image.Bytes(), &wave)); });
  // The RIFF size is 36 + 4 of samples + 12 for the trailing LIST chunk = 52, while the reader
  // stops after the data at 40. It is only a warning, so the strict read still succeeds.
  EXPECT_NE(log.find("Expected 52 bytes in RIFF chunk, but got 40 (do not support "
                     "reading multiple data chunks)."),
            std::string::npos)
      << log;
  EXPECT_EQ(CountLines(log, 'W'), 1);
  ExpectSamples(wave.Data(), {{11, 12}});
}

TEST(WaveReadTest, ReadStopsAtTheEndOfItsImage) {
  // Two images back to back, the first with an odd (padded) data chunk.
  WaveImage first;
  first.bits = 8;
  // With the midpoint at 128, the bytes 0x80, 0x81 and 0x7f are 0, 1 and -1. Three bytes force a
  // pad, which the first read must consume so that the second one starts exactly at the next
  // \"RIFF\".
  first.data = std::string("\x80\x81\x7f", 3);
  const WaveImage second = Mono16({-2, 2});
  std::istringstream is(first.Bytes() + second.Bytes());
  WaveData wave;
  const std::string log = Captured([&] {
    EXPECT_TRUE(wave.Read(is));
    ExpectSamples(wave.Data(), {{0, 1, -1}});
    EXPECT_TRUE(wave.Read(is));
    ExpectSamples(wave.Data(), {{-2, 2}});
  });
  EXPECT_EQ(log, "");
}

// ---------------------------------------------------------------------------
// Malformed images: the strict reader fails with the message and an empty
// matrix.

struct BadCase {
  // One malformed image with log fragments that must all appear, in whatever order. The bytes come
  // from a function, so an image is built only when its case runs.
  const char* name;
  std::function<std::string()> bytes;
  std::vector<std::string> messages;
};

std::string Image(const std::function<void(WaveImage*)>& change) {
  // The base is a valid 50-byte file, so whatever a reader reports comes from the change applied
  // to it.
  WaveImage image = Mono16({1, 2, 3});
  change(&image);
  return image.Bytes();
}

TEST(WaveReadTest, MalformedHeadersFailTheStrictReader) {
  // Each case breaks one thing in the valid image, roughly in the order a reader meets the fields.
  // The cut at 30 bytes, for example, falls in the middle of the byte rate, which occupies offsets
  // 28 to 31.
  const BadCase cases[] = {
      {"empty", [] { return std::string(); },
       {"WaveData: expected RIFF, failed to read anything"}},
      {"RIFX", [] { return "RIFX" + Image([](WaveImage*) {}).substr(4); },
       {"WaveData: expected RIFF, got RIFX"}},
      {"not WAVE", [] {
         std::string b = Image([](WaveImage*) {});
         return b.replace(8, 4, "AVI ");
       },
       {"WaveData: expected WAVE, got AVI "}},
      {"no fmt", [] {
         std::string b = Image([](WaveImage*) {});
         return b.replace(12, 4, "junk");
       },
       {"WaveData: expected fmt , got junk"}},
      {"cut in the format fields", [] { return Image([](WaveImage*) {}).substr(0, 30); },
       {"WaveData: unexpected end of file."}},
      {"format size 14", [] { return Image([](WaveImage* w) { w->format_size = 14; }); },
       {"WaveData: expect PCM format data to have fmt chunk of at least size 16."}},
      {"format tag 6", [] { return Image([](WaveImage* w) { w->format_tag = 6; }); },
       {"WaveData: can read only PCM data, audio_format is not 1: 6"}},
      {"no channels", [] { return Image([](WaveImage* w) { w->channels = 0; }); },
       {"WaveData: no channels present"}},
      {"24 bits", [] { return Image([](WaveImage* w) { w->bits = 24; }); },
       {"WaveData: bits_per_sample is 24"}},
      {"byte rate", [] { return Image([](WaveImage* w) { w->byte_rate = 1; }); },
       {"Unexpected byte rate 1 vs. 16000 * 2 * 1"}},
      {"block align", [] { return Image([](WaveImage* w) { w->block_align = 4; }); },
       {"Unexpected block_align: 4 vs. 1 * 2"}},
      {"unknown chunk", [] {
         return Image([](WaveImage* w) { w->before_data.push_back({"junk", "ab", true}); });
       },
       {"meet unhandled subchunk = junk", "]  WaveData: expected data chunk, got instead junk"}},
      {"odd LIST read as the tag after it", [] {
         // A pad byte that is not 0 is data of the next chunk, not a pad.
         std::string b = Image([](WaveImage* w) {
           w->before_data.push_back({"LIST", std::string(25, 'x'), false});
         });
         // Offset 36 + 8 + 25 = 69 is the first byte after the LIST payload. With Z put there the
         // next four bytes are \"Zdat\", which shows that a non-zero byte is not skipped as
         // padding.
         return b.insert(36 + 8 + 25, "Z");
       },
       {"meet unhandled subchunk = Zdat"}},
      {"odd data size", [] { return Image([](WaveImage* w) { w->data = "abc"; }); },
       {"WaveData: data chunk size has unexpected length 3; block-align = 2"}},
      {"no data", [] { return Image([](WaveImage* w) { w->data.clear(); }); },
       {"WaveData: the file holds no samples (its data chunk is empty)"}},
      {"truncated data", [] {
         const std::string b = Image([](WaveImage*) {});
         // Removes 3 of the 6 sample bytes but keeps both declared sizes, which is what a file cut
         // off during copying looks like.
         return b.substr(0, b.size() - 3);
       },
       {"WaveData: failed to read data chunk.",
        "This happens when truncating wav but do not change the chunk_size in RIFF"}},
      {"huge data size on a short stream", [] {
         return Image([](WaveImage* w) { w->data_size = 0xFFFFFFF0u; });
       },
       {"WaveData: failed to read data chunk."}},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    WaveData wave;
    std::string log = Captured([&] { EXPECT_FALSE(ReadImage(c.bytes(), &wave)); });
    for (const std::string& m : c.messages) {
      EXPECT_NE(log.find(m), std::string::npos) << "missing: " << m << "\n" << log;
    }
    EXPECT_GE(CountLines(log, 'E'), 1) << log;
    EXPECT_EQ(wave.Data().NumRows(), 0);
    EXPECT_EQ(wave.Data().NumCols(), 0);
  }
}

TEST(WaveReadTest, FailedReadEmptiesAnEarlierWave) {
  WaveData wave;
  ASSERT_TRUE(ReadImage(Mono16({1, 2}).Bytes(), &wave));
  // Four bytes satisfy the tag check and then run out at the size field. Captured is used here
  // only to keep the expected error out of the test output.
  Captured([&] { EXPECT_FALSE(ReadImage("RIFF", &wave)); });
  EXPECT_EQ(wave.Data().NumRows(), 0);
  // A failed read empties the matrix but keeps the earlier rate when it fails before reaching that
  // field. Callers must therefore judge a read by its result or the matrix, not by SampFreq();
  // Clear() resets both.
  EXPECT_EQ(wave.SampFreq(), 16000.0f);
  wave.Clear();
  EXPECT_EQ(wave.SampFreq(), 0.0f);
}

// ---------------------------------------------------------------------------
// The lenient reader: messages with the file's name, and what it still reads.

struct LenientCase {
  const char* name;
  std::function<std::string()> bytes;
  std::vector<std::string> messages;  // "@" stands for "audio file <path>"
  std::vector<std::vector<float>> samples;
};

TEST_F(WaveFileTest, LenientReaderReportsAndGoesOnWhereItCan) {
  // A case with samples is one the lenient reader recovers from; an empty list means it gives up
  // with a 0 x 0 matrix. With the format size of 14, the 16 bytes of fields are still read, but
  // the tally takes the declared 14 and ends at 40 instead of 42.
  const LenientCase cases[] = {
      {"RIFX", [] { return "RIFX" + Image([](WaveImage*) {}).substr(4); },
       {"WaveData: expected RIFF, got RIFX"}, {{1, 2, 3}}},
      {"byte rate", [] { return Image([](WaveImage* w) { w->byte_rate = 7; }); },
       {"@ Unexpected byte rate 7 vs. 16000 * 2 * 1"}, {{1, 2, 3}}},
      {"format size 14", [] { return Image([](WaveImage* w) { w->format_size = 14; }); },
       {"@ WaveData: expect PCM format data to have fmt chunk of at least size 16.",
        "@ Expected 42 bytes in RIFF chunk, but got 40 This happens"},
       {{1, 2, 3}}},
      {"format tag 3", [] { return Image([](WaveImage* w) { w->format_tag = 3; }); },
       {"@ WaveData: can read only PCM data, audio_format is not 1: 3",
        "@ WaveData: sample format 3 is not integer PCM"},
       {}},
      {"unknown chunk", [] {
         return Image([](WaveImage* w) { w->before_data.push_back({"junk", "ab", true}); });
       },
       {"meet unhandled subchunk = junk", "@ WaveData: expected data chunk, got instead junk"},
       {}},
      {"block align 0", [] { return Image([](WaveImage* w) { w->block_align = 0; }); },
       {"@ Unexpected block_align: 0 vs. 1 * 2", "block_align is 0"}, {}},
      {"block align too small", [] {
         // Two channels of 16 bits need 4 bytes per frame. An align of 2 is smaller than that, so
         // no frame can be decoded and the result is empty, unlike a wrong byte rate, which is
         // only reported.
         return Image([](WaveImage* w) { w->channels = 2; w->block_align = 2; });
       },
       {"@ Unexpected block_align: 2 vs. 2 * 2"}, {}},
      {"odd data size", [] { return Image([](WaveImage* w) { w->data = Samples16({9}) + "x"; }); },
       {"@ WaveData: data chunk size has unexpected length 3; block-align = 2"}, {{9}}},
      {"no data", [] { return Image([](WaveImage* w) { w->data.clear(); }); },
       {"@ WaveData: the file holds no samples (its data chunk is empty)"}, {}},
      {"24 bits", [] {
         // Six bytes are two whole 3-byte frames and the computed block align agrees, so the
         // sample width is the only thing wrong.
         return Image([](WaveImage* w) { w->bits = 24; w->data = std::string(6, '\x01'); });
       },
       {"@ WaveData: bits_per_sample is 24"}, {}},
      {"chunk after data", [] {
         // An empty LIST chunk still has its 8-byte header: 36 + 6 + 8 = 50 declared against 42
         // read.
         return Image([](WaveImage* w) { w->after_data = "LIST" + Le32(0); });
       },
       {"@ Expected 50 bytes in RIFF chunk, but got 42 This happens when there are "
        "other chunksafter the first data chunk."},
       {{1, 2, 3}}},
      {"truncated data", [] {
         // The last sample loses its high byte: only the whole frames the
         // file holds are read, nothing is made up for the cut one.
         const std::string b = Image([](WaveImage* w) {
           // The sample 0x0102 is stored as 02 01, so dropping the final byte leaves 5 data bytes:
           // two whole frames and half of a third.
           w->data = Samples16({300, -2, 0x0102});
         });
         return b.substr(0, b.size() - 1);
       },
       {"@ WaveData: failed to read data chunk.",
        "] This happens when truncating wav but do not change the chunk_size in RIFF"},
       {{300, -2}}},
      {"truncated by whole frames", [] {
         // A data size beyond the end of the file: no zeros for the frames
         // it does not hold.
         WaveImage w = Mono16({4, 5});
         // Declares five samples while the file holds two.
         w.data_size = 10;
         return w.Bytes();
       },
       {"@ WaveData: failed to read data chunk.",
        "] This happens when truncating wav but do not change the chunk_size in RIFF"},
       {{4, 5}}},
  };
  for (const LenientCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile("bad.wav", c.bytes());
    WaveData wave;
    const std::string log = Captured([&] { wave.ReadFromFile(path); });
    // Taken by value because the marker is replaced by the path, which is not known when the table
    // is built.
    for (std::string m : c.messages) {
      if (m[0] == '@') m = "audio file " + path + m.substr(1);
      EXPECT_NE(log.find(m), std::string::npos) << "missing: " << m << "\n" << log;
    }
    if (c.samples.empty()) {
      EXPECT_EQ(wave.Data().NumRows(), 0);
      EXPECT_EQ(wave.Data().NumCols(), 0);
    } else {
      ExpectSamples(wave.Data(), c.samples);
    }
  }
}

// A header whose data size promises far more than the file (or pipe) holds
// gives the whole frames that are there, with the two truncation errors;
// nothing of the claimed size is allocated or zero-filled.
TEST_F(WaveFileTest, DataSizeBeyondTheEndGivesTheFramesThatAreThere) {
  struct Case {
    const char* name;
    uint16_t channels;
    uint32_t data_size;
    std::vector<int16_t> samples;  // interleaved
    std::vector<std::vector<float>> expected;
  };
  const Case cases[] = {
      {"mono, 64 MiB claimed", 1, 64u << 20, {7, -8, 9}, {{7, -8, 9}}},
      {"mono, 4 GiB claimed", 1, 0xFFFFFFF0u, {7, -8, 9}, {{7, -8, 9}}},
      {"stereo, 4 GiB claimed, last frame cut", 2, 0xFFFFFFFCu,
       {1, -1, 2, -2, 3}, {{1, 2}, {-1, -2}}},
  };
  // Both sources are needed: the remaining length of a regular file can be found in advance, while
  // a pipe reveals its end only when the data run out.
  for (const bool pipe : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pipe ? " (pipe)" : " (file)"));
      WaveImage image;
      image.channels = c.channels;
      image.data = Samples16(c.samples);
      // The claimed size replaces only the number in the data header. In the stereo case 10 bytes
      // follow, which are two 4-byte frames and one sample left over, so the 3 must not appear in
      // the result.
      image.data_size = c.data_size;
      const std::string bytes = image.Bytes();
      std::string path;
      std::thread writer;
      if (pipe) {
        // A named pipe: the reader cannot know how much is left.
        path = Path("claim.fifo");
        // This fatal check comes before the thread is started. Returning from the test with a
        // joinable std::thread would end the whole process.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        // Opening a named pipe blocks until the other end is opened as well, so writing has to
        // happen on a second thread while the reader opens the path here.
        writer = std::thread([path, bytes] {
          std::ofstream out(path, std::ios::binary);
          out << bytes;
        });
      } else {
        path = WriteFile("claim.wav", bytes);
      }
      WaveData wave;
      const std::string log = Captured([&] { wave.ReadFromFile(path); });
      if (writer.joinable()) writer.join();
      // The path is reused by the next case, where mkfifo would fail if the name still existed.
      // The writer has been joined by then, so nothing is using the pipe.
      std::filesystem::remove(path);
      const std::string where = "audio file " + path;
      EXPECT_NE(log.find(where + " WaveData: failed to read data chunk."),
                std::string::npos) << log;
      EXPECT_NE(log.find("] This happens when truncating wav but do not change "
                         "the chunk_size in RIFF"),
                std::string::npos) << log;
      EXPECT_EQ(wave.SampFreq(), 16000.0f);
      ExpectSamples(wave.Data(), c.expected);
    }
  }
}

// Reads `path` leniently with the address space capped 64 MiB above what the
// process maps and the log going to `log_path` (at most 1 MiB of it), then
// writes that log and a summary line "read: <ERROR lines> errors, <rows> x
// <cols>" to stderr and exits with 0. Runs in a death test's child, whose
// stderr the test framework already captures.
void ReadLenientlyWithCappedMemory(const std::string& path,
                                   const std::string& log_path) {
  // Exit codes 2 and 3 mark a setup that failed, so they are not mistaken for a result of the
  // reader: the caller accepts only 0. The cap goes on before the read, so that a matrix sized
  // from the header's claims cannot be allocated.
  if (!zelvar::CapAddressSpaceAbove(size_t{64} << 20)) std::exit(2);
  struct rlimit file_limit;
  // Writing a file past this limit raises SIGXFSZ, which ends the process by default. A reader
  // that logged without bound would thus fail the exit check instead of filling the disk.
  file_limit.rlim_cur = file_limit.rlim_max = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &file_limit);
  std::fflush(stderr);
  // Descriptor 2 itself is redirected, after a flush, and a duplicate is kept so that the summary
  // can still reach the stream the death test watches. The second flush, before the restore, keeps
  // late log text in the file.
  const int saved = dup(2);
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (saved < 0 || log_fd < 0 || dup2(log_fd, 2) < 0) std::exit(3);
  WaveData wave;
  wave.ReadFromFile(path);
  std::fflush(stderr);
  dup2(saved, 2);
  std::ifstream in(log_path, std::ios::binary);
  const std::string log(std::istreambuf_iterator<char>(in), {});
  // The log goes out first and the summary last, an order the caller's pattern depends on.
  std::fprintf(stderr, "%sread: %d errors, %d x %d\n", log.c_str(),
               CountLines(log, 'E'), wave.Data().NumRows(), wave.Data().NumCols());
  std::exit(0);
}

// A sample width the reader cannot decode, or a block align below the frame
// size, is refused before the data are read: one ERROR for each field that is
// wrong and an empty matrix, however many channels the header claims. (With
// 65535 channels of 0-bit samples the frame size is 0 and passed the block
// align guard, so 150 data bytes became 65535 x 150 zeros with one ERROR line
// each, and 8 KB of data a 2 GiB matrix.)
TEST_F(WaveFileTest, UndecodableFramesAreRefusedBeforeAnythingIsAllocated) {
  struct Case {
    const char* name;
    uint16_t channels;
    uint16_t bits;
    uint16_t block_align;
    size_t data_bytes;
    std::vector<std::string> messages;  // "@" stands for "audio file <path>"
  };
  // The align of 1 makes each data byte a frame of its own, which is the costliest reading of the
  // header: 8192 bytes at 65535 channels would ask for about 2 GiB of floats, far above the 64 MiB
  // cap. In the 24-bit case the align of 6 is right, so only the width is reported.
  const Case cases[] = {
      {"0-bit samples, 194-byte file", 65535, 0, 1, 150,
       {"@ WaveData: bits_per_sample is 0", "@ Unexpected block_align: 1 vs. 65535 * 0"}},
      {"0-bit samples, 8 KB of data", 65535, 0, 1, 8192,
       {"@ WaveData: bits_per_sample is 0", "@ Unexpected block_align: 1 vs. 65535 * 0"}},
      {"4-bit samples", 65535, 4, 1, 8192,
       {"@ WaveData: bits_per_sample is 4", "@ Unexpected block_align: 1 vs. 65535 * 0"}},
      {"24-bit samples, consistent block align", 2, 24, 6, 8190,
       {"@ WaveData: bits_per_sample is 24"}},
      {"8-bit samples, block align below the frame", 65535, 8, 1, 8192,
       {"@ Unexpected block_align: 1 vs. 65535 * 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaveImage image;
    image.channels = c.channels;
    image.bits = c.bits;
    image.block_align = c.block_align;
    image.data = std::string(c.data_bytes, '\x11');
    const std::string path = WriteFile("narrow.wav", image.Bytes());
    if (c.data_bytes == 150) {
      ASSERT_EQ(image.Bytes().size(), 194u);
    }
    // The parts are joined with \".*\", so the messages must come in the listed order, the bit
    // width before the block align, followed by the summary. As the summary counts one error for
    // each listed message, an extra ERROR line fails the match too.
    std::string pattern;
    for (std::string m : c.messages) {
      if (m[0] == '@') m = "audio file " + path + m.substr(1);
      pattern += QuoteRegex(m) + ".*";
    }
    pattern += "read: " + std::to_string(c.messages.size()) + " errors, 0 x 0";
    EXPECT_EXIT(ReadLenientlyWithCappedMemory(path, Path("read.log")),
                testing::ExitedWithCode(0), pattern);
  }
}

TEST_F(WaveFileTest, MissingFileLeavesRateAndEmptyMatrix) {
  WaveData wave;
  ASSERT_TRUE(ReadImage(Mono16({1}).Bytes(), &wave));
  const std::string path = Path("absent.wav");
  const std::string log = Captured([&] { wave.ReadFromFile(path); });
  EXPECT_NE(log.find("audio file " + path + " not exist"), std::string::npos) << log;
  EXPECT_EQ(wave.Data().NumRows(), 0);
  // The rate is still that of the wave read before, so it says nothing about whether the file was
  // found.
  EXPECT_EQ(wave.SampFreq(), 16000.0f);
}

// The strict read of a path tells what kind of file failed: missing,
// unopenable, empty, not a wave at all, or a wave the reader refuses, with
// the reader's reason in the same words (the reader logs it too).
TEST_F(WaveFileTest, StrictFileReadSaysWhyAFileIsNotRead) {
  // A 50-byte wave with three samples. It serves as the earlier content of each wave, as the
  // source of the cut file, and as the readable case at the end.
  const std::string good = Mono16({5, -6, 7}).Bytes();
  const std::string plain = WriteFile("plain.txt", "x");
  const std::string fifo = Path("text.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // An empty reader_line means that the problem is found before the reader runs, so nothing may be
  // logged. A name of 304 characters exceeds the usual limit of 255 bytes and so gives the
  // system's own reason. The pipe case has no file kind to report: its first four bytes, \"not \",
  // are already consumed by the reader and appear in the message.
  const struct {
    const char* name;
    std::string path;
    std::string problem;
    std::string reader_line;  // the reader's own reason, logged before
  } cases[] = {
      {"missing", Path("absent.wav"), "does not exist", ""},
      {"under a plain file", plain + "/a.wav", "does not exist", ""},
      {"empty name", "", "does not exist", ""},
      {"directory", dir_, "is a directory", ""},
      {"name too long", Path(std::string(300, 'a') + ".wav"),
       "cannot be opened (File name too long)", ""},
      {"empty", WriteFile("empty.wav", ""), "is empty", ""},
      {"text", WriteFile("text.wav", "not a wave, just some text"),
       "is not a wave file (it does not begin with a RIFF/WAVE header)", ""},
      {"RIFF of another kind", WriteFile("movie.avi",
                 std::string("RIFF\x04\0\0\0AVI ", 12)),
       "is not a wave file (it does not begin with a RIFF/WAVE header)", ""},
      {"cut short", WriteFile("cut.wav", good.substr(0, good.size() - 2)),
       "is a wave the reader refuses: WaveData: failed to read data chunk",
       "WaveData: failed to read data chunk."},
      {"float samples",
       WriteFile("float.wav", Image([](WaveImage* w) { w->format_tag = 3; })),
       "is a wave the reader refuses: WaveData: can read only PCM data, "
       "audio_format is not 1: 3",
       "WaveData: can read only PCM data, audio_format is not 1: 3"},
      {"header only", WriteFile("header.wav", Mono16({}).Bytes()),
       "is a wave the reader refuses: WaveData: the file holds no samples "
       "(its data chunk is empty)",
       "WaveData: the file holds no samples (its data chunk is empty)"},
      {"text through a pipe", fifo,
       "was not read as a wave: WaveData: expected RIFF, got not ",
       "WaveData: expected RIFF, got "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread writer;
    if (c.path == fifo) {
      writer = std::thread([&fifo] {
        std::ofstream out(fifo, std::ios::binary);
        out << "not a wave, just some text";
      });
    }
    WaveData wave;
    // Filled with a good wave first, so that the check for zero rows below proves the failure
    // emptied it. Likewise problem and read start with values that a correct call must overwrite.
    ASSERT_TRUE(ReadImage(good, &wave));
    std::string problem = "unset";
    bool read = true;
    const std::string log =
        Captured([&] { read = ReadWaveFile(c.path, &wave, &problem); });
    if (writer.joinable()) writer.join();
    EXPECT_FALSE(read);
    EXPECT_EQ(problem, c.problem);
    EXPECT_EQ(wave.Data().NumRows(), 0);
    if (c.reader_line.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.reader_line), std::string::npos) << log;
    }
  }
  // A wave is read with its samples and no problem, from a file and from a
  // pipe.
  const std::string wave_path = WriteFile("good.wav", good);
  // The same pipe is opened again with a new writer; the earlier one was joined and its data ended
  // with that use.
  for (const std::string& path : {wave_path, fifo}) {
    SCOPED_TRACE(path);
    std::thread writer;
    if (path == fifo) {
      writer = std::thread([&fifo, &good] {
        std::ofstream out(fifo, std::ios::binary);
        out << good;
      });
    }
    WaveData wave;
    std::string problem = "unset";
    EXPECT_TRUE(ReadWaveFile(path, &wave, &problem));
    if (writer.joinable()) writer.join();
    // The text was \"unset\" before the call, so a success has to clear it rather than leave it
    // alone.
    EXPECT_EQ(problem, "");
    EXPECT_EQ(wave.SampFreq(), 16000.0f);
    ExpectSamples(wave.Data(), {{5, -6, 7}});
  }
}

// ---------------------------------------------------------------------------
// Writing.

Matrix<float> MakeMatrix(const std::vector<std::vector<float>>& rows) {
  Matrix<float> m;
  // The width is taken from the first row, so all rows must be at least that short and in practice
  // equally long; a longer one would be written outside the matrix. No rows give a 0 x 0 matrix.
  m.Resize(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) m(r, c) = rows[r][c];
  }
  return m;
}

WaveData WaveOf(const std::vector<std::vector<float>>& rows, float rate) {
  return WaveData(rate, MakeMatrix(rows));
}

TEST_F(WaveFileTest, WrittenFileIsAcceptedBySoxAndReadsBackIdentical) {
  const std::vector<std::vector<float>> rows = {{0, 1, -1, 32767, -32768, 1234},
                                                {-5, 5, 100, -100, 0, 32000}};
  const WaveData wave = WaveOf(rows, 22050);
  const std::string path = Path("out.wav");
  {
    // The inner scope closes the file before its bytes are read back and before sox opens it;
    // otherwise part of the output could still be buffered.
    std::ofstream os(path, std::ios::binary);
    const std::string log = Captured([&] { wave.Write(os); });
    EXPECT_EQ(log, "");
  }
  const std::string bytes = ReadFile(path);
  // Two channels of six samples at 2 bytes each add 24 bytes to the 44-byte header.
  ASSERT_EQ(bytes.size(), 44u + 24u);
  EXPECT_EQ(Run("soxi -r '" + path + "'"), "22050\n");
  EXPECT_EQ(Run("soxi -c '" + path + "'"), "2\n");
  EXPECT_EQ(Run("soxi -s '" + path + "'"), "6\n");
  EXPECT_EQ(Run("soxi -b '" + path + "'"), "16\n");
  // sox's own decoding of the samples, as raw interleaved 16-bit.
  const std::string raw = Path("out.raw");
  ASSERT_EQ(Run("sox '" + path + "' -t raw -e signed -b 16 '" + raw + "'"), "");
  // Sox's output alternates the channels, so the first frame is 0, -5 and the second 1, 5.
  // Checking against sox as well as the project's own reader catches a mistake shared by Write and
  // Read.
  EXPECT_EQ(ReadFile(raw), Samples16({0, -5, 1, 5, -1, 100, 32767, -100, -32768, 0,
                                      1234, 32000}));

  WaveData back;
  const std::string log = Captured([&] { EXPECT_TRUE(ReadImage(bytes, &back)); });
  EXPECT_EQ(log, "");
  ExpectSamples(back.Data(), rows);
  EXPECT_EQ(back.SampFreq(), 22050.0f);
}

TEST(WaveWriteTest, HeaderFieldsAndClampedSamples) {
  // Samples are truncated toward zero; those outside 16 bits are clamped
  // (NaN gives 0), with one error line each.
  const WaveData wave = WaveOf(
      {{1.9f, -1.9f, 40000.0f, -40000.0f, 32767.9f, -32768.9f,
        std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}},
      8000.7f);
  std::ostringstream os;
  const std::string log = Captured([&] { wave.Write(os); });
  // The four are 40000, -40000, NaN and infinity. The values 32767.9 and -32768.9 are not among
  // them, because truncation brings them to the limits 32767 and -32768 themselves.
  EXPECT_EQ(CountLines(log, 'E'), 4) << log;
  EXPECT_NE(log.find("Wave file is out of range for 16-bit."), std::string::npos);
  const std::string expected =
      "RIFF" + Le32(36 + 16) + "WAVE" + "fmt " + Le32(16) + Le16(1) + Le16(1) +
      Le32(8000) + Le32(16000) + Le16(2) + Le16(16) + "data" + Le32(16) +
      Samples16({1, -1, 32767, -32768, 32767, -32768, 0, 32767});
  EXPECT_EQ(os.str(), expected);
}

TEST(WaveWriteTest, EmptyMatrixWritesAZeroHeaderAndAnError) {
  const WaveData wave;
  std::ostringstream os;
  const std::string log = Captured([&] { wave.Write(os); });
  EXPECT_NE(log.find("Error: attempting to write empty WAVE file"), std::string::npos);
  // The header is still 44 bytes long. Channels, rate, byte rate and block align are 0, while the
  // format tag 1 and the 16 bits are fixed and do not depend on the matrix.
  EXPECT_EQ(os.str(), "RIFF" + Le32(36) + "WAVE" + "fmt " + Le32(16) + Le16(1) +
                          Le16(0) + Le32(0) + Le32(0) + Le16(0) + Le16(16) +
                          "data" + Le32(0));
}

TEST(WaveWriteTest, FailedStreamIsReported) {
  const WaveData wave = WaveOf({{1, 2}}, 16000);
  std::ostringstream os;
  // The stream is bad before the first byte, so both error messages are expected from one Write,
  // and the holder must turn the same state into a false result.
  os.setstate(std::ios::badbit);
  const std::string log = Captured([&] { wave.Write(os); });
  EXPECT_NE(log.find("WaveData: error writing to stream."), std::string::npos);
  EXPECT_NE(log.find("Error writing wave data to stream."), std::string::npos);
  EXPECT_FALSE(WaveHolder::Write(os, true, wave));
}

// ---------------------------------------------------------------------------
// The table holder.

TEST(WaveHolderTest, WritesAndReadsValuesBackToBack) {
  const WaveData a = WaveOf({{1, -1, 2}}, 8000);
  const WaveData b = WaveOf({{7, 8}, {-7, -8}}, 16000);
  // One stream for writing and reading: the values follow each other with no separator, so the
  // second Read works only if the first stops exactly at the end of its image. The differing
  // channel counts and rates show that nothing carries over.
  std::stringstream archive;
  EXPECT_TRUE(WaveHolder::Write(archive, true, a));
  EXPECT_TRUE(WaveHolder::Write(archive, true, b));
  EXPECT_EQ(archive.str().substr(0, 4), "RIFF");  // no binary marker

  WaveHolder holder;
  EXPECT_TRUE(holder.Read(archive));
  ExpectSamples(holder.Value().Data(), {{1, -1, 2}});
  EXPECT_EQ(holder.Value().SampFreq(), 8000.0f);
  EXPECT_TRUE(holder.Read(archive));
  ExpectSamples(holder.Value().Data(), {{7, 8}, {-7, -8}});
  // Both values are consumed by now, so a read at the end of the stream has to fail instead of
  // returning the last value again.
  Captured([&] { EXPECT_FALSE(holder.Read(archive)); });
}

TEST(WaveHolderDeathTest, TextModeEndsTheProcess) {
  const WaveData wave = WaveOf({{1}}, 16000);
  std::ostringstream os;
  // The call runs in a child process, since it ends with exit code 1; the test process itself goes
  // on.
  EXPECT_EXIT(WaveHolder::Write(os, false, wave), testing::ExitedWithCode(1),
              "Wave data can only be written in binary mode.");
}

}  // namespace
}  // namespace kaldi
