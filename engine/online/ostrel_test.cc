#include "engine/online/ostrel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags_usage_for_test.h"
#include "engine/online/recognizer_params.pb.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"
#include "util/wave_reader.h"

namespace zelvar {
namespace {

using zelvar::demo::DemoDir;

kaldi::Matrix<float> WaveSamples(const std::string& path) {
  std::ifstream is(path, std::ios::in | std::ios::binary);
  kaldi::WaveData wave;
  EXPECT_TRUE(wave.Read(is)) << path;
  return wave.Data();
}

// The demo sample cut in the middle of its data chunk, its header left as it
// was (written once per test program).
std::string CutSample() {
  static const std::string path = [] {
    const std::string sample = DemoDir() + "/sample.wav";
    const std::string cut = testing::TempDir() + "/ostrel_cut_sample.wav";
    std::filesystem::copy_file(
        sample, cut, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cut, std::filesystem::file_size(sample) / 2);
    return cut;
  }();
  return path;
}

// The demo sample's 44-byte header alone: a wave that declares no samples.
std::string HeaderOnlySample() {
  static const std::string path = [] {
    const std::string sample = DemoDir() + "/sample.wav";
    const std::string header = testing::TempDir() + "/ostrel_header_only.wav";
    std::ifstream in(sample, std::ios::binary);
    std::string bytes(44, '\0');
    in.read(&bytes[0], 44);
    // The data chunk's size field (bytes 40-43) and the RIFF size (4-7)
    // say what is left: no data.
    const char riff_size[4] = {36, 0, 0, 0};
    bytes.replace(4, 4, riff_size, 4);
    bytes.replace(40, 4, std::string(4, '\0'));
    std::ofstream(header, std::ios::binary) << bytes;
    return header;
  }();
  return path;
}

TEST(OstrelTest, ParametersHaveTheModelPathReplaced) {
  MorwickParams params;
  ReadOstrelParams(DemoDir() + "/morwick.ascii_proto", "/models/demo", &params);
  EXPECT_EQ(params.acoustic_model(), "/models/demo/acoustic.mdl");
  EXPECT_EQ(params.graph_resource_config().graph(), "/models/demo/graph.fst");
  EXPECT_FALSE(params.has_model_path());
}

TEST(OstrelTest, MissingConfigurationFailsTheCheck) {
  for (const std::string& path : {std::string(), DemoDir() + "/missing"}) {
    MorwickParams params;
    EXPECT_EXIT(ReadOstrelParams(path, DemoDir(), &params),
                testing::ExitedWithCode(1), "morwick_config not exist")
        << path;
  }
}

TEST(OstrelTest, UnparsableConfigurationIsFatal) {
  MorwickParams params;
  // The option file is not a parameter text.
  EXPECT_EXIT(ReadOstrelParams(DemoDir() + "/options.conf", DemoDir(), &params),
              testing::ExitedWithCode(1), "Read Proto File Failed!");
}

TEST(OstrelTest, ReadsChannelZeroAtTheModelRate) {
  const kaldi::Matrix<float> mono = WaveSamples(DemoDir() + "/sample.wav");
  const kaldi::Matrix<float> stereo =
      WaveSamples(DemoDir() + "/sample_stereo.wav");
  ASSERT_EQ(stereo.NumRows(), 2);
  ASSERT_FALSE(stereo.Row(0).ApproxEqual(stereo.Row(1), 0.0f));
  const struct {
    std::string file;
    const kaldi::Matrix<float>* source;
  } cases[] = {{"sample.wav", &mono}, {"sample_stereo.wav", &stereo}};
  for (const auto& c : cases) {
    kaldi::Vector<float> samples;
    ASSERT_TRUE(ReadOstrelWave(DemoDir() + "/" + c.file, 16000, &samples))
        << c.file;
    EXPECT_TRUE(samples.ApproxEqual(c.source->Row(0), 0.0f)) << c.file;
    EXPECT_TRUE(samples.ApproxEqual(mono.Row(0), 0.0f)) << c.file;
  }
  // A model without a frontend rate takes any rate.
  kaldi::Vector<float> samples;
  EXPECT_TRUE(ReadOstrelWave(DemoDir() + "/sample_8k.wav", 0, &samples));
  EXPECT_EQ(samples.Dim(), WaveSamples(DemoDir() + "/sample_8k.wav").NumCols());
}

// Waves the recognizer cannot use, each with the ERROR that names it and
// says what is wrong (the model takes 16 kHz).
struct UnusableWave {
  std::string path;
  std::string message;
};

std::vector<UnusableWave> UnusableWaves() {
  return {
      {"", "Wave file \"\" does not exist"},
      {DemoDir() + "/missing.wav",
       "Wave file \"" + DemoDir() + "/missing.wav\" does not exist"},
      {DemoDir(), "Wave file \"" + DemoDir() + "\" is a directory"},
      {DemoDir() + "/words.txt",
       "Wave file \"" + DemoDir() +
           "/words.txt\" is not a wave file (it does not begin with a "
           "RIFF/WAVE header)"},
      {CutSample(), "Wave file \"" + CutSample() +
                        "\" is a wave the reader refuses: WaveData: failed "
                        "to read data chunk"},
      {HeaderOnlySample(),
       "Wave file \"" + HeaderOnlySample() +
           "\" is a wave the reader refuses: WaveData: the file holds no "
           "samples (its data chunk is empty)"},
      {DemoDir() + "/sample_8k.wav",
       "Wave file \"" + DemoDir() +
           "/sample_8k.wav\" has sample rate 8000 Hz, the model takes 16000 Hz"},
  };
}

TEST(OstrelTest, UnusableWavesAreErrorsNamingTheFile) {
  const std::vector<UnusableWave> cases = UnusableWaves();
  for (const auto& c : cases) {
    kaldi::Vector<float> samples;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadOstrelWave(c.path, 16000, &samples)) << c.path;
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t at = log.find(c.message);
    ASSERT_NE(at, std::string::npos) << log;
    // Logged at ERROR: the line's severity letter.
    const size_t line = log.rfind('\n', at);
    EXPECT_EQ(log[line == std::string::npos ? 0 : line + 1], 'E') << log;
  }
}

// ---------------------------------------------------------------------------
// The program, run as a subprocess on the demo model.

struct ProgramRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

std::string ReadFile(const std::string& path) {
  std::ifstream is(path, std::ios::in | std::ios::binary);
  std::ostringstream text;
  text << is.rdbuf();
  return text.str();
}

// Runs the program with `args` (each a whole argument), keeping its two
// output streams apart.
ProgramRun RunOstrel(const std::vector<std::string>& args) {
  const std::string err_path = testing::TempDir() + "/ostrel.stderr";
  std::string command = "'" OSTREL_PROGRAM "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " 2>'" + err_path + "'";
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    run.out.append(buffer, n);
  }
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.err = ReadFile(err_path);
  return run;
}

std::vector<std::string> ModelArgs() {
  return {"--morwick_config=" + DemoDir() + "/morwick.ascii_proto",
          "--morwick_path=" + DemoDir()};
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// A line of the log at ERROR holding `message`.
bool HasErrorLine(const std::string& log, const std::string& message) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == 'E' &&
        line.find(message) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(OstrelProgramTest, StopsAtTheConfigurationCheckBeforeAnyWave) {
  const std::vector<std::string> cases[] = {
      {},
      {"--wave_file=" + DemoDir() + "/sample.wav", "--morwick_path=" + DemoDir()},
      {"--morwick_config=" + DemoDir() + "/missing.ascii_proto",
       "--wave_file=" + DemoDir() + "/missing.wav"},
  };
  for (const auto& args : cases) {
    const ProgramRun run = RunOstrel(args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("morwick_config not exist"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("wave file"), std::string::npos) << run.err;
  }
}

TEST(OstrelProgramTest, UnparsableParametersAreFatal) {
  // The option file is not a parameter text.
  const ProgramRun run = RunOstrel({"--morwick_config=" + DemoDir() + "/options.conf",
                             "--morwick_path=" + DemoDir(),
                             "--wave_file=" + DemoDir() + "/sample.wav"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Read Proto File Failed!"), std::string::npos)
      << run.err;
}

TEST(OstrelProgramTest, HelpShowsTheUsageAndTheFlags) {
  const ProgramRun run = RunOstrel({"--help"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("vantrel.\nUsage: ostrel <--morwick_config=xxx> "
                         "[options] \n"),
            std::string::npos)
      << run.err;
  const test_support::FlagEntry flags[] = {
      {"wave_file", "string", "\"\"", "wave file"},
      {"morwick_config", "string", "\"\"",
       "morwick config in ascii proto format"},
      {"morwick_path", "string", "\"\"", "morwick path in ascii proto format"},
  };
  test_support::ExpectFlagsListed(run.err, flags);
}

TEST(OstrelProgramTest, UnusableWavesAreErrorsWithoutAnAnswer) {
  const std::vector<UnusableWave> cases = UnusableWaves();
  for (const auto& c : cases) {
    std::vector<std::string> args = ModelArgs();
    args.push_back("--wave_file=" + c.path);
    const ProgramRun run = RunOstrel(args);
    EXPECT_EQ(run.status, 1) << c.path << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.path;
    EXPECT_TRUE(HasErrorLine(run.err, c.message)) << c.path << "\n" << run.err;
  }
}

// The error the program reported: the last line of the log at ERROR or
// FATAL (a toolkit error is also printed where it is raised, and again by
// each loader that adds the name of its file); empty when there is none.
std::string ReportedError(const std::string& log) {
  std::istringstream lines(log);
  std::string reported;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && (line[0] == 'E' || line[0] == 'F')) reported = line;
  }
  return reported;
}

TEST(OstrelProgramTest, BrokenModelFilesAreErrorsNamingTheFile) {
  const struct {
    const char* file;
    long keep_bytes;  // -1: the file is missing
    std::string message;
  } cases[] = {
      {"acoustic.mdl", -1, "acoustic.mdl"},
      {"acoustic.mdl", 1, "acoustic.mdl"},
      {"acoustic.mdl", 750, "acoustic.mdl"},
      {"graph.fst", -1, "Fst::Read: Can't open file: "},
      {"graph.fst", 100, "Failed to read fst from : "},
      {"words.txt", -1, "words.txt"},
      {"options.conf", -1, "options.conf"},
      {"vad.conf", -1, "vad.conf"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string dir =
        testing::TempDir() + "/broken_model_" + std::to_string(index++);
    demo::CopyDemoModel(dir, c.file, c.keep_bytes);
    const std::string what =
        std::string(c.file) + " kept to " + std::to_string(c.keep_bytes);
    const ProgramRun run = RunOstrel(
        {"--morwick_config=" + dir + "/morwick.ascii_proto",
         "--morwick_path=" + dir, "--wave_file=" + DemoDir() + "/sample.wav"});
    EXPECT_EQ(run.status, 1) << what << "\n" << run.err;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_NE(ReportedError(run.err).find(c.message), std::string::npos)
        << what << "\n" << run.err;
  }
}

TEST(OstrelProgramTest, PrintsTheOneAnswerLineOnStandardOutput) {
  // A long silence inside the utterance: with silence detection off, only
  // the end of the input ends it.
  std::vector<std::string> long_words = demo::SampleSentence();
  std::vector<double> gaps(long_words.size() + 1, 0.2);
  gaps.back() = 2.0;
  for (const std::string& word : demo::OtherSentence()) {
    long_words.push_back(word);
    gaps.push_back(0.3);
  }
  const std::string long_wave = testing::TempDir() + "/long_pause.wav";
  demo::WriteWave(long_wave, demo::kSampleFrequency,
                  {demo::RenderUtterance(
                      demo::PlanUtterance(long_words, gaps,
                                          demo::kSampleFrequency),
                      demo::ToneFrequencies(DemoDir() + "/options.conf"))});

  const struct {
    std::string wave;
    std::string text;
  } cases[] = {
      {DemoDir() + "/sample.wav", Joined(demo::SampleSentence())},
      // Channel 1 holds other words.
      {DemoDir() + "/sample_stereo.wav", Joined(demo::SampleSentence())},
      {long_wave, Joined(long_words)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = ModelArgs();
    args.push_back("--wave_file=" + c.wave);
    const ProgramRun run = RunOstrel(args);
    EXPECT_EQ(run.status, 0) << c.wave << "\n" << run.err;
    EXPECT_EQ(run.out, "Ans is " + c.text + "\n") << c.wave;
    // The model's loading and the session log, all on standard error.
    EXPECT_NE(run.err, "") << c.wave;
  }
}

TEST(OstrelProgramTest, AnswersWithTheClgModelAndItsRescorer) {
  // The CLG form of the demo model names a registered rescorer: the program
  // must carry the rescorer registrations to load it.
  const ProgramRun run =
      RunOstrel({"--morwick_config=" + DemoDir() + "/morwick_clg.ascii_proto",
                 "--morwick_path=" + DemoDir(),
                 "--wave_file=" + DemoDir() + "/sample.wav"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Ans is " + Joined(demo::SampleSentence()) + "\n");
}

}  // namespace
}  // namespace zelvar
