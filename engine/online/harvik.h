// The batch decoding tool `harvik`: decodes every wave file of a script file
// with a fixed number of worker threads, each owning one recognition
// session over one shared model, and writes one record per decoded
// utterance (text or JSON lines, an optional silence line, confidence table
// entry and features record), then logs the run totals.
//
//   harvik --morwick_config=model/morwick.ascii_proto --morwick_path=model
//          --wav_scp=wav.scp --result=result.txt --num_threads=4
//
// The run's steps are functions of this unit, so that the program's main
// stays thin and tests call them one by one.
#ifndef ENGINE_ONLINE_HARVIK_H_
#define ENGINE_ONLINE_HARVIK_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/concurrent_queue.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/result/decoder_result.h"
#include "engine/util/kaldi-table.h"

namespace zelvar {
class CompilerResourceManager;
class GrammarCompilerManager;
class Morwick;
}  // namespace zelvar

// Process-wide state of the tool. The totals, the result files and the
// confidence table are written under g_mutex; main reads the totals after
// every worker has been joined.
extern kaldi::TableWriter<kaldi::BasicHolder<float>> sentence_confidence_writer;
extern double total_processing_time_in_ms;
extern double total_duration_in_ms;
extern double total_latency_in_ms;
extern zelvar::Mutex g_mutex;
extern std::shared_ptr<zelvar::GrammarCompilerManager> g_grammar_manager;
extern std::shared_ptr<zelvar::CompilerResourceManager> g_resource_manager;
// The query table of query_config_file; kept, read by nothing.
extern std::map<std::string, std::string> g_query_config;
// Waves decoded, under g_mutex.
extern int64_t g_waves_decoded;

// Runs the tool on its command line; returns the exit status: 1 when the
// flags cannot make a run or the script file has a line that is not
// "key path" or lists no wave (all before anything is loaded), when any wave failed (one ERROR lists their keys), when the
// features file cannot be written, or when loading raises an error (its text
// logged at FATAL).
int HarvikMain(int argc, char** argv);

// The verdict on the command line, taken before anything is loaded.
enum class HarvikFlagsCheck {
  kUsable,
  kMissing,   // a flag the run needs is not set: the usage is shown
  kUnusable,  // a flag has a value the run cannot use
};

// Checks, in this order: that the flags a run needs are set (wav_scp; and
// without morwick_config acoustic_model, fst_in, word_symbol_table and
// decoder_config_in; then result), that num_threads is at least 1, that
// wav_scp names a readable file that is no directory, that the files of
// result and, when set, silence_result and asr_feature_file can be written
// (a missing file can be created; the check removes a file it created),
// and that silence_result comes with --disable_silence_detection=false.
// The first problem found is put in `problem` as one line naming the flag
// and what is wrong.
HarvikFlagsCheck CheckHarvikFlags(std::string* problem);

// Per-wave failures. Whatever decodes a wave names it here when the wave
// fails: it could not be read or decoded, or its session reported a
// failure. The batch goes on; at the end one ERROR lists the failed keys and
// the run exits with status 1. Safe from any thread that does not hold
// g_mutex.
void MarkWaveFailed(const std::string& key);
// The keys named so far, in the order they failed (repeated keys repeat).
std::vector<std::string> FailedWaveKeys();

// Fills the model parameters from the file morwick_config (every
// "$model_path" replaced by morwick_path, and model_path set to
// morwick_path), or, when morwick_config is empty, field by field from the
// model flags, every listed field marked present and `type` as the
// confidence model type. A morwick_config that names no file ends the
// process with FATAL "Please provide valid path for Proto File!", one that
// does not parse with FATAL "Read Proto File Failed!".
void FillMorwickParams(zelvar::ConfidenceModelType type,
                       zelvar::MorwickParams* params);

// The confidence model type that confidence_model_type names:
// kLogisticRegression for exactly that text, kMaxEntropy otherwise.
zelvar::ConfidenceModelType FlagConfidenceModelType();

// Creates g_resource_manager from the parameters, then g_grammar_manager
// from the file grammar_compiler_params_config ("$model_path" replaced by
// morwick_path; FATAL "Read Grammar Proto File Failed!" when it does not
// parse).
void SetupGrammarManager(const zelvar::MorwickParams& params);

// With enable_poi_rescorer: reads poi_rescorer_model_config into the POI
// model selector (FATAL "Read poi model config proto failed!" when it does
// not parse) and, when query_config_file is set, the query table into
// g_query_config: lines of a key, a tab and a value; other lines are warned
// about and skipped, a repeated key keeps its first value, and a missing
// file fails a check. Without the flag nothing is read.
void LoadPoiRescorerConfig();

// The app-context file `path` (which must exist): in live or continuous
// decoding its lines become the model's keywords; in every case they are
// segmented by the model into the word ids all workers share.
std::unique_ptr<std::vector<uint16_t>> LoadAppContext(const std::string& path,
                                                      zelvar::Morwick* model);

// What the session caller measured for the wave a result belongs to.
struct WaveStats {
  double duration_ms = 0;
  double process_time_ms = 0;
  double latency_ms = 0;
  int32_t eos_frame = -1;  // -1: no end of speech reported
};

// The output step for one result of the wave `key`, under g_mutex: adds the
// stats to the totals (unless `add_to_totals` is false), appends the silence line (silence_result), the
// result text (result; text or JSON form) and the confidence table entry
// (confidence_wspecifier), and logs the n-best list and the wave's line. A
// file that cannot be written ends the process; a confidence table that
// never opened or fails to write raises the toolkit error. A result without
// hypotheses is written as one empty hypothesis.
void OutputResult(const std::string& key, const zelvar::DecoderResult& result,
                  const WaveStats& stats, bool add_to_totals = true);

// A worker: owns one session caller over the shared model for the whole
// run and decodes the queued waves one after the other until the queue is
// empty, handing every result to the output step. An error raised while
// decoding or writing ends the program as a FATAL does.
class MyThread : public zelvar::Thread {
 public:
  using WorkQueue = zelvar::ConcurrentQueue<std::pair<std::string, std::string>>;

  // `queue`, `app_context_ids` (may be null) and `model` are shared and
  // must outlive the worker.
  MyThread(WorkQueue* queue, const std::vector<std::string>& contexts,
           const std::vector<uint16_t>* app_context_ids,
           const std::vector<std::string>& contacts,
           const zelvar::Morwick* model);

  void Run() override;
  // Set once the worker has drained the queue.
  bool finished() const { return finished_; }

  // The features collected by the workers for asr_feature_file.
  // Appends {"wav_id", "wav_name", "features"} to asr_features_ under the
  // write lock of shared_mutex_.
  static void AddFeaturesRecord(const std::string& key,
                                const std::string& wave_path,
                                const Json::Value& features);
  // Writes asr_features_ (null when nothing was recorded) in the styled
  // form to `path`, replacing its content. False after an ERROR naming the
  // path and the system's error text when it cannot be written.
  static bool DumpFeatures(const std::string& path);

  static Json::Value asr_features_;
  static zelvar::SharedMutex shared_mutex_;

 private:
  void DecodeQueue();

  WorkQueue* queue_;
  std::vector<std::string> contexts_;
  const std::vector<uint16_t>* app_context_ids_;
  std::vector<std::string> contacts_;
  bool finished_ = false;
  const zelvar::Morwick* model_;
};

#endif  // ENGINE_ONLINE_HARVIK_H_
