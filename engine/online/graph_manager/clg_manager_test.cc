#include "engine/online/graph_manager/clg_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/lookahead_fst_for_test.h"
#include "engine/hmm/arc_types_for_test.h"
#include "engine/hmm/hmm_transition_model.h"
#include "engine/online/graph_manager/cascade.h"
#include "engine/online/graph_manager/graph_for_test.h"
#include "engine/online/proto/graph_resource_config.pb.h"
#include "engine/rescorer/lm_rescorer_for_test.h"
#include "matrix/matrix-test-util.h"

namespace zelvar {
namespace {

using graph_test::Chain;
using graph_test::Loops;
using graph_test::ReplacedAndComposed;
using graph_test::SameGraph;
using graph_test::VectorFst;
using graph_test::WriteTemp;

using kaldi::matrix_test::ErrorOf;

// The root grammar: state 1 has one arc, whose output label 9 is the
// hotword slot; labels 2..5 are the slots of files 3..6. Words are 10 and
// above (label 1 names the root grammar itself).
VectorFst Grammar() {
  return Chain({{11, 11}, {0, 9}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {18, 18}});
}

// The input labels of the left FST (Loops(kLeftLabels)) are 1 to kLeftLabels:
// the arc-type file has an HMM for each, after the epsilon HMM.
constexpr int kLeftLabels = 40;

// Writes the files of one model: the HMM arc-type file, the FSTs of the
// path list and an optional hotword grammar.
class ClgResourceTest : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<fst::StdVectorFst> hmms = {hmm_test::EpsilonHmm()};
    for (int label = 1; label <= kLeftLabels; ++label) {
      hmms.push_back(hmm_test::ChainHmm({1, 2}, {0.5f, 0.5f}));
    }
    transition_model_ = hmm_test::WriteArcTypeFile(hmms, {1}, "arctypes");
    for (int k = 2; k <= 5; ++k) slots_.push_back(Chain({{20 + k, 20 + k}}));
    paths_ = {WriteTemp(left_, "left.fst"), WriteTemp(grammar_, "g.fst")};
    for (const VectorFst& slot : slots_) paths_.push_back(WriteTemp(slot, "s.fst"));
    hotword_path_ = WriteTemp(hotword_, "hotword.fst");
  }

  // A loaded resource over the first `files` paths.
  std::unique_ptr<ClgDecoderResource> LoadResource(int files,
                                                   bool hotword = false) {
    GraphResourceConfig config;
    config.set_transition_model(transition_model_);
    config.set_graph(List(files));
    if (hotword) config.set_hotword(hotword_path_);
    auto resource = std::make_unique<ClgDecoderResource>();
    resource->name_ = "ClgDecoderResource";
    resource->Load(config);
    return resource;
  }

  std::string List(int files) const {
    std::string list;
    for (int i = 0; i < files; ++i) list += paths_[i] + ",";
    return list;
  }

  // The expected graph: the left FST composed with the replacement of the
  // root grammar and the given slots.
  VectorFst Expected(std::vector<std::pair<int, const fst::StdFst*>> slots) {
    std::vector<std::pair<int, const fst::StdFst*>> parts = {{1, &grammar_}};
    parts.insert(parts.end(), slots.begin(), slots.end());
    return ReplacedAndComposed(left_, parts);
  }

  graph_test::CacheLimitRestorer restore_;
  const VectorFst left_ = Loops(kLeftLabels);
  const VectorFst grammar_ = Grammar();
  const VectorFst hotword_ = Chain({{30, 30}});
  const VectorFst contact_ = Chain({{35, 35}});
  std::vector<VectorFst> slots_;  // files 3..6, entered at labels 2..5
  std::vector<std::string> paths_;
  std::string transition_model_;
  std::string hotword_path_;
};

TEST_F(ClgResourceTest, RegisteredUnderItsName) {
  std::unique_ptr<GraphResourceManager> resource =
      GraphResourceManager::Create("ClgDecoderResource");
  auto* clg = dynamic_cast<ClgDecoderResource*>(resource.get());
  ASSERT_NE(clg, nullptr);
  EXPECT_EQ(clg->graph_mode_, 1);
  EXPECT_FALSE(clg->has_hotword_);
  EXPECT_EQ(clg->GetRescorer(), nullptr);
}

TEST_F(ClgResourceTest, OneFstIsSharedAndIgnoresTheHotword) {
  std::weak_ptr<const fst::StdFst> watch;
  for (bool hotword : {false, true}) {
    SCOPED_TRACE(hotword);
    std::unique_ptr<ClgDecoderResource> model = LoadResource(1, hotword);
    EXPECT_EQ(model->graph_mode_, 1);
    EXPECT_EQ(model->has_hotword_, hotword);
    ASSERT_NE(model->hmm_model_, nullptr);
    std::vector<int32_t> types(kLeftLabels + 1, 2);
    types[0] = 0;
    EXPECT_EQ(model->hmm_model_->hmm_types(), types);
    ASSERT_EQ(model->cascade_->fsts_.size(), 1u);
    EXPECT_EQ(model->graph_.get(), model->cascade_->fsts_[0]);
    EXPECT_TRUE(SameGraph(*model->graph_, left_));
    ClgDecoderResource session(*model);
    EXPECT_EQ(session.graph_, model->graph_);
    EXPECT_EQ(session.hmm_model_, model->hmm_model_);
    const fst::StdFst* before = model->graph_.get();
    model->Refresh();
    session.Refresh();
    EXPECT_EQ(model->graph_.get(), before);
    EXPECT_EQ(session.graph_.get(), before);
    watch = model->graph_;
  }
  // Deleted once, with the last graph handle.
  EXPECT_TRUE(watch.expired());
}

TEST_F(ClgResourceTest, TwoFstsComposeAndPsmReplacesTheSecondOnRefresh) {
  std::unique_ptr<ClgDecoderResource> resource = LoadResource(2);
  EXPECT_EQ(resource->graph_mode_, 2);
  VectorFst expected;
  fst::ComposeStd(left_, grammar_, &expected);
  EXPECT_TRUE(fst::Equal(VectorFst(*resource->graph_), expected));
  const VectorFst psm = Chain({{7, 8}});
  resource->Update(std::make_shared<VectorFst>(psm), "Psm");
  resource->Refresh();
  fst::ComposeStd(left_, psm, &expected);
  EXPECT_TRUE(fst::Equal(VectorFst(*resource->graph_), expected));
}

TEST_F(ClgResourceTest, RebuiltGraphsSpliceSlotsAsConfigured) {
  const struct {
    const char* name;
    int files;
    bool hotword;       // configured
    const char* type;   // installed before Refresh, or null
    std::vector<std::pair<int, const fst::StdFst*>> slots;
  } cases[] = {
      {"two files and a configured hotword", 2, true, nullptr, {}},
      {"six files", 6, false, nullptr, {}},
      {"six files and a contact list", 6, false, "Contact", {}},
      {"a wake-up word without a configured hotword", 2, false, "WakeupWord",
       {}},
  };
  const std::vector<std::pair<int, const fst::StdFst*>> expected_slots[] = {
      {{9, &hotword_}},
      {{2, &slots_[0]}, {3, &slots_[1]}, {4, &slots_[2]}, {5, &slots_[3]}},
      {{2, &slots_[0]}, {3, &slots_[1]}, {4, &slots_[2]}, {5, &contact_}},
      {},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::unique_ptr<ClgDecoderResource> resource = LoadResource(c.files, c.hotword);
    if (c.type != nullptr) {
      const VectorFst& installed =
          std::string(c.type) == "Contact" ? contact_ : hotword_;
      resource->Update(std::make_shared<VectorFst>(installed), c.type);
      resource->Refresh();
    }
    EXPECT_TRUE(SameGraph(*resource->graph_, Expected(expected_slots[i])));
  }
}

TEST_F(ClgResourceTest, UnknownUpdateTypeChangesNothing) {
  std::unique_ptr<ClgDecoderResource> resource = LoadResource(2);
  testing::internal::CaptureStderr();
  resource->Update(std::make_shared<VectorFst>(hotword_), "Hotword");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Unknown update fst type"), std::string::npos) << log;
  EXPECT_EQ(log.substr(0, 1), "E") << log;
  EXPECT_EQ(resource->cascade_->hotword_fst_, nullptr);
  EXPECT_EQ(resource->cascade_->psm_fst_, nullptr);
  EXPECT_EQ(resource->cascade_->contact_fst_, nullptr);
  resource->Refresh();
  VectorFst expected;
  fst::ComposeStd(left_, grammar_, &expected);
  EXPECT_TRUE(fst::Equal(VectorFst(*resource->graph_), expected));
}

TEST_F(ClgResourceTest, ReloadDestroysInOrderAndKeepsTheHotword) {
  // Three files of three types, so the destruction lines tell them apart.
  const std::string first = WriteTemp(fst::StdConstFst(left_), "left.const");
  const std::string third = WriteTemp(
      *FindFstFileType<fst::StdArc>("compact-const")->convert(slots_[0]),
      "slot.cconst");
  GraphResourceConfig config;
  config.set_transition_model(transition_model_);
  config.set_graph(first + "," + paths_[1] + "," + third);
  config.set_hotword(hotword_path_);
  ClgDecoderResource resource;
  resource.Load(config);
  resource.Update(std::make_shared<VectorFst>(Chain({{7, 8}})), "Psm");
  resource.Update(std::make_shared<VectorFst>(contact_), "Contact");

  const int saved_v = FLAGS_v;
  FLAGS_v = 1;
  testing::internal::CaptureStderr();
  resource.ReloadGraph(List(3));
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved_v;
  // The new list is read before the old one is destroyed.
  std::vector<std::string> order = {
      paths_[0],
      "Reading fst from : " + paths_[0],
      "Reading fst from : " + paths_[2],
      "Destroying Fst of type statemap",
      "Destroying Fst of type replace",
      "Finished destroying Fsts",
      "Destroying Fst of type compact-const",
      "Destroying Fst of type vector",
      "Destroying Fst of type const",
      "Finished destroying Fsts"};
  size_t at = 0;
  for (const std::string& text : order) {
    const size_t found = log.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << "\n" << log;
    at = found + text.size();
  }
  EXPECT_EQ(resource.graph_mode_, 2);
  EXPECT_EQ(resource.cascade_->psm_fst_, nullptr);
  EXPECT_EQ(resource.cascade_->contact_fst_, nullptr);
  EXPECT_TRUE(resource.cascade_->has_hotword_);
  EXPECT_TRUE(SameGraph(*resource.graph_,
                        Expected({{9, &hotword_}, {2, &slots_[0]}})));
}

TEST_F(ClgResourceTest, ReloadOfASingleFstGivesTheNewGraph) {
  std::unique_ptr<ClgDecoderResource> resource = LoadResource(1);
  std::weak_ptr<const fst::StdFst> old = resource->graph_;
  const VectorFst replacement = Chain({{3, 4}});
  resource->ReloadGraph(WriteTemp(replacement, "new.fst"));
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(resource->graph_mode_, 1);
  ASSERT_EQ(resource->cascade_->fsts_.size(), 1u);
  EXPECT_EQ(resource->graph_.get(), resource->cascade_->fsts_[0]);
  EXPECT_TRUE(SameGraph(*resource->graph_, replacement));
  // From one FST to two: a composed graph.
  resource->ReloadGraph(List(2));
  EXPECT_EQ(resource->graph_mode_, 2);
  VectorFst expected;
  fst::ComposeStd(left_, grammar_, &expected);
  EXPECT_TRUE(fst::Equal(VectorFst(*resource->graph_), expected));
}

TEST_F(ClgResourceTest, SessionCopiesComposeTheirOwnGraphs) {
  std::unique_ptr<ClgDecoderResource> model = LoadResource(2, true);
  bool destroyed = false;
  auto rescorer = std::make_unique<ProgrammedRescorer>(1.0f, LMRescorer::ExtraCosts{});
  rescorer->key = 5;
  rescorer->destroyed = &destroyed;
  model->SetRescorer(std::move(rescorer));
  ClgDecoderResource a(*model);
  ClgDecoderResource b(*model);
  EXPECT_EQ(a.name_, "ClgDecoderResource");
  EXPECT_NE(a.graph_, model->graph_);
  EXPECT_NE(a.graph_, b.graph_);
  EXPECT_EQ(a.cascade_->fsts_, model->cascade_->fsts_);
  EXPECT_EQ(a.cascade_->hotword_fst_, model->cascade_->hotword_fst_);
  EXPECT_FALSE(a.cascade_->owns_fsts_);
  EXPECT_EQ(a.hmm_model_, model->hmm_model_);
  EXPECT_EQ(a.graph_mode_, 2);
  EXPECT_TRUE(a.has_hotword_);
  EXPECT_TRUE(SameGraph(*a.graph_, Expected({{9, &hotword_}})));
  ASSERT_NE(a.GetRescorer(), nullptr);
  EXPECT_NE(a.GetRescorer(), model->GetRescorer());
  EXPECT_EQ(a.GetRescorer()->GetRescorerKey(), 5);
  // Two FSTs without a hotword: the copy shares the graph (each decoder
  // then searches its own Copy(true)).
  std::unique_ptr<ClgDecoderResource> plain = LoadResource(2);
  ClgDecoderResource c(*plain);
  EXPECT_EQ(c.graph_, plain->graph_);
  model->SetRescorer(nullptr);
  EXPECT_TRUE(destroyed);
  model->ResetRescorer("any.arpa");  // no rescorer: nothing happens
}

TEST_F(ClgResourceTest, LookAheadFirstFstGivesTheSamePaths) {
  fst::StdOLabelLookAheadFst lookahead(left_);
  const std::string path = fst_test::TempPath("left.olabel_lookahead");
  fst_test::WriteFileBytes(path, fst_test::NarrowLookAheadFile(lookahead));
  GraphResourceConfig config;
  config.set_transition_model(transition_model_);
  config.set_graph(path + "," + paths_[1]);
  ClgDecoderResource resource;
  resource.Load(config);
  EXPECT_EQ(resource.cascade_->fsts_[0]->Type(), "olabel_lookahead");
  VectorFst expected;
  fst::ComposeStd(left_, grammar_, &expected);
  const VectorFst actual(*resource.graph_);
  EXPECT_TRUE(SameGraph(actual, expected) ||
              fst_test::RandEquivalent<fst::StdArc>(actual, expected, 100,
                                                    fst::kDelta, 7));
}

// An arc-type file that cannot be read, or one holding an HMM the search
// cannot expand (here four emitting states with self-loops, one more than a
// search arc holds), fails the load with the toolkit error; the process
// goes on.
TEST_F(ClgResourceTest, AnUnusableHmmModelFailsTheLoad) {
  std::vector<fst_test::ArcRow> arcs;
  for (int s = 0; s < 4; ++s) {
    arcs.push_back({s, 1, 1, 0.5f, s});
    arcs.push_back({s, 1, 1, 1.0f, s + 1});
  }
  const std::string too_long = hmm_test::WriteArcTypeFile(
      {hmm_test::EpsilonHmm(), fst_test::Make(5, arcs, {{4, 0.0f}})}, {},
      "arctypes-long");
  const struct {
    std::string path;
    const char* log;
  } cases[] = {
      {"/nonexistent/arctypes", ""},
      {too_long, "HMM of input label 1 has 5 states and 8 arcs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    GraphResourceConfig config;
    config.set_transition_model(c.path);
    config.set_graph(List(2));
    testing::internal::CaptureStderr();
    std::string error;
    try {
      ClgDecoderResource().Load(config);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("Failed to read transition model " + c.path),
              std::string::npos)
        << error;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// The decoder tells silence by the arc-type file's silence labels: a file
// whose list is empty, or names labels that no HMM carries, loads with a
// WARNING naming the file; one whose labels lie on an HMM loads quietly.
TEST_F(ClgResourceTest, ArcTypeFileWithoutSilenceIsWarnedAboutAtLoad) {
  const struct {
    std::vector<int> labels;
    bool warned;
  } cases[] = {{{}, true}, {{7}, true}, {{3}, false}};
  for (const auto& c : cases) {
    // An HMM for every label of the graph: transition ids 1 and 2 on
    // label 1, 3 and 4 on the others.
    std::vector<fst::StdVectorFst> hmms = {
        hmm_test::EpsilonHmm(), hmm_test::ChainHmm({1, 2}, {0.5f, 0.5f})};
    for (int label = 2; label <= kLeftLabels; ++label) {
      hmms.push_back(hmm_test::ChainHmm({3, 4}, {0.5f, 0.5f}));
    }
    const std::string path =
        hmm_test::WriteArcTypeFile(hmms, c.labels, "arctypes-silence");
    SCOPED_TRACE(path);
    GraphResourceConfig config;
    config.set_transition_model(path);
    config.set_graph(List(2));
    ClgDecoderResource resource;
    testing::internal::CaptureStderr();
    resource.Load(config);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(resource.graph_, nullptr);
    EXPECT_EQ(log.find("The HMM arc-type file " + path +
                       " has no HMM of the silence phone") != std::string::npos,
              c.warned)
        << log;
  }
}

// Files that cannot be read, a list without a graph and a root grammar
// without a hotword slot fail the load with the toolkit error.
TEST_F(ClgResourceTest, UnusableGraphFilesFailTheLoad) {
  const std::string missing = graph_test::TempPath("missing.fst");
  const std::string bytes = fst_test::ReadFileBytes(paths_[0]);
  const std::string cut = graph_test::TempPath("cut.fst");
  fst_test::WriteFileBytes(cut, bytes.substr(0, bytes.size() / 2));
  VectorFst forked = Chain({{11, 11}, {12, 12}, {0, 9}});
  forked.AddArc(1, fst::StdArc(13, 13, 0.0f, 2));
  const std::string forked_path = WriteTemp(forked, "forked.fst");
  const struct {
    const char* name;
    std::string graph;
    std::string hotword;
    std::string message;
  } cases[] = {
      {"no graph", ",", hotword_path_, "Failed to load fst from file : ,"},
      {"missing first FST", missing + "," + paths_[1], "",
       "Fst::Read: Can't open file: " + missing},
      {"missing single FST", missing, "",
       "Fst::Read: Can't open file: " + missing},
      {"truncated second FST", paths_[0] + "," + cut, "",
       "Failed to read fst from : " + cut},
      {"missing hotword", List(2), missing,
       "Fst::Read: Can't open file: " + missing},
      {"root grammar without a hotword slot", paths_[0] + "," + forked_path,
       hotword_path_, "Can't get the proper wakeup_word replace id!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphResourceConfig config;
    config.set_transition_model(transition_model_);
    config.set_graph(c.graph);
    config.set_hotword(c.hotword);
    const std::string error =
        ErrorOf([&] { ClgDecoderResource().Load(config); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// A graph and an arc-type file of different builds: an input label of the
// graph's first FST (the one graph, or the left side of the composition)
// that the arc-type file has no HMM for is refused at load, naming both
// files and the first such arc. The label equal to the HMM count is the
// first one past the end.
TEST_F(ClgResourceTest, AGraphLabelWithoutAnHmmFailsTheLoad) {
  for (const int label : {kLeftLabels + 1, 65535}) {
    VectorFst beyond = Loops(kLeftLabels);
    beyond.AddArc(0, fst::StdArc(label, 3, 0.0f, 0));
    beyond.AddArc(0, fst::StdArc(kLeftLabels + 2, 4, 0.0f, 0));
    const std::string path = WriteTemp(beyond, "beyond.fst");
    for (const std::string& graph : {path, path + "," + paths_[1]}) {
      SCOPED_TRACE(graph);
      GraphResourceConfig config;
      config.set_transition_model(transition_model_);
      config.set_graph(graph);
      const std::string error =
          ErrorOf([&] { ClgDecoderResource().Load(config); });
      EXPECT_NE(error.find("The CLG graph " + path +
                           " does not fit the HMM arc-type file " +
                           transition_model_ + " (41 HMMs): its arc 40 of "
                           "state 0 (input label " + std::to_string(label) +
                           ", output label 3, to state 0)"),
                std::string::npos)
          << error;
    }
  }
}

// A reload whose file cannot be read, whose graph has an input label the
// arc-type file has no HMM for (a graph of another build), or whose two
// FSTs the library cannot compose (which would end the process in its
// compose step) raises the toolkit error and leaves the resource with its
// graph and FSTs as they were. No hotword is loaded: the two FSTs make the
// graph by composition alone.
TEST_F(ClgResourceTest, AReloadThatCannotReadOrDoesNotFitKeepsTheGraph) {
  const std::string missing = graph_test::TempPath("missing.fst");
  VectorFst beyond = Loops(kLeftLabels);
  beyond.AddArc(0, fst::StdArc(kLeftLabels + 1, 3, 0.0f, 0));
  const std::string beyond_path = WriteTemp(beyond, "reload-beyond.fst");
  const std::string misfit = "The CLG graph " + beyond_path +
                             " does not fit the HMM arc-type file " +
                             transition_model_ + " (41 HMMs): its arc ";
  // The left FST's loops in falling label order, and a grammar whose start
  // state leaves by 11 before 10: sorted on no side the composition reads.
  VectorFst falling;
  falling.SetStart(falling.AddState());
  falling.SetFinal(0, fst::StdArc::Weight::One());
  for (int x = kLeftLabels; x >= 1; --x) {
    falling.AddArc(0, fst::StdArc(x, x, 0.0f, 0));
  }
  const std::string falling_path = WriteTemp(falling, "reload-falling.fst");
  VectorFst unsorted_grammar = Grammar();
  unsorted_grammar.AddArc(0, fst::StdArc(10, 10, 0.0f, 1));
  const std::string unsorted_path =
      WriteTemp(unsorted_grammar, "reload-unsorted-g.fst");
  // Sorted, but the left FST's output symbols are not the grammar's input
  // symbols.
  VectorFst named_left = left_;
  fst::SymbolTable left_words("left-words");
  left_words.AddSymbol("<eps>", 0);
  left_words.AddSymbol("one", 1);
  named_left.SetOutputSymbols(&left_words);
  VectorFst named_grammar = grammar_;
  fst::SymbolTable grammar_words("grammar-words");
  grammar_words.AddSymbol("<eps>", 0);
  grammar_words.AddSymbol("eleven", 11);
  named_grammar.SetInputSymbols(&grammar_words);
  const std::string named_left_path =
      WriteTemp(named_left, "reload-named-left.fst");
  const std::string named_grammar_path =
      WriteTemp(named_grammar, "reload-named-g.fst");
  const struct {
    std::string name;
    std::string paths;
    std::string message;
  } cases[] = {
      {"missing second FST", paths_[0] + "," + missing,
       "Fst::Read: Can't open file: " + missing},
      {"single FST beyond the HMMs", beyond_path, misfit},
      {"first FST beyond the HMMs", beyond_path + "," + paths_[1], misfit},
      {"pair sorted on no side", falling_path + "," + unsorted_path,
       "The graph FSTs " + falling_path + " and " + unsorted_path +
           " cannot be composed: neither is the first sorted on output "
           "labels nor the second on input labels"},
      {"pair of other symbol tables",
       named_left_path + "," + named_grammar_path,
       "The graph FSTs " + named_left_path + " and " + named_grammar_path +
           " cannot be composed: the output symbol table of the first does "
           "not match the input symbol table of the second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ClgDecoderResource> resource = LoadResource(2);
    const fst::StdFst* graph = resource->graph_.get();
    const std::vector<const fst::StdFst*> fsts = resource->cascade_->fsts_;
    const std::string error =
        ErrorOf([&] { resource->ReloadGraph(c.paths); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(resource->graph_.get(), graph);
    EXPECT_EQ(resource->cascade_->fsts_, fsts);
    EXPECT_EQ(resource->graph_mode_, 2);
    VectorFst expected;
    fst::ComposeStd(left_, grammar_, &expected);
    EXPECT_TRUE(fst::Equal(VectorFst(*resource->graph_), expected));
    // The resource still reloads a graph that fits.
    resource->ReloadGraph(paths_[0] + "," + paths_[1]);
    EXPECT_TRUE(fst::Equal(VectorFst(*resource->graph_), expected));
  }
}

TEST_F(ClgResourceTest, ReloadOfASessionCopyEndsTheProcess) {
  std::unique_ptr<ClgDecoderResource> model = LoadResource(2);
  ClgDecoderResource session(*model);
  EXPECT_EXIT(session.ReloadGraph(List(2)), testing::ExitedWithCode(1),
              "Can not update fsts that are not owned");
}

}  // namespace
}  // namespace zelvar
