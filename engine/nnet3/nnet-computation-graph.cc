#include "engine/nnet3/nnet-computation-graph.h"

#include <algorithm>
#include <utility>

#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {
namespace {

constexpr size_t kMaxPrintedCindexesPerNode = 50;
constexpr size_t kMaxPrintedDependencies = 5;

// Whether a status counts as available.
bool IsAvailable(char status, bool treat_unknown_as_computable) {
  return status == ComputationGraphBuilder::kComputable ||
         (treat_unknown_as_computable &&
          status == ComputationGraphBuilder::kUnknown);
}

}  // namespace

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

int32_t ComputationGraph::GetCindexId(const Cindex& cindex) const {
  const auto it = cindex_to_cindex_id_.find(cindex);
  return it == cindex_to_cindex_id_.end() ? -1 : it->second;
}

void ComputationGraph::Renumber(const std::vector<bool>& keep) {
  const size_t num_old = cindexes.size();
  KALDI_ASSERT(keep.size() == num_old);
  std::vector<int32_t> old_to_new(num_old, -1);
  int32_t num_new = 0;
  for (size_t c = 0; c < num_old; ++c) {
    if (keep[c]) old_to_new[c] = num_new++;
  }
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
  cindex_to_cindex_id_.clear();
  for (size_t c = 0; c < cindexes.size(); ++c) {
    cindex_to_cindex_id_[cindexes[c]] = static_cast<int32_t>(c);
  }
}

void ComputationGraph::Print(
    std::ostream& os, const std::vector<std::string>& node_names) const {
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
    if (e > 0 && entries[e].cindex.first != entries[e - 1].cindex.first) {
      os << "\n";
      printed_in_run = 0;
    }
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
  return os << "[invalid enum value]";
}

CindexSet::CindexSet(const ComputationGraph& graph)
    : graph_(graph),
      is_computable_(nullptr),
      treat_unknown_as_computable_(false) {}

CindexSet::CindexSet(const ComputationGraph& graph,
                     const std::vector<char>& is_computable,
                     bool treat_unknown_as_computable)
    : graph_(graph),
      is_computable_(&is_computable),
      treat_unknown_as_computable_(treat_unknown_as_computable) {}

bool CindexSet::operator()(const Cindex& cindex) const {
  const int32_t id = graph_.GetCindexId(cindex);
  if (id == -1) return false;
  if (is_computable_ == nullptr) return true;
  KALDI_ASSERT(static_cast<size_t>(id) < is_computable_->size());
  return IsAvailable((*is_computable_)[id], treat_unknown_as_computable_);
}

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

}  // namespace nnet3
}  // namespace kaldi
