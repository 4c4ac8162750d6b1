// The phonetic context model: given a window of N phones around a central
// phone (at position P) and the pdf class of an HMM state, the decision tree
// names the pdf that scores the state. The graph builders query it through
// ContextDependencyInterface; the tree file holds a ContextDependency.
//
//   ContextDependency ctx_dep;
//   ctx_dep.Read(is, binary);
//   int32_t pdf;
//   if (ctx_dep.Compute({left, phone, right}, pdf_class, &pdf)) ...
//
// Phone 0 at a non-central position means that there is no phone there.
#ifndef ENGINE_TREE_CONTEXT_DEP_H_
#define ENGINE_TREE_CONTEXT_DEP_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/tree/event-map.h"
#include "util/stl-utils.h"

namespace kaldi {

class ContextDependencyInterface {
 public:
  // N, the number of phones in a window.
  virtual int32_t ContextWidth() const = 0;
  // P, the index of the central phone in the window.
  virtual int32_t CentralPosition() const = 0;
  // The pdf of the pdf class in the window of N phones; false when the
  // tree has no answer.
  virtual bool Compute(const std::vector<int32_t>& phoneseq, int32_t pdf_class,
                       int32_t* pdf_id) const = 0;
  virtual int32_t NumPdfs() const = 0;
  virtual ~ContextDependencyInterface() = default;
  // A new copy owned by the caller.
  virtual ContextDependencyInterface* Copy() const = 0;
  // For every phone p of `phones` and every entry j of pdf_class_pairs[p]
  // (forward pdf class, self-loop pdf class), (*pdf_info)[p][j] gets the
  // sorted (forward pdf, self-loop pdf) pairs that occur in some context.
  virtual void GetPdfInfo(
      const std::vector<int32_t>& phones,
      const std::vector<std::vector<std::pair<int32_t, int32_t>>>&
          pdf_class_pairs,
      std::vector<std::vector<std::vector<std::pair<int32_t, int32_t>>>>*
          pdf_info) const = 0;
};

class ContextDependency : public ContextDependencyInterface {
 public:
  // Empty, for Read.
  ContextDependency() = default;
  // Takes ownership of the tree.
  ContextDependency(int32_t context_width, int32_t central_position,
                    EventMap* pdf_map)
      : context_width_(context_width),
        central_position_(central_position),
        pdf_map_(pdf_map) {}

  int32_t ContextWidth() const override { return context_width_; }
  int32_t CentralPosition() const override { return central_position_; }
  bool Compute(const std::vector<int32_t>& phoneseq, int32_t pdf_class,
               int32_t* pdf_id) const override;
  // 0 without a tree, else 1 + the tree's largest answer (0 when negative).
  int32_t NumPdfs() const override;
  ContextDependencyInterface* Copy() const override;
  void GetPdfInfo(
      const std::vector<int32_t>& phones,
      const std::vector<std::vector<std::pair<int32_t, int32_t>>>&
          pdf_class_pairs,
      std::vector<std::vector<std::vector<std::pair<int32_t, int32_t>>>>*
          pdf_info) const override;

  // For every pdf, the sorted (phone, pdf class) pairs that can use it;
  // num_pdf_classes is indexed by phone.
  void GetPdfInfo(
      const std::vector<int32_t>& phones,
      const std::vector<int32_t>& num_pdf_classes,
      std::vector<std::vector<std::pair<int32_t, int32_t>>>* pdf_info) const;

  // Collects into *pairs the (forward pdf, self-loop pdf) pairs of the
  // central phone of `window` (-1 marks positions not yet chosen), refining
  // unset positions until the answers are no longer ambiguous. Raises a
  // toolkit error when they stay ambiguous with every position set.
  void EnumeratePairs(const std::vector<int32_t>& phones,
                      int32_t self_loop_pdf_class, int32_t forward_pdf_class,
                      const std::vector<int32_t>& window,
                      std::unordered_set<std::pair<int32_t, int32_t>,
                                         PairHasher<int32_t>>* pairs) const;

  // The tree file: "ContextDependency" N P "ToPdf" tree
  // "EndContextDependency". Read also accepts and drops an old "ToLength"
  // tree before "ToPdf".
  void Write(std::ostream& os, bool binary) const;
  void Read(std::istream& is, bool binary);

 private:
  int32_t context_width_ = 0;
  int32_t central_position_ = 0;
  std::unique_ptr<EventMap> pdf_map_;
};

}  // namespace kaldi

#endif  // ENGINE_TREE_CONTEXT_DEP_H_
