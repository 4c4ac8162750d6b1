// For the nnet3 tests only: runs a network over a whole utterance through
// the compiler and the executor, and computes the same output with a plain
// double-precision loop over the network's nodes.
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
#include <map>
#include <utility>
#include <vector>

#include "engine/nnet3/nnet-compile.h"
#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet-compute.h"
#include "engine/nnet3/nnet-descriptor.h"
#include "engine/nnet3/nnet-nnet.h"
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

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_RUN_FOR_TEST_H_
