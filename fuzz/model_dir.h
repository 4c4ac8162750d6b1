// Whole model directories with one file replaced, loaded through the public
// model class and given the demo sample in a child process under a time and
// memory limit, as a host would: the outcome tells a model refused at load
// with the toolkit error, or decoded, from one that ended, aborted or hung
// the process. Used by the model-directory fuzz harness (replayed over its
// corpus) and by the mutation driver that writes that corpus.
//
//   zelvar::fuzz::Mutant mutant;
//   if (!zelvar::fuzz::ParseMutant(input, &mutant, &error)) ...
//   const zelvar::fuzz::RunResult r = zelvar::fuzz::RunMutant(mutant, limits);
//   if (zelvar::fuzz::IsFinding(r.outcome)) ...
//
// Model kinds: the demo model with its HCLG graph ("hclg") or its CLG
// cascade ("clg"); an engine-network acoustic model on the demo's
// transition model ("nimra"); an RNN-T model of three engine networks
// ("rnnt"); the demo with an nnet1 voice-activity network in its VAD file
// ("nnet1"); an nnet1 acoustic model with its CMVN statistics ("nnet1am").
// The demo's files come from the build's demo model; the others
// are written by the project's test writers when a process first needs them.
#ifndef FUZZ_MODEL_DIR_H_
#define FUZZ_MODEL_DIR_H_

#include <string>
#include <vector>

namespace zelvar {
namespace fuzz {

// A model kind: its name, its parameter file (in the kind's directory, with
// "$model_path" for the directory), the model files it reads, and whether
// its sessions decode (an nnet1 acoustic model loads, and its sessions
// raise the toolkit error at StartDecoding).
struct ModelKind {
  std::string name;
  std::string params;
  std::vector<std::string> files;
  bool decodes = true;
};

const std::vector<ModelKind>& ModelKinds();
// Whether `file` is one of the kind's model files or its parameter file (a
// mutant may replace either; the mutation driver changes the model files).
bool IsFileOfKind(const ModelKind& kind, const std::string& file);
// Null when no kind has the name.
const ModelKind* FindModelKind(const std::string& name);

// A model directory of `kind` whose `file` holds `bytes`. With
// `must_decode` the directory must load and decode, or reach the sessions'
// error for a kind whose sessions do not decode (a seed of the corpus: an
// unchanged file, so a harness that tests nothing is noticed).
struct Mutant {
  std::string kind;
  std::string file;
  std::string bytes;
  bool must_decode = false;
};

// The input form (the file: one of the kind's model files, or its parameter
// file): a header line "<kind> <file>", then the file's bytes; or
// "<kind> <file> decodes", then the bytes, for a seed; "<kind> <file>
// unchanged" for the kind's own directory as a seed; or
// "<kind> <file> patch" and lines "<offset> <count> <hex bytes>", each
// replacing `count` bytes of the kind's own file at `offset` by the bytes
// (applied in order; for files too large to hold whole in the corpus).
// False, with the reason, for an input of another form.
bool ParseMutant(const std::string& input, Mutant* mutant, std::string* error);
// The whole-file form of `mutant`.
std::string FormatMutant(const Mutant& mutant);

// The unchanged bytes of a kind's file; raises the toolkit error for a
// file the kind does not have.
const std::string& BaseFile(const std::string& kind, const std::string& file);

enum class Outcome {
  kDecoded,         // loaded and decoded the sample
  kDecodeError,     // loaded; the session raised an error while decoding
  kRefused,         // the toolkit error at load, naming the file
  kRefusedUnnamed,  // the toolkit error at load, not naming the file
  kOtherException,  // another exception at load (std::out_of_range, ...),
                    // or std::bad_alloc from a session call
  kSignal,          // ended by a signal (segmentation fault, abort, ...)
  kExit,            // ended by exit() (a FATAL line) or without a report
  kTimeout,         // did not end within the time limit
};

// Whether the outcome ends, aborts or hangs a host, or leaves it with an
// error it cannot tell from a bug.
bool IsFinding(Outcome outcome);
const char* OutcomeName(Outcome outcome);

struct RunLimits {
  int seconds = 30;
  // Address space the child may map beyond what it maps at start; 0 keeps
  // the limit the child inherits.
  size_t memory_headroom = 0;
};

struct RunResult {
  Outcome outcome = Outcome::kExit;
  int signal = 0;     // kSignal
  int exit_code = 0;  // kExit
  // The stage the child last reported ("load", "decode", "cleanup") and
  // its message (the error's text, or the words decoded).
  std::string stage;
  std::string message;
  // The end of what the child wrote to stderr.
  std::string log_tail;
};

// Writes the directory of `mutant` and loads and decodes it in a child.
// In a fuzzing build (coverage wanted) it runs in this process instead, so
// a fault stops the fuzzer where it happens.
RunResult RunMutant(const Mutant& mutant, const RunLimits& limits);

// One line describing the result, for logs and reports.
std::string Describe(const RunResult& result);

}  // namespace fuzz
}  // namespace zelvar

#endif  // FUZZ_MODEL_DIR_H_
