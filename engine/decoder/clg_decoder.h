// The token-passing search of the CLG dynamic decoder. The graph's input
// labels name HMMs of the HMM model; the graph is expanded lazily into
// search states, cached by graph state and recycled. Each frame moves the
// states' tokens into the HMMs of their emitting arcs, advances every active
// HMM by one frame of scores, prunes the arcs with a beam and a band, lets
// tokens that leave an HMM enter the next state (recording the step in the
// rescoring lattice) and crosses epsilon arcs.
//
//   ClgDecoder decoder(hmm, opts, graph, rescorer, nullptr);
//   decoder.SetDecodable(decodable);
//   decoder.BeginDecode();
//   while (...) decoder.AdvanceDecoding(10);
//   ... read results; decoder.CleanUp() before the next utterance.
//
// Used by one session's decoding thread only.
#ifndef ENGINE_DECODER_CLG_DECODER_H_
#define ENGINE_DECODER_CLG_DECODER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <sparsehash/dense_hash_map>

#include "base/openfst.h"
#include "engine/decoder/dcd_search_state.h"
#include "engine/decoder/search_options.h"
#include "engine/fstext/lattice-weight.h"

namespace kaldi {
class DecodableInterface;
}  // namespace kaldi

namespace zelvar {

class LMRescorer;

namespace dcd {

class HMMTransitionModel;
class Lattice;
class LatticeState;
struct RescoringToken;

class ClgDecoder {
 public:
  typedef fst::Fst<fst::StdArc> Graph;

  // Takes over `fst`. Uses `lattice` without owning it, or creates and owns
  // one over `rescorer` (not owned).
  ClgDecoder(const HMMTransitionModel& hmm, const SearchOptions& opts,
             std::shared_ptr<const Graph> fst, LMRescorer* rescorer,
             Lattice* lattice);
  ~ClgDecoder();
  ClgDecoder(const ClgDecoder&) = delete;
  ClgDecoder& operator=(const ClgDecoder&) = delete;

  void SetDecodable(kaldi::DecodableInterface* decodable) {
    decodable_ = decodable;
  }
  // The contexts of the lattice's rescorer wrapper: `app` borrowed, `query`
  // owned (the previous query vector is freed).
  void SetContext(const std::vector<uint16_t>* app,
                  std::vector<uint16_t>* query);

  // Starts the search at the graph's start state (false without one or
  // when nothing is active afterwards).
  bool BeginDecode();
  // Decodes at most `max_frames` frames, asking the decodable first in
  // every iteration. Always true.
  bool AdvanceDecoding(int max_frames);
  // Restarts at the graph start inside the utterance; frame counters go on.
  bool ForceToGraphStart();
  // New utterance: lattice, search and counters reset; the beam back to
  // "cbeam".
  void CleanUp();
  void Clear();
  void ClearSearchStats() { best_cost_ = kInfiniteCost; }
  int32_t NumFramesDecoded() const { return num_frames_decoded_; }
  int32_t NumFramesDecodedFromForceStart() const {
    return num_frames_decoded_ - force_start_frame_;
  }
  // Some active state's token cost + final weight lies below 2^31.
  bool ReachedFinal() const;
  // Best (token + final) minus best token over the active states; 2^31
  // when either is unknown.
  float FinalRelativeCost() const;

  // Results. The best state by final_mode_ (the argument is not used).
  SearchState* FindBestState(int) const;
  // The state whose best-predecessor chain has the lowest acoustic cost.
  SearchState* FindBestAMState() const;
  // Appends the states whose cost + final lies below the n-th best (all
  // states when there are at most n).
  void FindNBestState(int n, std::vector<SearchState*>* out) const;
  // The first-pass best path, built from its end backwards into `out`.
  // False when there is no best state or its lattice state has no
  // predecessor (nothing decoded yet); `out` is then unchanged.
  bool GetBestPath(fst::VectorFst<fst::StatsArc>* out, bool use_am_best);
  // The path of the rescoring token of lowest scaled cost (with the
  // end-of-sentence score in final_mode_ 1); for the stats and the lattice
  // arc. This and GetRescoringLattice read the lists of the active states
  // as they are, made or pending, and make only the tokens they return
  // (the lattice's storage changes, the search does not).
  template <class FstType>
  bool GetBestRescoringPath(FstType* out) const;
  // The lattice of the rescoring tokens within "clattice-beam".
  bool GetRescoringLattice(fst::VectorFst<kaldi::LatticeArc>* out) const;
  // The token of entry `slot` of a listed state, made if pending.
  RescoringToken* ListedToken(LatticeState* state, size_t slot) const;
  // Asks the lattice for a raw lattice of the 100 best states; answers what
  // the lattice answers (it builds none).
  bool GetRawLattice(fst::VectorFst<kaldi::LatticeArc>* out);
  void DumpInfo();
  void PrintSearchStatistics() const;

  // Steps of a frame.
  void ExpandActiveStates();
  // The search defers making rescoring tokens until they are read; this
  // makes the whole lists of the active states (the results make only the
  // tokens they return).
  void MakeActiveTokens();
  void ExpandActiveArcs();
  // Returns (best cost, worst cost, best slot).
  std::tuple<float, float, int> ExpandActiveArcs_ArcExpansion(int begin,
                                                              int end);
  void SwapArcs(int i, int j);
  void ExpandActiveArcs_BandPruning();
  float ComputeBand();
  void ExpandActiveArcs_ListCompaction();
  std::pair<SearchState*, float> ExpandToFollowingState(float cutoff,
                                                        SearchArc* arc);
  // The epsilon pass (the argument is not used).
  void ExpandEpsilonArcs(int);
  float ExpandEpsilonArcs(const SearchOptions& opts, float cutoff,
                          std::deque<SearchState*>* queue, SearchState* state);
  SearchState* FindNextState(SearchArc* arc) {
    return FindSearchState(arc->nextstate);
  }
  void PrintFrameUsage();

  // Search-state cache, pool and collection.
  SearchState* FindSearchState(int s);
  SearchState* AllocSearchState();
  void FreeSearchState(SearchState* state);
  void ClearSearchHash();
  void ClearSearch();
  void ClearSearchPool();
  int32_t Gc();
  int32_t SearchGc();
  bool GcCheck();

  const HMMTransitionModel& hmm_model_;
  const SearchOptions& options_;
  std::shared_ptr<const Graph> fst_;
  std::vector<SearchArc*> active_arcs_;
  std::vector<SearchState*> active_states_;
  // The cached search states by graph state: open addressing over one flat
  // array, so that a look-up costs one probe where a node-based map reads a
  // bucket and then a node. Graph states -1 and -2 mark empty and erased
  // slots.
  typedef google::dense_hash_map<int32_t, SearchState*> SearchHash;
  static SearchHash NewSearchHash();
  SearchHash search_hash_ = NewSearchHash();
  Lattice* lattice_;
  bool owns_lattice_;
  int32_t frame_ = -1;
  bool dump_info_ = false;
  std::vector<float> arc_costs_;
  std::vector<SearchState*> state_pool_;
  float band_cutoff_ = kInfiniteCost;
  float beam_;
  int32_t num_frames_decoded_ = 0;
  int32_t force_start_frame_ = 0;
  kaldi::DecodableInterface* decodable_ = nullptr;
  float best_cost_ = kInfiniteCost;
  int32_t num_allocs_ = 0;
  int32_t num_frees_ = 0;
  int32_t final_mode_ = 0;

 private:
  ArcExpandOptions expand_options_;
  TokenTpl scratch_tokens_[4];
};

}  // namespace dcd
}  // namespace zelvar

#endif  // ENGINE_DECODER_CLG_DECODER_H_
