/*
 * Rewrites compiled network computations so that they do less work and hold less memory, and keeps
 * the results for reuse. Optimize edits one NnetComputation in place through a fixed chain of
 * passes whose order matters: additions must become copies while allocations still zero their
 * memory, and the frees and allocations that one pass moves are what the last pass pairs up.
 * CachingOptimizingCompiler::Compile looks a request up by value; on a miss it compiles, checks,
 * optimizes, checks again and stores the result. A hash map finds entries while a list keeps their
 * order of use; both hold the same request pointers and must change together.
 */
#include "engine/nnet3/nnet-optimize.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "engine/nnet3/nnet-analyze.h"
#include "engine/nnet3/nnet-compile.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-optimize-utils.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace kaldi {
namespace nnet3 {

using Command = NnetComputation::Command;

// ---- NnetOptimizeOptions ----

void NnetOptimizeOptions::Register(OptionsItf* opts) {
  // The option parser keeps the address of each field and writes through it when it reads its
  // arguments, so this object must outlive the parsing. The value a field has at registration is
  // the default that gets recorded.
  opts->Register("optimize", &optimize,
                 "Set this to false to turn off all optimizations");
  opts->Register("consolidate-model-update", &consolidate_model_update,
                 "Set to false to disable optimization that consolidates "
                 "the model-update phase of backprop (e.g. for recurrent "
                 "architectures");
  opts->Register("propagate-in-place", &propagate_in_place,
                 "Set to false to disable optimization that allows in-place "
                 "propagation");
  opts->Register("backprop-in-place", &backprop_in_place,
                 "Set to false to disable optimization that allows in-place "
                 "backprop");
  opts->Register("convert-addition", &convert_addition,
                 "Set to false to disable the optimization that converts "
                 "Add commands into Copy commands wherever possible.");
  opts->Register("remove-assignments", &remove_assignments,
                 "Set to false to disable optimization that removes redundant "
                 "assignments");
  // Left and right merging are settings within variable merging. Optimize does not test them
  // itself, so they matter only while at least one of remove-assignments, backprop-in-place and
  // propagate-in-place is on.
  opts->Register("allow-left-merge", &allow_left_merge,
                 "Set to false to disable left-merging of variables in "
                 "remove-assignments (obscure option)");
  opts->Register("allow-right-merge", &allow_right_merge,
                 "Set to false to disable right-merging of variables in "
                 "remove-assignments (obscure option)");
  opts->Register("initialize-undefined", &initialize_undefined,
                 "Set to false to disable optimization that avoids redundant "
                 "zeroing");
  opts->Register("move-sizing-commands", &move_sizing_commands,
                 "Set to false to disable optimization that moves matrix "
                 "allocation and deallocation commands to conserve memory.");
  opts->Register("allocate-from-other", &allocate_from_other,
                 "Instead of deleting a matrix of a given size and then "
                 "allocating a matrix of the same size, allow re-use of that "
                 "memory");
  // The two time bounds have no switch of their own. Their defaults are the smallest and largest
  // int32_t, so no t value lies outside them, and Optimize passes them to LimitDerivativeTimes
  // whatever they are.
  opts->Register("min-deriv-time", &min_deriv_time,
                 "You can set this to the minimum t value that you want "
                 "derivatives to be computed at when updating the model.  "
                 "This is an optimization that saves time in the backprop "
                 "phase for recurrent frameworks");
  opts->Register("max-deriv-time", &max_deriv_time,
                 "You can set this to the maximum t value that you want "
                 "derivatives to be computed at when updating the model.  "
                 "This is an optimization that saves time in the backprop "
                 "phase for recurrent frameworks");
}

// The order of the tokens is the format: Read expects the same tokens in the same order, so a new
// field has to be added at the same place in both. In text mode a flag comes out as, for example,
// "<Optimize> T ".
void NnetOptimizeOptions::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<NnetOptimizeOptions>");
  WriteToken(os, binary, "<Optimize>");
  WriteBasicType(os, binary, optimize);
  WriteToken(os, binary, "<ConsolidateModelUpdate>");
  WriteBasicType(os, binary, consolidate_model_update);
  WriteToken(os, binary, "<PropagateInPlace>");
  WriteBasicType(os, binary, propagate_in_place);
  WriteToken(os, binary, "<BackpropInPlace>");
  WriteBasicType(os, binary, backprop_in_place);
  WriteToken(os, binary, "<ConvertAddition>");
  WriteBasicType(os, binary, convert_addition);
  WriteToken(os, binary, "<RemoveAssignments>");
  WriteBasicType(os, binary, remove_assignments);
  WriteToken(os, binary, "<AllowLeftMerge>");
  WriteBasicType(os, binary, allow_left_merge);
  WriteToken(os, binary, "<AllowRightMerge>");
  WriteBasicType(os, binary, allow_right_merge);
  WriteToken(os, binary, "<InitializeUndefined>");
  WriteBasicType(os, binary, initialize_undefined);
  WriteToken(os, binary, "<MoveSizingCommands>");
  WriteBasicType(os, binary, move_sizing_commands);
  WriteToken(os, binary, "<AllocateFromOther>");
  WriteBasicType(os, binary, allocate_from_other);
  WriteToken(os, binary, "<MinDerivTime>");
  WriteBasicType(os, binary, min_deriv_time);
  WriteToken(os, binary, "<MaxDerivTime>");
  WriteBasicType(os, binary, max_deriv_time);
  WriteToken(os, binary, "</NnetOptimizeOptions>");
}

// Fields are overwritten one by one as their tokens match. If a later token is wrong and the
// reader throws, the fields before it already hold the new values, so a caller should drop the
// object after a failed read.
void NnetOptimizeOptions::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "<NnetOptimizeOptions>");
  ExpectToken(is, binary, "<Optimize>");
  ReadBasicType(is, binary, &optimize);
  ExpectToken(is, binary, "<ConsolidateModelUpdate>");
  ReadBasicType(is, binary, &consolidate_model_update);
  ExpectToken(is, binary, "<PropagateInPlace>");
  ReadBasicType(is, binary, &propagate_in_place);
  ExpectToken(is, binary, "<BackpropInPlace>");
  ReadBasicType(is, binary, &backprop_in_place);
  ExpectToken(is, binary, "<ConvertAddition>");
  ReadBasicType(is, binary, &convert_addition);
  ExpectToken(is, binary, "<RemoveAssignments>");
  ReadBasicType(is, binary, &remove_assignments);
  ExpectToken(is, binary, "<AllowLeftMerge>");
  ReadBasicType(is, binary, &allow_left_merge);
  ExpectToken(is, binary, "<AllowRightMerge>");
  ReadBasicType(is, binary, &allow_right_merge);
  ExpectToken(is, binary, "<InitializeUndefined>");
  ReadBasicType(is, binary, &initialize_undefined);
  ExpectToken(is, binary, "<MoveSizingCommands>");
  ReadBasicType(is, binary, &move_sizing_commands);
  ExpectToken(is, binary, "<AllocateFromOther>");
  ReadBasicType(is, binary, &allocate_from_other);
  ExpectToken(is, binary, "<MinDerivTime>");
  ReadBasicType(is, binary, &min_deriv_time);
  ExpectToken(is, binary, "<MaxDerivTime>");
  ReadBasicType(is, binary, &max_deriv_time);
  ExpectToken(is, binary, "</NnetOptimizeOptions>");
}

// Compares tuples of references, so nothing is copied. The two lists must name the fields in the
// same order; a field left out of both would compile and simply be ignored by the comparison.
bool NnetOptimizeOptions::operator==(const NnetOptimizeOptions& o) const {
  return std::tie(optimize, consolidate_model_update, propagate_in_place,
                  backprop_in_place, convert_addition, remove_assignments,
                  allow_left_merge, allow_right_merge, initialize_undefined,
                  move_sizing_commands, allocate_from_other, min_deriv_time,
                  max_deriv_time) ==
         std::tie(o.optimize, o.consolidate_model_update,
                  o.propagate_in_place, o.backprop_in_place,
                  o.convert_addition, o.remove_assignments,
                  o.allow_left_merge, o.allow_right_merge,
                  o.initialize_undefined, o.move_sizing_commands,
                  o.allocate_from_other, o.min_deriv_time, o.max_deriv_time);
}

// ---- The passes ----

void ConsolidateModelUpdate(const Nnet& nnet,
                            const ComputationRequest& request,
                            NnetComputation* computation) {
  // The decision rests on the request, not on the need_model_derivative flag that the computation
  // itself carries. Without model derivatives the consolidator is not even built.
  if (!request.need_model_derivative) return;
  ModelUpdateConsolidator consolidator(nnet, computation);
  consolidator.ConsolidateModelUpdate();
}

// Adding to zeros gives the same result as copying, and the copy need not read its destination.
// The analysis is made once, before the loop, and stays usable because the loop changes nothing
// but command types. A second add to the same destination is judged by that first analysis and
// stays an add.
void ConvertAdditionToAssignment(const Nnet& nnet,
                                 NnetComputation* computation) {
  Analyzer analyzer;
  analyzer.Init(nnet, *computation);
  ComputationAnalysis analysis(*computation, analyzer);
  const int32_t num_commands =
      static_cast<int32_t>(computation->commands.size());
  for (int32_t c = 0; c < num_commands; ++c) {
    Command& command = computation->commands[c];
    CommandType copy_type;
    switch (command.command_type) {
      // The rewrite assumes that a destination holds zeros until its first access, so memory that
      // starts undefined is refused. This is why Optimize runs this pass before
      // RemoveUnnecessaryZeroing and RemoveUnnecessaryAllocation.
      case kAllocMatrixUndefined:
      case kAllocMatrixFromOther:
        KALDI_ERR << "Cannot call ConvertAdditionToAssignment after "
                  << "allowing undefined initialization.";
        continue;
      case kMatrixAdd:
        copy_type = kMatrixCopy;
        break;
      case kAddRows:
        copy_type = kCopyRows;
        break;
      case kAddRowsMulti:
        copy_type = kCopyRowsMulti;
        break;
      case kAddToRowsMulti:
        copy_type = kCopyToRowsMulti;
        break;
      default:
        continue;
    }
    // A multi-row command can write into several submatrices. One of them having been touched
    // earlier is enough to keep the add, since a copy would wipe what is there. FirstAccess passes
    // over the zeroing allocation: with zeroing at command 1 and adds at 3 and 4, it gives 3, so
    // only command 3 is converted.
    bool first_everywhere = true;
    for (int32_t s : analyzer.command_attributes[c].submatrices_written) {
      if (analysis.FirstAccess(s) != c) {
        first_everywhere = false;
        break;
      }
    }
    // The arguments stay untouched, because each copy command takes the same operands in the same
    // places as its add counterpart.
    if (first_everywhere) command.command_type = copy_type;
  }
}

void VariableMergingOptimization(const NnetOptimizeOptions& config,
                                 const Nnet& nnet,
                                 const ComputationRequest& request,
                                 NnetComputation* computation) {
  // Each round builds a fresh optimizer, so its view of the computation includes the merges of the
  // round before. The last round is the one that finds nothing: two rounds that merge mean three
  // rounds in total.
  bool changed = true;
  while (changed) {
    VariableMergingOptimizer optimizer(config, nnet, request, computation);
    changed = optimizer.MergeVariables();
  }
}

// Works per variable, the pieces into which a matrix is divided by the way commands address it.
// Zeroing can go only if no piece depends on it; a single piece that is read or added to first
// keeps the whole matrix zeroed.
void RemoveUnnecessaryZeroing(const Nnet& nnet, NnetComputation* computation) {
  Analyzer a;
  a.Init(nnet, *computation);
  const int32_t num_matrices =
      static_cast<int32_t>(a.matrix_accesses.size());
  std::vector<int32_t> variables;
  for (int32_t m = 0; m < num_matrices; ++m) {
    const MatrixAccesses& accesses = a.matrix_accesses[m];
    const int32_t alloc = accesses.allocate_command;
    // An allocate command of -1 means the matrix is not allocated by a command, as with an input
    // that is handed in from outside. Allocations of another kind than the zeroing one have
    // nothing to drop.
    if (alloc == -1 ||
        computation->commands[alloc].command_type != kAllocMatrixZeroed) {
      continue;
    }
    // AppendVariablesForMatrix adds to the vector, so without this the variables of earlier
    // matrices would be tested again for this one.
    variables.clear();
    a.variables.AppendVariablesForMatrix(m, &variables);
    bool needed = false;
    for (int32_t v : variables) {
      const std::vector<Access>& list = a.variable_accesses[v];
      // Entry 0 of the list is the write done by the zeroing itself, so entry 1 is the first real
      // use. Anything but a pure write there, including the read-and-write of an add, sees the
      // zeros. If the zeroing is the only access, the zeros matter just when the matrix is an
      // output, because they are then the result.
      if ((list.size() >= 2 && list[1].access_type != kWriteAccess) ||
          (list.size() == 1 && accesses.is_output)) {
        needed = true;
        break;
      }
    }
    if (!needed) computation->commands[alloc].command_type = kAllocMatrixUndefined;
  }
}

// Gives each command a sort key and reorders by it. Command c gets 3c, an allocation first used at
// f gets 3f - 1, and a deallocation after last use l gets 3l + 1. For a matrix used at commands 4
// to 6 the keys are 11 and 19, around 12 and 18. Between commands 3 and 4 the frees have key 10
// and the allocations 11, so memory is released before more is requested, which also lets
// RemoveUnnecessaryAllocation pair them.
void MoveSizingCommands(const Nnet& nnet, NnetComputation* computation) {
  ComputationVariables variables;
  variables.Init(*computation);
  std::vector<CommandAttributes> attributes;
  ComputeCommandAttributes(nnet, *computation, variables, &attributes);
  std::vector<std::vector<Access>> variable_accesses;
  ComputeVariableAccesses(variables, attributes, &variable_accesses);
  std::vector<MatrixAccesses> matrix_accesses;
  ComputeMatrixAccesses(nnet, *computation, variables, attributes,
                        &matrix_accesses);
  const int32_t num_commands =
      static_cast<int32_t>(computation->commands.size());
  // The second member is the original position. It breaks ties, so two allocations for the same
  // command keep their order although std::sort is not stable. The keys are 64-bit so that
  // tripling a position cannot overflow.
  std::vector<std::pair<int64_t, int32_t>> keys(num_commands);
  for (int32_t c = 0; c < num_commands; ++c) keys[c] = {3 * int64_t{c}, c};
  // Matrix 0 is the reserved empty matrix and has no sizing commands to move.
  for (size_t m = 1; m < matrix_accesses.size(); ++m) {
    const MatrixAccesses& ma = matrix_accesses[m];
    if (ma.accesses.empty()) continue;
    if (ma.allocate_command != -1) {
      int32_t first = ma.accesses[0].command_index;
      bool has_real_access = true;
      // A zeroing allocation counts as the matrix's first access, so the first real one is the
      // entry after it. If there is none, the allocation keeps its own key 3c and the
      // deallocation, computed below from the same access, gets 3c + 1 and follows it directly.
      if (first == ma.allocate_command) {
        if (ma.accesses.size() > 1) {
          first = ma.accesses[1].command_index;
        } else {
          has_real_access = false;
        }
      }
      if (has_real_access) {
        keys[ma.allocate_command].first = 3 * int64_t{first} - 1;
      }
    }
    if (ma.deallocate_command != -1) {
      keys[ma.deallocate_command].first =
          3 * int64_t{ma.accesses.back().command_index} + 1;
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<Command> reordered;
  reordered.reserve(num_commands);
  for (const auto& key : keys) {
    reordered.push_back(computation->commands[key.second]);
  }
  computation->commands.swap(reordered);
}

void RemoveUnnecessaryAllocation(const Nnet& nnet,
                                 NnetComputation* computation) {
  (void)nnet;
  // Key: rows, columns, whether the stride is the default one.
  using Shape = std::tuple<int32_t, int32_t, bool>;
  // Positions of the commands that free or allocate one shape. The deallocations are in ascending
  // order because the scan runs forward; the allocations are in a set so that the next one after a
  // given position can be found and removed quickly.
  struct Group {
    std::vector<int32_t> deallocs;
    std::set<int32_t> allocs;
  };
  std::map<Shape, Group> groups;
  auto& commands = computation->commands;
  const int32_t num_commands = static_cast<int32_t>(commands.size());
  for (int32_t c = 0; c < num_commands; ++c) {
    const CommandType t = commands[c].command_type;
    // Allocations that already take over another matrix's memory are left out, so they cannot be
    // given a second source.
    if (t != kAllocMatrixUndefined && t != kAllocMatrixZeroed &&
        t != kDeallocMatrix) {
      continue;
    }
    const NnetComputation::MatrixInfo& info =
        computation->matrices[commands[c].arg1];
    Group& group = groups[Shape(info.num_rows, info.num_cols,
                                info.stride_type == kDefaultStride)];
    if (t == kDeallocMatrix) {
      group.deallocs.push_back(c);
    } else {
      group.allocs.insert(c);
    }
  }
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (auto& entry : groups) {
    Group& group = entry.second;
    // Goes from the last deallocation to the first and gives each the nearest allocation after it
    // that is still free. With frees at 3 and 4 and one allocation at 5, the pair is (4, 5), and
    // the matrix freed at 3 is really released instead of being held longer.
    for (auto d = group.deallocs.rbegin(); d != group.deallocs.rend(); ++d) {
      auto a = group.allocs.upper_bound(*d);
      if (a == group.allocs.end()) continue;
      pairs.emplace_back(*d, *a);
      // Removing the allocation keeps it from being paired twice.
      group.allocs.erase(a);
    }
  }
  for (const auto& p : pairs) {
    Command& dealloc = commands[p.first];
    Command& alloc = commands[p.second];
    // arg2 names the matrix whose memory is taken over. The freeing command turns into a no-op,
    // since the memory must still exist when the allocation is reached. A zeroed allocation stays
    // a zeroing one, because the reused memory holds old values.
    alloc.arg2 = dealloc.arg1;
    alloc.command_type = alloc.command_type == kAllocMatrixUndefined
                             ? kAllocMatrixFromOther
                             : kAllocMatrixFromOtherZeroed;
    dealloc.command_type = kNoOperation;
  }
  // Left to the end because the pairs are positions in the command list, and removing a command
  // earlier would shift them.
  RemoveNoOps(computation);
}

namespace {

// The checks cost time on each compilation, hence the verbose level. check_rewrite is true in the
// calls before variable merging and false afterwards, as merged variables may be written again
// after they were read.
void CheckIfVerbose(const Nnet& nnet, const ComputationRequest& request,
                    const NnetComputation& computation, bool check_rewrite) {
  if (g_kaldi_verbose_level >= 4) {
    CheckComputation(nnet, request, computation, check_rewrite);
  }
}

}  // namespace

void Optimize(const NnetOptimizeOptions& config, const Nnet& nnet,
              const ComputationRequest& request,
              NnetComputation* computation) {
  if (!config.optimize) return;
  CheckIfVerbose(nnet, request, *computation, true);
  // Runs whenever optimization is on, even with the default bounds, and its clean-up of the
  // computation then still takes place.
  LimitDerivativeTimes(nnet, config.min_deriv_time, config.max_deriv_time,
                       computation);
  CheckIfVerbose(nnet, request, *computation, true);
  if (config.consolidate_model_update) {
    ConsolidateModelUpdate(nnet, request, computation);
  }
  CheckIfVerbose(nnet, request, *computation, true);
  if (config.convert_addition) ConvertAdditionToAssignment(nnet, computation);
  CheckIfVerbose(nnet, request, *computation, true);
  // Any one of the three switches is enough to start merging; the config goes along for the finer
  // choices.
  if (config.remove_assignments || config.backprop_in_place ||
      config.propagate_in_place) {
    VariableMergingOptimization(config, nnet, request, computation);
  }
  CheckIfVerbose(nnet, request, *computation, false);
  // Comes after the conversion to copies on purpose: an add reads its destination and so keeps the
  // zeroing alive, while a copy only writes and lets it go.
  if (config.initialize_undefined) RemoveUnnecessaryZeroing(nnet, computation);
  CheckIfVerbose(nnet, request, *computation, false);
  if (config.move_sizing_commands) MoveSizingCommands(nnet, computation);
  CheckIfVerbose(nnet, request, *computation, false);
  if (config.allocate_from_other) {
    RemoveUnnecessaryAllocation(nnet, computation);
  }
  CheckIfVerbose(nnet, request, *computation, false);
}

// ---- CachingOptimizingCompiler ----

uint64_t ComputationRequestHasher::IoSpecificationToInt(
    const IoSpecification& spec) const {
  // The name is folded byte by byte: "ab" gives 97 * 7853 + 98 = 761839. Bytes are taken as signed
  // whatever the platform's plain char is, so the value does not vary with it, and anything after
  // a NUL is ignored.
  uint64_t h = 0;
  for (const char ch : spec.name) {
    if (ch == '\0') break;
    const int64_t c = static_cast<signed char>(ch);
    h = h * 7853u + static_cast<uint64_t>(c);
  }
  // Products wrap in 32 bits and are sign-extended.
  auto wrap = [](int32_t a, uint32_t b) {
    // The multiplication is done unsigned, since signed overflow is undefined. A negative product
    // becomes a large 64-bit value that acts as a subtraction when added: t = -2 contributes
    // -31298.
    const int32_t product =
        static_cast<int32_t>(static_cast<uint32_t>(a) * b);
    return static_cast<uint64_t>(static_cast<int64_t>(product));
  };
  for (const Index& index : spec.indexes) {
    // A plain sum, so the order of the indexes does not enter. Requests whose rows are permuted
    // share a hash and are told apart by the equality test.
    h += wrap(index.n, 1619u) + wrap(index.t, 15649u) + wrap(index.x, 89809u);
  }
  return h;
}

uint64_t ComputationRequestHasher::operator()(
    const ComputationRequest* request) const {
  uint64_t h = 0;
  for (const IoSpecification& spec : request->inputs) {
    h += IoSpecificationToInt(spec);
  }
  for (const IoSpecification& spec : request->outputs) {
    h += IoSpecificationToInt(spec);
  }
  return h;
}

// The network is held by reference and must outlive the compiler, while the options are copied, so
// later changes to the caller's options have no effect. The request alone is the cache key.
CachingOptimizingCompiler::CachingOptimizingCompiler(
    const Nnet& nnet, const NnetOptimizeOptions& config)
    : nnet_(nnet), config_(config), cache_capacity_(20) {}

CachingOptimizingCompiler::~CachingOptimizingCompiler() { Reset(); }

// The map and the list hold the same request pointers, so requests are deleted through the map and
// the list is only cleared. Pointers returned by earlier Compile calls dangle afterwards.
void CachingOptimizingCompiler::Reset() {
  for (auto& entry : computation_cache_) {
    delete entry.first;
    delete entry.second.first;
  }
  computation_cache_.clear();
  access_queue_.clear();
}

const NnetComputation* CachingOptimizingCompiler::Compile(
    const ComputationRequest& request, const NnetCacheOpt& cache_opt) {
  // The key is a pointer, but hashing and equality look at the request behind it, so the caller's
  // object finds an equal stored copy. The caller's own pointer is not kept.
  CacheType::iterator it = computation_cache_.find(&request);
  if (it != computation_cache_.end()) {
    UpdateAccessQueue(it);
    return it->second.first;
  }
  // Owned here until the cache takes them, so a throw frees both.
  auto request_copy = std::make_unique<ComputationRequest>(request);
  auto computation = std::make_unique<NnetComputation>();
  {
    Compiler compiler(*request_copy, nnet_);
    CompilerOptions opts;
    opts.write_debug_info = true;
    compiler.CreateComputation(opts, cache_opt, computation.get());
  }
  if (g_kaldi_verbose_level >= 4) {
    std::ostringstream os1, os2;
    request_copy->Print(os1);
    KALDI_LOG << "Computation request is " << os1.str();
    computation->Print(os2, nnet_);
    KALDI_LOG << "Generated computation is: " << os2.str();
  }
  {
    // This check and the one after optimizing run at any verbose level, unlike those inside
    // Optimize.
    CheckComputationOptions check_config;
    check_config.check_rewrite = true;
    ComputationChecker checker(check_config, nnet_, *computation);
    checker.Check();
  }
  Optimize(config_, nnet_, *request_copy, computation.get());
  if (g_kaldi_verbose_level >= 4) {
    std::ostringstream os;
    computation->Print(os, nnet_);
    KALDI_LOG << "Optimized computation is: " << os.str();
  }
  {
    CheckComputationOptions check_config;
    check_config.check_rewrite = false;
    ComputationChecker checker(check_config, nnet_, *computation);
    checker.Check();
  }
  // Done after the last pass, so that the derived indexes match the final ones.
  computation->ComputeCudaIndexes();
  NnetComputation* result = computation.get();
  UpdateCache(request_copy.get(), result);
  // UpdateCache took ownership.
  request_copy.release();
  computation.release();
  return result;
}

// Called only after a failed lookup, so no equal request is in the map yet. Entries come one at a
// time, so testing for equality with the capacity is enough: the 21st request evicts one and the
// count returns to 20.
void CachingOptimizingCompiler::UpdateCache(const ComputationRequest* request,
                                            NnetComputation* computation) {
  if (static_cast<int32_t>(computation_cache_.size()) == cache_capacity_) {
    // The front of the list is the entry unused for longest. Its request is deleted only after the
    // map entry is gone, because lookups read the request through the key, and the computation
    // pointer is fetched before erase invalidates the iterator.
    const ComputationRequest* oldest = access_queue_.front();
    CacheType::iterator it = computation_cache_.find(oldest);
    NnetComputation* old_computation = it->second.first;
    computation_cache_.erase(it);
    access_queue_.pop_front();
    delete oldest;
    delete old_computation;
  }
  // The map entry remembers its place in the list, so a later hit can move it without a search.
  AqType::iterator pos = access_queue_.insert(access_queue_.end(), request);
  computation_cache_.emplace(request, std::make_pair(computation, pos));
}

// splice relinks the node without allocating, and the iterator stored in the map stays valid. A
// hit on A turns the order A, B, C into B, C, A; an entry already at the end is left alone.
void CachingOptimizingCompiler::UpdateAccessQueue(CacheType::iterator& entry) {
  AqType::iterator pos = entry->second.second;
  if (std::next(pos) == access_queue_.end()) return;
  access_queue_.splice(access_queue_.end(), access_queue_, pos);
}

}  // namespace nnet3
}  // namespace kaldi
