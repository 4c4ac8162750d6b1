// A configurable operator for tests of the engine's graph machinery: any
// number of inputs, outputs and internal edges, a settable operator id, a
// small parameter record, and Prepare/Eval that run hooks the test sets.
// It follows the operator contract of nimra/core/node.h (build and load
// constructors, Save, ToString). Bytes writes records by hand and Saved
// gives what a node's Save writes, for the record tests of every operator.
#ifndef NIMRA_CORE_NODE_FOR_TEST_H_
#define NIMRA_CORE_NODE_FOR_TEST_H_

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/record.h"
#include "nimra/core/types.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {

// The i-th output edge of a node.
inline Edge* Out(Node* n, int i = 0) { return n->outputs()[i]; }

// The bytes a node's Save writes.
inline std::string Saved(const Node& node) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    node.Save(archive);
  }
  return out.str();
}

// Little-endian pieces of a hand-written record.
struct Bytes {
  std::string data;
  Bytes& I32(int32_t v) { return Raw(&v, 4); }
  Bytes& U64(uint64_t v) { return Raw(&v, 8); }
  Bytes& F32(float v) { return Raw(&v, 4); }
  Bytes& U8(uint8_t v) { return Raw(&v, 1); }
  Bytes& Str(const std::string& s) {
    U64(s.size());
    data += s;
    return *this;
  }
  Bytes& Raw(const void* p, size_t n) {
    data.append(static_cast<const char*>(p), n);
    return *this;
  }
};

class TestOp : public Node {
 public:
  // The parameter record, saved in this order.
  struct Params {
    int32_t num_outputs = 1;
    int32_t num_internal = 0;
    float scale = 1.0f;
    bool flag = false;
    std::vector<int> dims;
    std::string label;
  };

  // Build constructor: one input per entry of `inputs` (a null entry stays
  // an unbound, optional input).
  TestOp(const std::string& name, const std::vector<Edge*>& inputs,
         const Params& params, int op_type = OpType::kAdd)
      : Node(name), op_type_(op_type), params_(params) {
    for (Edge* input : inputs) {
      refs_.push_back(std::make_unique<EdgeRef>(this));
      refs_.back()->Reset(input);
      inputs_.push_back(refs_.back().get());
    }
    CreateEdges();
  }

  // Load constructor: the build constructor with default parameters, then
  // the parameter record read over them.
  TestOp(cereal::BinaryInputArchive& archive, const std::string& name,
         const std::vector<Edge*>& inputs, int op_type = OpType::kAdd)
      : TestOp(name, inputs, NoEdges(), op_type) {
    archive(params_.num_outputs, params_.num_internal, params_.scale);
    params_.flag = record::ReadBool(archive);
    std::vector<int32_t> dims;
    record::ReadVector(archive, &dims);
    params_.dims.assign(dims.begin(), dims.end());
    record::ReadString(archive, &params_.label);
    CreateEdges();
  }

  int type() const override { return op_type_; }
  const char* type_name() const override { return kOpTypeNames[op_type_]; }
  void Prepare(Context* context) override {
    if (prepare_hook) prepare_hook(this, context);
  }
  void Eval(Context* context) const override {
    if (eval_hook) eval_hook(this, context);
  }
  void Save(cereal::BinaryOutputArchive& archive) const override {
    Node::Save(archive);
    std::vector<int32_t> dims(params_.dims.begin(), params_.dims.end());
    archive(params_.num_outputs, params_.num_internal, params_.scale,
            params_.flag, dims, params_.label);
  }
  std::string ToString() const override {
    std::string text = Node::ToString();
    for (size_t i = 0; i < refs_.size(); ++i) {
      text += "\n" +
              utils::FormatField("input" + std::to_string(i), refs_[i].get());
    }
    text += "\n" + Field("scale", params_.scale);
    text += "\n" + Field("flag", params_.flag);
    text += "\ndims: " + utils::ToString(params_.dims);
    text += "\nlabel: " + params_.label;
    return text;
  }

  const Params& params() const { return params_; }
  EdgeRef* input_ref(int i) { return refs_[i].get(); }

  std::function<void(TestOp*, Context*)> prepare_hook;
  std::function<void(const TestOp*, Context*)> eval_hook;

 private:
  static Params NoEdges() {
    Params p;
    p.num_outputs = 0;
    return p;
  }

  template <typename T>
  static std::string Field(const std::string& label, const T& value) {
    std::ostringstream out;
    out << std::boolalpha << value;
    return label + ": " + out.str();
  }

  // (Re)creates the output and internal edges from the parameters; internal
  // indices follow the outputs'.
  void CreateEdges() {
    outputs_.clear();
    internal_edges_.clear();
    owned_outputs_.clear();
    owned_internal_.clear();
    for (int i = 0; i < params_.num_outputs; ++i) {
      owned_outputs_.push_back(std::make_unique<Edge>(this, i));
      outputs_.push_back(owned_outputs_.back().get());
    }
    for (int i = 0; i < params_.num_internal; ++i) {
      owned_internal_.push_back(
          std::make_unique<Edge>(this, params_.num_outputs + i));
      internal_edges_.push_back(owned_internal_.back().get());
    }
  }

  int op_type_;
  Params params_;
  std::vector<std::unique_ptr<EdgeRef>> refs_;
  std::vector<std::unique_ptr<Edge>> owned_outputs_;
  std::vector<std::unique_ptr<Edge>> owned_internal_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_CORE_NODE_FOR_TEST_H_
