/*
 * Runs a token-passing beam search over a decoding graph and keeps the surviving paths as a
 * lattice. InitDecoding seeds the start state, AdvanceDecoding alternates ProcessEmitting and
 * ProcessNonemitting for each frame, and FinalizeDecoding prunes with final costs. Tokens hang in
 * frames_, one entry more than the frames decoded, while token_hash_ maps graph states to the
 * tokens of the newest entry. Links join tokens forward in time, and pruning walks them backward,
 * carrying each token's margin to the best path. GetRawLattice turns the remaining tokens and
 * links into states and arcs, from which GetLattice and GetBestPath start.
 */
#include "engine/decoder/lattice-faster-decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "engine/interface/decodable_interface.h"
#include "engine/seq2seq/context_graph.h"
#include "util/kaldi-error.h"

namespace kaldi {

namespace {
// Cost of what cannot be reached. As a token's margin it also marks the token for removal by
// PruneTokensForFrame.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
}  // namespace

// The conditions are written so that NaN fails them.
void LatticeFasterDecoderConfig::Check() const {
  // A negative beam would put the cutoff below the best token's own cost, so not even that token
  // would be expanded.
  if (!(beam >= 0.0f && std::isfinite(beam))) {
    KALDI_ERR << "\"beam\" " << beam << " is not a finite value of 0 or more";
  }
  if (!(lattice_beam >= 0.0f && std::isfinite(lattice_beam))) {
    KALDI_ERR << "\"lattice-beam\" " << lattice_beam
              << " is not a finite value of 0 or more";
  }
  // The sign is left free: the value is added to the adaptive beam when max_active or min_active
  // decides the cutoff.
  if (!std::isfinite(beam_delta)) {
    KALDI_ERR << "\"beam-delta\" " << beam_delta << " is not finite";
  }
  if (!std::isfinite(word_penalty)) {
    KALDI_ERR << "\"word_penalty\" " << word_penalty << " is not finite";
  }
  // PossiblyResizeHash converts token count times this ratio to size_t, which has no defined
  // result for a product that is NaN or too far below zero.
  if (!(hash_ratio >= 0.0f && hash_ratio <= kMaxHashRatio)) {
    KALDI_ERR << "\"hash-ratio\" " << hash_ratio
              << " is outside 0 to " << kMaxHashRatio
              << " hash buckets per token";
  }
}

// Options are bound to the members by address, so this config has to stay in place until opts has
// been parsed.
void LatticeFasterDecoderConfig::Register(OptionsItf* opts) {
  determinize_options.Register(opts);
  opts->Register("beam", &beam, "Decoding beam.");
  opts->Register("max-active", &max_active, "Decoder max active states.");
  opts->Register("min-active", &min_active, "Decoder minimum #active states.");
  opts->Register("lattice-beam", &lattice_beam, "Lattice generation beam");
  opts->Register("prune-interval", &prune_interval,
                 "Interval (in frames) at which to prune tokens");
  opts->Register("determinize-lattice", &determinize_lattice,
                 "If true, determinize the lattice (in a special sense, keeping "
                 "only best pdf-sequence for each word-sequence).");
  opts->Register("beam-delta", &beam_delta,
                 "Increment used in decoding-- this parameter is obscure and "
                 "relates to a speedup in the way the max-active constraint is "
                 "applied.  Larger is more accurate.");
  opts->Register("hash-ratio", &hash_ratio,
                 "Setting used in decoder to control hash behavior");
  opts->Register("word_penalty", &word_penalty, "word insertion penalty");
}

// Borrows the graph: the caller keeps fst alive for as long as the decoder uses it.
template <typename FST, typename Token>
LatticeFasterDecoderTpl<FST, Token>::LatticeFasterDecoderTpl(
    const FST& fst, const LatticeFasterDecoderConfig& config)
    : graph_(&fst), owns_graph_(false), options_(config) {
  WarnOnPruneInterval();
  // Insert demands a bucket count above zero, so the table gets a first size here.
  // PossiblyResizeHash later only raises it.
  token_hash_.SetSize(1000);
}

// Takes ownership of fst, which the destructor deletes. Pointer type and swapped argument order
// tell this constructor from the borrowing one.
template <typename FST, typename Token>
LatticeFasterDecoderTpl<FST, Token>::LatticeFasterDecoderTpl(
    const LatticeFasterDecoderConfig& config, FST* fst)
    : graph_(fst), owns_graph_(true), options_(config) {
  WarnOnPruneInterval();
  token_hash_.SetSize(1000);
}

template <typename FST, typename Token>
LatticeFasterDecoderTpl<FST, Token>::~LatticeFasterDecoderTpl() {
  // Hash elements hold pointers to tokens, so they are handed back before the tokens themselves
  // go.
  DeleteElems(token_hash_.DetachList());
  ClearActiveTokens();
  if (owns_graph_) delete graph_;
}

// Swaps the options in place. Tokens, hash table and frame count stay, so new beams apply from the
// next step of a running utterance.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::SetOptions(
    const LatticeFasterDecoderConfig& config) {
  options_ = config;
  WarnOnPruneInterval();
}

template <typename FST, typename Token>
int32_t LatticeFasterDecoderTpl<FST, Token>::PruneInterval() const {
  // AdvanceDecoding takes the frame count modulo this value, so 0 would be a division by zero.
  // Values of 0 or below become 1.
  return std::max<int32_t>(1, options_.prune_interval);
}

template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::WarnOnPruneInterval() const {
  if (options_.prune_interval < 1) {
    KALDI_WARN << "prune-interval " << options_.prune_interval
               << " is below 1; pruning every frame";
  }
}

// Decodes one utterance from start to end. The result is true when tokens survive on the last
// frame, whether or not a final state of the graph was reached; ReachedFinal answers that.
template <typename FST, typename Token>
bool LatticeFasterDecoderTpl<FST, Token>::Decode(
    DecodableInterface* decodable) {
  InitDecoding();
  // A negative limit means no limit on the number of frames.
  AdvanceDecoding(decodable, -1);
  FinalizeDecoding();
  return !frames_.empty() && frames_.back().tokens != nullptr;
}

template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::InitDecoding() {
  // The table must be empty before the tokens are freed, or its elements would point at returned
  // tokens.
  DeleteElems(token_hash_.DetachList());
  frame_offsets_.clear();
  ClearActiveTokens();
  no_token_warned_ = false;
  num_tokens_ = 0;
  finalized_ = false;
  // The map is keyed by token address, and a token of the new utterance may get the address of an
  // old one.
  final_cost_map_.clear();
  const StateId start = graph_->Start();
  frames_.resize(1);
  Token* token = token_pool_.New(0.0f, 0.0f, nullptr, nullptr, nullptr);
  frames_[0].tokens = token;
  token_hash_.Insert(start, token);
  num_tokens_ = 1;
  // The start token costs 0, so the plain beam is already the cutoff for following its epsilon
  // arcs.
  ProcessNonemitting(options_.beam);
}

// Decodes until the input ends or max_num_frames more frames are done, both answered with true.
// False means that no token survived. It may be called repeatedly as input arrives, between
// InitDecoding and FinalizeDecoding.
template <typename FST, typename Token>
bool LatticeFasterDecoderTpl<FST, Token>::AdvanceDecoding(
    DecodableInterface* decodable, int32_t max_num_frames) {
  const int32_t first = NumFramesDecoded();
  while (true) {
    // The question concerns the last frame already decoded, hence frame -1 before the first one.
    if (decodable->IsLastFrame(NumFramesDecoded() - 1)) return true;
    if (max_num_frames >= 0 && NumFramesDecoded() - first >= max_num_frames) {
      return true;
    }
    // With an interval of 25 this prunes at 0, 25, 50 and so on. At 0 it has no effect, because
    // PruneActiveTokens starts below the newest frame. A larger delta lets small margin changes
    // pass without another round.
    if (NumFramesDecoded() % PruneInterval() == 0) {
      PruneActiveTokens(options_.lattice_beam * options_.prune_delta_scale);
    }
    const float cutoff = ProcessEmitting(decodable);
    ProcessNonemitting(cutoff);
    // The flag doubles as the stop signal. It is set when the search runs out of tokens or a score
    // is undefined, and stays set until InitDecoding.
    if (no_token_warned_) return false;
  }
}

// Gives the token of a state in frames_[entry], creating it or lowering its cost when the new path
// is better. An equal cost counts as no change. changed may be null when the caller has no use for
// it.
template <typename FST, typename Token>
typename LatticeFasterDecoderTpl<FST, Token>::Elem*
LatticeFasterDecoderTpl<FST, Token>::FindOrAddToken(StateId state,
                                                    int32_t entry,
                                                    float total_cost,
                                                    Token* backpointer,
                                                    bool* changed) {
  // One lookup serves both finding and adding: Insert keeps the value of a present key, so a null
  // value can only mean a new element.
  Elem* elem = token_hash_.Insert(state, nullptr);
  if (elem->value == nullptr) {
    TokenList& list = frames_[entry];
    // A new token starts with margin 0, as if it lay on the best path, until pruning computes a
    // real margin. It goes to the front of the frame's list, which therefore runs from newest to
    // oldest.
    Token* token = token_pool_.New(total_cost, 0.0f, nullptr, list.tokens,
                                   backpointer);
    list.tokens = token;
    ++num_tokens_;
    elem->value = token;
    if (changed != nullptr) *changed = true;
  } else if (elem->value->total_cost > total_cost) {
    elem->value->total_cost = total_cost;
    elem->value->SetBackpointer(backpointer);
    if (changed != nullptr) *changed = true;
  } else if (changed != nullptr) {
    *changed = false;
  }
  return elem;
}

// Chooses the cost limit for expanding a frame's tokens and the beam that fits it for the next
// frame. The beam decides unless max_active tightens it or min_active widens it. An empty list
// gives infinity and leaves best_element unset. Costs get copied because nth_element reorders its
// input.
template <typename FST, typename Token>
float LatticeFasterDecoderTpl<FST, Token>::GetCutoff(Elem* list_head,
                                                     size_t* token_count,
                                                     float* adaptive_beam,
                                                     Elem** best_element) {
  float best = kInfinity;
  size_t count = 0;
  // Without count limits the beam alone decides, and the copy of the costs can be skipped.
  if (options_.max_active == std::numeric_limits<int32_t>::max() &&
      options_.min_active == 0) {
    for (Elem* e = list_head; e != nullptr; e = e->next, ++count) {
      const float cost = e->value->total_cost;
      if (cost < best) {
        best = cost;
        if (best_element != nullptr) *best_element = e;
      }
    }
    if (token_count != nullptr) *token_count = count;
    if (adaptive_beam != nullptr) *adaptive_beam = options_.beam;
    return best + options_.beam;
  }
  cutoff_scratch_.clear();
  for (Elem* e = list_head; e != nullptr; e = e->next, ++count) {
    const float cost = e->value->total_cost;
    cutoff_scratch_.push_back(cost);
    if (cost < best) {
      best = cost;
      if (best_element != nullptr) *best_element = e;
    }
  }
  if (token_count != nullptr) *token_count = count;
  const float beam_cutoff = best + options_.beam;
  float min_active_cutoff = kInfinity;
  float max_active_cutoff = kInfinity;
  KALDI_VLOG(6) << "Number of tokens active on frame " << NumFramesDecoded()
                << " is " << cutoff_scratch_.size();
  const size_t max_active = static_cast<size_t>(options_.max_active);
  // Example: costs 1 to 5, beam 10, max_active 3. The beam cutoff is 11, position 3 holds cost 4,
  // so the cutoff becomes 4 and the adaptive beam 3 plus beam_delta. ProcessEmitting accepts costs
  // equal to the cutoff, so four tokens expand here. A negative max_active sets no limit.
  if (options_.max_active >= 0 && count > max_active) {
    std::nth_element(cutoff_scratch_.begin(),
                     cutoff_scratch_.begin() + max_active,
                     cutoff_scratch_.end());
    max_active_cutoff = cutoff_scratch_[max_active];
  }
  // Returning here gives max_active precedence: min_active is not consulted once the upper limit
  // has tightened the beam.
  if (max_active_cutoff < beam_cutoff) {
    if (adaptive_beam != nullptr) {
      *adaptive_beam = max_active_cutoff - best + options_.beam_delta;
    }
    return max_active_cutoff;
  }
  const size_t min_active = static_cast<size_t>(options_.min_active);
  // Example: costs 1, 3, 5 and 7, beam 1, min_active 3. The beam cutoff of 2 would keep one token;
  // position 3 holds 7, so the cutoff rises to 7. With no more than min_active tokens this cutoff
  // stays infinite, which lets everything through.
  if (options_.min_active >= 0 && count > min_active) {
    if (min_active == 0) {
      min_active_cutoff = best;
    } else {
      // After the max-active selection the smallest max_active values lead
      // the array; the search stays among them only when position
      // min_active lies inside that range.
      const bool within_max_active = options_.max_active >= 0 &&
                                     count > max_active &&
                                     min_active < max_active;
      std::nth_element(cutoff_scratch_.begin(),
                       cutoff_scratch_.begin() + min_active,
                       within_max_active
                           ? cutoff_scratch_.begin() + max_active
                           : cutoff_scratch_.end());
      min_active_cutoff = cutoff_scratch_[min_active];
    }
  }
  if (min_active_cutoff > beam_cutoff) {
    if (adaptive_beam != nullptr) {
      *adaptive_beam = min_active_cutoff - best + options_.beam_delta;
    }
    return min_active_cutoff;
  }
  if (adaptive_beam != nullptr) *adaptive_beam = options_.beam;
  return beam_cutoff;
}

// Grows the bucket count with the number of tokens. SetSize insists on an empty table, so this
// runs after DetachList and before the first Insert of the new frame. With a ratio of 2, 400
// tokens ask for 800 buckets and leave 1000 as they are, while 3000 tokens raise the count to
// 6000.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::PossiblyResizeHash(
    size_t token_count) {
  const size_t new_size = static_cast<size_t>(
      static_cast<float>(token_count) * options_.hash_ratio);
  if (new_size > token_hash_.BucketCount()) token_hash_.SetSize(new_size);
}

// Carries the context phrase match across an arc and reports what the link must record. The three
// outputs are reset first, so callers can pass them on even when there is no context graph.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::ContextStep(
    const Token* source, const Arc& arc, Token* destination,
    float* graph_cost, float* bonus, bool* phrase_start,
    bool* phrase_end) const {
  *bonus = 0.0f;
  *phrase_start = false;
  *phrase_end = false;
  if (context_graph_ == nullptr) return;
  // Only arcs with an output label advance the phrase match; the others hand the state on.
  if (arc.olabel == 0) {
    destination->context_state = source->context_state;
  } else {
    // A bonus lowers the cost: graph cost 2.5 with bonus 3 becomes -0.5, and a bonus of -3 raises
    // it to 5.5. Callers compute the token's total before this step, so the bonus reaches the link
    // and the lattice but not the beam search.
    destination->context_state = context_graph_->GetNextState(
        source->context_state, arc.olabel, bonus, phrase_start, phrase_end);
    *graph_cost -= *bonus;
  }
}

// Consumes one frame: moves the tokens within the cutoff across arcs that have an input label,
// into a new entry of frames_. Returns the cutoff that ProcessNonemitting then applies to that
// entry.
template <typename FST, typename Token>
float LatticeFasterDecoderTpl<FST, Token>::ProcessEmitting(
    DecodableInterface* decodable) {
  // Read before the new entry is added, since NumFramesDecoded grows with frames_.
  const int32_t frame = NumFramesDecoded();
  frames_.emplace_back();
  // From here the table holds only tokens of the new frame, while the detached list supplies the
  // old ones.
  Elem* final_toks = token_hash_.DetachList();
  Elem* best_elem = nullptr;
  float adaptive_beam = 0.0f;
  size_t token_count = 0;
  const float cur_cutoff =
      GetCutoff(final_toks, &token_count, &adaptive_beam, &best_elem);
  KALDI_VLOG(6) << "Adaptive beam on frame " << NumFramesDecoded() << " is "
                << adaptive_beam;
  PossiblyResizeHash(token_count);

  float next_cutoff = kInfinity;
  float cost_offset = 0.0f;
  // Expanding the best token first gives a realistic cutoff before the main loop, which then
  // creates fewer tokens that would be dropped later. Cost 500, arc weight 0.5, log-likelihood -2
  // and beam 10 give 0.5 - 500 + 2 + 500 + 10 = 12.5.
  if (best_elem != nullptr) {
    const StateId state = best_elem->key;
    const Token* token = best_elem->value;
    // Shifts costs so that the best token of the frame counts as 0. Totals stay small over long
    // input and keep their float precision.
    cost_offset = -token->total_cost;
    for (fst::ArcIterator<FST> aiter(*graph_, state); !aiter.Done();
         aiter.Next()) {
      const Arc& arc = aiter.Value();
      if (arc.ilabel == 0) continue;
      const float w = arc.weight.Value() + cost_offset -
                      decodable->LogLikelihood(frame, arc.ilabel) +
                      token->total_cost;
      if (w + adaptive_beam < next_cutoff) next_cutoff = w + adaptive_beam;
    }
  }
  frame_offsets_.resize(frame + 1, 0.0f);
  // Kept because the offset is part of each emitting link's acoustic cost; GetRawLattice takes it
  // out again.
  frame_offsets_[frame] = cost_offset;
  // Label 0 marks epsilon arcs, which are skipped below, so 0 can stand for no undefined score.
  int32_t undefined_label = 0;

  for (Elem* e = final_toks; e != nullptr;) {
    const StateId state = e->key;
    Token* token = e->value;
    if (token->total_cost <= cur_cutoff) {
      for (fst::ArcIterator<FST> aiter(*graph_, state); !aiter.Done();
           aiter.Next()) {
        const Arc& arc = aiter.Value();
        if (arc.ilabel == 0) continue;
        const float acoustic =
            cost_offset - decodable->LogLikelihood(frame, arc.ilabel);
        float graph = arc.weight.Value();
        // PruneForwardLinks adds the terms in the same order. Without a context bonus, the link
        // that set the destination's cost therefore comes out at a difference of exactly 0, free
        // of rounding.
        const float total = (token->total_cost + acoustic) + graph;
        if (!(total < next_cutoff)) {
          // No token takes an undefined cost: NaN comes from a score that
          // is no log-likelihood (a network that gives NaN).
          if (std::isnan(total) && undefined_label == 0) {
            undefined_label = arc.ilabel;
          }
          continue;
        }
        // The cutoff tightens as better paths turn up. Tokens made earlier under a looser cutoff
        // stay for now and are filtered by the next frame's GetCutoff.
        if (total + adaptive_beam < next_cutoff) {
          next_cutoff = total + adaptive_beam;
        }
        Elem* dest = FindOrAddToken(arc.nextstate, frame + 1, total, token,
                                    nullptr);
        float bonus;
        bool phrase_start, phrase_end;
        ContextStep(token, arc, dest->value, &graph, &bonus, &phrase_start,
                    &phrase_end);
        // The link is stored even when the destination already had a better path: these
        // alternatives are what makes the result a lattice.
        token->links = link_pool_.New(dest->value, arc.ilabel, arc.olabel,
                                      graph, acoustic, phrase_start,
                                      phrase_end, bonus, token->links);
      }
    }
    // Release overwrites next, so it is read first.
    Elem* next = e->next;
    token_hash_.Release(e);
    e = next;
  }
  // Waits for the end of the loop, so that the detached elements have been released and the tokens
  // made from valid scores are removed as well.
  if (undefined_label != 0) EndOnUndefinedScore(frame, undefined_label);
  return next_cutoff;
}

template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::EndOnUndefinedScore(int32_t frame,
                                                              int32_t label) {
  // Scores that are not numbers leave no result to trust: the utterance
  // ends here with none. The new frame keeps no token, and the links into
  // it go, so every earlier token is pruned as one without a way on.
  KALDI_WARN << "The acoustic model's score of transition id " << label
             << " on frame " << frame
             << " is not a number: the utterance ends without a result";
  // These elements point at the tokens deleted below.
  DeleteElems(token_hash_.DetachList());
  // Also removes the epsilon links inside the old frame, so its tokens have no links left and get
  // an infinite margin when pruned.
  for (Token* t = frames_[frame].tokens; t != nullptr; t = t->next) {
    DeleteForwardLinks(t);
  }
  // ProcessNonemitting has not yet run on the new frame, so these tokens have no links to free.
  for (Token* t = frames_[frame + 1].tokens; t != nullptr;) {
    Token* next = t->next;
    token_pool_.Delete(t);
    --num_tokens_;
    t = next;
  }
  frames_[frame + 1].tokens = nullptr;
  no_token_warned_ = true;
}

// Follows epsilon arcs among the tokens of the newest frame, without consuming input, until no
// cost below the cutoff improves. The graph must have no epsilon cycle of negative cost, or the
// costs would keep improving.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::ProcessNonemitting(float cutoff) {
  // The index of the frame just consumed, so -1 when called from InitDecoding; frame + 1 is the
  // newest entry.
  const int32_t frame = static_cast<int32_t>(frames_.size()) - 2;
  if (token_hash_.ListHead() == nullptr && !no_token_warned_) {
    KALDI_WARN << "Error, no surviving tokens: frame is " << frame;
    no_token_warned_ = true;
  }
  epsilon_queue_.clear();
  for (Elem* e = token_hash_.ListHead(); e != nullptr; e = e->next) {
    if (graph_->NumInputEpsilons(e->key) != 0) epsilon_queue_.push_back(e);
  }
  while (!epsilon_queue_.empty()) {
    Elem* e = epsilon_queue_.back();
    epsilon_queue_.pop_back();
    const StateId state = e->key;
    Token* token = e->value;
    const float cur_cost = token->total_cost;
    if (cur_cost >= cutoff) continue;
    // A token whose cost improved comes here again, and its links from the earlier visit would be
    // duplicates with stale targets. Tokens of the newest frame have only epsilon links so far, so
    // nothing else is lost.
    DeleteForwardLinks(token);
    for (fst::ArcIterator<FST> aiter(*graph_, state); !aiter.Done();
         aiter.Next()) {
      const Arc& arc = aiter.Value();
      if (arc.ilabel != 0) continue;
      float graph = arc.weight.Value();
      const float total = cur_cost + graph;
      if (!(total < cutoff)) continue;
      bool changed = false;
      Elem* dest =
          FindOrAddToken(arc.nextstate, frame + 1, total, token, &changed);
      float bonus;
      bool phrase_start, phrase_end;
      ContextStep(token, arc, dest->value, &graph, &bonus, &phrase_start,
                  &phrase_end);
      // Input label 0 and acoustic cost 0 mark the link as staying within the frame, and
      // GetRawLattice removes no offset from it.
      token->links =
          link_pool_.New(dest->value, 0, arc.olabel, graph, 0.0f,
                         phrase_start, phrase_end, bonus, token->links);
      // An unimproved destination has nothing new to pass on; skipping it is what lets the queue
      // run dry.
      if (changed && graph_->NumInputEpsilons(arc.nextstate) != 0) {
        epsilon_queue_.push_back(dest);
      }
    }
  }
}

// Prunes during decoding, walking backward because a token's margin depends on those after it.
// Pending flags confine the work to frames where something changed. The newest frame keeps its
// tokens: the hash table still points at them and their futures are unknown.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::PruneActiveTokens(float delta) {
  const int32_t n = NumFramesDecoded();
  const int32_t before = num_tokens_;
  for (int32_t f = n - 1; f >= 0; --f) {
    if (frames_[f].prune_links_pending) {
      bool margins_changed = false, links_pruned = false;
      PruneForwardLinks(f, &margins_changed, &links_pruned, delta);
      // Links of the frame before lead to these tokens, so their margins have to be computed
      // again.
      if (margins_changed && f > 0) frames_[f - 1].prune_links_pending = true;
      if (links_pruned) frames_[f].prune_tokens_pending = true;
      frames_[f].prune_links_pending = false;
    }
    // Tokens of f + 1 go only after the links of f were pruned, since those links may lead to
    // them. Frame 0 is not reached here; FinalizeDecoding prunes its tokens.
    if (f + 1 < n && frames_[f + 1].prune_tokens_pending) {
      PruneTokensForFrame(f + 1);
      frames_[f + 1].prune_tokens_pending = false;
    }
  }
  KALDI_VLOG(4) << "PruneActiveTokens: pruned tokens from " << before
                << " to " << num_tokens_;
}

template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::PruneForwardLinks(
    int32_t frame, bool* margins_changed, bool* links_pruned, float delta) {
  *margins_changed = false;
  *links_pruned = false;
  if (frames_[frame].tokens == nullptr && !no_token_warned_) {
    KALDI_WARN << "No tokens alive [doing pruning].. warning first "
                  "time only for each utterance\n";
    no_token_warned_ = true;
  }
  // Margins settle as shortest distances over the frame's links, one more
  // token per pass at least; the bound, the frame's token count (counted in
  // the first pass) plus one, keeps costs that never settle (NaN,
  // infinities) from passing without end.
  int32_t max_passes = std::numeric_limits<int32_t>::max();
  // Epsilon links lead to tokens of the same frame, whose margins may still change after they were
  // read, so passes repeat until no margin moves by more than delta.
  bool changed = true;
  for (int32_t passes = 0; changed && passes < max_passes; ++passes) {
    changed = false;
    int32_t tokens = 0;
    for (Token* t = frames_[frame].tokens; t != nullptr;
         t = t->next, ++tokens) {
      float margin = kInfinity;
      ForwardLinkT* prev = nullptr;
      for (ForwardLinkT* l = t->links; l != nullptr;) {
        Token* d = l->next_token;
        // A link's margin tells how much worse the best path through it is than the best path
        // overall. Token cost 10, acoustic 2, graph 1, destination cost 12 and margin 0.5 give
        // 1.5, which a lattice beam of 1 would cut.
        float lm = (((t->total_cost + l->acoustic_cost) + l->graph_cost) -
                    d->total_cost) +
                   d->margin;
        // A context phrase's return arc takes a bonus back; pruning does not
        // count that against the link.
        if (l->context_bonus < 0.0f) lm = lm + l->context_bonus;
        ForwardLinkT* next = l->next;
        // A NaN margin is pruned with the links beyond the beam.
        if (!(lm <= options_.lattice_beam)) {
          DeleteLink(t, prev, l);
          *links_pruned = true;
        } else {
          // The token takes its best link's margin and stays at infinity without links. Rounding
          // or a context bonus can push a link below 0, hence the floor.
          margin = std::min(margin, std::max(lm, 0.0f));
          prev = l;
        }
        l = next;
      }
      // A change to or from infinity exceeds delta. Infinity on both sides gives NaN, which
      // compares as unchanged.
      if (std::fabs(static_cast<double>(margin) -
                    static_cast<double>(t->margin)) > delta) {
        changed = true;
      }
      t->margin = margin;
    }
    if (changed) *margins_changed = true;
    if (passes == 0) max_passes = tokens + 1;
  }
  if (changed) DropLinksToPrunedTokens(frame);
}

// Unlinks and frees one link. prev is its predecessor in the token's list, or null when the link
// is the head.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::DeleteLink(Token* token,
                                                     ForwardLinkT* prev,
                                                     ForwardLinkT* link) {
  if (prev != nullptr) {
    prev->next = link->next;
  } else {
    token->links = link->next;
  }
  link_pool_.Delete(link);
}

template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::DropLinksToPrunedTokens(
    int32_t frame) {
  KALDI_WARN << "Lattice pruning of frame " << frame
             << " did not settle; links to pruned tokens are dropped";
  for (Token* t = frames_[frame].tokens; t != nullptr; t = t->next) {
    ForwardLinkT* prev = nullptr;
    for (ForwardLinkT* l = t->links; l != nullptr;) {
      ForwardLinkT* next = l->next;
      // PruneTokensForFrame would free a destination with infinite margin and leave this link
      // dangling. The negated test catches NaN too.
      if (!(l->next_token->margin < kInfinity)) {
        DeleteLink(t, prev, l);
      } else {
        prev = l;
      }
      l = next;
    }
  }
}

// Frees the tokens whose margin is infinite. Links leading to them must be gone first, so the
// previous frame's links are pruned before this runs. Such tokens kept no links of their own,
// because a kept link gives a finite margin.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::PruneTokensForFrame(int32_t frame) {
  // A reference, so that removing the first token updates the frame's list.
  Token*& head = frames_[frame].tokens;
  if (head == nullptr) KALDI_WARN << "No tokens alive [doing pruning]";
  Token* prev = nullptr;
  for (Token* t = head; t != nullptr;) {
    Token* next = t->next;
    if (t->margin == kInfinity) {
      if (prev != nullptr) {
        prev->next = next;
      } else {
        head = next;
      }
      token_pool_.Delete(t);
      --num_tokens_;
    } else {
      prev = t;
    }
    t = next;
  }
}

// Compares the best cost with and without final weights, for the outputs that are not null. It
// finds graph states through the hash table, so it must run before FinalizeDecoding empties that.
// Token A with cost 10 and final weight 2 and a non-final token B with cost 9 give 12 - 9 = 3.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::ComputeFinalCosts(
    std::unordered_map<Token*, float>* final_costs, float* final_relative_cost,
    float* final_best_cost) const {
  if (final_costs != nullptr) final_costs->clear();
  float best = kInfinity, best_with_final = kInfinity;
  for (const Elem* e = token_hash_.ListHead(); e != nullptr; e = e->next) {
    Token* token = e->value;
    const float final_cost = graph_->Final(e->key).Value();
    const float cost = token->total_cost;
    const float cost_with_final = cost + final_cost;
    best = std::min(best, cost);
    best_with_final = std::min(best_with_final, cost_with_final);
    // An infinite final weight means the state is not final. An empty map therefore tells callers
    // that no final state was reached.
    if (final_costs != nullptr && final_cost != kInfinity) {
      (*final_costs)[token] = final_cost;
    }
  }
  if (final_relative_cost != nullptr) {
    // Infinity less infinity would be NaN.
    if (best == kInfinity && best_with_final == kInfinity) {
      *final_relative_cost = kInfinity;
    } else {
      *final_relative_cost = best_with_final - best;
    }
  }
  // Falls back to the plain best cost when no final state was reached, matching the final cost of
  // 0 that PruneForwardLinksFinal then uses.
  if (final_best_cost != nullptr) {
    *final_best_cost = best_with_final != kInfinity ? best_with_final : best;
  }
}

// Prunes the whole utterance with final costs, from the last frame backward and with delta 0, so
// the margins settle exactly. It empties the hash table, so further decoding needs InitDecoding
// first.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::FinalizeDecoding() {
  const int32_t n = NumFramesDecoded();
  const int32_t before = num_tokens_;
  PruneForwardLinksFinal();
  for (int32_t f = n - 1; f >= 0; --f) {
    bool margins_changed, links_pruned;
    PruneForwardLinks(f, &margins_changed, &links_pruned, 0.0f);
    // The links of f that led to pruned tokens of f + 1 are gone by now.
    PruneTokensForFrame(f + 1);
  }
  PruneTokensForFrame(0);
  KALDI_VLOG(4) << "pruned tokens from " << before << " to " << num_tokens_;
}

namespace {

// Equality within a relative tolerance; equal values (infinities included)
// are equal, an infinite or undefined difference is not.
bool ApproxEqualMargins(float a, float b) {
  if (a == b) return true;
  const float d = std::fabs(a - b);
  if (std::isinf(d) || std::isnan(d)) return false;
  // Margins 10 and 10.0001 differ by 0.0001, within the tolerance of about 0.0002, and count as
  // equal.
  return d <= 0.00001f * (std::fabs(a) + std::fabs(b));
}

}  // namespace

// Sets the margins of the last frame, where a path may end at a token itself instead of going on.
// Only epsilon links exist here, and the other frames build on these margins.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::PruneForwardLinksFinal() {
  const int32_t frame = NumFramesDecoded();
  if (frames_[frame].tokens == nullptr) {
    KALDI_WARN << "No tokens alive at end of file";
  }
  // Has to come before DetachList, as the final weights are looked up through the table. The
  // results are stored for later calls.
  ComputeFinalCosts(&final_cost_map_, &relative_final_cost_,
                    &best_final_cost_);
  finalized_ = true;
  DeleteElems(token_hash_.DetachList());

  // Bounded as in PruneForwardLinks.
  int32_t max_passes = std::numeric_limits<int32_t>::max();
  bool changed = true;
  for (int32_t passes = 0; changed && passes < max_passes; ++passes) {
    changed = false;
    int32_t tokens = 0;
    for (Token* t = frames_[frame].tokens; t != nullptr;
         t = t->next, ++tokens) {
      float final_cost;
      // When no final state was reached, the utterance may end at any token at no extra cost;
      // otherwise a non-final token can survive only through an epsilon link.
      if (final_cost_map_.empty()) {
        final_cost = 0.0f;
      } else {
        auto it = final_cost_map_.find(t);
        final_cost = it != final_cost_map_.end() ? it->second : kInfinity;
      }
      // Starts from the cost of ending here: total 20, final weight 1.5 and a best final cost of
      // 20 give 1.5. Links can only lower it.
      float margin = (final_cost + t->total_cost) - best_final_cost_;
      ForwardLinkT* prev = nullptr;
      for (ForwardLinkT* l = t->links; l != nullptr;) {
        Token* d = l->next_token;
        const float lm =
            (((t->total_cost + l->acoustic_cost) + l->graph_cost) -
             d->total_cost) +
            d->margin;
        ForwardLinkT* next = l->next;
        if (!(lm <= options_.lattice_beam)) {
          DeleteLink(t, prev, l);
        } else {
          margin = std::min(margin, std::max(lm, 0.0f));
          prev = l;
        }
        l = next;
      }
      // NaN (a NaN cost, or -infinity less -infinity) is pruned too.
      if (!(margin <= options_.lattice_beam)) margin = kInfinity;
      if (!ApproxEqualMargins(t->margin, margin)) changed = true;
      t->margin = margin;
    }
    if (passes == 0) max_passes = tokens + 1;
  }
  if (changed) DropLinksToPrunedTokens(frame);
}

template <typename FST, typename Token>
float LatticeFasterDecoderTpl<FST, Token>::FinalRelativeCost() const {
  // The table is empty after finalizing, and computing again would give infinity.
  if (finalized_) return relative_final_cost_;
  float relative_cost;
  ComputeFinalCosts(nullptr, &relative_cost, nullptr);
  return relative_cost;
}

template <typename FST, typename Token>
bool LatticeFasterDecoderTpl<FST, Token>::ReachedFinal() const {
  // Infinity means that no live token sits in a final state.
  return FinalRelativeCost() != kInfinity;
}

// Orders one frame's tokens so that epsilon links lead forward. Tokens that stand too early move
// behind the last position. With A at 1 linking to B at 0, B moves to 2 and sorted becomes null,
// A, B; callers skip the null gaps.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::TopSortTokens(
    Token* list, std::vector<Token*>* sorted) {
  std::unordered_map<Token*, int32_t> positions;
  int32_t count = 0;
  for (Token* t = list; t != nullptr; t = t->next) ++count;
  int32_t next_position = count;
  // The list runs from newest to oldest, so counting down gives the oldest token position 0. On
  // frame 0 that is the start token, unless an epsilon link leads back to it.
  for (Token* t = list; t != nullptr; t = t->next) positions[t] = --count;

  std::unordered_set<Token*> reprocess;
  // Moves the epsilon successors of `token` that stand before it behind
  // every position given so far.
  auto move_successors = [&](Token* token, int32_t position) {
    for (ForwardLinkT* l = token->links; l != nullptr; l = l->next) {
      // Links with an input label lead to the next frame, which is ordered separately.
      if (l->ilabel != 0) continue;
      auto it = positions.find(l->next_token);
      if (it != positions.end() && it->second < position) {
        it->second = next_position++;
        reprocess.insert(l->next_token);
      }
    }
  };
  for (auto& entry : positions) {
    move_successors(entry.first, entry.second);
    // A token moved before its turn has now been visited with its new position and needs no second
    // look.
    reprocess.erase(entry.first);
  }
  // Tokens on an epsilon cycle have no valid order and would be moved forever; the bound ends
  // that.
  const size_t kMaxLoop = 1000000;
  for (size_t loop = 0; !reprocess.empty() && loop < kMaxLoop; ++loop) {
    const std::vector<Token*> tokens(reprocess.begin(), reprocess.end());
    reprocess.clear();
    for (Token* t : tokens) move_successors(t, positions[t]);
  }
  sorted->assign(next_position, nullptr);
  for (const auto& entry : positions) (*sorted)[entry.second] = entry.first;
}

// Builds the state-level lattice in two passes, first a state for each token, then the arcs,
// because links may lead to states of the next frame. Words are on the output side.
template <typename FST, typename Token>
bool LatticeFasterDecoderTpl<FST, Token>::GetRawLattice(
    Lattice* ofst, bool use_final_probs) const {
  // Finalizing pruned the tokens with their final costs, so a lattice that ignores those costs can
  // no longer be had.
  if (finalized_ && !use_final_probs) {
    KALDI_ERR << "You cannot call FinalizeDecoding() and then call "
              << "GetRawLattice() with use_final_probs == false";
  }
  std::unordered_map<Token*, float> local_final_costs;
  if (!finalized_ && use_final_probs) {
    ComputeFinalCosts(&local_final_costs, nullptr, nullptr);
  }
  const std::unordered_map<Token*, float>& final_costs =
      finalized_ ? final_cost_map_ : local_final_costs;

  ofst->DeleteStates();
  const int32_t num_frames = static_cast<int32_t>(frames_.size()) - 1;
  const size_t buckets = static_cast<size_t>(num_tokens_ / 2 + 3);
  std::unordered_map<Token*, int> token_states(buckets);
  for (int32_t f = 0; f <= num_frames; ++f) {
    if (frames_[f].tokens == nullptr) {
      KALDI_WARN << "GetRawLattice: no tokens active on frame " << f
                 << ": not producing lattice.\n";
      // ofst may already hold states here, but it has no start state yet.
      return false;
    }
    std::vector<Token*> sorted;
    TopSortTokens(frames_[f].tokens, &sorted);
    for (Token* t : sorted) {
      if (t != nullptr) token_states[t] = ofst->AddState();
    }
  }
  // The first state added belongs to the first sorted token of frame 0.
  ofst->SetStart(0);
  KALDI_VLOG(4) << "init:" << buckets << " buckets:"
                << token_states.bucket_count()
                << " load:" << token_states.load_factor()
                << " max:" << token_states.max_load_factor();

  for (int32_t f = 0; f <= num_frames; ++f) {
    for (Token* t = frames_[f].tokens; t != nullptr; t = t->next) {
      const int state = token_states[t];
      for (ForwardLinkT* l = t->links; l != nullptr; l = l->next) {
        const auto dest = token_states.find(l->next_token);
        if (dest == token_states.end()) {
          KALDI_ERR << "GetRawLattice: a link of frame " << f
                    << " leads to a token that is not in the lattice";
        }
        // Undoes the shift from ProcessEmitting. Offset -500 and log-likelihood -3 were stored as
        // -497, and -497 + 500 gives back the acoustic cost 3.
        const float offset = l->ilabel != 0 ? frame_offsets_[f] : 0.0f;
        int from = state, to = dest->second;
        // Phrase tags become free arcs on extra states around the link: start tag, the link
        // itself, end tag. Both can apply to one link.
        if (l->phrase_start) {
          const int mark = ofst->AddState();
          ofst->AddArc(from, LatticeArc(0, context_graph_->start_tag_,
                                        LatticeWeight::One(), mark));
          from = mark;
        }
        if (l->phrase_end) {
          const int mark = ofst->AddState();
          ofst->AddArc(mark, LatticeArc(0, context_graph_->end_tag_,
                                        LatticeWeight::One(), dest->second));
          to = mark;
        }
        ofst->AddArc(from, LatticeArc(l->ilabel, l->olabel,
                                      LatticeWeight(l->graph_cost,
                                                    l->acoustic_cost - offset),
                                      to));
      }
      if (f == num_frames) {
        // Final costs apply only if a final state was reached; otherwise each token of the last
        // frame may end the path at no cost.
        if (use_final_probs && !final_costs.empty()) {
          const auto it = final_costs.find(t);
          if (it != final_costs.end()) {
            ofst->SetFinal(state, LatticeWeight(it->second, 0.0f));
          }
        } else {
          ofst->SetFinal(state, LatticeWeight::One());
        }
      }
    }
  }
  // The tag states were numbered after the token states, so the order has to be restored.
  fst::TopSort(ofst);
  return ofst->NumStates() > 0;
}

// Reduces the raw lattice to a compact one that keeps the best alignment for each word sequence
// within the lattice beam. False means that nothing was left.
template <typename FST, typename Token>
bool LatticeFasterDecoderTpl<FST, Token>::GetLattice(
    CompactLattice* ofst, bool use_final_probs) const {
  Lattice raw;
  GetRawLattice(&raw, use_final_probs);
  fst::Invert(&raw);  // words on the input side
  fst::ArcSort(&raw, fst::ILabelCompare<LatticeArc>());
  fst::DeterminizeLatticePrunedOptions options;
  options.delta = 0.0009765625f;
  options.max_mem = options_.determinize_options.max_mem;
  options.max_loop = -1;
  options.max_states = -1;
  options.max_arcs = -1;
  options.retry_cutoff = 0.5f;
  options.timeout = -1.0f;
  fst::DeterminizeLatticePruned(raw, options_.lattice_beam, ofst, options);
  raw.DeleteStates();
  // Drops states that lie on no complete path, so an unusable lattice becomes empty and the state
  // count can serve as the answer.
  fst::Connect(ofst);
  return ofst->NumStates() > 0;
}

// Finds the single cheapest path, graph and acoustic costs summed. Each call builds the full raw
// lattice first, so its cost grows with the utterance.
template <typename FST, typename Token>
bool LatticeFasterDecoderTpl<FST, Token>::GetBestPath(
    Lattice* olat, bool use_final_probs) const {
  Lattice raw;
  GetRawLattice(&raw, use_final_probs);
  fst::ShortestPath(raw, olat);
  return olat->NumStates() > 0;
}

template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::DeleteForwardLinks(Token* token) {
  for (ForwardLinkT* l = token->links; l != nullptr;) {
    ForwardLinkT* next = l->next;
    link_pool_.Delete(l);
    l = next;
  }
  // ProcessNonemitting goes on adding links to the same token, so no freed link may stay
  // reachable.
  token->links = nullptr;
}

// Releases hash elements only. The tokens they point at belong to the lists in frames_.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::DeleteElems(Elem* list) {
  for (Elem* e = list; e != nullptr;) {
    Elem* next = e->next;
    token_hash_.Release(e);
    e = next;
  }
}

// Frees all tokens and links. The hash table has to be detached beforehand, since its elements
// point at these tokens.
template <typename FST, typename Token>
void LatticeFasterDecoderTpl<FST, Token>::ClearActiveTokens() {
  for (TokenList& list : frames_) {
    for (Token* t = list.tokens; t != nullptr;) {
      DeleteForwardLinks(t);
      Token* next = t->next;
      token_pool_.Delete(t);
      --num_tokens_;
      t = next;
    }
  }
  frames_.clear();
}

// The member templates are defined in this source file, so a new graph or token type needs its own
// instantiation here to link.
template class LatticeFasterDecoderTpl<fst::Fst<fst::StdArc>,
                                       decoder::StdToken>;
template class LatticeFasterDecoderTpl<fst::VectorFst<fst::StdArc>,
                                       decoder::StdToken>;
template class LatticeFasterDecoderTpl<fst::ConstFst<fst::StdArc>,
                                       decoder::StdToken>;
template class LatticeFasterDecoderTpl<fst::Fst<fst::StdArc>,
                                       decoder::BackpointerToken>;
template class LatticeFasterDecoderTpl<fst::VectorFst<fst::StdArc>,
                                       decoder::BackpointerToken>;
template class LatticeFasterDecoderTpl<fst::ConstFst<fst::StdArc>,
                                       decoder::BackpointerToken>;

}  // namespace kaldi
