// The cascade of a decoding graph: a list of FSTs read from a comma-separated
// path list and the rule that builds the search graph from it. The first FST
// is the left operand of a lazy composition; the second is the root grammar,
// into which the later FSTs (and a hotword or contact FST) are spliced by
// replacement at nonterminal labels:
//
//   std::unique_ptr<zelvar::dcd::Cascade> cascade =
//       zelvar::dcd::Cascade::Read("hcl.fst,g.fst,slot2.fst");
//   std::unique_ptr<fst::StdFst> graph = cascade->Rebuild();
//
// A path list that ends with "irelabel" names a relabel file as its last
// piece; that piece is not read here. A file that cannot be read raises the
// toolkit error naming it.
#ifndef ENGINE_ONLINE_GRAPH_MANAGER_CASCADE_H_
#define ENGINE_ONLINE_GRAPH_MANAGER_CASCADE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/openfst.h"

namespace zelvar {
namespace dcd {

// The largest input and output labels of a graph file, found by its
// reader's pass over the arcs.
struct GraphLabelRange {
  int64_t max_ilabel = 0;
  int64_t max_olabel = 0;
};

template <class Arc>
class CascadeTpl {
 public:
  typedef fst::Fst<Arc> FstType;

  CascadeTpl() = default;
  // The per-session copy: not owning, the same FST pointers, the hotword
  // (flag and FST) shared, root label 1, contact slot 5, and no Psm,
  // contact or derived FSTs.
  CascadeTpl(const CascadeTpl& other);
  CascadeTpl& operator=(const CascadeTpl&) = delete;
  // Deletes the derived FSTs, then the read FSTs when owned (lists of two or
  // more only, see DestroyFsts).
  ~CascadeTpl();

  // Sets the process-wide cache limit `fst_default_cache_gc_limit` to
  // 2097152 bytes and returns a new owning cascade holding the FSTs of the
  // path list, in order. The toolkit error of ReadFst leaves nothing read
  // behind.
  static std::unique_ptr<CascadeTpl> Read(const std::string& paths);

  // Reads one FST file of any registered type (vector, const, compact-const,
  // look-ahead), mapping the file where the type allows. An empty path, a
  // file that cannot be opened and a file that is not an FST raise the
  // toolkit error ("Please provide a valid path for graph!", "Fst::Read:
  // Can't open file: " or "Failed to read fst from : " and the path), as
  // does a weight that is no cost: an arc weight NaN or -infinity, a final
  // weight NaN or -infinity (+infinity is allowed for both: no path), and
  // input-epsilon arcs that form a cycle (whatever its cost). The same pass
  // over the arcs gives the largest labels (`labels`, may be null).
  static std::unique_ptr<FstType> ReadFst(const std::string& path,
                                          GraphLabelRange* labels = nullptr);

  // Describes the first arc of `graph` (in state and arc order) whose input
  // label is above `max_ilabel` or whose output label is above
  // `max_olabel`, as "arc 3 of state 5 (input label 13, output label 0, to
  // state 6)"; empty when there is none.
  static std::string FirstArcBeyond(const FstType& graph, int64_t max_ilabel,
                                    int64_t max_olabel);

  // The search graph. With one FST in the list, that FST itself (the caller
  // becomes its owner; the cascade never deletes a one-element list); with
  // two and no hotword or contact FST, the lazy composition of the first
  // with the Psm FST or else the second; with none of either, null;
  // otherwise the first composed with the input-sorted replacement of the
  // root grammar. The result of a composition refers to the FSTs of the
  // list, so the cascade must outlive it.
  std::unique_ptr<const FstType> Rebuild();

  // Installs a grammar compiled at run time: "WakeupWord" (the hotword FST;
  // has_hotword_ is left as it is), "Psm" or "Contact". Any other type logs
  // ERROR "Unknown update fst type" and changes nothing. Nothing is rebuilt.
  void Update(std::shared_ptr<const FstType> fst, const std::string& type);

  // Re-reads the FST list from a path list (owning cascades only; a copy
  // fails the CHECK "Can not update fsts that are not owned"): the new
  // pieces are logged and read, then the derived and the old FSTs are
  // destroyed and the Psm and contact FSTs released (the hotword stays). A
  // file that cannot be read raises the toolkit error and leaves the
  // cascade as it was. A single FST leaves the list without being deleted:
  // the graph Rebuild made of it owns it. `check`, when given, sees the new
  // list before anything old is destroyed; an exception it raises frees the
  // new FSTs and leaves the cascade as it was.
  void Update(const std::string& paths,
              const std::function<void(const std::vector<const FstType*>&)>&
                  check = nullptr);

  // Raises the toolkit error, naming both files, where the library could
  // not compose `left` with `right` (and would end the process when the
  // flag fst_error_fatal is set): symbol tables that differ, or neither the
  // first sorted on output labels nor the second on input labels.
  static void CheckComposable(const FstType& left, const FstType& right,
                              const std::string& left_path,
                              const std::string& right_path);

  // Raises the toolkit error, naming the files, where the replacement that
  // Rebuild makes of the list and the hotword FST would never end: FSTs
  // whose replacement labels form a cycle (an FST that puts out its own
  // label, or FSTs that put out each other's), which the lazy replacement
  // expands without bound. A list that Rebuild composes without
  // replacement passes. The model's load calls it once, before the first
  // Rebuild; Update(paths) checks a new list the same way.
  void CheckReplacement() const;

  // The nonterminal label of the hotword slot: the output label of the one
  // arc leaving state 1 of the root grammar. The toolkit error "Can't get
  // the proper wakeup_word replace id!" when state 1 does not exist or has
  // not exactly one arc.
  static uint16_t GetHotwordIdByGrammarFst(const FstType& grammar);

  // Deletes the FSTs of a list of two or more (last first) and empties it;
  // leaves a list of zero or one FST untouched.
  static void DestroyFsts(std::vector<const FstType*>* fsts);

  // A hotword slot is spliced in by Rebuild.
  bool has_hotword_ = false;
  // The cascade deletes fsts_ when destroyed.
  bool owns_fsts_ = true;
  // Nonterminal label of the root grammar and root of the replacement.
  int64_t root_label_ = 1;
  // Nonterminal label of the contact slot.
  int64_t contact_slot_ = 5;
  // The FSTs of the path list, in list order, and their files.
  std::vector<const FstType*> fsts_;
  std::vector<std::string> paths_;
  // The label ranges of fsts_, as their reads found them.
  std::vector<GraphLabelRange> label_ranges_;
  // Whether the two FSTs of the list were found composable. The check runs
  // once, at load: the session copies that rebuild the graph share the FSTs
  // and skip it (asking the shared FSTs for properties would write to them).
  bool pair_checked_ = false;
  // The replace FST and arc-sorted FST of the last Rebuild; always owned.
  std::vector<const FstType*> derived_fsts_;
  std::shared_ptr<const FstType> psm_fst_;
  std::shared_ptr<const FstType> contact_fst_;
  std::shared_ptr<const FstType> hotword_fst_;

 private:
  typedef std::pair<typename Arc::Label, const FstType*> ReplacePart;
  // The (label, FST) pairs Rebuild replaces: the root grammar at
  // root_label_, the hotword at its slot, the later FSTs at their index,
  // the contact FST at contact_slot_. `names`, when given, receives each
  // pair's file (from `paths`) or what it is.
  std::vector<ReplacePart> ReplaceParts(
      const std::vector<const FstType*>& fsts, const FstType* hotword,
      const FstType* contact, const std::vector<std::string>& paths,
      std::vector<std::string>* names) const;
  // CheckReplacement for the list `fsts` read from `paths`.
  void CheckReplacementOf(const std::vector<const FstType*>& fsts,
                          const std::vector<std::string>& paths,
                          const FstType* hotword) const;
};

typedef CascadeTpl<fst::StdArc> Cascade;

extern template class CascadeTpl<fst::StdArc>;

// The FST paths of a path list: the pieces between commas, empty ones
// dropped, and the last piece left out when the whole list ends with
// "irelabel".
std::vector<std::string> SplitGraphPathList(const std::string& paths);

}  // namespace dcd
}  // namespace zelvar

#endif  // ENGINE_ONLINE_GRAPH_MANAGER_CASCADE_H_
