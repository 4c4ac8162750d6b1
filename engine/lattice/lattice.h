// The rescoring lattice of the CLG dynamic decoder: its word-level memory.
// Every search token points at a lattice state, which remembers its best
// predecessor, optionally its near-best incoming arcs, and a short list of
// rescoring tokens: partial hypotheses that carry their own four-word
// history and costs in which the rescorer's scores have replaced the graph's
// language-model costs.
//
//   Lattice lattice(session_rescorer, search_options);
//   LatticeState* start = lattice.CreateStartState(graph_start);
//   LatticeState* next = lattice.AddState(frame, graph_state);
//   next->AddArc(start, lattice.rescorer_, cost, search_arc, cutoff, opts,
//                opts.word_map, &lattice.used_rescoring_token_list_,
//                &lattice.token_free_list_);
//   ... the decoder marks what its tokens reach, then lattice.GcSweep();
//   lattice.Clear();   // end of utterance
//
// States and tokens are recycled through two pools whose sizes are fixed at
// construction ("use-lattice-pool"); without pooling every freed object is
// deleted at once. New states and tokens are made in storage blocks of the
// lattice's own, kept through the utterance and given back at Clear. These
// types are distinct from the lattice types of the FST layer
// (kaldi::Lattice, LatticeArc in the global and kaldi scopes).
#ifndef ENGINE_LATTICE_LATTICE_H_
#define ENGINE_LATTICE_LATTICE_H_

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "container/vector.h"
#include "engine/decoder/search_options.h"
#include "engine/fstext/lattice-weight.h"
#include "engine/lattice/used_list.h"
#include "engine/rescorer/rescoring_utils.h"

namespace zelvar {

class LMRescorer;
class LMRescorerWrapper;

namespace dcd {

class LatticeState;

// Marks and reserved values of the rescoring lattice.
constexpr uint16_t kNoLabel16 = 0xffff;        // label not yet known
constexpr uint16_t kClassMark = 0xfffd;        // history slot 0: in a slot
constexpr uint16_t kHotwordSlot = 0xfffb;      // word_map value of <hotword>
constexpr int32_t kNoFrame = 0xfff9;           // token of a non-acoustic arc
constexpr uint32_t kPathHashMultiplier = 7853;

// One incoming arc of a lattice state.
struct LatticeArc {
  LatticeState* prev;  // source state
  uint16_t ilabel;     // graph input label (HMM unit)
  uint16_t olabel;     // word, 0 for none
  float am_cost;       // acoustic part of the arc
  float graph_cost;    // graph weight of the arc
};

// A partial rescored hypothesis; `prev_` links it to the token it extends.
struct RescoringToken {
  float total_cost_;
  float am_cost_;
  float lm_cost_;
  int32_t time_;        // frame of the arc's end, or kNoFrame
  uint16_t word_;       // output label of the arc that made it
  bool gc_mark_;
  int32_t context_run_;  // context-phrase match run, 0 outside any
  RescoringHistoryT<4> history_;
  RescoringToken* prev_;
  // Hash of the word sequence ending here with bit 32 set once computed;
  // 0 = not computed.
  int64_t path_hash_;
};

// The word-sequence hash of the chain ending in `token` (cached along the
// chain; computed without recursion).
uint32_t PathHash(RescoringToken* token);

// A rescoring token that an arc addition kept but has not made yet: the
// values its token will hold. The search defers making the tokens of a
// state until something reads them (an arc addition out of the state, the
// collection's mark, a result), because most states of a crowded search
// lose in their HMMs and are never read: their tokens would be made only to
// be swept.
struct PendingToken {
  RescoringToken* prev;  // a made token, or null for the first token
  float total_cost;
  float am_cost;
  float lm_cost;
  int32_t context_run;
  RescoringHistoryT<4> history;
  uint16_t word;
  bool no_frame;  // the token's time is kNoFrame, else the state's frame
  // The entry's token once made ahead of its list (a kept entry of a later
  // arc addition extends it); making the list then takes this token.
  RescoringToken* made;
  // Non-null: the predecessor is the token of entry `link_slot` of this
  // state's list (a state of an earlier frame, whose list no longer
  // changes), made when this entry's token is; `prev` is then unused.
  LatticeState* link;
  uint16_t link_slot;
};

// The storage of pending token lists: blocks of a fixed number of entries
// (the most a state keeps), lent to a state while its list is pending and
// taken back once the list is made or the state is freed. The block given
// back last is lent first, while it is still in the cache. Blocks are cut
// from chunks of 2 MB that the system is asked to back with huge pages (a
// fresh search would otherwise fault in every 4 KB page of them); the
// chunks stay until Release.
class PendingBlocks {
 public:
  // Blocks of `block_size` entries (at least one).
  explicit PendingBlocks(size_t block_size);
  // Frees every chunk: the states that borrowed blocks go with the owner.
  ~PendingBlocks();
  PendingBlocks(const PendingBlocks&) = delete;
  PendingBlocks& operator=(const PendingBlocks&) = delete;

  PendingToken* Take();
  // Takes a block back; never allocates (the list of free blocks has room
  // for every block made).
  void Give(PendingToken* block);
  // Frees the chunks when no block is lent (the end of an utterance).
  void Release();
  size_t block_size() const { return block_size_; }
  // Blocks made, lent or not.
  size_t num_blocks() const { return num_blocks_; }
  // Blocks not lent.
  size_t num_free() const { return free_.size(); }

 private:
  static constexpr size_t kChunkBytes = size_t{1} << 21;
  size_t block_size_;
  size_t num_blocks_ = 0;
  std::vector<void*> chunks_;
  std::vector<PendingToken*> free_;
};

class LatticeState {
 public:
  LatticeState() = default;
  LatticeState(const LatticeState&) = delete;
  LatticeState& operator=(const LatticeState&) = delete;

  // Records the step of a search token over `arc` (cost `cost` at its end)
  // from `prev` into this state: best predecessor, near-best lattice arcs
  // ("gen-lattice"), and with "use-rescoring" the rescoring tokens of `prev`
  // extended by the arc's word and cut to "max-token-per-state" (a `prev`
  // without tokens, the start state, gives one new first token per
  // arrival, which competes in the cut like any extension). Returns
  // (cost, this state's best cost afterwards). Instantiated for the search
  // arc, of which it reads ilabel, olabel, weight and carries_speech (the
  // new tokens of an arc without speech get no frame).
  template <class Arc>
  std::pair<float, float> AddArc(LatticeState* prev,
                                 LMRescorerWrapper* rescorer, float cost,
                                 const Arc& arc, float cutoff,
                                 const SearchOptions& options,
                                 const std::map<uint16_t, uint16_t>& word_map,
                                 UsedList<RescoringToken>* used_tokens,
                                 std::vector<RescoringToken*>* token_pool);
  // AddArc, except that while this state has no made tokens the kept ones
  // stay pending: the list that AddArc would leave in tokens_ is left in
  // the pending list, in a block of `blocks`, in the same order and with
  // the same values. The first arrival over an arc without a word from a
  // state of an earlier frame (whose list no longer changes) keeps all of
  // that state's tokens in their order; then the pending list is only a
  // reference to that state's list, made without reading it. The search's
  // arc additions go through here.
  template <class Arc>
  std::pair<float, float> DeferArc(LatticeState* prev,
                                   LMRescorerWrapper* rescorer, float cost,
                                   const Arc& arc, float cutoff,
                                   const SearchOptions& options,
                                   const std::map<uint16_t, uint16_t>& word_map,
                                   UsedList<RescoringToken>* used_tokens,
                                   std::vector<RescoringToken*>* token_pool,
                                   PendingBlocks* blocks);
  // Makes the pending tokens in their order (from the back of `token_pool`
  // first, as AddArc makes its tokens), appends them to `used_tokens` and to
  // tokens_ and empties the pending list; its block goes back to `blocks`
  // (kept by the state when null). A referenced list is made first.
  void MakePendingTokens(UsedList<RescoringToken>* used_tokens,
                         std::vector<RescoringToken*>* token_pool,
                         PendingBlocks* blocks);
  // The token of entry `slot` of this state's list, made or pending; a
  // pending entry's token is made (once, with the tokens it links to, as
  // MakePendingTokens would make them) while the rest of the list stays
  // pending.
  RescoringToken* EntryToken(size_t slot,
                             UsedList<RescoringToken>* used_tokens,
                             std::vector<RescoringToken*>* token_pool);
  // Calls read(slot, am_cost, lm_cost, history) for every entry of the
  // list, made or pending, in list order, with the values its token has or
  // will have; a referenced list is first expanded (no token is made).
  // EntryToken(slot, ...) then gives an entry's token.
  template <class Read>
  void ReadListed(PendingBlocks* blocks, Read read) {
    if (source_ != nullptr) ExpandSource(blocks);
    for (size_t i = 0; i < tokens_.size; ++i) {
      const RescoringToken& t = *tokens_[i];
      read(i, t.am_cost_, t.lm_cost_, t.history_);
    }
    for (size_t i = 0; i < num_pending_; ++i) {
      const PendingToken& p = pending_[i];
      read(i, p.am_cost, p.lm_cost, p.history);
    }
  }
  // Marks, for the collection, the made tokens that the pending ones extend
  // or already have, and their chains.
  void MarkPendingTokens();
  // Gives the pending list's block back (the list is dropped).
  void DropPendingTokens(PendingBlocks* blocks);
  // The state whose list the pending list refers to (null for none): the
  // collection keeps it as long as this state.
  LatticeState* pending_source() const { return source_; }
  // Entries of the list, made, pending or referenced.
  size_t NumListed() const {
    return source_ != nullptr ? num_source_ : tokens_.size + num_pending_;
  }
  const PendingToken* pending_begin() const { return pending_; }
  const PendingToken* pending_end() const { return pending_ + num_pending_; }
  size_t num_pending() const { return num_pending_; }

  int32_t graph_state_ = -1;
  int32_t frame_ = -1;
  int32_t id_ = 0;
  bool gc_mark_ = false;
  int32_t index_ = -1;
  float best_cost_ = kInfiniteCost;
  LatticeState* best_prev_ = nullptr;
  uint16_t best_ilabel_ = kNoLabel16;
  uint16_t best_olabel_ = kNoLabel16;
  float best_am_cost_ = kInfiniteCost;
  float best_graph_cost_ = kInfiniteCost;
  std::vector<LatticeArc> arcs_;
  C::Vector<RescoringToken*, uint16_t> tokens_;  // not owned

 private:
  // AddArc with `blocks` null, DeferArc otherwise.
  template <class Arc>
  std::pair<float, float> Add(LatticeState* prev, LMRescorerWrapper* rescorer,
                              float cost, const Arc& arc,
                              const SearchOptions& options,
                              const std::map<uint16_t, uint16_t>& word_map,
                              UsedList<RescoringToken>* used_tokens,
                              std::vector<RescoringToken*>* token_pool,
                              PendingBlocks* blocks);

  // The pending entry of the list that source_ refers to for its token `p`.
  PendingToken FromSource(RescoringToken* p) const;
  // The same for the pending entry `slot` of source_'s list, linked to it.
  PendingToken FromSourceEntry(size_t slot) const;
  // Makes this state's list from its (made) source's list.
  void MakeFromSource(UsedList<RescoringToken>* used_tokens,
                      std::vector<RescoringToken*>* token_pool);
  // Turns a referenced list into pending entries in a block of `blocks`,
  // without making tokens: entries of a pending source are linked to it.
  // A chain of references is expanded from its far end.
  void ExpandSource(PendingBlocks* blocks);
  // ExpandSource for this state alone (its source is not a reference).
  void ExpandOneSource(PendingBlocks* blocks);

  // Tokens kept but not made, in a block lent by the lattice's pool (null
  // when none is held); at most one of tokens_, this list and source_ has
  // entries.
  PendingToken* pending_ = nullptr;
  uint16_t num_pending_ = 0;
  // A referenced list: every token of source_ (num_source_ of them, in
  // order) extended by a wordless arc of acoustic part source_am_ and
  // weight source_g_.
  uint16_t num_source_ = 0;
  bool source_no_frame_ = false;
  float source_am_ = 0.0f;
  float source_g_ = 0.0f;
  LatticeState* source_ = nullptr;
};

class Lattice {
 public:
  // The wrapper is created over `rescorer` (not owned) with the cache size
  // "lm-rescorer-cache-size"; with "use-lattice-pool" the pools are
  // reserved to "max-lattice-states-cache" states and
  // "max-rescoring-lattice-states-cache" tokens (a negative size throws
  // std::length_error), otherwise they have no room.
  Lattice(LMRescorer* rescorer, const SearchOptions& options);
  // Clear(), then deletes the pooled states and tokens and the wrapper.
  ~Lattice();
  Lattice(const Lattice&) = delete;
  Lattice& operator=(const Lattice&) = delete;

  // A state for `graph_state` reached at `frame`: the last pooled state
  // (keeping its storage) or a new one, appended to the used list.
  LatticeState* AddState(int frame, int graph_state);
  // AddState(-1, graph_state) with best cost 0.
  LatticeState* CreateStartState(int graph_state);
  // Gives back a state already taken off the used list (index_ -1): pooled
  // while the pool has room, else deleted.
  void FreeState(LatticeState* state);
  // Deletes a state, nulling its used-list entry when it has one.
  void DeleteState(LatticeState* state);

  // Marks are cleared by the sweep; nothing to do.
  void GcClearMarks() {}
  // Frees every unmarked state and token, clears the marks of the rest,
  // keeps their order and renumbers the states. Returns the states freed.
  int32_t GcSweep();
  // The sweep with everything treated as unmarked.
  int32_t GcSweepAfterClear();
  // End of utterance: every state and token freed, FATAL when a state
  // handed out did not come back, the counters and the wrapper reset.
  void Clear();
  // At verbosity 2: one WARNING with the counters.
  void DumpInfo() const;

  // Consistency: FATAL on an index that differs from the used-list
  // position; ERROR for an arc source that is pooled or unknown.
  void Check() const;
  // Sorts the used and free lists by address (FATAL without pooling);
  // positions then differ from index_ until the next sweep.
  void SortLists();
  // Whether `state` is in the (address-sorted) used list.
  bool IsActive(LatticeState* state) const;

  // Paths of a rescoring token's chain (words, with 0xffff / 0xfffe around
  // each context-phrase run). The stats form (acoustic and language-model
  // increments and the frame per arc; at most max_path_length token arcs)
  // is added to `path` with final weight One and its first state as the
  // start; returns the number of states.
  int GetRescoringPath(const RescoringToken& token,
                       const SearchOptions& options,
                       fst::VectorFst<fst::StatsArc>* path) const;
  // The lattice-weight form, with the end-of-sentence cost after the
  // token's history (word 0xfffc) as final cost; returns the state count.
  int GetRescoringPath(const RescoringToken& token,
                       const SearchOptions& options,
                       fst::VectorFst<kaldi::LatticeArc>* path) const;
  // Adds the lattice-weight path with final weight (0, final_cost); returns
  // its first state (the start state is not set).
  int GetLatticePath(const RescoringToken& token, float final_cost,
                     fst::VectorFst<kaldi::LatticeArc>* lattice) const;
  // A new start state with an epsilon arc to the path of each token (final
  // costs in order); returns the state count.
  int GetRescoringLattice(const std::vector<const RescoringToken*>& tokens,
                          const std::vector<float>& final_costs,
                          fst::VectorFst<kaldi::LatticeArc>* lattice) const;

  // Builds nothing and answers false: the raw lattice is not produced.
  bool GetKaldiLattice(const std::vector<LatticeState*>& states,
                       const std::vector<float>& costs,
                       kaldi::Lattice* lattice) const;

  // Live states plus live rescoring tokens.
  size_t NumLiveObjects() const {
    return used_list_.size() + used_rescoring_token_list_.size();
  }

  LMRescorerWrapper* rescorer_;
  // Every live state; it also stores the states (UsedList::New / Delete).
  UsedList<LatticeState> used_list_;
  std::vector<LatticeState*> free_list_;
  int32_t next_id_ = 0;
  int32_t num_allocs_ = 0;
  int32_t num_frees_ = 0;
  std::vector<RescoringToken*> token_free_list_;
  // Every token handed out and not yet reclaimed; segmented, so that the
  // list of a long collection period grows without copying itself. It also
  // stores the tokens (UsedList::New / Delete).
  UsedList<RescoringToken> used_rescoring_token_list_;
  // The blocks of the states' pending token lists.
  PendingBlocks pending_blocks_;

 private:
  int32_t Sweep(bool keep_marked);
  // Whether the storage blocks of states and tokens that empty are kept
  // for reuse (within an utterance: a heap trim would otherwise give them
  // back and the next collection period fault their pages in again) or
  // given back (at the end of an utterance; blocks that still hold pooled
  // states or tokens stay).
  void KeepStorage(bool keep);
};

// Appends to a used list; once the list holds 200000 entries and is full it
// grows by the flag used_list_grow_delta instead of doubling.
template <class T>
void PushBackToUsedList(UsedList<T>* list, T* item) {
  list->push_back(item);
}

}  // namespace dcd
}  // namespace zelvar

#endif  // ENGINE_LATTICE_LATTICE_H_
