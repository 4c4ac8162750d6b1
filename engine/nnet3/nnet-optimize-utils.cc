/*
 * Rewrites an NnetComputation in place: it merges or drops redundant tables, limits derivative
 * work to a time range, gathers a component's model updates into one backprop, and lets matrices
 * share storage. The integer arguments of the commands index the tables of matrices, sub-matrices
 * and index lists. The argument finders collect pointers to those integers, so that a pass can see
 * which entries are named and then overwrite the numbers. Commands that a pass makes pointless
 * become kNoOperation first, which keeps command indexes valid until the no-ops are erased. Index
 * 0 of the matrix and sub-matrix tables is a placeholder meaning "none".
 */
#include "engine/nnet3/nnet-optimize-utils.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-optimize.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {

using Command = NnetComputation::Command;
using SubMatrixInfo = NnetComputation::SubMatrixInfo;

// ---- Argument finders ----

namespace {

// Appends the sub-matrix arguments of one command.
void AppendSubmatrixArgs(Command* c, std::vector<int32_t*>* out) {
  // Which arguments hold sub-matrix numbers depends on the command type. A type without a case
  // ends in the error below instead of being passed over, because an argument missed here would
  // keep its old number after renumbering.
  switch (c->command_type) {
    case kAllocMatrixZeroed:
    case kAllocMatrixUndefined:
    case kDeallocMatrix:
    case kAllocMatrixFromOther:
    case kAllocMatrixFromOtherZeroed:
    case kNoOperation:
    case kNoOperationMarker:
      break;
    case kPropagate:
      out->push_back(&c->arg3);
      out->push_back(&c->arg4);
      break;
    case kStoreStats:
      out->push_back(&c->arg2);
      break;
    case kBackprop:
    case kBackpropNoModelUpdate:
      out->push_back(&c->arg3);
      out->push_back(&c->arg4);
      out->push_back(&c->arg5);
      out->push_back(&c->arg6);
      break;
    case kMatrixCopy:
    case kMatrixAdd:
    case kCopyRows:
    case kAddRows:
    case kAddRowRanges:
      out->push_back(&c->arg1);
      out->push_back(&c->arg2);
      break;
    // The command itself names just one sub-matrix. The others sit as (sub-matrix, row) pairs in
    // the indexes_multi list that arg2 names, and IdentifySubmatrixArgsInComputation adds those.
    case kCopyRowsMulti:
    case kCopyToRowsMulti:
    case kAddRowsMulti:
    case kAddToRowsMulti:
      out->push_back(&c->arg1);
      break;
    default:
      KALDI_ERR << "Unknown command type.";
  }
}

// Unlike the sub-matrix switch, an unlisted type is silently taken to name no matrix directly. A
// new command type that does name one must be added here, or its matrix could look unused.
void AppendMatrixArgs(Command* c, std::vector<int32_t*>* out) {
  switch (c->command_type) {
    case kAllocMatrixZeroed:
    case kAllocMatrixUndefined:
    case kDeallocMatrix:
      out->push_back(&c->arg1);
      break;
    case kAllocMatrixFromOther:
    case kAllocMatrixFromOtherZeroed:
      out->push_back(&c->arg1);
      out->push_back(&c->arg2);
      break;
    default:
      break;
  }
}

bool IsRowsMulti(CommandType t) {
  return t == kCopyRowsMulti || t == kCopyToRowsMulti || t == kAddRowsMulti ||
         t == kAddToRowsMulti;
}

}  // namespace

void IdentifySubmatrixArgs(Command* command, std::vector<int32_t*>* out) {
  out->clear();
  AppendSubmatrixArgs(command, out);
}

// The pointers lead into the elements of `commands`, so they hold only until that vector is
// resized. Four per command is the upper bound, reached by the two backprop types.
void IdentifySubmatrixArgs(std::vector<Command>* commands,
                           std::vector<int32_t*>* out) {
  out->clear();
  out->reserve(4 * commands->size());
  for (Command& c : *commands) AppendSubmatrixArgs(&c, out);
}

void IdentifyMatrixArgs(Command* command, std::vector<int32_t*>* out) {
  out->clear();
  AppendMatrixArgs(command, out);
}

void IdentifyMatrixArgs(std::vector<Command>* commands,
                        std::vector<int32_t*>* out) {
  out->clear();
  for (Command& c : *commands) AppendMatrixArgs(&c, out);
}

// kAddRowRanges also keeps a list number in arg3, but it counts in `indexes_ranges`, so it belongs
// to IdentifyIndexesRangesArgs. Mixing the two would renumber an argument against the wrong table.
void IdentifyIndexesArgs(std::vector<Command>* commands,
                         std::vector<int32_t*>* out) {
  out->clear();
  for (Command& c : *commands) {
    if (c.command_type == kCopyRows || c.command_type == kAddRows) {
      out->push_back(&c.arg3);
    }
  }
}

void IdentifyIndexesMultiArgs(std::vector<Command>* commands,
                              std::vector<int32_t*>* out) {
  out->clear();
  for (Command& c : *commands) {
    if (IsRowsMulti(c.command_type)) out->push_back(&c.arg2);
  }
}

void IdentifyIndexesRangesArgs(std::vector<Command>* commands,
                               std::vector<int32_t*>* out) {
  out->clear();
  for (Command& c : *commands) {
    if (c.command_type == kAddRowRanges) out->push_back(&c.arg3);
  }
}

// Walks all multi lists, including those that no command names. This is why Renumber() drops the
// unnamed lists before it asks which sub-matrices are in use.
void IdentifySubmatrixArgsInComputation(NnetComputation* computation,
                                        std::vector<int32_t*>* out) {
  IdentifySubmatrixArgs(&computation->commands, out);
  size_t extra = 0;
  for (const auto& list : computation->indexes_multi) extra += list.size();
  out->reserve(out->size() + extra);
  for (auto& list : computation->indexes_multi) {
    for (auto& pair : list) {
      // A first member of -1 marks a row without a partner. It is no sub-matrix number, so it must
      // not reach code that uses the pointed-to value as an index.
      if (pair.first != -1) out->push_back(&pair.first);
    }
  }
}

// With `include_submatrices` false this yields the direct uses by commands, inputs and outputs,
// which is what decides whether a matrix is alive. With true it also yields the owner of each
// sub-matrix, so that renumbering reaches those fields too.
void IdentifyMatrixArgsInComputation(bool include_submatrices,
                                     NnetComputation* computation,
                                     std::vector<int32_t*>* out) {
  IdentifyMatrixArgs(&computation->commands, out);
  const size_t num_submatrices = computation->submatrices.size();
  // The test for zero keeps the unsigned subtraction from wrapping round to a huge size when there
  // are no sub-matrices. Each input_output_info entry contributes two pointers, value and
  // derivative.
  out->reserve(out->size() +
               (include_submatrices && num_submatrices > 0
                    ? num_submatrices - 1
                    : 0) +
               2 * computation->input_output_info.size());
  if (include_submatrices) {
    for (size_t s = 1; s < num_submatrices; ++s) {
      out->push_back(&computation->submatrices[s].matrix_index);
    }
  }
  for (auto& entry : computation->input_output_info) {
    out->push_back(&entry.second.first);
    out->push_back(&entry.second.second);
  }
}

// ---- ComputationRenumberer ----

void ComputationRenumberer::Renumber() {
  // The order matters. Unnamed multi lists go first, since their pairs would otherwise keep
  // sub-matrices alive. Sub-matrix use must be known before matrix use, and both before the
  // mappings. Duplicate multi lists are sought only after the sub-matrices are renumbered, because
  // two lists can become equal once equal sub-matrices share a number.
  RemoveUnusedIndexesMulti();
  ComputeSubmatrixIsUsed();
  ComputeMatrixIsUsed();
  SetUpMappings();
  RenumberSubmatrices();
  RenumberMatrices();
  RemoveIndexesMultiDuplicates();
  RenumberIndexes();
  RenumberIndexesRanges();
}

// Closes the gaps left by lists that no command names. Example: with lists 0, 1 and 2 of which 1
// is unnamed, old_to_new becomes {0, -1, 1}, and a command naming list 2 names list 1 afterwards.
void ComputationRenumberer::RemoveUnusedIndexesMulti() {
  const int32_t num_lists =
      static_cast<int32_t>(computation_->indexes_multi.size());
  if (num_lists == 0) return;
  std::vector<int32_t*> args;
  IdentifyIndexesMultiArgs(&computation_->commands, &args);
  std::vector<bool> used(num_lists, false);
  for (int32_t* arg : args) used[*arg] = true;
  // Without a gap the numbers are already right. The test stands before the loop because the loop
  // moves the contents out of the old table.
  if (std::find(used.begin(), used.end(), false) == used.end()) return;
  std::vector<int32_t> old_to_new(num_lists, -1);
  std::vector<std::vector<std::pair<int32_t, int32_t>>> kept;
  for (int32_t i = 0; i < num_lists; ++i) {
    if (!used[i]) continue;
    old_to_new[i] = static_cast<int32_t>(kept.size());
    kept.emplace_back();
    kept.back().swap(computation_->indexes_multi[i]);
  }
  computation_->indexes_multi.swap(kept);
  // The pointers are still good here: they lead into the commands, and only the list table was
  // swapped.
  for (int32_t* arg : args) *arg = old_to_new[*arg];
}

void ComputationRenumberer::ComputeSubmatrixIsUsed() {
  const size_t num_submatrices = computation_->submatrices.size();
  submatrix_is_used_.assign(num_submatrices, false);
  // The placeholder counts as used even if nothing names it, so it keeps position 0 and an
  // argument of 0 goes on meaning "none".
  if (num_submatrices > 0) submatrix_is_used_[0] = true;
  std::vector<int32_t*> args;
  IdentifySubmatrixArgsInComputation(computation_, &args);
  for (int32_t* arg : args) {
    if (*arg > 0) submatrix_is_used_[*arg] = true;
  }
}

// A matrix is alive if a command, input or output names it directly, or if a used sub-matrix lies
// in it, so submatrix_is_used_ must be filled in first. Allocation and deallocation count as
// direct uses: a matrix stays as long as those commands do.
void ComputationRenumberer::ComputeMatrixIsUsed() {
  const size_t num_matrices = computation_->matrices.size();
  matrix_is_used_.assign(num_matrices, false);
  if (num_matrices > 0) matrix_is_used_[0] = true;
  std::vector<int32_t*> args;
  IdentifyMatrixArgsInComputation(false, computation_, &args);
  for (int32_t* arg : args) {
    if (*arg > 0) matrix_is_used_[*arg] = true;
  }
  for (size_t s = 1; s < submatrix_is_used_.size(); ++s) {
    if (submatrix_is_used_[s]) {
      matrix_is_used_[computation_->submatrices[s].matrix_index] = true;
    }
  }
}

// Works out the new numbers without touching the computation. Matrices just close up; equal
// sub-matrices also share the number of the first. Example: of sub-matrices 0 to 4, let 2 be
// unused and 4 equal to 1. The map is then {0, 1, -1, 2, 1}, three remain, and submatrix_is_kept_
// is false for 2 and 4.
void ComputationRenumberer::SetUpMappings() {
  const size_t num_matrices = computation_->matrices.size();
  old_to_new_matrix_.assign(num_matrices, -1);
  num_matrices_new_ = 0;
  for (size_t m = 0; m < num_matrices; ++m) {
    if (matrix_is_used_[m]) old_to_new_matrix_[m] = num_matrices_new_++;
  }
  const size_t num_submatrices = computation_->submatrices.size();
  old_to_new_submatrix_.assign(num_submatrices, -1);
  submatrix_is_kept_ = submatrix_is_used_;
  num_submatrices_new_ = 0;
  if (num_submatrices == 0) return;
  old_to_new_submatrix_[0] = 0;
  num_submatrices_new_ = 1;
  std::unordered_map<SubMatrixInfo, int32_t, SubMatrixHasher> first_of;
  for (size_t s = 1; s < num_submatrices; ++s) {
    if (!submatrix_is_used_[s]) continue;
    const SubMatrixInfo& info = computation_->submatrices[s];
    auto it = first_of.find(info);
    if (it != first_of.end()) {
      old_to_new_submatrix_[s] = it->second;
      submatrix_is_kept_[s] = false;
    } else {
      old_to_new_submatrix_[s] = num_submatrices_new_;
      first_of.emplace(info, num_submatrices_new_);
      ++num_submatrices_new_;
    }
  }
}

// Kept entries are copied in ascending old order, the same order in which SetUpMappings() dealt
// out the numbers, so each entry lands at the position its new number gives.
void ComputationRenumberer::RenumberSubmatrices() {
  std::vector<int32_t*> args;
  IdentifySubmatrixArgsInComputation(computation_, &args);
  for (int32_t* arg : args) {
    if (*arg > 0) *arg = old_to_new_submatrix_[*arg];
  }
  std::vector<SubMatrixInfo> kept;
  kept.reserve(num_submatrices_new_);
  for (size_t s = 0; s < computation_->submatrices.size(); ++s) {
    if (submatrix_is_kept_[s]) kept.push_back(computation_->submatrices[s]);
  }
  computation_->submatrices.swap(kept);
}

// Works on the sub-matrix table that RenumberSubmatrices() has already shrunk. Each owner met here
// is therefore a used matrix, and no lookup can give -1.
void ComputationRenumberer::RenumberMatrices() {
  std::vector<int32_t*> args;
  IdentifyMatrixArgsInComputation(true, computation_, &args);
  for (int32_t* arg : args) {
    if (*arg > 0) *arg = old_to_new_matrix_[*arg];
  }
  const size_t num_matrices = computation_->matrices.size();
  std::vector<NnetComputation::MatrixInfo> kept;
  kept.reserve(num_matrices_new_);
  for (size_t m = 0; m < num_matrices; ++m) {
    if (matrix_is_used_[m]) kept.push_back(computation_->matrices[m]);
  }
  computation_->matrices.swap(kept);
  // Debug information is optional, but where present it runs parallel to `matrices`, so the same
  // map must be applied to it or rows and times would belong to the wrong matrix.
  if (!computation_->matrix_debug_info.empty()) {
    std::vector<NnetComputation::MatrixDebugInfo> debug(num_matrices_new_);
    for (size_t m = 0; m < num_matrices; ++m) {
      if (matrix_is_used_[m]) {
        debug[old_to_new_matrix_[m]].Swap(&computation_->matrix_debug_info[m]);
      }
    }
    computation_->matrix_debug_info.swap(debug);
  }
}

namespace {

// Gives every list of `lists` a new number: a list equal in contents to an
// earlier numbered list shares its number; lists with `named[i]` false get
// -1. Returns whether anything went or was shared.
template <typename T>
bool NumberDistinctLists(const std::vector<std::vector<T>>& lists,
                         const std::vector<bool>& named,
                         std::vector<int32_t>* old_to_new,
                         int32_t* num_new) {
  // The keys are pointers into `lists`, which avoids copying the lists, so `lists` must not change
  // while this map is alive. Moving the contents is left to ApplyListNumbering(). Example: three
  // named lists A, B, A get the numbers {0, 1, 0}, and num_new ends at 2.
  std::map<const std::vector<T>*, int32_t,
           ComputationRenumberer::PointerCompare>
      seen;
  old_to_new->assign(lists.size(), -1);
  *num_new = 0;
  bool changed = false;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!named[i]) {
      changed = true;
      continue;
    }
    auto it = seen.find(&lists[i]);
    if (it != seen.end()) {
      (*old_to_new)[i] = it->second;
      changed = true;
    } else {
      seen.emplace(&lists[i], *num_new);
      (*old_to_new)[i] = (*num_new)++;
    }
  }
  // False means that every list is named and distinct. New and old numbers are then the same, and
  // the caller can stop.
  return changed;
}

// Rebuilds `lists` in new-number order (moving each list) and rewrites the
// naming arguments.
template <typename T>
void ApplyListNumbering(const std::vector<int32_t>& old_to_new,
                        int32_t num_new, const std::vector<int32_t*>& args,
                        std::vector<std::vector<T>>* lists) {
  // Only the first list of each number is moved over. A later one with the same number has equal
  // contents and disappears with the old table.
  std::vector<std::vector<T>> renumbered(num_new);
  std::vector<bool> filled(num_new, false);
  for (size_t i = 0; i < lists->size(); ++i) {
    const int32_t n = old_to_new[i];
    if (n >= 0 && !filled[n]) {
      renumbered[n].swap((*lists)[i]);
      filled[n] = true;
    }
  }
  lists->swap(renumbered);
  for (int32_t* arg : args) *arg = old_to_new[*arg];
}

// Each pointer in `args` must hold a valid index into `lists`, as nothing here checks for -1 or
// for the range. An empty table returns at once, so commands must not name lists in it.
template <typename T>
void RenumberLists(const std::vector<int32_t*>& args,
                   std::vector<std::vector<T>>* lists) {
  if (lists->empty()) return;
  std::vector<bool> named(lists->size(), false);
  for (int32_t* arg : args) named[*arg] = true;
  std::vector<int32_t> old_to_new;
  int32_t num_new = 0;
  if (!NumberDistinctLists(*lists, named, &old_to_new, &num_new)) return;
  ApplyListNumbering(old_to_new, num_new, args, lists);
}

}  // namespace

void ComputationRenumberer::RemoveIndexesMultiDuplicates() {
  // Every list is named after step 1, so this only merges duplicates.
  std::vector<int32_t*> args;
  IdentifyIndexesMultiArgs(&computation_->commands, &args);
  RenumberLists(args, &computation_->indexes_multi);
}

// Among the lists that go here are those DerivativeTimeLimiter has replaced: it appends a changed
// list and leaves the old one in place.
void ComputationRenumberer::RenumberIndexes() {
  std::vector<int32_t*> args;
  IdentifyIndexesArgs(&computation_->commands, &args);
  RenumberLists(args, &computation_->indexes);
}

void ComputationRenumberer::RenumberIndexesRanges() {
  std::vector<int32_t*> args;
  IdentifyIndexesRangesArgs(&computation_->commands, &args);
  RenumberLists(args, &computation_->indexes_ranges);
}

void RenumberComputation(NnetComputation* computation) {
  ComputationRenumberer renumberer(computation);
  renumberer.Renumber();
}

// Erasing shifts the later commands forward, so command indexes stored before this call, such as
// those in an Analyzer, no longer fit. kNoOperationMarker is a type of its own and stays.
void RemoveNoOps(NnetComputation* computation) {
  auto& commands = computation->commands;
  commands.erase(std::remove_if(commands.begin(), commands.end(),
                                [](const Command& c) {
                                  return c.command_type == kNoOperation;
                                }),
                 commands.end());
}

namespace {

// One routine serves both directions. With `input_side` false the choice below turns round, and
// the matrices that leave the computation are looked at: the value of an output node and the
// derivative of an input node. All matching entries are replaced, not just the first.
bool ReplaceInSide(const Nnet& nnet, int32_t old_matrix, int32_t new_matrix,
                   bool input_side, NnetComputation* computation) {
  bool replaced = false;
  for (auto& entry : computation->input_output_info) {
    const bool is_output = nnet.IsOutputNode(entry.first);
    // An input node's value enters the computation, an output node's
    // derivative does.
    const bool value_side = (input_side != is_output);
    int32_t* m = value_side ? &entry.second.first : &entry.second.second;
    if (*m == old_matrix) {
      *m = new_matrix;
      replaced = true;
    }
  }
  return replaced;
}

}  // namespace

bool ReplaceInInput(const Nnet& nnet, int32_t old_matrix, int32_t new_matrix,
                    NnetComputation* computation) {
  return ReplaceInSide(nnet, old_matrix, new_matrix, true, computation);
}

bool ReplaceInOutput(const Nnet& nnet, int32_t old_matrix, int32_t new_matrix,
                     NnetComputation* computation) {
  return ReplaceInSide(nnet, old_matrix, new_matrix, false, computation);
}

// ---- ModelUpdateConsolidator ----

ModelUpdateConsolidator::ModelUpdateConsolidator(const Nnet& nnet,
                                                 NnetComputation* computation)
    : nnet_(nnet),
      computation_(computation),
      extra_commands_(computation->commands.size()) {}

// Lists the kBackprop commands of each updatable component and merges the update where there are
// at least two; a single one already is one update. The command indexes stay valid meanwhile,
// because new commands are stored aside and AddCommandsToComputation() puts them in all at once.
void ModelUpdateConsolidator::ConsolidateModelUpdate() {
  const int32_t num_components = nnet_.NumComponents();
  std::vector<std::vector<int32_t>> backprops(num_components);
  const int32_t num_commands =
      static_cast<int32_t>(computation_->commands.size());
  for (int32_t c = 0; c < num_commands; ++c) {
    const Command& command = computation_->commands[c];
    if (command.command_type == kBackprop &&
        (nnet_.GetComponent(command.arg1)->Properties() &
         kUpdatableComponent)) {
      backprops[command.arg1].push_back(c);
    }
  }
  bool consolidated = false;
  for (int32_t component = 0; component < num_components; ++component) {
    if (backprops[component].size() >= 2) {
      ConsolidateUpdateForComponent(component, backprops[component]);
      consolidated = true;
    }
  }
  if (consolidated) AddCommandsToComputation();
}

// The separate backprops keep their place but no longer update the model. One kBackprop over all
// their rows, stacked, is queued to do that. Example: backprops of 3 and 5 rows lead to one update
// over 8 rows. Its last argument, the input derivative, is 0 because the separate commands still
// produce those.
void ModelUpdateConsolidator::ConsolidateUpdateForComponent(
    int32_t component, const std::vector<int32_t>& backprops) {
  const int32_t properties = nnet_.GetComponent(component)->Properties();
  std::vector<int32_t> inputs, outputs, output_derivs;
  for (int32_t c : backprops) {
    Command& command = computation_->commands[c];
    command.command_type = kBackpropNoModelUpdate;
    inputs.push_back(command.arg3);
    outputs.push_back(command.arg4);
    output_derivs.push_back(command.arg5);
  }
  // Where the component's backprop does not need the input or the output, the argument stays 0 and
  // no stacked matrix is built. The output derivative is always needed.
  const int32_t input = (properties & kBackpropNeedsInput)
                            ? ConsolidateSubmatrices(backprops, inputs)
                            : 0;
  const int32_t output = (properties & kBackpropNeedsOutput)
                             ? ConsolidateSubmatrices(backprops, outputs)
                             : 0;
  const int32_t output_deriv = ConsolidateSubmatrices(backprops, output_derivs);
  final_commands_.emplace_back(kBackprop, component, 0, input, output,
                               output_deriv, 0);
}

// Creates a matrix with the rows of all `submatrices` one below the other and queues the copies
// that fill it. submatrices[i] is copied just before commands[i], so the two lists run parallel
// and must not be empty. All parts need the same width, which is taken from the first. Example:
// parts of 3 and 5 rows go to row offsets 0 and 3 of an 8-row matrix.
int32_t ModelUpdateConsolidator::ConsolidateSubmatrices(
    const std::vector<int32_t>& commands,
    const std::vector<int32_t>& submatrices) {
  int32_t num_rows = 0;
  MatrixStrideType stride_type = kDefaultStride;
  for (int32_t s : submatrices) {
    const SubMatrixInfo& info = computation_->submatrices[s];
    num_rows += info.num_rows;
    // One part that is a whole matrix with stride equal to its column count is enough to ask the
    // same of the stacked matrix. A part that covers only some of such a matrix does not count.
    if (computation_->matrices[info.matrix_index].stride_type ==
            kStrideEqualNumCols &&
        computation_->IsWholeMatrix(s)) {
      stride_type = kStrideEqualNumCols;
    }
  }
  const int32_t num_cols = computation_->submatrices[submatrices[0]].num_cols;
  const int32_t whole =
      computation_->NewMatrix(num_rows, num_cols, stride_type);
  // NewMatrix returns the number of a sub-matrix. The matrix number has to be looked up through
  // it, because allocation commands name matrices while copies name sub-matrices.
  const int32_t matrix = computation_->submatrices[whole].matrix_index;
  if (!computation_->matrix_debug_info.empty()) {
    NnetComputation::MatrixDebugInfo debug_info;
    for (int32_t s : submatrices) AppendDebugInfoForSubmatrix(s, &debug_info);
    computation_->matrix_debug_info[matrix].Swap(&debug_info);
  }
  // Slot 0 is written out ahead of the first command. The allocation enters it before any copy
  // into this matrix is queued, so it comes first even when a copy belongs to command 0.
  extra_commands_[0].emplace_back(kAllocMatrixZeroed, matrix);
  final_deallocate_commands_.emplace_back(kDeallocMatrix, matrix);
  int32_t row_offset = 0;
  for (size_t i = 0; i < submatrices.size(); ++i) {
    const int32_t rows = computation_->submatrices[submatrices[i]].num_rows;
    const int32_t part =
        computation_->NewSubMatrix(whole, row_offset, rows, 0, num_cols);
    // The copy is tied to its own backprop, not to the end, because later commands may overwrite
    // or free the source. It runs before that backprop, so it takes the same data that the
    // backprop reads.
    extra_commands_[commands[i]].emplace_back(kMatrixCopy, part,
                                              submatrices[i]);
    row_offset += rows;
  }
  return whole;
}

// Appends the row descriptions for just the rows this sub-matrix covers, so the source needs one
// cindex per matrix row. is_deriv is overwritten on each call: the last part decides, and parts
// stacked together should agree.
void ModelUpdateConsolidator::AppendDebugInfoForSubmatrix(
    int32_t submatrix, NnetComputation::MatrixDebugInfo* debug_info) const {
  const SubMatrixInfo& info = computation_->submatrices[submatrix];
  const NnetComputation::MatrixDebugInfo& source =
      computation_->matrix_debug_info[info.matrix_index];
  debug_info->is_deriv = source.is_deriv;
  debug_info->cindexes.insert(
      debug_info->cindexes.end(), source.cindexes.begin() + info.row_offset,
      source.cindexes.begin() + info.row_offset + info.num_rows);
}

// Builds the final order: before each old command its queued extras, then the merged backprops,
// then the deallocations, which must follow because those backprops read the stacked matrices.
// extra_commands_ got one slot per command at construction, so the command list must have the same
// length here as it had then.
void ModelUpdateConsolidator::AddCommandsToComputation() {
  std::vector<Command> commands;
  size_t total = computation_->commands.size() + final_commands_.size() +
                 final_deallocate_commands_.size();
  for (const auto& extra : extra_commands_) total += extra.size();
  commands.reserve(total);
  for (size_t c = 0; c < computation_->commands.size(); ++c) {
    commands.insert(commands.end(), extra_commands_[c].begin(),
                    extra_commands_[c].end());
    commands.push_back(computation_->commands[c]);
  }
  commands.insert(commands.end(), final_commands_.begin(),
                  final_commands_.end());
  commands.insert(commands.end(), final_deallocate_commands_.begin(),
                  final_deallocate_commands_.end());
  computation_->commands.swap(commands);
}

// ---- DerivativeTimeLimiter ----

DerivativeTimeLimiter::DerivativeTimeLimiter(const Nnet& nnet,
                                             int32_t min_deriv_time,
                                             int32_t max_deriv_time,
                                             NnetComputation* computation)
    : nnet_(nnet),
      min_deriv_time_(min_deriv_time),
      max_deriv_time_(max_deriv_time),
      computation_(computation) {}

// The whole-matrix sub-matrices must exist before the maps are built, or they would have no map
// entry. PruneMatrices() comes after ModifyCommands() because it judges a matrix by the accesses
// that are left. The final renumbering clears out the sub-matrices and lists that no command names
// any more.
void DerivativeTimeLimiter::LimitDerivTimes() {
  EnsureMatricesHaveEntireSubmatrices();
  ComputeMatrixPruneInfo();
  ComputeSubmatrixMaps();
  ModifyCommands();
  PruneMatrices();
  RemoveNoOps(computation_);
  RenumberComputation(computation_);
}

// Makes sure each matrix has a sub-matrix covering all of it, and notes its number. 0 stands for
// "not found", which works because the placeholder is never examined. If several cover the same
// matrix, the last one is noted.
void DerivativeTimeLimiter::EnsureMatricesHaveEntireSubmatrices() {
  const int32_t num_matrices =
      static_cast<int32_t>(computation_->matrices.size());
  whole_submatrices_.assign(num_matrices, 0);
  for (size_t s = 1; s < computation_->submatrices.size(); ++s) {
    if (computation_->IsWholeMatrix(static_cast<int32_t>(s))) {
      whole_submatrices_[computation_->submatrices[s].matrix_index] =
          static_cast<int32_t>(s);
    }
  }
  // Without the placeholder, the first sub-matrix added below would get number 0 and be taken for
  // "none".
  if (num_matrices > 0 && computation_->submatrices.empty()) {
    computation_->submatrices.emplace_back();  // the placeholder
  }
  for (int32_t m = 1; m < num_matrices; ++m) {
    if (whole_submatrices_[m] != 0) continue;
    const NnetComputation::MatrixInfo& info = computation_->matrices[m];
    whole_submatrices_[m] =
        static_cast<int32_t>(computation_->submatrices.size());
    computation_->submatrices.emplace_back(m, 0, info.num_rows, 0,
                                           info.num_cols);
  }
}

// Without debug information no matrix counts as a derivative.
bool DerivativeTimeLimiter::IsDerivMatrix(int32_t matrix) const {
  return !computation_->matrix_debug_info.empty() &&
         computation_->matrix_debug_info[matrix].is_deriv;
}

// Finds the span of rows in each matrix whose time lies in the range, both ends included. Example:
// times -2 to 2 in rows 0 to 4 with the range -1 to 1 give row_begin 1 and row_end 4. The span
// runs from the first to the last row inside, so a row between them stays even if its own time is
// outside.
void DerivativeTimeLimiter::ComputeMatrixPruneInfo() {
  const int32_t num_matrices =
      static_cast<int32_t>(computation_->matrices.size());
  matrix_prune_info_.assign(num_matrices, MatrixPruneInfo());
  const bool have_debug = !computation_->matrix_debug_info.empty();
  for (int32_t m = 1; m < num_matrices; ++m) {
    MatrixPruneInfo& info = matrix_prune_info_[m];
    const int32_t num_rows = computation_->matrices[m].num_rows;
    // Without times there is no ground for cutting, so the matrix is treated as lying fully inside
    // and is left alone.
    if (!have_debug) {
      info.fully_inside_range = true;
      continue;
    }
    const std::vector<Cindex>& cindexes =
        computation_->matrix_debug_info[m].cindexes;
    // The loop below reads one cindex per matrix row, so a shorter list would be read past its end
    // and a longer one would put times on the wrong rows.
    if (static_cast<int32_t>(cindexes.size()) != num_rows) {
      KALDI_ERR << "Debug information of matrix " << m << " has "
                << cindexes.size() << " rows, the matrix has " << num_rows;
    }
    int32_t first = -1, last = -1;
    bool all_inside = num_rows > 0;
    for (int32_t r = 0; r < num_rows; ++r) {
      const int32_t t = cindexes[r].second.t;
      if (t >= min_deriv_time_ && t <= max_deriv_time_) {
        if (first == -1) first = r;
        last = r;
      } else {
        all_inside = false;
      }
    }
    if (first == -1) continue;  // no row inside: neither flag
    if (all_inside) {
      info.fully_inside_range = true;
    } else {
      info.partly_inside_range = true;
      info.row_begin = first;
      info.row_end = last + 1;
    }
  }
}

// Maps each sub-matrix to what is left of it: itself if nothing is cut, 0 if no row is kept,
// otherwise a new, shorter sub-matrix. Example: a sub-matrix of rows 0 to 4 with kept rows 1 to 3
// maps to a new one at offset 1 with 3 rows. The count is fixed beforehand, so sub-matrices added
// here have no map entry of their own.
void DerivativeTimeLimiter::ComputeSubmatrixMaps() {
  const int32_t num_submatrices =
      static_cast<int32_t>(computation_->submatrices.size());
  submatrix_map_.assign(num_submatrices, 0);
  submatrix_map_if_deriv_.assign(num_submatrices, 0);
  for (int32_t s = 1; s < num_submatrices; ++s) {
    // Copied: NewSubMatrix below may reallocate the vector.
    const SubMatrixInfo info = computation_->submatrices[s];
    const int32_t m = info.matrix_index;
    const MatrixPruneInfo& prune = matrix_prune_info_[m];
    int32_t mapped = 0;
    if (prune.fully_inside_range) {
      mapped = s;
    } else if (prune.partly_inside_range) {
      const int32_t begin = std::max(info.row_offset, prune.row_begin);
      const int32_t end =
          std::min(info.row_offset + info.num_rows, prune.row_end);
      if (end > begin) {
        if (begin == info.row_offset && end == info.row_offset + info.num_rows) {
          mapped = s;
        } else {
          mapped = static_cast<int32_t>(computation_->submatrices.size());
          computation_->submatrices.emplace_back(m, begin, end - begin,
                                                 info.col_offset,
                                                 info.num_cols);
        }
      }
    }
    submatrix_map_[s] = mapped;
    // Values outside the time range may still be needed by the forward computation, so this second
    // map cuts derivative matrices only. The first map cuts values as well; backprop and stats
    // commands use it, since their arguments must keep matching rows.
    submatrix_map_if_deriv_[s] = IsDerivMatrix(m) ? mapped : s;
  }
}

void DerivativeTimeLimiter::ModifyCommands() {
  for (Command& c : computation_->commands) ModifyCommand(&c);
}

// Number of rows cut from the top. `mapped` must be nonzero and lie in the same matrix, as the
// offsets are only comparable there. Example: going from offset 2 with 6 rows to offset 3 with 4
// rows cuts 1 row at the top and, by RightPrune(), 8 - 7 = 1 at the bottom.
int32_t DerivativeTimeLimiter::LeftPrune(int32_t submatrix,
                                         int32_t mapped) const {
  return computation_->submatrices[mapped].row_offset -
         computation_->submatrices[submatrix].row_offset;
}

int32_t DerivativeTimeLimiter::RightPrune(int32_t submatrix,
                                          int32_t mapped) const {
  const SubMatrixInfo& a = computation_->submatrices[submatrix];
  const SubMatrixInfo& b = computation_->submatrices[mapped];
  return (a.row_offset + a.num_rows) - (b.row_offset + b.num_rows);
}

void DerivativeTimeLimiter::ModifyCommand(Command* c) {
  switch (c->command_type) {
    case kAllocMatrixUndefined:
    case kAllocMatrixFromOther:
    case kAllocMatrixFromOtherZeroed:
      // Dropping or shortening a command leaves some rows as the allocation made them. They can
      // still be read later, so they have to start at zero and not with undefined or taken-over
      // contents.
      KALDI_ERR << "No undefined initialization or initialization-from-other "
                   "is allowed before LimitDerivativeTimes";
      break;
    case kAllocMatrixZeroed:
    case kDeallocMatrix:
    case kPropagate:
    case kNoOperation:
    case kNoOperationMarker:
      break;
    case kStoreStats: {
      // Rows can be cut only where the input and output rows correspond one to one, as they do for
      // a simple component. Other components keep their command unchanged.
      if (!(nnet_.GetComponent(c->arg1)->Properties() & kSimpleComponent)) {
        break;
      }
      const int32_t mapped = submatrix_map_[c->arg2];
      if (mapped == 0) {
        c->command_type = kNoOperation;
      } else {
        c->arg2 = mapped;
      }
      break;
    }
    case kBackprop:
    case kBackpropNoModelUpdate: {
      if (!(nnet_.GetComponent(c->arg1)->Properties() & kSimpleComponent)) {
        break;
      }
      // The output derivative decides. If none of its rows is kept, nothing flows back and the
      // command goes; if all are kept, nothing changes. Otherwise all four arguments are cut
      // together. An argument of 0 stays 0, because entry 0 of the map is 0.
      const int32_t mapped = submatrix_map_[c->arg5];
      if (mapped == 0) {
        c->command_type = kNoOperation;
      } else if (mapped != c->arg5) {
        c->arg3 = submatrix_map_[c->arg3];
        c->arg4 = submatrix_map_[c->arg4];
        c->arg5 = mapped;
        c->arg6 = submatrix_map_[c->arg6];
      }
      break;
    }
    case kMatrixCopy:
    case kMatrixAdd:
      MapSimpleMatrixCommand(c);
      break;
    case kCopyRows:
    case kAddRows:
      MapIndexesCommand(c);
      break;
    case kCopyRowsMulti:
    case kCopyToRowsMulti:
    case kAddRowsMulti:
    case kAddToRowsMulti:
      MapIndexesMultiCommand(c);
      break;
    case kAddRowRanges:
      MapAddRowRangesCommand(c);
      break;
    default:
      KALDI_ERR << "Un-handled command type.";
  }
}

// Row r of one side goes with row r of the other, so both must lose the same rows. Example: with
// 10 rows, 2 cut from the top of one side and 3 from the bottom of the other, left is 2, right is
// 3, and both sides keep the 5 rows from row 2 on.
void DerivativeTimeLimiter::MapSimpleMatrixCommand(Command* c) {
  const int32_t s1 = c->arg1, s2 = c->arg2;
  const int32_t m1 = submatrix_map_if_deriv_[s1];
  const int32_t m2 = submatrix_map_if_deriv_[s2];
  if (m1 == s1 && m2 == s2) return;
  if (m1 == 0 || m2 == 0) {
    c->command_type = kNoOperation;
    return;
  }
  const int32_t left1 = LeftPrune(s1, m1), left2 = LeftPrune(s2, m2);
  const int32_t right1 = RightPrune(s1, m1), right2 = RightPrune(s2, m2);
  // With equal cuts the mapped sub-matrices still match row for row, so no new ones are needed.
  if (left1 == left2 && right1 == right2) {
    c->arg1 = m1;
    c->arg2 = m2;
    return;
  }
  const int32_t num_rows = computation_->submatrices[s1].num_rows;
  const int32_t left = std::max(left1, left2);
  const int32_t right = std::max(right1, right2);
  // Each side can have rows left and yet share none. Example: of 6 rows, 4 cut from the top of one
  // side and 3 from the bottom of the other leave nothing in common.
  if (left + right >= num_rows) {
    c->command_type = kNoOperation;
    return;
  }
  const int32_t kept = num_rows - left - right;
  c->arg1 = computation_->NewSubMatrix(s1, left, kept, 0, -1);
  c->arg2 = computation_->NewSubMatrix(s2, left, kept, 0, -1);
}

// Row r of the destination reads source row list[r], so a cut destination shortens the list at its
// ends and a cut source shifts the entries. Example: with 2 rows cut from the top of the source
// and 3 left, entry 4 becomes 2, while entry 5 would become 3, is out of range, and turns into -1.
void DerivativeTimeLimiter::MapIndexesCommand(Command* c) {
  const int32_t s1 = c->arg1, s2 = c->arg2;
  const int32_t m1 = submatrix_map_if_deriv_[s1];
  const int32_t m2 = submatrix_map_if_deriv_[s2];
  if (m1 == s1 && m2 == s2) return;
  if (m1 == 0 || m2 == 0) {
    c->command_type = kNoOperation;
    return;
  }
  const int32_t dest_left = LeftPrune(s1, m1);
  const int32_t src_left = LeftPrune(s2, m2);
  const int32_t dest_rows = computation_->submatrices[m1].num_rows;
  const int32_t src_rows = computation_->submatrices[m2].num_rows;
  const std::vector<int32_t>& old_list = computation_->indexes[c->arg3];
  std::vector<int32_t> new_list(dest_rows);
  bool any_valid = false;
  for (int32_t r = 0; r < dest_rows; ++r) {
    int32_t i = old_list[r + dest_left];
    if (i != -1) {
      i -= src_left;
      if (i < 0 || i >= src_rows) i = -1;
    }
    if (i != -1) any_valid = true;
    new_list[r] = i;
  }
  if (!any_valid) {
    c->command_type = kNoOperation;
    return;
  }
  c->arg1 = m1;
  c->arg2 = m2;
  // A new list is added instead of changing the old one, which other commands may also name. Its
  // number is the table size before the push; `old_list` must not be used after the push, which
  // may reallocate the table.
  c->arg3 = static_cast<int32_t>(computation_->indexes.size());
  computation_->indexes.push_back(std::move(new_list));
}

// Only the destination or source named by arg1 is a command argument; each row's partner is in the
// list and is mapped separately. Example: the pair (7, 5), where sub-matrix 7 maps to 12 with 2
// rows cut from its top, becomes (12, 3) if 12 has more than 3 rows, and (-1, -1) otherwise.
void DerivativeTimeLimiter::MapIndexesMultiCommand(Command* c) {
  const int32_t s1 = c->arg1;
  const int32_t m1 = submatrix_map_if_deriv_[s1];
  if (m1 == 0) {
    c->command_type = kNoOperation;
    return;
  }
  const int32_t dest_left = LeftPrune(s1, m1);
  const int32_t dest_rows = computation_->submatrices[m1].num_rows;
  const auto& old_list = computation_->indexes_multi[c->arg2];
  std::vector<std::pair<int32_t, int32_t>> new_list(dest_rows);
  bool changed = (m1 != s1);
  bool any_valid = false;
  for (int32_t r = 0; r < dest_rows; ++r) {
    std::pair<int32_t, int32_t> p = old_list[r + dest_left];
    if (p.first != -1) {
      const int32_t mapped = submatrix_map_if_deriv_[p.first];
      if (mapped != p.first) {
        if (mapped == 0) {
          p = {-1, -1};
        } else {
          const int32_t row = p.second - LeftPrune(p.first, mapped);
          if (row >= 0 && row < computation_->submatrices[mapped].num_rows) {
            p = {mapped, row};
          } else {
            p = {-1, -1};
          }
        }
        changed = true;
      }
    }
    if (p.first != -1) any_valid = true;
    new_list[r] = p;
  }
  // This comes before the test for valid rows, so a command that the time range does not affect
  // stays as it is, even if its list holds nothing but -1.
  if (!changed) return;
  if (!any_valid) {
    c->command_type = kNoOperation;
    return;
  }
  c->arg1 = m1;
  c->arg2 = static_cast<int32_t>(computation_->indexes_multi.size());
  computation_->indexes_multi.push_back(std::move(new_list));
}

// Each destination row adds up a range of source rows, so a cut source shifts the range and clips
// it at both ends. Example: the range 2 to 6 with 1 row cut from the top of the source and 4 left
// becomes 1 to 4. A range that is empty before or after clipping is written as (-1, -1).
void DerivativeTimeLimiter::MapAddRowRangesCommand(Command* c) {
  const int32_t s1 = c->arg1, s2 = c->arg2;
  const int32_t m1 = submatrix_map_if_deriv_[s1];
  const int32_t m2 = submatrix_map_if_deriv_[s2];
  if (m1 == s1 && m2 == s2) return;
  if (m1 == 0 || m2 == 0) {
    c->command_type = kNoOperation;
    return;
  }
  const int32_t dest_left = LeftPrune(s1, m1);
  const int32_t src_left = LeftPrune(s2, m2);
  const int32_t dest_rows = computation_->submatrices[m1].num_rows;
  const int32_t src_rows = computation_->submatrices[m2].num_rows;
  const auto& old_list = computation_->indexes_ranges[c->arg3];
  std::vector<std::pair<int32_t, int32_t>> new_list(dest_rows);
  for (int32_t r = 0; r < dest_rows; ++r) {
    const std::pair<int32_t, int32_t>& old = old_list[r + dest_left];
    // Half-open ranges: the end is clamped to the mapped source's row
    // count, so a range ending at its last kept row keeps that row.
    const int32_t begin = std::max(old.first - src_left, 0);
    const int32_t end = std::min(old.second - src_left, src_rows);
    if (old.first < old.second && begin < end) {
      new_list[r] = {begin, end};
    } else {
      new_list[r] = {-1, -1};
    }
  }
  c->arg1 = m1;
  c->arg2 = m2;
  c->arg3 = static_cast<int32_t>(computation_->indexes_ranges.size());
  computation_->indexes_ranges.push_back(std::move(new_list));
}

// A matrix may shrink only if nothing but its allocation touches the rows to be dropped. The
// variables of the whole matrix that are missing from the kept part stand for those rows. The
// binary search relies on the kept list being sorted.
bool DerivativeTimeLimiter::CanLimitMatrix(const Analyzer& analyzer,
                                           int32_t m) const {
  const int32_t whole = whole_submatrices_[m];
  const int32_t mapped = submatrix_map_[whole];
  const std::vector<int32_t>& all =
      analyzer.variables.VariablesForSubmatrix(whole);
  const std::vector<int32_t>& kept =
      analyzer.variables.VariablesForSubmatrix(mapped);
  const int32_t alloc = analyzer.matrix_accesses[m].allocate_command;
  for (int32_t v : all) {
    if (std::binary_search(kept.begin(), kept.end(), v)) continue;
    for (const Access& a : analyzer.variable_accesses[v]) {
      if (a.command_index != alloc) {
        KALDI_VLOG(4) << "Cannot prune matrix " << m;
        return false;
      }
    }
  }
  return true;
}

void DerivativeTimeLimiter::PruneMatrices() {
  Analyzer analyzer;
  // The analysis is made only now because it has to see the commands as ModifyCommands() left
  // them. Below, commands change type but are not moved, so its command indexes stay right.
  analyzer.Init(nnet_, *computation_);
  const int32_t num_matrices =
      static_cast<int32_t>(computation_->matrices.size());
  std::vector<bool> will_limit(num_matrices, false);
  bool any_limited = false;
  for (int32_t m = 1; m < num_matrices; ++m) {
    const MatrixPruneInfo& prune = matrix_prune_info_[m];
    const MatrixAccesses& accesses = analyzer.matrix_accesses[m];
    // Inputs and outputs keep their size because the caller supplies or receives them whole.
    // Matrices that are not derivatives are never cut.
    if (prune.fully_inside_range || accesses.is_input || accesses.is_output ||
        !IsDerivMatrix(m)) {
      continue;
    }
    if (!prune.partly_inside_range) {
      // With no row inside the range the matrix can go entirely, but only if at most its
      // allocation still touches it. Allocation and deallocation are removed together, after which
      // the renumbering drops the matrix itself.
      const bool only_alloc =
          accesses.accesses.empty() ||
          (accesses.accesses.size() == 1 &&
           accesses.accesses[0].command_index == accesses.allocate_command);
      if (only_alloc) {
        if (accesses.allocate_command != -1) {
          computation_->commands[accesses.allocate_command].command_type =
              kNoOperation;
        }
        if (accesses.deallocate_command != -1) {
          computation_->commands[accesses.deallocate_command].command_type =
              kNoOperation;
        }
      }
    } else if (CanLimitMatrix(analyzer, m)) {
      will_limit[m] = true;
      any_limited = true;
    }
  }
  if (any_limited) LimitMatrices(will_limit);
}

// Cuts the chosen matrices to their kept rows and shifts their sub-matrices to match. Example:
// with rows 1 to 3 kept, a sub-matrix at offset 1 with 3 rows moves to offset 0, while the
// whole-matrix one at offset 0 with 5 rows no longer fits.
void DerivativeTimeLimiter::LimitMatrices(const std::vector<bool>& will_limit) {
  for (size_t s = 1; s < computation_->submatrices.size(); ++s) {
    SubMatrixInfo& info = computation_->submatrices[s];
    const int32_t m = info.matrix_index;
    if (!will_limit[m]) continue;
    const MatrixPruneInfo& prune = matrix_prune_info_[m];
    const int32_t new_rows = prune.row_end - prune.row_begin;
    const int32_t new_offset = info.row_offset - prune.row_begin;
    if (new_offset < 0 || new_offset + info.num_rows > new_rows) {
      // CanLimitMatrix() has shown that no command other than the allocation touches the dropped
      // rows, so a sub-matrix reaching into them is not needed. It gets a small shape that fits
      // the matrix until the renumbering removes it.
      info = SubMatrixInfo(m, 0, 1, 0, 1);
    } else {
      info.row_offset = new_offset;
    }
  }
  for (size_t m = 1; m < will_limit.size(); ++m) {
    if (!will_limit[m]) continue;
    const MatrixPruneInfo& prune = matrix_prune_info_[m];
    computation_->matrices[m].num_rows = prune.row_end - prune.row_begin;
    std::vector<Cindex>& cindexes = computation_->matrix_debug_info[m].cindexes;
    // The tail is erased first. Erasing the front first would shift the rows, and row_end would
    // then point to the wrong place.
    cindexes.erase(cindexes.begin() + prune.row_end, cindexes.end());
    cindexes.erase(cindexes.begin(), cindexes.begin() + prune.row_begin);
  }
}

void LimitDerivativeTimes(const Nnet& nnet, int32_t min_deriv_time,
                          int32_t max_deriv_time,
                          NnetComputation* computation) {
  DerivativeTimeLimiter limiter(nnet, min_deriv_time, max_deriv_time,
                                computation);
  limiter.LimitDerivTimes();
}

// ---- VariableMergingOptimizer ----

VariableMergingOptimizer::VariableMergingOptimizer(
    const NnetOptimizeOptions& config, const Nnet& nnet,
    const ComputationRequest& request, NnetComputation* computation)
    : config_(config),
      nnet_(nnet),
      request_(request),
      computation_(computation) {
  // The analysis describes the computation as it is at construction and is not redone after a
  // merge. variable_dirty_ records which variables it no longer describes correctly.
  analyzer_.Init(nnet, *computation);
  ComputeMatrixToSubmatrix(*computation, &matrix_to_submatrix_);
  variable_dirty_.assign(analyzer_.variables.NumVariables(), false);
}

// Goes through the commands once and tries to let the source s1 and the destination s2 of each
// candidate share storage. After a return of true the commands and matrices have been renumbered,
// so this object's analysis no longer fits, and a further round needs a new object.
bool VariableMergingOptimizer::MergeVariables() {
  if (!config_.optimize) return false;
  bool merged = false;
  const int32_t num_commands =
      static_cast<int32_t>(computation_->commands.size());
  for (int32_t c = 0; c < num_commands; ++c) {
    const Command& command = computation_->commands[c];
    int32_t s1 = -1, s2 = -1;
    switch (command.command_type) {
      case kMatrixCopy:
        if (config_.remove_assignments) {
          s1 = command.arg2;
          s2 = command.arg1;
        }
        break;
      case kPropagate:
        if (config_.propagate_in_place &&
            (nnet_.GetComponent(command.arg1)->Properties() &
             kPropagateInPlace)) {
          s1 = command.arg3;
          s2 = command.arg4;
        }
        break;
      case kBackprop:
      case kBackpropNoModelUpdate:
        if (config_.backprop_in_place &&
            (nnet_.GetComponent(command.arg1)->Properties() &
             kBackpropInPlace)) {
          s1 = command.arg5;
          s2 = command.arg6;
          // If one of the two derivatives is also a value this backprop reads, sharing storage
          // could let the command overwrite its own input. Setting both to -1 rules the candidate
          // out.
          if (s1 == command.arg3 || s1 == command.arg4 ||
              s2 == command.arg3 || s2 == command.arg4) {
            s1 = s2 = -1;
          }
        }
        break;
      default:
        break;
    }
    if (s1 > 0 && s2 > 0) {
      const std::pair<bool, bool> p = MayBeMerged(c, s1, s2);
      // At most one of the two merges is done, and left has preference when both are possible.
      if (p.first) {
        DoLeftMerge(c, s1, s2);
        merged = true;
      } else if (p.second) {
        DoRightMerge(c, s1, s2);
        merged = true;
      }
    }
  }
  if (!merged) return false;
  RenumberComputation(computation_);
  RemoveNoOps(computation_);
  return true;
}

// Tells whether a left merge (m2 moves into the place of s1) and a right merge (m1 moves into the
// place of s2) are possible at command c. The cheap tests on shape and role come first; the access
// analysis is made only if one of the two is still open.
std::pair<bool, bool> VariableMergingOptimizer::MayBeMerged(int32_t c,
                                                            int32_t s1,
                                                            int32_t s2) const {
  const std::pair<bool, bool> none(false, false);
  if (!config_.allow_left_merge && !config_.allow_right_merge) return none;
  const auto& submatrices = computation_->submatrices;
  const int32_t m1 = submatrices[s1].matrix_index;
  const int32_t m2 = submatrices[s2].matrix_index;
  if (m1 == m2) return none;
  // Once a variable has been through a merge, the stored accesses no longer tell the whole story
  // about it, so it is not considered again in this round.
  for (int32_t s : {s1, s2}) {
    for (int32_t v : analyzer_.variables.VariablesForSubmatrix(s)) {
      if (variable_dirty_[v]) return none;
    }
  }
  const MatrixAccesses& a1 = analyzer_.matrix_accesses[m1];
  const MatrixAccesses& a2 = analyzer_.matrix_accesses[m2];
  // One matrix cannot stand for two separate inputs or two separate outputs. An input merged with
  // an output is not excluded here.
  if ((a1.is_input && a2.is_input) || (a1.is_output && a2.is_output)) {
    return none;
  }
  const bool whole1 = computation_->IsWholeMatrix(s1);
  const bool whole2 = computation_->IsWholeMatrix(s2);
  // The caller exchanges inputs and outputs as whole matrices, so neither side may be a mere part
  // of a larger one.
  if ((a1.is_input || a1.is_output || a2.is_input || a2.is_output) &&
      !(whole1 && whole2)) {
    return none;
  }
  bool left = config_.allow_left_merge, right = config_.allow_right_merge;
  // In a left merge m2 disappears, so s2 must cover all of it, or its other rows and columns would
  // have no place in s1. If m2 needs a stride equal to its column count, s1 must be a whole matrix
  // too, since a block inside a wider matrix cannot offer that. The right merge has the mirrored
  // conditions.
  if (!whole2 ||
      (computation_->matrices[m2].stride_type == kStrideEqualNumCols &&
       !whole1)) {
    left = false;
  }
  if (!whole1 ||
      (computation_->matrices[m1].stride_type == kStrideEqualNumCols &&
       !whole2)) {
    right = false;
  }
  if (!left && !right) return none;
  ComputationAnalysis analysis(*computation_, analyzer_);
  if (computation_->commands[c].command_type == kMatrixCopy) {
    // After the merge both names show the same data, so s2 must not be in use before the copy, s1
    // must not be written from the copy on, and s1 must be read for the last time before the data
    // in s2 changes. Example: for a copy at 10 and s2 changed at 20, a last read of s1 at 15 is
    // fine, but one at 20 is not.
    if (analysis.FirstAccess(s2) != c) return none;
    if (analysis.LastWriteAccess(s1) >= c) return none;
    if (analysis.LastAccess(s1) >= analysis.DataInvalidatedCommand(c, s2)) {
      return none;
    }
  } else {
    // An in-place command overwrites its source, so this must be the last use of s1 as well as the
    // first use of s2.
    if (analysis.FirstAccess(s2) != c || analysis.LastAccess(s1) != c) {
      return none;
    }
  }
  return {left, right};
}

// The dirty marks also keep matrix_to_submatrix_ usable without updates. The matrix given up in a
// merge must be covered whole by a sub-matrix with no dirty variable, so it cannot have taken part
// in an earlier merge, and its list is still complete.
void VariableMergingOptimizer::MarkAsDirty(int32_t s) {
  for (int32_t v : analyzer_.variables.VariablesForSubmatrix(s)) {
    variable_dirty_[v] = true;
  }
}

// Places all sub-matrices of m2 inside the block s1 of m1. As s2 covers all of m2, row 0 of m2
// falls on row 0 of s1, and offsets simply add up. Example: if s1 starts at row 4 of m1, a
// sub-matrix at row 1 of m2 ends up at row 5 of m1.
void VariableMergingOptimizer::DoLeftMerge(int32_t c, int32_t s1, int32_t s2) {
  const SubMatrixInfo source = computation_->submatrices[s1];
  const int32_t m1 = source.matrix_index;
  const int32_t m2 = computation_->submatrices[s2].matrix_index;
  MarkAsDirty(s1);
  MarkAsDirty(s2);
  for (int32_t s : matrix_to_submatrix_[m2]) {
    SubMatrixInfo& info = computation_->submatrices[s];
    info.matrix_index = m1;
    info.row_offset += source.row_offset;
    info.col_offset += source.col_offset;
  }
  // If m2 was handed out as an output, m1 now takes its place and must still exist at the end, so
  // its deallocation goes.
  if (ReplaceInOutput(nnet_, m2, m1, computation_)) {
    const int32_t d = analyzer_.matrix_accesses[m1].deallocate_command;
    if (d != -1) computation_->commands[d].command_type = kNoOperation;
  }
  DoMergeCommon(c, m1, m2);
}

// The mirror image of DoLeftMerge(): the sub-matrices of m1 move into the block s2 of m2, shifted
// by the offsets of s2.
void VariableMergingOptimizer::DoRightMerge(int32_t c, int32_t s1,
                                            int32_t s2) {
  const SubMatrixInfo dest = computation_->submatrices[s2];
  const int32_t m1 = computation_->submatrices[s1].matrix_index;
  const int32_t m2 = dest.matrix_index;
  MarkAsDirty(s1);
  MarkAsDirty(s2);
  for (int32_t s : matrix_to_submatrix_[m1]) {
    SubMatrixInfo& info = computation_->submatrices[s];
    info.matrix_index = m2;
    info.row_offset += dest.row_offset;
    info.col_offset += dest.col_offset;
  }
  // If m1 was an input, m2 now receives its contents from outside. Its allocation must go, or it
  // would replace the data supplied.
  if (ReplaceInInput(nnet_, m1, m2, computation_)) {
    const int32_t a = analyzer_.matrix_accesses[m2].allocate_command;
    if (a != -1) computation_->commands[a].command_type = kNoOperation;
  }
  DoMergeCommon(c, m2, m1);
}

// Leaves the shared storage with at most one allocation and one deallocation. The surviving
// commands stay at their places in the list, so the merge relies on them enclosing the uses of
// both matrices.
void VariableMergingOptimizer::DoMergeCommon(int32_t c, int32_t keep,
                                             int32_t discard) {
  auto& commands = computation_->commands;
  // Source and destination are now the same block, so the copy has nothing left to do. An in-place
  // propagate or backprop still has to run and stays.
  if (commands[c].command_type == kMatrixCopy) {
    commands[c].command_type = kNoOperation;
    commands[c].arg1 = -1;
    commands[c].arg2 = -1;
  }
  const MatrixAccesses& k = analyzer_.matrix_accesses[keep];
  const MatrixAccesses& d = analyzer_.matrix_accesses[discard];
  // A matrix without a deallocation is one that outlives the computation. The merged matrix is
  // therefore freed only if both were, and then by the command of the kept one; otherwise the
  // single deallocation is removed.
  if (k.deallocate_command != -1 && d.deallocate_command != -1) {
    commands[d.deallocate_command].command_type = kNoOperation;
  } else if (k.deallocate_command != -1) {
    commands[k.deallocate_command].command_type = kNoOperation;
  } else if (d.deallocate_command != -1) {
    commands[d.deallocate_command].command_type = kNoOperation;
  }
  // A missing allocation means that the contents come from outside, so the other matrix's
  // allocation must not run either. If both have one, the command of the kept matrix remains.
  if (k.allocate_command != -1 && d.allocate_command != -1) {
    commands[d.allocate_command].command_type = kNoOperation;
    Command& alloc = commands[k.allocate_command];
    // The storage now serves both matrices, and the discarded one may have counted on starting at
    // zero. The remaining allocation is therefore raised to its zeroing form, which at worst
    // zeroes needlessly.
    if (alloc.command_type == kAllocMatrixUndefined) {
      alloc.command_type = kAllocMatrixZeroed;
    } else if (alloc.command_type == kAllocMatrixFromOther) {
      alloc.command_type = kAllocMatrixFromOtherZeroed;
    }
  } else if (k.allocate_command != -1) {
    commands[k.allocate_command].command_type = kNoOperation;
  } else if (d.allocate_command != -1) {
    commands[d.allocate_command].command_type = kNoOperation;
  }
  // The kept matrix takes over the stricter stride demand of the discarded one. MayBeMerged()
  // allows this only where both sides are whole matrices, so the demand can be met.
  if (computation_->matrices[discard].stride_type == kStrideEqualNumCols) {
    computation_->matrices[keep].stride_type = kStrideEqualNumCols;
  }
}

}  // namespace nnet3
}  // namespace kaldi
