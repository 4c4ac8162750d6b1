#include "testdata/demo/demo_model.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "base/openfst.h"
#include "engine/fstext/fst_io.h"
#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/mel_computations.h"
#include "engine/hmm/transition-model.h"
#include "engine/interface/acoustic_model_interface.h"
#include "engine/nnet3/am-nnet-simple.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-simple-component.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/tree/context-dep.h"
#include "engine/tree/event-map.h"
#include "engine/util/hmm_util.h"
#include "engine/vad/kaldi_endpointer.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/kaldi-io.h"
#include "util/parse-options.h"
#include "util/wave_reader.h"

namespace zelvar {
namespace demo {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Option names the option file sets that are not filterbank options; the
// reader of the tone plan registers them so that it reads the file silently.
struct OtherOptions {
  std::string feature_type;
  bool enable_segmenter = true;
  std::string silence_phone_str;
  float nnet3_acoustic_scale = 0.0f;
  float beam = 0.0f;

  void Register(kaldi::ParseOptions* po) {
    po->Register("feature-type", &feature_type, "");
    po->Register("enable-segmenter", &enable_segmenter, "");
    po->Register("silence-phone-str", &silence_phone_str, "");
    po->Register("nnet3-acoustic-scale", &nnet3_acoustic_scale, "");
    po->Register("beam", &beam, "");
  }
};

std::string FloatText(float value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream os(path, std::ios::out | std::ios::binary);
  os << text;
  os.close();
  if (!os) KALDI_ERR << "Could not write " << path;
}

// ---- Transition model: every phone has emitting states with a self-loop
// (listed first) and an exit; one pdf per phone. The tones have one state;
// silence, phone `silence_phone`, has `silence_states` of them, all scoring
// the silence pdf. ----

std::string TransitionModelText(int32_t silence_states,
                                int32_t silence_phone) {
  std::ostringstream os;
  const float exit_prob = 1.0f - kSelfLoopProb;
  auto entry = [&](const std::vector<int32_t>& phones, int32_t states) {
    os << "<TopologyEntry>\n<ForPhones>\n";
    for (size_t i = 0; i < phones.size(); ++i) os << (i ? " " : "") << phones[i];
    os << "\n</ForPhones>\n";
    for (int32_t s = 0; s < states; ++s) {
      os << "<State> " << s << " <PdfClass> 0 <Transition> " << s << ' '
         << kSelfLoopProb << " <Transition> " << s + 1 << ' ' << exit_prob
         << " </State>\n";
    }
    os << "<State> " << states << " </State>\n</TopologyEntry>\n";
  };
  std::vector<int32_t> tones;
  for (int32_t t = 0; t < NumTones(); ++t) tones.push_back(TonePhone(t));
  os << "<TransitionModel>\n<Topology>\n";
  if (silence_states == 1) {
    std::vector<int32_t> all = tones;
    all.push_back(silence_phone);
    std::sort(all.begin(), all.end());
    entry(all, 1);
  } else {
    entry({silence_phone}, silence_states);
    entry(tones, 1);
  }
  os << "</Topology>\n";
  // Tuples (phone, state, pdf) sorted by phone.
  std::vector<std::array<int32_t, 3>> tuples;
  for (int32_t s = 0; s < silence_states; ++s) {
    tuples.push_back({silence_phone, s, kSilencePdf});
  }
  for (int32_t t = 0; t < NumTones(); ++t) {
    tuples.push_back({TonePhone(t), 0, TonePdf(t)});
  }
  std::sort(tuples.begin(), tuples.end());
  os << "<Triples> " << tuples.size() << "\n";
  for (const std::array<int32_t, 3>& tuple : tuples) {
    os << tuple[0] << ' ' << tuple[1] << ' ' << tuple[2] << "\n";
  }
  os << "</Triples>\n<LogProbs>\n [ 0";
  for (size_t i = 0; i < tuples.size(); ++i) {
    os << ' ' << std::log(kSelfLoopProb) << ' ' << std::log(exit_prob);
  }
  os << " ]\n</LogProbs>\n</TransitionModel>\n";
  return os.str();
}

// ---- Network: affine layer over the filterbank row, then log-softmax. ----

void ToneWeights(kaldi::Matrix<float>* linear, kaldi::Vector<float>* bias) {
  linear->Resize(NumPdfs(), kNumMelBins);
  bias->Resize(NumPdfs());
  (*bias)(kSilencePdf) = kBeta;
  for (int32_t t = 0; t < NumTones(); ++t) {
    const int32_t bin = ToneBins()[t];
    (*linear)(TonePdf(t), bin) = kAlpha;
    (*linear)(TonePdf(t), bin - 1) = -0.5f * kAlpha;
    (*linear)(TonePdf(t), bin + 1) = -0.5f * kAlpha;
  }
}

void BuildNetwork(kaldi::nnet3::Nnet* nnet) {
  kaldi::Matrix<float> linear;
  kaldi::Vector<float> bias;
  ToneWeights(&linear, &bias);
  const kaldi::nnet3::AffineComponent affine(linear, bias);
  std::ostringstream text;
  text << "<Nnet3> \n"
       << "input-node name=input dim=" << kNumMelBins << "\n"
       << "component-node name=affine component=affine input=input\n"
       << "component-node name=log-softmax component=log-softmax "
          "input=affine\n"
       << "output-node name=output input=log-softmax\n\n"
       << "<NumComponents> 2\n<ComponentName> affine ";
  affine.Write(text, false);
  text << "\n<ComponentName> log-softmax <LogSoftmaxComponent> <Dim> "
       << NumPdfs() << " </LogSoftmaxComponent>\n</Nnet3>\n";
  std::istringstream is(text.str());
  nnet->Read(is, false);
}

void WriteAcousticModel(const std::string& path,
                        kaldi::TransitionModel* trans_model,
                        int32_t silence_states = 1,
                        int32_t silence_phone = kSilencePhone) {
  std::istringstream is(TransitionModelText(silence_states, silence_phone));
  trans_model->Read(is, false);
  kaldi::nnet3::Nnet nnet;
  BuildNetwork(&nnet);
  kaldi::nnet3::AmNnetSimple am;
  am.SetNnet(nnet);
  am.SetFeatureType(zelvar::kFbank);
  kaldi::Output out(path, true);
  trans_model->Write(out.Stream(), true);
  am.Write(out.Stream(), true);
  if (!out.Close()) KALDI_ERR << "Could not write " << path;
}

// ---- Graph: a word loop over transition ids. ----

struct PhoneArcs {
  int32_t self_loop;
  int32_t exit;
};

PhoneArcs ArcsOfPhone(const kaldi::TransitionModel& trans_model,
                      int32_t phone, int32_t pdf) {
  const int32_t state = trans_model.TupleToTransitionState(phone, 0, pdf, pdf);
  return {trans_model.SelfLoopOf(state),
          trans_model.PairToTransitionId(state, 1)};
}

void AddPhoneState(const kaldi::TransitionModel& trans_model, int32_t phone,
                   int32_t pdf, int32_t state, int32_t next,
                   fst::StdVectorFst* graph) {
  const PhoneArcs arcs = ArcsOfPhone(trans_model, phone, pdf);
  graph->AddArc(state, fst::StdArc(arcs.self_loop, 0,
                                   -trans_model.GetTransitionLogProb(
                                       arcs.self_loop),
                                   state));
  graph->AddArc(state, fst::StdArc(arcs.exit, 0,
                                   -trans_model.GetTransitionLogProb(arcs.exit),
                                   next));
}

// The loop state 0 is start and final. Silence is an optional phone on it:
// an epsilon arc enters its state, whose exit returns to the loop. Each word
// has one state per tone; an epsilon arc carrying the word label and the
// word cost enters the first, each tone's exit leads to the next tone's
// state and the last one's back to the loop.
void BuildGraph(const kaldi::TransitionModel& trans_model,
                fst::StdVectorFst* graph) {
  graph->DeleteStates();
  const int32_t loop = graph->AddState();
  graph->SetStart(loop);
  graph->SetFinal(loop, fst::TropicalWeight::One());
  const int32_t silence = graph->AddState();
  graph->AddArc(loop, fst::StdArc(0, 0, fst::TropicalWeight::One(), silence));
  AddPhoneState(trans_model, kSilencePhone, kSilencePdf, silence, loop, graph);
  const float word_cost = std::log(static_cast<float>(Words().size()));
  for (size_t w = 0; w < Words().size(); ++w) {
    const std::vector<int32_t>& tones = Words()[w].tones;
    std::vector<int32_t> states;
    for (size_t i = 0; i < tones.size(); ++i) states.push_back(graph->AddState());
    graph->AddArc(loop, fst::StdArc(0, static_cast<int>(w + 1), word_cost,
                                    states[0]));
    for (size_t i = 0; i < tones.size(); ++i) {
      const int32_t next = i + 1 < tones.size() ? states[i + 1] : loop;
      AddPhoneState(trans_model, TonePhone(tones[i]), TonePdf(tones[i]),
                    states[i], next, graph);
    }
  }
}

void WriteGraph(const std::string& path,
                const kaldi::TransitionModel& trans_model) {
  fst::StdVectorFst graph;
  BuildGraph(trans_model, &graph);
  if (!zelvar::WriteFst<fst::StdArc>(graph, path)) {
    KALDI_ERR << "Could not write " << path;
  }
}

void WriteWords(const std::string& path) {
  fst::SymbolTable words;
  words.AddSymbol("<eps>", 0);
  for (size_t w = 0; w < Words().size(); ++w) {
    words.AddSymbol(Words()[w].name, static_cast<int64_t>(w + 1));
  }
  if (!words.WriteText(path)) KALDI_ERR << "Could not write " << path;
}

void WriteOptions(const std::string& path,
                  const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  WriteTextFile(path, text);
}

// Decoder-based endpointing with the default rules: the demo has no
// voice-activity network.
void WriteVadConfig(const std::string& path) {
  kaldi::Output out(path, false);
  kaldi::WriteToken(out.Stream(), false, "<VadType>");
  kaldi::WriteToken(out.Stream(), false, "kDecoderBasedVad");
  kaldi::WriteToken(out.Stream(), false, "</VadType>");
  out.Stream() << "\n";
  zelvar::KaldiEndpointerConfig().Write(out.Stream(), false);
  out.Stream() << "\n";
  if (!out.Close()) KALDI_ERR << "Could not write " << path;
}

// The parameter file: the model's files through $model_path, with the
// graph resource and option file given.
void WriteParams(const std::string& path, const GraphResourceConfig& graph,
                 const std::string& options_file) {
  zelvar::MorwickParams params;
  params.set_model_name("demo");
  params.set_acoustic_model_type("kNnet3");
  params.set_acoustic_model("$model_path/acoustic.mdl");
  *params.mutable_graph_resource_config() = graph;
  params.set_word_symbol_table("$model_path/words.txt");
  params.set_nnet_config_file("$model_path/" + options_file);
  params.set_silence_detection_config_file("$model_path/vad.conf");
  params.set_num_recognizer_thread(4);
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(params, &text)) {
    KALDI_ERR << "Could not print the model parameters";
  }
  WriteTextFile(path, text);
}

GraphResourceConfig HclgResource() {
  GraphResourceConfig graph;
  graph.set_model_type("HclgDecoderResource");
  graph.set_graph("$model_path/graph.fst");
  return graph;
}

GraphResourceConfig ClgResource() {
  GraphResourceConfig graph;
  graph.set_model_type("ClgDecoderResource");
  graph.set_transition_model("$model_path/clg_arctypes.bin");
  graph.set_graph("$model_path/clg_lexicon.fst,$model_path/clg_grammar.fst");
  LMRescorerConfig* lm = graph.mutable_lm_rescorer_config();
  lm->set_model_type("KenLMRescorer");
  lm->set_epoch(2);
  KenLMConfig* model = lm->add_kenlm_config();
  model->set_name("secondpass");
  model->set_group("secondpass");
  model->set_weight(1.0f);
  model->set_ngram_order(2);
  model->set_model_path("$model_path/clg_rescorer.arpa");
  return graph;
}

// ---- The CLG form: arc types, lexicon, grammar and rescorer model. ----

// Arc type (HMM index) of a phone in the CLG graph: 0 is the epsilon HMM,
// 1 silence, the tones follow. Silence takes 1 because the search stamps
// arcs of input label 0 or 1 with no frame, and silence carries no word.
int32_t ArcTypeOfPhone(int32_t phone) {
  return phone == kSilencePhone ? 1 : 2 + (phone - kFirstTonePhone);
}

// The monophone tree of the demo: phone -> its pdf, one pdf class.
kaldi::ContextDependency MonophoneTree() {
  std::map<kaldi::EventValueType, kaldi::EventAnswerType> pdfs;
  pdfs[kSilencePhone] = kSilencePdf;
  for (int32_t t = 0; t < NumTones(); ++t) pdfs[TonePhone(t)] = TonePdf(t);
  return kaldi::ContextDependency(1, 0, new kaldi::TableEventMap(0, pdfs));
}

// The search's left-to-right step reads a two-state HMM's first arc as the
// entry into the phone and its second as the loop that keeps a token over
// frames; the topology lists the self-loop first, so the arcs of state 0
// are put in that order: n frames of a phone then cost one exit and n - 1
// self-loops, as in the HCLG graph.
void PutEntryArcFirst(fst::StdVectorFst* hmm) {
  std::vector<fst::StdArc> arcs;
  for (fst::ArcIterator<fst::StdVectorFst> it(*hmm, 0); !it.Done(); it.Next()) {
    arcs.push_back(it.Value());
  }
  std::stable_partition(arcs.begin(), arcs.end(),
                        [](const fst::StdArc& a) { return a.nextstate != 0; });
  hmm->DeleteArcs(0);
  for (const fst::StdArc& a : arcs) hmm->AddArc(0, a);
}

// One HMM per phone as the grammar compiler makes it (arcs carry transition
// ids, which the network's decodable scores, or pdf + 1 without
// `transition_ids`), after the epsilon HMM; the label list names the silence
// HMM's labels.
void WriteClgArcTypes(const std::string& path,
                      const kaldi::TransitionModel& trans_model,
                      bool transition_ids = true) {
  const kaldi::ContextDependency tree = MonophoneTree();
  MakeArcTypeOpts opts;
  opts.use_transition_ids = transition_ids;
  opts.collect_phones = {kSilencePhone};
  std::vector<int32_t> phones = {kSilencePhone};
  for (int32_t t = 0; t < NumTones(); ++t) phones.push_back(TonePhone(t));
  std::vector<std::unique_ptr<fst::StdVectorFst>> owned;
  std::vector<fst::StdVectorFst*> hmms;
  std::vector<int> silence_labels;
  owned.push_back(std::make_unique<fst::StdVectorFst>());
  fst::StdVectorFst& epsilon = *owned.back();
  epsilon.AddState();
  epsilon.AddState();
  epsilon.SetStart(0);
  epsilon.SetFinal(1, fst::TropicalWeight::One());
  epsilon.AddArc(0, fst::StdArc(0, 0, fst::TropicalWeight::One(), 1));
  for (int32_t phone : phones) {
    owned.emplace_back(HMMUtil::GetHmmAsFstWithLoops(
        {phone}, tree, trans_model, opts, &silence_labels));
    PutEntryArcFirst(owned.back().get());
  }
  for (const auto& f : owned) hmms.push_back(f.get());
  if (!HMMUtil::WriteArcTypesAsFsts(path, hmms, silence_labels, false)) {
    KALDI_ERR << "Could not write " << path;
  }
}

// The lexicon: arc types in, words out. State 0 is start and final, with a
// silence self-loop; each word leaves it on its first tone, with the word
// as output, and returns to it after its last tone. Sorted by output label
// for the lazy composition with the grammar.
void WriteClgLexicon(const std::string& path) {
  fst::StdVectorFst lexicon;
  const int32_t loop = lexicon.AddState();
  lexicon.SetStart(loop);
  lexicon.SetFinal(loop, fst::TropicalWeight::One());
  lexicon.AddArc(loop, fst::StdArc(ArcTypeOfPhone(kSilencePhone), 0,
                                   fst::TropicalWeight::One(), loop));
  for (size_t w = 0; w < Words().size(); ++w) {
    const std::vector<int32_t>& tones = Words()[w].tones;
    int32_t from = loop;
    for (size_t i = 0; i < tones.size(); ++i) {
      const int32_t to = i + 1 < tones.size() ? lexicon.AddState() : loop;
      const int32_t word = i == 0 ? static_cast<int32_t>(w + 1) : 0;
      lexicon.AddArc(from, fst::StdArc(ArcTypeOfPhone(TonePhone(tones[i])),
                                       word, fst::TropicalWeight::One(), to));
      from = to;
    }
  }
  fst::ArcSort(&lexicon, fst::OLabelCompare<fst::StdArc>());
  if (!zelvar::WriteFst<fst::StdArc>(lexicon, path)) {
    KALDI_ERR << "Could not write " << path;
  }
}

// The grammar: a loop over every word at the cost of a uniform choice, as
// the HCLG graph has it.
void WriteClgGrammar(const std::string& path) {
  fst::StdVectorFst grammar;
  const int32_t loop = grammar.AddState();
  grammar.SetStart(loop);
  grammar.SetFinal(loop, fst::TropicalWeight::One());
  const float word_cost = std::log(static_cast<float>(Words().size()));
  for (size_t w = 0; w < Words().size(); ++w) {
    const int label = static_cast<int>(w + 1);
    grammar.AddArc(loop, fst::StdArc(label, label, word_cost, loop));
  }
  if (!zelvar::WriteFst<fst::StdArc>(grammar, path)) {
    KALDI_ERR << "Could not write " << path;
  }
}

// The phone-sequence table of the CLG words: per word its id, a tab and its
// tone phones (the acoustic model's phone numbers) separated by spaces, one
// per arc of the word in the lexicon.
void WriteClgPhoneSequences(const std::string& path) {
  std::string text;
  for (size_t w = 0; w < Words().size(); ++w) {
    text += std::to_string(w + 1) + "\t";
    const std::vector<int32_t>& tones = Words()[w].tones;
    for (size_t i = 0; i < tones.size(); ++i) {
      text += (i == 0 ? "" : " ") + std::to_string(TonePhone(tones[i]));
    }
    text += "\n";
  }
  WriteTextFile(path, text);
}

// The rescorer's bigram model (ARPA text): every word alike as a unigram;
// the word pairs of the three sample sentences likelier than the rest.
void WriteClgRescorerModel(const std::string& path) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const std::vector<std::string>* sentence :
       {&SampleSentence(), &OtherSentence(), &NarrowbandSentence()}) {
    std::string before = "<s>";
    for (const std::string& word : *sentence) {
      pairs.insert({before, word});
      before = word;
    }
    pairs.insert({before, "</s>"});
  }
  std::ostringstream os;
  os << "\\data\\\nngram 1=" << Words().size() + 2
     << "\nngram 2=" << pairs.size() << "\n\n\\1-grams:\n"
     << "-99\t<s>\t-0.5\n-1.0\t</s>\t0\n";
  for (const Word& word : Words()) os << "-0.9\t" << word.name << "\t-0.5\n";
  os << "\n\\2-grams:\n";
  for (const auto& pair : pairs) {
    os << "-0.2\t" << pair.first << " " << pair.second << "\n";
  }
  os << "\n\\end\\\n";
  WriteTextFile(path, os.str());
}

// A standard normal value from two uniform draws (Box-Muller), so the noise
// depends only on the 32-bit Mersenne Twister, whose sequence the language
// fixes.
double Gaussian(std::mt19937* engine) {
  const double u1 = ((*engine)() + 1.0) / 4294967296.0;  // (0, 1]
  const double u2 = (*engine)() / 4294967296.0;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

}  // namespace

const std::vector<int32_t>& ToneBins() {
  static const std::vector<int32_t> bins = {9, 12, 15, 18, 21};
  return bins;
}

int32_t NumTones() { return static_cast<int32_t>(ToneBins().size()); }

const std::vector<Word>& Words() {
  static const std::vector<Word> words = {
      {"alpha", {0, 2}},    {"bravo", {1, 3, 0}}, {"delta", {2, 1}},
      {"echo", {2, 4, 3}},  {"kilo", {3, 0}},     {"oscar", {0, 4, 2}},
  };
  return words;
}

int32_t WordId(const std::string& name) {
  for (size_t w = 0; w < Words().size(); ++w) {
    if (Words()[w].name == name) return static_cast<int32_t>(w + 1);
  }
  return 0;
}

const std::vector<std::string>& SampleSentence() {
  static const std::vector<std::string> sentence = {"bravo", "kilo", "echo",
                                                    "alpha"};
  return sentence;
}

const std::vector<std::string>& NarrowbandSentence() {
  static const std::vector<std::string> sentence = {"alpha", "delta"};
  return sentence;
}

const std::vector<std::string>& OtherSentence() {
  static const std::vector<std::string> sentence = {"delta", "oscar"};
  return sentence;
}

std::vector<std::string> OptionLines() {
  return {
      "--feature-type=fbank",
      "--sample-frequency=" + FloatText(kSampleFrequency),
      "--frame-length=25",
      "--frame-shift=10",
      "--dither=0",
      "--num-mel-bins=" + std::to_string(kNumMelBins),
      "--low-freq=" + FloatText(kLowFreq),
      "--high-freq=" + FloatText(kHighFreq),
      "--enable-segmenter=false",
      "--silence-phone-str=" + std::to_string(kSilencePhone),
      "--nnet3-acoustic-scale=" + FloatText(kAcousticScale),
      "--beam=" + FloatText(kBeam),
  };
}

std::vector<std::string> ClgOptionLines() {
  std::vector<std::string> lines = OptionLines();
  lines.push_back("--cbeam=" + FloatText(kBeam));
  lines.push_back("--use-rescoring=true");
  return lines;
}

std::vector<double> ToneFrequencies(const std::string& options_path) {
  kaldi::ParseOptions po("");
  kaldi::FbankOptions fbank;
  fbank.Register(&po);
  OtherOptions other;
  other.Register(&po);
  po.ReadConfigFile(options_path);
  const kaldi::MelBanks banks(fbank.mel_opts, fbank.window_opts, 1.0f);
  std::vector<double> freqs;
  for (int32_t bin : ToneBins()) {
    if (bin < 1 || bin + 1 >= banks.NumBins()) {
      KALDI_ERR << "Tone bin " << bin << " needs two neighbours among "
                << banks.NumBins() << " mel bins (" << options_path << ")";
    }
    freqs.push_back(banks.GetCenterFreqs()(bin));
  }
  return freqs;
}

Utterance PlanUtterance(const std::vector<std::string>& words,
                        const std::vector<double>& gaps, float samp_freq) {
  if (gaps.size() != words.size() + 1) {
    KALDI_ERR << "Need " << words.size() + 1 << " gaps for " << words.size()
              << " words, got " << gaps.size();
  }
  Utterance u;
  u.samp_freq = samp_freq;
  auto samples = [samp_freq](double seconds) {
    return static_cast<int64_t>(std::lround(seconds * samp_freq));
  };
  auto append = [&u](int32_t pdf, int64_t length) {
    if (length <= 0) return;
    if (pdf == kSilencePdf && !u.segments.empty() &&
        u.segments.back().pdf == kSilencePdf) {
      u.segments.back().end += length;
    } else {
      u.segments.push_back({pdf, u.num_samples, u.num_samples + length});
    }
    u.num_samples += length;
  };
  for (size_t w = 0; w <= words.size(); ++w) {
    append(kSilencePdf, samples(gaps[w]));
    if (w == words.size()) break;
    const int32_t id = WordId(words[w]);
    if (id == 0) KALDI_ERR << "Unknown demo word " << words[w];
    for (int32_t tone : Words()[id - 1].tones) {
      append(TonePdf(tone), samples(kToneSeconds));
    }
  }
  return u;
}

kaldi::Vector<float> RenderUtterance(const Utterance& utterance,
                                     const std::vector<double>& tone_freqs,
                                     uint32_t seed) {
  if (static_cast<int32_t>(tone_freqs.size()) != NumTones()) {
    KALDI_ERR << "Need " << NumTones() << " tone frequencies, got "
              << tone_freqs.size();
  }
  kaldi::Vector<float> wave(static_cast<int32_t>(utterance.num_samples));
  std::mt19937 engine(seed);
  for (int64_t n = 0; n < utterance.num_samples; ++n) {
    wave(n) = static_cast<float>(kNoiseStddev * Gaussian(&engine));
  }
  const double fs = utterance.samp_freq;
  const int64_t ramp = static_cast<int64_t>(std::lround(kRampSeconds * fs));
  for (const Segment& s : utterance.segments) {
    if (s.pdf == kSilencePdf) continue;
    const double freq = tone_freqs[s.pdf - 1];
    if (freq >= fs / 2) {
      KALDI_ERR << "A tone of " << freq << " Hz cannot be rendered at " << fs
                << " Hz";
    }
    const int64_t length = s.end - s.begin;
    for (int64_t i = 0; i < length; ++i) {
      const int64_t from_edge = std::min(i, length - 1 - i);
      const double gain =
          from_edge >= ramp
              ? 1.0
              : 0.5 - 0.5 * std::cos(kPi * (from_edge + 0.5) / ramp);
      wave(s.begin + i) += static_cast<float>(
          kToneAmplitude * gain * std::sin(2.0 * kPi * freq * i / fs));
    }
  }
  for (int32_t n = 0; n < wave.Dim(); ++n) wave(n) = std::round(wave(n));
  return wave;
}

void WriteWave(const std::string& path, float samp_freq,
               const std::vector<kaldi::Vector<float>>& channels) {
  int32_t length = 0;
  for (const kaldi::Vector<float>& c : channels) {
    length = std::max(length, c.Dim());
  }
  kaldi::Matrix<float> data(static_cast<int32_t>(channels.size()), length);
  for (size_t c = 0; c < channels.size(); ++c) {
    for (int32_t n = 0; n < channels[c].Dim(); ++n) {
      data(static_cast<int32_t>(c), n) = channels[c](n);
    }
  }
  std::ofstream os(path, std::ios::out | std::ios::binary);
  kaldi::WaveData(samp_freq, data).Write(os);
  os.close();
  if (!os) KALDI_ERR << "Could not write " << path;
}

Utterance SamplePlan(float samp_freq) {
  return PlanUtterance(SampleSentence(), {0.3, 0.25, 0.25, 0.25, 0.4},
                       samp_freq);
}

Utterance OtherPlan(float samp_freq) {
  Utterance other = PlanUtterance(OtherSentence(), {0.5, 0.3, 0.5}, samp_freq);
  // Trailing silence up to the sample's length, so that neither channel of
  // the stereo file ends in padding.
  const int64_t extra = SamplePlan(samp_freq).num_samples - other.num_samples;
  if (extra > 0) {
    other.segments.back().end += extra;
    other.num_samples += extra;
  }
  return other;
}

Utterance NarrowbandPlan() {
  return PlanUtterance(NarrowbandSentence(), {0.3, 0.25, 0.4}, 8000.0f);
}

void WriteDemoAcousticModel(const std::string& path, int32_t silence_states,
                            int32_t silence_phone) {
  if (silence_states < 1) {
    KALDI_ERR << "A silence HMM needs an emitting state, not "
              << silence_states << " (" << path << ")";
  }
  if (silence_phone < 1 || (silence_phone >= kFirstTonePhone &&
                            silence_phone < TonePhone(NumTones()))) {
    KALDI_ERR << "Silence cannot be phone " << silence_phone
              << ": phone 0 is no phone and " << kFirstTonePhone << " to "
              << TonePhone(NumTones() - 1) << " are the tones (" << path
              << ")";
  }
  kaldi::TransitionModel trans_model;
  WriteAcousticModel(path, &trans_model, silence_states, silence_phone);
}

void WriteDemoClgArcTypes(const std::string& path, int32_t silence_states,
                          bool transition_ids) {
  if (silence_states < 1) {
    KALDI_ERR << "A silence HMM needs an emitting state, not "
              << silence_states << " (" << path << ")";
  }
  std::istringstream is(TransitionModelText(silence_states, kSilencePhone));
  kaldi::TransitionModel trans_model;
  trans_model.Read(is, false);
  WriteClgArcTypes(path, trans_model, transition_ids);
}

void WriteDemoModel(const std::string& dir) {
  const std::string options_path = dir + "/options.conf";
  WriteOptions(options_path, OptionLines());
  kaldi::TransitionModel trans_model;
  WriteAcousticModel(dir + "/acoustic.mdl", &trans_model);
  WriteGraph(dir + "/graph.fst", trans_model);
  WriteWords(dir + "/words.txt");
  WriteVadConfig(dir + "/vad.conf");
  WriteParams(dir + "/morwick.ascii_proto", HclgResource(), "options.conf");
  WriteOptions(dir + "/options_clg.conf", ClgOptionLines());
  WriteClgArcTypes(dir + "/clg_arctypes.bin", trans_model);
  WriteClgLexicon(dir + "/clg_lexicon.fst");
  WriteClgGrammar(dir + "/clg_grammar.fst");
  WriteClgRescorerModel(dir + "/clg_rescorer.arpa");
  WriteClgPhoneSequences(dir + "/clg_phones.txt");
  WriteParams(dir + "/morwick_clg.ascii_proto", ClgResource(),
              "options_clg.conf");

  const std::vector<double> freqs = ToneFrequencies(options_path);
  const kaldi::Vector<float> sentence =
      RenderUtterance(SamplePlan(kSampleFrequency), freqs);
  WriteWave(dir + "/sample.wav", kSampleFrequency, {sentence});
  // The second channel gets its own noise, so the channels differ even where
  // both are silent.
  WriteWave(dir + "/sample_stereo.wav", kSampleFrequency,
            {sentence,
             RenderUtterance(OtherPlan(kSampleFrequency), freqs,
                             kNoiseSeed + 1)});
  WriteWave(dir + "/sample_8k.wav", 8000.0f,
            {RenderUtterance(NarrowbandPlan(), freqs)});
}

}  // namespace demo
}  // namespace zelvar
