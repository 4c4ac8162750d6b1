#include "engine/lattice/lattice.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <unordered_set>

#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "engine/decoder/dcd_search_state.h"
#include "engine/rescorer/lm_rescorer_wrapper.h"


namespace zelvar {
namespace dcd {
namespace {

constexpr int64_t kHashComputed = int64_t{1} << 32;

// Brings the fields of a token that an extension reads (costs, context
// run, history, predecessor) towards the cache.
void PrefetchToken(const RescoringToken* token) {
  const char* bytes = reinterpret_cast<const char*>(token);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + offsetof(RescoringToken, prev_));
}

bool InClassSlot(const RescoringHistoryT<4>& history) {
  return history.Slot(0) == kClassMark;
}

// The history with the class mark in front, unless it is there already.
RescoringHistoryT<4> Open(const RescoringHistoryT<4>& history) {
  return InClassSlot(history) ? history : history.Shifted(kClassMark);
}

}  // namespace

uint32_t PathHash(RescoringToken* token) {
  if (token->path_hash_ != 0) return static_cast<uint32_t>(token->path_hash_);
  // Walk up to the first token with a cached hash (or the chain's start),
  // then compute down, caching every hash on the way.
  static thread_local std::vector<RescoringToken*> chain;
  chain.clear();
  RescoringToken* t = token;
  while (t != nullptr && t->path_hash_ == 0) {
    chain.push_back(t);
    t = t->prev_;
  }
  uint32_t hash = t == nullptr ? 0 : static_cast<uint32_t>(t->path_hash_);
  for (size_t i = chain.size(); i-- > 0;) {
    RescoringToken* link = chain[i];
    hash = link->prev_ == nullptr
               ? link->word_
               : (hash % 65536u) * kPathHashMultiplier + link->word_;
    link->path_hash_ = kHashComputed | hash;
  }
  return hash;
}

namespace {

// A token for the arc addition: the back of the pool first, else new from
// the token list's storage; listed as used.
RescoringToken* TakeToken(UsedList<RescoringToken>* used_tokens,
                          std::vector<RescoringToken*>* token_pool) {
  RescoringToken* t;
  if (!token_pool->empty()) {
    t = token_pool->back();
    token_pool->pop_back();
  } else {
    t = used_tokens->New();
  }
  PushBackToUsedList(used_tokens, t);
  return t;
}

// The token of a pending entry of a state of frame `frame`; a linked
// predecessor is made first.
RescoringToken* MakeToken(const PendingToken& p, int32_t frame,
                          UsedList<RescoringToken>* used_tokens,
                          std::vector<RescoringToken*>* token_pool) {
  RescoringToken* prev =
      p.link != nullptr
          ? p.link->EntryToken(p.link_slot, used_tokens, token_pool)
          : p.prev;
  RescoringToken* t = TakeToken(used_tokens, token_pool);
  t->total_cost_ = p.total_cost;
  t->am_cost_ = p.am_cost;
  t->lm_cost_ = p.lm_cost;
  t->time_ = p.no_frame ? kNoFrame : frame;
  t->word_ = p.word;
  t->gc_mark_ = false;
  t->context_run_ = p.context_run;
  t->history_ = p.history;
  t->prev_ = prev;
  t->path_hash_ = 0;
  return t;
}

// Starts loading the pooled tokens that the next `count` TakeToken calls
// will write.
void PrefetchPooled(const std::vector<RescoringToken*>& token_pool,
                    size_t count) {
  for (size_t i = 0, pooled = token_pool.size(); i < count && i < pooled; ++i) {
    __builtin_prefetch(token_pool[pooled - 1 - i], 1);
  }
}

// The path key of a token extending `prev` by `word` (the low 16 bits of
// its path hash), without making the token.
uint16_t ExtensionKey(RescoringToken* prev, uint16_t word) {
  if (prev == nullptr) return word;
  return static_cast<uint16_t>((PathHash(prev) % 65536u) * kPathHashMultiplier +
                               word);
}

}  // namespace

PendingBlocks::PendingBlocks(size_t block_size)
    : block_size_(std::max<size_t>(block_size, 1)) {}

PendingToken* PendingBlocks::Take() {
  if (free_.empty()) {
    const size_t block_bytes = sizeof(PendingToken) * block_size_;
    const size_t per_chunk = std::max<size_t>(kChunkBytes / block_bytes, 1);
    const size_t bytes =
        (per_chunk * block_bytes + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
    void* chunk = AllocateHugeChunk(bytes);
    chunks_.push_back(chunk);
    // Room for every block made: Give, on the paths that free states (also
    // in destructors), then never allocates.
    free_.reserve(num_blocks_ + per_chunk);
    // Lent from the chunk's start on.
    auto* blocks = static_cast<PendingToken*>(chunk);
    for (size_t i = per_chunk; i-- > 0;) free_.push_back(blocks + i * block_size_);
    num_blocks_ += per_chunk;
  }
  PendingToken* block = free_.back();
  free_.pop_back();
  return block;
}

PendingBlocks::~PendingBlocks() {
  for (void* chunk : chunks_) std::free(chunk);
}

void PendingBlocks::Give(PendingToken* block) { free_.push_back(block); }

void PendingBlocks::Release() {
  if (free_.size() != num_blocks_) return;
  for (void* chunk : chunks_) std::free(chunk);
  chunks_.clear();
  free_.clear();
  num_blocks_ = 0;
}

void LatticeState::DropPendingTokens(PendingBlocks* blocks) {
  if (pending_ != nullptr) blocks->Give(pending_);
  pending_ = nullptr;
  num_pending_ = 0;
  source_ = nullptr;
  num_source_ = 0;
}

PendingToken LatticeState::FromSource(RescoringToken* p) const {
  // As the arc addition extends p over a wordless arc.
  const float x = InClassSlot(p->history_) ? source_g_ : 0.0f;
  return PendingToken{p, p->total_cost_ + source_am_ + x,
                      p->am_cost_ + source_am_, p->lm_cost_ + x,
                      p->context_run_, p->history_, 0, source_no_frame_,
                      nullptr, nullptr, 0};
}

PendingToken LatticeState::FromSourceEntry(size_t slot) const {
  // As FromSource, for the (not yet made) token of the source's entry.
  const PendingToken& p = source_->pending_[slot];
  const float x = InClassSlot(p.history) ? source_g_ : 0.0f;
  return PendingToken{nullptr, p.total_cost + source_am_ + x,
                      p.am_cost + source_am_, p.lm_cost + x,
                      p.context_run, p.history, 0, source_no_frame_,
                      nullptr, source_, static_cast<uint16_t>(slot)};
}

void LatticeState::MakeFromSource(UsedList<RescoringToken>* used_tokens,
                                  std::vector<RescoringToken*>* token_pool) {
  const LatticeState& source = *source_;
  const size_t n = source.tokens_.size;
  PrefetchPooled(*token_pool, n);
  if (tokens_.capacity < n) tokens_.growToN(n);
  for (size_t i = 0; i < n; ++i) {
    tokens_.push_back(MakeToken(FromSource(source.tokens_[i]), frame_,
                                used_tokens, token_pool));
  }
  source_ = nullptr;
  num_source_ = 0;
}

void LatticeState::ExpandSource(PendingBlocks* blocks) {
  // The chain of referenced lists, expanded from its far end on; without
  // recursion, as a chain may be long.
  static thread_local std::vector<LatticeState*> chain;
  chain.clear();
  for (LatticeState* s = this; s->source_ != nullptr; s = s->source_) {
    chain.push_back(s);
  }
  for (size_t c = chain.size(); c-- > 0;) chain[c]->ExpandOneSource(blocks);
}

void LatticeState::ExpandOneSource(PendingBlocks* blocks) {
  const LatticeState& source = *source_;
  // The source, of an earlier frame, keeps its list: pending entries are
  // linked, made tokens referred to.
  const bool linked = source.num_pending_ > 0;
  const size_t n = linked ? source.num_pending_ : source.tokens_.size;
  if (n > 0 && pending_ == nullptr) pending_ = blocks->Take();
  for (size_t i = 0; i < n; ++i) {
    pending_[i] = linked ? FromSourceEntry(i) : FromSource(source.tokens_[i]);
  }
  num_pending_ = static_cast<uint16_t>(n);
  source_ = nullptr;
  num_source_ = 0;
}

void LatticeState::MakePendingTokens(UsedList<RescoringToken>* used_tokens,
                                     std::vector<RescoringToken*>* token_pool,
                                     PendingBlocks* blocks) {
  if (source_ != nullptr) {
    // The chain of referenced lists, made from its far end (a list of its
    // own) on; without recursion, as a chain may be long.
    static thread_local std::vector<LatticeState*> chain;
    chain.clear();
    for (LatticeState* s = this; s->source_ != nullptr; s = s->source_) {
      chain.push_back(s);
    }
    chain.back()->source_->MakePendingTokens(used_tokens, token_pool, blocks);
    for (size_t i = chain.size(); i-- > 0;) {
      chain[i]->MakeFromSource(used_tokens, token_pool);
    }
    return;
  }
  const size_t n = num_pending_;
  if (n > 0) {
    PrefetchPooled(*token_pool, n);
    if (tokens_.capacity < tokens_.size + n) tokens_.growToN(tokens_.size + n);
  }
  for (const PendingToken* it = pending_begin(); it != pending_end(); ++it) {
    tokens_.push_back(it->made != nullptr
                          ? it->made
                          : MakeToken(*it, frame_, used_tokens, token_pool));
  }
  num_pending_ = 0;
  if (blocks != nullptr) DropPendingTokens(blocks);
}

RescoringToken* LatticeState::EntryToken(
    size_t slot, UsedList<RescoringToken>* used_tokens,
    std::vector<RescoringToken*>* token_pool) {
  // Down the links to the first entry whose predecessor is known (a made
  // token, or an entry with its predecessor given), then the entries on
  // the way are made from there back up; without recursion, as a chain of
  // links may be long.
  struct Link {
    PendingToken* entry;
    int32_t frame;
  };
  static thread_local std::vector<Link> chain;
  chain.clear();
  LatticeState* s = this;
  size_t i = slot;
  RescoringToken* below = nullptr;
  for (;;) {
    if (s->num_pending_ == 0) {  // a made list
      below = s->tokens_[i];
      break;
    }
    PendingToken& entry = s->pending_[i];
    if (entry.made != nullptr) {
      below = entry.made;
      break;
    }
    chain.push_back({&entry, s->frame_});
    if (entry.link == nullptr) {
      below = entry.prev;
      break;
    }
    s = entry.link;
    i = entry.link_slot;
  }
  for (size_t c = chain.size(); c-- > 0;) {
    PendingToken& entry = *chain[c].entry;
    entry.prev = below;
    entry.link = nullptr;
    entry.made = MakeToken(entry, chain[c].frame, used_tokens, token_pool);
    below = entry.made;
  }
  return below;
}

void LatticeState::MarkPendingTokens() {
  for (const PendingToken* p = pending_begin(); p != pending_end(); ++p) {
    RescoringToken* first = p->made != nullptr ? p->made : p->prev;
    for (RescoringToken* t = first; t != nullptr && !t->gc_mark_; t = t->prev_) {
      t->gc_mark_ = true;
    }
  }
}

template <class Arc>
std::pair<float, float> LatticeState::AddArc(
    LatticeState* prev, LMRescorerWrapper* rescorer, float cost,
    const Arc& arc, float, const SearchOptions& options,
    const std::map<uint16_t, uint16_t>& word_map,
    UsedList<RescoringToken>* used_tokens,
    std::vector<RescoringToken*>* token_pool) {
  return Add(prev, rescorer, cost, arc, options, word_map, used_tokens,
             token_pool, nullptr);
}

template <class Arc>
std::pair<float, float> LatticeState::DeferArc(
    LatticeState* prev, LMRescorerWrapper* rescorer, float cost,
    const Arc& arc, float, const SearchOptions& options,
    const std::map<uint16_t, uint16_t>& word_map,
    UsedList<RescoringToken>* used_tokens,
    std::vector<RescoringToken*>* token_pool, PendingBlocks* blocks) {
  return Add(prev, rescorer, cost, arc, options, word_map, used_tokens,
             token_pool, blocks);
}

template <class Arc>
std::pair<float, float> LatticeState::Add(
    LatticeState* prev, LMRescorerWrapper* rescorer, float cost,
    const Arc& arc, const SearchOptions& options,
    const std::map<uint16_t, uint16_t>& word_map,
    UsedList<RescoringToken>* used_tokens,
    std::vector<RescoringToken*>* token_pool, PendingBlocks* blocks) {
  const uint16_t w = arc.olabel;
  const float g = arc.weight;
  const float am = cost - prev->best_cost_ - g;
  if (cost < best_cost_) {
    best_prev_ = prev;
    best_ilabel_ = arc.ilabel;
    best_olabel_ = w;
    best_am_cost_ = am;
    best_graph_cost_ = g;
    best_cost_ = cost;
  }
  if (options.gen_lattice && best_prev_ != nullptr &&
      cost < best_cost_ + options.clattice_beam) {
    arcs_.push_back(LatticeArc{prev, arc.ilabel, w, am, g});
  }
  if (!options.use_rescoring) return {cost, best_cost_};
  const size_t k = static_cast<size_t>(std::max(options.max_token_per_state, 0));
  // An arc without speech (epsilon, silence) gives its tokens no frame:
  // word times and keyword spans leave it out.
  const bool no_frame = !arc.carries_speech;
  // Deferring: kept lists fit a block.
  const bool defer = blocks != nullptr && k <= blocks->block_size();

  // The first arrival over a wordless arc keeps every token of prev (at
  // most k, none dropped, none reordered, no cost pull) when no word
  // sequences are compared: a reference to prev's list says it all.
  if (defer && w == 0 && prev->frame_ < frame_ &&
      NumListed() == 0 && prev->NumListed() > 0 && prev->NumListed() <= k &&
      !(options.cnbest > 1 && options.determinize_lattice_for_clg)) {
    source_ = prev;
    num_source_ = static_cast<uint16_t>(prev->NumListed());
    source_no_frame_ = no_frame;
    source_am_ = am;
    source_g_ = g;
    return {cost, best_cost_};
  }
  if (source_ != nullptr) {
    if (defer) {
      ExpandSource(blocks);
    } else {
      MakePendingTokens(used_tokens, token_pool, nullptr);
    }
  }

  // prev's tokens become the predecessors of the new ones. While prev's
  // list is pending, its entries are read as they are and only those that
  // a kept entry extends are made (the crowded state that many states
  // reach over epsilon arcs in one frame keeps few of their tokens), unless
  // word sequences are compared, which needs the made chains. Otherwise
  // prev's tokens are made now; when prev is this state (an epsilon
  // self-loop) this state's list is then made as well.
  // A referenced list of prev is first turned into pending entries, which
  // makes no token (entries of a pending list it refers to are linked).
  const bool partial = defer && prev != this &&
                       !(options.cnbest > 1 && options.determinize_lattice_for_clg);
  if (partial && prev->source_ != nullptr) {
    prev->ExpandSource(blocks);
  }
  const bool read_pending = partial && prev->num_pending_ > 0;
  if (!read_pending) prev->MakePendingTokens(used_tokens, token_pool, blocks);
  if (blocks == nullptr) MakePendingTokens(used_tokens, token_pool, nullptr);
  // This state's list: its made tokens, or (deferring, while none is made)
  // its pending ones, which the kept entries then replace.
  const bool pending = defer && tokens_.size == 0;

  // prev may be this state: read only its tokens as they were before this
  // call.
  const size_t num_prev = read_pending ? prev->num_pending_ : prev->tokens_.size;
  const size_t num_old = pending ? num_pending_ : tokens_.size;

  // A candidate of kFirstWord has no predecessor: it is the first word of a
  // hypothesis, out of a state with no tokens (the start state).
  constexpr uint32_t kFirstWord = 0xffffffffu;

  // The extensions of prev's tokens are first computed as candidates; only
  // those that survive the cut to "max-token-per-state" are kept, so a
  // crowded state no longer makes (and later sweeps) a token per arrival
  // that it drops at once. The cut runs over (cost, slot) entries with the
  // same comparisons as over the tokens themselves, so the kept tokens and
  // their order are what selecting among made tokens gives.
  struct Candidate {
    RescoringToken* prev;  // null: the predecessor is prev's pending entry
    uint32_t prev_slot;    // (entry prev_slot), or kFirstWord: no predecessor
    float prev_am;         // the predecessor's acoustic and language-model
    float prev_lm;         // costs
    float am;
    float x;
    int32_t run;
    RescoringHistoryT<4> history;
  };
  struct Entry {
    float cost;
    uint32_t slot;  // below num_old: an entry of this state; else a candidate
  };
  // Scratch arrays, written in place: an entry or candidate composed on the
  // stack and copied in would be read back before its stores have left
  // the store buffer.
  static thread_local std::vector<Candidate> candidates;
  static thread_local std::vector<Entry> entries;
  // A state without tokens still gives one candidate (below).
  const size_t most_candidates = std::max<size_t>(num_prev, 1);
  if (candidates.size() < most_candidates) candidates.resize(most_candidates);
  if (entries.size() < num_old + most_candidates) {
    entries.resize(num_old + most_candidates);
  }
  size_t num_entries = 0;
  size_t num_candidates = 0;
  auto add_entry = [&](float entry_cost, size_t slot) {
    Entry& e = entries[num_entries++];
    e.cost = entry_cost;
    e.slot = static_cast<uint32_t>(slot);
  };
  // The tokens read below lie scattered over the token storage: ask for
  // all of them at once, so that their cache misses overlap.
  if (!read_pending) {
    for (size_t i = 0; i < num_prev; ++i) PrefetchToken(prev->tokens_[i]);
  }
  // The predecessor fields of prev's entry i: its made token's, or its
  // pending entry's, which hold the same values.
  auto prev_history = [&](size_t i) -> const RescoringHistoryT<4>& {
    return read_pending ? prev->pending_[i].history : prev->tokens_[i]->history_;
  };
  if (pending) {
    for (size_t i = 0; i < num_old; ++i) add_entry(pending_[i].total_cost, i);
  } else {
    for (size_t i = 0; i < num_old; ++i) PrefetchToken(tokens_[i]);
    for (size_t i = 0; i < num_old; ++i) add_entry(tokens_[i]->total_cost_, i);
  }
  // Likewise the rescorer's cache slots of the word after each history.
  if (w != 0) {
    for (size_t i = 0; i < num_prev; ++i) {
      const RescoringHistoryT<4>& h = prev_history(i);
      if (!InClassSlot(h)) rescorer->Prefetch(h, w);
    }
  }

  // The tokens of a state often share their history. The rescorer's answer
  // (cost and match length) depends on the history and the word only, so
  // the first answer for a history in this call serves the later tokens
  // with the same history; only the first kScoredHistories are kept.
  constexpr size_t kScoredHistories = 16;
  uint64_t scored_history[kScoredHistories];
  float scored_cost[kScoredHistories];
  int32_t scored_match[kScoredHistories];
  size_t num_scored = 0;
  auto score = [&](const RescoringHistoryT<4>& h, int32_t* m) {
    const uint64_t packed = PackedHistory(h);
    for (size_t j = 0; j < num_scored; ++j) {
      if (scored_history[j] == packed) {
        *m = scored_match[j];
        return scored_cost[j];
      }
    }
    const float cost = rescorer->GetLmScore<4>(h, w, m);
    if (num_scored < kScoredHistories) {
      scored_history[num_scored] = packed;
      scored_cost[num_scored] = cost;
      scored_match[num_scored] = *m;
      ++num_scored;
    }
    return cost;
  };

  for (size_t i = 0; i < num_prev; ++i) {
    RescoringToken* p = read_pending ? nullptr : prev->tokens_[i];
    const PendingToken* pp = read_pending ? prev->pending_ + i : nullptr;
    const RescoringHistoryT<4>& h = prev_history(i);
    const int32_t prev_run = read_pending ? pp->context_run : p->context_run_;
    int32_t m = 0;
    auto run_of_match = [&]() -> int32_t {
      if (m == 0) return 0;
      if (prev_run == 0 || m <= 1) return prev_run + 1;
      return prev_run;
    };
    float x;
    RescoringHistoryT<4> history = h;
    int32_t run;
    // Class look-up of w starting from (x, history, run).
    auto class_lookup = [&]() {
      auto it = word_map.find(w);
      if (it == word_map.end()) {
        x = g;
      } else if (it->second == kHotwordSlot) {
        history = Open(history);
      } else {
        x = rescorer->GetLmScore<4>(history, it->second, &m) + g;
        history = Open(history);
        run = run_of_match();
      }
    };
    if (w == 0) {
      x = InClassSlot(h) ? g : 0.0f;
      run = prev_run;
    } else if (!InClassSlot(h)) {
      const float s = score(h, &m);
      if (s > 0.0f) {
        x = s;
        history = h.Shifted(w);
        run = run_of_match();
      } else if (s >= -1.0f) {
        x = s;
        run = 0;
      } else {
        x = s;
        run = 0;
        class_lookup();
      }
    } else if (g < -1.0f) {
      x = g;
      run = 0;
      class_lookup();
    } else {
      auto it = word_map.find(w);
      run = prev_run;
      if (it == word_map.end()) {
        x = g;
      } else {
        x = 0.0f;
        history.SetSlot(0, it->second == kHotwordSlot ? 0 : it->second);
      }
    }
    if (w != 0 && x > 0.0f && x != g) x += options.insertion_penalty;
    const float prev_total = read_pending ? pp->total_cost : p->total_cost_;
    add_entry(prev_total + am + x, num_old + num_candidates);
    Candidate& c = candidates[num_candidates++];
    c.prev = p;
    c.prev_slot = static_cast<uint32_t>(i);
    c.prev_am = read_pending ? pp->am_cost : p->am_cost_;
    c.prev_lm = read_pending ? pp->lm_cost : p->lm_cost_;
    c.am = am;
    c.x = x;
    c.run = run;
    c.history = history;
  }

  // A state without tokens (the start state: nothing precedes the first
  // word) gives one candidate, the first token of a hypothesis: the arc's
  // acoustic part alone, no language-model cost, an empty history. Every
  // arrival from such a state is a candidate of its own, so first words
  // whose arcs share a destination each keep their token, as a first word
  // with a destination of its own does.
  if (num_prev == 0) {
    add_entry(am, num_old + num_candidates);
    Candidate& c = candidates[num_candidates++];
    c.prev = nullptr;
    c.prev_slot = kFirstWord;
    c.prev_am = 0.0f;
    c.prev_lm = 0.0f;
    c.am = am;
    c.x = 0.0f;
    c.run = 0;
    c.history = RescoringHistoryT<4>();
  }

  // Writes the kept form of an entry (this state's own, or its
  // candidate's) to `out`.
  auto write_pending = [&](const Entry& e, PendingToken* out) {
    if (e.slot < num_old) {
      *out = pending_[e.slot];
      return;
    }
    const Candidate& c = candidates[e.slot - num_old];
    // A pending predecessor of an earlier frame keeps its list: the entry
    // is linked to it; one of this frame (its list may still change) is
    // made now.
    out->prev = c.prev;
    out->link = nullptr;
    out->link_slot = 0;
    if (c.prev == nullptr && c.prev_slot != kFirstWord) {
      if (prev->frame_ < frame_) {
        out->link = prev;
        out->link_slot = static_cast<uint16_t>(c.prev_slot);
      } else {
        out->prev = prev->EntryToken(c.prev_slot, used_tokens, token_pool);
      }
    }
    out->total_cost = e.cost;
    out->am_cost = c.prev_am + c.am;
    out->lm_cost = c.prev_lm + c.x;
    out->context_run = c.run;
    out->history = c.history;
    out->word = w;
    out->no_frame = no_frame;
    out->made = nullptr;
  };
  auto token_of = [&](const Entry& e) -> RescoringToken* {
    if (e.slot < num_old) return tokens_[e.slot];
    PendingToken kept;
    write_pending(e, &kept);
    return MakeToken(kept, frame_, used_tokens, token_pool);
  };
  // The word-sequence key of an entry, without making its token (prev's
  // tokens are made when keys are compared).
  auto path_key = [&](const Entry& e) -> uint16_t {
    if (e.slot >= num_old) {
      return ExtensionKey(candidates[e.slot - num_old].prev, w);
    }
    if (pending) return ExtensionKey(pending_[e.slot].prev, pending_[e.slot].word);
    return static_cast<uint16_t>(PathHash(tokens_[e.slot]));
  };

  // The lowest total cost of the list once the arc is added, in list
  // order: the cost of a kept entry is its token's.
  float best = kInfiniteCost;
  bool any = false;

  const size_t n = num_entries;
  auto cheaper = [](const Entry& a, const Entry& b) { return a.cost < b.cost; };
  const auto first = entries.begin();
  size_t kept = n;
  if (options.cnbest > 1 && options.determinize_lattice_for_clg) {
    std::sort(first, first + n, cheaper);
    std::unordered_set<uint16_t> seen;
    kept = 0;
    for (size_t i = 0; i < n && kept < k; ++i) {
      if (seen.insert(path_key(entries[i])).second) {
        entries[kept++] = entries[i];
      }
    }
  } else if (n > k) {
    std::nth_element(first, first + k, first + n, cheaper);
    kept = k;
  }
  if (kept > 0) {
    float low = entries[0].cost;
    for (size_t i = 1; i < kept; ++i) {
      if (entries[i].cost < low) low = entries[i].cost;
    }
    best = low;
    any = true;
  }
  if (pending) {
    // The kept entries go to a fresh block, since they may read the
    // current one; the current one is then given back.
    PendingToken* list = kept > 0 ? blocks->Take() : nullptr;
    for (size_t i = 0; i < kept; ++i) write_pending(entries[i], list + i);
    if (pending_ != nullptr) blocks->Give(pending_);
    pending_ = list;
    num_pending_ = static_cast<uint16_t>(kept);
  } else {
    // Every kept token is read (or made) before the list is rewritten.
    static thread_local std::vector<RescoringToken*> made;
    made.clear();
    PrefetchPooled(*token_pool, kept);
    for (size_t i = 0; i < kept; ++i) made.push_back(token_of(entries[i]));
    if (tokens_.capacity < kept) tokens_.growToN(kept);
    tokens_.size = static_cast<uint16_t>(kept);
    for (size_t i = 0; i < kept; ++i) tokens_[i] = made[i];
  }

  if (w != 0 && any && best_cost_ > best) {
    best_cost_ -= std::min(best_cost_ - best, options.cbeam - 1.0f);
  }
  return {cost, best_cost_};
}

template std::pair<float, float> LatticeState::AddArc<SearchArc>(
    LatticeState*, LMRescorerWrapper*, float, const SearchArc&, float,
    const SearchOptions&, const std::map<uint16_t, uint16_t>&,
    UsedList<RescoringToken>*, std::vector<RescoringToken*>*);
template std::pair<float, float> LatticeState::DeferArc<SearchArc>(
    LatticeState*, LMRescorerWrapper*, float, const SearchArc&, float,
    const SearchOptions&, const std::map<uint16_t, uint16_t>&,
    UsedList<RescoringToken>*, std::vector<RescoringToken*>*, PendingBlocks*);

Lattice::Lattice(LMRescorer* rescorer, const SearchOptions& options)
    : rescorer_(new LMRescorerWrapper(rescorer, false,
                                      options.lm_rescorer_cache_size)),
      pending_blocks_(static_cast<size_t>(
          std::max(options.max_token_per_state, 0))) {
  // A refused pool size throws from the body, where the destructor does not
  // run: the wrapper is held until the body is through.
  std::unique_ptr<LMRescorerWrapper> wrapper(rescorer_);
  KeepStorage(true);
  if (options.use_lattice_pool) {
    free_list_.reserve(static_cast<size_t>(
        static_cast<int64_t>(options.max_lattice_states_cache)));
    token_free_list_.reserve(static_cast<size_t>(
        static_cast<int64_t>(options.max_rescoring_lattice_states_cache)));
  }
  wrapper.release();
}

Lattice::~Lattice() {
  Clear();
  for (LatticeState* state : free_list_) DeleteState(state);
  for (RescoringToken* token : token_free_list_) {
    used_rescoring_token_list_.Delete(token);
  }
  delete rescorer_;
}

LatticeState* Lattice::AddState(int frame, int graph_state) {
  LatticeState* state;
  if (!free_list_.empty()) {
    state = free_list_.back();
    free_list_.pop_back();
  } else {
    state = used_list_.New();
  }
  state->graph_state_ = graph_state;
  state->frame_ = frame;
  state->id_ = next_id_++;
  state->gc_mark_ = false;
  state->index_ = static_cast<int32_t>(used_list_.size());
  state->best_cost_ = kInfiniteCost;
  state->best_prev_ = nullptr;
  state->best_ilabel_ = kNoLabel16;
  state->best_olabel_ = kNoLabel16;
  state->best_am_cost_ = kInfiniteCost;
  state->best_graph_cost_ = kInfiniteCost;
  state->arcs_.clear();
  state->tokens_.clear();
  PushBackToUsedList(&used_list_, state);
  ++num_allocs_;
  return state;
}

LatticeState* Lattice::CreateStartState(int graph_state) {
  LatticeState* state = AddState(-1, graph_state);
  state->best_cost_ = 0.0f;
  return state;
}

void Lattice::FreeState(LatticeState* state) {
  ++num_frees_;
  state->DropPendingTokens(&pending_blocks_);
  if (free_list_.size() < free_list_.capacity()) {
    free_list_.push_back(state);
  } else {
    used_list_.Delete(state);
  }
}

void Lattice::DeleteState(LatticeState* state) {
  if (state->index_ != -1 &&
      static_cast<size_t>(state->index_) < used_list_.size()) {
    used_list_[state->index_] = nullptr;
  }
  used_list_.Delete(state);
}

int32_t Lattice::Sweep(bool keep_marked) {
  int32_t freed = 0;
  int32_t k = 0;
  used_list_.Filter([&](LatticeState* state) {
    if (keep_marked && state->gc_mark_) {
      state->gc_mark_ = false;
      state->index_ = k++;
      return true;
    }
    state->index_ = -1;
    FreeState(state);
    ++freed;
    return false;
  });
  used_list_.ShrinkToFit();
  VLOG(1) << "Lattice Gc reclaimed " << freed << " states # in used_list "
          << used_list_.size() << " # in free_list " << free_list_.size();
  const size_t reclaimed =
      used_rescoring_token_list_.Filter([&](RescoringToken* token) {
        if (keep_marked && token->gc_mark_) {
          token->gc_mark_ = false;
          return true;
        }
        if (token_free_list_.size() < token_free_list_.capacity()) {
          token_free_list_.push_back(token);
        } else {
          used_rescoring_token_list_.Delete(token);
        }
        return false;
      });
  used_rescoring_token_list_.ShrinkToFit();
  VLOG(1) << "Lattice Gc reclaimed " << reclaimed
          << " states # in used_rescoring_token_list "
          << used_rescoring_token_list_.size() << " # in free_list "
          << token_free_list_.size();
  return freed;
}

void Lattice::KeepStorage(bool keep) {
  const size_t spares = keep ? std::numeric_limits<size_t>::max() : 0;
  used_rescoring_token_list_.SetSpareBlocks(spares);
  used_list_.SetSpareBlocks(spares);
}

int32_t Lattice::GcSweep() { return Sweep(true); }

int32_t Lattice::GcSweepAfterClear() { return Sweep(false); }

void Lattice::Clear() {
  next_id_ = 0;
  GcSweepAfterClear();
  KeepStorage(false);  // the utterance's storage goes
  KeepStorage(true);
  pending_blocks_.Release();
  DumpInfo();
  if (num_frees_ != num_allocs_) {
    LOG("FATAL") << "Lattice state allocator mismatch detected \n # Allocs "
                 << num_allocs_ << "\n # Frees " << num_frees_;
  }
  num_allocs_ = 0;
  num_frees_ = 0;
  rescorer_->Reset();
}

void Lattice::DumpInfo() const {
  if (FLAGS_v < 2) return;
  LOG("WARNING") << "Lattice Info:\n\tNext Id " << next_id_ << "\n\t# of allocs "
                 << num_allocs_ << "\n\t# of frees " << num_frees_
                 << "\n\t# in used list " << used_list_.size()
                 << "\n\t# in free list " << free_list_.size();
}

void Lattice::Check() const {
  for (size_t i = 0; i < used_list_.size(); ++i) {
    if (used_list_[i]->index_ != static_cast<int32_t>(i)) {
      LOG("FATAL") << "Lattice::Check : Index problem in lattice ls->Index() "
                   << used_list_[i]->index_ << " i " << i;
    }
  }
  const std::unordered_set<const LatticeState*> live(used_list_.begin(),
                                                     used_list_.end());
  const std::unordered_set<const LatticeState*> pooled(free_list_.begin(),
                                                       free_list_.end());
  for (const LatticeState* state : used_list_) {
    for (const LatticeArc& arc : state->arcs_) {
      if (live.count(arc.prev) > 0) continue;
      if (pooled.count(arc.prev) > 0) {
        LOG("ERROR") << "Lattice::Check : arc back pointer into freelist ";
      } else {
        LOG("ERROR") << "Lattice::Check : bad arc back pointer int lattice "
                     << arc.prev->index_;
      }
    }
  }
}

void Lattice::SortLists() {
  if (free_list_.capacity() == 0) {
    LOG("FATAL") << "Lattice allocator pooling must be enable to check the "
                    "lattice consistency";
  }
  std::vector<LatticeState*> live(used_list_.begin(), used_list_.end());
  std::sort(live.begin(), live.end(), std::less<LatticeState*>());
  for (size_t i = 0; i < live.size(); ++i) used_list_[i] = live[i];
  std::sort(free_list_.begin(), free_list_.end(), std::less<LatticeState*>());
}

bool Lattice::IsActive(LatticeState* state) const {
  size_t low = 0, high = used_list_.size();  // the answer lies in [low, high)
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (std::less<LatticeState*>()(used_list_[mid], state)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < used_list_.size() && used_list_[low] == state;
}

namespace {

constexpr int kRunStart = 0xffff;
constexpr int kRunEnd = 0xfffe;
constexpr int32_t kSentenceSeparator = 0xfffc;

fst::StatsWeight StatsStep(const RescoringToken& t) {
  const RescoringToken* p = t.prev_;
  return fst::StatsWeight(p ? t.am_cost_ - p->am_cost_ : t.am_cost_,
                          p ? t.lm_cost_ - p->lm_cost_ : t.lm_cost_, t.time_);
}

kaldi::LatticeWeight LatticeStep(const RescoringToken& t) {
  const RescoringToken* p = t.prev_;
  return kaldi::LatticeWeight(p ? t.am_cost_ - p->am_cost_ : t.am_cost_,
                              p ? t.lm_cost_ - p->lm_cost_ : t.lm_cost_);
}

// Adds the linear path of the chain ending in `token` from its end
// backwards and returns its first state; at most `max_arcs` token arcs (the
// token itself always).
template <class Arc, class Step>
int AddLinearPath(const RescoringToken& token,
                  const typename Arc::Weight& final_weight, int64_t max_arcs,
                  Step step, fst::VectorFst<Arc>* out) {
  typedef typename Arc::Weight Weight;
  auto mark = [out](int label, int to) {
    const int from = out->AddState();
    out->AddArc(from, Arc(label, label, Weight::One(), to));
    return from;
  };
  const int final_state = out->AddState();
  out->SetFinal(final_state, final_weight);
  int target = final_state;
  int32_t run = 0;
  if (token.context_run_ != 0) {
    target = mark(kRunEnd, target);
    run = token.context_run_;
  }
  int cur = out->AddState();
  out->AddArc(cur, Arc(token.word_, token.word_, step(token), target));
  target = cur;
  int64_t emitted = 1;
  for (const RescoringToken* t = token.prev_;
       t != nullptr && emitted < max_arcs; t = t->prev_) {
    if (t->context_run_ != run) {
      if (t->context_run_ != 0 && run != 0) {
        target = mark(kRunEnd, mark(kRunStart, target));
      } else if (t->context_run_ != 0) {
        target = mark(kRunEnd, target);
      } else {
        target = mark(kRunStart, target);
      }
      run = t->context_run_;
    }
    cur = out->AddState();
    out->AddArc(cur, Arc(t->word_, t->word_, step(*t), target));
    target = cur;
    ++emitted;
  }
  if (run != 0) target = mark(kRunStart, target);
  return target;
}

}  // namespace

int Lattice::GetRescoringPath(const RescoringToken& token,
                              const SearchOptions& options,
                              fst::VectorFst<fst::StatsArc>* path) const {
  const int start = AddLinearPath<fst::StatsArc>(
      token, fst::StatsWeight::One(), options.max_path_length, StatsStep, path);
  path->SetStart(start);
  return path->NumStates();
}

int Lattice::GetRescoringPath(const RescoringToken& token,
                              const SearchOptions&,
                              fst::VectorFst<kaldi::LatticeArc>* path) const {
  const float end_cost =
      rescorer_->GetLmScore<4>(token.history_, kSentenceSeparator, nullptr);
  path->SetStart(GetLatticePath(token, end_cost, path));
  return path->NumStates();
}

int Lattice::GetLatticePath(const RescoringToken& token, float final_cost,
                            fst::VectorFst<kaldi::LatticeArc>* lattice) const {
  return AddLinearPath<kaldi::LatticeArc>(
      token, kaldi::LatticeWeight(0.0f, final_cost),
      std::numeric_limits<int64_t>::max(), LatticeStep, lattice);
}

int Lattice::GetRescoringLattice(
    const std::vector<const RescoringToken*>& tokens,
    const std::vector<float>& final_costs,
    fst::VectorFst<kaldi::LatticeArc>* lattice) const {
  const int start = lattice->AddState();
  lattice->SetStart(start);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const int first = GetLatticePath(*tokens[i], final_costs[i], lattice);
    lattice->AddArc(start, kaldi::LatticeArc(0, 0, kaldi::LatticeWeight::One(),
                                             first));
  }
  return lattice->NumStates();
}

bool Lattice::GetKaldiLattice(const std::vector<LatticeState*>&,
                              const std::vector<float>&,
                              kaldi::Lattice*) const {
  return false;
}

}  // namespace dcd
}  // namespace zelvar
