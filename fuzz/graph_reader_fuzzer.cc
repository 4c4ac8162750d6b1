// Graph files over arbitrary bytes: every type ReadFst reads (vector, const,
// compact-const and, for the tropical arc, the three look-ahead types) for
// the tropical, log and log64 arcs, from a seekable and from a pipe-like
// stream. A graph that is read is also used: every arc must lead to a state
// of the graph, and the graph is composed with a small acceptor over the
// labels 1 to 3 (a look-ahead graph brings its own matchers there). The
// bytes are also read as a file by the graph resources' reader, which
// refuses weights that are no costs: a graph it gives holds none.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base/openfst.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/std_algorithms.h"
#include "engine/online/graph_manager/cascade.h"
#include "fuzz/fuzz_util.h"

extern bool FLAGS_fst_error_fatal;

namespace {

// One state, final, with a loop for each of the labels 1, 2 and 3.
template <class Arc>
fst::VectorFst<Arc> SmallAcceptor() {
  fst::VectorFst<Arc> acceptor;
  acceptor.AddState();
  acceptor.SetStart(0);
  acceptor.SetFinal(0, Arc::Weight::One());
  for (int label = 1; label <= 3; ++label) {
    acceptor.AddArc(0, Arc(label, label, Arc::Weight::One(), 0));
  }
  return acceptor;
}

// Aborts unless every arc leads to a state of the graph.
template <class Arc>
void CheckArcs(const fst::Fst<Arc>& graph) {
  int64_t num_states = 0;
  for (fst::StateIterator<fst::Fst<Arc>> siter(graph); !siter.Done();
       siter.Next()) {
    ++num_states;
  }
  for (fst::StateIterator<fst::Fst<Arc>> siter(graph); !siter.Done();
       siter.Next()) {
    for (fst::ArcIterator<fst::Fst<Arc>> aiter(graph, siter.Value());
         !aiter.Done(); aiter.Next()) {
      const auto next = aiter.Value().nextstate;
      if (next < 0 || next >= num_states) std::abort();
    }
  }
}

template <class Arc>
void ReadAndUse(std::istream& strm) {
  std::unique_ptr<fst::Fst<Arc>> graph =
      zelvar::ReadFst<Arc>(strm, fst::FstReadOptions("fuzz"));
  if (graph == nullptr) return;
  CheckArcs(*graph);
  // What Compose does with its default options, without generating the
  // code of every other filter: the tropical arc's graphs may be look-ahead
  // graphs (ComposeStd uses their matchers), the other arcs have none and
  // get the sequence filter.
  fst::VectorFst<Arc> composed;
  if constexpr (std::is_same_v<Arc, fst::StdArc>) {
    fst::ComposeStd(*graph, SmallAcceptor<Arc>(), &composed);
  } else {
    fst::CacheOptions cache;
    cache.gc_limit = 0;
    composed = fst::ComposeFst<Arc>(*graph, SmallAcceptor<Arc>(),
                                    fst::ComposeFstOptions<Arc>(cache));
    fst::Connect(&composed);
  }
}

template <class Arc>
void ReadBoth(const std::string& bytes) {
  std::istringstream seekable(bytes);
  ReadAndUse<Arc>(seekable);
  zelvar::fuzz::PipeBuf pipe(bytes);
  std::istream piped(&pipe);
  ReadAndUse<Arc>(piped);
}

// Aborts if a graph the resources' reader gives has a NaN or -infinity
// weight.
void ReadAsResourceGraph(const std::string& bytes) {
  zelvar::fuzz::MemoryFile file(reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size());
  std::unique_ptr<fst::StdFst> graph;
  try {
    graph = zelvar::dcd::Cascade::ReadFst(file.Path());
  } catch (const std::runtime_error&) {
    return;
  }
  const auto no_cost = [](float w) { return std::isnan(w) || w == -INFINITY; };
  for (fst::StateIterator<fst::StdFst> siter(*graph); !siter.Done();
       siter.Next()) {
    if (no_cost(graph->Final(siter.Value()).Value())) std::abort();
    for (fst::ArcIterator<fst::StdFst> aiter(*graph, siter.Value());
         !aiter.Done(); aiter.Next()) {
      if (no_cost(aiter.Value().weight.Value())) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  // The library's own errors are logged, not fatal, as readers must expect.
  FLAGS_fst_error_fatal = false;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ReadBoth<fst::StdArc>(bytes);
  ReadBoth<fst::LogArc>(bytes);
  ReadBoth<fst::Log64Arc>(bytes);
  ReadAsResourceGraph(bytes);
  return 0;
}
