// For the nnet3 tests only: runs a network over a whole utterance through
// the compiler and the executor, computes the same output with a plain
// double-precision loop over the network's nodes, and runs an utterance
// chunk by chunk the way the nnet3 decodable does, with or without the
// frame cache.
//
//   Matrix<float> out = RunWholeUtterance(nnet, features, left, right);
//   std::vector<std::vector<double>> ref =
//       ReferenceOutput(nnet, features, left, num_frames);
#ifndef ENGINE_NNET3_NNET_RUN_FOR_TEST_H_
#define ENGINE_NNET3_NNET_RUN_FOR_TEST_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "engine/nnet3/nnet-compile.h"
#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet-compute.h"
#include "engine/nnet3/nnet-descriptor.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-optimize.h"
#include "engine/nnet3/nnet-simple-component.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace nnet3 {

// The request of "input" rows t = first_input ... first_input + rows - 1
// and "output" frames 0 ... num_frames - 1.
inline ComputationRequest WholeRequest(int32_t first_input, int32_t rows,
                                       int32_t num_frames) {
  ComputationRequest request;
  request.inputs.emplace_back("input", first_input, first_input + rows);
  request.outputs.emplace_back("output", 0, num_frames);
  return request;
}

// Compiles `request` without optimisation and makes its index arrays.
inline NnetComputation CompileForTest(const Nnet& nnet,
                                      const ComputationRequest& request,
                                      const NnetCacheOpt& cache_opt =
                                          NnetCacheOpt()) {
  NnetComputation computation;
  Compiler compiler(request, nnet);
  compiler.CreateComputation(CompilerOptions(), cache_opt, &computation);
  computation.ComputeCudaIndexes();
  return computation;
}

// Runs `computation` on a copy of `input`; `stats` may be null.
inline Matrix<float> RunComputation(const Nnet& nnet,
                                    const NnetComputation& computation,
                                    const MatrixBase<float>& input,
                                    NnetStats* stats = nullptr) {
  NnetComputeOptions options;
  NnetComputer computer(options, computation, nnet, nullptr);
  computer.nnet_stats_ = stats;
  Matrix<float> in(input);
  computer.AcceptInput("input", &in);
  computer.Forward();
  Matrix<float> out;
  computer.GetOutputDestructive("output", &out);
  return out;
}

// Output frames 0 ... input.NumRows() - left - right - 1 of the whole
// utterance whose row 0 has time -left.
inline Matrix<float> RunWholeUtterance(const Nnet& nnet,
                                       const MatrixBase<float>& input,
                                       int32_t left, int32_t right,
                                       NnetStats* stats = nullptr) {
  const int32_t frames = input.NumRows() - left - right;
  const NnetComputation computation =
      CompileForTest(nnet, WholeRequest(-left, input.NumRows(), frames));
  return RunComputation(nnet, computation, input, stats);
}

// The value of every node at every time it is asked for, evaluated node by
// node in double precision: descriptors summed and appended from their
// dependencies, affine layers (float and fixed) as double sums, the
// rectifier and log-softmax in double; other components run their own
// Propagate on one packed row, since their arithmetic is elementwise.
class ReferenceEvaluator {
 public:
  // Row r of `input` holds time first_input + r of the node "input".
  ReferenceEvaluator(const Nnet& nnet, const MatrixBase<float>& input,
                     int32_t first_input)
      : nnet_(nnet), input_(input), first_input_(first_input) {}

  const std::vector<double>& Value(int32_t node, int32_t t) {
    const auto key = std::make_pair(node, t);
    auto it = values_.find(key);
    if (it != values_.end()) return it->second;
    std::vector<double> v = Compute(node, t);
    return values_.emplace(key, std::move(v)).first->second;
  }

 private:
  std::vector<double> Compute(int32_t node, int32_t t) {
    const NetworkNode& n = nnet_.GetNode(node);
    std::vector<double> v;
    if (n.node_type == kInput) {
      const int32_t r = t - first_input_;
      if (r < 0 || r >= input_.NumRows()) {
        ADD_FAILURE() << "reference reads input time " << t;
        return std::vector<double>(input_.NumCols(), 0.0);
      }
      for (int32_t c = 0; c < input_.NumCols(); ++c) v.push_back(input_(r, c));
    } else if (n.node_type == kDescriptor) {
      for (int32_t p = 0; p < n.descriptor.NumParts(); ++p) {
        std::vector<Cindex> deps;
        n.descriptor.Part(p).GetDependencies(Index(0, t, 0), &deps);
        std::vector<double> part;
        for (const Cindex& dep : deps) {
          const std::vector<double>& x = Value(dep.first, dep.second.t);
          if (part.empty()) part.assign(x.size(), 0.0);
          for (size_t i = 0; i < x.size(); ++i) part[i] += x[i];
        }
        v.insert(v.end(), part.begin(), part.end());
      }
    } else if (n.node_type == kDimRange) {
      const std::vector<double> x = Value(n.u.node_index, t);
      v.assign(x.begin() + n.dim_offset, x.begin() + n.dim_offset + n.dim);
    } else {
      v = Apply(*nnet_.GetComponent(n.u.component_index), Value(node - 1, t));
    }
    return v;
  }

  static std::vector<double> Affine(const MatrixBase<float>& w,
                                    const VectorBase<float>& b,
                                    const std::vector<double>& x) {
    std::vector<double> y(w.NumRows());
    for (int32_t r = 0; r < w.NumRows(); ++r) {
      double sum = b(r);
      for (int32_t c = 0; c < w.NumCols(); ++c) sum += w(r, c) * x[c];
      y[r] = sum;
    }
    return y;
  }

  static std::vector<double> Apply(const Component& c,
                                   const std::vector<double>& x) {
    if (auto* a = dynamic_cast<const AffineComponent*>(&c)) {
      return Affine(a->LinearParams(), a->BiasParams(), x);
    }
    if (auto* a = dynamic_cast<const FixedAffineComponent*>(&c)) {
      return Affine(a->LinearParams(), a->BiasParams(), x);
    }
    std::vector<double> y(x);
    if (dynamic_cast<const RectifiedLinearComponent*>(&c)) {
      for (double& e : y) e = e > 0 ? e : 0;
      return y;
    }
    if (dynamic_cast<const LogSoftmaxComponent*>(&c)) {
      double max = y[0], sum = 0;
      for (double e : y) max = std::max(max, e);
      for (double e : y) sum += std::exp(e - max);
      for (double& e : y) e -= max + std::log(sum);
      return y;
    }
    Matrix<float> in(1, static_cast<int32_t>(x.size()), kUndefined,
                     kStrideEqualNumCols);
    for (size_t i = 0; i < x.size(); ++i) in(0, i) = static_cast<float>(x[i]);
    Matrix<float> out(1, c.OutputDim(), kSetZero, kStrideEqualNumCols);
    c.Propagate(nullptr, in, &out);
    y.assign(out.RowData(0), out.RowData(0) + out.NumCols());
    return y;
  }

  const Nnet& nnet_;
  const MatrixBase<float>& input_;
  const int32_t first_input_;
  std::map<std::pair<int32_t, int32_t>, std::vector<double>> values_;
};

// The "output" rows of frames 0 ... num_frames - 1.
inline std::vector<std::vector<double>> ReferenceOutput(
    const Nnet& nnet, const MatrixBase<float>& input, int32_t first_input,
    int32_t num_frames) {
  ReferenceEvaluator evaluator(nnet, input, first_input);
  const int32_t output = nnet.GetNodeIndex("output");
  std::vector<std::vector<double>> rows;
  for (int32_t t = 0; t < num_frames; ++t) {
    rows.push_back(evaluator.Value(output, t));
  }
  return rows;
}


// The request of a padded chunk as the nnet3 decodable makes it: "input"
// rows at times -left ... -left + rows - 1, "output" frames at times 0,
// factor, ..., (num_frames - 1) * factor.
inline ComputationRequest ChunkRequest(int32_t left, int32_t rows,
                                       int32_t num_frames, int32_t factor) {
  ComputationRequest request;
  request.inputs.emplace_back("input", -left, -left + rows);
  IoSpecification output;
  output.name = "output";
  for (int32_t k = 0; k < num_frames; ++k) {
    output.indexes.push_back(Index(0, k * factor, 0));
  }
  request.outputs.push_back(output);
  return request;
}

// `features` with `left` copies of its first row before it and `right`
// copies of its last row after it.
inline Matrix<float> EdgePadded(const MatrixBase<float>& features,
                                int32_t left, int32_t right) {
  const int32_t rows = features.NumRows();
  Matrix<float> padded(left + rows + right, features.NumCols());
  for (int32_t r = 0; r < padded.NumRows(); ++r) {
    const int32_t src = std::min(std::max(r - left, 0), rows - 1);
    padded.Row(r).CopyFromVec(features.Row(src));
  }
  return padded;
}

// The output frames 0, factor, 2 * factor, ... of the whole edge-padded
// utterance in one computation: ceil(rows / factor) of them.
inline Matrix<float> RunPaddedUtterance(const Nnet& nnet,
                                        const MatrixBase<float>& features,
                                        int32_t left, int32_t right,
                                        int32_t factor) {
  const int32_t frames = (features.NumRows() + factor - 1) / factor;
  if (frames == 0) return Matrix<float>();
  const Matrix<float> padded = EdgePadded(features, left, right);
  const NnetComputation computation = CompileForTest(
      nnet, ChunkRequest(left, padded.NumRows(), frames, factor));
  return RunComputation(nnet, computation, padded);
}

struct ChunkRunOptions {
  int32_t left = 0, right = 0;
  // Input frames per chunk; rounded up to a multiple of the factor.
  int32_t chunk_size = 16;
  int32_t factor = 1;
  bool use_cache = false;
  NnetStats* stats = nullptr;
  // Called on every computation once it is compiled (to edit its layout).
  std::function<void(NnetComputation*)> edit;
  // When set, every chunk's computation comes from this caching compiler
  // (optimised) instead of an unoptimised compilation; `edit` is not used.
  CachingOptimizingCompiler* compiler = nullptr;
};

// Runs `features` chunk by chunk as the nnet3 decodable does and returns the
// output rows of all chunks in order. The first chunk reads right + chunk -
// factor + 1 frames and later ones chunk frames; each is padded in front
// with the rows kept from the previous one (left copies of the first frame
// at the start) and, once the input has ended, with right copies of the
// last frame. When a read finds the input already ended, the kept rows are
// scored with the end padding. Equal requests share one computation, and so
// one layout, as with the caching compiler; one NnetCache serves all
// chunks when asked for. `num_chunks` receives the number of computations
// run.
inline Matrix<float> RunInChunks(const Nnet& nnet,
                                 const MatrixBase<float>& features,
                                 const ChunkRunOptions& opts,
                                 int32_t* num_chunks = nullptr) {
  const int32_t left = opts.left, right = opts.right, s = opts.factor;
  const int32_t chunk = (opts.chunk_size + s - 1) / s * s;
  const int32_t history_rows = left + right - s + 1;
  NnetCacheOpt cache_opt;
  cache_opt.enable = opts.use_cache;
  cache_opt.chunk_size = chunk;
  cache_opt.frame_subsampling_factor = s;
  std::map<std::pair<int32_t, int32_t>, NnetComputation> computations;
  NnetCache cache;
  std::vector<Matrix<float>> outputs;
  Matrix<float> history;
  int32_t frames_read = 0, chunks = 0;
  bool first = true;
  auto score = [&](const Matrix<float>& padded) {
    const int32_t frames = static_cast<int32_t>(std::ceil(
        static_cast<float>(padded.NumRows() - left - right) / s));
    if (frames <= 0) return;
    const NnetComputation* computation = nullptr;
    if (opts.compiler != nullptr) {
      computation = opts.compiler->Compile(
          ChunkRequest(left, padded.NumRows(), frames, s), cache_opt);
    } else {
      auto key = std::make_pair(padded.NumRows(), frames);
      auto it = computations.find(key);
      if (it == computations.end()) {
        it = computations
                 .emplace(key,
                          CompileForTest(nnet,
                                         ChunkRequest(left, padded.NumRows(),
                                                      frames, s),
                                         cache_opt))
                 .first;
        if (opts.edit) opts.edit(&it->second);
      }
      computation = &it->second;
    }
    NnetComputeOptions options;
    NnetComputer computer(options, *computation, nnet, nullptr);
    if (opts.use_cache) {
      cache.SetLayout(&computation->cache_layout);
      computer.nnet_cache_ = &cache;
    }
    computer.nnet_stats_ = opts.stats;
    Matrix<float> in(padded);
    computer.AcceptInput("input", &in);
    computer.Forward();
    Matrix<float> out;
    computer.GetOutputDestructive("output", &out);
    outputs.push_back(out);
    ++chunks;
  };
  auto keep_history = [&](const Matrix<float>& padded) {
    history.Resize(history_rows, padded.NumCols());
    history.CopyFromMat(padded.RowRange(padded.NumRows() - history_rows,
                                        history_rows));
  };
  const int32_t total = features.NumRows(), dim = features.NumCols();
  while (true) {
    const int32_t count = first ? right + chunk - s + 1 : chunk;
    const int32_t rows = std::min(count, total - frames_read);
    const bool ended = rows < count;
    const SubMatrix<float> read = features.RowRange(frames_read, rows);
    frames_read += rows;
    if (rows == 0) {
      if (!first && history_rows > 0) {
        Matrix<float> padded(history_rows + right, dim);
        padded.RowRange(0, history_rows).CopyFromMat(history);
        for (int32_t r = history_rows; r < padded.NumRows(); ++r) {
          padded.Row(r).CopyFromVec(history.Row(history_rows - 1));
        }
        score(padded);
      }
      break;
    }
    if (first) {
      history.Resize(left, dim);
      for (int32_t r = 0; r < left; ++r) history.Row(r).CopyFromVec(read.Row(0));
    }
    const int32_t front = history.NumRows();
    Matrix<float> padded(front + rows + (ended ? right : 0), dim);
    if (front > 0) padded.RowRange(0, front).CopyFromMat(history);
    padded.RowRange(front, rows).CopyFromMat(read);
    for (int32_t r = front + rows; r < padded.NumRows(); ++r) {
      padded.Row(r).CopyFromVec(read.Row(rows - 1));
    }
    first = false;
    score(padded);
    if (ended) break;
    keep_history(padded);
  }
  int32_t out_rows = 0;
  for (const Matrix<float>& m : outputs) out_rows += m.NumRows();
  Matrix<float> all(out_rows, outputs.empty() ? 0 : outputs[0].NumCols());
  int32_t r = 0;
  for (const Matrix<float>& m : outputs) {
    all.RowRange(r, m.NumRows()).CopyFromMat(m);
    r += m.NumRows();
  }
  if (num_chunks != nullptr) *num_chunks = chunks;
  return all;
}

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_RUN_FOR_TEST_H_
