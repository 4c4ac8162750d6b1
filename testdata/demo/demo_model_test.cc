/*
 * Tests a generated demo speech model, from the bytes of its files up to full decodings of its
 * sample waves. The first tests take the files one by one with small readers: parameters, acoustic
 * model, graph, words, waves. Later ones load everything through LoadedDemoModel and follow the
 * data path of a recognition: a wave row goes into a frontend, the nnet3 decodable scores its
 * frames, and a decoder searches the graph with those scores. Expected values come from the
 * generator's own plan of words, tones and segments, so the tests depend on that plan and the
 * files agreeing. The last test pins exact numbers.
 */
#include "testdata/demo/demo_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/file/proto_util.h"
#include "base/openfst.h"
#include "engine/decoder/decoder_graphs_for_test.h"
#include "engine/decoder/lattice-faster-decoder.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/std_algorithms.h"
#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/frontend.h"
#include "engine/frontend/frontend_config.h"
#include "engine/hmm/transition-model.h"
#include "engine/interface/acoustic_model_interface.h"
#include "engine/nnet3/am-nnet-simple.h"
#include "engine/nnet3/nnet3-decodable.h"
#include "engine/online/graph_manager/hclg_manager.h"
#include "engine/online/morwick_config.h"
#include "engine/online/morwick_impl.h"
#include "engine/online/online-faster-decoder.h"
#include "engine/online/recognizer_event_interface.h"
#include "engine/online/result/decoder_result.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel.h"
#include "util/kaldi-io.h"
#include "util/parse-options.h"
#include "util/wave_reader.h"
#include "testdata/demo/demo_dir_for_test.h"

namespace zelvar {
namespace demo {
namespace {

using zelvar::demo::CopyDemoModel;
using zelvar::demo::DemoDir;

// The list drives both the byte comparison and the clean-up in the generator test. A generated
// file missing from it would be neither compared nor deleted, and the rmdir calls there would then
// leave the directories behind.
const std::vector<std::string>& FileNames() {
  static const std::vector<std::string> names = {
      "acoustic.mdl", "graph.fst",           "words.txt",
      "options.conf", "vad.conf",            "morwick.ascii_proto",
      "sample.wav",   "sample_stereo.wav",   "sample_8k.wav"};
  return names;
}

// A file that can't be opened records a failure and yields an empty string, because the iterators
// meet the end at once. The caller goes on running, so it has to treat an empty result as a
// failure itself.
std::string ReadBytes(const std::string& path) {
  std::ifstream is(path, std::ios::in | std::ios::binary);
  EXPECT_TRUE(is.good()) << path;
  // The streambuf iterators copy raw characters, white space included, where formatted reading
  // would skip it.
  return std::string(std::istreambuf_iterator<char>(is),
                     std::istreambuf_iterator<char>());
}

std::string MakeTempDir() {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/demo_model_test.XXXXXX";
  const char* dir = mkdtemp(pattern);
  EXPECT_NE(dir, nullptr);
  return dir != nullptr ? dir : "/tmp";
}

struct AcousticModel {
  kaldi::TransitionModel trans_model;
  kaldi::nnet3::AmNnetSimple am;
};

// Both parts come from one stream, the transition model first and the network right behind it, so
// the two Read calls can't be swapped. Opening the input sets `binary` from the file's header, and
// both reads need that same flag.
std::unique_ptr<AcousticModel> ReadAcousticModel() {
  std::unique_ptr<AcousticModel> model(new AcousticModel);
  bool binary = false;
  kaldi::Input in(DemoDir() + "/acoustic.mdl", &binary);
  model->trans_model.Read(in.Stream(), binary);
  model->am.Read(in.Stream(), binary);
  return model;
}

// Returns one row per channel and one column per sample, in the 16-bit range rather than scaled to
// 1. The sampling rate comes back through `samp_freq`, which must not be null.
kaldi::Matrix<float> ReadWave(const std::string& name, float* samp_freq) {
  std::ifstream is(DemoDir() + "/" + name, std::ios::in | std::ios::binary);
  kaldi::WaveData wave;
  EXPECT_TRUE(wave.Read(is)) << name;
  *samp_freq = wave.SampFreq();
  return wave.Data();
}

// The demo model loaded by the model loader from the generated parameters,
// with the parts a session uses: the frontend and VAD configurations tuned
// by the option file, the session decoder's options, the transition model,
// the network, the graph and the word symbols.
struct LoadedDemoModel {
  // From the generated model, or from a copy of it in `dir`.
  explicit LoadedDemoModel(const std::string& dir = DemoDir())
      : model(ReadParams(dir)) {}

  // Static, since it runs in the initializer of `model`, before there is a complete object to call
  // it on. Replacing "$model_path" with `dir` makes a copied model load its own files and not
  // those of DemoDir().
  static MorwickParams ReadParams(const std::string& dir) {
    MorwickParams params;
    // gtest's ASSERT macros need a function returning void, so this one can only record the
    // failure; the loader then still runs with whatever `params` holds.
    EXPECT_TRUE(ReadAndReplaceProto(dir + "/morwick.ascii_proto",
                                    "$model_path", dir, &params));
    return params;
  }

  // The accessors below dereference pointers of this record without checking them, so they may be
  // used only once the model has loaded completely.
  const MorwickConfig& record() const { return model.config(); }
  const FrontendConfig& frontend_config() const {
    return *record().frontend_config;
  }
  const VadConfig& vad() const { return *record().vad_config; }
  const OnlineFasterDecoderOpts& decoder_opts() const {
    return *record().online_decoder_opts;
  }
  const Nnet3DecodableConfig& decodable_config() const {
    return *record().nnet3_decodable_config;
  }
  const kaldi::TransitionModel& trans_model() const {
    return *record().transition_model;
  }
  // Casting to a reference throws std::bad_cast when the resource has another type, so a wrong
  // model type can't slip through as a null pointer. The returned pointer itself may still be
  // null, which is why the tests assert on it before use.
  std::shared_ptr<const fst::StdFst> graph() const {
    return dynamic_cast<const HclgDecoderResource&>(*record().graph_resource)
        .GetGraph();
  }

  // The nnet3 decodable needs the concrete network class, while the record holds the model through
  // its interface. As in graph(), a model of another type throws here.
  const kaldi::nnet3::AmNnetSimple& am() const {
    return dynamic_cast<const kaldi::nnet3::AmNnetSimple&>(
        *record().acoustic_model);
  }

  // A session's frontend that has received the whole wave.
  std::shared_ptr<RecognizerFrontend> Frontend(
      const kaldi::VectorBase<float>& wave) const {
    auto frontend =
        std::make_shared<RecognizerFrontend>(frontend_config(), vad());
    // The argument may be a view of one matrix row, so the samples are copied into a vector of
    // their own. InputFinished has to follow the last samples: the frame loops and the decoders in
    // the tests run until the end of the input is reported.
    frontend->AcceptWaveform(kaldi::Vector<float>(wave));
    frontend->InputFinished();
    return frontend;
  }
  // The nnet3 decodable over that frontend, with the model's silence phones.
  std::shared_ptr<Nnet3Decodable> Decodable(
      const std::shared_ptr<RecognizerFrontend>& frontend) const {
    return std::make_shared<Nnet3Decodable>(
        am(), trans_model(), decodable_config(), frontend, 0.0f,
        record().silence_phone_str);
  }

  // The HCLG session decoder over the graph, the model's parts and the
  // nnet3 decodable on `frontend`, set up as a session with silence
  // detection off sets it up.
  std::unique_ptr<OnlineFasterDecoder> SessionDecoder(
      const fst::StdFst& graph,
      const std::shared_ptr<RecognizerFrontend>& frontend) const {
    // The frontend goes in twice, inside the decodable and directly as an object, so that scores
    // and decoder refer to the same input. The graph is passed by reference, and the tests keep
    // the shared pointer from graph() alive beside the decoder.
    return std::make_unique<OnlineFasterDecoder>(
        graph, decoder_opts(), Decodable(frontend), trans_model(),
        *record().word_symbols, *frontend, nullptr, nullptr, false, false,
        /*silence_detection=*/false, 1);
  }

  MorwickImpl model;
};

// The planned pdf of a frame whose window stays more than two frame shifts
// away from every segment edge; -1 for other frames.
int32_t PlannedPdf(const Utterance& plan, int32_t frame, int32_t shift,
                   int32_t length) {
  // The frame covers `length` samples from frame * shift, and two shifts are added on both sides.
  // With shift 160, length 400 and a segment from 1600 to 4000, frame 12 spans 1600 to 2640 and is
  // inside. Frame 11 starts at 1440 and gives -1. Frame 20, ending at 3920, is the last one
  // inside.
  const int64_t begin = int64_t{frame} * shift - 2 * shift;
  const int64_t end = int64_t{frame} * shift + length + 2 * shift;
  for (const Segment& s : plan.segments) {
    // Clamping to 0 and to the number of samples keeps the ends of the utterance from counting as
    // edges: frame 0 would otherwise begin at -320 and fit no segment.
    if (s.begin <= std::max<int64_t>(begin, 0) &&
        std::min(end, plan.num_samples) <= s.end) {
      return s.pdf;
    }
  }
  return -1;
}

// The caller owns the graph. Null stands for a failed read, so the tests assert on the pointer
// first.
std::unique_ptr<fst::StdFst> ReadGraph() {
  return zelvar::ReadFst<fst::StdArc>(DemoDir() + "/graph.fst");
}

// The words of the best path of the graph over the transition ids; false
// when the graph accepts no such path.
bool WordsOfAlignment(const fst::StdFst& graph,
                      const std::vector<int32_t>& ids,
                      std::vector<int32_t>* words) {
  // Turns the ids into a chain that accepts exactly this sequence, composes it with the graph and
  // reads the words off the cheapest result. States are numbered in the order they are added, so
  // state i means that i ids have been consumed. For three ids the chain is 0, 1, 2, 3 with 3
  // final; for none, state 0 is both start and final.
  fst::StdVectorFst linear;
  linear.AddState();
  linear.SetStart(0);
  for (size_t i = 0; i < ids.size(); ++i) {
    linear.AddState();
    linear.AddArc(i, fst::StdArc(ids[i], ids[i], 0.0f, i + 1));
  }
  linear.SetFinal(ids.size(), 0.0f);
  // Composition matches the chain's output labels with the graph's input labels and needs one side
  // sorted on them. The graph is const, so a mutable copy is sorted.
  fst::StdVectorFst sorted(graph);
  fst::ArcSort(&sorted, fst::ILabelCompare<fst::StdArc>());
  fst::StdVectorFst composed, best;
  fst::ComposeStd(linear, sorted, &composed);
  fst::ShortestPath(composed, &best);
  // Clearing comes before the early return, so a caller that reuses its vector doesn't see words
  // from an earlier call after a false result.
  words->clear();
  if (best.Start() == fst::kNoStateId) return false;
  // The shortest path is a single chain, so following the first arc of each state reads all of it.
  // Label 0 is epsilon and stands for no word.
  for (int s = best.Start(); best.NumArcs(s) > 0;) {
    fst::ArcIterator<fst::StdVectorFst> arc(best, s);
    if (arc.Value().olabel != 0) words->push_back(arc.Value().olabel);
    s = arc.Value().nextstate;
  }
  return true;
}

// The two transition ids of a phone that has a single emitting state: one to stay in it for
// another frame, one to leave it. Both consume a frame.
struct PhoneIds {
  int32_t self_loop;
  int32_t exit;
};

PhoneIds IdsOfPhone(const kaldi::TransitionModel& tm, int32_t phone,
                    int32_t pdf) {
  // Phones here have one state, number 0, and the same pdf on the self-loop and on the way out,
  // hence the pdf given twice. Transition index 1 is the exit, index 0 being the self-loop; the
  // acoustic model test checks both roles.
  const int32_t state = tm.TupleToTransitionState(phone, 0, pdf, pdf);
  return {tm.SelfLoopOf(state), tm.PairToTransitionId(state, 1)};
}

// `frames` frames of one phone: self-loops, then the exit.
void AppendPhone(const PhoneIds& ids, int32_t frames,
                 std::vector<int32_t>* alignment) {
  // `frames` must be at least 1, as the exit takes one frame itself: 1 gives just the exit, 3
  // gives two self-loops and the exit. With 0 the repeat count would be negative and turn into a
  // huge size.
  alignment->insert(alignment->end(), frames - 1, ids.self_loop);
  alignment->push_back(ids.exit);
}

// Writing twice in one process shows up state carried over from run to run, while comparing with
// DemoDir() shows up differences between processes. Exact bytes matter because the last test
// compares decodings number for number.
TEST(DemoModelTest, GeneratorWritesIdenticalBytesOnEveryRun) {
  const std::string first = MakeTempDir();
  const std::string second = MakeTempDir();
  WriteDemoModel(first);
  WriteDemoModel(second);
  for (const std::string& name : FileNames()) {
    const std::string bytes = ReadBytes(first + "/" + name);
    // Two files that both failed to open would compare equal as empty strings, so emptiness is
    // checked separately. These are EXPECTs and not ASSERTs, so the clean-up below still runs
    // after a mismatch.
    EXPECT_FALSE(bytes.empty()) << name;
    EXPECT_EQ(bytes, ReadBytes(second + "/" + name)) << name;
    // The build's own run of the program wrote the same.
    EXPECT_EQ(bytes, ReadBytes(DemoDir() + "/" + name)) << name;
    std::remove((first + "/" + name).c_str());
    std::remove((second + "/" + name).c_str());
  }
  // rmdir removes a directory only when it is empty, so the files have to be deleted first.
  rmdir(first.c_str());
  rmdir(second.c_str());
}

TEST(DemoModelTest, ParametersReadBackWithEveryPathUnderTheModelDirectory) {
  MorwickParams params;
  ASSERT_TRUE(ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto",
                                  "$model_path", DemoDir(), &params));
  EXPECT_EQ(params.acoustic_model_type(), "kNnet3");
  EXPECT_EQ(params.graph_resource_config().model_type(),
            "HclgDecoderResource");
  // Pairs each path field with the file it should name. Comparing the whole path, directory
  // included, also catches a "$model_path" that was left unreplaced.
  const struct {
    std::string value;
    std::string file;
  } paths[] = {
      {params.acoustic_model(), "acoustic.mdl"},
      {params.graph_resource_config().graph(), "graph.fst"},
      {params.word_symbol_table(), "words.txt"},
      {params.nnet_config_file(), "options.conf"},
      {params.silence_detection_config_file(), "vad.conf"},
  };
  for (const auto& p : paths) {
    EXPECT_EQ(p.value, DemoDir() + "/" + p.file);
    EXPECT_TRUE(std::ifstream(p.value).good()) << p.value;
  }
  EXPECT_GE(params.num_recognizer_thread(), 1);
  EXPECT_GE(params.reset_freq(), 1);
}

TEST(DemoModelTest, AcousticModelIsTransitionModelThenFilterbankNetwork) {
  const std::unique_ptr<AcousticModel> model = ReadAcousticModel();
  const kaldi::TransitionModel& tm = model->trans_model;
  // GetPhones returns the phones in ascending order, so the equality also requires silence to have
  // the lowest id and the tones to follow in order.
  std::vector<int32_t> phones = {kSilencePhone};
  for (int32_t t = 0; t < NumTones(); ++t) phones.push_back(TonePhone(t));
  EXPECT_EQ(tm.GetTopo().GetPhones(), phones);
  EXPECT_EQ(tm.NumPdfs(), NumPdfs());
  // Two per pdf, the self-loop and the exit.
  EXPECT_EQ(tm.NumTransitionIds(), 2 * NumPdfs());
  // One pdf per phone: silence's, then the tones' in order.
  EXPECT_EQ(tm.TransitionIdToPdf(IdsOfPhone(tm, kSilencePhone, kSilencePdf).exit),
            kSilencePdf);
  for (int32_t t = 0; t < NumTones(); ++t) {
    const PhoneIds ids = IdsOfPhone(tm, TonePhone(t), TonePdf(t));
    EXPECT_TRUE(tm.IsSelfLoop(ids.self_loop));
    EXPECT_TRUE(tm.IsFinal(ids.exit));
    EXPECT_EQ(tm.TransitionIdToPdf(ids.self_loop), TonePdf(t));
    EXPECT_EQ(tm.TransitionIdToPdf(ids.exit), TonePdf(t));
    // The model stores log probabilities, so the value is taken back through exp and compared with
    // a small tolerance.
    EXPECT_NEAR(std::exp(tm.GetTransitionLogProb(ids.self_loop)),
                kSelfLoopProb, 1e-6);
  }

  const kaldi::nnet3::AmNnetSimple& am = model->am;
  EXPECT_EQ(am.GetFeatureType(), zelvar::kFbank);
  // With no context on either side a frame's scores depend on that frame's features alone.
  // PlannedPdf relies on this when it looks at nothing but the frame's own window and a margin.
  EXPECT_EQ(am.LeftContext(), 0);
  EXPECT_EQ(am.RightContext(), 0);
  // An empty prior vector means that no priors are divided out of the network's output, so the
  // scaled scores are still log posteriors, which is how the margin test reads them.
  EXPECT_EQ(am.Priors().Dim(), 0);
  EXPECT_EQ(am.NumPdfs(), tm.NumPdfs());
  EXPECT_EQ(am.GetNnet().InputDim("input"), kNumMelBins);
}

TEST(DemoModelTest, GraphLabelsAreTransitionIdsInAndWordsOut) {
  const std::unique_ptr<AcousticModel> model = ReadAcousticModel();
  const std::unique_ptr<fst::StdFst> graph = ReadGraph();
  ASSERT_NE(graph, nullptr);
  const int32_t start = graph->Start();
  ASSERT_NE(start, fst::kNoStateId);
  // One() is cost 0: the graph may stop in its start state for free, so an input without words can
  // be accepted.
  EXPECT_EQ(graph->Final(start), fst::TropicalWeight::One());
  std::vector<int32_t> words_seen;
  for (fst::StateIterator<fst::StdFst> s(*graph); !s.Done(); s.Next()) {
    for (fst::ArcIterator<fst::StdFst> a(*graph, s.Value()); !a.Done();
         a.Next()) {
      const fst::StdArc& arc = a.Value();
      EXPECT_GE(arc.ilabel, 0);
      // Input label 0 is epsilon and transition ids count from 1, so the highest id is a valid
      // label.
      EXPECT_LE(arc.ilabel, model->trans_model.NumTransitionIds());
      EXPECT_GE(arc.weight.Value(), 0.0f);
      if (arc.olabel != 0) {
        // A word label has to sit on an arc that consumes no frame.
        EXPECT_EQ(arc.ilabel, 0) << "a word label on a transition id";
        words_seen.push_back(arc.olabel);
      }
    }
  }
  // Arcs are visited in state order, so the labels are sorted before the comparison. Against 1, 2,
  // 3 and so on, a missing word, an unknown label or a word found on two arcs all make the lists
  // differ.
  std::sort(words_seen.begin(), words_seen.end());
  std::vector<int32_t> all_words;
  for (size_t w = 0; w < Words().size(); ++w) all_words.push_back(w + 1);
  EXPECT_EQ(words_seen, all_words);

  // The HCLG resource loads it.
  GraphResourceConfig config;
  config.set_graph(DemoDir() + "/graph.fst");
  HclgDecoderResource resource;
  resource.Load(config);
  ASSERT_NE(resource.GetGraph(), nullptr);
  EXPECT_EQ(resource.GetGraph()->Start(), start);
}

TEST(DemoModelTest, ModelLoadsWithItsOptionFileTuningTheOptionGroups) {
  const LoadedDemoModel demo;
  const MorwickConfig& record = demo.record();
  // The four pointers checked with ASSERT are dereferenced further down, so the test has to stop
  // if one is null. The thread pool is merely compared.
  ASSERT_NE(record.transition_model, nullptr);
  ASSERT_NE(record.acoustic_model, nullptr);
  ASSERT_NE(record.word_symbols, nullptr);
  ASSERT_NE(record.graph_resource, nullptr);
  EXPECT_NE(record.thread_pool, nullptr);
  EXPECT_EQ(record.acoustic_model->GetFeatureType(), zelvar::kFbank);
  EXPECT_EQ(demo.am().NumPdfs(), demo.trans_model().NumPdfs());
  EXPECT_EQ(demo.decodable_config().acoustic_scale, kAcousticScale);
  EXPECT_EQ(record.graph_resource->name_, "HclgDecoderResource");
  ASSERT_NE(demo.graph(), nullptr);
  EXPECT_EQ(record.word_symbols->Find(SampleSentence()[0]),
            WordId(SampleSentence()[0]));

  EXPECT_EQ(*record.silence_phones, std::vector<int32_t>{kSilencePhone});
  EXPECT_FALSE(record.enable_segmenter);
  EXPECT_EQ(demo.decoder_opts().beam, kBeam);
  const FrontendConfig& fc = demo.frontend_config();
  EXPECT_EQ(fc.feature_type, "fbank");
  EXPECT_FALSE(fc.enable_segmenter);
  EXPECT_EQ(fc.GetSampFreq(), kSampleFrequency);
  // Dither adds random noise to the samples. It must be off for two decodings of one wave to give
  // identical scores, which the recorded fingerprints depend on.
  EXPECT_EQ(fc.fbank_opts.window_opts.dither, 0.0f);
  EXPECT_EQ(fc.fbank_opts.mel_opts.num_bins, kNumMelBins);
  EXPECT_EQ(fc.fbank_opts.mel_opts.low_freq, kLowFreq);
  EXPECT_EQ(fc.fbank_opts.mel_opts.high_freq, kHighFreq);
  // The endpointer's silence list is the default one: the VAD configuration
  // is read before the option file.
  EXPECT_EQ(demo.vad().vad_type, kDecoderBasedVad);
  EXPECT_EQ(demo.vad().kaldi_endpointer_config.silence_phones, "1:2:3:4:5");
}

TEST(DemoModelTest, WordsAndVadConfigurationReadBack) {
  std::unique_ptr<fst::SymbolTable> words(
      fst::SymbolTable::ReadText(DemoDir() + "/words.txt"));
  ASSERT_NE(words, nullptr);
  // OpenFst reserves label 0 for epsilon, so real words start at 1 and the table holds one symbol
  // more than the word list.
  EXPECT_EQ(words->Find("<eps>"), 0);
  EXPECT_EQ(words->NumSymbols(), Words().size() + 1);
  for (const Word& w : Words()) {
    EXPECT_EQ(words->Find(w.name), WordId(w.name)) << w.name;
    // Words are joined with spaces in the recognized text and split on white space again in the
    // partial result test, so a name must not contain any.
    for (char c : w.name) EXPECT_TRUE(std::isalpha(c)) << w.name;
  }

  const VadConfig vad(DemoDir() + "/vad.conf", "1:2:3:4:5");
  EXPECT_EQ(vad.vad_type, kDecoderBasedVad);
  const KaldiEndpointerConfig defaults;
  // The loop below indexes both rule lists with the same counter, so unequal sizes have to end the
  // test here.
  ASSERT_EQ(vad.kaldi_endpointer_config.silence_rules.size(),
            defaults.silence_rules.size());
  ASSERT_EQ(vad.kaldi_endpointer_config.short_pause_rules.size(),
            defaults.short_pause_rules.size());
  for (size_t r = 0; r < defaults.silence_rules.size(); ++r) {
    EXPECT_EQ(vad.kaldi_endpointer_config.silence_rules[r].min_trailing_silence,
              defaults.silence_rules[r].min_trailing_silence);
  }
  EXPECT_EQ(vad.kaldi_endpointer_config.silence_phones, "1:2:3:4:5");
}

// No word may be the beginning of another. With tones 1 2 and 1 2 3, the first word would already
// be complete while the second was still being spoken.
TEST(DemoModelTest, WordsAreDistinctToneSequences) {
  for (const Word& a : Words()) {
    ASSERT_GE(a.tones.size(), 2u) << a.name;
    ASSERT_LE(a.tones.size(), 3u) << a.name;
    for (size_t i = 1; i < a.tones.size(); ++i) {
      EXPECT_NE(a.tones[i], a.tones[i - 1]) << a.name;
    }
    for (const Word& b : Words()) {
      // std::equal reads as many tones from `b` as `a` has, so a shorter `b` is skipped to stay
      // inside its range. That pair is still compared when the loops reach it the other way round.
      // Words are told apart by address, so two entries with the same tones are caught.
      if (&a == &b || a.tones.size() > b.tones.size()) continue;
      EXPECT_FALSE(std::equal(a.tones.begin(), a.tones.end(), b.tones.begin()))
          << a.name << " is a prefix of " << b.name;
    }
  }
  // Tone bins three or more apart, each with two neighbours.
  for (int32_t t = 0; t < NumTones(); ++t) {
    // The limits leave room for a neighbour on both sides, from bin 0 to the last bin. A distance
    // of 3 keeps the groups apart: bins 4 and 7 have the groups 3 to 5 and 6 to 8.
    EXPECT_GE(ToneBins()[t], 1);
    EXPECT_LT(ToneBins()[t] + 1, kNumMelBins);
    if (t > 0) {
      EXPECT_GE(ToneBins()[t] - ToneBins()[t - 1], 3);
    }
  }
}

TEST(DemoModelTest, WavesHaveTheirPlannedRatesLengthsAndChannels) {
  const struct {
    std::string name;
    float rate;
    int32_t channels;
    Utterance plan;
  } cases[] = {
      {"sample.wav", 16000.0f, 1, SamplePlan(16000.0f)},
      {"sample_stereo.wav", 16000.0f, 2, SamplePlan(16000.0f)},
      {"sample_8k.wav", 8000.0f, 1, NarrowbandPlan()},
  };
  float rate = 0.0f;
  // Kept outside the loop for the comparison with the stereo file's first channel below.
  const kaldi::Matrix<float> mono = ReadWave("sample.wav", &rate);
  for (const auto& c : cases) {
    const kaldi::Matrix<float> data = ReadWave(c.name, &rate);
    EXPECT_EQ(rate, c.rate) << c.name;
    EXPECT_EQ(data.NumRows(), c.channels) << c.name;
    EXPECT_EQ(data.NumCols(), c.plan.num_samples) << c.name;
    // Tones near 0.3 of full scale; silence not digital zero.
    EXPECT_NEAR(data.Row(0).Max(), 0.3f * 32767.0f, 0.02f * 32767.0f);
    // Every plan begins with silence, so the first sample shows its level: not zero, yet far below
    // the tones, which peak near 9830.
    EXPECT_NE(data(0, 0), 0.0f);
    EXPECT_LT(std::fabs(data(0, 0)), 100.0f);
  }
  const kaldi::Matrix<float> stereo = ReadWave("sample_stereo.wav", &rate);
  // With tolerance 0 the two rows must be identical, so the first stereo channel is the mono
  // sample itself.
  EXPECT_TRUE(stereo.Row(0).ApproxEqual(mono.Row(0), 0.0f));
  // Both channels share one matrix, so the two sentences must be planned to the same number of
  // samples.
  EXPECT_EQ(OtherPlan(16000.0f).num_samples, SamplePlan(16000.0f).num_samples);
}

TEST(DemoModelTest, PlanningRejectsUnknownWordsAndWrongGapCounts) {
  // A plan needs one gap more than it has words: before, between and after them. Three gaps are
  // right for two words, so the unknown name is the sole reason to throw here; the next call has a
  // known word but one gap too few.
  EXPECT_THROW(PlanUtterance({"alpha", "zulu"}, {0.1, 0.1, 0.1}, 16000.0f),
               std::exception);
  EXPECT_THROW(PlanUtterance({"alpha"}, {0.1}, 16000.0f), std::exception);
  // At 16000 samples a second the gaps of 0.1 and 0.2 seconds are 1600 and 3200 samples. With two
  // tones of 2400 samples in between, the total is 9600.
  const Utterance u = PlanUtterance({"alpha"}, {0.1, 0.2}, 16000.0f);
  ASSERT_EQ(u.segments.size(), 4u);  // silence, two tones, silence
  EXPECT_EQ(u.segments[1].begin, 1600);
  EXPECT_EQ(u.segments[1].end - u.segments[1].begin, 2400);
  EXPECT_EQ(u.num_samples, 1600 + 2 * 2400 + 3200);
}

TEST(DemoModelTest, EveryFrameAwayFromToneEdgesScoresItsPlannedPdfBest) {
  const LoadedDemoModel demo;
  float rate = 0.0f;
  const kaldi::Matrix<float> wave = ReadWave("sample.wav", &rate);
  const std::shared_ptr<Nnet3Decodable> decodable =
      demo.Decodable(demo.Frontend(wave.Row(0)));
  const Utterance plan = SamplePlan(rate);
  // In samples at 16000 Hz: a new frame every 10 ms, with a window of 25 ms.
  const int32_t shift = 160, length = 400;
  // Counts just the windows that fit completely. For 9600 samples, 9200 / 160 is 57 after rounding
  // down, which gives 58 frames.
  const int32_t num_frames = (plan.num_samples - length) / shift + 1;
  // The decodable's scores are already multiplied by the acoustic scale; dividing the margin by it
  // gives log posterior units that don't change when the scale is tuned.
  const float scale = demo.decodable_config().acoustic_scale;
  float smallest_margin = std::numeric_limits<float>::infinity();
  int32_t checked = 0, frames = 0;
  // Asking whether frame t - 1 was the last one before scoring t makes the loop stop in time even
  // for an input with no frames.
  for (int32_t t = 0; !decodable->IsLastFrame(t - 1); ++t, ++frames) {
    const kaldi::Vector<float>& row = decodable->LogLikelihoodForFrame(t);
    ASSERT_EQ(row.Dim(), NumPdfs());
    const int32_t pdf = PlannedPdf(plan, t, shift, length);
    // Near an edge the window mixes two sounds, so no single pdf is expected to win.
    if (pdf < 0) continue;
    ++checked;
    for (int32_t p = 0; p < row.Dim(); ++p) {
      if (p == pdf) continue;
      EXPECT_GT(row(pdf), row(p)) << "frame " << t << " pdf " << p;
      smallest_margin = std::min(smallest_margin, (row(pdf) - row(p)) / scale);
    }
  }
  EXPECT_EQ(frames, num_frames);
  // Guards against an empty test: if PlannedPdf returned -1 too often, the comparisons above would
  // pass by not being made.
  EXPECT_GT(checked, num_frames / 2);
  // Far from a tie, in log posterior: a change that makes recognition
  // fragile shows here.
  EXPECT_GT(smallest_margin, 2.0f);
  std::cout << "Smallest log-posterior margin of the planned pdf: "
            << smallest_margin << " over " << checked << " frames\n";
}

TEST(DemoModelTest, EveryWordsToneAlignmentOutputsExactlyThatWord) {
  const std::unique_ptr<AcousticModel> model = ReadAcousticModel();
  const kaldi::TransitionModel& tm = model->trans_model;
  const std::unique_ptr<fst::StdFst> graph = ReadGraph();
  ASSERT_NE(graph, nullptr);
  const PhoneIds silence = IdsOfPhone(tm, kSilencePhone, kSilencePdf);
  for (const Word& w : Words()) {
    // One frame uses only the exit, two add a single self-loop and seven repeat it, so paths
    // without, with one and with several self-loops are all tried.
    for (int32_t frames : {1, 2, 7}) {
      std::vector<int32_t> alignment;
      AppendPhone(silence, frames, &alignment);
      for (int32_t tone : w.tones) {
        AppendPhone(IdsOfPhone(tm, TonePhone(tone), TonePdf(tone)), frames,
                    &alignment);
      }
      std::vector<int32_t> words;
      ASSERT_TRUE(WordsOfAlignment(*graph, alignment, &words)) << w.name;
      EXPECT_EQ(words, std::vector<int32_t>{WordId(w.name)}) << w.name;
    }
  }
  std::vector<int32_t> words;
  std::vector<int32_t> alignment;
  // Silence alone must be accepted and give no words, which is different from having no path at
  // all.
  AppendPhone(silence, 5, &alignment);
  EXPECT_TRUE(WordsOfAlignment(*graph, alignment, &words));
  EXPECT_TRUE(words.empty());
  // Tones that make no word have no path.
  alignment.clear();
  AppendPhone(IdsOfPhone(tm, TonePhone(0), TonePdf(0)), 3, &alignment);
  AppendPhone(IdsOfPhone(tm, TonePhone(1), TonePdf(1)), 3, &alignment);
  EXPECT_FALSE(WordsOfAlignment(*graph, alignment, &words));
}

// The samples through the loaded model's frontend, the nnet3 decodable and
// the graph, decoded by the lattice-faster search with the option file's
// beam.
TEST(DemoModelTest, SearchOverTheGraphFindsThePlannedWords) {
  const LoadedDemoModel demo;
  const std::shared_ptr<const fst::StdFst> graph = demo.graph();
  ASSERT_NE(graph, nullptr);
  const struct {
    std::string file;
    int32_t channel;
    std::vector<std::string> words;
  } cases[] = {
      {"sample.wav", 0, SampleSentence()},
      {"sample_stereo.wav", 1, OtherSentence()},
  };
  for (const auto& c : cases) {
    float rate = 0.0f;
    const kaldi::Matrix<float> wave = ReadWave(c.file, &rate);
    const std::shared_ptr<Nnet3Decodable> decodable =
        demo.Decodable(demo.Frontend(wave.Row(c.channel)));
    kaldi::LatticeFasterDecoderConfig config;
    // Nothing but the beam is taken over from the option file; the other search settings stay at
    // their defaults.
    config.beam = demo.decoder_opts().beam;
    kaldi::LatticeFasterDecoder decoder(*graph, config);
    ASSERT_TRUE(decoder.Decode(decodable.get())) << c.file;
    // Checked before the best path is read, because the decoder can also return a path that
    // stopped in the middle of a word when no final state was reached.
    EXPECT_TRUE(decoder.ReachedFinal()) << c.file;
    kaldi::Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best, true)) << c.file;
    std::vector<int32_t> words;
    // The best path is one chain, so its first arcs are followed to the end and epsilon outputs
    // are dropped.
    for (int s = best.Start(); s != fst::kNoStateId && best.NumArcs(s) > 0;) {
      fst::ArcIterator<kaldi::Lattice> arc(best, s);
      if (arc.Value().olabel != 0) words.push_back(arc.Value().olabel);
      s = arc.Value().nextstate;
    }
    std::vector<int32_t> expected;
    for (const std::string& w : c.words) expected.push_back(WordId(w));
    EXPECT_EQ(words, expected) << c.file << " channel " << c.channel;
  }
}

// The HCLG session decoder over the loaded model's parts and the nnet3
// decodable, set up as a session with silence detection off sets it up,
// decodes the sample to its sentence.
TEST(DemoModelTest, SessionDecoderDecodesTheSampleToItsSentence) {
  const LoadedDemoModel demo;
  const std::shared_ptr<const fst::StdFst> graph = demo.graph();
  ASSERT_NE(graph, nullptr);
  float rate = 0.0f;
  const kaldi::Matrix<float> wave = ReadWave("sample.wav", &rate);
  const std::shared_ptr<RecognizerFrontend> frontend =
      demo.Frontend(wave.Row(0));
  const std::unique_ptr<OnlineFasterDecoder> session =
      demo.SessionDecoder(*graph, frontend);
  OnlineFasterDecoder& decoder = *session;
  const int32_t num_frames =
      (SamplePlan(rate).num_samples - 400) / 160 + 1;
  int32_t status = DecoderInterface::kContinue;
  // A call may decode a varying number of frames, so the loop waits for the status. The limit on
  // calls turns a decoder that never reports the end into a failure instead of a hang.
  for (int calls = 0; status != DecoderInterface::kInputEnded; ++calls) {
    ASSERT_LE(calls, num_frames) << "the utterance never ends";
    status = decoder.Decode();
  }
  EXPECT_EQ(decoder.NumFramesDecoded(), num_frames);
  DecoderResult result;
  decoder.GetDecoderResult(&result);
  ASSERT_EQ(result.results.size(), 1u);
  std::string expected;
  // The session decoder puts a space before each word, the first included, so the expected text
  // starts with one. The text from FinishDecoding, in the live test, has no leading space.
  for (const std::string& w : SampleSentence()) expected += " " + w;
  EXPECT_EQ(result.results[0].text, expected);
}

// Records the partial results a session reports (the host's text, the raw
// text and the frame), from the session's decoding thread.
class PartialRecorder : public RecognizerEventInterface {
 public:
  void OnSilenceDetected(const Json::Value&) override {}
  void OnShortPauseDetected(const Json::Value&) override {}
  // Called on the decoding thread while the test's own thread is feeding samples, hence the lock
  // around the list.
  void OnPartialResult(const Json::Value& partial) override {
    std::lock_guard<std::mutex> lock(mutex_);
    partials_.push_back({partial["partial"].asString(),
                         partial["raw_partial"].asString(),
                         partial["frame"].asInt()});
  }
  struct Partial {
    std::string text, raw;
    int frame;
  };
  // Returns a copy made under the lock, so the test can walk through it without holding the mutex.
  std::vector<Partial> partials() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return partials_;
  }

 private:
  // Mutable so that the const reader can lock it too.
  mutable std::mutex mutex_;
  std::vector<Partial> partials_;
};

// The least cost of the paths of `composed`, of those that output `words`
// when given; +inf when there is none.
float LeastCost(const fst::StdVectorFst& composed,
                const std::vector<int32_t>* words) {
  fst::StdVectorFst paths(composed);
  // A null pointer means any words will do, while an empty list is a real restriction: only paths
  // without any word remain.
  if (words != nullptr) {
    fst::StdVectorFst sequence;
    sequence.AddState();
    sequence.SetStart(0);
    for (size_t i = 0; i < words->size(); ++i) {
      sequence.AddState();
      sequence.AddArc(i, fst::StdArc((*words)[i], (*words)[i], 0.0f, i + 1));
    }
    sequence.SetFinal(words->size(), 0.0f);
    // The paths' output labels are matched with the word chain's input labels, so this time the
    // sorting is by output label.
    fst::ArcSort(&paths, fst::OLabelCompare<fst::StdArc>());
    fst::ComposeStd(paths, sequence, &paths);
  }
  fst::StdVectorFst best;
  fst::ShortestPath(paths, &best);
  std::vector<fst::StdArc::Weight> distance;
  // The reverse distance runs from a state to the end of the path, so the value at the start state
  // is the cost of the whole path. When no path is left there is no start state or no distance for
  // it, and the result is infinity.
  fst::ShortestDistance(best, &distance, /*reverse=*/true);
  if (best.Start() == fst::kNoStateId ||
      static_cast<size_t>(best.Start()) >= distance.size()) {
    return std::numeric_limits<float>::infinity();
  }
  return distance[best.Start()].Value();
}

// The sample streamed in 10 ms pieces through a session with live decoding:
// every partial result is a best path of the frames decoded when it was
// reported (a cheapest word sequence by the graph library over the same
// scores: among the paths that end in a final state when one lies within
// the beam, as the decoder reads its best path, else among all), and the
// last partial is the final text.
TEST(DemoModelTest, LivePartialsAreBestPathsOfTheirFramesAndEndInTheFinalText) {
  // A copy of the model whose option file also asks for partial results.
  const std::string dir = MakeTempDir();
  CopyDemoModel(dir, "no-such-file", -1);
  {
    // Append mode keeps the copied options and adds one line after them.
    std::ofstream options(dir + "/options.conf", std::ios::app);
    options << "--output-partial=true\n";
    ASSERT_TRUE(options.good());
  }
  const LoadedDemoModel demo(dir);
  std::filesystem::remove_all(dir);  // everything is read
  const std::shared_ptr<const fst::StdFst> graph = demo.graph();
  ASSERT_NE(graph, nullptr);
  float rate = 0.0f;
  const kaldi::Matrix<float> wave = ReadWave("sample.wav", &rate);
  // The scores of every frame, as the session's decodable computes them.
  const std::shared_ptr<Nnet3Decodable> decodable =
      demo.Decodable(demo.Frontend(wave.Row(0)));
  // Column i holds transition id i + 1.
  std::vector<kaldi::Vector<float>> rows;
  const int32_t num_ids = demo.trans_model().NumTransitionIds();
  for (int32_t t = 0; !decodable->IsLastFrame(t - 1); ++t) {
    kaldi::Vector<float> row(num_ids);
    for (int32_t id = 1; id <= num_ids; ++id) {
      // Transition ids count from 1 and columns from 0, hence the shift by one. Scores are stored
      // per transition id, not per pdf, because the graph's input labels are transition ids.
      row(id - 1) = decodable->LogLikelihood(t, id);
    }
    rows.push_back(row);
  }
  // The number of frames is known only after the loop, so the rows are collected first and then
  // copied into a matrix of the right size.
  kaldi::Matrix<float> scores(static_cast<int>(rows.size()), num_ids);
  for (size_t t = 0; t < rows.size(); ++t) scores.Row(t).CopyFromVec(rows[t]);
  const fst::StdVectorFst graph_copy(*graph);

  // Declared ahead of the session, which keeps a pointer to it and reports to it until decoding
  // has finished.
  PartialRecorder recorder;
  Vantrel* session = demo.model.CreateRecognizer();
  // The handler and the decoding modes are set before StartDecoding, so that they already apply to
  // the first frame.
  session->SetRecognizerEventHandler(&recorder);
  session->DisableSilenceDetection();
  session->EnableLiveDecoding();
  session->StartDecoding();
  const kaldi::SubVector<float> samples = wave.Row(0);
  for (int begin = 0; begin < samples.Dim(); begin += 160) {
    // The last piece may be shorter than 160 samples.
    const int length = std::min(160, samples.Dim() - begin);
    session->ReceiveFrames(
        kaldi::Vector<float>(kaldi::SubVector<float>(samples, begin, length)));
  }
  const std::string final_text = session->FinishDecoding();
  // The session came as a raw pointer from the model and goes back to the same model to be
  // released.
  demo.model.DeleteRecognizer(session);
  std::string expected;
  for (const std::string& w : SampleSentence()) {
    expected += (expected.empty() ? "" : " ") + w;
  }
  EXPECT_EQ(final_text, expected);

  const std::vector<PartialRecorder::Partial> partials = recorder.partials();
  ASSERT_GE(partials.size(), 3u);
  int last_frame = -1;
  std::set<std::string> distinct;
  for (const PartialRecorder::Partial& partial : partials) {
    const int frame = partial.frame;
    SCOPED_TRACE(testing::Message() << "frame " << frame << " \""
                                    << partial.raw << "\"");
    // Frames may repeat but never go back, and each must have a row in the score matrix.
    ASSERT_GE(frame, last_frame);
    ASSERT_LT(frame, scores.NumRows());
    last_frame = frame;
    distinct.insert(partial.raw);
    std::vector<int32_t> words;
    std::istringstream in(partial.raw);
    for (std::string name; in >> name;) {
      words.push_back(WordId(name));
      // Id 0 is epsilon: it would vanish from the word chain in LeastCost, and the test would then
      // check a shorter sequence than the one reported.
      ASSERT_NE(words.back(), 0) << name;
    }
    // `frame` is the index of the last decoded frame, so frame 9 means 10 frames of scores.
    const int n = frame + 1;
    const fst::StdVectorFst to_final = kaldi::test_support::ComposeWithFrames(
        graph_copy, scores, n, /*all_final=*/false);
    const fst::StdVectorFst anywhere = kaldi::test_support::ComposeWithFrames(
        graph_copy, scores, n, /*all_final=*/true);
    const float best_anywhere = LeastCost(anywhere, nullptr);
    const float best_final = LeastCost(to_final, nullptr);
    // When no path ends in a final state, `best_final` is infinity, the comparison is false and
    // all paths are taken.
    const bool final_in_beam =
        best_final < best_anywhere + demo.decoder_opts().beam;
    const fst::StdVectorFst& paths = final_in_beam ? to_final : anywhere;
    const float best = final_in_beam ? best_final : best_anywhere;
    // Compares costs and not words, since several word sequences may tie for the best. The
    // tolerance grows with the cost: about 0.001 near zero and about 0.5 at a cost of 500.
    EXPECT_NEAR(LeastCost(paths, &words), best, 1e-3f * (1.0f + best));
  }
  // Partials grow word by word over the sample and end in the final text.
  EXPECT_GE(distinct.size(), SampleSentence().size());
  EXPECT_EQ(partials.back().text, final_text);
}

// Every number of a decoding in exact hexadecimal form: the determinised
// lattice (states in order, final weights and arcs with their costs and
// transition-id strings) and the best path of the raw lattice.
std::string HexFloat(float v) {
  // The %a form gives the exact binary value, where a rounded decimal could hide a change in the
  // last bit. Widening the float to double loses nothing.
  char text[32];
  std::snprintf(text, sizeof(text), "%a", static_cast<double>(v));
  return text;
}

// Writes one line for the start state, one for each state and one for each arc, so a difference
// between two records points at a single state or arc.
std::string LatticeRecord(const kaldi::CompactLattice& lattice) {
  std::ostringstream os;
  auto weight = [&](const kaldi::CompactLatticeWeight& w) {
    os << HexFloat(w.Weight().Value1()) << "," << HexFloat(w.Weight().Value2())
       << " [";
    for (int32_t id : w.String()) os << " " << id;
    os << " ]";
  };
  os << "start " << lattice.Start() << "\n";
  for (fst::StateIterator<kaldi::CompactLattice> s(lattice); !s.Done();
       s.Next()) {
    const int32_t state = s.Value();
    os << state;
    // A final weight of Zero() is infinite cost and marks a state that isn't final.
    if (lattice.Final(state) != kaldi::CompactLatticeWeight::Zero()) {
      os << " final ";
      weight(lattice.Final(state));
    }
    os << "\n";
    for (fst::ArcIterator<kaldi::CompactLattice> a(lattice, state); !a.Done();
         a.Next()) {
      const kaldi::CompactLatticeArc& arc = a.Value();
      os << "  -> " << arc.nextstate << " " << arc.ilabel << ":" << arc.olabel
         << " ";
      weight(arc.weight);
      os << "\n";
    }
  }
  return os.str();
}

std::string BestPathRecord(const kaldi::Lattice& best) {
  std::ostringstream os;
  for (int s = best.Start(); s != fst::kNoStateId;) {
    // The state without arcs ends the path and is written as the closing line. A lattice without a
    // start state gives an empty record.
    if (best.NumArcs(s) == 0) {
      os << "final " << HexFloat(best.Final(s).Value1()) << ","
         << HexFloat(best.Final(s).Value2()) << "\n";
      break;
    }
    fst::ArcIterator<kaldi::Lattice> a(best, s);
    const kaldi::LatticeArc& arc = a.Value();
    os << arc.ilabel << ":" << arc.olabel << " "
       << HexFloat(arc.weight.Value1()) << "," << HexFloat(arc.weight.Value2())
       << "\n";
    s = arc.nextstate;
  }
  return os.str();
}

// Results come first, one per line, followed by one line per aligned word with its times and
// weights.
std::string ResultRecord(const DecoderResult& result) {
  std::ostringstream os;
  for (const RecognizerResult& r : result.results) {
    os << r.text << " | " << r.raw_text << " | " << r.phones << " | "
       << HexFloat(r.weight.Value1()) << "," << HexFloat(r.weight.Value2())
       << "\n";
  }
  for (const Alignment& a : result.alignments) {
    os << a.word << " " << a.start_frame << " " << a.duration << " "
       << HexFloat(a.am_weight) << " " << HexFloat(a.lm_weight) << "\n";
  }
  return os.str();
}

// A short summary of a record: its line count and its 64-bit FNV-1a hash.
std::string Fingerprint(const std::string& record) {
  uint64_t hash = 14695981039346656037ull;
  // Bytes are taken as unsigned so that those above 127 aren't sign-extended before the XOR. The
  // product wraps around at 64 bits, which the hash relies on.
  for (unsigned char c : record) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  char text[64];
  // The hash is padded to 16 digits, so a leading zero isn't lost and the text can be compared as
  // it stands.
  std::snprintf(text, sizeof(text), "%zu lines, %016llx",
                static_cast<size_t>(
                    std::count(record.begin(), record.end(), '\n')),
                static_cast<unsigned long long>(hash));
  return text;
}

// The whole sample decoded, compared number for number with what this code
// gave when it was written: the determinised lattice and the best path of
// the lattice-faster search (as fingerprints of their exact records) and
// the session decoder's final text. Any change to a score, a word or a time
// changes a fingerprint. With ZELVAR_WRITE_DEMO_RECORD set to a file name
// the full records are written there, to compare two versions line by line.
TEST(DemoModelTest, DecodingOfTheSampleMatchesItsRecord) {
  const LoadedDemoModel demo;
  const std::shared_ptr<const fst::StdFst> graph = demo.graph();
  ASSERT_NE(graph, nullptr);
  float rate = 0.0f;
  const kaldi::Matrix<float> wave = ReadWave("sample.wav", &rate);
  std::string lattice_record, best_record;
  {
    const std::shared_ptr<Nnet3Decodable> decodable =
        demo.Decodable(demo.Frontend(wave.Row(0)));
    kaldi::LatticeFasterDecoderConfig config;
    config.beam = demo.decoder_opts().beam;
    kaldi::LatticeFasterDecoder decoder(*graph, config);
    ASSERT_TRUE(decoder.Decode(decodable.get()));
    kaldi::CompactLattice lattice;
    ASSERT_TRUE(decoder.GetLattice(&lattice, true));
    kaldi::Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best, true));
    lattice_record = LatticeRecord(lattice);
    best_record = BestPathRecord(best);
  }
  DecoderResult result;
  {
    const std::unique_ptr<OnlineFasterDecoder> decoder =
        demo.SessionDecoder(*graph, demo.Frontend(wave.Row(0)));
    // The body is empty because Decode does the work; the loop only drives it to the end of the
    // input.
    while (decoder->Decode() != DecoderInterface::kInputEnded) {
    }
    decoder->GetDecoderResult(&result);
  }
  const std::string result_record = ResultRecord(result);
  // Written before the comparisons below, so the full records are available in the very run in
  // which a fingerprint fails.
  if (const char* out = std::getenv("ZELVAR_WRITE_DEMO_RECORD")) {
    std::ofstream(out) << "lattice\n"
                       << lattice_record << "best path\n"
                       << best_record << "session result\n"
                       << result_record;
  }
  EXPECT_EQ(Fingerprint(lattice_record), "648 lines, 7e8a996abc984eb0");
  // One line per arc plus the closing one, so 303 lines are a path of 302 arcs.
  EXPECT_EQ(Fingerprint(best_record), "303 lines, 2de46a139abf4d4a");
  // Short enough to compare in full: the text with its leading space, an empty raw text, empty
  // phones and zero weights. The single line also shows that there are no word alignments.
  EXPECT_EQ(result_record, " bravo kilo echo alpha |  |  | 0x0p+0,0x0p+0\n");
}

}  // namespace
}  // namespace demo
}  // namespace zelvar
