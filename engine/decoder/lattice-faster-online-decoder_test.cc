/*
 * Decodes small graphs against scripted scores and checks the best paths, raw lattices and
 * determinised lattices that come out. Paths read through the back-pointers are compared with the
 * base class's own, and in places with an independent shortest path or a full enumeration of the
 * lattice. Linear paths are first reduced to a word list, a label list and a cost, so that results
 * with different state numbering can be compared. Other tests build tokens and links by hand, or
 * feed dead ends and undefined scores, and pin down the return values, errors and log text.
 * Queries made after FinalizeDecoding must ask for final costs, because the other form throws.
 */
#include "engine/decoder/lattice-faster-online-decoder.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <limits>
#include <set>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/decoder/decoder_graphs_for_test.h"
#include "engine/interface/scripted_decodable_for_test.h"
#include "engine/seq2seq/context_graph.h"

namespace kaldi {
namespace {

using zelvar::test_support::ScriptedDecodable;
using test_support::AddArc;
using test_support::ComposeWithFrames;
using test_support::RandomLogLikes;
using test_support::ToyGraph;
using Token = decoder::BackpointerToken;
using test_support::kInf;
using test_support::WideConfig;

// The using-declarations make these base members public here, so that tests can walk the token
// lists in frames_ and read the final costs directly. The inherited constructors let a probe be
// built just like the decoder itself.
class OnlineProbe : public LatticeFasterOnlineDecoderTpl<fst::StdVectorFst> {
 public:
  using LatticeFasterOnlineDecoderTpl::LatticeFasterOnlineDecoderTpl;
  using LatticeFasterOnlineDecoderTpl::best_final_cost_;
  using LatticeFasterOnlineDecoderTpl::final_cost_map_;
  using LatticeFasterOnlineDecoderTpl::frames_;
};

// Holds what two linear lattices must share to count as the same path, whatever their state
// numbers. Labels 0 are left out of words but kept in ilabels, so ilabels has one entry for each
// arc walked.
struct PathSummary {
  std::vector<int> words;
  std::vector<int> ilabels;
  // Both paths in a comparison are added up in the same order, from the start, which is what lets
  // tests compare the totals with EXPECT_EQ.
  double cost = 0.0;  // graph + acoustic, summed from the start
  // Turns false when a state on the walk has more than one arc.
  bool linear = true;
};

// Walks a linear lattice from its start state.
PathSummary Summarise(const Lattice& path) {
  PathSummary summary;
  int s = path.Start();
  // An empty lattice has no start state, so the loop is skipped and the summary keeps its
  // defaults: no words, cost 0, linear true. Callers therefore check that a path exists before
  // they trust equal summaries.
  while (s != fst::kNoStateId) {
    // The walk ends at the first state without arcs, and only there is a final weight added. A
    // final weight on a state that still has arcs would not be counted.
    if (path.NumArcs(s) == 0) {
      const LatticeWeight f = path.Final(s);
      summary.cost += f.Value1() + f.Value2();
      break;
    }
    // On a branching state the walk still goes on, along the first arc only, so the other fields
    // then describe just one of the paths.
    if (path.NumArcs(s) != 1) summary.linear = false;
    fst::ArcIterator<Lattice> aiter(path, s);
    const LatticeArc& arc = aiter.Value();
    if (arc.olabel != 0) summary.words.push_back(arc.olabel);
    summary.ilabels.push_back(arc.ilabel);
    summary.cost += arc.weight.Value1() + arc.weight.Value2();
    s = arc.nextstate;
  }
  return summary;
}

// Arcs with label 0 count too, so the total can be compared with the number of forward links in
// the decoder.
int CountArcs(const Lattice& lat) {
  int n = 0;
  for (int s = 0; s < lat.NumStates(); ++s) n += lat.NumArcs(s);
  return n;
}

// Takes the best path in three ways: through the back-pointers, by the base class's method, and by
// a shortest path over the graph composed with the frames. The first two must agree exactly, the
// third within a tolerance.
TEST(LatticeFasterOutputTest, BestPathsAgreeWithTheGraphLibrary) {
  const fst::StdVectorFst graph = ToyGraph();
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // Each seed also changes the utterance length: seeds 1 to 4 give 16 to 19 frames.
    const int kFrames = 15 + seed;
    const Matrix<float> loglikes = RandomLogLikes(kFrames, 4, seed);
    ScriptedDecodable decodable(loglikes, 1);
    OnlineProbe decoder(graph, WideConfig());
    ASSERT_TRUE(decoder.Decode(&decodable));

    Lattice online, base;
    ASSERT_TRUE(decoder.GetBestPath(&online, true));
    // The qualified name is needed to reach the base class's GetBestPath, since the online class
    // declares a method of the same name that hides it.
    ASSERT_TRUE(decoder.LatticeFasterDecoderTpl::GetBestPath(&base, true));
    const PathSummary a = Summarise(online), b = Summarise(base);
    EXPECT_TRUE(a.linear);
    EXPECT_TRUE(b.linear);
    EXPECT_EQ(a.words, b.words);
    // Exact equality is possible although the online path has one arc more: its start arc weighs
    // One, which adds 0 to the sum.
    EXPECT_EQ(a.cost, b.cost);
    EXPECT_TRUE(decoder.TestGetBestPath(true));

    // The oracle: frames composed with the graph and its final weights.
    fst::StdVectorFst composed =
        ComposeWithFrames(graph, loglikes, kFrames, false);
    fst::StdVectorFst best;
    // ShortestPath yields a single linear path by default, so the loop below can take the first
    // arc of each state without looking for others.
    fst::ShortestPath(composed, &best);
    std::vector<int> oracle_words;
    float oracle_cost = 0.0f;
    for (int s = best.Start(); s != fst::kNoStateId;) {
      if (best.NumArcs(s) == 0) {
        oracle_cost += best.Final(s).Value();
        break;
      }
      fst::ArcIterator<fst::StdVectorFst> aiter(best, s);
      if (aiter.Value().olabel != 0) oracle_words.push_back(aiter.Value().olabel);
      oracle_cost += aiter.Value().weight.Value();
      s = aiter.Value().nextstate;
    }
    EXPECT_EQ(a.words, oracle_words);
    // The oracle adds one tropical float per arc into a float, while Summarise adds graph and
    // acoustic parts into a double, so rounding differs and a tolerance is needed.
    EXPECT_NEAR(a.cost, oracle_cost, 1e-3);
    // The online path starts with the start token's arc with labels 0.
    fst::ArcIterator<Lattice> first(online, online.Start());
    EXPECT_EQ(first.Value().ilabel, 0);
    EXPECT_EQ(first.Value().olabel, 0);
    EXPECT_EQ(first.Value().weight, LatticeWeight::One());
    // State 0 is final with the graph's final weight of the best state.
    EXPECT_EQ(online.Final(0).Value2(), 0.0f);
    EXPECT_TRUE(online.Final(0).Value1() == 0.0f ||
                online.Final(0).Value1() == 1.0f);
  }
}

// Best cost per word sequence over every path of an acyclic lattice.
template <typename Arc, typename Cost>
void Enumerate(const fst::VectorFst<Arc>& lat, int state,
               std::vector<int>* words, double cost, bool words_on_input,
               Cost cost_of, std::map<std::vector<int>, std::vector<double>>* out) {
  // The walk is depth first and visits every path, so the lattice must be acyclic or the recursion
  // would not end. Each accepting path appends its own cost under its word sequence: the length of
  // a list is the number of paths with those words, and the caller takes the minimum where it
  // needs one.
  const auto final_weight = lat.Final(state);
  // Recording a path does not stop the walk, because a final state may still have arcs leading to
  // longer paths.
  if (final_weight != Arc::Weight::Zero()) {
    (*out)[*words].push_back(cost + cost_of(final_weight));
  }
  for (fst::ArcIterator<fst::VectorFst<Arc>> aiter(lat, state); !aiter.Done();
       aiter.Next()) {
    const Arc& arc = aiter.Value();
    const int word = words_on_input ? arc.ilabel : arc.olabel;
    // Label 0 adds no word, so paths that differ only in where their empty labels fall share one
    // key in the map.
    if (word != 0) words->push_back(word);
    Enumerate(lat, arc.nextstate, words, cost + cost_of(arc.weight),
              words_on_input, cost_of, out);
    // Undoes the push above before the next arc is tried; otherwise words of one branch would leak
    // into its siblings. It also leaves the vector as it was on entry, so a caller can use it
    // again for a second lattice.
    if (word != 0) words->pop_back();
  }
}

// Enumerates the raw and the determinised lattice and compares them in both directions: sequences
// well inside the beam must survive with their best cost, and nothing may appear that the raw
// lattice lacks.
TEST(LatticeFasterOutputTest, DeterminisedLatticeHoldsEachWordSequenceOnce) {
  const fst::StdVectorFst graph = ToyGraph();
  for (unsigned seed : {5u, 6u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // Only six frames are used, as the number of paths to enumerate can grow exponentially with
    // the length.
    const Matrix<float> loglikes = RandomLogLikes(6, 4, seed);
    ScriptedDecodable decodable(loglikes, 1);
    LatticeFasterDecoderConfig config = WideConfig();
    config.lattice_beam = 3.0f;
    OnlineProbe decoder(graph, config);
    ASSERT_TRUE(decoder.Decode(&decodable));
    Lattice raw;
    ASSERT_TRUE(decoder.GetRawLattice(&raw, true));
    CompactLattice clat;
    ASSERT_TRUE(decoder.GetLattice(&clat, true));

    std::map<std::vector<int>, std::vector<double>> raw_paths, det_paths;
    std::vector<int> words;
    Enumerate(raw, raw.Start(), &words, 0.0, false,
              [](const LatticeWeight& w) { return w.Value1() + w.Value2(); },
              &raw_paths);
    Enumerate(clat, clat.Start(), &words, 0.0, true,
              [](const CompactLatticeWeight& w) {
                // A compact weight also carries a label string; only its two cost parts are
                // compared here.
                return w.Weight().Value1() + w.Weight().Value2();
              },
              &det_paths);
    double best = kInf;
    std::map<std::vector<int>, double> raw_best;
    for (const auto& entry : raw_paths) {
      // Several raw paths, with different alignments, can carry the same words. Determinisation
      // keeps the cheapest, so the minimum is the value to compare with.
      raw_best[entry.first] =
          *std::min_element(entry.second.begin(), entry.second.end());
      best = std::min(best, raw_best[entry.first]);
    }
    int within = 0;
    for (const auto& entry : raw_best) {
      // Sequences at the very edge of the beam are skipped, since rounding may put them on either
      // side. With a best cost of 10 and a beam of 3, those above 12.99 are not required to be
      // present.
      if (entry.second > best + config.lattice_beam - 0.01) continue;
      ++within;
      ASSERT_EQ(det_paths.count(entry.first), 1u);
      EXPECT_EQ(det_paths[entry.first].size(), 1u);
      EXPECT_NEAR(det_paths[entry.first][0], entry.second, 1e-3);
    }
    // The best sequence is always within the beam, so a count of 1 would mean that no alternative
    // had been tested.
    EXPECT_GT(within, 1);
    // The reverse check has no beam limit: a sequence skipped above may be missing here, but if it
    // is present it must be unique and have the raw lattice's best cost.
    for (const auto& entry : det_paths) {
      ASSERT_EQ(entry.second.size(), 1u);
      ASSERT_EQ(raw_best.count(entry.first), 1u);
      EXPECT_NEAR(entry.second[0], raw_best[entry.first], 1e-3);
    }
  }
}

// Queries after each single frame must work while decoding goes on, so this also shows that
// reading a path does not disturb the frames that follow.
TEST(LatticeFasterOutputTest, PartialBestPathsAgreeBeforeFinalisation) {
  const fst::StdVectorFst graph = ToyGraph();
  const Matrix<float> loglikes = RandomLogLikes(20, 4, 9);
  ScriptedDecodable decodable(loglikes, 1);
  OnlineProbe decoder(graph, WideConfig());
  decoder.InitDecoding();
  for (int t = 0; t < 20; ++t) {
    decoder.AdvanceDecoding(&decodable, 1);
    for (bool use_final : {false, true}) {
      Lattice online, base;
      ASSERT_TRUE(decoder.GetBestPath(&online, use_final));
      ASSERT_TRUE(
          decoder.LatticeFasterDecoderTpl::GetBestPath(&base, use_final));
      const PathSummary a = Summarise(online), b = Summarise(base);
      EXPECT_EQ(a.words, b.words) << t;
      // The online path keeps the start token's arc and the base path does not, hence one label
      // more. That arc has no word and no cost, so the other fields match unchanged.
      EXPECT_EQ(a.ilabels.size(), b.ilabels.size() + 1) << t;  // start arc
      EXPECT_EQ(a.cost, b.cost) << t;
      EXPECT_TRUE(decoder.TestGetBestPath(use_final));
      // The words traced back without building the path.
      std::vector<int32_t> words = {99};
      // The vector starts with a stale 99, so equality also proves that the old content is
      // replaced and not appended to.
      ASSERT_TRUE(decoder.GetBestPathWords(use_final, &words));
      EXPECT_EQ(std::vector<int>(words.begin(), words.end()), a.words) << t;
    }
  }
  // Before the first frame there is no path, and no words.
  decoder.InitDecoding();
  // The stale entry shows that a false return still clears the vector.
  std::vector<int32_t> words = {99};
  EXPECT_FALSE(decoder.GetBestPathWords(true, &words));
  EXPECT_TRUE(words.empty());
}

// With no final state reached, asking for final costs must fall back to treating every token of
// the last frame as final at cost 0, before as well as after FinalizeDecoding.
TEST(LatticeFasterOutputTest, NoFinalStateReached) {
  // State 1 is final but is left after the first frame.
  fst::StdVectorFst graph;
  AddArc(&graph, 0, 1, 0, 0.0f, 1);
  AddArc(&graph, 1, 1, 0, 0.0f, 2);
  // All arcs read a frame, so state 1 is occupied only after frame one, state 2 from frame two and
  // state 3 from frame three. After the four frames tokens stand on states 2 and 3, neither of
  // them final.
  AddArc(&graph, 2, 1, 0, 0.0f, 2);
  AddArc(&graph, 2, 2, 0, 1.0f, 3);
  AddArc(&graph, 3, 1, 0, 0.0f, 3);
  graph.SetStart(0);
  graph.SetFinal(1, 0.0f);
  const Matrix<float> loglikes = RandomLogLikes(4, 2, 1);
  ScriptedDecodable decodable(loglikes, 1);
  OnlineProbe decoder(graph, WideConfig());
  decoder.InitDecoding();
  decoder.AdvanceDecoding(&decodable, -1);
  EXPECT_FALSE(decoder.ReachedFinal());
  EXPECT_EQ(decoder.FinalRelativeCost(), kInf);
  for (bool finalize : {false, true}) {
    if (finalize) {
      decoder.FinalizeDecoding();
      // No final token means an empty map, and the best final cost then falls back to the lowest
      // plain token cost of the last frame, recomputed by hand below.
      EXPECT_TRUE(decoder.final_cost_map_.empty());
      float best = kInf;
      for (Token* t = decoder.frames_.back().tokens; t; t = t->next) {
        best = std::min(best, t->total_cost);
      }
      EXPECT_EQ(decoder.best_final_cost_, best);
      EXPECT_FALSE(decoder.ReachedFinal());
    }
    for (bool use_final : {false, true}) {
      // After FinalizeDecoding a query without final costs throws, so three of the four
      // combinations are run.
      if (finalize && !use_final) continue;
      Lattice raw;
      ASSERT_TRUE(decoder.GetRawLattice(&raw, use_final));
      int finals = 0;
      for (int s = 0; s < raw.NumStates(); ++s) {
        if (raw.Final(s) != LatticeWeight::Zero()) {
          EXPECT_EQ(raw.Final(s), LatticeWeight::One());
          ++finals;
        }
      }
      int last_frame_tokens = 0;
      for (Token* t = decoder.frames_.back().tokens; t; t = t->next) {
        ++last_frame_tokens;
      }
      // Every token of the last frame gives one final state, and no earlier token does.
      EXPECT_EQ(finals, last_frame_tokens);
      // Preset to a value that cannot be the answer, so the 0 checked below must have been written
      // by BestPathEnd.
      float final_cost = -1.0f;
      auto end = decoder.BestPathEnd(use_final, &final_cost);
      EXPECT_FALSE(end.Done());
      EXPECT_EQ(final_cost, 0.0f);
    }
  }
}

// Compares the raw lattice with and without final costs while decoding is still open. The flag may
// change only the final weights, not the set of states.
TEST(LatticeFasterOutputTest, FinalWeightsBeforeFinalisation) {
  const fst::StdVectorFst graph = ToyGraph();
  const Matrix<float> loglikes = RandomLogLikes(6, 4, 21);
  ScriptedDecodable decodable(loglikes, 1);
  OnlineProbe decoder(graph, WideConfig());
  decoder.InitDecoding();
  decoder.AdvanceDecoding(&decodable, -1);
  ASSERT_TRUE(decoder.ReachedFinal());
  Lattice without, with;
  ASSERT_TRUE(decoder.GetRawLattice(&without, false));
  ASSERT_TRUE(decoder.GetRawLattice(&with, true));
  ASSERT_EQ(without.NumStates(), with.NumStates());
  std::multiset<float> final_values;
  int finals_without = 0;
  for (int s = 0; s < with.NumStates(); ++s) {
    if (without.Final(s) != LatticeWeight::Zero()) {
      // Without final costs each last-frame token is final with weight One, whatever its graph
      // state.
      EXPECT_EQ(without.Final(s), LatticeWeight::One());
      ++finals_without;
    }
    if (with.Final(s) != LatticeWeight::Zero()) {
      // The graph's final cost goes in the first value of the pair; the acoustic part stays 0.
      EXPECT_EQ(with.Final(s).Value2(), 0.0f);
      final_values.insert(with.Final(s).Value1());
    }
  }
  std::multiset<float> expected;
  int last_frame_tokens = 0;
  for (auto* e = decoder.frames_.back().tokens; e; e = e->next) {
    ++last_frame_tokens;
  }
  EXPECT_EQ(finals_without, last_frame_tokens);
  EXPECT_FALSE(final_values.empty());
  for (float v : final_values) EXPECT_TRUE(v == 0.0f || v == 1.0f) << v;
}

TEST(LatticeFasterOutputTest, OneWordContextPhraseIsFramedByTheTags) {
  auto symbols = std::make_shared<fst::SymbolTable>("words");
  symbols->AddSymbol("<eps>", 0);
  // Without an explicit key the table gives the next free id, here 1, because 0 was taken by the
  // line above. The word must not get 0, which would read as the empty label.
  const int w = symbols->AddSymbol("w");
  auto context = std::make_shared<zelvar::ContextGraph>();
  context->BuildContextGraph({"w"}, symbols);
  fst::StdVectorFst graph;
  // The word is read on the first frame at graph cost 2, and the self-loop reads the second frame
  // at no cost.
  AddArc(&graph, 0, 1, w, 2.0f, 1);
  AddArc(&graph, 1, 1, 0, 0.0f, 1);
  graph.SetStart(0);
  graph.SetFinal(1, 0.0f);
  Matrix<float> loglikes(2, 1);
  ScriptedDecodable decodable(loglikes, 1);
  OnlineProbe decoder(graph, WideConfig());
  decoder.SetContextGraph(context);
  ASSERT_TRUE(decoder.Decode(&decodable));
  Lattice path;
  ASSERT_TRUE(decoder.LatticeFasterDecoderTpl::GetBestPath(&path, true));
  const PathSummary summary = Summarise(path);
  EXPECT_EQ(summary.words,
            (std::vector<int>{context->start_tag_, w, context->end_tag_}));
  // The two labels 1 are the two frames. The two labels 0 are arcs that read no frame, added by
  // the context graph around the word.
  EXPECT_EQ(summary.ilabels, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_FLOAT_EQ(summary.cost, 2.0f - 3.0f);  // bonus 3 on the word's link
}

TEST(LatticeFasterOutputTest, TopSortTokens) {
  // List a -> b -> c gets positions 2, 1, 0.
  auto make = [] { return new Token(0.0f, 0.0f, nullptr, nullptr, nullptr); };
  // The test owns the tokens, and next holds plain pointers between them, so nothing here is freed
  // through the list.
  std::unique_ptr<Token> a(make()), b(make()), c(make());
  a->next = b.get();
  b->next = c.get();
  using Link = decoder::ForwardLink<Token>;
  std::vector<std::unique_ptr<Link>> links;
  auto link = [&](Token* from, Token* to, int ilabel) {
    // The new link is put at the head of the list: it takes the old head as its successor, and
    // only then does the token point to it. The vector owns the links through pointers, so its
    // growth leaves their addresses valid.
    links.emplace_back(new Link(to, ilabel, 0, 0.0f, 0.0f, false, false, 0.0f,
                                from->links));
    from->links = links.back().get();
  };
  std::vector<Token*> sorted;
  // Epsilon a -> c runs backwards: c moves behind a, position 0 stays empty.
  // An emitting link b -> c does not count.
  link(a.get(), c.get(), 0);
  link(b.get(), c.get(), 3);
  OnlineProbe::TopSortTokens(a.get(), &sorted);
  // The backward link moves c from position 0 to 3, one past the highest position in use. The slot
  // it leaves is a null entry, so readers of the sorted list must skip nulls.
  EXPECT_EQ(sorted, (std::vector<Token*>{nullptr, b.get(), a.get(), c.get()}));
  // A chain of backward links: a -> c and c -> b (b then moves twice).
  link(c.get(), b.get(), 0);
  OnlineProbe::TopSortTokens(a.get(), &sorted);
  // Nothing leads into a, so it stays at 2, while c ends at 3 and b at 4. Positions 0 and 1 are
  // left empty, which gives five slots with two nulls.
  ASSERT_EQ(sorted.size(), 5u);
  std::vector<int> position(3, -1);
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] == a.get()) position[0] = i;
    if (sorted[i] == b.get()) position[1] = i;
    if (sorted[i] == c.get()) position[2] = i;
  }
  EXPECT_LT(position[0], position[2]);
  EXPECT_LT(position[2], position[1]);
  EXPECT_EQ(std::count(sorted.begin(), sorted.end(), nullptr), 2);
  // An epsilon cycle b -> c -> b ends after the repetition limit.
  link(b.get(), c.get(), 0);
  OnlineProbe::TopSortTokens(a.get(), &sorted);
  // A cycle has no valid order, so only termination and the presence of each token exactly once
  // are checked.
  EXPECT_EQ(std::count(sorted.begin(), sorted.end(), a.get()), 1);
  EXPECT_EQ(std::count(sorted.begin(), sorted.end(), b.get()), 1);
  EXPECT_EQ(std::count(sorted.begin(), sorted.end(), c.get()), 1);
}

// Follows the back-pointers one step at a time over each kind of step: an epsilon link, an
// emitting link and the start token.
TEST(LatticeFasterOutputTest, TraceBackThroughEpsilonEmittingAndStart) {
  // One frame: 0 -1-> 1, then the epsilon 1 -> 2 with word 7 is cheaper.
  fst::StdVectorFst graph;
  AddArc(&graph, 0, 1, 0, 0.5f, 1);
  AddArc(&graph, 1, 0, 7, -1.0f, 2);
  graph.SetStart(0);
  Matrix<float> loglikes(1, 1);
  // The log-likelihood -2 becomes an acoustic cost of 2. State 1 then costs 0.5 + 2 = 2.5 and
  // state 2 costs 2.5 - 1 = 1.5, so the best path ends in state 2.
  loglikes(0, 0) = -2.0f;
  ScriptedDecodable decodable(loglikes, 1);
  OnlineProbe decoder(graph, WideConfig());
  decoder.InitDecoding();
  decoder.AdvanceDecoding(&decodable, -1);
  auto iter = decoder.BestPathEnd(false);
  ASSERT_FALSE(iter.Done());
  EXPECT_EQ(iter.frame, 0);
  LatticeArc arc;
  iter = decoder.TraceBackBestPath(iter, &arc);
  EXPECT_EQ(arc.ilabel, 0);
  EXPECT_EQ(arc.olabel, 7);
  EXPECT_EQ(arc.weight, LatticeWeight(-1.0f, 0.0f));
  // An epsilon link joins two tokens of the same frame, so the position does not go back.
  EXPECT_EQ(iter.frame, 0);
  iter = decoder.TraceBackBestPath(iter, &arc);
  EXPECT_EQ(arc.ilabel, 1);
  EXPECT_EQ(arc.weight, LatticeWeight(0.5f, 2.0f));  // offset removed
  // Crossing the emitting link goes back one frame, from 0 to -1, the start entry. The iterator is
  // not done yet, because the start token still has to give its own arc.
  EXPECT_EQ(iter.frame, -1);
  ASSERT_FALSE(iter.Done());
  iter = decoder.TraceBackBestPath(iter, &arc);
  EXPECT_EQ(arc.ilabel, 0);
  EXPECT_EQ(arc.olabel, 0);
  EXPECT_EQ(arc.weight, LatticeWeight::One());
  EXPECT_TRUE(iter.Done());
}

// Both arcs join the same two tokens, so the back-pointer alone does not say which one was taken;
// the trace has to pick among the parallel links.
TEST(LatticeFasterOutputTest, TraceBackChoosesTheCheapestNewestLink) {
  // Two arcs from state 0 into state 1, words 5 (id 1) and 6 (id 2).
  struct Case {
    const char* name;
    float loglike1, loglike2;
    int word;
  };
  const Case cases[] = {
      {"equal costs: the newest link", -1.0f, -1.0f, 6},
      {"lower cost wins", -0.5f, -1.0f, 5},
  };
  fst::StdVectorFst graph;
  AddArc(&graph, 0, 1, 5, 1.0f, 1);
  // With equal scores of -1 both links cost 1 + 1 = 2, and the arc added second wins. In the other
  // case word 5 costs 1 + 0.5 = 1.5 against 2.
  AddArc(&graph, 0, 2, 6, 1.0f, 1);
  graph.SetStart(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix<float> loglikes(1, 2);
    loglikes(0, 0) = c.loglike1;
    loglikes(0, 1) = c.loglike2;
    ScriptedDecodable decodable(loglikes, 1);
    OnlineProbe decoder(graph, WideConfig());
    decoder.InitDecoding();
    decoder.AdvanceDecoding(&decodable, -1);
    LatticeArc arc;
    // One step back is enough, as the only frame's link carries the word.
    decoder.TraceBackBestPath(decoder.BestPathEnd(false), &arc);
    EXPECT_EQ(arc.olabel, c.word);
  }
}

TEST(LatticeFasterOutputTest, RawLatticePruned) {
  const fst::StdVectorFst graph = ToyGraph();
  const Matrix<float> loglikes = RandomLogLikes(10, 4, 13);
  ScriptedDecodable decodable(loglikes, 1);
  OnlineProbe decoder(graph, WideConfig());
  ASSERT_TRUE(decoder.Decode(&decodable));
  Lattice narrow, wide, raw;
  // The margin must be strictly below the beam. Even links of the best path, with margin 0, fail
  // against a beam of 0, so only the start state remains.
  ASSERT_TRUE(decoder.GetRawLatticePruned(&narrow, true, 0.0f));
  EXPECT_EQ(narrow.NumStates(), 1);
  EXPECT_EQ(CountArcs(narrow), 0);
  // A beam this large keeps every link, so the pruned lattice should match the full one in size.
  ASSERT_TRUE(decoder.GetRawLatticePruned(&wide, true, 1e30f));
  ASSERT_TRUE(decoder.GetRawLattice(&raw, true));
  int links = 0, tokens = 0;
  for (const auto& entry : decoder.frames_) {
    for (Token* t = entry.tokens; t; t = t->next) {
      ++tokens;
      for (auto* l = t->links; l; l = l->next) ++links;
    }
  }
  EXPECT_EQ(CountArcs(wide), links);
  // The pruned lattice is built outwards from the start token, so equal counts also show that each
  // remaining token can be reached from it.
  EXPECT_EQ(wide.NumStates(), tokens);
  EXPECT_EQ(CountArcs(raw), links);
  // Both hold the same best path.
  Lattice best_wide, best_raw;
  fst::ShortestPath(wide, &best_wide);
  fst::ShortestPath(raw, &best_raw);
  EXPECT_EQ(Summarise(best_wide).words, Summarise(best_raw).words);
  EXPECT_FLOAT_EQ(Summarise(best_wide).cost, Summarise(best_raw).cost);
}

TEST(LatticeFasterOutputTest, EmptyAndFinalisedStates) {
  const fst::StdVectorFst graph = ToyGraph();
  const Matrix<float> loglikes = RandomLogLikes(3, 4, 2);
  ScriptedDecodable decodable(loglikes, 1);
  OnlineProbe decoder(graph, WideConfig());
  decoder.InitDecoding();
  // No frame decoded: a done iterator and no path.
  EXPECT_TRUE(decoder.BestPathEnd(true).Done());
  Lattice path;
  // The extra state shows that a failed GetBestPath empties its output and does not leave old
  // content behind.
  path.AddState();
  EXPECT_FALSE(decoder.GetBestPath(&path, true));
  EXPECT_EQ(path.NumStates(), 0);

  decoder.AdvanceDecoding(&decodable, -1);
  decoder.FinalizeDecoding();
  Lattice lat;
  const struct {
    const char* name;
    std::function<void()> call;
    const char* text;
  } errors[] = {
      {"raw lattice", [&] { decoder.GetRawLattice(&lat, false); },
       "You cannot call FinalizeDecoding() and then call GetRawLattice() with "
       "use_final_probs == false"},
      {"pruned raw lattice",
       [&] { decoder.GetRawLatticePruned(&lat, false, 5.0f); },
       "You cannot call FinalizeDecoding() and then call GetRawLattice() with "
       "use_final_probs == false"},
      {"best path end", [&] { decoder.BestPathEnd(false); },
       "You cannot call FinalizeDecoding() and then call BestPathEnd() with "
       "use_final_probs == false"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.name);
    // Keeps the logged error text out of the test output. The test library allows only one stderr
    // capture at a time, so each round must end its own before the next begins.
    testing::internal::CaptureStderr();
    try {
      e.call();
      // Reached only when the call returns normally, which is a failure here.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(e.text), std::string::npos)
          << error.what();
    }
    testing::internal::GetCapturedStderr();
  }
  // Finalising does not end the use of the decoder: queries with final costs still work.
  EXPECT_TRUE(decoder.GetBestPath(&path, true));
  EXPECT_TRUE(decoder.TestGetBestPath(true));
}

TEST(LatticeFasterOutputTest, LostTokensGiveNoLatticeAndNoPath) {
  fst::StdVectorFst graph;
  // State 1 has no arcs out, so with three frames to read the only token is lost on the second.
  AddArc(&graph, 0, 1, 0, 0.0f, 1);
  graph.SetStart(0);
  graph.SetFinal(1, 0.0f);
  const Matrix<float> loglikes = RandomLogLikes(3, 1, 3);
  ScriptedDecodable decodable(loglikes, 1);
  OnlineProbe decoder(graph, WideConfig());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(decoder.Decode(&decodable));
  Lattice raw, path, pruned;
  CompactLattice clat;
  EXPECT_FALSE(decoder.GetRawLattice(&raw, true));
  EXPECT_FALSE(decoder.GetLattice(&clat, true));
  EXPECT_FALSE(decoder.GetBestPath(&path, true));
  EXPECT_FALSE(decoder.GetRawLatticePruned(&pruned, true, 10.0f));
  // A single capture spans the decode and all four queries, so the log holds the warnings of each
  // of them.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("No tokens alive at end of file"), std::string::npos);
  EXPECT_NE(log.find("GetRawLattice: no tokens active on frame 0: not "
                     "producing lattice."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("No final token found."), std::string::npos);
  EXPECT_NE(log.find("No tokens active on frame 0: not producing lattice."),
            std::string::npos);
  EXPECT_EQ(path.NumStates(), 0);
}

// What one utterance over `graph` gives when decoded to its end: the raw
// lattice and the best paths of the lattice and of the backpointers, each
// empty when there is none, and the warnings logged.
struct FinishedUtterance {
  // Return values are not kept; a lattice with no states stands for a query that gave nothing.
  Lattice raw;
  Lattice best;
  Lattice traced;
  std::string log;
};

FinishedUtterance DecodeToTheEnd(const fst::StdVectorFst& graph,
                                 const Matrix<float>& loglikes,
                                 const LatticeFasterDecoderConfig& config) {
  ScriptedDecodable decodable(loglikes, 1);
  OnlineProbe decoder(graph, config);
  FinishedUtterance out;
  testing::internal::CaptureStderr();
  decoder.InitDecoding();
  decoder.AdvanceDecoding(&decodable, -1);
  // Must come after the last frame is read and before the queries, which all pass true because the
  // other value throws from here on.
  decoder.FinalizeDecoding();
  decoder.GetRawLattice(&out.raw, true);
  decoder.LatticeFasterDecoderTpl::GetBestPath(&out.best, true);
  decoder.GetBestPath(&out.traced, true);
  // The capture is ended after the queries, so warnings from the lattice steps are in the log as
  // well as those from decoding.
  out.log = testing::internal::GetCapturedStderr();
  return out;
}

// True when no arc or final weight of `lattice` is NaN.
bool WithoutNaN(const Lattice& lattice) {
  // Infinite weights pass, and so does an empty lattice, so callers must check separately whether
  // there is a result.
  for (int s = 0; s < lattice.NumStates(); ++s) {
    const LatticeWeight f = lattice.Final(s);
    if (std::isnan(f.Value1()) || std::isnan(f.Value2())) return false;
    for (fst::ArcIterator<Lattice> aiter(lattice, s); !aiter.Done();
         aiter.Next()) {
      const LatticeWeight& w = aiter.Value().weight;
      if (std::isnan(w.Value1()) || std::isnan(w.Value2())) return false;
    }
  }
  return true;
}

// Scores no log-likelihood can be (a network with a NaN weight gives NaN for
// one output or for all of them; an overflow gives +infinity) and a final
// weight of -infinity (model loads refuse it; the search does not rely on
// that): decoding, the final pruning and the lattice steps end, with no
// result and no NaN on any lattice. A NaN score ends the utterance where it
// is met, with a warning naming it.
TEST(LatticeFasterOutputTest, UndefinedScoresAndCostsEndTheUtterance) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const int kFrames = 12;
  const Matrix<float> sound = RandomLogLikes(kFrames, 4, 7);
  struct Case {
    const char* name;
    std::function<void(Matrix<float>*)> scores;
    float final_weight_of_4;
    // An empty string means that no warning is looked for in this case.
    const char* warning;
  };
  const Case cases[] = {
      {"id 2 NaN on every frame",
       [&](Matrix<float>* m) {
         // Transition ids start at 1 and columns at 0, so id 2 is column 1.
         for (int t = 0; t < m->NumRows(); ++t) (*m)(t, 1) = nan;
       },
       0.0f, "score of transition id 2 on frame 0 is not a number"},
      {"every id NaN from frame 5",
       [&](Matrix<float>* m) {
         for (int t = 5; t < m->NumRows(); ++t) {
           for (int i = 0; i < m->NumCols(); ++i) (*m)(t, i) = nan;
         }
       },
       0.0f, "on frame 5 is not a number"},
      {"id 1 NaN on the last frame",
       [&](Matrix<float>* m) { (*m)(m->NumRows() - 1, 0) = nan; }, 0.0f,
       "score of transition id 1 on frame 11 is not a number"},
      {"id 1 +infinity on frame 3", [](Matrix<float>* m) { (*m)(3, 0) = kInf; },
       0.0f, "is not a number"},
      {"final weight -infinity", [](Matrix<float>*) {}, -kInf, ""},
  };
  for (const Case& c : cases) {
    fst::StdVectorFst graph = ToyGraph();
    // Set in every case, so the score cases run with an ordinary final weight of 0 on this state.
    graph.SetFinal(4, c.final_weight_of_4);
    // Each case runs under wide beams and under narrow ones with a short pruning interval, so that
    // undefined values also meet the pruning steps.
    for (const bool wide : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (wide ? ", wide" : ""));
      LatticeFasterDecoderConfig config = WideConfig();
      if (!wide) {
        config = LatticeFasterDecoderConfig();
        config.beam = 6.0f;
        config.lattice_beam = 3.0f;
        config.prune_interval = 2;
      }
      // A fresh copy for each run, because the case edits the scores in place; the matrix of valid
      // scores is needed again for the other runs and for the check at the end.
      Matrix<float> loglikes = sound;
      c.scores(&loglikes);
      const FinishedUtterance got = DecodeToTheEnd(graph, loglikes, config);
      EXPECT_TRUE(WithoutNaN(got.raw));
      EXPECT_EQ(got.best.NumStates(), 0);
      EXPECT_EQ(got.traced.NumStates(), 0);
      const std::string warning = c.warning;
      if (!warning.empty()) {
        EXPECT_NE(got.log.find(warning), std::string::npos) << got.log;
        // First and last occurrence at the same place means that the warning is logged once and
        // not repeated for later frames or arcs.
        EXPECT_EQ(got.log.find("is not a number"),
                  got.log.rfind("is not a number"))
            << got.log;
      }
    }
  }
  // The sound scores decode to a path.
  const FinishedUtterance got = DecodeToTheEnd(ToyGraph(), sound, WideConfig());
  EXPECT_GT(got.best.NumStates(), 0);
  EXPECT_GT(got.traced.NumStates(), 0);
  EXPECT_EQ(got.log.find("is not a number"), std::string::npos) << got.log;
}

}  // namespace
}  // namespace kaldi
