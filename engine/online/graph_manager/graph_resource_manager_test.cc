/*
 * Exercises creation by registry name, then takes the HCLG and RNNT resources through loading,
 * sharing, rescorer handling and failed reads. Loading tests write small FSTs to temporary files,
 * read them back by path and compare the result with the source FST or with a reference the FST
 * library builds eagerly. Pointer comparisons tell a shared graph from a copied one, and a flag
 * shows when a rescorer is destroyed. HCLG tests that load written files restore the cache limit
 * afterwards, because LoadbyGraphPath changes it for the whole process.
 */
#include "engine/online/graph_manager/graph_resource_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "engine/online/graph_manager/graph_for_test.h"
#include "engine/online/graph_manager/hclg_manager.h"
#include "engine/online/graph_manager/rnnt_manager.h"
#include "engine/online/proto/graph_resource_config.pb.h"
#include "engine/rescorer/lm_rescorer_for_test.h"
#include "matrix/matrix-test-util.h"

namespace zelvar {
namespace {

using graph_test::Chain;
using kaldi::matrix_test::ErrorOf;
using graph_test::Loops;
using graph_test::SameGraph;
using graph_test::VectorFst;
using graph_test::WriteTemp;

TEST(GraphResourceRegistryTest, RegisteredNamesCreateTheirClasses) {
  std::unique_ptr<GraphResourceManager> hclg =
      GraphResourceManager::Create("HclgDecoderResource");
  ASSERT_NE(dynamic_cast<HclgDecoderResource*>(hclg.get()), nullptr);
  // Create leaves `name_` empty; setting it is the loader's step.
  EXPECT_EQ(hclg->name_, "");
  EXPECT_EQ(static_cast<HclgDecoderResource*>(hclg.get())->GetGraph(), nullptr);

  std::unique_ptr<GraphResourceManager> rnnt =
      GraphResourceManager::Create("RnntDecoderResource");
  ASSERT_NE(dynamic_cast<RnntDecoderResource*>(rnnt.get()), nullptr);
  EXPECT_EQ(rnnt->GetRescorer(), nullptr);

  EXPECT_EQ(GraphResourceManager::Create("NoSuchResource"), nullptr);
  // The lookup is case-sensitive, so a lower-case spelling counts as an unknown name and gives
  // null.
  EXPECT_EQ(GraphResourceManager::Create("hclgdecoderresource"), nullptr);
}

// Builds a rescorer that reports its destruction through `destroyed`, so a test can see when a
// resource lets go of it.
std::unique_ptr<ProgrammedRescorer> CountedRescorer(bool* destroyed) {
  std::unique_ptr<ProgrammedRescorer> rescorer(new ProgrammedRescorer(1.0f, {}));
  rescorer->destroyed = destroyed;
  return rescorer;
}

TEST(HclgDecoderResourceTest, OneFstIsSharedByEveryDecoder) {
  graph_test::CacheLimitRestorer restore;
  // Starts from a value other than 2097152, so the check after Load proves that loading set the
  // flag.
  FLAGS_fst_default_cache_gc_limit = 1048576;
  const VectorFst hclg = Chain({{1, 2}, {3, 4}});
  GraphResourceConfig config;
  config.set_graph(WriteTemp(hclg, "HCLG.fst"));
  HclgDecoderResource resource;
  resource.Load(config);
  EXPECT_EQ(FLAGS_fst_default_cache_gc_limit, 2097152);

  std::shared_ptr<const fst::StdFst> first = resource.GetGraph();
  ASSERT_NE(first, nullptr);
  // With a single FST in the cascade GetGraph returns `graph_` itself, hence the same pointer on
  // each call.
  EXPECT_EQ(resource.GetGraph(), first);
  EXPECT_TRUE(fst::Equal(VectorFst(*first), hclg));
  // Loading again replaces the graph; a decoder's handle stays valid.
  resource.LoadbyGraphPath(config.graph());
  // `first` keeps the old graph alive, so the new one cannot reuse its address and the comparison
  // is meaningful.
  EXPECT_NE(resource.GetGraph(), first);
  EXPECT_TRUE(fst::Equal(VectorFst(*first), hclg));
}

TEST(HclgDecoderResourceTest, TwoFstsGiveEachDecoderItsOwnComposedCopy) {
  graph_test::CacheLimitRestorer restore;
  const VectorFst left = Loops(6);
  const VectorFst right = Chain({{1, 5}, {2, 6}, {3, 7}});
  std::unique_ptr<HclgDecoderResource> resource(new HclgDecoderResource(
      WriteTemp(left, "hcl.fst") + "," + WriteTemp(right, "g.fst")));
  EXPECT_EQ(resource->name_, "");

  std::shared_ptr<const fst::StdFst> a = resource->GetGraph();
  std::shared_ptr<const fst::StdFst> b = resource->GetGraph();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // Only loops 1 to 3 find a partner in the chain. Tropical weights add along a match: 1:5 costs
  // 0.25 + 0.5 = 0.75, 2:6 costs 1.0 and 3:7 costs 1.25.
  VectorFst expected;
  fst::ComposeStd(left, right, &expected);
  // Each copy expands on its own, one after the other being searched.
  EXPECT_TRUE(fst::Equal(VectorFst(*a), expected));
  EXPECT_TRUE(fst::Equal(VectorFst(*b), expected));
}

TEST(HclgDecoderResourceTest, ThreeFstsReplaceTheSlotOfTheRootGrammar) {
  graph_test::CacheLimitRestorer restore;
  const VectorFst left = Loops(20);
  // Words are 10 and above: label 1 names the root grammar itself.
  const VectorFst grammar = Chain({{11, 11}, {0, 2}, {13, 13}});
  // The grammar's middle arc outputs 2, the label under which the slot is inserted, so the
  // replaced grammar reads 11, 12, 13, 13.
  const VectorFst slot = Chain({{12, 12}, {13, 13}});
  HclgDecoderResource resource(WriteTemp(left, "hcl.fst") + "," +
                               WriteTemp(grammar, "g.fst") + "," +
                               WriteTemp(slot, "slot.fst") + ",x.irelabel");
  std::shared_ptr<const fst::StdFst> graph = resource.GetGraph();
  ASSERT_NE(graph, nullptr);
  // SameGraph also accepts a different state numbering, which a lazily expanded graph may have.
  // The expected graph uses only the three FSTs; the x.irelabel entry at the end of the list adds
  // nothing to it.
  EXPECT_TRUE(SameGraph(
      *graph, graph_test::ReplacedAndComposed(left, {{1, &grammar}, {2, &slot}})));
}

TEST(HclgDecoderResourceTest, WrapsAnExistingGraphAndDropsRescorers) {
  auto graph = std::make_shared<const VectorFst>(Chain({{1, 1}}));
  HclgDecoderResource resource(graph);
  EXPECT_EQ(resource.name_, "HclgDecoderResource");
  // A wrapped graph has no cascade, so GetGraph hands back the very pointer it was given.
  EXPECT_EQ(resource.GetGraph(), graph);

  bool destroyed = false;
  resource.SetRescorer(CountedRescorer(&destroyed));
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(resource.GetRescorer(), nullptr);
}

TEST(HclgDecoderResourceDeathTest, ReloadEndsTheProcess) {
  HclgDecoderResource resource(
      std::make_shared<const VectorFst>(Chain({{1, 1}})));
  // EXPECT_EXIT runs the call in a child process, so the fatal log ends that child and not the
  // test run.
  EXPECT_EXIT(resource.ReloadGraph("other.fst"), testing::ExitedWithCode(1),
              "Can not reload graph on HCLG model");
}

TEST(HclgDecoderResourceTest, ReadingFailuresRaiseTheToolkitError) {
  const std::string missing = graph_test::TempPath("missing.fst");
  // The braces matter: with parentheses the statement would declare a default-constructed variable
  // named `missing` and read nothing.
  const std::string error = ErrorOf([&] { HclgDecoderResource{missing}; });
  EXPECT_NE(error.find("Fst::Read: Can't open file: " + missing),
            std::string::npos)
      << error;
  GraphResourceConfig config;
  config.set_graph(",");
  HclgDecoderResource resource;
  // An empty list reads nothing and has no graph.
  resource.Load(config);
  EXPECT_EQ(resource.GetGraph(), nullptr);
}

TEST(RnntDecoderResourceTest, EmptyGraphFieldReadsNothing) {
  RnntDecoderResource resource;
  GraphResourceConfig config;
  config.set_graph("");
  resource.Load(config);
  EXPECT_EQ(resource.graph(), nullptr);
}

TEST(RnntDecoderResourceTest, CopySharesTheGraphAndCopiesTheRescorer) {
  const VectorFst graph = Chain({{4, 4}, {5, 5}});
  GraphResourceConfig config;
  config.set_graph(WriteTemp(graph, "rnnt.fst"));
  RnntDecoderResource resource;
  resource.name_ = "RnntDecoderResource";
  resource.Load(config);
  ASSERT_NE(resource.graph(), nullptr);
  EXPECT_TRUE(fst::Equal(VectorFst(*resource.graph()), graph));

  // Copied before any rescorer is set, to cover the case where there is none to copy.
  RnntDecoderResource without_rescorer(resource);
  EXPECT_EQ(without_rescorer.GetRescorer(), nullptr);

  bool first_destroyed = false;
  std::unique_ptr<ProgrammedRescorer> rescorer = CountedRescorer(&first_destroyed);
  // The key marks this rescorer: the copy must hold a different object that still answers 17.
  rescorer->key = 17;
  // Taken before the move, which leaves `rescorer` empty.
  ProgrammedRescorer* original = rescorer.get();
  resource.SetRescorer(std::move(rescorer));
  EXPECT_EQ(resource.GetRescorer(), original);

  RnntDecoderResource copy(resource);
  EXPECT_EQ(copy.name_, "RnntDecoderResource");
  EXPECT_EQ(copy.graph(), resource.graph());
  ASSERT_NE(copy.GetRescorer(), nullptr);
  EXPECT_NE(copy.GetRescorer(), original);
  EXPECT_EQ(copy.GetRescorer()->GetRescorerKey(), 17);

  // ReloadGraph changes nothing; a new rescorer replaces the old one.
  const auto* graph_before = resource.graph().get();
  // No file other.fst is written for this list, and the unchanged pointer shows that the loaded
  // graph stays in place.
  resource.ReloadGraph(config.graph() + ",other.fst");
  EXPECT_EQ(resource.graph().get(), graph_before);
  bool second_destroyed = false;
  resource.SetRescorer(CountedRescorer(&second_destroyed));
  EXPECT_TRUE(first_destroyed);
  EXPECT_FALSE(second_destroyed);
}

TEST(RnntDecoderResourceTest, UnreadableGraphRaisesTheToolkitError) {
  const std::string missing = graph_test::TempPath("missing.fst");
  GraphResourceConfig config;
  config.set_graph(missing);
  RnntDecoderResource resource;
  const std::string error = ErrorOf([&] { resource.Load(config); });
  EXPECT_NE(error.find("Fst::Read: Can't open file: " + missing),
            std::string::npos)
      << error;
  // A failed Load leaves the resource without a graph, as it was before the call.
  EXPECT_EQ(resource.graph(), nullptr);
}

}  // namespace
}  // namespace zelvar
