/*
 * Exercises the cascade that turns a comma-separated list of graph files into one search graph.
 * Most tests build small FSTs in memory, write them to temporary files, load them through the
 * static readers and compare the outcome of Rebuild, or the text of the raised error, with a value
 * worked out by hand or by the FST library. Tests set the cascade's public fields directly to
 * install a hotword, contact or Psm FST, so these must be in place before the Rebuild or check
 * that reads them. Ownership is observed by counting destructor calls, or by using a graph after
 * its cascade has gone.
 */
#include "engine/online/graph_manager/cascade.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/fstext/fst_for_test.h"
#include "engine/online/graph_manager/graph_for_test.h"
#include "matrix/matrix-test-util.h"

namespace zelvar {
namespace dcd {
namespace {

using graph_test::Arc;
using graph_test::Chain;
using graph_test::Loops;
using graph_test::ReplacedAndComposed;
using graph_test::SameGraph;
using graph_test::VectorFst;
using graph_test::WriteTemp;
using kaldi::matrix_test::ErrorOf;

// The "irelabel" test looks at the end of the whole string, not at the last piece.
// "a.fst,map.irelabel," ends with a comma, so map.irelabel stays in the result as an ordinary
// path, while "map.irelabel" alone loses its one piece and gives an empty list.
TEST(GraphPathListTest, SplitsAtCommasDroppingEmptyPiecesAndARelabelFile) {
  const struct {
    const char* paths;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {"a.fst", {"a.fst"}},
      {",a.fst,,b.fst,", {"a.fst", "b.fst"}},
      {"a.fst,b.fst,map.irelabel", {"a.fst", "b.fst"}},
      {"a.fst,map.irelabel,", {"a.fst", "map.irelabel"}},
      {"map.irelabel", {}},
      {"a.fst,b.irelabel,c.fst", {"a.fst", "b.irelabel", "c.fst"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitGraphPathList(c.paths), c.expected) << c.paths;
  }
}

TEST(CascadeTest, OneFstIsTheGraphItselfAndIsNotDeletedByTheCascade) {
  // Read assigns a process-wide cache flag, so the change would outlast this test's cascade; the
  // guard is created before Read runs.
  graph_test::CacheLimitRestorer restore;
  VectorFst hclg = Chain({{1, 2}, {3, 4}});
  std::string path = WriteTemp(fst::StdConstFst(hclg), "hclg.const");
  // Declared outside the inner block so that it outlives the cascade, which is the situation under
  // test.
  std::unique_ptr<const fst::StdFst> graph;
  {
    std::unique_ptr<Cascade> cascade = Cascade::Read(path + ",map.irelabel");
    EXPECT_EQ(FLAGS_fst_default_cache_gc_limit, 2097152);
    ASSERT_EQ(cascade->fsts_.size(), 1u);
    EXPECT_EQ(cascade->fsts_[0]->Type(), "const");
    graph = cascade->Rebuild();
    // The same pointer is now held by the unique_ptr and by fsts_. No double delete follows,
    // because DestroyFsts returns early on a list of fewer than two even though the cascade owns
    // its FSTs.
    EXPECT_EQ(graph.get(), cascade->fsts_[0]);
  }
  // The cascade is gone; the graph is still whole (AddressSanitizer would
  // report a second delete).
  EXPECT_TRUE(SameGraph(*graph, hclg));
}

TEST(CascadeTest, TwoFstsComposeLazilyAndPsmReplacesTheSecond) {
  VectorFst left = Loops(9);
  VectorFst right = Chain({{1, 5}, {2, 6}});
  VectorFst psm = Chain({{7, 8}});
  std::unique_ptr<Cascade> cascade = Cascade::Read(
      WriteTemp(left, "left.fst") + "," + WriteTemp(right, "right.fst"));
  ASSERT_EQ(cascade->fsts_.size(), 2u);

  // Declared after the cascade and therefore destroyed before it, as a composed graph needs: it
  // refers to the FSTs of the list.
  std::unique_ptr<const fst::StdFst> graph = cascade->Rebuild();
  VectorFst expected;
  fst::ComposeStd(left, right, &expected);
  // Copying into a VectorFst expands the lazy composition in full. Equal compares state by state,
  // so the numbering of the states has to agree with ComposeStd as well as the labels and weights.
  EXPECT_TRUE(fst::Equal(VectorFst(*graph), expected));

  // The list still holds two files. Rebuild takes the Psm FST as right operand in place of
  // fsts_[1], so the accepted input changes from 1 2 to the single label 7.
  cascade->psm_fst_ = std::make_shared<VectorFst>(psm);
  graph = cascade->Rebuild();
  fst::ComposeStd(left, psm, &expected);
  EXPECT_TRUE(fst::Equal(VectorFst(*graph), expected));
  // Both rebuilds return from the composition branch, before the code that stores a replace FST
  // and a sorted FST.
  EXPECT_TRUE(cascade->derived_fsts_.empty());
}

TEST(CascadeTest, EmptyListGivesNoGraph) {
  // Both pieces are empty and dropped, so nothing is opened and no error is raised.
  std::unique_ptr<Cascade> cascade = Cascade::Read(",,");
  EXPECT_TRUE(cascade->fsts_.empty());
  EXPECT_EQ(cascade->Rebuild(), nullptr);
  // A slot FST steers Rebuild past the plain composition branch, but with fewer than two FSTs
  // there is no root grammar to splice it into. Rebuild logs an error and still returns null.
  cascade->hotword_fst_ = std::make_shared<VectorFst>(Chain({{1, 1}}));
  EXPECT_EQ(cascade->Rebuild(), nullptr);
}

// The root grammar: state 1 has one arc, whose output label 9 is the
// hotword slot; the labels 2..5 on later arcs are the slots of files 3..6.
// Words are 10 and above: label 1 names the root grammar itself.
VectorFst Grammar() {
  // Arc i leaves state i, so the second pair is the single arc of state 1 that
  // GetHotwordIdByGrammarFst reads. The arcs with input 0 run forward from state 1 to state 6 and
  // form no cycle, which lets the file pass the reader's epsilon check. A slot label with no FST
  // assigned to it stays an ordinary output label in the replacement.
  return Chain({{11, 11}, {0, 9}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {18, 18}});
}

TEST(CascadeTest, ReplacementSplicesSlotsHotwordAndContact) {
  const VectorFst left = Loops(40);
  const VectorFst grammar = Grammar();
  std::vector<VectorFst> slots;  // files 3..6, entered at labels 2..5
  // Slot k puts out word 20 + k, for example 22 for label 2. These words lie above all the
  // replacement labels, so none is taken for a call to another part.
  for (int k = 2; k <= 5; ++k) slots.push_back(Chain({{20 + k, 20 + k}}));
  const VectorFst hotword = Chain({{30, 30}});
  const VectorFst contact = Chain({{35, 35}});

  std::vector<std::string> paths = {WriteTemp(left, "left.fst"),
                                    WriteTemp(grammar, "g.fst")};
  // All four slots are written under one name; the test relies on WriteTemp returning a different
  // path for each call.
  for (const VectorFst& slot : slots) paths.push_back(WriteTemp(slot, "s.fst"));

  // `files` takes a prefix of `paths`, and a file's position in the list is its replacement label.
  // In the third case the hotword pointer alone is enough to choose replacement over composition,
  // yet without has_hotword_ the FST is left out of the parts, so just the root is expanded. In
  // the last case the contact FST takes label 5, and the file at index 5, slots[3], is skipped.
  const struct {
    const char* name;
    int files;
    bool has_hotword;
    bool hotword_fst;
    bool contact_fst;
    // (label, FST) pairs of the expected replacement after the root.
    std::vector<std::pair<int, const fst::StdFst*>> parts;
  } cases[] = {
      {"three files", 3, false, false, false, {{2, &slots[0]}}},
      {"two files and a hotword", 2, true, true, false, {{9, &hotword}}},
      {"installed hotword without the flag", 2, false, true, false, {}},
      {"six files",
       6,
       false,
       false,
       false,
       {{2, &slots[0]}, {3, &slots[1]}, {4, &slots[2]}, {5, &slots[3]}}},
      {"six files and a contact list",
       6,
       false,
       false,
       true,
       {{2, &slots[0]}, {3, &slots[1]}, {4, &slots[2]}, {5, &contact}}},
  };
  for (const auto& c : cases) {
    std::string list;
    // The trailing comma yields an empty piece, which the split drops.
    for (int i = 0; i < c.files; ++i) list += paths[i] + ",";
    std::unique_ptr<Cascade> cascade = Cascade::Read(list);
    cascade->has_hotword_ = c.has_hotword;
    if (c.hotword_fst) cascade->hotword_fst_ = std::make_shared<VectorFst>(hotword);
    if (c.contact_fst) cascade->contact_fst_ = std::make_shared<VectorFst>(contact);

    std::unique_ptr<const fst::StdFst> graph = cascade->Rebuild();
    ASSERT_NE(graph, nullptr) << c.name;
    // The replace FST and its arc-sorted view. The sort by input label is what the composition
    // matches the left operand's output labels against.
    EXPECT_EQ(cascade->derived_fsts_.size(), 2u) << c.name;
    // The expected graph is built from explicit pairs rather than from the cascade's own part
    // list, so a wrong label there would show up as a different graph.
    std::vector<std::pair<int, const fst::StdFst*>> parts = {{1, &grammar}};
    parts.insert(parts.end(), c.parts.begin(), c.parts.end());
    EXPECT_TRUE(SameGraph(*graph, ReplacedAndComposed(left, parts))) << c.name;

    // A second rebuild replaces the derived FSTs; the first graph keeps
    // working, since the lazy FSTs hold their own copies of their inputs.
    std::unique_ptr<const fst::StdFst> again = cascade->Rebuild();
    // Still two and not four: Rebuild destroys and empties the derived list before it adds the new
    // pair.
    EXPECT_EQ(cascade->derived_fsts_.size(), 2u) << c.name;
    EXPECT_TRUE(SameGraph(*graph, *again)) << c.name;
  }
}

TEST(CascadeTest, HotwordIdIsTheOutputLabelOfTheOneArcOfStateOne) {
  EXPECT_EQ(Cascade::GetHotwordIdByGrammarFst(Grammar()), 9);
}

TEST(CascadeTest, HotwordIdNeedsExactlyOneArcOnStateOne) {
  VectorFst two_arcs = Grammar();
  // State 1 now has two arcs, so the slot label would be ambiguous. The other grammar fails
  // earlier, on the state count, before state 1 is asked for its arcs.
  two_arcs.AddArc(1, Arc(4, 4, 0.0f, 2));
  const VectorFst no_state_one = Chain({});
  for (const VectorFst* grammar :
       std::vector<const VectorFst*>{&two_arcs, &no_state_one}) {
    EXPECT_NE(ErrorOf([&] { Cascade::GetHotwordIdByGrammarFst(*grammar); })
                  .find("Can't get the proper wakeup_word replace id!"),
              std::string::npos);
  }
}

// A vector FST that counts its destruction.
class CountedFst : public VectorFst {
 public:
  explicit CountedFst(int* deleted) : deleted_(deleted) {}
  // The cascade deletes through a pointer to the base FST type, so the count relies on the
  // destructor being virtual.
  ~CountedFst() override { ++*deleted_; }

 private:
  // Not owned; the counter must outlive the FST, since the destructor writes to it.
  int* deleted_;
};

TEST(CascadeTest, DestroyFstsDeletesListsOfTwoOrMoreOnly) {
  int deleted = 0;
  std::vector<const fst::StdFst*> one = {new CountedFst(&deleted)};
  testing::internal::CaptureStderr();
  Cascade::DestroyFsts(&one);
  // A list of one returns before the closing log line as well, so nothing at all is printed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(one.size(), 1u);
  // The list was left untouched, so the test still owns its element and frees it here.
  delete one[0];

  deleted = 0;
  // The null sits between two real FSTs to show that it is logged and skipped without stopping the
  // loop: both neighbours are deleted and the list is emptied.
  std::vector<const fst::StdFst*> three = {new CountedFst(&deleted), nullptr,
                                           new CountedFst(&deleted)};
  testing::internal::CaptureStderr();
  Cascade::DestroyFsts(&three);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(deleted, 2);
  EXPECT_TRUE(three.empty());
  EXPECT_NE(log.find("Trying to destoy a null pointer!"), std::string::npos);
  EXPECT_NE(log.find("Finished destroying Fsts"), std::string::npos);
}

TEST(CascadeTest, DestructorDeletesOwnedListsOnly) {
  int deleted = 0;
  {
    // A default-constructed cascade owns its list, so FSTs put into it must come from new.
    Cascade owning;
    owning.fsts_ = {new CountedFst(&deleted), new CountedFst(&deleted)};
  }
  EXPECT_EQ(deleted, 2);

  // These live on the stack, so a delete by the borrowing cascade would be invalid as well as
  // counted. `deleted` was declared earlier and is still alive when they are destroyed at the end
  // of the test.
  CountedFst first(&deleted), second(&deleted);
  // Clears the two deletions counted for the owning cascade.
  deleted = 0;
  {
    Cascade borrowing;
    borrowing.owns_fsts_ = false;
    borrowing.fsts_ = {&first, &second};
  }
  EXPECT_EQ(deleted, 0);
}

// A graph file that cannot be read is an error of the model that names it,
// not the end of the process; in a path list, the first such file fails
// the whole read.
TEST(CascadeTest, ReadingFailuresRaiseTheToolkitError) {
  const std::string good = WriteTemp(Chain({{1, 1}}), "good.fst");
  const std::string missing = graph_test::TempPath("missing.fst");
  const std::string not_fst = graph_test::TempPath("text.fst");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(not_fst) << "not a graph\n";
  const std::string bytes = fst_test::ReadFileBytes(good);
  const std::string cut = graph_test::TempPath("cut.fst");
  // Drops the last 4 bytes, so the start of the file is still that of a real FST and the failure
  // comes from its truncated end.
  fst_test::WriteFileBytes(cut, bytes.substr(0, bytes.size() - 4));
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "Please provide a valid path for graph!"},
      {missing, "Fst::Read: Can't open file: " + missing},
      {not_fst, "Failed to read fst from : " + not_fst},
      {cut, "Failed to read fst from : " + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_NE(ErrorOf([&] { Cascade::ReadFst(c.path); }).find(c.message),
              std::string::npos);
    // An empty path cannot fail inside a list: the split drops it, and Read would succeed with the
    // good file alone.
    if (c.path.empty()) continue;
    // The good file comes first, so the error is raised while one FST has already been read and
    // has to be freed on the way out.
    EXPECT_NE(ErrorOf([&] { Cascade::Read(good + "," + c.path); })
                  .find(c.message),
              std::string::npos);
  }
}

// Weights the search cannot add (NaN, -infinity) are refused by the reader,
// naming the file, the state and the arc; +infinity (no path) is read, on
// arcs and as final weight alike. The same pass gives the largest labels,
// kept for each FST of a read list.
TEST(CascadeTest, WeightsThatAreNoCostsAreRefusedAndLabelRangesTaken) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Chain 0 -(2:7)-> 1 -(5:3)-> 2 (final).
  const auto chain = [] { return Chain({{2, 7}, {5, 3}}); };
  const auto arc_weight = [](float w) {
    return [w](VectorFst* f) {
      // Positioned on the single arc of state 1, the one the expected messages describe as arc 0
      // of state 1. The arc is copied, changed and written back whole, which keeps its labels and
      // destination.
      fst::MutableArcIterator<VectorFst> it(f, 1);
      Arc arc = it.Value();
      arc.weight = w;
      it.SetValue(arc);
    };
  };
  const auto final_weight = [](int state, float w) {
    return [state, w](VectorFst* f) { f->SetFinal(state, w); };
  };
  // The scan tests the final weight of each state it visits, including states that are not final.
  // Those normally carry +infinity, so -infinity on state 0 is refused too. With +infinity on
  // state 2 the graph has no final state left and is still read.
  const struct {
    const char* name;
    std::function<void(VectorFst*)> change;
    std::string message;  // empty: read
  } cases[] = {
      {"arc NaN", arc_weight(nan),
       "has a weight that is not a cost: its arc 0 of state 1 (input label "
       "5, output label 3, to state 2) weighs nan; arc weights are finite or "
       "+infinity"},
      {"arc -infinity", arc_weight(-inf), "to state 2) weighs -inf; arc"},
      {"final NaN", final_weight(2, nan),
       "has final weight nan at state 2; final weights are finite, or "
       "+infinity where a state is not final"},
      {"final -infinity", final_weight(2, -inf),
       "has final weight -inf at state 2"},
      {"non-final state's -infinity", final_weight(0, -inf),
       "has final weight -inf at state 0"},
      {"arc +infinity", arc_weight(inf), ""},
      {"final +infinity", final_weight(2, inf), ""},
      {"sound", [](VectorFst*) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VectorFst graph = chain();
    c.change(&graph);
    const std::string path = WriteTemp(graph, "weights.fst");
    const std::string error = ErrorOf([&] { Cascade::ReadFst(path); });
    if (!c.message.empty()) {
      EXPECT_NE(error.find("The graph file " + path + " "), std::string::npos)
          << error;
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(error, "");
    GraphLabelRange range;
    ASSERT_NE(Cascade::ReadFst(path, &range), nullptr);
    // The two maxima are taken independently and here come from different arcs: input 5 from the
    // second, output 7 from the first.
    EXPECT_EQ(range.max_ilabel, 5);
    EXPECT_EQ(range.max_olabel, 7);
  }
  const std::string first = WriteTemp(chain(), "first.fst");
  const std::string second = WriteTemp(Loops(9), "second.fst");
  std::unique_ptr<Cascade> cascade = Cascade::Read(first + "," + second);
  ASSERT_EQ(cascade->label_ranges_.size(), 2u);
  EXPECT_EQ(cascade->label_ranges_[0].max_ilabel, 5);
  EXPECT_EQ(cascade->label_ranges_[1].max_olabel, 9);
  // The limits are inclusive: labels equal to 5 and 7 are not beyond them. Lowering the input
  // limit to 4 finds the arc of state 1, and lowering the output limit to 6 finds the arc of state
  // 0.
  EXPECT_EQ(Cascade::FirstArcBeyond(*cascade->fsts_[0], 5, 7), "");
  EXPECT_EQ(Cascade::FirstArcBeyond(*cascade->fsts_[0], 4, 7),
            "arc 0 of state 1 (input label 5, output label 3, to state 2)");
  EXPECT_EQ(Cascade::FirstArcBeyond(*cascade->fsts_[0], 5, 6),
            "arc 0 of state 0 (input label 2, output label 7, to state 1)");
  // A reload takes the new list's ranges.
  const std::string wider = WriteTemp(Chain({{40, 1}}), "wider.fst");
  // Update checks that a list of two can be composed before it replaces the old one. The new chain
  // has one arc per state and so counts as sorted on output labels.
  cascade->Update(wider + "," + second);
  EXPECT_EQ(cascade->label_ranges_[0].max_ilabel, 40);
}

// The decoders follow input-epsilon arcs without reading a frame: a cycle
// of them, of any cost, is refused by the read naming the file and the
// cycle's states, in every form; epsilon arcs without a cycle, and cycles
// through labelled input (an epsilon output only), read.
TEST(CascadeTest, InputEpsilonCyclesAreRefusedWhateverTheirCost) {
  // Chain 0 -(2:7)-> 1 -(5:3)-> 2 (final), then changed.
  const auto add = [](int from, int ilabel, float w, int to) {
    // Everything is captured by value, because the returned function runs after this call has
    // ended.
    return [=](VectorFst* f) { f->AddArc(from, Arc(ilabel, 4, w, to)); };
  };
  // Turns the arc from state 0 to state 1 into an input-epsilon arc; its output label 7 stays.
  const auto first_arc_epsilon = [](VectorFst* f) {
    fst::MutableArcIterator<VectorFst> it(f, 0);
    Arc arc = it.Value();
    arc.ilabel = 0;
    it.SetValue(arc);
  };
  const struct {
    const char* name;
    std::function<void(VectorFst*)> change;
    std::string cycle;  // empty: read
  } cases[] = {
      {"self-loop of negative cost", add(1, 0, -0.5f, 1), "state 1 to itself"},
      {"self-loop of zero cost", add(2, 0, 0.0f, 2), "state 2 to itself"},
      {"two states, positive cost",
       [&](VectorFst* f) {
         first_arc_epsilon(f);
         add(1, 0, 1.0f, 0)(f);
       },
       "states 0, 1, 0"},
      {"behind a labelled arc",
       [&](VectorFst* f) {
         // The chain has states 0 to 2, so the new state is 3. The epsilon arcs go 1 to 3, 3 to 2
         // and 2 to 1, while state 0 reaches them through a labelled arc and stays out of the
         // reported cycle.
         const int s = f->AddState();
         add(1, 0, 1.0f, s)(f);
         add(s, 0, 1.0f, 2)(f);
         add(2, 0, 1.0f, 1)(f);
       },
       "states 1, 3, 2, 1"},
      {"reached from a state outside it",
       [&](VectorFst* f) {
         // State 0 now has an epsilon arc into the cycle, but no arc leads back to it, so the
         // reported path must start at state 1.
         first_arc_epsilon(f);
         add(1, 0, 1.0f, 2)(f);
         add(2, 0, 1.0f, 1)(f);
       },
       "states 1, 2, 1"},
      {"epsilon arcs without a cycle",
       [&](VectorFst* f) {
         // State 2 is reached both directly from 0 and through 1. Meeting a state twice along
         // different routes must not be mistaken for a cycle.
         first_arc_epsilon(f);
         add(0, 0, 1.0f, 2)(f);
         add(1, 0, 1.0f, 2)(f);
       },
       ""},
      {"cycle through a labelled input", add(2, 3, -0.5f, 0), ""},
      {"epsilon output only",
       [&](VectorFst* f) { f->AddArc(1, Arc(6, 0, -1.0f, 1)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VectorFst graph = Chain({{2, 7}, {5, 3}});
    c.change(&graph);
    // The same graph is read as a vector and as a const FST, since the check works through the
    // generic FST interface and must not depend on the stored type.
    for (const bool as_const : {false, true}) {
      const std::string path =
          as_const ? WriteTemp(fst::StdConstFst(graph), "eps.const")
                   : WriteTemp(graph, "eps.fst");
      const std::string error = ErrorOf([&] { Cascade::ReadFst(path); });
      if (c.cycle.empty()) {
        EXPECT_EQ(error, "");
        continue;
      }
      // The semicolon after the cycle is part of the search text, so a reported path with further
      // states at its end would not match.
      EXPECT_NE(error.find("The graph file " + path +
                           " has a cycle of input-epsilon arcs through " +
                           c.cycle + ";"),
                std::string::npos)
          << error;
    }
  }
}

// A replacement whose labels form a cycle expands without bound: the check
// refuses it naming the files on the cycle, before anything is built; a
// list the cascade composes without replacement, and slots that lead on
// without coming back, pass. A reload with such a list leaves the cascade
// as it was.
TEST(CascadeTest, ReplacementLabelsThatFormACycleAreRefused) {
  const VectorFst left = Loops(40);
  const std::string left_path = WriteTemp(left, "left.fst");
  // The root grammar enters slot 2; the slots put out the labels given.
  const std::string root = WriteTemp(Chain({{11, 11}, {0, 2}}), "root.fst");
  const std::string calls_root = WriteTemp(Chain({{0, 1}}), "calls-root.fst");
  const std::string calls_itself = WriteTemp(Chain({{22, 2}}), "itself.fst");
  const std::string calls_3 = WriteTemp(Chain({{23, 3}}), "calls-3.fst");
  const std::string calls_2 = WriteTemp(Chain({{24, 2}}), "calls-2.fst");
  const std::string leaf = WriteTemp(Chain({{25, 25}}), "leaf.fst");
  const std::string root_itself =
      WriteTemp(Chain({{11, 11}, {0, 1}}), "root-itself.fst");
  // A file's label is its index in the list, so calls_3 at index 2 and calls_2 at index 3 call
  // each other. A slot that puts out its own label is alone in its strongly connected component
  // and is found by a scan of its arcs instead. The last case passes because two files without a
  // hotword are composed, which leaves output label 1 an ordinary word.
  const struct {
    const char* name;
    std::vector<std::string> files;
    bool hotword;  // a hotword FST that puts out the root's label
    std::vector<std::string> on_cycle;  // empty: passes
  } cases[] = {
      {"slot enters the root", {left_path, root, calls_root}, false,
       {root + " (label 1)", calls_root + " (label 2)"}},
      {"slot enters itself", {left_path, root, calls_itself}, false,
       {calls_itself + " (label 2)"}},
      {"slots enter each other", {left_path, root, calls_3, calls_2}, false,
       {calls_3 + " (label 2)", calls_2 + " (label 3)"}},
      {"root enters itself", {left_path, root_itself, leaf}, false,
       {root_itself + " (label 1)"}},
      {"hotword enters the root",
       {left_path, WriteTemp(Chain({{11, 11}, {0, 9}}), "hot-root.fst")},
       true,
       {"the hotword FST (label 9)"}},
      {"slots lead on to a leaf", {left_path, root, calls_3, leaf}, false, {}},
      {"two files compose: label 1 is a word", {left_path, root_itself}, false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string list;
    // Joined without a trailing comma, because the error message joins the paths the same way and
    // is compared with this string.
    for (const std::string& f : c.files) list += (list.empty() ? "" : ",") + f;
    std::unique_ptr<Cascade> cascade = Cascade::Read(list);
    if (c.hotword) {
      // The FST puts out label 1 and is entered at label 9 from the root, which closes the cycle.
      // The check ignores it unless the flag is set too.
      cascade->hotword_fst_ = std::make_shared<VectorFst>(Chain({{30, 1}}));
      cascade->has_hotword_ = true;
    }
    const std::string error = ErrorOf([&] { cascade->CheckReplacement(); });
    if (c.on_cycle.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_NE(cascade->Rebuild(), nullptr);
      continue;
    }
    EXPECT_NE(error.find("The graph FSTs " + list +
                         " cannot be expanded: their replacement labels "
                         "form a cycle through "),
              std::string::npos)
        << error;
    for (const std::string& part : c.on_cycle) {
      EXPECT_NE(error.find(part), std::string::npos) << error;
    }
  }
  // Not on the cycle: the root that only enters it.
  const std::string error = ErrorOf([&] {
    Cascade::Read(left_path + "," + root + "," + calls_itself)
        ->CheckReplacement();
  });
  // The root's path does appear in the message, in the list of files. Searching for the path
  // together with its label tells that mention from one on the cycle.
  EXPECT_EQ(error.find(root + " (label 1)"), std::string::npos) << error;

  const std::string sound = left_path + "," + root + "," + leaf;
  std::unique_ptr<Cascade> cascade = Cascade::Read(sound);
  // The new files can all be read; the failure comes from the replacement check, which runs before
  // the old FSTs are destroyed. The new ones are freed, and the old paths and a working Rebuild
  // show that the cascade kept its list.
  const std::string reload = ErrorOf(
      [&] { cascade->Update(left_path + "," + root + "," + calls_root); });
  EXPECT_NE(reload.find("cannot be expanded"), std::string::npos) << reload;
  EXPECT_EQ(cascade->paths_, SplitGraphPathList(sound));
  EXPECT_NE(cascade->Rebuild(), nullptr);
}

}  // namespace
}  // namespace dcd
}  // namespace zelvar
