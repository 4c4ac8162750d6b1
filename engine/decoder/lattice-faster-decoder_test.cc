/*
 * Runs the decoder templates over small graphs and checks token costs, survivors, forward links,
 * log messages and options. Some tests compare a decode with shortest distances that OpenFst
 * computes over a graph unrolled in time: UnrollForBeam builds that graph, ComputeBeamReference
 * turns its distances into states that must or must not hold a token, and
 * CheckBeamAgainstReference steps the decoder against them. Others place tokens and links by hand
 * and call one protected step through Probe. Token costs include the decoder's frame offsets, so a
 * test has to subtract these before it compares a token with a path cost.
 */
#include "engine/decoder/lattice-faster-decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/decoder/decoder_graphs_for_test.h"
#include "engine/interface/scripted_decodable_for_test.h"
#include "engine/seq2seq/context_graph.h"
#include "engine/util/options_recorder_for_test.h"
#include "matrix/kaldi-matrix.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace {

using zelvar::test_support::ScriptedDecodable;
using test_support::AddArc;
using test_support::OracleCost;
using test_support::RandomLogLikes;
using test_support::ToyGraph;
using decoder::BackpointerToken;
using decoder::StdToken;
using test_support::kInf;
using test_support::WideConfig;

// Opens the decoder's records to the tests.
template <typename Token>
class Probe
    : public LatticeFasterDecoderTpl<fst::VectorFst<fst::StdArc>, Token> {
 public:
  using Base = LatticeFasterDecoderTpl<fst::VectorFst<fst::StdArc>, Token>;
  using typename Base::Elem;
  using typename Base::TokenList;
  using Base::Base;
  using Base::frame_offsets_;
  using Base::frames_;
  using Base::GetCutoff;
  using Base::no_token_warned_;
  using Base::num_tokens_;
  using Base::PruneForwardLinks;
  using Base::link_pool_;
  using Base::token_pool_;
  using Base::token_hash_;

  // Reads the frame's linked list rather than the hash, so it needs no lookup by state. The result
  // still contains the frame offsets and is kInf when the frame holds no token.
  float BestCost() const {
    float best = kInf;
    for (Token* t = frames_.back().tokens; t != nullptr; t = t->next) {
      best = std::min(best, t->total_cost);
    }
    return best;
  }
  // The newest frame's token at `state`, or null.
  Token* TokenAt(int state) const {
    // A linear walk over the hash's element list, which follows the newest frame only: tokens of
    // earlier frames cannot be found here, and once FinalizeDecoding has emptied the hash the
    // answer is null for every state.
    for (const Elem* e = token_hash_.ListHead(); e != nullptr; e = e->next) {
      if (e->key == state) return e->value;
    }
    return nullptr;
  }
};

// Decodes one frame per call, so a wrong cost is caught at the frame where it first appears. Both
// token types must give the same best cost, since the backpointer only records where a cost came
// from.
TEST(LatticeFasterDecoderTest, BestCostMatchesTheGraphLibraryAfterEachFrame) {
  const fst::StdVectorFst graph = ToyGraph();
  const int kFrames = 30;
  for (unsigned seed : {1u, 2u, 3u}) {
    const Matrix<float> loglikes = RandomLogLikes(kFrames, 4, seed);
    for (int use_backpointers = 0; use_backpointers < 2; ++use_backpointers) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " backpointers "
                                      << use_backpointers);
      ScriptedDecodable decodable(loglikes, 1);
      // Both decoders are built in each pass, but only the one selected by use_backpointers is
      // initialised and advanced.
      Probe<StdToken> std_decoder(graph, WideConfig());
      Probe<BackpointerToken> bp_decoder(graph, WideConfig());
      if (use_backpointers) {
        bp_decoder.InitDecoding();
      } else {
        std_decoder.InitDecoding();
      }
      for (int t = 1; t <= kFrames; ++t) {
        const bool more = use_backpointers
                              ? bp_decoder.AdvanceDecoding(&decodable, 1)
                              : std_decoder.AdvanceDecoding(&decodable, 1);
        ASSERT_TRUE(more);
        const std::vector<float>& offsets =
            use_backpointers ? bp_decoder.frame_offsets_
                             : std_decoder.frame_offsets_;
        // Each decoded frame appends exactly one offset, so after t calls the vector holds t
        // entries.
        ASSERT_EQ(static_cast<int>(offsets.size()), t);
        // An emitting link's acoustic cost is the frame offset minus the log-likelihood, so a
        // token's total has gathered one offset per frame. Taking their sum away leaves the plain
        // path cost: a total of 12 with offsets 3 and 4 stands for a path of cost 5.
        double offset_sum = 0.0;
        for (float o : offsets) offset_sum += o;
        const float best = use_backpointers ? bp_decoder.BestCost()
                                            : std_decoder.BestCost();
        EXPECT_NEAR(best - offset_sum, OracleCost(graph, loglikes, t), 1e-3)
            << "frame " << t;
      }
      // With the last frame already decoded, a further call has nothing to do: it still returns
      // true and leaves the frame count unchanged.
      EXPECT_TRUE(use_backpointers ? bp_decoder.AdvanceDecoding(&decodable, 1)
                                   : std_decoder.AdvanceDecoding(&decodable, 1));
      EXPECT_EQ(use_backpointers ? bp_decoder.NumFramesDecoded()
                                 : std_decoder.NumFramesDecoded(),
                kFrames);
    }
  }
}

// A random graph of `states` states: three emitting arcs per state (ids
// 1..`ids`, weights 0..3) and a forward epsilon arc from every other state.
fst::StdVectorFst RandomBeamGraph(int states, int ids, unsigned seed) {
  // Seeding here makes the graph repeatable within one build. No expected value is stored for it;
  // the reference is computed from the graph that comes out.
  srand(seed);
  fst::StdVectorFst g;
  for (int s = 0; s < states; ++s) g.AddState();
  g.SetStart(0);
  for (int s = 0; s < states; ++s) {
    for (int k = 0; k < 3; ++k) {
      AddArc(&g, s, 1 + rand() % ids, 0,
             3.0f * rand() / static_cast<float>(RAND_MAX), rand() % states);
    }
    // The target lies in s + 1 .. states - 1, so epsilon arcs only go forward and cannot form a
    // cycle. With 12 states, s = 10 gives rand() % 1 and hence state 11. The bound on s + 1 also
    // keeps the modulus above zero when the last state has an even number.
    if (s % 2 == 0 && s + 1 < states) {
      AddArc(&g, s, 0, 0, 3.0f * rand() / static_cast<float>(RAND_MAX),
             s + 1 + rand() % (states - s - 1));
    }
  }
  return g;
}

// The graph unrolled over `frames` frames of scores: state t * N + s is graph
// state s after t frames; epsilon arcs stay within a frame, emitting arcs go
// to the next frame with the frame's acoustic cost added. States of `alive`
// false keep no arcs.
fst::StdVectorFst UnrollForBeam(const fst::StdVectorFst& graph,
                                const Matrix<float>& loglikes, int frames,
                                const std::vector<bool>& alive) {
  // Numbering by frame lets callers recover both parts of an index i: i / n is the frame and i % n
  // the graph state. With n = 12, state 5 after 2 frames is 29.
  const int n = graph.NumStates();
  fst::StdVectorFst u;
  for (int i = 0; i < (frames + 1) * n; ++i) u.AddState();
  u.SetStart(graph.Start());
  for (int t = 0; t <= frames; ++t) {
    for (int s = 0; s < n; ++s) {
      if (!alive[t * n + s]) continue;
      for (fst::ArcIterator<fst::StdVectorFst> it(graph, s); !it.Done();
           it.Next()) {
        const fst::StdArc& a = it.Value();
        const int to_frame = a.ilabel == 0 ? t : t + 1;
        // Emitting arcs out of the last frame are dropped. The frame test has to come first,
        // because alive has no entries, and loglikes no row, beyond it.
        if (to_frame > frames || !alive[to_frame * n + a.nextstate]) continue;
        const float acoustic =
            a.ilabel == 0 ? 0.0f : -loglikes(t, a.ilabel - 1);
        // Row t scores the step from frame t to t + 1, and id k sits in column k - 1. Labels are
        // left at 0 because only the costs are used afterwards.
        u.AddArc(t * n + s, fst::StdArc(0, 0, a.weight.Value() + acoustic,
                                        to_frame * n + a.nextstate));
      }
    }
  }
  return u;
}

// Per-frame shortest distances of the unrolled graph (infinity where
// unreachable), indexed like its states.
std::vector<float> UnrolledDistances(const fst::StdVectorFst& unrolled) {
  std::vector<fst::TropicalWeight> d;
  fst::ShortestDistance(unrolled, &d);
  // ShortestDistance may return fewer entries than there are states when the later ones are never
  // reached, so the result starts out at infinity and is overwritten only where a distance exists.
  std::vector<float> out(unrolled.NumStates(), kInf);
  for (size_t i = 0; i < d.size(); ++i) out[i] = d[i].Value();
  return out;
}

// What a beam search must and must not hold, from the graph library's
// shortest distances over the unrolled graph.
struct BeamReference {
  std::vector<float> unpruned;     // cost of the best path to each state
  std::vector<float> within_beam;  // best cost over paths that stay within
                                   // best + beam at every frame; kInf if none
  std::vector<bool> excluded;      // reachable only through states beyond
                                   // best + beam of the frame before
};

// Works from two bounds on the search's own best cost per frame. The unpruned best is a lower
// bound, so a path within the beam of it at every frame must survive. The best over such paths is
// an upper bound, so a state beyond the beam of that cannot be expanded. States between the two
// bounds are left undecided.
BeamReference ComputeBeamReference(const fst::StdVectorFst& graph,
                                   const Matrix<float>& loglikes, int frames,
                                   float beam) {
  const int n = graph.NumStates();
  // Always applied in the cautious direction: subtracted where a state is claimed to survive,
  // added where one is claimed to be dropped. With a frame best of 10 and a beam of 4, survival is
  // required only up to 13.99, so float rounding at the edge cannot fail the test.
  const float kSlack = 0.01f;
  BeamReference ref;
  std::vector<bool> alive((frames + 1) * n, true);
  ref.unpruned = UnrolledDistances(UnrollForBeam(graph, loglikes, frames,
                                                 alive));
  std::vector<float> best(frames + 1, kInf);
  for (int i = 0; i < (frames + 1) * n; ++i) {
    best[i / n] = std::min(best[i / n], ref.unpruned[i]);
  }
  // Drop the states beyond the beam until every survivor is reached by a
  // path that stays within it.
  std::vector<float> d = ref.unpruned;
  // Dropping a state can raise the distance of states reached through it, which may push those
  // beyond the beam too, so distances are recomputed until a pass drops nothing. Each repeat
  // clears at least one flag, so the loop ends.
  for (bool dropped = true; dropped;) {
    dropped = false;
    for (int i = 0; i < (frames + 1) * n; ++i) {
      // Unreachable states have infinite distance and fail this test whenever the frame has a
      // finite best cost.
      if (alive[i] && !(d[i] <= best[i / n] + beam - kSlack)) {
        alive[i] = false;
        dropped = true;
      }
    }
    d = UnrolledDistances(UnrollForBeam(graph, loglikes, frames, alive));
  }
  ref.within_beam.assign(d.size(), kInf);
  // The survivors' paths are ones the search must keep, so its best cost in a frame cannot exceed
  // the cheapest of them.
  std::vector<float> upper(frames + 1, kInf);  // bounds the search's best
  for (int i = 0; i < (frames + 1) * n; ++i) {
    if (alive[i]) {
      ref.within_beam[i] = d[i];
      upper[i / n] = std::min(upper[i / n], d[i]);
    }
  }
  // A state of frame t + 1 is excluded when no path reaches it from a state
  // of frame t whose unpruned cost lies within the search's possible beam.
  ref.excluded.assign((frames + 1) * n, false);
  for (int t = 0; t < frames; ++t) {
    std::vector<bool> reach(n, false);
    std::vector<int> queue;
    for (int s = 0; s < n; ++s) {
      // The unpruned cost is the least any token at this state can have. If even that is beyond
      // the bound, the state's emitting arcs cannot have been followed. With upper 10 and beam 4,
      // a state costing 14.5 is skipped.
      if (!(ref.unpruned[t * n + s] <= upper[t] + beam + kSlack)) continue;
      for (fst::ArcIterator<fst::StdVectorFst> it(graph, s); !it.Done();
           it.Next()) {
        if (it.Value().ilabel != 0 && !reach[it.Value().nextstate]) {
          reach[it.Value().nextstate] = true;
          queue.push_back(it.Value().nextstate);
        }
      }
    }
    // Follows epsilon arcs inside frame t + 1 without looking at costs. This may mark too many
    // states as reached, which only makes the exclusion claim weaker, not wrong. A state is queued
    // once, when first marked, so the order of the queue does not matter.
    while (!queue.empty()) {
      const int s = queue.back();
      queue.pop_back();
      for (fst::ArcIterator<fst::StdVectorFst> it(graph, s); !it.Done();
           it.Next()) {
        if (it.Value().ilabel == 0 && !reach[it.Value().nextstate]) {
          reach[it.Value().nextstate] = true;
          queue.push_back(it.Value().nextstate);
        }
      }
    }
    for (int s = 0; s < n; ++s) {
      // States that no path reaches even without pruning are not counted as excluded, as their
      // lack of a token says nothing about the beam.
      ref.excluded[(t + 1) * n + s] =
          !reach[s] && ref.unpruned[(t + 1) * n + s] < kInf;
    }
  }
  return ref;
}

// Steps one decoder through the utterance and checks every state after each frame. The two
// counters are added to, not reset, so the caller can total them over many runs. A failed ASSERT
// leaves only this function; the caller goes on with its next configuration.
template <typename Token>
void CheckBeamAgainstReference(const fst::StdVectorFst& graph,
                               const Matrix<float>& loglikes,
                               const LatticeFasterDecoderConfig& config,
                               const BeamReference& ref, int* excluded_seen,
                               int* pruned_seen) {
  const int n = graph.NumStates();
  const int frames = loglikes.NumRows();
  ScriptedDecodable decodable(loglikes, 1);
  Probe<Token> decoder(graph, config);
  decoder.InitDecoding();
  double offset = 0.0;
  for (int t = 1; t <= frames; ++t) {
    // No new token may cost more than the best token's cheapest emitting
    // step plus the beam.
    int best_state = -1;
    // Has to run before AdvanceDecoding, since TokenAt sees only the newest frame. The test for a
    // negative best_state comes first so that TokenAt is not dereferenced for a state that does
    // not exist.
    for (int s = 0; s < n; ++s) {
      const Token* token = decoder.TokenAt(s);
      if (token != nullptr &&
          (best_state < 0 ||
           token->total_cost < decoder.TokenAt(best_state)->total_cost)) {
        best_state = s;
      }
    }
    // The lookups below dereference the best token, so the frame must hold at least one.
    ASSERT_GE(best_state, 0);
    float step = kInf;
    for (fst::ArcIterator<fst::StdVectorFst> it(graph, best_state);
         !it.Done(); it.Next()) {
      if (it.Value().ilabel == 0) continue;
      step = std::min(step, it.Value().weight.Value() -
                                loglikes(t - 1, it.Value().ilabel - 1));
    }
    // Here offset is still the sum up to the previous frame, matching the token just read. For
    // example, a total of 12 with offset 2, a cheapest step of 1.5 and a beam of 4 give a bound of
    // 12 - 2 + 1.5 + 4 = 15.5.
    const double bound = decoder.TokenAt(best_state)->total_cost - offset +
                         step + config.beam;
    ASSERT_TRUE(decoder.AdvanceDecoding(&decodable, 1));
    // Summed afresh to include the new frame's offset, and kept for the next round's bound.
    offset = 0.0;
    for (float o : decoder.frame_offsets_) offset += o;
    for (int s = 0; s < n; ++s) {
      SCOPED_TRACE(testing::Message() << "frame " << t << " state " << s);
      const int i = t * n + s;
      const Token* token = decoder.TokenAt(s);
      // An infinite within_beam only means that survival is not guaranteed; such a state may hold
      // a token or not, unless it is also excluded.
      if (ref.within_beam[i] < kInf) {
        ASSERT_NE(token, nullptr) << "cost " << ref.within_beam[i];
      }
      if (ref.excluded[i]) {
        ++*excluded_seen;
        EXPECT_EQ(token, nullptr) << "cost " << ref.unpruned[i];
      }
      if (token == nullptr) {
        // Counts states the unpruned search would reach but this one did not, whether or not the
        // reference predicted it.
        if (ref.unpruned[i] < kInf) ++*pruned_seen;
        continue;
      }
      const double cost = token->total_cost - offset;
      EXPECT_LT(cost, bound + 1e-3);
      // A token's cost belongs to a real path, so it cannot be below the unpruned best. Nor can it
      // exceed the best path that stays within the beam, as the search must have kept that one;
      // where there is none the limit is infinite and the check passes.
      EXPECT_GE(cost, ref.unpruned[i] - 1e-3);
      EXPECT_LE(cost, ref.within_beam[i] + 1e-3);
    }
  }
}

// The reference depends on the graph, the scores and the beam, so it is computed once per beam and
// shared by both cutoff methods and both token types.
TEST(LatticeFasterDecoderTest, BeamKeepsStatesWithinItAndDropsTheRest) {
  const int kStates = 12, kIds = 5, kFrames = 30;
  int excluded_seen = 0, pruned_seen = 0;
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    const fst::StdVectorFst graph = RandomBeamGraph(kStates, kIds, seed);
    const Matrix<float> loglikes = RandomLogLikes(kFrames, kIds, seed + 100);
    for (float beam : {LatticeFasterDecoderConfig().beam, 8.0f, 4.0f, 2.0f}) {
      const BeamReference ref =
          ComputeBeamReference(graph, loglikes, kFrames, beam);
      // Default max-active (the quick cutoff) and a large finite one (the
      // sorting cutoff); min-active 0 so that only the beam prunes.
      for (int max_active : {LatticeFasterDecoderConfig().max_active,
                             1000000}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " beam "
                                        << beam << " max-active "
                                        << max_active);
        LatticeFasterDecoderConfig config;
        config.beam = beam;
        config.max_active = max_active;
        config.min_active = 0;
        CheckBeamAgainstReference<StdToken>(graph, loglikes, config, ref,
                                            &excluded_seen, &pruned_seen);
        CheckBeamAgainstReference<BackpointerToken>(
            graph, loglikes, config, ref, &excluded_seen, &pruned_seen);
      }
    }
  }
  // The graphs do exercise both sides of the beam.
  EXPECT_GT(excluded_seen, 0);
  // Each excluded state without a token is also counted as pruned, so the strict inequality asks
  // for at least one drop among the states the reference leaves undecided.
  EXPECT_GT(pruned_seen, excluded_seen);
}

// The same arcs reached through three graph classes must give identical arithmetic, hence exact
// equality instead of a tolerance. The first two decoders borrow their graphs, which are declared
// earlier and so outlive them.
TEST(LatticeFasterDecoderTest, GraphTypesDecodeAlike) {
  const fst::StdVectorFst graph = ToyGraph();
  const fst::StdConstFst const_graph(graph);
  const Matrix<float> loglikes = RandomLogLikes(12, 4, 7);
  ScriptedDecodable d1(loglikes, 1), d2(loglikes, 1), d3(loglikes, 1);
  LatticeFasterDecoderTpl<fst::StdVectorFst> vector_decoder(graph,
                                                            WideConfig());
  LatticeFasterDecoderTpl<fst::StdConstFst> const_decoder(const_graph,
                                                          WideConfig());
  // This constructor takes ownership, so it is given a heap copy that the test must not delete.
  LatticeFasterDecoder fst_decoder(WideConfig(), graph.Copy());
  EXPECT_TRUE(vector_decoder.Decode(&d1));
  EXPECT_TRUE(const_decoder.Decode(&d2));
  EXPECT_TRUE(fst_decoder.Decode(&d3));
  EXPECT_EQ(vector_decoder.NumFramesDecoded(), 12);
  EXPECT_EQ(vector_decoder.FinalRelativeCost(),
            const_decoder.FinalRelativeCost());
  EXPECT_EQ(vector_decoder.FinalRelativeCost(),
            fst_decoder.FinalRelativeCost());
  EXPECT_TRUE(vector_decoder.ReachedFinal());
}

// Counts non-overlapping occurrences of `text` in `log`.
int Count(const std::string& log, const std::string& text) {
  // Resuming after the whole match keeps occurrences from overlapping: "aa" in "aaaa" is found at
  // 0 and 2, giving 2. The text must not be empty, or the search would resume at the same position
  // for ever.
  int n = 0;
  for (size_t pos = log.find(text); pos != std::string::npos;
       pos = log.find(text, pos + text.size())) {
    ++n;
  }
  return n;
}

TEST(LatticeFasterDecoderTest, FrameBudgetsAndPruningSchedule) {
  const fst::StdVectorFst graph = ToyGraph();
  struct Case {
    const char* name;
    int rows;
    int prune_interval;
    int max_frames;
    bool result;
    int frames_decoded;
    int prunings;  // PruneActiveTokens runs
    bool warns_interval;
  };
  // Pruning runs before a frame whenever the number of frames decoded so far is a multiple of the
  // interval. Sixty frames at interval 25 prune at 0, 25 and 50. A budget of 25 ends before the
  // check at 25 is made, leaving only the one at 0. An interval taken as 1 prunes before each of
  // the 6 frames.
  const Case cases[] = {
      {"max frames 0 decodes nothing", 10, 25, 0, true, 0, 0, false},
      {"max frames -1 decodes to the last frame", 10, 25, -1, true, 10, 1,
       false},
      {"IsLastFrame(-1) true", 0, 25, -1, true, 0, 0, false},
      {"frames 0, 25 and 50 pruned", 60, 25, -1, true, 60, 3, false},
      {"budget stops before frame 25", 60, 25, 25, true, 25, 1, false},
      {"prune-interval 0 taken as 1", 6, 0, -1, true, 6, 6, true},
  };
  const int saved = g_kaldi_verbose_level;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix<float> loglikes = RandomLogLikes(c.rows, 4, 11);
    ScriptedDecodable decodable(loglikes, 1);
    LatticeFasterDecoderConfig config;
    config.prune_interval = c.prune_interval;
    // The pruning message is written only at a raised verbose level, and counting it is how the
    // test sees the schedule from outside. The old level is restored before the checks so that
    // later tests are not affected.
    g_kaldi_verbose_level = 4;
    // Capture begins before the decoder is built, so the interval warning is counted wherever it
    // is raised, and must appear once in total.
    testing::internal::CaptureStderr();
    LatticeFasterDecoderTpl<fst::StdVectorFst> decoder(graph, config);
    decoder.InitDecoding();
    const bool result = decoder.AdvanceDecoding(&decodable, c.max_frames);
    const std::string log = testing::internal::GetCapturedStderr();
    g_kaldi_verbose_level = saved;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(decoder.NumFramesDecoded(), c.frames_decoded);
    EXPECT_EQ(Count(log, "PruneActiveTokens: pruned tokens from "),
              c.prunings);
    EXPECT_EQ(Count(log, "is below 1"), c.warns_interval ? 1 : 0) << log;
  }
}

// The first call decodes one good frame, finds nothing to expand in the second and returns false
// at 2 frames although 5 are available. The next call decodes a single further frame despite
// having no limit, reaching 3.
TEST(LatticeFasterDecoderTest, FrameWithoutTokensWarnsOnceAndStopsAdvancing) {
  // After one frame the only token sits in state 1, which has no emitting
  // arc.
  fst::StdVectorFst graph;
  AddArc(&graph, 0, 1, 0, 0.0f, 1);
  graph.SetStart(0);
  const Matrix<float> loglikes = RandomLogLikes(5, 1, 3);
  ScriptedDecodable decodable(loglikes, 1);
  Probe<StdToken> decoder(graph, LatticeFasterDecoderConfig());
  decoder.InitDecoding();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(decoder.AdvanceDecoding(&decodable, -1));
  EXPECT_EQ(decoder.NumFramesDecoded(), 2);
  EXPECT_FALSE(decoder.AdvanceDecoding(&decodable, -1));
  EXPECT_EQ(decoder.NumFramesDecoded(), 3);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "Error, no surviving tokens: frame is 1"), 1) << log;
  // Searching without the frame number shows that the second call did not warn again for another
  // frame.
  EXPECT_EQ(Count(log, "no surviving tokens"), 1) << log;
  // Entry 0 belongs to the start, so entry 2 is the state after the second frame.
  EXPECT_EQ(decoder.frames_[2].tokens, nullptr);
  EXPECT_FALSE(decoder.ReachedFinal());
}

TEST(LatticeFasterDecoderTest, TwoArcsIntoOneStateAndTheContextStep) {
  // Frame 1 reaches states 1 and 2; frame 2 expands both into state 3, the
  // cheaper arc from state 1 (expanded first), the word of a context phrase
  // from state 2 (expanded last).
  auto symbols = std::make_shared<fst::SymbolTable>("words");
  symbols->AddSymbol("<eps>", 0);
  const int x = symbols->AddSymbol("x"), y = symbols->AddSymbol("y"),
            z = symbols->AddSymbol("z");
  auto context = std::make_shared<zelvar::ContextGraph>();
  context->BuildContextGraph({"yz"}, symbols);  // 0 -y-> 1 -z-> 0
  fst::StdVectorFst graph;
  AddArc(&graph, 0, 1, 0, 0.0f, 1);
  AddArc(&graph, 0, 1, 0, 0.0f, 2);
  AddArc(&graph, 1, 1, x, 1.0f, 3);
  AddArc(&graph, 2, 1, y, 2.0f, 3);
  graph.SetStart(0);
  Matrix<float> loglikes(2, 1);  // all zero
  for (bool with_context : {false, true}) {
    SCOPED_TRACE(with_context ? "context graph" : "no context graph");
    ScriptedDecodable decodable(loglikes, 1);
    Probe<BackpointerToken> decoder(graph, WideConfig());
    if (with_context) decoder.SetContextGraph(context);
    decoder.InitDecoding();
    ASSERT_TRUE(decoder.AdvanceDecoding(&decodable, -1));
    BackpointerToken* dest = decoder.TokenAt(3);
    ASSERT_NE(dest, nullptr);
    EXPECT_EQ(decoder.frames_[2].tokens, dest);
    EXPECT_EQ(dest->next, nullptr);  // one token
    // The 1 is the weight of the arc from state 1, the scores being zero. It holds with the
    // context graph as well, although the other link then has graph cost 2 - 3 = -1: the bonus
    // lowers the link's cost, not the cost by which tokens compete for a state.
    EXPECT_EQ(dest->total_cost - decoder.frame_offsets_[1], 1.0f);
    int links = 0;
    for (BackpointerToken* t = decoder.frames_[1].tokens; t != nullptr;
         t = t->next) {
      for (auto* l = t->links; l != nullptr; l = l->next) {
        ++links;
        EXPECT_EQ(l->next_token, dest);
        const bool word_y = l->olabel == y;
        const float bonus = with_context && word_y ? 3.0f : 0.0f;
        EXPECT_EQ(l->context_bonus, bonus);
        EXPECT_EQ(l->graph_cost, (word_y ? 2.0f : 1.0f) - bonus);
        EXPECT_EQ(l->phrase_start, with_context && word_y);
        EXPECT_FALSE(l->phrase_end);
        if (!word_y) {
          EXPECT_EQ(dest->backpointer, t);  // the cheaper source
        }
      }
    }
    // Both arcs are recorded, including the one that did not set the token's cost; the lattice
    // needs the losing path as an alternative.
    EXPECT_EQ(links, 2);
    // The context state is that of the arc expanded last.
    EXPECT_EQ(dest->context_state, with_context ? 1 : 0);
    (void)z;
  }
}

TEST(LatticeFasterDecoderTest, EpsilonDestinationImprovedAgainIsReexpanded) {
  // 0 -eps/5-> 1, 0 -eps/1-> 2, 2 -eps/1-> 1, 1 -eps/0-> 3: state 1 is
  // expanded at cost 5's successor queue entry and again after 2 improves it.
  fst::StdVectorFst graph;
  AddArc(&graph, 0, 0, 0, 5.0f, 1);
  AddArc(&graph, 0, 0, 0, 1.0f, 2);
  AddArc(&graph, 2, 0, 0, 1.0f, 1);
  AddArc(&graph, 1, 0, 0, 0.0f, 3);
  graph.SetStart(0);
  // InitDecoding already follows the epsilon arcs from the start state, so no scores or frames are
  // needed.
  Probe<BackpointerToken> decoder(graph, WideConfig());
  decoder.InitDecoding();
  BackpointerToken* t1 = decoder.TokenAt(1);
  BackpointerToken* t3 = decoder.TokenAt(3);
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t3, nullptr);
  // The direct arc costs 5 and the way through state 2 costs 1 + 1 = 2. State 3 must follow the
  // improvement down to 2, which works only if state 1 is expanded again.
  EXPECT_EQ(t1->total_cost, 2.0f);
  EXPECT_EQ(t1->backpointer, decoder.TokenAt(2));
  EXPECT_EQ(t3->total_cost, 2.0f);
  // Regenerated, not doubled: one link from state 1.
  ASSERT_NE(t1->links, nullptr);
  EXPECT_EQ(t1->links->next, nullptr);
  EXPECT_EQ(t1->links->next_token, t3);
  // One token for each of the four states: the cheaper path updated the existing token of state 1
  // instead of adding another.
  EXPECT_EQ(decoder.num_tokens_, 4);
}

// The best cost is 0, so the beam alone cuts at the beam value. A limit of n puts its cutoff at
// the cost ranked n + 1: max-active 3 gives 3. When a limit decides, the adaptive beam is the
// cutoff minus the best cost plus beam-delta, here 3 - 0 + 0.5 = 3.5. With max-active 8,
// min-active 6 and beam 1, the beam would cut at 1, so min-active raises the cutoff to 6 and the
// adaptive beam to 6.5.
TEST(LatticeFasterDecoderTest, GetCutoff) {
  struct Case {
    const char* name;
    int max_active, min_active;
    float beam;
    float cutoff, adaptive_beam;
  };
  // Ten tokens with costs 0..9 (in shuffled order), beam-delta 0.5.
  const Case cases[] = {
      {"no limits", 2147483647, 0, 4.0f, 4.0f, 4.0f},
      {"max-active 3: fourth-smallest cost", 3, 0, 100.0f, 3.0f, 3.5f},
      {"max-active 3, lower beam wins", 3, 0, 2.0f, 2.0f, 2.0f},
      {"min-active 5 widens a narrow beam", 2147483647, 5, 2.0f, 5.0f, 5.5f},
      {"min-active 5 within the beam", 2147483647, 5, 7.0f, 7.0f, 7.0f},
      {"both limits, min over the kept ones", 8, 6, 1.0f, 6.0f, 6.5f},
      {"no more tokens than min-active: all kept", 20, 10, 1.0f, kInf, kInf},
      {"min-active above max-active selects over all tokens", 3, 5, 1.0f,
       5.0f, 5.5f},
  };
  // Keys are positions in this array, so the best element, cost 0, has key 2. The shuffled order
  // keeps the result from depending on insertion order.
  const float costs[] = {4, 9, 0, 7, 2, 5, 1, 8, 3, 6};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fst::StdVectorFst graph;
    graph.AddState();
    graph.SetStart(0);
    LatticeFasterDecoderConfig config;
    config.max_active = c.max_active;
    config.min_active = c.min_active;
    config.beam = c.beam;
    Probe<StdToken> decoder(graph, config);
    // Declared after the decoder and therefore freed before it, so the hash must have let go of
    // these pointers by the end of each case.
    std::vector<std::unique_ptr<StdToken>> tokens;
    for (int i = 0; i < 10; ++i) {
      tokens.emplace_back(new StdToken(costs[i], 0, nullptr, nullptr, nullptr));
      decoder.token_hash_.Insert(i, tokens.back().get());
    }
    size_t count = 0;
    float adaptive_beam = -1.0f;
    Probe<StdToken>::Elem* best = nullptr;
    EXPECT_EQ(decoder.GetCutoff(decoder.token_hash_.ListHead(), &count,
                                &adaptive_beam, &best),
              c.cutoff);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(adaptive_beam, c.adaptive_beam);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->key, 2);
    decoder.token_hash_.DetachList();  // the tokens are the test's
  }
}

TEST(LatticeFasterDecoderTest, PruneForwardLinksAndTheContextBonus) {
  // One source token (cost 0) with one link into a token of cost 0 and
  // margin 0; lattice beam 10.
  struct Case {
    const char* name;
    float graph_cost, bonus;
    bool kept;
    float margin;
  };
  // The source's margin is the destination's margin plus source cost plus link cost minus
  // destination cost, here just the link cost. A negative bonus is taken out again: 12 - 3 = 9
  // stays within 10. A positive one is not, so 12 is cut, and a source left without links gets an
  // infinite margin. A result of -1 is raised to 0.
  const Case cases[] = {
      {"within the beam", 4.0f, 0.0f, true, 4.0f},
      {"negative bonus added back", 12.0f, -3.0f, true, 9.0f},
      {"positive bonus stays in the graph cost", 12.0f, 3.0f, false, kInf},
      {"a cheaper path gives margin 0", -1.0f, 0.0f, true, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fst::StdVectorFst graph;
    graph.AddState();
    graph.SetStart(0);
    Probe<StdToken> decoder(graph, LatticeFasterDecoderConfig());
    decoder.frames_.resize(2);
    // Made by the decoder's pools, which take them back when it goes.
    StdToken* dest =
        decoder.token_pool_.New(0.0f, 0.0f, nullptr, nullptr, nullptr);
    StdToken* source =
        decoder.token_pool_.New(0.0f, 0.0f, nullptr, nullptr, nullptr);
    source->links = decoder.link_pool_.New(
        dest, 1, 5, c.graph_cost, 0.0f, false, false, c.bonus, nullptr);
    decoder.frames_[0].tokens = source;
    decoder.frames_[1].tokens = dest;
    // Set by hand because these tokens were not added through FindOrAddToken; the count has to
    // agree with the two lists.
    decoder.num_tokens_ = 2;
    bool margins_changed = false, links_pruned = false;
    decoder.PruneForwardLinks(0, &margins_changed, &links_pruned, 1.0f);
    EXPECT_EQ(source->links != nullptr, c.kept);
    EXPECT_EQ(links_pruned, !c.kept);
    EXPECT_EQ(source->margin, c.margin);
    // The source starts with margin 0 and the delta passed is 1, so a change is reported for 4, 9
    // and infinity but not for 0.
    EXPECT_EQ(margins_changed, c.margin > 1.0f);
  }
}

TEST(LatticeFasterDecoderTest, ConfigurationRegistersNamesDefaultsAndMembers) {
  LatticeFasterDecoderConfig config;
  zelvar::test_support::OptionsRecorder recorder;
  config.Register(&recorder);
  const fst::DeterminizeLatticePhonePrunedOptions& det =
      config.determinize_options;
  // Each row pairs a name with the address of its member, so two options registered to each
  // other's fields would be noticed even if their types and defaults agreed. The addresses belong
  // to this config object, which is why the same one must be registered.
  const zelvar::test_support::ExpectedOption expected[] = {
      {"delta", "float", "0.000976562", &det.delta},
      {"max-mem", "int", "50000000", &det.max_mem},
      {"phone-determinize", "bool", "true", &det.phone_determinize},
      {"word-determinize", "bool", "true", &det.word_determinize},
      {"minimize", "bool", "false", &det.minimize},
      {"beam", "float", "16", &config.beam},
      {"max-active", "int", "2147483647", &config.max_active},
      {"min-active", "int", "200", &config.min_active},
      {"lattice-beam", "float", "10", &config.lattice_beam},
      {"prune-interval", "int", "25", &config.prune_interval},
      {"determinize-lattice", "bool", "true", &config.determinize_lattice},
      {"beam-delta", "float", "0.5", &config.beam_delta},
      {"hash-ratio", "float", "2", &config.hash_ratio},
      {"word_penalty", "float", "0", &config.word_penalty},
  };
  // prune-delta-scale is carried but not settable.
  zelvar::test_support::ExpectRecorded(recorder.options(), expected);
  zelvar::test_support::ExpectParsingSetsEveryOption<
      LatticeFasterDecoderConfig>();
  EXPECT_EQ(config.prune_delta_scale, 0.1f);
}

// Recomputes the final costs from the hash and the graph's final weights, which has to happen
// before FinalizeDecoding empties the hash.
TEST(LatticeFasterDecoderTest, FinalCostsBeforeAndAfterFinalisation) {
  const fst::StdVectorFst graph = ToyGraph();
  const Matrix<float> loglikes = RandomLogLikes(8, 4, 5);
  ScriptedDecodable decodable(loglikes, 1);
  Probe<StdToken> decoder(graph, WideConfig());
  decoder.InitDecoding();
  decoder.AdvanceDecoding(&decodable, -1);
  std::unordered_map<StdToken*, float> final_costs;
  float relative = 0.0f, best = 0.0f;
  decoder.ComputeFinalCosts(&final_costs, &relative, &best);
  // States 4 and 5 are final (weights 0 and 1).
  float best_plain = kInf, best_final = kInf;
  for (auto* e = decoder.token_hash_.ListHead(); e != nullptr; e = e->next) {
    best_plain = std::min(best_plain, e->value->total_cost);
    const float f = graph.Final(e->key).Value();
    // Tokens at states that are not final must be missing from the map, not present with an
    // infinite cost.
    if (f != kInf) {
      EXPECT_EQ(final_costs.at(e->value), f);
      best_final = std::min(best_final, e->value->total_cost + f);
    } else {
      EXPECT_EQ(final_costs.count(e->value), 0u);
    }
  }
  // For example, if the cheapest token costs 20 and the best final one 20.5 plus a final weight of
  // 1, the best final cost is 21.5 and the relative cost 1.5. Frame offsets cancel in the
  // difference.
  EXPECT_EQ(relative, best_final - best_plain);
  EXPECT_EQ(best, best_final);
  EXPECT_EQ(decoder.FinalRelativeCost(), relative);
  decoder.FinalizeDecoding();
  // With the hash empty the relative cost can no longer be recomputed from it, so the next check
  // shows that the value stored at finalisation is returned.
  EXPECT_EQ(decoder.token_hash_.ListHead(), nullptr);
  EXPECT_EQ(decoder.FinalRelativeCost(), relative);  // frozen
  // Every surviving last-frame token is final and within the lattice beam.
  for (StdToken* t = decoder.frames_.back().tokens; t != nullptr;
       t = t->next) {
    // An infinite margin marks a token for deletion, so none may remain in the list after the
    // final pruning.
    EXPECT_LT(t->margin, kInf);
  }
}

}  // namespace
}  // namespace kaldi
