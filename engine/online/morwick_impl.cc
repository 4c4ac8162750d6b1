#include "engine/online/morwick_impl.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/openfst.h"
#include "base/string_util.h"
#include "engine/dnn/am-nnet.h"
#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/frontend.h"
#include "engine/hmm/transition-model.h"
#include "engine/nimra/nimra_acoustic_model.h"
#include "engine/nnet3/am-nnet-simple.h"
#include "engine/online/dunmere.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/online/graph_manager/clg_manager.h"
#include "engine/online/graph_manager/cascade.h"
#include "engine/online/graph_manager/graph_resource_manager.h"
#include "engine/online/graph_manager/hclg_manager.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel.h"
#include "engine/post_processor/chinese_converter_helper.h"
#include "engine/post_processor/post_processor_factory.h"
#include "engine/rescorer/lm_rescorer.h"
#include "engine/rescorer/rescorer_model_manager.h"
#include "engine/rescorer/tessaly.h"
#include "engine/rnnt/online_rnnt_decoder.h"
#include "engine/rnnt/rnnt_acoustic_model.h"
#include "engine/util/engine_util.h"
#include "engine/util/pinyin_segmenter.h"
#include "engine/util/remapped_embedding.h"
#include "engine/util/thread_pool.h"
#include "grammar/grammar_util.h"
#include "grammar/segmentation_utils.h"
#include "grammar/text_normalizer_impl.h"
#include "server/query_corrector/poi_corrector.h"
#include "util/kaldi-error.h"
#include "util/kaldi-io.h"
#include "util/parse-options.h"
#include "util/text-utils.h"

// Accepted for compatibility with existing flag files; nothing reads it.
DEFINE_bool(enable_eos, false, "whether to use eos");
DEFINE_bool(cancel_noise_filter, false, "whether to cancel noise filter");

namespace zelvar {
namespace {

bool IsFbankType(FeatureType type) {
  return type == kFbank || type == kBatchCMNFbank ||
         type == kBatchCMNFbankAndOnlinePitch || type == kFbankAndOnlinePitch;
}

bool IsBatchCmnType(FeatureType type) {
  return type == kBatchCMNFbank || type == kBatchCMNFbankAndOnlinePitch;
}

bool IsPitchType(FeatureType type) {
  return type == kBatchCMNFbankAndOnlinePitch || type == kFbankAndOnlinePitch;
}

// A file field that names a directory: the readers would end the process
// (the encoded tables, the phone sequences) or read it as an empty file (the
// option file, the text word table) and load with defaults. A path that does
// not exist is left to the field's reader: optional files are skipped when
// missing, the others are refused by their readers.
void RefuseDirectory(const std::string& field, const std::string& path) {
  struct stat status;
  if (!path.empty() && stat(path.c_str(), &status) == 0 &&
      S_ISDIR(status.st_mode)) {
    KALDI_ERR << "The parameter " << field << " names " << path
              << ", which is a directory, not a file";
  }
}

// Each path of a comma-separated list (graph cascades, RNN-T networks).
void RefuseDirectories(const std::string& field, const std::string& paths) {
  std::vector<std::string> files;
  SplitStringToVector(paths, ",", true, &files);
  for (const std::string& file : files) RefuseDirectory(field, file);
}

void CheckFileFields(const MorwickParams& params) {
  RefuseDirectories("acoustic_model", params.acoustic_model());
  const GraphResourceConfig& graph = params.graph_resource_config();
  RefuseDirectories("graph_resource_config.graph", graph.graph());
  RefuseDirectory("graph_resource_config.transition_model",
                  graph.transition_model());
  RefuseDirectory("graph_resource_config.hotword", graph.hotword());
  RefuseDirectory("word_symbol_table", params.word_symbol_table());
  RefuseDirectory("cmvn_train", params.cmvn_train());
  RefuseDirectory("nnet_config_file", params.nnet_config_file());
  RefuseDirectory("silence_detection_config_file",
                  params.silence_detection_config_file());
  RefuseDirectory("word_segmenter_file", params.word_segmenter_file());
  RefuseDirectory("word_homophone_file", params.word_homophone_file());
  RefuseDirectory("per_keyword_config", params.per_keyword_config());
  RefuseDirectory("keyword_dict", params.keyword_dict());
  RefuseDirectory("tn_rule_fst", params.tn_rule_fst());
  RefuseDirectory("query_white_list", params.query_white_list());
  RefuseDirectory("traditional_config", params.traditional_config());
  RefuseDirectory("pinyin_list", params.pinyin_list());
  RefuseDirectory("phone_sequence_table", params.phone_sequence_table());
  RefuseDirectory("keyword_limit_list", params.keyword_limit_list());
  RefuseDirectory("embedding", params.embedding());
  RefuseDirectory("unit_symbol_table", params.unit_symbol_table());
}

// The POI corrector ends the process on a model file that does not exist
// and on a language it does not have; the model refuses such a
// configuration first.
void CheckPoiCorrectorFields(const MorwickParams& params) {
  if (!params.enable_poi_corrector()) return;
  const PoiCorrectorConfig& poi = params.poi_corrector_config();
  RefuseDirectory("poi_corrector_config.poi_path", poi.poi_path());
  RefuseDirectory("poi_corrector_config.poi_tag_config_path",
                  poi.poi_tag_config_path());
  RefuseDirectory("poi_corrector_config.g2p_path", poi.g2p_path());
  RefuseDirectory("poi_corrector_config.g2p_cantonese_path",
                  poi.g2p_cantonese_path());
  RefuseDirectory("poi_corrector_config.fuzzy_pinyin_map_path",
                  poi.fuzzy_pinyin_map_path());
  if (!File::Exists(poi.poi_path())) {
    KALDI_ERR << "enable_poi_corrector is true, but the POI model "
                 "poi_corrector_config.poi_path \""
              << poi.poi_path() << "\" names no file";
  }
  if (poi.language() != "mandarin" && poi.language() != "cantonese") {
    KALDI_ERR << "enable_poi_corrector is true, but "
                 "poi_corrector_config.language is \""
              << poi.language() << "\", not mandarin or cantonese";
  }
}

// The most decoding threads a model starts. Each worker decodes one session
// at a time and keeps a core busy for a good share of real time, so a pool
// far above the host's cores decodes no more at once; 4096 lies well above
// the cores of any host, and its stacks (2 MB each by default) stay within
// 8 GB of address space. Far larger counts would take the host's memory (or
// its thread limit) before the first session.
constexpr int32_t kMaxRecognizerThreads = 4096;

// Refuses parameters that cannot give a working model, before anything is
// loaded.
void CheckParams(const MorwickParams& params) {
  if (params.acoustic_model().empty()) {
    KALDI_ERR << "No acoustic_model given for acoustic_model_type "
              << params.acoustic_model_type();
  }
  if (params.num_recognizer_thread() < 1) {
    KALDI_ERR << "num_recognizer_thread must be at least 1, not "
              << params.num_recognizer_thread();
  }
  if (params.num_recognizer_thread() > kMaxRecognizerThreads) {
    KALDI_ERR << "num_recognizer_thread must be at most "
              << kMaxRecognizerThreads << ", not "
              << params.num_recognizer_thread()
              << " (one decoding thread per session decoding at once)";
  }
  if (params.reset_freq() < 1) {
    KALDI_ERR << "reset_freq must be at least 1, not " << params.reset_freq();
  }
  CheckFileFields(params);
  CheckPoiCorrectorFields(params);
}

// Runs `read`; a read error (a truncated or malformed file, or any other
// exception a reader lets out on bad bytes, such as std::out_of_range or
// std::bad_alloc) is raised again as the toolkit error with the part of the
// model and the file it came from.
template <typename Read>
void ReadNamingPart(const std::string& part, const std::string& path,
                    Read read) {
  try {
    read();
  } catch (const std::exception& e) {
    KALDI_ERR << e.what() << " (" << part << " " << path << ")";
  }
}

template <typename Read>
void ReadNamingFile(const std::string& path, Read read) {
  ReadNamingPart("acoustic model", path, read);
}

// The width of the feature rows the acoustic model's network reads: its
// input node, first layer or encoder input; -1 for a model without one.
int NetworkInputDim(const AcousticModelInterface& model) {
  if (const auto* nnet1 = dynamic_cast<const kaldi::AmNnet*>(&model)) {
    const kaldi::Nnet& nnet = nnet1->GetNnet();
    return nnet.NumComponents() > 0 ? nnet.InputDim() : -1;
  }
  if (const auto* nnet3 =
          dynamic_cast<const kaldi::nnet3::AmNnetSimple*>(&model)) {
    return nnet3->GetNnet().InputDim("input");
  }
  if (const auto* nimra = dynamic_cast<const NimraAcousticModel*>(&model)) {
    return nimra->InputDim();
  }
  if (const auto* rnnt =
          dynamic_cast<const RnntAcousticModelInterface*>(&model)) {
    return rnnt->GetEncoderInputFeatDim();
  }
  return -1;
}

}  // namespace

MorwickImpl::MorwickImpl() { search_opts_.keyword_limit_sets.resize(3); }

MorwickImpl::MorwickImpl(const MorwickParams& params) : MorwickImpl() {
  Init(params);
}

MorwickImpl::MorwickImpl(const std::string& serialized) : MorwickImpl() {
  MorwickParams params;
  if (!params.ParseFromString(serialized)) {
    KALDI_ERR << "Could not parse the serialized model parameters ("
              << serialized.size() << " bytes)";
  }
  Init(params);
}

MorwickImpl::~MorwickImpl() {
  LOG("INFO") << "call ~MorwickImpl()";
  // Workers may still hold tasks that read the parts below.
  if (thread_pool_ != nullptr) thread_pool_->Shutdown();
}

void MorwickImpl::Init(const MorwickParams& params) {
  CheckParams(params);
  LoadAcousticModel(params);
  LoadNoiseFilter(params);
  if (params.post_processor_config().model_type_size() > 0) {
    post_processor_ =
        PostProcessorFactory::Create(params.post_processor_config());
  }
  LoadGraphAndSymbols(params);
  LoadRescorer(params);
  LoadTextTools(params);
  FillSearchTables();
  LoadOptions(params, acoustic_model_->GetFeatureType());
  ProbeFrontend(params);
  ReadQueryWhiteList(params);
  WireRecord(params);
  StartPool(params);
}

void MorwickImpl::LoadAcousticModel(const MorwickParams& params) {
  const std::string& type = params.acoustic_model_type();
  if (type == "kRnnt") {
    // No transition model: the RNN-T decoder works on the networks alone.
    // Without engine inference there would be no network to decode with.
    if (!params.rnnt_use_nimra_inference()) {
      KALDI_ERR << "rnnt_use_nimra_inference is false: an RNN-T acoustic "
                   "model is only run on the built-in engine (acoustic_model "
                << params.acoustic_model() << ")";
    }
    CheckRnntNetworkFiles(params.acoustic_model());
    auto model = std::make_unique<RnntNimraAcousticModel>();
    model->SetFeatureType(kFbank);
    ReadNamingFile(params.acoustic_model(),
                   [&] { model->Read(params.acoustic_model()); });
    acoustic_model_ = std::move(model);
    return;
  }
  bool binary = false;
  std::unique_ptr<kaldi::Input> input;
  ReadNamingFile(params.acoustic_model(), [&] {
    input = std::make_unique<kaldi::Input>(params.acoustic_model(), &binary);
  });
  transition_model_ = std::make_unique<kaldi::TransitionModel>();
  ReadNamingFile(params.acoustic_model(), [&] {
    transition_model_->Read(input->Stream(), binary);
  });
  if (type == "kNnet") {
    acoustic_model_ = std::make_unique<kaldi::AmNnet>();
  } else if (type == "kNnet3") {
    acoustic_model_ = std::make_unique<kaldi::nnet3::AmNnetSimple>();
  } else if (type == "kNimra") {
    acoustic_model_ = std::make_unique<NimraAcousticModel>();
  } else {
    KALDI_ERR << "Unknown acoustic_model_type " << type << " for "
              << params.acoustic_model();
  }
  ReadNamingFile(params.acoustic_model(),
                 [&] { acoustic_model_->Read(input->Stream(), binary); });
  input->Close();
  if (type == "kNimra") CheckNimraOutputs(params.acoustic_model());
  if (type == "kNnet3") CheckNnet3Outputs(params.acoustic_model());
}

// The network engine ends the process on a file it cannot open; the model
// refuses such a list first. The files read are the encoder, the decoder
// and, when there are exactly three, the attention decoder.
void MorwickImpl::CheckRnntNetworkFiles(const std::string& paths) const {
  std::vector<std::string> files;
  SplitStringToVector(paths, ',', &files);
  if (files.size() < 2) {
    KALDI_ERR << "An RNN-T acoustic model names its encoder and decoder "
                 "networks (and an attention decoder) separated by commas, "
                 "not "
              << paths;
  }
  if (files.size() > 3) files.resize(2);
  for (const std::string& file : files) {
    if (!std::ifstream(file, std::ios::binary).is_open()) {
      KALDI_ERR << "Could not open the network file " << file
                << " (acoustic model " << paths << ")";
    }
  }
}

// The engine decodable scores pdf p with output p of the network: a
// transition model with more pdfs than outputs would read past the row.
void MorwickImpl::CheckNimraOutputs(const std::string& path) const {
  const int outputs =
      static_cast<const NimraAcousticModel&>(*acoustic_model_).NumOutputs();
  if (transition_model_->NumPdfs() > outputs) {
    KALDI_ERR << "The transition model of " << path << " has "
              << transition_model_->NumPdfs()
              << " pdfs but its engine network only " << outputs
              << " outputs";
  }
}

// The network decodable scores pdf p with output p of the network and adds
// prior p: a network with another number of outputs than the transition
// model has pdfs, or priors of another length, does not fit it.
void MorwickImpl::CheckNnet3Outputs(const std::string& path) const {
  const auto& am =
      static_cast<const kaldi::nnet3::AmNnetSimple&>(*acoustic_model_);
  const int32_t pdfs = transition_model_->NumPdfs();
  if (am.NumPdfs() != pdfs) {
    KALDI_ERR << "The transition model of " << path << " has " << pdfs
              << " pdfs but its network's output \"output\" has dimension "
              << am.NumPdfs();
  }
  if (am.Priors().Dim() != 0 && am.Priors().Dim() != pdfs) {
    KALDI_ERR << "The transition model of " << path << " has " << pdfs
              << " pdfs but its network has " << am.Priors().Dim()
              << " priors";
  }
}

// The network decodable takes one output row per frame-subsampling-factor
// input frames, from a window of the network's context: a context of fewer
// frames than the factor would end the first session (a failed CHECK).
void MorwickImpl::CheckNnet3Context(const MorwickParams& params) const {
  const auto* am =
      dynamic_cast<const kaldi::nnet3::AmNnetSimple*>(acoustic_model_.get());
  if (am == nullptr) return;
  const int32_t factor = nnet3_decodable_config_.frame_subsampling_factor;
  const int64_t frames =
      static_cast<int64_t>(am->LeftContext()) + am->RightContext() + 1;
  if (frames < factor) {
    KALDI_ERR << "\"frame-subsampling-factor\" " << factor
              << " (option file " << params.nnet_config_file()
              << ") is above the " << frames
              << " frames of the context of the network of the acoustic model "
              << params.acoustic_model() << " (left context "
              << am->LeftContext() << ", right context " << am->RightContext()
              << "); an output row needs at least the factor's frames";
  }
}

// The CLG decoder's HMMs are scored by the acoustic model's decodable,
// which reads their labels as transition ids: an arc-type file over another
// label domain (or another model) would be decoded silently wrong.
void MorwickImpl::CheckClgLabels(const MorwickParams& params) const {
  const auto* clg = dynamic_cast<const ClgDecoderResource*>(graph_resource_.get());
  if (clg == nullptr || clg->hmm_model_ == nullptr ||
      transition_model_ == nullptr) {
    return;
  }
  const std::string wrong =
      clg->hmm_model_->CheckTransitionIds(*transition_model_);
  if (!wrong.empty()) {
    KALDI_ERR << "The HMM arc-type file "
              << params.graph_resource_config().transition_model()
              << " cannot be scored with the acoustic model "
              << params.acoustic_model() << ": " << wrong
              << "; its HMM arcs must carry the model's transition ids";
  }
}

// The HCLG decoders score an arc's input label as a transition id of the
// acoustic model and look its output label up in the word table: a graph
// compiled for another model or table would read past the model's tables
// or drop words.
void MorwickImpl::CheckHclgLabels(const MorwickParams& params) const {
  const auto* hclg =
      dynamic_cast<const HclgDecoderResource*>(graph_resource_.get());
  if (hclg == nullptr || transition_model_ == nullptr) return;
  const std::vector<std::string> paths =
      dcd::SplitGraphPathList(params.graph_resource_config().graph());
  const std::string graph = paths.empty() ? "" : paths[0];
  const int64_t no_limit = std::numeric_limits<int64_t>::max();
  const int32_t num_ids = transition_model_->NumTransitionIds();
  std::string wrong = hclg->ArcBeyond(num_ids, no_limit);
  if (!wrong.empty()) {
    KALDI_ERR << "The HCLG graph " << graph
              << " does not fit the acoustic model " << params.acoustic_model()
              << ": its " << wrong
              << " has an input label that is not one of the model's "
              << num_ids
              << " transition ids; the graph and the acoustic model must "
                 "come from one build";
  }
  const int64_t last_word = word_symbols_->AvailableKey() - 1;
  std::string words_file;
  wrong = hclg->ArcBeyond(no_limit, last_word, &words_file);
  if (!wrong.empty()) {
    KALDI_ERR << "The HCLG graph " << (words_file.empty() ? graph : words_file)
              << " does not fit the word table "
              << params.word_symbol_table() << ": its " << wrong
              << " has an output label beyond the table, whose last id is "
              << last_word;
  }
}

void MorwickImpl::LoadNoiseFilter(const MorwickParams& params) {
  search_opts_.enable_noise_filter = params.enable_noise_filter();
  if (FLAGS_cancel_noise_filter) {
    search_opts_.enable_noise_filter = false;
    return;
  }
  if (!search_opts_.enable_noise_filter || params.embedding().empty()) return;
  if (!load_remapped_embedding(params.embedding(),
                               &search_opts_.embedding_table)) {
    KALDI_ERR << "embeddding path error: " << params.embedding();
  }
}

void MorwickImpl::LoadGraphAndSymbols(const MorwickParams& params) {
  const GraphResourceConfig& graph_config = params.graph_resource_config();
  graph_resource_ = GraphResourceManager::Create(graph_config.model_type());
  if (graph_resource_ == nullptr) {
    KALDI_ERR << "No graph resource is registered under the name \""
              << graph_config.model_type() << "\"";
  }
  graph_resource_->name_ = graph_config.model_type();
  ReadNamingPart("graph of the graph resource " + graph_config.model_type(),
                 graph_config.graph(),
                 [&] { graph_resource_->Load(graph_config); });
  CheckClgLabels(params);
  oneshot_enabled_ = !graph_config.hotword().empty();

  const std::string& symbols_path = params.word_symbol_table();
  ReadNamingPart("word symbol table", symbols_path, [&] {
    if (params.binary_symbol_table()) {
      word_symbols_ = GrammarUtil::LoadEncodedSymbolTable(symbols_path);
    } else {
      word_symbols_.reset(fst::SymbolTable::ReadText(
          symbols_path, fst::SymbolTableTextOptions(false)));
    }
  });
  const std::string& phones_path = params.phone_sequence_table();
  if (File::Exists(phones_path)) {
    std::unique_ptr<PhoneSequenceTable> table;
    ReadNamingPart("phone sequence table", phones_path, [&] {
      table = GrammarUtil::LoadPhoneSequence(phones_path,
                                             params.binary_symbol_table());
    });
    // Decoders look sequences up by 16-bit word label.
    phone_sequences_ =
        std::make_unique<std::unordered_map<uint16_t, std::string>>();
    search_opts_.word_prons_path = phones_path;
    int32_t dropped = 0;
    for (const auto& entry : *table) {
      if (entry.first < 0 || entry.first > 65535) {
        ++dropped;
        continue;
      }
      phone_sequences_->emplace(static_cast<uint16_t>(entry.first),
                                entry.second);
    }
    if (dropped > 0) {
      LOG("WARNING") << dropped << " ids of " << phones_path
                     << " lie outside 0 to 65535 and were dropped";
    }
    LOG("INFO") << "Loaded the phone_sequence_table " << phones_path << ": "
                << phone_sequences_->size() << " words";
  } else if (!phones_path.empty()) {
    // A path that names no file is skipped like the other optional parts,
    // but said once: a typo would otherwise silently change where keywords
    // and word times fall.
    LOG("WARNING") << "The phone_sequence_table " << phones_path
                   << " does not exist: skipped, the model has no word "
                      "phones";
  } else {
    LOG("INFO") << "No phone_sequence_table given: the model has no word "
                   "phones";
  }
  if (word_symbols_ == nullptr) {
    KALDI_ERR << "Could not read symbol table from file " << symbols_path;
  }
  CheckHclgLabels(params);
}

void MorwickImpl::LoadRescorer(const MorwickParams& params) {
  LOG("INFO") << "Init rescorer models, dynamic model base dir is: "
              << params.model_path();
  const LMRescorerConfig& config =
      params.graph_resource_config().lm_rescorer_config();
  if (config.model_type().empty()) return;
  std::unique_ptr<LMRescorer> rescorer = LMRescorer::Create(config.model_type());
  // A decoder that rescores (the CLG decoder) would end the process at the
  // first session without the rescorer its model names.
  if (rescorer == nullptr) {
    KALDI_ERR << "No rescorer is registered under the name \""
              << config.model_type() << "\" (the rescorer of the graph "
              << params.graph_resource_config().graph()
              << "; a host links the rescorers with zelvar_host)";
  }
  auto manager =
      std::make_unique<RescorerModelManager>(params.model_path(), true);
  // The manager keeps the word table's ids, which must fit its 16 bits, and
  // reads the n-gram models: each fault is named with the file it is in.
  ReadNamingPart("word symbol table", params.word_symbol_table(), [&] {
    RescorerModelManager::CheckWordIds(*word_symbols_);
  });
  std::string models;
  for (const KenLMConfig& model : config.kenlm_config()) {
    models += (models.empty() ? "" : ",") + model.model_path();
  }
  ReadNamingPart("rescorer model " + config.model_type(), models,
                 [&] { manager->Init(config, word_symbols_.get()); });
  // The rescorer refuses a model list without a usable main model.
  ReadNamingPart("rescorer " + config.model_type() + " of the models", models,
                 [&] { rescorer->Init(manager.get()); });
  rescorer_prototype_ =
      std::make_unique<Tessaly>(std::move(rescorer), std::move(manager));
}

void MorwickImpl::LoadTextTools(const MorwickParams& params) {
  if (!params.tn_rule_fst().empty()) {
    ReadNamingPart("text normaliser rules", params.tn_rule_fst(), [&] {
      text_normalizer_ = std::make_unique<TextNormalizer>(params.tn_rule_fst());
    });
  }
  if (File::Exists(params.traditional_config())) {
    chinese_converter_ =
        ChineseConverterHelper::GetInstance(params.traditional_config());
  } else if (FLAGS_enable_tw_trad || FLAGS_enable_hk_trad) {
    // A model part the flags need and the model lacks fails its load.
    KALDI_ERR << "Have set chinese convertion, but traditional_config is "
                 "illegal. (traditional_config "
              << params.traditional_config() << ")";
  }
  s2t_available_ = chinese_converter_ != nullptr;
  LOG("INFO") << "pinyin_list:" << params.pinyin_list();
  if (File::Exists(params.pinyin_list())) {
    pinyin_segmenter_ = PinyinSegmenter::GetInstance(params.pinyin_list());
  }
  if (File::Exists(params.word_segmenter_file())) {
    ReadNamingPart("word segmenter", params.word_segmenter_file(), [&] {
      word_segmenter_ =
          std::make_unique<CompactWordSegmenter>(params.word_segmenter_file());
    });
  }
  word_homophones_ =
      std::make_unique<std::unordered_multimap<std::string, std::string>>();
  if (File::Exists(params.word_homophone_file())) {
    ReadNamingPart("word homophone file", params.word_homophone_file(), [&] {
      GrammarUtil::LoadHomo(params.word_homophone_file(),
                            word_homophones_.get());
    });
  }
  if (File::Exists(params.keyword_dict())) {
    config_.keyword_dict = std::make_shared<PronunciationDict>();
    ReadNamingPart("keyword dictionary", params.keyword_dict(), [&] {
      GrammarUtil::LoadDict(params.keyword_dict(), true,
                            config_.keyword_dict.get());
    });
  }
  search_opts_.enable_poi_corrector = params.enable_poi_corrector();
  if (search_opts_.enable_poi_corrector) {
    poi_corrector_ = std::make_unique<PoiCorrector>(
        params.poi_corrector_config(), word_segmenter_.get());
  }
}

void MorwickImpl::FillSearchTables() {
  search_opts_.word_symbols = word_symbols_.get();
  search_opts_.word_prons = phone_sequences_.get();
  // Each class tag word "<name>" maps to its class symbol "$name" (0xffff
  // when the table lacks it); the hotword slot tag maps to 0xfffb.
  const fst::SymbolTable& symbols = *word_symbols_;
  for (size_t i = 0; i < symbols.NumSymbols(); ++i) {
    const int64_t key = symbols.GetNthKey(i);
    const std::string symbol = symbols.Find(key);
    if (key == 0 || symbol.empty() || symbol[0] != '<' || symbol == "<unk>") {
      continue;
    }
    const std::string inner =
        symbol.size() < 2 ? std::string() : symbol.substr(1, symbol.size() - 2);
    uint16_t id = static_cast<uint16_t>(symbols.Find("$" + inner));
    if (symbol == "<hotword>") id = 0xfffb;
    search_opts_.word_map.emplace(static_cast<uint16_t>(key), id);
  }
}

void MorwickImpl::ReadQueryWhiteList(const MorwickParams& params) {
  std::vector<std::string> lines;
  if (!File::Exists(params.query_white_list()) ||
      !File::ReadFileToLines(params.query_white_list(), &lines)) {
    return;
  }
  std::string listed;
  for (const std::string& line : lines) {
    query_white_list_.insert(line);
    listed += line + ", ";
  }
  LOG("INFO") << "Add query white list : " << listed;
}

void MorwickImpl::WireRecord(const MorwickParams& params) {
  config_.transition_model = transition_model_.get();
  config_.acoustic_model = acoustic_model_.get();
  config_.word_symbols = word_symbols_.get();
  config_.graph_resource = graph_resource_.get();
  config_.silence_phones = &silence_phones_;
  config_.query_white_list = &query_white_list_;
  config_.rescorer_prototype = rescorer_prototype_.get();
  config_.post_processor = post_processor_.get();
  config_.chinese_converter = chinese_converter_;
  config_.text_normalizer = text_normalizer_.get();
  config_.pinyin_segmenter = pinyin_segmenter_;
  config_.word_segmenter = word_segmenter_.get();
  config_.poi_corrector = poi_corrector_.get();
  config_.word_homophones = word_homophones_.get();
  config_.online_decoder_opts = &online_decoder_opts_;
  config_.search_opts = &search_opts_;
  config_.e2e_search_opts = &e2e_search_opts_;
  config_.dnn_decodable_config = &dnn_decodable_config_;
  config_.nnet3_decodable_config = &nnet3_decodable_config_;
  config_.nimra_acoustic_scale = &nimra_decodable_config_;
  config_.vad_config = vad_config_.get();
  config_.frontend_config = frontend_config_.get();
  config_.cmvn_train = params.cmvn_train();
  config_.use_online_cmn = params.use_online_cmn();
  config_.confidence_threshold = params.confidence_threshold();
  config_.reset_freq = params.reset_freq();
  config_.decoder_thread_prio = params.decoder_thread_prio();
}

void MorwickImpl::StartPool(const MorwickParams& params) {
  const RecognizerSchedInfo& sched = params.recognizer_sched_info();
  thread_pool_ = std::make_unique<ThreadPool>(params.num_recognizer_thread());
  thread_pool_->SetNiceValue(sched.nice_value());
  // A thread the platform cannot create (its stack past the process's
  // memory limit, the host's thread limit reached) refuses the model; the
  // workers started before it are joined when the pool goes.
  std::string error;
  if (!thread_pool_->TryStart(&error)) {
    KALDI_ERR << "Could not start the " << params.num_recognizer_thread()
              << " decoding threads of num_recognizer_thread: " << error;
  }
  thread_pool_->SetName(search_opts_.keywords_mode ? "Voz.ModelImpl"
                                                   : "Asr.ModelImpl");
  thread_pool_->SetSchedulerPolicy(sched.sched_policy(),
                                   sched.sched_priority());
  std::vector<std::string> pieces;
  SplitString(sched.affinity(), ',', &pieces);
  std::vector<int> cpus;
  for (const std::string& piece : pieces) cpus.push_back(StringToInt(piece));
  thread_pool_->BindCpu(cpus);
  config_.thread_pool = thread_pool_.get();
}

void MorwickImpl::RegisterOptions(kaldi::OptionsItf* opts) {
  search_opts_.Register(opts);
  e2e_search_opts_.Register(opts);
  online_decoder_opts_.Register(opts);
  pitch_opts_.Register(opts);
  process_pitch_opts_.Register(opts);
  window_opts_.Register(opts);
  mel_opts_.Register(opts);
  opts->Register("use-energy", &use_energy_,
                 "Use energy (not C0) in FBANK computation");
  opts->Register("energy-floor", &energy_floor_,
                 "Floor on energy (absolute, not relative) in FBANK "
                 "computation");
  opts->Register("raw-energy", &raw_energy_,
                 "If true, compute energy (if using energy) before Hamming "
                 "window and preemphasis");
  opts->Register("htk-compat", &htk_compat_,
                 "If true, put energy or C0 last and put factor of sqrt(2) on "
                 "C0. Warning: not sufficient to get HTK compatible features "
                 "(need to change other parameters).");
  frame_opts_.Register(opts);
  frontend_opts_.Register(opts);
  config_.Register(opts);
  dnn_decodable_config_.Register(opts);
  nnet3_decodable_config_.Register(opts);
  nimra_decodable_config_.Register(opts);
}

void MorwickImpl::LoadOptions(const MorwickParams& params,
                              FeatureType feature_type) {
  kaldi::ParseOptions po("");
  RegisterOptions(&po);

  // The VAD configuration takes the silence phones as they are before the
  // option file is read.
  vad_config_ = std::make_unique<VadConfig>(
      params.silence_detection_config_file(), config_.silence_phone_str);
  vad_config_->segmenter_config->Register(&po);

  po.ReadConfigFile(params.nnet_config_file());
  ReadNamingPart("option file", params.nnet_config_file(),
                 [&] { CheckDecoderOptions(); });
  // Segmenter options are not range-checked as they are read: refuse them
  // here rather than when the first session builds its segmenter.
  std::string error;
  if (!vad_config_->segmenter_config->Validate(&error)) {
    KALDI_ERR << error << " (option file " << params.nnet_config_file()
              << ")";
  }
  CheckRnntOptions(params);
  CheckClgRescorer(params);

  AdjustAfterReading(params);
  CheckNnet3Context(params);
  ParseSilencePhones(params.nnet_config_file());
  BuildFrontendConfig(params, feature_type);
  ReadNamingPart("option file", params.nnet_config_file(),
                 [&] { frontend_config_->Check(); });
  CheckVadConfig(params);

  config_.online_decoder_opts = &online_decoder_opts_;
  config_.search_opts = &search_opts_;
  config_.e2e_search_opts = &e2e_search_opts_;
  config_.dnn_decodable_config = &dnn_decodable_config_;
  config_.nnet3_decodable_config = &nnet3_decodable_config_;
  config_.nimra_acoustic_scale = &nimra_decodable_config_;
  config_.silence_phones = &silence_phones_;
  config_.vad_config = vad_config_.get();
  config_.frontend_config = frontend_config_.get();
}

// The decoders', endpointers' and decodables' options, as the option file
// left them; the subsampled decoding step is checked once it is divided.
void MorwickImpl::CheckDecoderOptions() const {
  search_opts_.Check();
  online_decoder_opts_.Check();
  dnn_decodable_config_.Check();
  nnet3_decodable_config_.Check();
  nimra_decodable_config_.Check();
}

void MorwickImpl::CheckRnntOptions(const MorwickParams& params) const {
  const auto* model =
      dynamic_cast<const RnntAcousticModelInterface*>(acoustic_model_.get());
  if (graph_resource_ == nullptr ||
      graph_resource_->name_ != "RnntDecoderResource") {
    // The other resources' decoders read a transition model, which an RNN-T
    // model does not have: the first session would end the process.
    if (model != nullptr) {
      KALDI_ERR << "An acoustic model of type kRnnt (" << params.acoustic_model()
                << ") needs the graph resource RnntDecoderResource, not "
                << params.graph_resource_config().model_type();
    }
    return;
  }
  if (model == nullptr) {
    KALDI_ERR << "The graph resource RnntDecoderResource needs an acoustic "
                 "model of type kRnnt, not "
              << params.acoustic_model_type() << " ("
              << params.acoustic_model() << ")";
  }
  std::string error;
  if (!OnlineRnntDecoder::ValidateOptions(search_opts_, *model, &error)) {
    KALDI_ERR << error << " (option file " << params.nnet_config_file()
              << ")";
  }
}

// The CLG decoder rescores with its session's copy of the model's rescorer
// when the option file sets "use-rescoring"; without one the first session
// would end the process.
void MorwickImpl::CheckClgRescorer(const MorwickParams& params) const {
  if (!search_opts_.use_rescoring ||
      dynamic_cast<const ClgDecoderResource*>(graph_resource_.get()) ==
          nullptr ||
      rescorer_prototype_ != nullptr) {
    return;
  }
  KALDI_ERR << "\"use-rescoring\" is set (option file "
            << params.nnet_config_file()
            << "), but the CLG graph resource has no rescorer: "
               "graph_resource_config.lm_rescorer_config.model_type is \""
            << params.graph_resource_config().lm_rescorer_config().model_type()
            << "\"";
}

void MorwickImpl::AdjustAfterReading(const MorwickParams& params) {
  // The option file's "output-time-stamp" lands in the online decoder's
  // bool, registered after the search options' integer.
  search_opts_.output_time_stamp = online_decoder_opts_.output_time_stamp ? 1 : 0;
  if (search_opts_.cnbest > 1 && !search_opts_.use_rescoring) {
    search_opts_.gen_lattice = true;
  }
  e2e_search_opts_.unit_symbol_table = params.unit_symbol_table();
  // Decoding steps count output frames, which the network subsamples.
  // The factor is at least 1 (CheckDecoderOptions). The CLG session decoder
  // advances the divided count per step and would never finish at 0; the
  // HCLG one raises its count to 1.
  const int32_t factor = nnet3_decodable_config_.frame_subsampling_factor;
  const bool clg =
      dynamic_cast<const ClgDecoderResource*>(graph_resource_.get()) != nullptr;
  if (clg && search_opts_.clg_silence_detection_interval < factor) {
    KALDI_ERR << "\"clg-silence-detection-interval\" "
              << search_opts_.clg_silence_detection_interval
              << " is below \"frame-subsampling-factor\" " << factor
              << ": a decoding step would advance no output frame (option file "
              << params.nnet_config_file() << ")";
  }
  online_decoder_opts_.silence_detection_interval /= factor;
  search_opts_.clg_silence_detection_interval /= factor;
  VLOG(1) << "silence_detection_interval : "
          << online_decoder_opts_.silence_detection_interval;

  if (search_opts_.keywords_mode) {
    // The acceptance checks index the five tables directly, so they exist
    // even without a configuration file.
    if (File::Exists(params.per_keyword_config())) {
      EngineUtil::ParsePerKeywordConfig(params.per_keyword_config(),
                                        &search_opts_.per_keyword_tables);
    } else {
      search_opts_.per_keyword_tables.assign(5, KeywordThresholds());
    }
    if (File::Exists(params.keyword_limit_list())) {
      EngineUtil::ParseKeywordLimitList(params.keyword_limit_list(),
                                        &search_opts_.keyword_limit_sets);
    }
  }

  pitch_opts_.samp_freq = frame_opts_.samp_freq;
  window_opts_.frame_opts = frame_opts_;

  config_.model_name = params.model_name();
  VLOG(1) << "[" << config_.model_name
          << "] Initialize speech recognition model with silence phone "
          << config_.silence_phone_str;
}

// The silence phones come from the model's option file: a list that does
// not parse, or an empty one, fails the model's load naming that file.
void MorwickImpl::ParseSilencePhones(const std::string& option_file) {
  if (!kaldi::SplitStringToIntegers(config_.silence_phone_str, ":", false,
                                    &silence_phones_)) {
    KALDI_ERR << "Invalid silence-phones string "
              << config_.silence_phone_str << " (option file " << option_file
              << ")";
  }
  if (silence_phones_.empty()) {
    KALDI_ERR << "The silence-phones string is empty (option file "
              << option_file << ")";
  }
}

void MorwickImpl::BuildFrontendConfig(const MorwickParams& params,
                                      FeatureType feature_type) {
  frontend_opts_.enable_segmenter = config_.enable_segmenter;
  frontend_config_ = std::make_unique<FrontendConfig>(frontend_opts_);
  LOG("INFO") << "feature type" << static_cast<int32_t>(feature_type);
  if (!IsFbankType(feature_type)) {
    LOG("ERROR") << "No matches for old version model, to confirm that new "
                    "version model is used.";
    return;
  }
  frontend_config_->feature_type = "fbank";
  if (frontend_opts_.fbank_config.empty()) {
    kaldi::FbankOptions fbank;
    fbank.window_opts = window_opts_;
    fbank.window_opts.frame_opts = frame_opts_;
    fbank.mel_opts = mel_opts_;
    fbank.use_energy = use_energy_;
    fbank.energy_floor = energy_floor_;
    fbank.raw_energy = raw_energy_;
    fbank.htk_compat = htk_compat_;
    frontend_config_->SetFbankOptions(fbank);
  } else {
    // The file's filterbank options were read whatever the option file's
    // feature type; the framer must cut frames as they analyse them.
    frontend_config_->SetFbankOptions(frontend_config_->fbank_opts);
  }
  if (IsBatchCmnType(feature_type) &&
      frontend_config_->global_cmvn_stats.empty()) {
    frontend_config_->global_cmvn_stats = params.cmvn_train();
  }
  if (IsPitchType(feature_type)) {
    frontend_config_->add_pitch = true;
    if (frontend_opts_.online_pitch_config.empty()) {
      frontend_config_->pitch_opts = pitch_opts_;
      frontend_config_->process_pitch_opts = process_pitch_opts_;
    }
  }
}

void MorwickImpl::ProbeFrontend(const MorwickParams& params) const {
  int feature_dim = 0;
  ReadNamingPart("option file",
                 params.nnet_config_file() + ", VAD configuration " +
                     params.silence_detection_config_file(),
                 [&] {
                   RecognizerFrontend probe(*frontend_config_, *vad_config_);
                   feature_dim = probe.Dim();
                   probe.Terminate();
                 });
  // Otherwise the first session would end the process when its decodable
  // met the rows.
  const int input_dim = NetworkInputDim(*acoustic_model_);
  if (feature_dim != input_dim) {
    KALDI_ERR << "The option file " << params.nnet_config_file()
              << " gives features of " << feature_dim
              << " values per frame, but the network of the acoustic model "
              << params.acoustic_model() << " takes " << input_dim;
  }
}

void MorwickImpl::CheckVadConfig(const MorwickParams& params) {
  if (!vad_config_->UsesDnn() || !config_.enable_segmenter) return;
  try {
    vad_config_->CheckDnnVoiceDetector();
  } catch (const std::exception& e) {
    KALDI_ERR << e.what() << " (VAD configuration "
              << params.silence_detection_config_file() << ")";
  }
}

void MorwickImpl::SetKeywords(const std::vector<std::string>& keywords) {
  // The record's share may be replaced while the call runs; this copy keeps
  // the dictionary alive until it returns.
  const std::shared_ptr<PronunciationDict> dict = config_.keyword_dict;
  EngineUtil::SetKeywords(keywords, search_opts_.keyword_limit_sets,
                          word_segmenter_.get(), dict, word_homophones_.get(),
                          &search_opts_.keyword_edit_distances,
                          &keyword_length_bound_);
}

bool MorwickImpl::CheckKeyword(const std::string& keyword) {
  const std::shared_ptr<PronunciationDict> dict = config_.keyword_dict;
  return EngineUtil::CheckKeyword(keyword, search_opts_.keyword_limit_sets,
                                  word_segmenter_.get(), dict,
                                  word_homophones_.get(),
                                  &search_opts_.keyword_edit_distances,
                                  &keyword_length_bound_);
}

void MorwickImpl::SegmentContext(const std::vector<std::string>& contexts,
                                 std::vector<uint16_t>* labels) const {
  dcd::SearchOptions* opts = config_.search_opts;
  if (opts->keywords_mode || opts->endless_test_mode) {
    EngineUtil::SegmentContext(config_.word_symbols, contexts, nullptr,
                               nullptr, nullptr, nullptr,
                               word_homophones_.get(), labels,
                               &opts->keyword_map, &opts->keyword_exact_tails);
  } else {
    EngineUtil::SegmentContext(config_.word_symbols, contexts,
                               word_segmenter_.get(), text_normalizer_.get(),
                               chinese_converter_, pinyin_segmenter_, nullptr,
                               labels, nullptr, nullptr);
  }
}

Vantrel* MorwickImpl::CreateRecognizer() const { return new Vantrel(&config_); }

void MorwickImpl::DeleteRecognizer(Vantrel* session) const { delete session; }

int MorwickImpl::GetModelSampFreq() const {
  if (frontend_config_ == nullptr) return 0;
  return static_cast<int>(frontend_config_->frame_opts.samp_freq);
}

void MorwickImpl::SetQueryWhiteList(const std::vector<std::string>& queries) {
  query_white_list_.clear();
  std::string listed;
  for (const std::string& query : queries) {
    query_white_list_.insert(query);
    listed += query + ", ";
  }
  LOG("INFO") << "Add query white list : " << listed;
}

void MorwickImpl::ReloadGraph(const std::string& graph,
                              const std::string& symbol_table) {
  if (graph_resource_ == nullptr) {
    KALDI_ERR << "The model has no graph resource to reload";
  }
  // The new table first: a model must never hold the new graph with the
  // old table, or no table.
  std::unique_ptr<fst::SymbolTable> symbols;
  if (!symbol_table.empty()) {
    symbols = GrammarUtil::LoadEncodedSymbolTable(symbol_table);
    if (symbols == nullptr) {
      KALDI_ERR << "Could not read an encoded symbol table from file "
                << symbol_table << "; graph and symbols are unchanged";
    }
  }
  graph_resource_->ReloadGraph(graph);
  if (symbols == nullptr) return;
  word_symbols_ = std::move(symbols);
  config_.word_symbols = word_symbols_.get();
  search_opts_.word_symbols = word_symbols_.get();
}

void MorwickImpl::ReloadPoiModel(const std::string& path) {
  if (poi_corrector_ == nullptr) {
    LOG("ERROR") << "Reload poi failed, no poi corrector found.";
    return;
  }
  poi_corrector_->ReloadModel(path);
}

}  // namespace zelvar
