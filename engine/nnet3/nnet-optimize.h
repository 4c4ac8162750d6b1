// The optimizer of compiled computations and the caching compiler built on
// it. Optimize rewrites a computation in place to do less work and use less
// memory (derivative time limits, model-update consolidation, additions
// turned into copies, variable merging, needless zeroing dropped, sizing
// commands moved next to first and last use, memory reused between
// matrices of one shape). CachingOptimizingCompiler compiles, checks and
// optimizes each distinct request once and hands back the kept computation
// for every later equal request.
//
//   NnetOptimizeOptions opts;
//   ParseOptions po_opt("optimization", &po);  opts.Register(&po_opt);
//   CachingOptimizingCompiler compiler(nnet, opts);
//   const NnetComputation* c = compiler.Compile(request, cache_opt);
//   // use *c before the next Compile: a miss may evict it
#ifndef ENGINE_NNET3_NNET_OPTIMIZE_H_
#define ENGINE_NNET3_NNET_OPTIMIZE_H_

#include <cstdint>
#include <istream>
#include <limits>
#include <list>
#include <ostream>
#include <unordered_map>
#include <utility>

#include "engine/nnet3/nnet-cache-layout.h"
#include "engine/nnet3/nnet-computation.h"

namespace kaldi {

class OptionsItf;

namespace nnet3 {

class Nnet;

struct NnetOptimizeOptions {
  bool optimize = true;
  bool consolidate_model_update = true;
  bool propagate_in_place = true;
  bool backprop_in_place = true;
  bool convert_addition = true;
  bool remove_assignments = true;
  bool allow_left_merge = true;
  bool allow_right_merge = true;
  bool initialize_undefined = true;
  bool move_sizing_commands = true;
  bool allocate_from_other = true;
  int32_t min_deriv_time = std::numeric_limits<int32_t>::min();
  int32_t max_deriv_time = std::numeric_limits<int32_t>::max();

  // The 13 fields under their option names (no prefix of their own).
  void Register(OptionsItf* opts);
  void Write(std::ostream& os, bool binary) const;
  // Expects exactly what Write writes; a missing or different token is the
  // token reader's error.
  void Read(std::istream& is, bool binary);
  bool operator==(const NnetOptimizeOptions& other) const;
};

// Runs the enabled passes in order (nothing at all when `optimize` is
// false); at verbose level 4 and above the computation is checked after
// every pass.
void Optimize(const NnetOptimizeOptions& config, const Nnet& nnet,
              const ComputationRequest& request, NnetComputation* computation);

// Turns the per-step model updates of each updatable component into one;
// nothing unless the request wants model derivatives.
void ConsolidateModelUpdate(const Nnet& nnet,
                            const ComputationRequest& request,
                            NnetComputation* computation);

// An add whose destination nothing but its zeroing touched before becomes
// the matching copy. Must run before any undefined allocation exists.
void ConvertAdditionToAssignment(const Nnet& nnet,
                                 NnetComputation* computation);

// Runs variable merging until a pass merges nothing.
void VariableMergingOptimization(const NnetOptimizeOptions& config,
                                 const Nnet& nnet,
                                 const ComputationRequest& request,
                                 NnetComputation* computation);

// A zeroing allocation whose every variable is written before it is read
// becomes an undefined one.
void RemoveUnnecessaryZeroing(const Nnet& nnet, NnetComputation* computation);

// Moves each allocation just before its matrix's first real access and each
// deallocation just after its last.
void MoveSizingCommands(const Nnet& nnet, NnetComputation* computation);

// A matrix allocated after another of the same shape and stride type was
// freed takes over that matrix's memory.
void RemoveUnnecessaryAllocation(const Nnet& nnet,
                                 NnetComputation* computation);

// Hash of a request's inputs and outputs; the flags do not enter and the
// order of the specifications does not change it.
struct ComputationRequestHasher {
  uint64_t operator()(const ComputationRequest* request) const;
  uint64_t IoSpecificationToInt(const IoSpecification& spec) const;
};

struct ComputationRequestPtrEqual {
  bool operator()(const ComputationRequest* a,
                  const ComputationRequest* b) const {
    return *a == *b;
  }
};

// Compiles, checks and optimizes each distinct request once and keeps the
// 20 most recently used computations. One per decodable; not thread-safe.
class CachingOptimizingCompiler {
 public:
  CachingOptimizingCompiler(const Nnet& nnet,
                            const NnetOptimizeOptions& config);
  ~CachingOptimizingCompiler();
  CachingOptimizingCompiler(const CachingOptimizingCompiler&) = delete;
  CachingOptimizingCompiler& operator=(const CachingOptimizingCompiler&) =
      delete;

  // The computation for `request`, owned by the compiler and valid until
  // the next Compile (which may evict it) or the compiler's end. On a hit
  // `cache_opt` is not consulted. A failed compilation throws and leaves the
  // cache as it was.
  const NnetComputation* Compile(const ComputationRequest& request,
                                 const NnetCacheOpt& cache_opt);
  // Frees every cached request and computation.
  void Reset();

 private:
  using AqType = std::list<const ComputationRequest*>;
  using CacheType =
      std::unordered_map<const ComputationRequest*,
                         std::pair<NnetComputation*, AqType::iterator>,
                         ComputationRequestHasher, ComputationRequestPtrEqual>;

  // Takes ownership of both; evicts the least recently used entry first
  // when the cache is full.
  void UpdateCache(const ComputationRequest* request,
                   NnetComputation* computation);
  void UpdateAccessQueue(CacheType::iterator& entry);

  const Nnet& nnet_;
  NnetOptimizeOptions config_;
  AqType access_queue_;
  CacheType computation_cache_;
  int32_t cache_capacity_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_OPTIMIZE_H_
