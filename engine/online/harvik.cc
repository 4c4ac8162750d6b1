/*
 * Decodes a list of waves with a pool of threads that share one model, and appends a record per
 * result to an output file. HarvikMain parses and checks the flags and reads the script file;
 * RunHarvik then builds the model, fills a queue, starts the workers, joins them and reports
 * totals and failures. Each worker pops waves until the queue is empty. Totals, failed keys and
 * output files are shared under g_mutex. The exit status is 0 only when no wave failed and a
 * requested features file was written.
 */
#include "engine/online/harvik.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/at_exit.h"

#include "base/file/file.h"
#include "base/file/proto_util.h"
#include "base/file/simple_line_reader.h"
#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/online/morwick.h"
#include "engine/online/proto/graph_resource_config.pb.h"
#include "engine/online/vantrel_util.h"
#include "engine/util/poi_model_path_config.pb.h"
#include "engine/util/poi_model_selector.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "grammar/proto/grammar_compiler_params.pb.h"

// Defined elsewhere. When it is empty, the workers collect no features and none are dumped at the
// end.
DECLARE_string(asr_feature_file);

// Model flags, read only when morwick_config is empty.
DEFINE_string(acoustic_model_type, "kNnet3", "acoustic model type");
DEFINE_string(acoustic_model, "", "acoustic model file");
DEFINE_string(transition_model, "", "transition model file");
DEFINE_string(decoder_resource, "HclgDecoderResource",
              "the type of decoder resource you use");
DEFINE_string(fst_in, "", "fst file");
DEFINE_string(fst_hotword, "", "hotword fst");
DEFINE_string(word_symbol_table, "",
              "Symbol table for words [for debug output]");
DEFINE_string(decoder_config_in, "", "online decoder's config");
DEFINE_string(cmvn_train_ark, "", "cmvn scp file");
DEFINE_string(vad_config_file, "", "vad config file");
DEFINE_string(confidence_model, "", "cm model");
DEFINE_bool(use_online_cmn, false,
            "Apply online cmvn to fbank or mfcc feature");
DEFINE_bool(binary_symbol_table, false,
            "Whether the symbol table is in the binary format");
DEFINE_double(confidence_threshold, 0.2, "confidence threshold");
DEFINE_string(confidence_model_type, "", "confidence model type");

// Input and output files.
DEFINE_string(wav_scp, "", "input wav scp");
DEFINE_string(result, "", "result output file");
DEFINE_string(silence_result, "", "silence result output file");
DEFINE_string(context_file, "", "context info for recognizer");
DEFINE_string(app_context_file, "", "app context info for recognizer");
DEFINE_string(contact_file, "", "contact file");
// A Kaldi table specifier and not a plain path, so CheckHarvikFlags does not probe it; RunHarvik
// finds out whether it can be used by opening it.
DEFINE_string(confidence_wspecifier, "", "confidence wspecifier");
DEFINE_string(grammar_compiler_params_config, "",
              "grammar compiler in ascii proto format");
// When this is set, the model flags are neither required nor read, and a path that does not exist
// ends the run.
DEFINE_string(morwick_config, "", "morwick config in ascii proto format");
// Replaces the text $model_path in the morwick, grammar compiler and poi rescorer configurations.
DEFINE_string(morwick_path, "", "morwick path in ascii proto format");
// Read only when enable_poi_rescorer is set as well.
DEFINE_string(query_config_file, "", "key value config file per query");

// The run.
DEFINE_int32(num_threads, 1, "number of concurrent threads to run the task");
DEFINE_bool(enable_poi_rescorer, false, "");
DEFINE_string(poi_rescorer_model_config,
              "config/server/poi/online_poi_rescorer_model.ascii_proto",
              "proto config for poi model mapping");
// Passed to the decoder as the number of hypotheses; from 2 up, the records also list the
// alternatives with their costs.
DEFINE_int32(nbest_num, 1, "");
DEFINE_double(vad_sensitivity, 0,
              "The higher, the wav frame is predicted as speech frame(which "
              "will be sent for speech recoginizing) more probably.Use value "
              "<= 0 to autoset sensitivity");
DEFINE_double(start_silence, 0,
              "Silence will be detected if no steady speech has been detected "
              "during the first #start_silence seconds of a session.");
DEFINE_double(end_silence, 0,
              "Silence will be detected after #end_silence seconds of silence "
              "following a steady speech.");
DEFINE_double(short_pause, 0.4,
              "Short pausewill be detected after #short_pause secondsof "
              "silence following a steady speech.");
DEFINE_int32(energy_threshold, 200,
             "Energy threshold for VAD's decision of speech frames; of the "
             "same scale as waveform samples.");
DEFINE_int32(speech_threshold, 6, "speech threshold for VAD");
DEFINE_bool(disable_silence_detection, true,
            "Disable silence detection during decoding");
DEFINE_bool(simulate_streaming, false,
            "Sending the speech data in a streaming format");
// Matters for the choice of decoding call only together with simulate_streaming: streaming with
// this switched off is the one combination in which a wave can give several results.
DEFINE_bool(stop_recognition_after_endpointer, true,
            "stop recognition after the end pointer");
DEFINE_bool(enable_live_decoding, false, "live decoding mode");
DEFINE_bool(enable_always_on, false, "always on mode");
DEFINE_bool(enable_continuous_decoding, false, "continuous decoding mode");
DEFINE_bool(json_output, false, "result output type, support text and json");
DEFINE_bool(output_timestamp, false,
            "output word level timestamp, just for json format output");

// Accepted and listed by the usage; they change nothing.
DEFINE_string(phone_symbol_table_file, "", "phone symbols");
DEFINE_bool(enable_cpu_profiler, false, "If true, enable cpu profiler.");
DEFINE_int32(cpu_profiler_interval, 10, "Profiling every x waves.");
DEFINE_bool(enable_heap_profiler, false, "");
DEFINE_int32(mkl_dynamic, 0, "");
DEFINE_int32(mkl_global_thread_num, 8, "");
DEFINE_string(query_poi_city, "",
              "For test only, has higher priority than query_config_file");
DEFINE_bool(enable_print_mem, false, "");
DEFINE_int32(mem_print_interval, 1, "print mem stats every x second");

// Opened by RunHarvik before the workers start and written by OutputResult with g_mutex held.
kaldi::TableWriter<kaldi::BasicHolder<float>> sentence_confidence_writer;
// The three totals grow under g_mutex in OutputResult, once per decoded wave. LogTotals reads them
// without the lock, which requires that the workers have been joined.
double total_processing_time_in_ms = 0;
double total_duration_in_ms = 0;
double total_latency_in_ms = 0;
zelvar::Mutex g_mutex;
// Both managers stay null unless a grammar compiler configuration exists. They must be set before
// the workers start, because each worker hands them to its caller when it begins.
std::shared_ptr<zelvar::GrammarCompilerManager> g_grammar_manager;
std::shared_ptr<zelvar::CompilerResourceManager> g_resource_manager;
std::map<std::string, std::string> g_query_config;
// Counts the waves that were neither refused nor skipped, under g_mutex; it is the divisor of the
// average latency and tells a partly failed run from one that decoded nothing.
int64_t g_waves_decoded = 0;

// Workers append to this under shared_mutex_; DumpFeatures reads it without a lock after they have
// ended.
Json::Value MyThread::asr_features_;
zelvar::SharedMutex MyThread::shared_mutex_;

namespace {

// A flag the run cannot do without, and what it names.
struct RequiredFlag {
  const char* name;
  const std::string* value;
  bool model_flag;  // not needed when morwick_config is set
  const char* what;
};

// Empty when `path` names a file that can be read and is no directory,
// else why not.
std::string ReadProblem(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return "it is a directory";
  // Without O_NONBLOCK, opening a named pipe that has no writer would block the check forever.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return "";
}

// Empty when `path` can be written (a missing file can be created), else
// the system's reason. A file the probe created is removed again, so that
// a run stopped before its first write leaves nothing behind.
std::string WriteProblem(const std::string& path) {
  // O_EXCL makes this call succeed only if the probe itself created the file, so the unlink below
  // can never remove a result file from an earlier run.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    close(fd);
    unlink(path.c_str());
    return "";
  }
  // Opens the existing file without O_TRUNC, so its contents stay as they are. After any other
  // error fd is still negative and errno still holds the reason from the first attempt.
  if (errno == EEXIST) fd = open(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return "";
}

}  // namespace

// Stops at the first problem and describes only that one; *problem is left alone when the flags
// are usable. Unset flags are looked for first because they alone make HarvikMain print the usage.
// The file probes depend on that order too: by then wav_scp and result are known to be non-empty.
HarvikFlagsCheck CheckHarvikFlags(std::string* problem) {
  const RequiredFlag required[] = {
      {"wav_scp", &FLAGS_wav_scp, false,
       "the script file of \"key wave-path\" lines"},
      {"acoustic_model", &FLAGS_acoustic_model, true,
       "the acoustic model file, unless --morwick_config is given"},
      {"fst_in", &FLAGS_fst_in, true,
       "the decoding graph, unless --morwick_config is given"},
      {"word_symbol_table", &FLAGS_word_symbol_table, true,
       "the word table, unless --morwick_config is given"},
      {"decoder_config_in", &FLAGS_decoder_config_in, true,
       "the decoder option file, unless --morwick_config is given"},
      {"result", &FLAGS_result, false,
       "the file that the results are appended to"},
  };
  for (const RequiredFlag& flag : required) {
    // With a morwick configuration given, only wav_scp and result remain required.
    if (flag.model_flag && !FLAGS_morwick_config.empty()) continue;
    if (flag.value->empty()) {
      *problem = std::string("--") + flag.name + " is not set: it names " +
                 flag.what;
      return HarvikFlagsCheck::kMissing;
    }
  }
  // Without a worker nothing is decoded, and such a run must not look like
  // a successful one. A value that is not a number leaves what the
  // conversion made of it (0 for "abc"): it is named as it was given.
  std::string refused;
  // Has to come before the range test: "abc" leaves 0 in the flag, and the message would otherwise
  // complain about a 0 that nobody typed.
  if (zelvar::RefusedFlagValue("num_threads", &refused)) {
    *problem = "--num_threads=" + refused +
               " is not a number (it must be a whole number of at least 1)";
    return HarvikFlagsCheck::kUnusable;
  }
  if (FLAGS_num_threads < 1) {
    *problem = "--num_threads must be at least 1, got " +
               std::to_string(FLAGS_num_threads);
    return HarvikFlagsCheck::kUnusable;
  }
  std::string why = ReadProblem(FLAGS_wav_scp);
  if (!why.empty()) {
    *problem = "--wav_scp=" + FLAGS_wav_scp + " cannot be read: " + why;
    return HarvikFlagsCheck::kUnusable;
  }
  // The outputs are checked now: a file that cannot be written would
  // otherwise end the run after the model has loaded and the waves have
  // been decoded.
  const std::pair<const char*, const std::string*> outputs[] = {
      {"result", &FLAGS_result},
      {"silence_result", &FLAGS_silence_result},
      {"asr_feature_file", &FLAGS_asr_feature_file}};
  for (const auto& output : outputs) {
    // An empty name means that this output is switched off; --result cannot be empty at this
    // point.
    if (output.second->empty()) continue;
    why = WriteProblem(*output.second);
    if (!why.empty()) {
      *problem = std::string("--") + output.first + "=" + *output.second +
                 " cannot be written: " + why;
      return HarvikFlagsCheck::kUnusable;
    }
  }
  // OutputResult has a CHECK on the same combination, but that would only fire once the first wave
  // had been decoded.
  if (!FLAGS_silence_result.empty() && FLAGS_disable_silence_detection) {
    *problem =
        "--silence_result needs silence detection: set "
        "--disable_silence_detection=false";
    return HarvikFlagsCheck::kUnusable;
  }
  return HarvikFlagsCheck::kUsable;
}

namespace {

// The vector is allocated once and never deleted, so it stays usable while static objects are
// destroyed at exit. It has no lock of its own: callers hold g_mutex.
std::vector<std::string>& FailedKeys() {
  static std::vector<std::string>* keys = new std::vector<std::string>;
  return *keys;
}

}  // namespace

// Takes g_mutex itself, since several workers can report a failure at the same moment.
void MarkWaveFailed(const std::string& key) {
  zelvar::MutexLock lock(&g_mutex);
  FailedKeys().push_back(key);
}

// Returns a copy made under the lock, so the caller can go through the keys without holding
// g_mutex.
std::vector<std::string> FailedWaveKeys() {
  zelvar::MutexLock lock(&g_mutex);
  return FailedKeys();
}

// Only the exact text kLogisticRegression selects that model; any other value, including the empty
// default and a misspelling, gives kMaxEntropy.
zelvar::ConfidenceModelType FlagConfidenceModelType() {
  return FLAGS_confidence_model_type == "kLogisticRegression"
             ? zelvar::kLogisticRegression
             : zelvar::kMaxEntropy;
}

// Takes the parameters from one of two sources: the morwick configuration file if it exists, else
// the individual model flags. The type argument counts only in the second case; with a file, the
// confidence model type is whatever the file says.
void FillMorwickParams(zelvar::ConfidenceModelType type,
                       zelvar::MorwickParams* params) {
  if (zelvar::File::Exists(FLAGS_morwick_config)) {
    if (!zelvar::ReadAndReplaceProto(FLAGS_morwick_config, "$model_path",
                                     FLAGS_morwick_path, params)) {
      LOG("FATAL") << "Read Proto File Failed!";
    }
    // Set after the file has been read, so the flag wins over a model path written in the file.
    params->set_model_path(FLAGS_morwick_path);
    return;
  }
  // A name that is set but matches no file must not fall through to the model flags:
  // CheckHarvikFlags did not require them in this case, so they may well be empty.
  if (!FLAGS_morwick_config.empty()) {
    LOG("FATAL") << "Please provide valid path for Proto File!";
  }
  params->set_acoustic_model(FLAGS_acoustic_model);
  params->set_word_symbol_table(FLAGS_word_symbol_table);
  params->set_nnet_config_file(FLAGS_decoder_config_in);
  params->set_cmvn_train(FLAGS_cmvn_train_ark);
  params->set_silence_detection_config_file(FLAGS_vad_config_file);
  params->set_acoustic_model_type(FLAGS_acoustic_model_type);
  params->set_use_online_cmn(FLAGS_use_online_cmn);
  params->set_binary_symbol_table(FLAGS_binary_symbol_table);
  params->set_confidence_model(FLAGS_confidence_model);
  params->set_confidence_model_type(type);
  params->set_confidence_threshold(static_cast<float>(FLAGS_confidence_threshold));
  zelvar::GraphResourceConfig graph;
  graph.set_model_type(FLAGS_decoder_resource);
  graph.set_graph(FLAGS_fst_in);
  graph.set_transition_model(FLAGS_transition_model);
  graph.set_hotword(FLAGS_fst_hotword);
  *params->mutable_graph_resource_config() = graph;
}

// Builds the two managers that compile contact lines during decoding. An unreadable grammar
// configuration ends the process. Call it before any worker starts, since the globals are replaced
// without a lock.
void SetupGrammarManager(const zelvar::MorwickParams& params) {
  zelvar::CompilerResourceParams resource_params;
  resource_params.set_model_type(zelvar::kPoi);
  // The relabel file and the word table come from the model parameters and not from the flags, so
  // they match the model even when a morwick configuration supplied them.
  resource_params.set_relabel_ipairs(
      params.graph_resource_config().relabel_file());
  resource_params.set_binary_symbol_table(params.binary_symbol_table());
  resource_params.set_word_symboltable_input(params.word_symbol_table());
  // Dropping the global's reference first lets an old manager be freed before the new one is
  // built, so the two need not be in memory together.
  g_resource_manager.reset();
  g_resource_manager =
      std::make_shared<zelvar::CompilerResourceManager>(resource_params);

  zelvar::GrammarCompilerParams grammar_params;
  if (!zelvar::ReadAndReplaceProto(FLAGS_grammar_compiler_params_config,
                                   "$model_path", FLAGS_morwick_path,
                                   &grammar_params)) {
    LOG("FATAL") << "Read Grammar Proto File Failed!";
  }
  g_grammar_manager =
      std::make_shared<zelvar::GrammarCompilerManager>(grammar_params);
}

namespace {

// A missing file ends the process, while a line without exactly two fields is only logged and
// skipped. For a repeated key emplace keeps the first value: lines with a, 1 and then a, 2 leave
// 1.
void LoadQueryConfig(const std::string& path) {
  CHECK(zelvar::File::Exists(path)) << " " << path << " not exist.";
  std::vector<std::string> lines;
  file::SimpleLineReader(path).ReadLines(&lines);
  std::vector<std::string> fields;
  for (const std::string& line : lines) {
    SplitString(line, '\t', &fields);
    if (fields.size() != 2) {
      LOG("WARNING") << "Bad format in query cities, line: " << line;
      continue;
    }
    g_query_config.emplace(fields[0], fields[1]);
  }
}

}  // namespace

// The query configuration is loaded only past the first return, so it has no effect while the poi
// rescorer is off. Must finish before the workers start, because g_query_config is filled without
// a lock.
void LoadPoiRescorerConfig() {
  if (!FLAGS_enable_poi_rescorer) return;
  LOG("INFO") << "Load poi rescorer models";
  zelvar::PoiModelPathConfig config;
  if (!zelvar::ReadAndReplaceProto(FLAGS_poi_rescorer_model_config,
                                   "$model_path", FLAGS_morwick_path,
                                   &config)) {
    LOG("FATAL") << "Read poi model config proto failed!";
  }
  zelvar::PoiModelSelector::Instance()->LoadPoiModelPathConfig(config);
  if (!FLAGS_query_config_file.empty()) LoadQueryConfig(FLAGS_query_config_file);
}

namespace {

std::string CompactJson(const Json::Value& value) {
  Json::FastWriter writer;  // compact, keys in byte order, ends with '\n'
  return writer.write(value);
}

// The record's text in the text form: the best line, then from nbest_num 2
// the lines K-i with both costs, the confidence and the text.
std::string TextRecord(const std::string& key,
                       const std::vector<zelvar::RecognizerResult>& nbest) {
  std::ostringstream os;
  // Needs at least one hypothesis; OutputResult ensures that by adding an empty one.
  os << key << " " << nbest[0].text << "\n";
  if (FLAGS_nbest_num >= 2) {
    // With nbest_num 5 and three hypotheses, three lines are written. The test above ensures that
    // the flag is positive when it is converted to an unsigned size. Line K-1 repeats the best
    // hypothesis, now with its costs.
    const size_t n = std::min<size_t>(nbest.size(), FLAGS_nbest_num);
    for (size_t i = 0; i < n; ++i) {
      const zelvar::RecognizerResult& r = nbest[i];
      os << key << "-" << (i + 1) << "\t" << r.weight.Value1() << "\t"
         << r.weight.Value2() << "\t" << r.confidence << "\t" << r.text
         << "\n";
    }
  }
  return os.str();
}

// Builds the record as a tree and writes it on one line. The optional members are left out
// altogether when they do not apply, so a reader must test for word_stamp and nbest before using
// them. Like the text form, it needs a non-empty nbest.
std::string JsonRecord(const std::string& key,
                       const std::vector<zelvar::RecognizerResult>& nbest,
                       const std::vector<zelvar::Alignment>& alignments) {
  Json::Value record;
  record["id"] = key;
  record["hyp"] = nbest[0].text;
  if (FLAGS_output_timestamp && !alignments.empty()) {
    // The reference points at a new null member, which the first append turns into an array.
    Json::Value& words = record["word_stamp"];
    for (const zelvar::Alignment& a : alignments) {
      Json::Value word;
      word["Word"] = a.word;
      word["Pron"] = a.pron;
      word["Start"] = a.start_frame;
      word["Length"] = a.duration;
      word["Peak"] = a.peak;
      word["AM_weight"] = static_cast<double>(a.am_weight);
      word["LM_weight"] = static_cast<double>(a.lm_weight);
      words.append(word);
    }
  }
  if (FLAGS_nbest_num >= 2) {
    Json::Value& list = record["nbest"];
    const size_t n = std::min<size_t>(nbest.size(), FLAGS_nbest_num);
    for (size_t i = 0; i < n; ++i) {
      Json::Value entry;
      entry["index"] = static_cast<int>(i + 1);
      entry["hyp"] = nbest[i].text;
      entry["confidence"] = nbest[i].confidence;
      entry["weight1"] = static_cast<double>(nbest[i].weight.Value1());
      entry["weight2"] = static_cast<double>(nbest[i].weight.Value2());
      list.append(entry);
    }
  }
  // The writer's output already ends with a line feed, so the one added here leaves an empty line
  // after each record.
  return CompactJson(record) + "\n";
}

}  // namespace

// Writes everything that one result produces. A wave with several results calls this once for
// each, and the caller sets add_to_totals for the first only, so that the duration of the wave is
// not counted repeatedly.
void OutputResult(const std::string& key, const zelvar::DecoderResult& result,
                  const WaveStats& stats, bool add_to_totals) {
  // A result without hypotheses is written as one empty hypothesis.
  std::vector<zelvar::RecognizerResult> nbest = result.results;
  if (nbest.empty()) nbest.emplace_back();
  float confidence = 0;
  if (!FLAGS_confidence_wspecifier.empty()) {
    confidence = static_cast<float>(nbest[0].confidence);
  }
  // Held to the end of the function, file writes included. This keeps the records of different
  // workers from mixing and gives the silence file the same order of keys as the result file.
  zelvar::MutexLock lock(&g_mutex);
  if (add_to_totals) {
    total_duration_in_ms += stats.duration_ms;
    total_processing_time_in_ms += stats.process_time_ms;
    total_latency_in_ms += stats.latency_ms;
  }

  if (!FLAGS_silence_result.empty()) {
    CHECK(!FLAGS_disable_silence_detection)
        << " silence_result needs silence detection: set "
           "--disable_silence_detection=false";
    // The frame shift is 10 ms.
    const float seconds = static_cast<float>(stats.eos_frame) * 10.0f / 1000.0f;
    std::ostringstream line;
    line << key << " " << seconds << "\n";
    zelvar::File::WriteStringToFileOrDie(line.str(), FLAGS_silence_result,
                                         true);
  }

  const std::string text = FLAGS_json_output
                               ? JsonRecord(key, nbest, result.alignments)
                               : TextRecord(key, nbest);
  // Appends, so results from earlier runs stay in the file. A failed write ends the process.
  zelvar::File::WriteStringToFileOrDie(text, FLAGS_result, true);

  if (!FLAGS_confidence_wspecifier.empty()) {
    sentence_confidence_writer.Write(key, confidence);
  }

  std::ostringstream list;
  // The log lists all the hypotheses received, whatever nbest_num says, whereas the record is cut
  // to that number.
  for (size_t i = 0; i < nbest.size(); ++i) {
    list << key << " result" << (i + 1) << ": " << nbest[i].text << "\n";
  }
  LOG("INFO") << list.str();
  LOG("INFO") << key << " " << nbest[0].text << " RTF "
              << stats.process_time_ms / stats.duration_ms << " Delay "
              << stats.process_time_ms << " Eos frame: " << stats.eos_frame;
}

void MyThread::AddFeaturesRecord(const std::string& key,
                                 const std::string& wave_path,
                                 const Json::Value& features) {
  Json::Value record;
  record["wav_id"] = key;
  record["wav_name"] = wave_path;
  record["features"] = features;
  // Taken only for the append: the record is built beforehand, so workers do not wait while
  // another copies its features.
  zelvar::WriteLock lock(&shared_mutex_);
  asr_features_.append(record);
}

// Replaces the file instead of appending, as one JSON document holds the whole run. It takes no
// lock, so it may be called only after all workers have been joined.
bool MyThread::DumpFeatures(const std::string& path) {
  const std::string text = Json::StyledWriter().write(asr_features_);
  if (!zelvar::File::WriteStringToFile(text, path, false)) {
    // Saved before logging, because the logging calls may change errno.
    const int error = errno;
    LOG("ERROR") << "Cannot write the features file " << path << ": "
                 << std::strerror(error);
    return false;
  }
  return true;
}

// The queue, the app context ids and the model are passed as plain pointers to objects that
// RunHarvik owns, so they must outlive the thread. app_context_ids may be null, when there is no
// app context file.
MyThread::MyThread(WorkQueue* queue, const std::vector<std::string>& contexts,
                   const std::vector<uint16_t>* app_context_ids,
                   const std::vector<std::string>& contacts,
                   const zelvar::Morwick* model)
    : zelvar::Thread(true),
      queue_(queue),
      contexts_(contexts),
      app_context_ids_(app_context_ids),
      contacts_(contacts),
      model_(model) {}

void MyThread::Run() {
  // No exception may leave the thread: an error ends the program as a FATAL
  // does, with its text.
  try {
    DecodeQueue();
  } catch (const std::exception& e) {
    LOG("FATAL") << e.what();
  }
}

// Creates one caller for the thread and reuses it for every wave it pops, so the set-up is paid
// once per worker. A failure on a single wave is recorded and the loop goes on; an exception from
// the set-up or from writing results leaves this method, and Run turns it into a FATAL.
void MyThread::DecodeQueue() {
  std::unique_ptr<zelvar::VantrelCaller> caller(new zelvar::VantrelCaller(
      *model_, g_grammar_manager, g_resource_manager, contexts_,
      app_context_ids_, FLAGS_nbest_num,
      static_cast<float>(FLAGS_vad_sensitivity),
      static_cast<float>(FLAGS_start_silence),
      static_cast<float>(FLAGS_end_silence), FLAGS_energy_threshold,
      FLAGS_speech_threshold, static_cast<float>(FLAGS_short_pause)));
  caller->set_simulate_streaming(FLAGS_simulate_streaming);
  caller->set_stop_after_endpointer(FLAGS_stop_recognition_after_endpointer);
  caller->set_disable_silence_detection(FLAGS_disable_silence_detection);
  caller->set_live_decoding(FLAGS_enable_live_decoding);
  caller->set_always_on(FLAGS_enable_always_on);
  caller->set_continuous_decoding(FLAGS_enable_continuous_decoding);
  if (!FLAGS_simulate_streaming) caller->recognizer()->DisableDynamicBeam();

  std::pair<std::string, std::string> item;
  // An empty queue means the work is done, and not that more may follow, because RunHarvik pushes
  // all waves before it starts the first worker.
  while (queue_->TryPop(item)) {
    const std::string& key = item.first;
    const std::string& wave_path = item.second;
    std::vector<zelvar::DecoderResult> results;
    try {
      // Three of the four flag combinations take this branch and give exactly one result. Only
      // streaming without a stop at the endpointer goes to the other call, which returns a list.
      if (!FLAGS_simulate_streaming || FLAGS_stop_recognition_after_endpointer) {
        results.push_back(caller->DecodeWaveform(wave_path, contacts_, key));
      } else {
        results = caller->DecodeNoCutWaveform(wave_path, contacts_);
      }
    } catch (const std::exception& e) {
      // The session refused the utterance (or its set-up failed): this wave
      // fails, with no record, and the run's status says so.
      LOG("ERROR") << "Wave " << key << " (" << wave_path
                   << ") failed: " << e.what();
      MarkWaveFailed(key);
      continue;
    }
    // A wave that was not decoded writes no record and adds nothing to the
    // totals; the run names it at the end.
    if (caller->skipped()) {
      MarkWaveFailed(key);
      continue;
    }
    {
      // The inner block releases g_mutex before OutputResult locks it again for the same wave.
      zelvar::MutexLock lock(&g_mutex);
      ++g_waves_decoded;
    }
    if (!FLAGS_asr_feature_file.empty()) {
      // Records one entry per wave, with the features of its last result, or a JSON null when
      // there is no result.
      AddFeaturesRecord(key, wave_path,
                        results.empty() ? Json::Value() : results.back().features);
    }
    // Read from the caller before the next wave is decoded with it. All results of the wave share
    // these figures.
    WaveStats stats;
    stats.duration_ms = caller->duration_ms();
    stats.process_time_ms = caller->process_time_ms();
    stats.latency_ms = caller->latency_ms();
    stats.eos_frame = caller->eos_frame();
    // A wave counts once in the totals, with its first result.
    for (size_t i = 0; i < results.size(); ++i) {
      OutputResult(key, results[i], stats, i == 0);
    }
  }
  // Reached only when the queue ran out without an exception; RunHarvik checks it after the join.
  finished_ = true;
  caller.reset();
}

namespace {

// Meant for the optional inputs: a file that does not exist gives an empty list and no error.
std::vector<std::string> ReadLinesIfExists(const std::string& path) {
  std::vector<std::string> lines;
  if (zelvar::File::Exists(path)) zelvar::File::ReadFileToLines(path, &lines);
  return lines;
}

}  // namespace

// Turns the lines of the file into the ids that every worker receives. It works on the model
// through a non-const pointer, so it belongs before the workers start; they see the model as
// const. The caller owns the ids and must keep them until the workers have ended.
std::unique_ptr<std::vector<uint16_t>> LoadAppContext(
    const std::string& path, zelvar::Morwick* model) {
  std::vector<std::string> lines;
  zelvar::File::ReadFileToLines(path, &lines);
  // In live or continuous decoding the app context also names the keywords
  // the sessions listen for.
  if (FLAGS_enable_live_decoding || FLAGS_enable_continuous_decoding) {
    model->SetKeywords(lines);
  }
  auto ids = std::make_unique<std::vector<uint16_t>>();
  model->SegmentContext(lines, ids.get());
  return ids;
}

namespace {

// In the streaming mode the average latency is logged instead of the real time factor. Call it
// after the join, as it reads the totals without a lock.
void LogTotals() {
  // The ratios are left out when they have nothing to divide by (no audio
  // decoded): they would read as NaN.
  if (!FLAGS_simulate_streaming) {
    LOG("INFO") << " Total consume time: " << total_processing_time_in_ms
                << "ms";
    LOG("INFO") << " Total duration: " << total_duration_in_ms << "ms";
    if (total_duration_in_ms > 0) {
      LOG("INFO") << "Real time factor (RTF) = "
                  << total_processing_time_in_ms / total_duration_in_ms;
    }
  } else {
    // Skipped waves add no latency: the average is over the decoded ones.
    if (g_waves_decoded > 0) {
      // The latencies are in milliseconds: 900 over three decoded waves gives 300, logged as 0.3
      // seconds.
      LOG("INFO") << " Avg time delayed: "
                  << (total_latency_in_ms / g_waves_decoded) / 1000 << "s";
    }
    LOG("INFO") << " Total time delayed: " << total_processing_time_in_ms
                << "ms";
    LOG("INFO") << " Total duration: " << total_duration_in_ms << "ms";
  }
}

// One ERROR naming every wave that failed; false when none did.
bool ReportFailedWaves(size_t num_waves) {
  // The keys appear in the order in which the workers reported them, which can differ from the
  // script file and from run to run.
  const std::vector<std::string> failed = FailedWaveKeys();
  if (failed.empty()) return false;
  std::ostringstream line;
  // A run without a single decoded wave gets its own wording, since there is then no partial
  // result to point to.
  if (g_waves_decoded == 0) {
    line << "None of the " << num_waves << " waves of " << FLAGS_wav_scp
         << " was decoded; failed keys:";
  } else {
    line << failed.size() << " of " << num_waves << " waves of "
         << FLAGS_wav_scp << " failed and have no result in " << FLAGS_result
         << "; failed keys:";
  }
  for (const std::string& key : failed) line << " " << key;
  LOG("ERROR") << line.str();
  return true;
}

// Steps 3 to 16 of the run, after the command line and the script file
// have been checked.
int RunHarvik(const std::vector<std::pair<std::string, std::string>>& wavs) {
  // Opened before the model loads: a table that cannot be written would
  // otherwise fail the run at its first decoded wave.
  if (!FLAGS_confidence_wspecifier.empty() &&
      !sentence_confidence_writer.Open(FLAGS_confidence_wspecifier)) {
    LOG("ERROR") << "--confidence_wspecifier=" << FLAGS_confidence_wspecifier
                 << " cannot be opened for writing";
    return 1;
  }
  zelvar::MorwickParams params;
  FillMorwickParams(FlagConfidenceModelType(), &params);
  // One model serves all workers; they hold only a pointer to it.
  std::unique_ptr<zelvar::Morwick> model(new zelvar::Morwick(params));
  if (zelvar::File::Exists(FLAGS_grammar_compiler_params_config)) {
    SetupGrammarManager(params);
  }
  LoadPoiRescorerConfig();

  MyThread::WorkQueue queue;
  // The whole list goes in before any worker exists, because a worker ends as soon as it finds the
  // queue empty.
  for (const auto& wav : wavs) queue.Push(wav);

  const std::vector<std::string> contexts = ReadLinesIfExists(FLAGS_context_file);
  std::unique_ptr<std::vector<uint16_t>> app_context_ids;
  if (zelvar::File::Exists(FLAGS_app_context_file)) {
    app_context_ids = LoadAppContext(FLAGS_app_context_file, model.get());
  }
  const std::vector<std::string> contacts = ReadLinesIfExists(FLAGS_contact_file);
  // Not an error: the waves are still decoded, but a contact file on its own has no effect, and
  // the log says so.
  if (!contacts.empty() &&
      (g_grammar_manager == nullptr || g_resource_manager == nullptr)) {
    LOG("WARNING") << "No grammar compiler configuration: the "
                   << contacts.size() << " lines of " << FLAGS_contact_file
                   << " are not compiled";
  }

  // Holds pointers so that a MyThread object stays at its address when the vector grows; earlier
  // workers are already running by then.
  std::vector<std::unique_ptr<MyThread>> workers;
  for (int i = 0; i < FLAGS_num_threads; ++i) {
    workers.emplace_back(new MyThread(&queue, contexts, app_context_ids.get(),
                                      contacts, model.get()));
    workers.back()->Start();
  }
  // Joined in order of creation. Waiting for a slow worker here does not hold up the others, which
  // go on taking waves from the queue.
  for (size_t i = 0; i < workers.size(); ++i) {
    workers[i]->Join();
    CHECK(workers[i]->finished()) << " worker " << i << " did not finish";
  }
  // The workers hold a raw pointer to these ids, so they can be freed only now that every thread
  // has been joined.
  app_context_ids.reset();

  LogTotals();
  // Stays 0 unless the features file cannot be written or a wave failed. Both are checked even if
  // the first has failed, so that the log names each problem.
  int status = 0;
  if (!FLAGS_asr_feature_file.empty() &&
      !MyThread::DumpFeatures(FLAGS_asr_feature_file)) {
    status = 1;
  }
  // A run that failed on any of its waves is no success.
  if (ReportFailedWaves(wavs.size())) status = 1;
  // The workers go before the model they point to.
  workers.clear();
  model.reset();
  return status;
}

}  // namespace

// Runs the cheap checks in front of the expensive model load. Errors found here return 1, and
// otherwise the status is that of RunHarvik.
int HarvikMain(int argc, char** argv) {
  // Declared first so that it is destroyed last, after everything else this function creates.
  base::AtExitManager at_exit;
  // A write into a pipe whose reader has gone fails instead of killing the
  // process without a word.
  signal(SIGPIPE, SIG_IGN);
  zelvar::SetFlags("", &argc, &argv, true);
  std::string problem;
  const HarvikFlagsCheck check = CheckHarvikFlags(&problem);
  if (check != HarvikFlagsCheck::kUsable) {
    // The error comes last, where the eye lands after the usage.
    if (check == HarvikFlagsCheck::kMissing) zelvar::ShowUsage();
    LOG("ERROR") << problem;
    return 1;
  }
  // The script file is read whole before the model loads: a line it cannot
  // use ends the run at once instead of after the model is loaded, and a
  // run that has nothing to decode did not do what was asked.
  std::vector<std::pair<std::string, std::string>> wavs;
  if (!zelvar::LoadWavScp(FLAGS_wav_scp, &wavs)) return 1;
  if (wavs.empty()) {
    LOG("ERROR") << "The script file " << FLAGS_wav_scp << " lists no wave";
    return 1;
  }
  try {
    return RunHarvik(wavs);
  } catch (const std::exception& e) {
    // Catches what the set-up on this thread throws, such as an error while the model is being
    // built. Exceptions in the workers do not arrive here: each thread handles its own in Run.
    LOG("FATAL") << e.what();
  }
  return 1;
}
