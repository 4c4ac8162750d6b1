#include "engine/nnet3/nnet-computation.h"

#include <utility>

#include "util/io-funcs.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {
namespace {

int32_t LastIndexOfName(const std::vector<IoSpecification>& specs,
                        const std::string& name) {
  int32_t found = -1;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].name == name) found = static_cast<int32_t>(i);
  }
  return found;
}

}  // namespace

IoSpecification::IoSpecification(const std::string& name_in, int32_t t_start,
                                 int32_t t_end)
    : name(name_in) {
  for (int64_t t = t_start; t < t_end; ++t) {
    indexes.emplace_back(0, static_cast<int32_t>(t), 0);
  }
}

void IoSpecification::Swap(IoSpecification* other) {
  name.swap(other->name);
  indexes.swap(other->indexes);
  std::swap(has_deriv, other->has_deriv);
}

bool IoSpecification::operator==(const IoSpecification& other) const {
  return name == other.name && indexes == other.indexes &&
         has_deriv == other.has_deriv;
}

void IoSpecification::Print(std::ostream& os) const {
  os << "name=" << name << ", has-deriv=" << (has_deriv ? "true" : "false")
     << ", indexes=";
  PrintIndexes(os, indexes);
  os << "\n";
}

void IoSpecification::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<IoSpecification>");
  if (!binary) os << "\n";
  WriteToken(os, binary, name);
  WriteToken(os, binary, "<NumIndexes>");
  WriteBasicType(os, binary, static_cast<uint64_t>(indexes.size()));
  WriteToken(os, binary, "<Indexes>");
  WriteIndexVector(os, binary, indexes);
  WriteToken(os, binary, "<HasDeriv>");
  WriteBasicType(os, binary, has_deriv);
  if (!binary) os << "\n";
  WriteToken(os, binary, "</IoSpecification>");
  if (!binary) os << "\n";
}

void IoSpecification::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "<IoSpecification>");
  ReadToken(is, binary, &name);
  ExpectToken(is, binary, "<NumIndexes>");
  // The index list carries its own count, which is the one that holds.
  uint64_t num_indexes = 0;
  ReadBasicType(is, binary, &num_indexes);
  ExpectToken(is, binary, "<Indexes>");
  ReadIndexVector(is, binary, &indexes);
  ExpectToken(is, binary, "<HasDeriv>");
  ReadBasicType(is, binary, &has_deriv);
  ExpectToken(is, binary, "</IoSpecification>");
}

int32_t ComputationRequest::IndexForInput(const std::string& node_name) const {
  return LastIndexOfName(inputs, node_name);
}

int32_t ComputationRequest::IndexForOutput(const std::string& node_name) const {
  return LastIndexOfName(outputs, node_name);
}

bool ComputationRequest::NeedDerivatives() const {
  bool need = need_model_derivative;
  for (const IoSpecification& input : inputs) need = need || input.has_deriv;
  if (!need) return false;
  for (const IoSpecification& output : outputs) {
    if (output.has_deriv) return true;
  }
  KALDI_ERR << "You requested model derivatives or input derivatives, but "
               "provide no derivatives at the output.";
  return false;
}

bool ComputationRequest::operator==(const ComputationRequest& other) const {
  return inputs == other.inputs && outputs == other.outputs &&
         need_model_derivative == other.need_model_derivative &&
         store_component_stats == other.store_component_stats;
}

void ComputationRequest::Print(std::ostream& os) const {
  os << " # Computation request:\n";
  for (size_t i = 0; i < inputs.size(); ++i) {
    os << "input-" << i << ": ";
    inputs[i].Print(os);
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    os << "output-" << i << ": ";
    outputs[i].Print(os);
  }
  os << "need-model-derivative: "
     << (need_model_derivative ? "true\n" : "false\n");
  os << "store-component-stats: "
     << (store_component_stats ? "true\n" : "false\n");
}

}  // namespace nnet3
}  // namespace kaldi
