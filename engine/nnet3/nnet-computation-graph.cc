/*
 * Turns a computation request on a neural network into a dependency graph of cindexes (a node
 * index paired with an Index) and then into ordered steps. Cindexes get consecutive ids, which
 * index both the graph's vectors and the builder's arrays. The builder expands from the requested
 * outputs towards the inputs in passes, settles after a pass what can be computed, and can then
 * prune what the outputs do not need; a simpler function expands without tracking computability.
 * The graph is then layered into phases, and those become steps. Read statuses before pruning,
 * which clears them.
 */
#include "engine/nnet3/nnet-computation-graph.h"

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet-graph.h"
#include "engine/nnet3/nnet-nnet.h"
#include "util/kaldi-error.h"
#include "util/kaldi-math.h"
#include "util/stl-utils.h"

namespace kaldi {
namespace nnet3 {
namespace {

constexpr size_t kMaxPrintedCindexesPerNode = 50;
constexpr size_t kMaxPrintedDependencies = 5;

// Whether a status counts as available.
bool IsAvailable(char status, bool treat_unknown_as_computable) {
  // kNotComputable and kWillNotCompute fail both tests, so they are unavailable however unknowns
  // are treated; the flag changes the answer for kUnknown alone.
  return status == ComputationGraphBuilder::kComputable ||
         (treat_unknown_as_computable &&
          status == ComputationGraphBuilder::kUnknown);
}

// Draws of the builder's sampled self-check: a generator per thread, as
// sessions compile on several threads at once. Only which ids are checked
// depends on them, never the graph.
int32_t SelfCheckRandInt(int32_t min, int32_t max) {
  // The engine is default-seeded, so every thread starts from the same sequence of draws. Both
  // bounds of the distribution are inclusive.
  thread_local std::minstd_rand engine;
  return std::uniform_int_distribution<int32_t>(min, max)(engine);
}

// One pass expands the ids found by the pass before it, so this limits how deep a chain of
// dependencies may go before the build is reported as a loop.
constexpr int32_t kMaxPasses = 10000;
constexpr int32_t kMaxExplainedOutputs = 10;
constexpr int32_t kMaxExplanationLines = 100;

}  // namespace

// Finds the id of a cindex or adds it. The tentative id is the current number of cindexes, and
// emplace ignores it if the cindex is already there, so ids run 0, 1, 2 without gaps. The three
// vectors grow together to stay indexed by id. For an existing cindex the input argument has no
// effect: the flag set at the first insertion stays.
int32_t ComputationGraph::GetCindexId(const Cindex& cindex, bool input,
                                      bool* is_new) {
  const auto inserted = cindex_to_cindex_id_.emplace(
      cindex, static_cast<int32_t>(cindexes.size()));
  *is_new = inserted.second;
  if (inserted.second) {
    cindexes.push_back(cindex);
    is_input.push_back(input);
    dependencies.emplace_back();
  }
  return inserted.first->second;
}

// Pure lookup; -1 means the cindex is not in the graph, and callers must test for it before using
// the result as an index.
int32_t ComputationGraph::GetCindexId(const Cindex& cindex) const {
  const auto it = cindex_to_cindex_id_.find(cindex);
  return it == cindex_to_cindex_id_.end() ? -1 : it->second;
}

// Drops the cindexes whose keep flag is false and closes the gaps, preserving relative order. With
// keep = {true, false, true}, old_to_new becomes {0, -1, 1}, so old id 2 turns into id 1. The
// flags must be closed under dependencies: a kept cindex may not depend on a dropped one.
void ComputationGraph::Renumber(const std::vector<bool>& keep) {
  const size_t num_old = cindexes.size();
  KALDI_ASSERT(keep.size() == num_old);
  std::vector<int32_t> old_to_new(num_old, -1);
  int32_t num_new = 0;
  for (size_t c = 0; c < num_old; ++c) {
    if (keep[c]) old_to_new[c] = num_new++;
  }
  // Nothing was dropped, so the mapping is the identity and the graph can stay as it is.
  if (static_cast<size_t>(num_new) == num_old) return;

  // Built aside, so that an error leaves the graph as it was.
  std::vector<Cindex> new_cindexes;
  std::vector<bool> new_is_input;
  std::vector<std::vector<int32_t>> new_dependencies;
  new_cindexes.reserve(num_new);
  new_is_input.reserve(num_new);
  new_dependencies.reserve(num_new);
  for (size_t c = 0; c < num_old; ++c) {
    if (!keep[c]) continue;
    new_cindexes.push_back(cindexes[c]);
    new_is_input.push_back(is_input[c]);
    std::vector<int32_t> deps;
    deps.reserve(dependencies[c].size());
    for (int32_t old_dep : dependencies[c]) {
      // An id out of range and an id that was dropped both come out as -1, so one test reports
      // either case.
      const int32_t new_dep =
          old_dep >= 0 && static_cast<size_t>(old_dep) < num_old
              ? old_to_new[old_dep]
              : -1;
      if (new_dep == -1) KALDI_ERR << "Dependency on nonexistent cindex-id";
      deps.push_back(new_dep);
    }
    new_dependencies.push_back(std::move(deps));
  }

  cindexes.swap(new_cindexes);
  is_input.swap(new_is_input);
  dependencies.swap(new_dependencies);
  // The map still holds the old ids, so it is rebuilt to agree with the positions in the new
  // vector.
  cindex_to_cindex_id_.clear();
  for (size_t c = 0; c < cindexes.size(); ++c) {
    cindex_to_cindex_id_[cindexes[c]] = static_cast<int32_t>(c);
  }
}

// Writes the cindexes grouped by node, sorted by cindex and not by id, so that two graphs with the
// same content print alike even if they were filled in a different order.
void ComputationGraph::Print(
    std::ostream& os, const std::vector<std::string>& node_names) const {
  // Dependencies are copied as cindexes instead of ids, so that they can be sorted by content
  // while the const graph stays untouched.
  struct Entry {
    Cindex cindex;
    bool is_input;
    std::vector<Cindex> deps;
  };
  std::vector<Entry> entries(cindexes.size());
  for (size_t c = 0; c < cindexes.size(); ++c) {
    entries[c].cindex = cindexes[c];
    entries[c].is_input = is_input[c];
    for (int32_t dep : dependencies[c]) {
      entries[c].deps.push_back(cindexes[dep]);
    }
    std::sort(entries[c].deps.begin(), entries[c].deps.end());
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.cindex < b.cindex; });

  size_t printed_in_run = 0;
  for (size_t e = 0; e < entries.size(); ++e) {
    // Tested before the limit below, so that the first entry of a new node restarts the count even
    // when the rest of the previous node was being skipped.
    if (e > 0 && entries[e].cindex.first != entries[e - 1].cindex.first) {
      os << "\n";
      printed_in_run = 0;
    }
    // Entries 1 to 50 of a node are printed. At the 51st the counter equals 50, so the dots are
    // written and the counter becomes 51; from then on this test skips the rest of the node.
    if (printed_in_run > kMaxPrintedCindexesPerNode) continue;
    if (printed_in_run++ == kMaxPrintedCindexesPerNode) {
      os << "...";
      continue;
    }
    const Entry& entry = entries[e];
    os << "[ ";
    PrintCindex(os, entry.cindex, node_names);
    if (!entry.is_input) {
      os << " -> ";
      for (size_t d = 0; d < entry.deps.size(); ++d) {
        // With 7 dependencies, five are printed, each followed by a comma, and then the dots stand
        // for the other two. With exactly 5 the loop ends before this test can succeed.
        if (d == kMaxPrintedDependencies) {
          os << "...";
          break;
        }
        PrintCindex(os, entry.deps[d], node_names);
        if (d + 1 < entry.deps.size()) os << ", ";
      }
    }
    os << " ] ";
  }
  os << "\n";
}

std::ostream& operator<<(std::ostream& os,
                         const ComputationGraphBuilder::ComputableInfo& info) {
  switch (info) {
    case ComputationGraphBuilder::kUnknown:
      return os << "kUnknown";
    case ComputationGraphBuilder::kComputable:
      return os << "kComputable";
    case ComputationGraphBuilder::kNotComputable:
      return os << "kNotComputable";
    case ComputationGraphBuilder::kWillNotCompute:
      return os << "kWillNotCompute";
  }
  // Reached for a value outside the enumerators, which is possible because statuses are stored as
  // char and cast back.
  return os << "[invalid enum value]";
}

// Without a status array, membership means just that the cindex is in the graph.
CindexSet::CindexSet(const ComputationGraph& graph)
    : graph_(graph),
      is_computable_(nullptr),
      treat_unknown_as_computable_(false) {}

// Keeps a pointer to the caller's status array, so that array must outlive the set, and later
// changes to its contents show through.
CindexSet::CindexSet(const ComputationGraph& graph,
                     const std::vector<char>& is_computable,
                     bool treat_unknown_as_computable)
    : graph_(graph),
      is_computable_(&is_computable),
      treat_unknown_as_computable_(treat_unknown_as_computable) {}

// Answers whether a descriptor may count on this cindex. One missing from the graph is unavailable
// even when unknowns are treated as computable, because that leniency applies to a stored status.
bool CindexSet::operator()(const Cindex& cindex) const {
  const int32_t id = graph_.GetCindexId(cindex);
  if (id == -1) return false;
  if (is_computable_ == nullptr) return true;
  KALDI_ASSERT(static_cast<size_t>(id) < is_computable_->size());
  return IsAvailable((*is_computable_)[id], treat_unknown_as_computable_);
}

// Same test as CindexSet with a status array, but for a caller that deals in plain indexes: the
// node is fixed here and joined to each index on lookup.
IndexSet::IndexSet(const ComputationGraph& graph,
                   const std::vector<char>& is_computable, int32_t node_id,
                   bool treat_unknown_as_computable)
    : graph_(graph),
      is_computable_(is_computable),
      node_id_(node_id),
      treat_unknown_as_computable_(treat_unknown_as_computable) {}

bool IndexSet::operator()(const Index& index) const {
  const int32_t id = graph_.GetCindexId(Cindex(node_id_, index));
  if (id == -1) return false;
  KALDI_ASSERT(static_cast<size_t>(id) < is_computable_.size());
  return IsAvailable(is_computable_[id], treat_unknown_as_computable_);
}

// ---- ComputationGraphBuilder ----

ComputationGraphBuilder::ComputationGraphBuilder(
    const Nnet& nnet, const ComputationRequest& request,
    ComputationGraph* graph)
    : nnet_(nnet), request_(&request), graph_(graph), pass_index_(-1) {}

// Extends the builder's per-id arrays by one. It must follow each insertion of a new cindex into
// the graph exactly once, or the arrays stop lining up with the graph's ids.
void ComputationGraphBuilder::AddCindexId(ComputableInfo status,
                                          int32_t usable_count) {
  dependents_.emplace_back();
  status_.push_back(static_cast<char>(status));
  status_queued_.push_back(false);
  usable_count_.push_back(usable_count);
}

// A repeated row gets the id it already has, so calling AddCindexId for it would add an array slot
// with no matching cindex. Hence the error, raised before that call. It also catches an output row
// that was already added as an input.
void ComputationGraphBuilder::CheckNewRequestCindex(bool is_new,
                                                    const Cindex& cindex) const {
  if (!is_new) {
    const Index& index = cindex.second;
    KALDI_ERR << "Computation request lists the row "
              << nnet_.GetNodeName(cindex.first) << "(" << index.n << ", "
              << index.t << ", " << index.x << ") more than once";
  }
}

// Supplied rows are computable from the start and have nothing to expand, so they are not queued.
// Their usable count starts at 0 and rises as cindexes that use them are expanded.
void ComputationGraphBuilder::AddInputs() {
  for (const IoSpecification& input : request_->inputs) {
    const int32_t n = nnet_.GetNodeIndex(input.name);
    if (n == -1) KALDI_ERR << "Network has no input with name " << input.name;
    for (const Index& index : input.indexes) {
      const Cindex cindex(n, index);
      bool is_new;
      graph_->GetCindexId(cindex, true, &is_new);
      CheckNewRequestCindex(is_new, cindex);
      AddCindexId(kComputable, 0);
    }
  }
}

// Adds the requested outputs as the starting points of the expansion and makes them the queue of
// pass 0.
void ComputationGraphBuilder::AddOutputs() {
  int32_t num_added = 0;
  for (const IoSpecification& output : request_->outputs) {
    const int32_t n = nnet_.GetNodeIndex(output.name);
    if (n == -1) {
      KALDI_ERR << "Network has no output with name " << output.name;
    }
    for (const Index& index : output.indexes) {
      const Cindex cindex(n, index);
      bool is_new;
      const int32_t id = graph_->GetCindexId(cindex, false, &is_new);
      CheckNewRequestCindex(is_new, cindex);
      // The count of 1 stands for the request itself as a user, so an output is wanted even though
      // no other cindex depends on it.
      AddCindexId(kUnknown, 1);
      next_pass_queue_.push_back(id);
      ++num_added;
    }
  }
  if (num_added == 0) {
    KALDI_ERR << "Cannot process computation request with no outputs";
  }
  pass_index_ = 0;
  this_pass_queue_.swap(next_pass_queue_);
}

// Builds the whole graph, alternating between expanding one layer of cindexes and settling their
// statuses. The graph must be empty on entry, since the builder's own arrays start at id 0. The
// statuses have to be updated between passes because they decide which queued ids the next pass
// still expands.
void ComputationGraphBuilder::Compute() {
  AddInputs();
  AddOutputs();
  while (pass_index_ < kMaxPasses) {
    BuildGraphOneIter();
    // The chance of a check falls as passes add up: 1 in 2 after the first pass, 1 in 3 after the
    // second. This keeps the checking cost low on deep graphs, while a verbose level of 3 or more
    // checks after every pass.
    if (g_kaldi_verbose_level >= 3 ||
        SelfCheckRandInt(1, pass_index_ + 1) == 1) {
      Check();
    }
    UpdateAllComputableInfo();
    if (this_pass_queue_.empty()) break;
  }
  if (pass_index_ == kMaxPasses) {
    KALDI_ERR << "Loop detected while building computation graph (bad "
                 "network topology?)";
  }
  Check();
}

// Handles the ids of the current pass; cindexes they newly reach go into the next pass's queue.
// This queue is empty when the loop ends, so the swap both loads the next pass and leaves an empty
// queue to collect for it.
void ComputationGraphBuilder::BuildGraphOneIter() {
  while (!this_pass_queue_.empty()) {
    const int32_t id = this_pass_queue_.back();
    this_pass_queue_.pop_back();
    // The count may have dropped to zero since the id was queued, when the cindexes that wanted it
    // turned out not computable. Such an id is not expanded, which keeps the graph from growing
    // along abandoned branches.
    if (usable_count_[id] != 0) {
      AddDependencies(id);
    } else {
      SetAsWillNotCompute(id);
    }
  }
  this_pass_queue_.swap(next_pass_queue_);
  ++pass_index_;
}

// Lists the cindexes that the given one could read, whether or not they can be computed; the
// choice among them is made later from their statuses.
void ComputationGraphBuilder::GetInputCindexes(
    const Cindex& cindex, std::vector<Cindex>* input_cindexes) const {
  input_cindexes->clear();
  const int32_t n = cindex.first;
  const NetworkNode& node = nnet_.GetNode(n);
  switch (node.node_type) {
    case kInput:
      // An input row reads nothing. A row the request did not supply thus ends with no
      // dependencies, and ComputeComputableInfo marks it kNotComputable.
      break;
    case kDescriptor:
      node.descriptor.GetDependencies(cindex.second, input_cindexes);
      break;
    case kComponent: {
      std::vector<Index> input_indexes;
      nnet_.GetComponent(node.u.component_index)
          ->GetInputIndexes(request_->misc_info, cindex.second,
                            &input_indexes);
      // A component reads its own input node, the node right before it.
      for (const Index& index : input_indexes) {
        input_cindexes->push_back(Cindex(n - 1, index));
      }
      break;
    }
    case kDimRange:
      input_cindexes->push_back(Cindex(node.u.node_index, cindex.second));
      break;
    default:
      KALDI_ERR << "Invalid node type";
  }
}

// Expands one cindex: adds its possible inputs to the graph, links them in both directions and
// queues the cindex for a status update. The caller has made sure its usable count is not zero, so
// it counts as one user of each dependency.
void ComputationGraphBuilder::AddDependencies(int32_t cindex_id) {
  std::vector<Cindex> input_cindexes;
  GetInputCindexes(graph_->cindexes[cindex_id], &input_cindexes);
  const int32_t wanted = static_cast<int32_t>(
      graph_->dependencies.size() + input_cindexes.size());
  // Growing in powers of two avoids frequent moves of a large vector of vectors. For example, 1000
  // cindexes plus 30 possible inputs want 1030 slots, so 2048 are reserved if the capacity is
  // smaller.
  if (static_cast<size_t>(wanted) > graph_->dependencies.capacity()) {
    graph_->dependencies.reserve(RoundUpToNearestPowerOfTwo(wanted));
  }
  std::vector<int32_t> deps;
  deps.reserve(input_cindexes.size());
  for (const Cindex& input : input_cindexes) {
    bool is_new;
    const int32_t dep_id = graph_->GetCindexId(input, false, &is_new);
    if (is_new) {
      // Starts at 0 because the loop over deps below counts this user; starting at 1 would count
      // it twice.
      AddCindexId(kUnknown, 0);
      next_pass_queue_.push_back(dep_id);
    }
    deps.push_back(dep_id);
  }
  // An input listed twice must count as one user, because usable counts are raised here and
  // lowered later once per stored entry.
  SortAndUniq(&deps);
  graph_->dependencies[cindex_id] = deps;
  for (int32_t dep : deps) {
    dependents_[dep].push_back(cindex_id);
    IncrementUsableCount(dep);
  }
  status_queue_.push_front(cindex_id);
  status_queued_[cindex_id] = true;
}

// Derives a status from the statuses of the inputs by asking twice. If the cindex is computable
// with unknown inputs taken as missing, it is kComputable. If it becomes so only when unknowns are
// taken as available, it is kUnknown; otherwise kNotComputable. For a sum of a computable and an
// unknown input the answers are no and yes, hence kUnknown; once the second input is not
// computable both are no.
ComputationGraphBuilder::ComputableInfo
ComputationGraphBuilder::ComputeComputableInfo(int32_t cindex_id) const {
  const Cindex& cindex = graph_->cindexes[cindex_id];
  const int32_t n = cindex.first;
  const Index& index = cindex.second;
  const NetworkNode& node = nnet_.GetNode(n);
  switch (node.node_type) {
    case kDescriptor: {
      if (node.descriptor.IsComputable(index, CindexSet(*graph_, status_, false),
                                       nullptr)) {
        return kComputable;
      }
      return node.descriptor.IsComputable(
                 index, CindexSet(*graph_, status_, true), nullptr)
                 ? kUnknown
                 : kNotComputable;
    }
    case kComponent: {
      const Component* c = nnet_.GetComponent(node.u.component_index);
      if (c->IsComputable(request_->misc_info, index,
                          IndexSet(*graph_, status_, n - 1, false), nullptr)) {
        return kComputable;
      }
      return c->IsComputable(request_->misc_info, index,
                             IndexSet(*graph_, status_, n - 1, true), nullptr)
                 ? kUnknown
                 : kNotComputable;
    }
    case kInput:
      // A row of an input node can be in the graph because something reads it, without the request
      // supplying it; the flag tells the two apart.
      return graph_->is_input[cindex_id] ? kComputable : kNotComputable;
    case kDimRange: {
      const int32_t src_id =
          graph_->GetCindexId(Cindex(node.u.node_index, index));
      // The row simply shares the fate of its source row; while that row is not in the graph,
      // nothing can be decided.
      return src_id == -1 ? kUnknown
                          : static_cast<ComputableInfo>(status_[src_id]);
    }
    default:
      KALDI_ERR << "Invalid node type.";
  }
  return kUnknown;
}

// Wakes the cindexes whose status may now be decidable. Those already settled are left alone, and
// the queued flag prevents duplicate entries.
void ComputationGraphBuilder::QueueUnknownDependents(int32_t cindex_id) {
  for (int32_t other : dependents_[cindex_id]) {
    if (status_[other] == kUnknown && !status_queued_[other]) {
      status_queue_.push_back(other);
      status_queued_[other] = true;
    }
  }
}

// Recomputes one status and passes on the consequences. A result of kUnknown changes nothing: the
// cindex will be queued again when one of its dependencies settles.
void ComputationGraphBuilder::UpdateComputableInfo(int32_t cindex_id) {
  const ComputableInfo status = ComputeComputableInfo(cindex_id);
  status_[cindex_id] = static_cast<char>(status);
  if (status == kUnknown) return;
  QueueUnknownDependents(cindex_id);
  // With a count of zero the dependencies were already released, or not yet claimed, so releasing
  // them here would lower their counts once too often.
  if (status == kNotComputable && usable_count_[cindex_id] != 0) {
    // It no longer uses its dependencies.
    for (int32_t dep : graph_->dependencies[cindex_id]) {
      DecrementUsableCount(dep);
    }
  }
}

// Gives up on a cindex nobody wants any more. Dependents still unknown are queued, since this
// status counts as unavailable for them.
void ComputationGraphBuilder::SetAsWillNotCompute(int32_t cindex_id) {
  status_[cindex_id] = static_cast<char>(kWillNotCompute);
  QueueUnknownDependents(cindex_id);
}

// Runs until no status change has consequences left to pass on. Settling one id can append others,
// so the queue may grow while it is drained.
void ComputationGraphBuilder::UpdateAllComputableInfo() {
  while (!status_queue_.empty()) {
    const int32_t id = status_queue_.front();
    status_queue_.pop_front();
    // Cleared before the update, so that an id which stays unknown can be queued again when
    // another dependency settles.
    status_queued_[id] = false;
    UpdateComputableInfo(id);
  }
}

// Adds one user to a cindex. Only the step from 0 to 1 makes the cindex itself a user of its
// dependencies, so only then does the change travel on; a second user, 1 to 2, leaves them alone.
// A cindex that is not computable uses nothing and stops the recursion.
void ComputationGraphBuilder::IncrementUsableCount(int32_t cindex_id) {
  if (usable_count_[cindex_id]++ == 0 &&
      status_[cindex_id] != kNotComputable) {
    for (int32_t dep : graph_->dependencies[cindex_id]) {
      IncrementUsableCount(dep);
    }
  }
}

// Mirror of IncrementUsableCount. Take an output A that reads B, which reads C, with no other
// users: when A is found not computable, B drops from 1 to 0, so C drops to 0 too. If C was still
// queued for expansion, the next pass marks it kWillNotCompute.
void ComputationGraphBuilder::DecrementUsableCount(int32_t cindex_id) {
  if (--usable_count_[cindex_id] == 0 &&
      status_[cindex_id] != kNotComputable) {
    for (int32_t dep : graph_->dependencies[cindex_id]) {
      DecrementUsableCount(dep);
    }
  }
}

// Recomputes the statuses of a sample of ids and raises an error where the stored one differs.
void ComputationGraphBuilder::Check() const {
  const int32_t num_ids = static_cast<int32_t>(graph_->cindexes.size());
  // Below 100 ids the random part is 0 and every id is visited. With 250 ids the stride is 1 to 3,
  // so the cost grows more slowly than the graph.
  for (int32_t c = 0; c < num_ids; c += 1 + SelfCheckRandInt(0, num_ids / 100)) {
    // While updates are pending, a stored status may rightly lag behind a recomputed one, so a
    // comparison would prove nothing.
    if (!status_queue_.empty()) continue;
    const ComputableInfo status = ComputeComputableInfo(c);
    // kWillNotCompute is assigned and not derived, so recomputing cannot reproduce it. Ids still
    // in a pass queue have no dependencies yet and are exempt as well. The linear searches run
    // only after a mismatch has been found.
    if (status != status_[c] && status_[c] != kWillNotCompute &&
        std::find(this_pass_queue_.begin(), this_pass_queue_.end(), c) ==
            this_pass_queue_.end() &&
        std::find(next_pass_queue_.begin(), next_pass_queue_.end(), c) ==
            next_pass_queue_.end()) {
      KALDI_ERR << "Mismatch in computable status";
    }
  }
}

// Needs the status array, so it must be called after Compute and before Prune. Scans the graph for
// output nodes instead of going through the request.
bool ComputationGraphBuilder::AllOutputsAreComputable() const {
  for (size_t c = 0; c < graph_->cindexes.size(); ++c) {
    if (nnet_.IsOutputNode(graph_->cindexes[c].first) &&
        status_[c] != kComputable) {
      return false;
    }
  }
  return true;
}

// Fills one flag per requested output row, in the shape and order of the request's outputs. It
// looks statuses up by id and so has to run before Prune clears them.
void ComputationGraphBuilder::GetComputableInfo(
    std::vector<std::vector<bool>>* computable) const {
  computable->clear();
  computable->resize(request_->outputs.size());
  for (size_t i = 0; i < request_->outputs.size(); ++i) {
    const IoSpecification& output = request_->outputs[i];
    const int32_t n = nnet_.GetNodeIndex(output.name);
    std::vector<bool>& flags = (*computable)[i];
    flags.resize(output.indexes.size());
    for (size_t j = 0; j < output.indexes.size(); ++j) {
      const int32_t id = graph_->GetCindexId(Cindex(n, output.indexes[j]));
      flags[j] = status_[id] == kComputable;
    }
  }
}

// Cuts the list of possible inputs down to those the cindex really uses. Expansion recorded each
// alternative; now that statuses are settled, IsComputable reports in `used` which ones it relied
// on.
void ComputationGraphBuilder::PruneDependencies(int32_t cindex_id) {
  const ComputableInfo status = static_cast<ComputableInfo>(status_[cindex_id]);
  std::vector<int32_t>& deps = graph_->dependencies[cindex_id];
  // A cindex that will not be computed reads nothing; clearing its list keeps its former inputs
  // from being retained on its account.
  if (status == kNotComputable || status == kWillNotCompute) {
    deps.clear();
    return;
  }
  const Cindex& cindex = graph_->cindexes[cindex_id];
  const int32_t n = cindex.first;
  const NetworkNode& node = nnet_.GetNode(n);
  switch (node.node_type) {
    // Nothing to choose here: a supplied input has no dependencies and a dim-range row has its
    // single source row.
    case kInput:
    case kDimRange:
      return;
    case kDescriptor: {
      std::vector<Cindex> used;
      node.descriptor.IsComputable(cindex.second,
                                   CindexSet(*graph_, status_, false), &used);
      deps.clear();
      for (const Cindex& c : used) deps.push_back(graph_->GetCindexId(c));
      break;
    }
    case kComponent: {
      std::vector<Index> used;
      nnet_.GetComponent(node.u.component_index)
          ->IsComputable(request_->misc_info, cindex.second,
                         IndexSet(*graph_, status_, n - 1, false), &used);
      deps.clear();
      for (const Index& index : used) {
        deps.push_back(graph_->GetCindexId(Cindex(n - 1, index)));
      }
      break;
    }
    default:
      KALDI_ERR << "Invalid node type";
  }
  SortAndUniq(&deps);
}

// Marks the output cindexes and everything reachable from them through dependencies. An explicit
// stack replaces recursion, so long chains do not use up the call stack.
void ComputationGraphBuilder::ComputeRequiredArray(
    std::vector<bool>* required) const {
  const size_t num_ids = graph_->cindexes.size();
  required->assign(num_ids, false);
  std::vector<int32_t> stack;
  for (size_t c = 0; c < num_ids; ++c) {
    if (nnet_.IsOutputNode(graph_->cindexes[c].first)) {
      (*required)[c] = true;
      stack.push_back(static_cast<int32_t>(c));
    }
  }
  while (!stack.empty()) {
    const int32_t c = stack.back();
    stack.pop_back();
    for (int32_t dep : graph_->dependencies[c]) {
      // Marking at the time of the push means a cindex shared by several users goes on the stack
      // once.
      if (!(*required)[dep]) {
        (*required)[dep] = true;
        stack.push_back(dep);
      }
    }
  }
}

// Reduces the finished graph to what the outputs need. Dependencies are trimmed first, while
// statuses and ids are still valid, so that reachability follows used inputs only. The builder's
// arrays are cleared at the end because renumbering makes their indexing stale; methods that read
// statuses must not be called afterwards.
void ComputationGraphBuilder::Prune() {
  const int32_t num_ids = static_cast<int32_t>(graph_->cindexes.size());
  for (int32_t c = 0; c < num_ids; ++c) PruneDependencies(c);
  dependents_.clear();
  std::vector<bool> keep;
  ComputeRequiredArray(&keep);
  for (int32_t c = 0; c < num_ids; ++c) {
    // Supplied inputs stay even if no output uses them, since the input steps later look up every
    // row of the request.
    if (graph_->is_input[c]) keep[c] = true;
  }
  graph_->Renumber(keep);
  status_.clear();
  status_queue_.clear();
  status_queued_.clear();
  usable_count_.clear();
}

void ComputationGraphBuilder::PrintCindexId(std::ostream& os,
                                            int32_t cindex_id) const {
  const Cindex& cindex = graph_->cindexes[cindex_id];
  os << nnet_.GetNodeName(cindex.first) << "(" << cindex.second.n << ", "
     << cindex.second.t << ", " << cindex.second.x << ")";
}

// Logs the request and the reasons for at most the first ten failing outputs. It reads statuses
// and the untrimmed dependencies, so it belongs before Prune.
void ComputationGraphBuilder::ExplainWhyAllOutputsNotComputable() const {
  int32_t num_outputs_total = 0;
  std::vector<int32_t> not_computable;
  for (size_t c = 0; c < graph_->cindexes.size(); ++c) {
    if (!nnet_.IsOutputNode(graph_->cindexes[c].first)) continue;
    ++num_outputs_total;
    if (status_[c] != kComputable) {
      not_computable.push_back(static_cast<int32_t>(c));
    }
  }
  KALDI_LOG << not_computable.size() << " output cindexes out of "
            << num_outputs_total << " were not computable.";
  std::ostringstream request;
  request_->Print(request);
  KALDI_LOG << "Computation request was: " << request.str();
  if (not_computable.size() > static_cast<size_t>(kMaxExplainedOutputs)) {
    KALDI_LOG << "Printing the reasons for " << kMaxExplainedOutputs
              << " of these.";
  }
  for (size_t i = 0; i < not_computable.size() &&
                     i < static_cast<size_t>(kMaxExplainedOutputs);
       ++i) {
    ExplainWhyNotComputable(not_computable[i]);
  }
}

// Walks breadth first from a failing cindex through dependencies that are not computable, one line
// per cindex, so causes nearer to the output come first.
void ComputationGraphBuilder::ExplainWhyNotComputable(int32_t cindex_id) const {
  std::ostringstream os;
  os << "*** cindex ";
  PrintCindexId(os, cindex_id);
  os << " is not computable for the following reason: ***\n";
  // Visited ids are not remembered, so a cindex reached along two paths is printed twice; the line
  // limit bounds the walk and the length of the message.
  std::deque<int32_t> queue = {cindex_id};
  for (int32_t line = 0; line < kMaxExplanationLines && !queue.empty();
       ++line) {
    const int32_t c = queue.front();
    queue.pop_front();
    PrintCindexId(os, c);
    os << " is " << static_cast<ComputableInfo>(status_[c])
       << ", dependencies: ";
    const std::vector<int32_t>& deps = graph_->dependencies[c];
    for (size_t i = 0; i < deps.size(); ++i) {
      const int32_t d = deps[i];
      PrintCindexId(os, d);
      if (status_[d] != kComputable) {
        os << "[" << static_cast<ComputableInfo>(status_[d]) << "]";
        queue.push_back(d);
      }
      if (i + 1 < deps.size()) os << ", ";
    }
    os << "\n";
  }
  os << "\n";
  KALDI_LOG << os.str();
}

// ---- the simple builder ----

namespace computation_graph {

// Registers the supplied rows with the input flag set, which is what later stops the expansion at
// them.
void AddInputToGraph(const ComputationRequest& request, const Nnet& nnet,
                     ComputationGraph* graph) {
  for (const IoSpecification& input : request.inputs) {
    const int32_t n = nnet.GetNodeIndex(input.name);
    if (n == -1) KALDI_ERR << "Network has no input with name " << input.name;
    for (const Index& index : input.indexes) {
      bool is_new;
      graph->GetCindexId(Cindex(n, index), true, &is_new);
    }
  }
}

void AddOutputToGraph(const ComputationRequest& request, const Nnet& nnet,
                      ComputationGraph* graph) {
  for (const IoSpecification& output : request.outputs) {
    const int32_t n = nnet.GetNodeIndex(output.name);
    if (n == -1) {
      KALDI_ERR << "Network has no output with name " << output.name;
    }
    for (const Index& index : output.indexes) {
      bool is_new;
      graph->GetCindexId(Cindex(n, index), false, &is_new);
    }
  }
}

}  // namespace computation_graph

// Builds the graph without judging computability: every possible dependency is followed until
// supplied inputs are reached. This suits requests whose outputs need no optional or missing
// inputs, because an input row that the request lacks raises an error here instead of becoming
// kNotComputable.
void ComputeComputationGraph(const Nnet& nnet,
                             const ComputationRequest& request,
                             ComputationGraph* graph) {
  // Inputs go in before the expansion, because the input flag is fixed at insertion; a row first
  // met as a dependency would be added as an ordinary cindex.
  computation_graph::AddInputToGraph(request, nnet, graph);
  computation_graph::AddOutputToGraph(request, nnet, graph);
  std::vector<int32_t> stack;
  for (size_t c = 0; c < graph->cindexes.size(); ++c) {
    stack.push_back(static_cast<int32_t>(c));
  }
  std::vector<Index> input_indexes;
  while (!stack.empty()) {
    const int32_t id = stack.back();
    stack.pop_back();
    if (graph->is_input[id]) continue;
    const Cindex cindex = graph->cindexes[id];
    const int32_t n = cindex.first;
    const NetworkNode& node = nnet.GetNode(n);
    std::vector<Cindex> inputs;
    switch (node.node_type) {
      case kDescriptor:
        node.descriptor.GetDependencies(cindex.second, &inputs);
        break;
      case kComponent:
        nnet.GetComponent(node.u.component_index)
            ->GetInputIndexes(request.misc_info, cindex.second,
                              &input_indexes);
        for (const Index& index : input_indexes) {
          inputs.push_back(Cindex(n - 1, index));
        }
        break;
      case kDimRange:
        inputs.push_back(Cindex(node.u.node_index, cindex.second));
        break;
      default:
        // Also an input-node row that the request does not supply.
        KALDI_ERR << "Invalid node type";
    }
    std::vector<int32_t> deps;
    for (const Cindex& input : inputs) {
      bool is_new;
      const int32_t dep = graph->GetCindexId(input, false, &is_new);
      // Only new ids are pushed, so a cindex reached from several users is expanded once.
      if (is_new) stack.push_back(dep);
      deps.push_back(dep);
    }
    SortAndUniq(&deps);
    graph->dependencies[id] = std::move(deps);
  }
}

// ---- Computation phases ----

namespace {

// The ids of `graph` by cindex epoch: 0 for the inputs, else the node's
// epoch + 1; *epoch_is_trivial for epochs of at most one node.
void ComputeEpochInfo(const Nnet& nnet, const ComputationGraph& graph,
                      std::vector<int32_t>* cindex_epochs,
                      std::vector<std::vector<int32_t>>* epochs_to_ids,
                      std::vector<bool>* epoch_is_trivial) {
  std::vector<int32_t> node_to_epoch;
  ComputeNnetComputationEpochs(nnet, &node_to_epoch);
  if (g_kaldi_verbose_level >= 6) {
    std::ostringstream os;
    PrintIntegerVector(os, node_to_epoch);
    KaldiVlogMessage("ComputeEpochInfo", __FILE__, __LINE__, 6).stream()
        << "node_to_epoch: " << os.str();
  }
  // Every node's epoch moves up by one to free epoch 0 for the supplied rows. Node epochs {0, 1,
  // 1} become {1, 2, 2}, giving num_epochs = 3 and node counts {0, 1, 2}; epochs 0 and 1 are then
  // trivial and epoch 2 is not.
  int32_t num_epochs = 1;
  for (int32_t& epoch : node_to_epoch) {
    ++epoch;
    num_epochs = std::max(num_epochs, epoch + 1);
  }
  std::vector<int32_t> nodes_per_epoch(num_epochs, 0);
  for (int32_t epoch : node_to_epoch) ++nodes_per_epoch[epoch];
  epoch_is_trivial->resize(num_epochs);
  for (int32_t e = 0; e < num_epochs; ++e) {
    (*epoch_is_trivial)[e] = nodes_per_epoch[e] <= 1;
  }
  const int32_t num_ids = static_cast<int32_t>(graph.cindexes.size());
  cindex_epochs->resize(num_ids);
  epochs_to_ids->assign(num_epochs, std::vector<int32_t>());
  for (int32_t id = 0; id < num_ids; ++id) {
    // A supplied row is ready from the start whatever its node's epoch is, so it goes to epoch 0.
    const int32_t epoch =
        graph.is_input[id] ? 0 : node_to_epoch[graph.cindexes[id].first];
    (*cindex_epochs)[id] = epoch;
    (*epochs_to_ids)[epoch].push_back(id);
  }
}

// The phases of one non-empty epoch, appended to *phases.
void ComputeComputationPhasesForEpoch(
    const std::vector<int32_t>& ids, bool trivial,
    const std::vector<std::vector<int32_t>>& dependencies,
    const std::vector<std::vector<int32_t>>& dependents,
    std::vector<int32_t>* phase_of_id,
    std::vector<std::vector<int32_t>>* phases) {
  std::vector<int32_t> current;
  // A trivial epoch is taken to have no dependencies within itself, so its ids form a single
  // phase. Otherwise the first phase holds the ids that wait for nothing in this epoch.
  if (trivial) {
    current = ids;
  } else {
    for (int32_t id : ids) {
      if (dependencies[id].empty()) current.push_back(id);
    }
  }
  std::vector<int32_t> candidates;
  while (!current.empty()) {
    phases->push_back(current);
    // The phase numbers of these ids stay at -1, which does no harm: the dependency lists passed
    // in cover one epoch at a time, so no other epoch looks them up.
    if (trivial) return;
    const int32_t phase_index = static_cast<int32_t>(phases->size()) - 1;
    candidates.clear();
    for (int32_t id : current) {
      (*phase_of_id)[id] = phase_index;
      candidates.insert(candidates.end(), dependents[id].begin(),
                        dependents[id].end());
    }
    SortAndUniq(&candidates);
    current.clear();
    for (int32_t id : candidates) {
      bool ready = true;
      for (int32_t dep : dependencies[id]) {
        // One dependency without a phase is enough to wait. If 5 depends on 4, and 6 on 4 and 5,
        // placing 4 makes both candidates, but 6 is held back because 5 is still at -1; it comes
        // up again once 5 is placed.
        if ((*phase_of_id)[dep] == -1) {
          ready = false;
          break;
        }
      }
      if (ready) current.push_back(id);
    }
    // Candidates exist but none is ready, so no further phase could be formed; this happens when
    // they wait on each other in a cycle.
    if (!candidates.empty() && current.empty()) {
      KALDI_ERR << "Possibly some cindexes were not reachable (code error?)";
    }
  }
}

}  // namespace

// Splits the graph's cindexes into a sequence of phases, where the members of one phase do not
// wait for each other. Epochs are handled in increasing order, so dependencies between epochs are
// met by that order and sorting is needed just within an epoch.
void ComputeComputationPhases(const Nnet& nnet, const ComputationGraph& graph,
                              std::vector<std::vector<int32_t>>* phases) {
  std::vector<int32_t> cindex_epochs;
  std::vector<std::vector<int32_t>> epochs_to_ids;
  std::vector<bool> epoch_is_trivial;
  ComputeEpochInfo(nnet, graph, &cindex_epochs, &epochs_to_ids,
                   &epoch_is_trivial);
  const int32_t num_ids = static_cast<int32_t>(graph.cindexes.size());
  std::vector<std::vector<int32_t>> dependencies(num_ids), dependents;
  for (int32_t id = 0; id < num_ids; ++id) {
    for (int32_t dep : graph.dependencies[id]) {
      // Dependencies on other epochs are left out; if kept, they could hold back a cindex for
      // ever, as trivial epochs do not record phase numbers.
      if (cindex_epochs[dep] == cindex_epochs[id]) {
        dependencies[id].push_back(dep);
      }
    }
  }
  // Turns the lists around, so that from a placed id the ids waiting for it can be found directly.
  ComputeGraphTranspose(dependencies, &dependents);
  std::vector<int32_t> phase_of_id(num_ids, -1);
  phases->clear();
  phases->reserve(50);
  for (size_t epoch = 0; epoch < epochs_to_ids.size(); ++epoch) {
    // With no supplied rows epoch 0 is empty and adds no phase, and phase 0 is then the first
    // computed one.
    if (epochs_to_ids[epoch].empty()) continue;
    ComputeComputationPhasesForEpoch(epochs_to_ids[epoch],
                                     epoch_is_trivial[epoch], dependencies,
                                     dependents, &phase_of_id, phases);
  }
  // The compiler needs every id in a phase; cindexes of one epoch that wait
  // on each other in a cycle would otherwise be dropped silently.
  std::vector<bool> placed(num_ids, false);
  for (const std::vector<int32_t>& phase : *phases) {
    for (int32_t id : phase) placed[id] = true;
  }
  for (int32_t id = 0; id < num_ids; ++id) {
    if (!placed[id]) {
      std::ostringstream os;
      PrintCindex(os, graph.cindexes[id], nnet.GetNodeNames());
      KALDI_ERR << "Cindex " << os.str()
                << " is in no computation phase: it depends on cindexes of "
                   "its own epoch in a cycle";
    }
  }
}

// ---- Computation steps ----

namespace compute_computation_steps {
namespace {

// The ids of (node, index) for the indexes of one input or output.
std::vector<int32_t> IoStep(const ComputationGraph& graph, int32_t node,
                            const std::vector<Index>& indexes) {
  // Rows keep the order of the request and are not sorted, so row i of the step is row i of the
  // caller's matrix.
  std::vector<int32_t> step;
  step.reserve(indexes.size());
  for (const Index& index : indexes) {
    step.push_back(graph.GetCindexId(Cindex(node, index)));
  }
  return step;
}

}  // namespace

// Adds one step per requested input, in request order, and returns the total number of rows
// placed. An input with no indexes still gets its own, empty step.
int32_t AddInputSteps(const Nnet& nnet, const ComputationRequest& request,
                      const ComputationGraph& graph,
                      std::vector<std::vector<int32_t>>* steps) {
  int32_t num_placed = 0;
  steps->reserve(50);
  for (const IoSpecification& input : request.inputs) {
    const int32_t node = nnet.GetNodeIndex(input.name);
    if (node == -1) KALDI_ERR << "Network has no input with name " << input.name;
    steps->push_back(IoStep(graph, node, input.indexes));
    num_placed += static_cast<int32_t>(input.indexes.size());
  }
  return num_placed;
}

void AddOutputSteps(const Nnet& nnet, const ComputationRequest& request,
                    const ComputationGraph& graph,
                    std::vector<std::vector<int32_t>>* steps) {
  for (const IoSpecification& output : request.outputs) {
    const int32_t node = nnet.GetNodeIndex(output.name);
    if (node == -1) {
      KALDI_ERR << "Network has no output with name " << output.name;
    }
    steps->push_back(IoStep(graph, node, output.indexes));
  }
}

// Lets components that ask for it choose the row order of their input and output steps. It relies
// on a component's input step lying directly before its own step, so it must run before any steps
// are inserted between the two.
void ReorderIndexes(const Nnet& nnet, const ComputationRequest& request,
                    const ComputationGraph& graph,
                    std::vector<std::vector<int32_t>>* steps) {
  std::vector<Index> input_indexes, output_indexes;
  for (size_t s = 0; s < steps->size(); ++s) {
    std::vector<int32_t>& step = (*steps)[s];
    if (step.empty()) continue;
    const int32_t first = step[0];
    const int32_t node = graph.cindexes[first].first;
    // Steps of supplied rows have no input step before them. Skipping them, and empty steps, also
    // keeps s - 1 valid below, because the list begins with the input steps.
    if (!nnet.IsComponentNode(node) || graph.is_input[first]) continue;
    const Component* component =
        nnet.GetComponent(nnet.GetNode(node).u.component_index);
    if (!(component->Properties() & kReordersIndexes)) continue;
    std::vector<int32_t>& input_step = (*steps)[s - 1];
    // An empty input step has no cindex to take the node from, so the rule that a component reads
    // the node right before it is used.
    const int32_t input_node =
        input_step.empty() ? node - 1 : graph.cindexes[input_step[0]].first;
    input_indexes.clear();
    output_indexes.clear();
    for (int32_t id : input_step) input_indexes.push_back(graph.cindexes[id].second);
    for (int32_t id : step) output_indexes.push_back(graph.cindexes[id].second);
    component->ReorderIndexes(&input_indexes, &output_indexes);
    // The component may hand back a different number of rows, so both steps are resized and
    // refilled by looking their indexes up again.
    step.resize(output_indexes.size());
    for (size_t i = 0; i < output_indexes.size(); ++i) {
      step[i] = graph.GetCindexId(Cindex(node, output_indexes[i]));
    }
    input_step.resize(input_indexes.size());
    for (size_t i = 0; i < input_indexes.size(); ++i) {
      input_step[i] = graph.GetCindexId(Cindex(input_node, input_indexes[i]));
    }
  }
}

}  // namespace compute_computation_steps

namespace {

// One step per run of one component node among the phase's cindexes, in
// increasing node index, rows in cindex order.
void AddComponentSteps(const Nnet& nnet, const ComputationGraph& graph,
                       const std::vector<std::vector<int32_t>>& phases,
                       std::vector<std::vector<int32_t>>* component_steps) {
  std::vector<Cindex> cindexes;
  // Starts at 1 because phase 0 is taken to be the supplied inputs, which already have their
  // steps. Cindexes of other node kinds are passed over here; they enter as component inputs,
  // dim-range steps or outputs.
  for (size_t p = 1; p < phases.size(); ++p) {
    cindexes.clear();
    for (int32_t id : phases[p]) {
      if (nnet.IsComponentNode(graph.cindexes[id].first)) {
        cindexes.push_back(graph.cindexes[id]);
      }
    }
    std::sort(cindexes.begin(), cindexes.end());
    // The inner loop advances i past a whole run. Sorted nodes 3, 3, 7 give a step of two rows for
    // node 3 and then a step of one row for node 7.
    for (size_t i = 0; i < cindexes.size();) {
      std::vector<int32_t> step;
      const int32_t node = cindexes[i].first;
      for (; i < cindexes.size() && cindexes[i].first == node; ++i) {
        step.push_back(graph.GetCindexId(cindexes[i]));
      }
      component_steps->push_back(std::move(step));
    }
  }
}

// Each component step preceded by its input step: every dependency of its
// cindexes once, in cindex order.
void AddComponentInputSteps(
    const ComputationGraph& graph,
    const std::vector<std::vector<int32_t>>& component_steps,
    std::vector<std::vector<int32_t>>* steps) {
  steps->reserve(steps->size() + 2 * component_steps.size() + 10);
  std::vector<int32_t> deps;
  std::vector<Cindex> cindexes;
  for (const std::vector<int32_t>& step : component_steps) {
    deps.clear();
    for (int32_t id : step) {
      deps.insert(deps.end(), graph.dependencies[id].begin(),
                  graph.dependencies[id].end());
    }
    SortAndUniq(&deps);
    cindexes.clear();
    for (int32_t id : deps) cindexes.push_back(graph.cindexes[id]);
    // Ids reflect the order of discovery, so the rows are sorted again by cindex after duplicates
    // were removed by id.
    std::sort(cindexes.begin(), cindexes.end());
    std::vector<int32_t> input_step;
    input_step.reserve(cindexes.size());
    for (const Cindex& cindex : cindexes) {
      input_step.push_back(graph.GetCindexId(cindex));
    }
    // Pushed even when empty, so that input and component steps alternate strictly, as
    // ReorderIndexes expects.
    steps->push_back(std::move(input_step));
    steps->push_back(step);
  }
}

// After each step, one step per dim-range node that reads it, covering all
// of its rows; cindexes not yet in the graph are added.
void AddDimRangeSteps(const Nnet& nnet, ComputationGraph* graph,
                      std::vector<std::vector<int32_t>>* steps) {
  bool has_dim_range = false;
  for (int32_t n = 0; n < nnet.NumNodes(); ++n) {
    has_dim_range = has_dim_range || nnet.IsDimRangeNode(n);
  }
  if (!has_dim_range) return;
  const int32_t num_ids = static_cast<int32_t>(graph->cindexes.size());
  std::vector<int32_t> step_of_id(num_ids, -1);
  for (size_t s = 0; s < steps->size(); ++s) {
    // If an id occurs in more than one step, the last one wins, and dim-range steps follow that
    // one.
    for (int32_t id : (*steps)[s]) step_of_id[id] = static_cast<int32_t>(s);
  }
  std::vector<std::set<int32_t>> dim_range_nodes(steps->size());
  for (int32_t id = 0; id < num_ids; ++id) {
    const int32_t node = graph->cindexes[id].first;
    if (!nnet.IsDimRangeNode(node)) continue;
    const Cindex source(nnet.GetNode(node).u.node_index,
                        graph->cindexes[id].second);
    const int32_t source_id = graph->GetCindexId(source);
    // The new step is placed right behind the step of its source, so a source without a step
    // leaves nowhere to put it.
    if (source_id == -1 || step_of_id[source_id] == -1) {
      KALDI_ERR << "The source of a dim-range cindex is in no step";
    }
    // A set records the node once however many of its rows are in the graph, and yields the nodes
    // in increasing order.
    dim_range_nodes[step_of_id[source_id]].insert(node);
  }
  std::vector<std::vector<int32_t>> new_steps;
  new_steps.reserve(steps->size());
  for (size_t s = 0; s < steps->size(); ++s) {
    new_steps.push_back((*steps)[s]);
    for (int32_t node : dim_range_nodes[s]) {
      const std::vector<int32_t>& source_step = (*steps)[s];
      std::vector<int32_t> step;
      step.reserve(source_step.size());
      // Goes through the source rows in order, so that row i of the new step corresponds to row i
      // of the source step, even for rows nothing asked for.
      for (int32_t source_id : source_step) {
        const Cindex cindex(node, graph->cindexes[source_id].second);
        bool is_new = false;
        const int32_t id = graph->GetCindexId(cindex, false, &is_new);
        // A cindex that was already in the graph has its source as a dependency; one added here
        // would otherwise have none.
        if (is_new) graph->dependencies[id].push_back(source_id);
        step.push_back(id);
      }
      new_steps.push_back(std::move(step));
    }
  }
  steps->swap(new_steps);
}

}  // namespace

void ComputeComputationSteps(const Nnet& nnet,
                             const ComputationRequest& request,
                             const std::vector<std::vector<int32_t>>& phases,
                             ComputationGraph* graph,
                             std::vector<std::vector<int32_t>>* steps) {
  // Phase 0 is taken to hold the inputs; without any input index the first
  // computed phase would be dropped.
  size_t num_input_indexes = 0;
  for (const IoSpecification& input : request.inputs) {
    num_input_indexes += input.indexes.size();
  }
  if (num_input_indexes == 0) {
    KALDI_ERR << "The computation request supplies no input index";
  }
  // The order of the calls below matters. Input steps come first, then pairs of component input
  // and component step. Reordering needs those pairs adjacent, and dim-range steps copy the row
  // order of their source, so they follow it. Output steps come last and keep the order of the
  // request. The graph is not const because dim-range steps can add cindexes to it.
  steps->clear();
  compute_computation_steps::AddInputSteps(nnet, request, *graph, steps);
  std::vector<std::vector<int32_t>> component_steps;
  AddComponentSteps(nnet, *graph, phases, &component_steps);
  AddComponentInputSteps(*graph, component_steps, steps);
  compute_computation_steps::ReorderIndexes(nnet, request, *graph, steps);
  AddDimRangeSteps(nnet, graph, steps);
  compute_computation_steps::AddOutputSteps(nnet, request, *graph, steps);
}

}  // namespace nnet3
}  // namespace kaldi
