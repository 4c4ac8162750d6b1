/*
 * Replays one altered file of a generated model directory through a full load and decode, and
 * classifies how that ends. ParseMutant turns a corpus input into a kind, a file name and the
 * file's bytes, and FormatMutant goes the other way. RunMutant copies the kind's unchanged
 * directory, puts the mutant's bytes in place, and runs LoadAndDecode in a forked child whose
 * records come back through a pipe, or in this process in the fuzzing build. The parent joins
 * those records with the child's wait status into a RunResult. Unchanged directories are cached
 * for the process.
 */
#include "fuzz/model_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/address_space_for_test.h"
#include "base/file/proto_util.h"
#include "base/openfst.h"
#include "engine/dnn/am-nnet.h"
#include "engine/fstext/fst_io.h"
#include "engine/frontend/dnn_vad_stream.h"
#include "engine/frontend/vad_model_for_test.h"
#include "engine/hmm/transition-model.h"
#include "engine/nimra/nimra_model_for_test.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/result/decoder_result.h"
#include "engine/online/vantrel.h"
#include "engine/rnnt/rnnt_networks_for_test.h"
#include "engine/vad/kaldi_endpointer.h"
#include "fuzz/fuzz_util.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"
#include "util/kaldi-error.h"
#include "util/kaldi-io.h"
#include "util/wave_reader.h"

namespace zelvar {
namespace fuzz {
namespace {

namespace fs = std::filesystem;

const char kHclgFiles[] = "acoustic.mdl graph.fst words.txt options.conf vad.conf";

std::vector<std::string> Split(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in),
          std::istream_iterator<std::string>()};
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) KALDI_ERR << "Could not open " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) KALDI_ERR << "Could not write " << path;
}

// The demo's model parameters with the acoustic model, graph resource and
// option file of a kind of its own.
std::string KindParams(const std::string& name, const std::string& type,
                       const std::string& acoustic, const std::string& graph,
                       const std::string& options) {
  // Values are pasted in without escaping, so none may hold a quote or backslash, and graph must
  // be a complete block ending in a newline. $model_path stays literal here; LoadAndDecode
  // replaces it with the run's directory, which is why the same text still works after MutantDir
  // has copied it elsewhere.
  return "model_name: \"" + name + "\"\n" +
         "acoustic_model: \"" + acoustic + "\"\n" +
         "acoustic_model_type: \"" + type + "\"\n" + graph +
         "word_symbol_table: \"$model_path/words.txt\"\n"
         "nnet_config_file: \"$model_path/" + options + "\"\n"
         "silence_detection_config_file: \"$model_path/vad.conf\"\n"
         "num_recognizer_thread: 2\n";
}

const char kHclgResource[] =
    "graph_resource_config {\n"
    "  model_type: \"HclgDecoderResource\"\n"
    "  graph: \"$model_path/graph.fst\"\n"
    "}\n";

void CopyDemoFiles(const std::string& dir, const std::string& names) {
  for (const std::string& name : Split(names)) {
    fs::copy_file(demo::DemoDir() + "/" + name, dir + "/" + name,
                  fs::copy_options::overwrite_existing);
  }
}

kaldi::TransitionModel DemoTransitionModel() {
  bool binary = false;
  kaldi::Input input(demo::DemoDir() + "/acoustic.mdl", &binary);
  kaldi::TransitionModel trans;
  trans.Read(input.Stream(), binary);
  return trans;
}

// The demo with an engine network over its transition model: the test
// network reads the demo's filterbank rows and scores every pdf.
void WriteNimraKind(const std::string& dir) {
  CopyDemoFiles(dir, "graph.fst words.txt options.conf vad.conf");
  const kaldi::TransitionModel trans = DemoTransitionModel();
  nimra_test::NimraTestNet net;
  net.dim = demo::kNumMelBins;
  net.outputs = trans.NumPdfs();
  WriteBytes(dir + "/acoustic_nimra.mdl",
             nimra_test::NimraModelFile(trans,
                                        nimra_test::WriteNimraNetwork(net)));
  WriteBytes(dir + "/params.ascii_proto",
             KindParams("demo-nimra", "kNimra", "$model_path/acoustic_nimra.mdl",
                        kHclgResource, "options.conf"));
}

// Three engine networks over the demo's filterbank, a lexicon that spells
// labels 1 to 4 as the demo's first words, the demo options with the RNN-T
// search's.
void WriteRnntKind(const std::string& dir) {
  CopyDemoFiles(dir, "words.txt vad.conf");
  rnnt_test::RnntNetSizes sizes;
  sizes.chunk = 12;
  sizes.subsampling = 6;
  sizes.feat_dim = demo::kNumMelBins;
  WriteBytes(dir + "/encoder.nimra", rnnt_test::RnntEncoderModel(sizes));
  WriteBytes(dir + "/decoder.nimra", rnnt_test::RnntDecoderModel(sizes));
  WriteBytes(dir + "/attention.nimra", rnnt_test::RnntAttentionModel(sizes));
  if (!WriteFst(rnnt_test::RnntLabelLexicon(sizes.labels),
                dir + "/lexicon.fst")) {
    KALDI_ERR << "Could not write " << dir << "/lexicon.fst";
  }
  // The demo's options come first and the RNN-T ones are added behind them. This relies on the
  // demo's file ending in a newline, since otherwise the first added option would run on into its
  // last line. The batch size is the same 12 as sizes.chunk above.
  WriteBytes(dir + "/options_rnnt.conf",
             ReadBytes(demo::DemoDir() + "/options.conf") +
                 "--rnnt-batch-size=12\n--rnnt-beam=4\n");
  WriteBytes(dir + "/params.ascii_proto",
             KindParams("demo-rnnt", "kRnnt",
                        "$model_path/encoder.nimra,$model_path/decoder.nimra,"
                        "$model_path/attention.nimra",
                        "graph_resource_config {\n"
                        "  model_type: \"RnntDecoderResource\"\n"
                        "  graph: \"$model_path/lexicon.fst\"\n"
                        "  lm_rescorer_config { model_type: \"DummyLMRescorer\" }\n"
                        "}\n",
                        "options_rnnt.conf"));
}

// The demo whose VAD file (text) combines an nnet1 speech detector over the
// filterbank rows with the demo's decoder-based endpointer, the segmenter on.
void WriteNnet1Kind(const std::string& dir) {
  CopyDemoFiles(dir, "acoustic.mdl graph.fst words.txt");
  WriteBytes(dir + "/options.conf",
             ReadBytes(demo::DemoDir() + "/options.conf") +
                 "--enable-segmenter=true\n");
  // Speech when the mean log-mel value lies above 8 (the demo's noise floor
  // lies below, its tones above).
  kaldi::Matrix<float> affine(2, demo::kNumMelBins + 1);
  // The last column of affine is the bias, and row 0 stays zero from the matrix's constructor. Row
  // 1 therefore gives the mean of the bins minus 8: with every bin at 10 it is 10 - 8 = 2, above
  // row 0, and with every bin at 6 it is -2, below it.
  for (int c = 0; c < demo::kNumMelBins; ++c) {
    affine(1, c) = 1.0f / demo::kNumMelBins;
  }
  affine(1, demo::kNumMelBins) = -8.0f;
  DNNVoiceDetectorConfig block;
  block.acoustic_model = test_support::AffineVadModel(affine, true);
  std::ostringstream vad;
  kaldi::WriteToken(vad, false, "<VadType>");
  kaldi::WriteToken(vad, false, "kCombineDNNAndDecoderBasedVad");
  kaldi::WriteToken(vad, false, "</VadType>");
  vad << "\n";
  block.Write(vad, false);
  vad << "\n";
  KaldiEndpointerConfig().Write(vad, false);
  vad << "\n";
  WriteBytes(dir + "/vad.conf", vad.str());
  WriteBytes(dir + "/params.ascii_proto",
             KindParams("demo-nnet1", "kNnet3", "$model_path/acoustic.mdl",
                        kHclgResource, "options.conf"));
}

// The demo with an nnet1 acoustic model on its transition model (one affine
// layer over the filterbank rows and a softmax, uniform priors) and the
// global CMVN statistics its feature type reads. Sessions of an nnet1 model
// have no decodable: the sound outcome is the error at StartDecoding, and
// what the directory exercises is the load.
void WriteNnet1AcousticKind(const std::string& dir) {
  CopyDemoFiles(dir, "graph.fst words.txt options.conf vad.conf");
  const kaldi::TransitionModel trans = DemoTransitionModel();
  const int dim = demo::kNumMelBins;
  kaldi::Matrix<float> affine(trans.NumPdfs(), dim + 1);
  // Each pdf copies one bin, wrapping round when there are more pdfs than bins: with 40 bins, pdf
  // 41 reads bin 41 % 40 = 1. The bias column, index dim, stays zero.
  for (int r = 0; r < affine.NumRows(); ++r) affine(r, r % dim) = 1.0f;
  std::ostringstream model;
  // The two bytes NUL and B mark a Kaldi binary stream. The length must be passed, because a
  // string ending at the first NUL would come out empty. The transition model and then the network
  // follow under this one header.
  model.write("\0B", 2);
  trans.Write(model, true);
  test_support::AffineVadModel(affine, true)->Write(model, true);
  WriteBytes(dir + "/acoustic_nnet1.mdl", model.str());
  // Statistics of 100 frames of mean 10 and variance 4 in every bin.
  kaldi::Matrix<float> stats(2, dim + 1);
  // Row 0 holds the sums and row 1 the sums of squares, with the frame count in the last column of
  // row 0. For each bin 100 * 10 = 1000 and 100 * (4 + 100) = 10400, so a reader gets the mean
  // 1000 / 100 = 10 and the variance 10400 / 100 - 10 * 10 = 4.
  for (int c = 0; c < dim; ++c) {
    stats(0, c) = 100 * 10.0f;
    stats(1, c) = 100 * (4.0f + 10.0f * 10.0f);
  }
  stats(0, dim) = 100;
  std::ostringstream cmvn;
  cmvn << "global ";
  kaldi::InitOutputStream(cmvn, true);
  stats.Write(cmvn, true);
  WriteBytes(dir + "/cmvn.stats", cmvn.str());
  WriteBytes(dir + "/params.ascii_proto",
             KindParams("demo-nnet1-am", "kNnet", "$model_path/acoustic_nnet1.mdl",
                        kHclgResource, "options.conf") +
                 "cmvn_train: \"$model_path/cmvn.stats\"\n");
}

void WriteHclgKind(const std::string& dir) {
  CopyDemoFiles(dir, kHclgFiles);
  // Not read by the kind's own parameters: the grammar that a parameter
  // file of the corpus names in a cascaded graph list.
  CopyDemoFiles(dir, "clg_grammar.fst");
  fs::copy_file(demo::DemoDir() + "/morwick.ascii_proto",
                dir + "/params.ascii_proto");
}

void WriteClgKind(const std::string& dir) {
  CopyDemoFiles(dir,
                "acoustic.mdl clg_arctypes.bin clg_lexicon.fst clg_grammar.fst "
                "clg_rescorer.arpa words.txt options_clg.conf vad.conf");
  fs::copy_file(demo::DemoDir() + "/morwick_clg.ascii_proto",
                dir + "/params.ascii_proto");
}

// One kind of model directory. The files field lists what a mutant may replace, not all that write
// puts there: nnet1 also gets acoustic.mdl, graph.fst and words.txt but lists just two files. The
// parameter file is left out of the list, as ModelKinds adds it for every kind.
struct KindWriter {
  const char* name;
  const char* files;
  void (*write)(const std::string& dir);
  bool decodes;
};

const KindWriter kKindWriters[] = {
    {"hclg", kHclgFiles, WriteHclgKind, true},
    {"clg",
     "acoustic.mdl clg_arctypes.bin clg_lexicon.fst clg_grammar.fst "
     "clg_rescorer.arpa words.txt options_clg.conf vad.conf",
     WriteClgKind, true},
    {"nimra", "acoustic_nimra.mdl graph.fst words.txt options.conf vad.conf",
     WriteNimraKind, true},
    {"rnnt",
     "encoder.nimra decoder.nimra attention.nimra lexicon.fst "
     "options_rnnt.conf words.txt vad.conf",
     WriteRnntKind, true},
    {"nnet1", "vad.conf options.conf", WriteNnet1Kind, true},
    {"nnet1am", "acoustic_nnet1.mdl cmvn.stats", WriteNnet1AcousticKind,
     false},
};

// The directory of every kind's unchanged files (<root>/<kind>/), written
// at first use and removed when the process that wrote it exits (not when
// a child of it does).
class BaseDirs {
 public:
  static BaseDirs& Get() {
    // Allocated and never deleted, so that the exit handler can still use root_ whatever the order
    // in which static objects are destroyed.
    static BaseDirs* dirs = new BaseDirs;
    return *dirs;
  }

  std::string KindDir(const std::string& kind) {
    const std::string dir = root_ + "/" + kind;
    // The map's operator[] enters false for a new kind. The flag turns true only after the writer
    // returns, so a writer that throws leaves the kind unmarked, and a name that matches no writer
    // falls through to the error.
    if (!written_[kind]) {
      for (const KindWriter& writer : kKindWriters) {
        if (kind != writer.name) continue;
        fs::create_directories(dir);
        writer.write(dir);
        written_[kind] = true;
      }
      if (!written_[kind]) KALDI_ERR << "No model kind named " << kind;
    }
    return dir;
  }

  const std::string& Root() const { return root_; }

 private:
  BaseDirs() : owner_(getpid()) {
    std::string pattern =
        (fs::temp_directory_path() / "model-dir-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) {
      KALDI_ERR << "Could not make a directory like " << pattern;
    }
    root_ = pattern;
    std::atexit([] {
      BaseDirs& dirs = Get();
      // A forked child inherits this handler. Without the process check, a child that calls exit
      // during a load would delete the directories the parent still uses.
      if (getpid() != dirs.owner_) return;
      std::error_code ignored;
      fs::remove_all(dirs.root_, ignored);
    });
  }

  pid_t owner_;
  std::string root_;
  std::map<std::string, bool> written_;
};

// ---- The run in the child. ----

// Records the child writes to the parent, one a line: "S <stage>" as it
// enters a stage, "R <outcome> <message>" once it knows the outcome, "E"
// once everything is released.
class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  void Stage(const char* stage) { Write(std::string("S ") + stage); }
  void Result(Outcome outcome, const std::string& message) {
    outcome_ = outcome;
    Write(std::string("R ") + OutcomeName(outcome) + " " + message);
  }
  void End() { Write("E"); }
  Outcome outcome() const { return outcome_; }

 private:
  void Write(std::string line) {
    // Records end at a newline, so one inside an exception's message would split the record and
    // the rest would be read as a line of its own.
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    if (fd_ < 0) {
      std::fputs(line.c_str(), stderr);
      return;
    }
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(fd_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  int fd_;
  Outcome outcome_ = Outcome::kExit;
};

// The whole demo sample: a final result that is slow to come (a search
// that grows without bound over the utterance) shows only at its end.
kaldi::Vector<float> Sample() {
  kaldi::WaveData wave;
  std::ifstream in(demo::DemoDir() + "/sample.wav", std::ios::binary);
  if (!wave.Read(in)) KALDI_ERR << "Could not read the demo sample";
  return kaldi::Vector<float>(wave.Data().Row(0));
}

void LoadAndDecode(const std::string& dir, const std::string& file,
                   Reporter* report) {
  const kaldi::Vector<float> samples = Sample();
  report->Stage("load");
  // A parameter file that does not parse is refused by the host, which
  // reads it: the reader logs the file and returns false, and no model is
  // built (a host goes on as after the toolkit error).
  MorwickParams params;
  const std::string params_path = dir + "/params.ascii_proto";
  if (!ReadAndReplaceProto(params_path, "$model_path", dir, &params)) {
    report->Result(Outcome::kRefused,
                   "the parameter file " + params_path + " does not parse");
    return;
  }
  std::unique_ptr<Morwick> model;
  try {
    model = std::make_unique<Morwick>(params);
  } catch (const std::runtime_error& e) {
    // Here file is the name of the altered file. An error whose text contains it is kRefused, any
    // other is kRefusedUnnamed, and neither counts in IsFinding. This handler must stand before
    // the std::exception one, which would otherwise catch these errors too.
    const std::string what = e.what();
    report->Result(what.find(file) != std::string::npos
                       ? Outcome::kRefused
                       : Outcome::kRefusedUnnamed,
                   what);
    return;
  } catch (const std::exception& e) {
    report->Result(Outcome::kOtherException,
                   std::string(typeid(e).name()) + ": " + e.what());
    return;
  }
  report->Stage("decode");
  Vantrel* session = model->createRecognizer();
  try {
    session->DisableSilenceDetection();
    session->StartDecoding();
    // Feeds a tenth of a second at a time: at 16000 samples a second the chunk is 1600, and 4000
    // samples would go in as 1600, 1600 and 800. A model that gives no rate gets 1600 as well.
    const int chunk = model->GetModelSampFreq() > 0
                          ? model->GetModelSampFreq() / 10
                          : 1600;
    for (int at = 0; at < samples.Dim(); at += chunk) {
      const int n = std::min(chunk, samples.Dim() - at);
      session->ReceiveFrames(
          kaldi::Vector<float>(kaldi::SubVector<float>(samples, at, n)));
    }
    const DecoderResult result = session->FinishDecodingAndGetResult();
    // The outcome goes out before cleanup starts. If a destructor then crashes, the parent has the
    // stage cleanup and the signal, and the signal replaces this outcome.
    report->Result(Outcome::kDecoded,
                   result.results.empty() ? "" : result.results[0].text);
  } catch (const std::bad_alloc& e) {
    // Past the replay's memory cap: without it the session would take the
    // host's memory.
    report->Result(Outcome::kOtherException,
                   std::string("while decoding: ") + e.what());
  } catch (const std::exception& e) {
    report->Result(Outcome::kDecodeError, e.what());
  }
  report->Stage("cleanup");
  // The session is given back to the model that made it, so this must come before the model is
  // destroyed.
  model->deleteRecognizer(session);
  model.reset();
}

std::string MutantDir(const Mutant& mutant) {
  BaseDirs& bases = BaseDirs::Get();
  // KindDir writes the unchanged directory here, in the calling process and before any fork, so
  // later runs find it ready. The copy below keeps the mutant out of it. Since copy_file does not
  // take directories, a kind's directory must stay flat.
  const std::string base = bases.KindDir(mutant.kind);
  std::string pattern = bases.Root() + "/run-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    KALDI_ERR << "Could not make a directory like " << pattern;
  }
  for (const auto& entry : fs::directory_iterator(base)) {
    fs::copy_file(entry.path(), pattern + "/" + entry.path().filename().string());
  }
  WriteBytes(pattern + "/" + mutant.file, mutant.bytes);
  return pattern;
}

// The child: stderr into `log_fd`, the address space capped, then the load
// and the decode; ends without running the parent's exit handlers.
[[noreturn]] void RunChild(const std::string& dir, const Mutant& mutant,
                           const RunLimits& limits, int report_fd,
                           int log_fd) {
  dup2(log_fd, STDERR_FILENO);
  dup2(log_fd, STDOUT_FILENO);
  if (limits.memory_headroom > 0 &&
      !CapAddressSpaceAbove(limits.memory_headroom)) {
    // No record has been sent at this point, so the parent sees exit code 121 with an empty stage,
    // which Describe prints as "exit code 121 at start".
    _exit(121);
  }
  Reporter report(report_fd);
  try {
    LoadAndDecode(dir, mutant.file, &report);
  } catch (const std::exception& e) {
    // Raised outside the model's calls: by the harness or a destructor.
    report.Result(Outcome::kOtherException,
                  std::string("outside the load: ") + e.what());
  }
  report.End();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

std::string Tail(int fd, size_t max) {
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size <= 0) return "";
  const off_t from = size > static_cast<off_t>(max) ? size - max : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  const ssize_t n = pread(fd, &text[0], text.size(), from);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// Reads the child's records until it closes its end or the time is up;
// false on the time limit.
bool ReadReports(int fd, int seconds, std::string* records) {
  // The deadline is fixed once and is not a timeout per poll: a child that keeps sending records
  // cannot stretch its time, and an interrupted poll goes on with what is left.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    records->append(buffer, static_cast<size_t>(n));
  }
}

// Both directions go through this table: the child writes the name and the parent looks it up.
// ReadRecords cuts the name at the first space, so no name may hold one. An outcome missing here
// would be sent as "?", match nothing and end up as kExit.
const std::pair<Outcome, const char*> kOutcomeNames[] = {
    {Outcome::kDecoded, "decoded"},
    {Outcome::kDecodeError, "decode-error"},
    {Outcome::kRefused, "refused"},
    {Outcome::kRefusedUnnamed, "refused-unnamed"},
    {Outcome::kOtherException, "other-exception"},
    {Outcome::kSignal, "signal"},
    {Outcome::kExit, "exit"},
    {Outcome::kTimeout, "timeout"},
};

// Fills the result from the child's records and how it ended.
void ReadRecords(const std::string& records, int status, RunResult* result) {
  bool ended = false, has_result = false;
  std::istringstream in(records);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("S ", 0) == 0) {
      result->stage = line.substr(2);
    } else if (line == "E") {
      ended = true;
    } else if (line.rfind("R ", 0) == 0) {
      // The search starts at 2, behind "R ". In "R refused bad header" the space is at 9, so the
      // name is the 7 characters from 2 and the message starts at 10.
      const size_t space = line.find(' ', 2);
      const std::string name = line.substr(2, space - 2);
      result->message = space == std::string::npos ? "" : line.substr(space + 1);
      for (const auto& entry : kOutcomeNames) {
        if (name == entry.second) {
          result->outcome = entry.first;
          has_result = true;
        }
      }
    }
  }
  // How the process ended outranks what it said: a signal replaces even a reported decode. An exit
  // status of 0 is not enough either, since code that calls exit(0) in the middle of a load leaves
  // no E record and so becomes kExit with exit code 0.
  if (WIFSIGNALED(status)) {
    result->outcome = Outcome::kSignal;
    result->signal = WTERMSIG(status);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !ended ||
             !has_result) {
    result->outcome = Outcome::kExit;
    result->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

RunResult RunForked(const std::string& dir, const Mutant& mutant,
                    const RunLimits& limits) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) KALDI_ERR << "pipe: " << strerror(errno);
  const int log_fd = memfd_create("model-dir-log", MFD_CLOEXEC);
  if (log_fd < 0) KALDI_ERR << "memfd_create: " << strerror(errno);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) KALDI_ERR << "fork: " << strerror(errno);
  if (pid == 0) {
    close(pipe_fds[0]);
    RunChild(dir, mutant, limits, pipe_fds[1], log_fd);
  }
  // The parent must give up its own write end, or the read in ReadReports would never see end of
  // file and each run would last until the time limit.
  close(pipe_fds[1]);
  RunResult result;
  std::string records;
  const bool ended = ReadReports(pipe_fds[0], limits.seconds, &records);
  close(pipe_fds[0]);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ReadRecords(records, status, &result);
  // The SIGKILL sent above usually makes ReadRecords set kSignal, while the true cause was the
  // time limit.
  if (!ended) {
    result.outcome = Outcome::kTimeout;
    result.signal = 0;
  }
  result.log_tail = Tail(log_fd, 1500);
  close(log_fd);
  return result;
}

}  // namespace

const std::vector<ModelKind>& ModelKinds() {
  // Never deleted and never changed once built, so pointers from FindModelKind stay valid for the
  // life of the process.
  static const std::vector<ModelKind>* kinds = [] {
    auto* list = new std::vector<ModelKind>;
    for (const KindWriter& writer : kKindWriters) {
      list->push_back({writer.name, "params.ascii_proto", Split(writer.files),
                       writer.decodes});
    }
    return list;
  }();
  return *kinds;
}

const ModelKind* FindModelKind(const std::string& name) {
  for (const ModelKind& kind : ModelKinds()) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

bool IsFileOfKind(const ModelKind& kind, const std::string& file) {
  return file == kind.params ||
         std::find(kind.files.begin(), kind.files.end(), file) !=
             kind.files.end();
}

// Gives the unchanged contents of a file, read once and then kept. Entries are never erased and a
// std::map does not move them, so the returned reference stays valid across later calls. A kind or
// file not in the list raises the toolkit error before the disk is touched.
const std::string& BaseFile(const std::string& kind, const std::string& file) {
  static std::map<std::string, std::string>* files =
      new std::map<std::string, std::string>;
  const ModelKind* found = FindModelKind(kind);
  if (found == nullptr || !IsFileOfKind(*found, file)) {
    KALDI_ERR << "The model kind " << kind << " has no file " << file;
  }
  const std::string key = kind + "/" + file;
  auto at = files->find(key);
  if (at == files->end()) {
    at = files->emplace(key, ReadBytes(BaseDirs::Get().KindDir(kind) + "/" + file))
             .first;
  }
  return at->second;
}

namespace {

// Files above this size are held in the corpus as a patch of the kind's own.
constexpr size_t kWholeFileLimit = 4096;

// Applies the lines "<offset> <count> <hex>" to `bytes`.
bool ApplyPatch(const std::string& lines, std::string* bytes,
                std::string* error) {
  // Lines apply one after another, so each offset counts in the bytes as the lines before it left
  // them. On abcdef the line "2 3 5859" replaces cde by XY and gives abXYf. Empty hex deletes
  // count bytes, and a count of 0 inserts.
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    size_t offset = 0, count = 0;
    std::string hex;
    fields >> offset >> count;
    fields >> hex;
    // Finding no hex at the end of a line sets both fail and eof, which is allowed: it is a
    // deletion with nothing to put in.
    if (!fields && !fields.eof()) {
      *error = "a patch line is not \"<offset> <count> <hex>\": " + line;
      return false;
    }
    // The offset is checked first so that size minus offset cannot wrap; adding offset and count
    // instead could overflow for a huge count.
    if (offset > bytes->size() || count > bytes->size() - offset ||
        hex.size() % 2 != 0) {
      *error = "a patch line does not fit the file: " + line;
      return false;
    }
    std::string put;
    for (size_t i = 0; i < hex.size(); i += 2) {
      put += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    bytes->replace(offset, count, put);
  }
  return true;
}

}  // namespace

// Reads one corpus input: a header line of words, then raw bytes that may hold more newlines. For
// example "hclg words.txt unchanged" takes the kind's own file and sets must_decode, while "hclg
// words.txt" takes the rest as the file's new contents. A false return comes with error set, and a
// failed patch may leave the mutant half filled.
bool ParseMutant(const std::string& input, Mutant* mutant, std::string* error) {
  const size_t end = input.find('\n');
  if (end == std::string::npos) {
    *error = "no header line";
    return false;
  }
  const std::vector<std::string> header = Split(input.substr(0, end));
  if (header.size() < 2 || header.size() > 3) {
    *error = "the header is not \"<kind> <file> [decodes|unchanged|patch]\"";
    return false;
  }
  const ModelKind* kind = FindModelKind(header[0]);
  if (kind == nullptr) {
    *error = "no model kind named " + header[0];
    return false;
  }
  if (!IsFileOfKind(*kind, header[1])) {
    *error = "the model kind " + header[0] + " has no file " + header[1];
    return false;
  }
  mutant->kind = header[0];
  mutant->file = header[1];
  mutant->must_decode = false;
  const std::string rest = input.substr(end + 1);
  if (header.size() == 2) {
    mutant->bytes = rest;
    return true;
  }
  if (header[2] == "decodes") {
    mutant->bytes = rest;
    mutant->must_decode = true;
    return true;
  }
  if (header[2] == "unchanged") {
    mutant->bytes = BaseFile(mutant->kind, mutant->file);
    mutant->must_decode = true;
    return true;
  }
  if (header[2] == "patch") {
    mutant->bytes = BaseFile(mutant->kind, mutant->file);
    return ApplyPatch(rest, &mutant->bytes, error);
  }
  *error = "unknown header word " + header[2];
  return false;
}

std::string FormatMutant(const Mutant& mutant) {
  const std::string head = mutant.kind + " " + mutant.file;
  const std::string& base = BaseFile(mutant.kind, mutant.file);
  // The header has room for one word after the file, so a mutant that must decode cannot also be a
  // patch and is written whole. Otherwise a patch is used only when both the mutant and the kind's
  // own file exceed 4096 bytes.
  if (mutant.must_decode || mutant.bytes.size() <= kWholeFileLimit ||
      base.size() <= kWholeFileLimit) {
    return head + (mutant.must_decode ? " decodes" : "") + "\n" + mutant.bytes;
  }
  // One patch line over the part that differs from the kind's own file.
  size_t prefix = 0;
  const size_t shorter = std::min(base.size(), mutant.bytes.size());
  while (prefix < shorter && base[prefix] == mutant.bytes[prefix]) ++prefix;
  // The suffix may not reach into the prefix, or the count below would wrap. With base aaa and
  // mutant aaaa the prefix is 3, which leaves 0 for the suffix, and the line becomes "3 0 61", an
  // insertion. With abcde and abXde the prefix and suffix are both 2 and the line is "2 1 58".
  size_t suffix = 0;
  while (suffix < shorter - prefix &&
         base[base.size() - 1 - suffix] ==
             mutant.bytes[mutant.bytes.size() - 1 - suffix]) {
    ++suffix;
  }
  std::string hex;
  char digits[3];
  for (size_t i = prefix; i < mutant.bytes.size() - suffix; ++i) {
    std::snprintf(digits, sizeof digits, "%02x",
                  static_cast<unsigned char>(mutant.bytes[i]));
    hex += digits;
  }
  return head + " patch\n" + std::to_string(prefix) + " " +
         std::to_string(base.size() - suffix - prefix) + " " + hex + "\n";
}

bool IsFinding(Outcome outcome) {
  return outcome == Outcome::kOtherException || outcome == Outcome::kSignal ||
         outcome == Outcome::kExit || outcome == Outcome::kTimeout;
}

const char* OutcomeName(Outcome outcome) {
  for (const auto& entry : kOutcomeNames) {
    if (entry.first == outcome) return entry.second;
  }
  return "?";
}

RunResult RunMutant(const Mutant& mutant, const RunLimits& limits) {
  const std::string dir = MutantDir(mutant);
  RunResult result;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Coverage is gathered in this process: no child. A fault ends the
  // fuzzer here; a time limit is the fuzzer's own.
  (void)limits;
  QuietLog();
  Reporter report(-1);
  LoadAndDecode(dir, mutant.file, &report);
  result.outcome = report.outcome();
  if (IsFinding(result.outcome)) std::abort();
#else
  result = RunForked(dir, mutant, limits);
#endif
  // The overload with an error code keeps a failed removal from throwing and losing the result.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return result;
}

std::string Describe(const RunResult& result) {
  std::string text = OutcomeName(result.outcome);
  if (result.outcome == Outcome::kSignal) {
    text += " " + std::to_string(result.signal) + " (" +
            strsignal(result.signal) + ")";
  }
  if (result.outcome == Outcome::kExit) {
    text += " code " + std::to_string(result.exit_code);
  }
  text += " at " + (result.stage.empty() ? std::string("start") : result.stage);
  // After a signal the message can still be the one from an earlier result, as when a crash during
  // cleanup follows a decode. It is cut to 300 characters.
  if (!result.message.empty()) text += ": " + result.message.substr(0, 300);
  return text;
}

}  // namespace fuzz
}  // namespace zelvar
