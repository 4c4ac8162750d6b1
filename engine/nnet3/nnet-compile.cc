/*
 * Turns a request for network inputs and outputs into a flat list of matrix commands, forward
 * first and then backward. CreateComputation drives it: the graph is built, pruned and ordered
 * into steps, the steps are given matrices, and then the commands are emitted. The stages share
 * graph_, cindex_locations_ (cindex id to step and row) and steps_, so each of these has to be
 * filled before a later stage reads it. Submatrix index 0 stands for "none", which marks a step
 * without a derivative. NnetCache, at the end, is separate: it keeps matrices by component index
 * and drops them when the cache layout changes.
 */
#include "engine/nnet3/nnet-compile.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include "engine/nnet3/nnet-compile-utils.h"
#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet-descriptor.h"
#include "engine/nnet3/nnet-nnet.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {

Compiler::Compiler(const ComputationRequest& request, const Nnet& nnet)
    : request_(request), nnet_(nnet) {}

// Resets *computation first, so nothing from an earlier use is left in it. CreateLocationInfo must
// follow ComputeComputationSteps, because that call gets graph_ by pointer and the location table
// is sized from graph_.cindexes. ComputeDerivNeeded must come before CreateStepInfo, which swaps
// the row lists out of steps.
void Compiler::CreateComputation(const CompilerOptions& opts,
                                 const NnetCacheOpt& cache_opt,
                                 NnetComputation* computation) {
  *computation = NnetComputation();
  std::vector<std::vector<int32_t>> steps;
  {
    // The builder and the phases serve only to produce steps, so the enclosing block releases them
    // before any matrices are laid out.
    ComputationGraphBuilder builder(nnet_, request_, &graph_);
    builder.Compute();
    // KALDI_ERR throws, so the explanation has to be given before it. An output that can't be
    // computed ends the compilation here, before any step exists.
    if (!builder.AllOutputsAreComputable()) {
      builder.ExplainWhyAllOutputsNotComputable();
      KALDI_ERR << "Not all outputs were computable, cannot create "
                   "computation.";
    }
    // Pruning comes before the phases are computed, so that cindexes the outputs don't need get no
    // step, and so no matrix rows or commands.
    builder.Prune();
    std::vector<std::vector<int32_t>> phases;
    ComputeComputationPhases(nnet_, graph_, &phases);
    ComputeComputationSteps(nnet_, request_, phases, &graph_, &steps);
  }
  CreateLocationInfo(steps);
  std::vector<bool> deriv_needed;
  ComputeDerivNeeded(steps, &deriv_needed);
  CreateStepInfo(deriv_needed, &steps, computation);
  CreateNnetCacheLayout(computation, cache_opt);
  AddCommands(deriv_needed, computation);
  if (opts.write_debug_info) OutputDebugInfo(computation);
}

// Inverts by_step. With steps {{4, 7}, {2}}, cindex 7 gets (0, 1) and cindex 2 gets (1, 0). A
// cindex id that is in no step keeps (-1, -1).
void Compiler::CreateLocationInfo(
    const std::vector<std::vector<int32_t>>& by_step) {
  cindex_locations_.assign(graph_.cindexes.size(),
                           std::pair<int32_t, int32_t>(-1, -1));
  const int32_t num_steps = static_cast<int32_t>(by_step.size());
  for (int32_t s = 0; s < num_steps; ++s) {
    const std::vector<int32_t>& ids = by_step[s];
    for (size_t r = 0; r < ids.size(); ++r) {
      std::pair<int32_t, int32_t>& location = cindex_locations_[ids[r]];
      // A first member of -1 means the cindex has not been placed yet. Repeats are accepted for
      // component-input nodes alone, since a component step takes its input from the step directly
      // before it and two such steps may want the same cindex. For other nodes a reader could not
      // tell which row is meant, so a repeat throws.
      if (location.first != -1) {
        const int32_t node = graph_.cindexes[ids[r]].first;
        if (!nnet_.IsComponentInputNode(node)) {
          KALDI_ERR << "Cindexes may appear in >1 step only if they are "
                       "Descriptors for Component inputs: code error.";
        }
      }
      location = std::pair<int32_t, int32_t>(s, static_cast<int32_t>(r));
    }
  }
}

void Compiler::ComputeStepDependencies(const std::vector<int32_t>& this_step,
                                       int32_t step_index,
                                       std::set<int32_t>* dep_steps) const {
  (void)step_index;
  dep_steps->clear();
  for (int32_t id : this_step) {
    for (int32_t dep : graph_.dependencies[id]) {
      dep_steps->insert(cindex_locations_[dep].first);
    }
  }
}

// A step is flagged if a step it depends on is already flagged, if the request wants a derivative
// at this input or output, or if it is an updatable component and the model derivative is wanted.
// The flags later decide which steps get derivative matrices and backward commands.
void Compiler::ComputeDerivNeeded(
    const std::vector<std::vector<int32_t>>& steps,
    std::vector<bool>* deriv_needed) const {
  const int32_t num_steps = static_cast<int32_t>(steps.size());
  deriv_needed->assign(num_steps, false);
  std::set<int32_t> dep_steps;
  for (int32_t s = 0; s < num_steps; ++s) {
    if (steps[s].empty()) continue;
    // The first row stands for the whole step, which relies on all rows of a step belonging to one
    // node. Empty steps are passed over here with a false flag; CreateStepInfo throws on them.
    const int32_t cindex_id = steps[s][0];
    const int32_t node = graph_.cindexes[cindex_id].first;
    const std::string& node_name = nnet_.GetNodeName(node);
    ComputeStepDependencies(steps[s], s, &dep_steps);
    bool needed = false;
    for (int32_t d : dep_steps) {
      if (d >= 0 && d < num_steps && (*deriv_needed)[d]) needed = true;
    }
    if (graph_.is_input[cindex_id]) {
      const int32_t i = request_.IndexForInput(node_name);
      if (i >= 0 && request_.inputs[i].has_deriv) needed = true;
    }
    if (nnet_.IsOutputNode(node)) {
      const int32_t o = request_.IndexForOutput(node_name);
      if (o >= 0 && request_.outputs[o].has_deriv) needed = true;
    }
    // A parameter gradient needs the derivative at the component's output even when nothing
    // earlier in the network wants one, so this case starts a chain of flags by itself.
    if (nnet_.IsComponentNode(node) && request_.need_model_derivative) {
      const Component* c =
          nnet_.GetComponent(nnet_.GetNode(node).u.component_index);
      if (c->Properties() & kUpdatableComponent) needed = true;
    }
    (*deriv_needed)[s] = needed;
  }
  if (g_kaldi_verbose_level >= 5) {
    std::ostringstream os;
    os << "deriv_needed = ";
    for (bool b : *deriv_needed) os << (b ? "t" : "f");
    os << "\n";
    KALDI_VLOG(5) << os.str();
  }
}

// A component asks for rows packed without padding through its property flags. The component-input
// node sits directly before its component, hence node_index + 1. The answer is used for both the
// value and the derivative matrix of a step, so the two have the same layout.
MatrixStrideType Compiler::GetStrideType(int32_t node_index) const {
  if (nnet_.IsComponentInputNode(node_index)) {
    const Component* c = nnet_.GetComponent(
        nnet_.GetNode(node_index + 1).u.component_index);
    if (c->Properties() & kInputContiguous) return kStrideEqualNumCols;
  } else if (nnet_.IsComponentNode(node_index)) {
    const Component* c =
        nnet_.GetComponent(nnet_.GetNode(node_index).u.component_index);
    if (c->Properties() & kOutputContiguous) return kStrideEqualNumCols;
  }
  return kDefaultStride;
}

// Goes through the steps in ascending order because a dim-range step borrows the submatrix of an
// earlier one. The row ids are swapped, not copied, so the lists in by_step are empty afterwards.
void Compiler::CreateStepInfo(const std::vector<bool>& deriv_needed,
                              std::vector<std::vector<int32_t>>* by_step,
                              NnetComputation* computation) {
  const int32_t num_steps = static_cast<int32_t>(by_step->size());
  steps_.clear();
  steps_.resize(num_steps);
  for (int32_t s = 0; s < num_steps; ++s) {
    StepInfo& info = steps_[s];
    if ((*by_step)[s].empty()) {
      KALDI_ERR << "Step " << s << " of " << num_steps
                << " of the computation has no rows, so its node is unknown.";
    }
    info.output_cindex_ids.swap((*by_step)[s]);
    const int32_t num_rows = static_cast<int32_t>(info.output_cindex_ids.size());
    info.output_indexes.resize(num_rows);
    for (int32_t r = 0; r < num_rows; ++r) {
      info.output_indexes[r] = graph_.cindexes[info.output_cindex_ids[r]].second;
    }
    const int32_t node_index = graph_.cindexes[info.output_cindex_ids[0]].first;
    info.node_index = node_index;
    const NetworkNode& node = nnet_.GetNode(node_index);
    const int32_t num_cols = node.Dim(nnet_);
    // A dim-range step owns no matrix but views columns of its source: offset 40 and dim 20 give
    // columns 40 to 59. The row arguments 0 and -1 take all rows, so row r of this step must be
    // row r of the source step.
    if (node.node_type == kDimRange) {
      const int32_t first_id = info.output_cindex_ids[0];
      if (graph_.dependencies[first_id].empty()) {
        KALDI_ERR << "Dim-range step " << s << " of node "
                  << nnet_.GetNodeName(node_index) << " reads nothing.";
      }
      const int32_t source_id = graph_.dependencies[first_id][0];
      const int32_t source_step = cindex_locations_[source_id].first;
      // If the source were not an earlier step, its value_submatrix would not be set yet.
      KALDI_ASSERT(source_step >= 0 && source_step < s);
      info.value_submatrix = computation->NewSubMatrix(
          steps_[source_step].value_submatrix, 0, -1, node.dim_offset, node.dim);
      if (deriv_needed[s]) {
        info.deriv_submatrix = computation->NewSubMatrix(
            steps_[source_step].deriv_submatrix, 0, -1, node.dim_offset,
            node.dim);
      }
    } else {
      const MatrixStrideType stride_type = GetStrideType(node_index);
      info.value_submatrix =
          computation->NewMatrix(num_rows, num_cols, stride_type);
      if (deriv_needed[s]) {
        info.deriv_submatrix =
            computation->NewMatrix(num_rows, num_cols, stride_type);
      }
    }
    if (node.node_type == kDescriptor) {
      const Descriptor& desc = node.descriptor;
      const int32_t num_parts = desc.NumParts();
      info.input_locations.resize(num_parts);
      // ComputeInputLocationsList reads steps_[s] back, so node_index and output_indexes must
      // already be stored in it at this point.
      for (int32_t p = 0; p < num_parts; ++p) {
        ComputeInputLocationsList(s, p, &info.input_locations[p]);
      }
      // A single part covers all the columns, so it reuses the step's own submatrix and no extra
      // one is made.
      if (num_parts == 1) {
        info.value_part_submatrices.push_back(info.value_submatrix);
        if (deriv_needed[s]) {
          info.deriv_part_submatrices.push_back(info.deriv_submatrix);
        }
      } else {
        // Parts lie side by side in the columns: parts of dim 40 and 100 take columns 0 to 39 and
        // 40 to 139. The part dims are expected to add up to the node's dim.
        int32_t col_offset = 0;
        for (int32_t p = 0; p < num_parts; ++p) {
          const int32_t dim = desc.Part(p).Dim(nnet_);
          info.value_part_submatrices.push_back(computation->NewSubMatrix(
              info.value_submatrix, 0, -1, col_offset, dim));
          if (deriv_needed[s]) {
            info.deriv_part_submatrices.push_back(computation->NewSubMatrix(
                info.deriv_submatrix, 0, -1, col_offset, dim));
          }
          col_offset += dim;
        }
      }
    }
  }
}

// Lists, for each output row of one descriptor part, the (step, row) pairs whose values are summed
// into it. A row may end up with no pairs. Steps are stored here, not submatrices, so that the
// same list serves both the forward and the backward pass.
void Compiler::ComputeInputLocationsList(
    int32_t step, int32_t part_index,
    std::vector<std::vector<std::pair<int32_t, int32_t>>>* input_locations)
    const {
  const StepInfo& info = steps_[step];
  const SumDescriptor& part =
      nnet_.GetNode(info.node_index).descriptor.Part(part_index);
  const CindexSet cindex_set(graph_);
  const size_t num_rows = info.output_indexes.size();
  input_locations->clear();
  input_locations->resize(num_rows);
  std::vector<Cindex> used;
  for (size_t i = 0; i < num_rows; ++i) {
    used.clear();
    const bool ok =
        part.IsComputable(info.output_indexes[i], cindex_set, &used);
    (void)ok;  // An absent optional part leaves the row without sources.
    // Sorting gives the terms of a row a fixed order that does not depend on how the descriptor
    // was walked. A cindex listed twice stays listed twice, so it would be added twice.
    std::sort(used.begin(), used.end());
    std::vector<std::pair<int32_t, int32_t>>& row = (*input_locations)[i];
    row.reserve(used.size());
    for (const Cindex& cindex : used) {
      const int32_t id = graph_.GetCindexId(cindex);
      KALDI_ASSERT(id >= 0);
      row.push_back(cindex_locations_[id]);
    }
  }
}

// Replaces the step in each pair by that step's value submatrix and keeps the row: if the value of
// step 3 is submatrix 7, (3, 5) becomes (7, 5). The outer list keeps one entry per output row,
// even when that entry is empty.
void Compiler::ComputeValueSubmatLocationsList(
    const std::vector<std::vector<std::pair<int32_t, int32_t>>>&
        input_locations_list,
    std::vector<std::vector<std::pair<int32_t, int32_t>>>*
        submat_locations_list) const {
  submat_locations_list->clear();
  submat_locations_list->resize(input_locations_list.size());
  for (size_t i = 0; i < input_locations_list.size(); ++i) {
    const auto& in = input_locations_list[i];
    auto& out = (*submat_locations_list)[i];
    out.reserve(in.size());
    for (const auto& loc : in) {
      out.emplace_back(steps_[loc.first].value_submatrix, loc.second);
    }
  }
}

// Works out, by component, how many leading input rows the previous chunk has already covered. It
// walks from the last step to the first, because the times produced for an earlier component are
// derived from those of the later one. With caching disabled the layout is left freshly reset.
void Compiler::CreateNnetCacheLayout(NnetComputation* computation,
                                     const NnetCacheOpt& cache_opt) const {
  NnetCacheLayout& layout = computation->cache_layout;
  layout = NnetCacheLayout();
  if (!cache_opt.enable) return;
  const int32_t num_steps = static_cast<int32_t>(steps_.size());
  // Per step: the cache offset, and the indexes to compute anew.
  std::vector<int32_t> offset(num_steps, 0);
  std::vector<std::vector<Index>> new_indexes(num_steps);
  // Times, relative to this chunk, that the previous chunk produced for the
  // component input being looked at.
  std::set<int32_t> produced;
  // current is the component step met last on the way back, and previous is the one whose input
  // was handled last. While previous is -1, no component input has been looked at.
  int32_t current = -1, previous = -1;
  for (int32_t k = num_steps - 1; k >= 0; --k) {
    const NetworkNode& node = nnet_.GetNode(steps_[k].node_index);
    if (node.node_type == kComponent) {
      current = k;
      continue;
    }
    if (node.node_type != kDescriptor || current == -1) continue;
    const std::vector<Index>& indexes = steps_[k].output_indexes;
    if (previous == -1) {
      // The last component is always computed in full.
      new_indexes[current] = indexes;
      // Seeds the set with times up to one chunk back: a first time of 0, factor 3 and chunk size
      // 9 give -3, -6 and -9. With fewer than two rows, or a factor above the chunk size, the set
      // stays empty and all rows of earlier components count as new. The factor must be at least 1
      // for the loop to end.
      const int32_t factor = cache_opt.frame_subsampling_factor;
      if (indexes.size() >= 2 && factor <= cache_opt.chunk_size) {
        for (int32_t m = 1; m * factor <= cache_opt.chunk_size; ++m) {
          produced.insert(indexes[0].t - m * factor);
        }
      }
    } else {
      const std::vector<Index>& later = steps_[previous - 1].output_indexes;
      // These are the differences at the left and right edge between this input and the later one.
      // If the later input spans 0 to 2 and this one -1 to 3, start is -1 and end is 1. Shifting
      // {-3, -2, -1} by both and merging gives -4 to 0.
      const int32_t start = indexes.front().t - later.front().t;
      const int32_t end = indexes.back().t - later.back().t;
      // The shifted times are gathered apart, because inserting into produced while looping over
      // it would make the loop visit the times just added.
      std::set<int32_t> shifted;
      for (int32_t s : produced) {
        shifted.insert(s + start);
        shifted.insert(s + end);
      }
      produced.insert(shifted.begin(), shifted.end());
      size_t j = 0;
      // Only an unbroken run of matches from the first row counts as covered. With produced
      // holding -4 to 0 and rows at -1 to 3, the rows at -1 and 0 match and 1, 2 and 3 remain new.
      // The offset is overwritten at each match, so it ends as the number of produced times later
      // than the last matching row, here 0.
      while (j < indexes.size() && produced.count(indexes[j].t) != 0) {
        offset[current] = static_cast<int32_t>(std::distance(
            produced.upper_bound(indexes[j].t), produced.end()));
        ++j;
      }
      new_indexes[current].assign(indexes.begin() + j, indexes.end());
    }
    previous = current;
  }
  // Earlier steps overwrite later ones: a component's first step wins.
  for (int32_t k = num_steps - 1; k >= 0; --k) {
    const NetworkNode& node = nnet_.GetNode(steps_[k].node_index);
    if (node.node_type != kComponent) continue;
    const int32_t c = node.u.component_index;
    const int32_t num_new = static_cast<int32_t>(new_indexes[k].size());
    layout.new_frames[c] = num_new;
    layout.cache_frames[c] =
        static_cast<int32_t>(steps_[k].output_indexes.size()) - num_new;
    layout.cache_offset[c] = offset[k];
  }
}

// Allocation comes first and deallocation last, so that the commands between them have their
// matrices. Forward steps run in ascending order, since a step reads earlier ones. Backward steps
// run in descending order, so that a step's derivative has collected what later steps add before
// it is passed on. The marker separates the two passes.
void Compiler::AddCommands(const std::vector<bool>& deriv_needed,
                           NnetComputation* computation) {
  SetInputOutputInfo(computation);
  computation->need_model_derivative = request_.need_model_derivative;
  // Only a capacity estimate to limit reallocation; the list may grow past it.
  computation->commands.reserve(8 * computation->matrices.size());
  AllocateMatrices(computation);
  SetUpPrecomputedIndexes(computation);
  const int32_t num_steps = static_cast<int32_t>(steps_.size());
  for (int32_t s = 0; s < num_steps; ++s) DoForwardComputation(s, computation);
  computation->commands.emplace_back(kNoOperationMarker);
  for (int32_t s = num_steps - 1; s >= 0; --s) {
    if (deriv_needed[s]) DoBackwardComputation(s, computation);
  }
  DeallocateMatrices(computation);
}

// Records whole-matrix indexes, not submatrix indexes. A derivative entry of 0 means that there is
// none.
void Compiler::SetInputOutputInfo(NnetComputation* computation) const {
  for (const StepInfo& info : steps_) {
    const int32_t node = info.node_index;
    if (!nnet_.IsInputNode(node) && !nnet_.IsOutputNode(node)) continue;
    const int32_t value_matrix =
        computation->submatrices[info.value_submatrix].matrix_index;
    const int32_t deriv_matrix =
        info.deriv_submatrix == 0
            ? 0
            : computation->submatrices[info.deriv_submatrix].matrix_index;
    computation->input_output_info[node] =
        std::pair<int32_t, int32_t>(value_matrix, deriv_matrix);
  }
}

// Input values and output derivatives are left out because they are supplied from outside. The
// rest start at zero, which the backward pass depends on: its descriptor commands add to the
// source derivatives and never set them first. Counting starts at 1 because matrix 0 is reserved.
void Compiler::AllocateMatrices(NnetComputation* computation) const {
  const int32_t num_matrices = static_cast<int32_t>(computation->matrices.size());
  std::vector<bool> supplied(num_matrices, false);
  for (const StepInfo& info : steps_) {
    if (graph_.is_input[info.output_cindex_ids[0]]) {
      supplied[computation->submatrices[info.value_submatrix].matrix_index] =
          true;
    }
    if (nnet_.IsOutputNode(info.node_index) && info.deriv_submatrix != 0) {
      supplied[computation->submatrices[info.deriv_submatrix].matrix_index] =
          true;
    }
  }
  for (int32_t m = 1; m < num_matrices; ++m) {
    if (!supplied[m]) computation->commands.emplace_back(kAllocMatrixZeroed, m);
  }
}

// Entry 0 is a null placeholder, so a precomputed_index of 0 can mean that the component has
// nothing precomputed. This must run before the forward and backward commands are added, as they
// copy precomputed_index into their arguments. The input indexes come from the step before the
// component, hence the check on s.
void Compiler::SetUpPrecomputedIndexes(NnetComputation* computation) {
  KALDI_ASSERT(computation->component_precomputed_indexes.empty());
  computation->component_precomputed_indexes.push_back(nullptr);
  const bool need_derivs = request_.NeedDerivatives();
  const int32_t num_steps = static_cast<int32_t>(steps_.size());
  for (int32_t s = 0; s < num_steps; ++s) {
    StepInfo& info = steps_[s];
    if (!nnet_.IsComponentNode(info.node_index)) continue;
    KALDI_ASSERT(s > 0);
    const Component* c = nnet_.GetComponent(
        nnet_.GetNode(info.node_index).u.component_index);
    ComponentPrecomputedIndexes* indexes = c->PrecomputeIndexes(
        request_.misc_info, steps_[s - 1].output_indexes, info.output_indexes,
        need_derivs);
    if (indexes == nullptr) {
      info.precomputed_index = 0;
    } else {
      info.precomputed_index = static_cast<int32_t>(
          computation->component_precomputed_indexes.size());
      computation->component_precomputed_indexes.push_back(indexes);
    }
  }
}

// Input steps need no command because their values are supplied, and dim-range steps need none
// because they view their source's matrix directly.
void Compiler::DoForwardComputation(int32_t step,
                                    NnetComputation* computation) const {
  const int32_t node_index = steps_[step].node_index;
  switch (nnet_.GetNode(node_index).node_type) {
    case kInput:
    case kDimRange:
      break;
    case kComponent:
      AddPropagateStep(step, computation);
      break;
    case kDescriptor:
      DoForwardComputationDescriptor(step, computation);
      break;
    default:
      KALDI_ERR << "Invalid node type";
  }
}

// Each part writes its own column range of the step's matrix, so the order among the parts does
// not affect the result.
void Compiler::DoForwardComputationDescriptor(
    int32_t step, NnetComputation* computation) const {
  const int32_t num_parts =
      static_cast<int32_t>(steps_[step].value_part_submatrices.size());
  for (int32_t p = 0; p < num_parts; ++p) {
    DoForwardComputationSumDescriptor(step, p, computation);
  }
}

void Compiler::DoForwardComputationSumDescriptor(
    int32_t step, int32_t part_index, NnetComputation* computation) const {
  const StepInfo& info = steps_[step];
  std::vector<std::vector<std::pair<int32_t, int32_t>>> submat_locations;
  ComputeValueSubmatLocationsList(info.input_locations[part_index],
                                  &submat_locations);
  DoForwardComputationFromSubmatLocationsList(
      info.value_part_submatrices[part_index], submat_locations, computation);
}

// Splitting turns the per-row sums into lists with at most one source for each row. The first list
// copies and so overwrites the target; the later ones add to it. A sum of three terms can thus
// become one copy and two adds, and the copy has to stay first.
void Compiler::DoForwardComputationFromSubmatLocationsList(
    int32_t value_submatrix_index,
    const std::vector<std::vector<std::pair<int32_t, int32_t>>>&
        submat_locations_list,
    NnetComputation* computation) const {
  SubmatLists split_lists;
  SplitLocations(submat_locations_list, &split_lists);
  for (size_t i = 0; i < split_lists.size(); ++i) {
    DoForwardComputationFromSubmatLocations(value_submatrix_index, i == 0,
                                            split_lists[i], computation);
  }
}

void Compiler::DoForwardComputationFromSubmatLocations(
    int32_t value_submatrix_index, bool is_first_term_in_sum,
    const std::vector<std::pair<int32_t, int32_t>>& submat_locations,
    NnetComputation* computation) const {
  int32_t input_submatrix_index = -1;
  std::vector<int32_t> indexes;
  // If all rows come from one submatrix, a plain list of row numbers is enough. Otherwise the
  // pairs are stored in indexes_multi and the command carries their position there, taken before
  // the push so that it names the new entry.
  if (ConvertToIndexes(submat_locations, &input_submatrix_index, &indexes)) {
    DoForwardComputationFromIndexes(value_submatrix_index,
                                    input_submatrix_index, is_first_term_in_sum,
                                    indexes, computation);
    return;
  }
  const int32_t position =
      static_cast<int32_t>(computation->indexes_multi.size());
  computation->indexes_multi.push_back(submat_locations);
  computation->commands.emplace_back(
      is_first_term_in_sum ? kCopyRowsMulti : kAddRowsMulti,
      value_submatrix_index, position);
}

void Compiler::DoForwardComputationFromIndexes(
    int32_t value_submatrix_index, int32_t input_submatrix_index,
    bool is_first_term_in_sum, const std::vector<int32_t>& indexes,
    NnetComputation* computation) const {
  const int32_t input_num_rows =
      computation->submatrices[input_submatrix_index].num_rows;
  const int32_t num_rows = static_cast<int32_t>(indexes.size());
  // A whole-matrix command is used only for an identity mapping over the full input. Rows {0, 1,
  // 2} of a 3-row input qualify; the same rows of a 5-row input do not, since the matrix sizes
  // would differ, and go through a row index list.
  if (input_num_rows == num_rows) {
    int32_t i = 0;
    while (i < num_rows && indexes[i] == i) ++i;
    if (i == num_rows) {
      computation->commands.emplace_back(
          is_first_term_in_sum ? kMatrixCopy : kMatrixAdd,
          value_submatrix_index, input_submatrix_index);
      return;
    }
  }
  const int32_t position = static_cast<int32_t>(computation->indexes.size());
  computation->indexes.push_back(indexes);
  computation->commands.emplace_back(is_first_term_in_sum ? kCopyRows : kAddRows,
                                     value_submatrix_index,
                                     input_submatrix_index, position);
}

// The component's input is the value of the step directly before it, so a component can't be step
// 0. Statistics are stored after the propagate command because they are taken from the output it
// writes.
void Compiler::AddPropagateStep(int32_t step,
                                NnetComputation* computation) const {
  KALDI_ASSERT(step > 0);
  const StepInfo& info = steps_[step];
  const int32_t component_index =
      nnet_.GetNode(info.node_index).u.component_index;
  computation->commands.emplace_back(kPropagate, component_index,
                                     info.precomputed_index,
                                     steps_[step - 1].value_submatrix,
                                     info.value_submatrix);
  if (request_.store_component_stats &&
      (nnet_.GetComponent(component_index)->Properties() & kStoresStats)) {
    computation->commands.emplace_back(kStoreStats, component_index,
                                       info.value_submatrix);
  }
}

void Compiler::DoBackwardComputation(int32_t step,
                                     NnetComputation* computation) const {
  const int32_t node_index = steps_[step].node_index;
  switch (nnet_.GetNode(node_index).node_type) {
    case kInput:
    case kDimRange:
      // A dim-range step's derivative is a column range of its source's.
      break;
    case kComponent:
      AddBackpropStep(step, computation);
      break;
    case kDescriptor:
      DoBackwardComputationDescriptor(step, computation);
      break;
    default:
      KALDI_ERR << "Invalid node type";
  }
}

// Counts by the value parts but uses the derivative parts, which CreateStepInfo fills only for
// steps flagged in deriv_needed. AddCommands therefore calls the backward code for flagged steps
// alone.
void Compiler::DoBackwardComputationDescriptor(
    int32_t step, NnetComputation* computation) const {
  const int32_t num_parts =
      static_cast<int32_t>(steps_[step].value_part_submatrices.size());
  for (int32_t p = 0; p < num_parts; ++p) {
    DoBackwardComputationSumDescriptor(step, p, computation);
  }
}

void Compiler::DoBackwardComputationSumDescriptor(
    int32_t step, int32_t part_index, NnetComputation* computation) const {
  const StepInfo& info = steps_[step];
  std::vector<std::vector<std::pair<int32_t, int32_t>>> submat_locations;
  ComputeDerivSubmatLocationsList(info.input_locations[part_index],
                                  &submat_locations);
  DoBackwardComputationFromSubmatLocationsList(
      info.deriv_part_submatrices[part_index], submat_locations, computation);
}

// Unlike the value version, this drops sources that have no derivative matrix, so a row may end up
// with fewer pairs than it had, or with none.
void Compiler::ComputeDerivSubmatLocationsList(
    const std::vector<std::vector<std::pair<int32_t, int32_t>>>&
        input_locations_list,
    std::vector<std::vector<std::pair<int32_t, int32_t>>>*
        submat_locations_list) const {
  submat_locations_list->clear();
  submat_locations_list->resize(input_locations_list.size());
  for (size_t i = 0; i < input_locations_list.size(); ++i) {
    auto& out = (*submat_locations_list)[i];
    for (const auto& loc : input_locations_list[i]) {
      const int32_t deriv_submatrix = steps_[loc.first].deriv_submatrix;
      if (deriv_submatrix > 0) out.emplace_back(deriv_submatrix, loc.second);
    }
  }
}

// There is no first-term case as in the forward pass: a source may be read by several rows, parts
// or steps, and their contributions must accumulate, so all the commands add.
void Compiler::DoBackwardComputationFromSubmatLocationsList(
    int32_t deriv_submatrix_index,
    const std::vector<std::vector<std::pair<int32_t, int32_t>>>&
        submat_locations_list,
    NnetComputation* computation) const {
  SubmatLists split_lists;
  SplitLocationsBackward(submat_locations_list, &split_lists);
  for (const auto& list : split_lists) {
    DoBackwardComputationFromSubmatLocations(deriv_submatrix_index, list,
                                             computation);
  }
}

void Compiler::DoBackwardComputationFromSubmatLocations(
    int32_t deriv_submatrix_index,
    const std::vector<std::pair<int32_t, int32_t>>& submat_locations,
    NnetComputation* computation) const {
  if (submat_locations.empty()) return;
  const int32_t first = submat_locations[0].first;
  // A negative first entry marks a row with no destination. Such a list, like one that mixes
  // submatrices, can't be written as plain row numbers and takes the multi form below.
  bool single_source = first >= 0;
  std::vector<int32_t> rows;
  rows.reserve(submat_locations.size());
  for (const auto& loc : submat_locations) {
    if (loc.first != first) {
      single_source = false;
      break;
    }
    rows.push_back(loc.second);
  }
  if (single_source) {
    DoBackwardComputationFromIndexes(deriv_submatrix_index, first, rows,
                                     computation);
    return;
  }
  const int32_t position =
      static_cast<int32_t>(computation->indexes_multi.size());
  computation->indexes_multi.push_back(submat_locations);
  // Here the pairs are destinations: row r of this derivative is added to the submatrix and row
  // given by pair r.
  computation->commands.emplace_back(kAddToRowsMulti, deriv_submatrix_index,
                                     position);
}

// Adds row k of the part's derivative to row rows[k] of the input derivative, using the simplest
// command that fits: a whole-matrix add for an identity mapping, an inverted row list when no
// input row repeats, and row ranges otherwise. The values in rows must be valid row numbers of the
// input, as they index reverse directly.
void Compiler::DoBackwardComputationFromIndexes(
    int32_t deriv_submatrix_index, int32_t input_deriv_submatrix_index,
    const std::vector<int32_t>& rows, NnetComputation* computation) const {
  const int32_t num_rows = static_cast<int32_t>(rows.size());
  const int32_t input_num_rows =
      computation->submatrices[input_deriv_submatrix_index].num_rows;
  if (num_rows == input_num_rows) {
    int32_t k = 0;
    while (k < num_rows && rows[k] == k) ++k;
    if (k == num_rows) {
      computation->commands.emplace_back(kMatrixAdd,
                                         input_deriv_submatrix_index,
                                         deriv_submatrix_index);
      return;
    }
  }
  // With more rows than the input has, some input row must repeat, so inversion isn't tried. For
  // rows {2, 0} and a 4-row input, reverse becomes {1, -1, 0, -1}, where -1 means that nothing is
  // added to that row.
  if (input_num_rows >= num_rows) {
    // Row j of the input derivative receives row reverse[j] of the part.
    std::vector<int32_t> reverse(input_num_rows, -1);
    bool one_to_one = true;
    for (int32_t k = 0; k < num_rows; ++k) {
      if (reverse[rows[k]] != -1) {
        one_to_one = false;
        break;
      }
      reverse[rows[k]] = k;
    }
    if (one_to_one) {
      const int32_t position =
          static_cast<int32_t>(computation->indexes.size());
      computation->indexes.push_back(std::move(reverse));
      computation->commands.emplace_back(kAddRows, input_deriv_submatrix_index,
                                         deriv_submatrix_index, position);
      return;
    }
  }
  std::vector<std::pair<int32_t, int32_t>> ranges;
  // Repeated input rows are handled only if their uses are adjacent. Rows {0, 0, 1} give the
  // ranges (0, 2) and (2, 3), with the end excluded, and each input row receives the sum over its
  // range. Rows {0, 1, 0} can't be written this way and throw.
  if (!HasContiguousProperty(rows, &ranges)) {
    KALDI_ERR << "This case not implemented yet.";
  }
  // Pads with empty ranges so that there is one entry for each input row, including those after
  // the last row used.
  ranges.resize(input_num_rows, std::pair<int32_t, int32_t>(-1, -1));
  const int32_t position =
      static_cast<int32_t>(computation->indexes_ranges.size());
  computation->indexes_ranges.push_back(std::move(ranges));
  computation->commands.emplace_back(kAddRowRanges,
                                     input_deriv_submatrix_index,
                                     deriv_submatrix_index, position);
}

// Passes submatrix 0 for the input or output value when the component's properties say that its
// backprop doesn't read it. The input derivative is also 0 if the preceding step has none.
void Compiler::AddBackpropStep(int32_t step,
                               NnetComputation* computation) const {
  KALDI_ASSERT(step > 0);
  const StepInfo& info = steps_[step];
  const StepInfo& input_info = steps_[step - 1];
  const int32_t component_index =
      nnet_.GetNode(info.node_index).u.component_index;
  const int32_t properties =
      nnet_.GetComponent(component_index)->Properties();
  computation->commands.emplace_back(
      kBackprop, component_index, info.precomputed_index,
      (properties & kBackpropNeedsInput) ? input_info.value_submatrix : 0,
      (properties & kBackpropNeedsOutput) ? info.value_submatrix : 0,
      info.deriv_submatrix, input_info.deriv_submatrix);
}

// Frees every matrix except the results: output values, and input derivatives that the request
// asked for. Supplied matrices, such as input values, are freed here too, although
// AllocateMatrices did not allocate them.
void Compiler::DeallocateMatrices(NnetComputation* computation) const {
  const int32_t num_matrices = static_cast<int32_t>(computation->matrices.size());
  std::vector<bool> keep(num_matrices, false);
  for (const StepInfo& info : steps_) {
    const int32_t node = info.node_index;
    if (nnet_.IsOutputNode(node)) {
      keep[computation->submatrices[info.value_submatrix].matrix_index] = true;
    }
    if (nnet_.IsInputNode(node) && info.deriv_submatrix != 0) {
      const std::string& name = nnet_.GetNodeName(node);
      for (const IoSpecification& input : request_.inputs) {
        if (input.name != name) continue;
        // An input can have a derivative matrix without the request wanting it back; such a matrix
        // is freed like the others.
        if (input.has_deriv) {
          keep[computation->submatrices[info.deriv_submatrix].matrix_index] =
              true;
        }
        break;
      }
    }
  }
  for (int32_t m = 1; m < num_matrices; ++m) {
    if (!keep[m]) computation->commands.emplace_back(kDeallocMatrix, m);
  }
}

// Needs the finished matrix list and steps_, so it runs after the commands are made. Steps that
// only view part of a matrix are skipped, since the step owning that matrix describes it.
void Compiler::OutputDebugInfo(NnetComputation* computation) const {
  computation->matrix_debug_info.clear();
  computation->matrix_debug_info.resize(computation->matrices.size());
  for (const StepInfo& info : steps_) {
    if (!computation->IsWholeMatrix(info.value_submatrix)) continue;
    const int32_t value_matrix =
        computation->submatrices[info.value_submatrix].matrix_index;
    NnetComputation::MatrixDebugInfo& value_info =
        computation->matrix_debug_info[value_matrix];
    value_info.is_deriv = false;
    AppendCindexes(info.node_index, info.output_indexes, &value_info.cindexes);
    if (info.deriv_submatrix != 0 &&
        computation->IsWholeMatrix(info.deriv_submatrix)) {
      const int32_t deriv_matrix =
          computation->submatrices[info.deriv_submatrix].matrix_index;
      NnetComputation::MatrixDebugInfo& deriv_info =
          computation->matrix_debug_info[deriv_matrix];
      deriv_info.is_deriv = true;
      // The derivative has the same rows as the value, so its cindexes are copied from the list
      // just filled.
      deriv_info.cindexes = value_info.cindexes;
    }
  }
}

// Appends to out and keeps what is already there; each index is paired with the same node.
void AppendCindexes(int32_t node, const std::vector<Index>& indexes,
                    std::vector<Cindex>* out) {
  out->reserve(out->size() + indexes.size());
  for (const Index& index : indexes) out->emplace_back(node, index);
}

}  // namespace nnet3

void NnetCache::Reset() {
  component_caches_.clear();
  layout_ = nullptr;
}

// Compares addresses, not contents: setting the same layout object again keeps the cached rows.
// The assignment comes after Reset because Reset sets layout_ to null.
void NnetCache::SetLayout(const NnetCacheLayout* layout) {
  if (layout == layout_) return;
  Reset();
  layout_ = layout;
}

// Stores a copy of rows for component c. If the layout gives it no frames to cache, the entry is
// emptied, so that rows from an earlier call don't linger.
void NnetCache::SetComponentCache(int32_t c, const MatrixBase<float>& rows) {
  const int32_t cache_frames = GetComponentCacheFrames(c);
  Matrix<float>& entry = component_caches_[c];
  if (cache_frames < 1) {
    entry.Resize(0, 0);
    return;
  }
  // Resizes only when the shape changes, so chunks of equal size reuse the memory. The new
  // contents may stay undefined because the copy below overwrites all of them.
  if (entry.NumRows() != rows.NumRows() || entry.NumCols() != rows.NumCols()) {
    entry.Resize(rows.NumRows(), rows.NumCols(), kUndefined);
  }
  entry.CopyFromMat(rows);
}

}  // namespace kaldi
