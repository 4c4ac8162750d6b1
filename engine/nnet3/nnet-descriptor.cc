#include "engine/nnet3/nnet-descriptor.h"

#include "engine/nnet3/nnet-nnet.h"
#include "util/kaldi-error.h"
#include "util/kaldi-math.h"

namespace kaldi {
namespace nnet3 {
namespace {

// 32-bit signed addition that wraps instead of overflowing.
int32_t WrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) +
                              static_cast<uint32_t>(b));
}

// a mod m taken in [0, m), for m >= 1.
int32_t NonNegativeRemainder(int32_t a, int32_t m) {
  int32_t r = a % m;
  if (r < 0) r += m;
  return r;
}

int32_t Lcm(int32_t a, int32_t b) { return b * (a / Gcd(a, b)); }

}  // namespace

// ---- forwarding descriptors ----

Cindex SimpleForwardingDescriptor::MapToInput(const Index& index) const {
  return Cindex(src_node_, index);
}

int32_t SimpleForwardingDescriptor::Dim(const Nnet& nnet) const {
  return nnet.GetNode(src_node_).Dim(nnet);
}

ForwardingDescriptor* SimpleForwardingDescriptor::Copy() const {
  return new SimpleForwardingDescriptor(src_node_);
}

void SimpleForwardingDescriptor::WriteConfig(
    std::ostream& os, const std::vector<std::string>& node_names) const {
  os << node_names.at(src_node_);
}

void SimpleForwardingDescriptor::GetNodeDependencies(
    std::vector<int32_t>* node_indexes) const {
  node_indexes->push_back(src_node_);
}

Cindex OffsetForwardingDescriptor::MapToInput(const Index& index) const {
  Cindex answer = src_->MapToInput(index);
  answer.second.n = WrappingAdd(answer.second.n, offset_.n);
  answer.second.t = WrappingAdd(answer.second.t, offset_.t);
  answer.second.x = WrappingAdd(answer.second.x, offset_.x);
  return answer;
}

int32_t OffsetForwardingDescriptor::Dim(const Nnet& nnet) const {
  return src_->Dim(nnet);
}

ForwardingDescriptor* OffsetForwardingDescriptor::Copy() const {
  return new OffsetForwardingDescriptor(
      std::unique_ptr<ForwardingDescriptor>(src_->Copy()), offset_);
}

int32_t OffsetForwardingDescriptor::Modulus() const { return src_->Modulus(); }

void OffsetForwardingDescriptor::WriteConfig(
    std::ostream& os, const std::vector<std::string>& node_names) const {
  os << "Offset(";
  src_->WriteConfig(os, node_names);
  os << ", " << offset_.t;
  if (offset_.x != 0) os << ", " << offset_.x;
  os << ")";
}

void OffsetForwardingDescriptor::GetNodeDependencies(
    std::vector<int32_t>* node_indexes) const {
  src_->GetNodeDependencies(node_indexes);
}

Cindex SwitchingForwardingDescriptor::MapToInput(const Index& index) const {
  const int32_t size = static_cast<int32_t>(src_.size());
  return src_[NonNegativeRemainder(index.t, size)]->MapToInput(index);
}

int32_t SwitchingForwardingDescriptor::Dim(const Nnet& nnet) const {
  return src_[0]->Dim(nnet);
}

ForwardingDescriptor* SwitchingForwardingDescriptor::Copy() const {
  std::vector<std::unique_ptr<ForwardingDescriptor>> src_copy;
  src_copy.reserve(src_.size());
  for (const auto& src : src_) src_copy.emplace_back(src->Copy());
  return new SwitchingForwardingDescriptor(std::move(src_copy));
}

int32_t SwitchingForwardingDescriptor::Modulus() const {
  int32_t ans = static_cast<int32_t>(src_.size());
  for (const auto& src : src_) ans = Lcm(ans, src->Modulus());
  return ans;
}

void SwitchingForwardingDescriptor::WriteConfig(
    std::ostream& os, const std::vector<std::string>& node_names) const {
  os << "Switch(";
  for (size_t i = 0; i < src_.size(); ++i) {
    if (i > 0) os << ", ";
    src_[i]->WriteConfig(os, node_names);
  }
  os << ")";
}

void SwitchingForwardingDescriptor::GetNodeDependencies(
    std::vector<int32_t>* node_indexes) const {
  for (const auto& src : src_) src->GetNodeDependencies(node_indexes);
}

Cindex RoundingForwardingDescriptor::MapToInput(const Index& index) const {
  Cindex answer = src_->MapToInput(index);
  const int32_t t = answer.second.t;
  answer.second.t = static_cast<int32_t>(
      static_cast<uint32_t>(t) -
      static_cast<uint32_t>(NonNegativeRemainder(t, t_modulus_)));
  return answer;
}

int32_t RoundingForwardingDescriptor::Dim(const Nnet& nnet) const {
  return src_->Dim(nnet);
}

ForwardingDescriptor* RoundingForwardingDescriptor::Copy() const {
  return new RoundingForwardingDescriptor(
      std::unique_ptr<ForwardingDescriptor>(src_->Copy()), t_modulus_);
}

void RoundingForwardingDescriptor::WriteConfig(
    std::ostream& os, const std::vector<std::string>& node_names) const {
  os << "Round(";
  src_->WriteConfig(os, node_names);
  os << ", " << t_modulus_ << ")";
}

void RoundingForwardingDescriptor::GetNodeDependencies(
    std::vector<int32_t>* node_indexes) const {
  src_->GetNodeDependencies(node_indexes);
}

Cindex ReplaceIndexForwardingDescriptor::MapToInput(const Index& index) const {
  Cindex answer = src_->MapToInput(index);
  switch (variable_name_) {
    case kT:
      answer.second.t = value_;
      break;
    case kX:
      answer.second.x = value_;
      break;
    default:
      KALDI_ERR << "Invalid variable name";
  }
  return answer;
}

int32_t ReplaceIndexForwardingDescriptor::Dim(const Nnet& nnet) const {
  return src_->Dim(nnet);
}

ForwardingDescriptor* ReplaceIndexForwardingDescriptor::Copy() const {
  return new ReplaceIndexForwardingDescriptor(
      std::unique_ptr<ForwardingDescriptor>(src_->Copy()), variable_name_,
      value_);
}

void ReplaceIndexForwardingDescriptor::WriteConfig(
    std::ostream& os, const std::vector<std::string>& node_names) const {
  os << "ReplaceIndex(";
  src_->WriteConfig(os, node_names);
  os << ", " << (variable_name_ == kT ? "t" : "x") << ", " << value_ << ")";
}

void ReplaceIndexForwardingDescriptor::GetNodeDependencies(
    std::vector<int32_t>* node_indexes) const {
  src_->GetNodeDependencies(node_indexes);
}

// ---- sum descriptors ----

void SimpleSumDescriptor::GetDependencies(
    const Index& ind, std::vector<Cindex>* dependencies) const {
  dependencies->push_back(src_->MapToInput(ind));
}

bool SimpleSumDescriptor::IsComputable(const Index& ind,
                                       const CindexSet& cindex_set,
                                       std::vector<Cindex>* used_inputs) const {
  const Cindex c = src_->MapToInput(ind);
  const bool ans = cindex_set(c);
  if (ans && used_inputs != nullptr) used_inputs->push_back(c);
  return ans;
}

int32_t SimpleSumDescriptor::Dim(const Nnet& nnet) const {
  return src_->Dim(nnet);
}

SumDescriptor* SimpleSumDescriptor::Copy() const {
  return new SimpleSumDescriptor(
      std::unique_ptr<ForwardingDescriptor>(src_->Copy()));
}

void SimpleSumDescriptor::GetNodeDependencies(
    std::vector<int32_t>* node_indexes) const {
  src_->GetNodeDependencies(node_indexes);
}

void SimpleSumDescriptor::WriteConfig(
    std::ostream& os, const std::vector<std::string>& node_names) const {
  src_->WriteConfig(os, node_names);
}

void OptionalSumDescriptor::GetDependencies(
    const Index& ind, std::vector<Cindex>* dependencies) const {
  src_->GetDependencies(ind, dependencies);
}

bool OptionalSumDescriptor::IsComputable(
    const Index& ind, const CindexSet& cindex_set,
    std::vector<Cindex>* used_inputs) const {
  src_->IsComputable(ind, cindex_set, used_inputs);
  return true;
}

int32_t OptionalSumDescriptor::Dim(const Nnet& nnet) const {
  return src_->Dim(nnet);
}

SumDescriptor* OptionalSumDescriptor::Copy() const {
  return new OptionalSumDescriptor(std::unique_ptr<SumDescriptor>(src_->Copy()));
}

void OptionalSumDescriptor::GetNodeDependencies(
    std::vector<int32_t>* node_indexes) const {
  src_->GetNodeDependencies(node_indexes);
}

void OptionalSumDescriptor::WriteConfig(
    std::ostream& os, const std::vector<std::string>& node_names) const {
  os << "IfDefined(";
  src_->WriteConfig(os, node_names);
  os << ")";
}

void BinarySumDescriptor::GetDependencies(
    const Index& ind, std::vector<Cindex>* dependencies) const {
  src1_->GetDependencies(ind, dependencies);
  src2_->GetDependencies(ind, dependencies);
}

bool BinarySumDescriptor::IsComputable(const Index& ind,
                                       const CindexSet& cindex_set,
                                       std::vector<Cindex>* used_inputs) const {
  // Both operands are always asked, each into its own scratch vector, so
  // that a failed operand leaves nothing behind in the caller's vector.
  std::vector<Cindex> src1_inputs, src2_inputs;
  const bool want = used_inputs != nullptr;
  const bool src1_computable =
      src1_->IsComputable(ind, cindex_set, want ? &src1_inputs : nullptr);
  const bool src2_computable =
      src2_->IsComputable(ind, cindex_set, want ? &src2_inputs : nullptr);
  if (op_ == kSumOperation) {
    if (src1_computable && src2_computable) {
      if (want) {
        used_inputs->insert(used_inputs->end(), src1_inputs.begin(),
                            src1_inputs.end());
        used_inputs->insert(used_inputs->end(), src2_inputs.begin(),
                            src2_inputs.end());
      }
      return true;
    }
    return false;
  }
  if (src1_computable) {
    if (want) {
      used_inputs->insert(used_inputs->end(), src1_inputs.begin(),
                          src1_inputs.end());
    }
    return true;
  }
  if (src2_computable) {
    if (want) {
      used_inputs->insert(used_inputs->end(), src2_inputs.begin(),
                          src2_inputs.end());
    }
    return true;
  }
  return false;
}

int32_t BinarySumDescriptor::Dim(const Nnet& nnet) const {
  const int32_t dim1 = src1_->Dim(nnet);
  const int32_t dim2 = src2_->Dim(nnet);
  if (dim1 != dim2) {
    KALDI_ERR << "Neural net contains "
              << (op_ == kSumOperation ? "Sum" : "Failover")
              << " expression with inconsistent dimension: " << dim1 << " vs. "
              << dim2;
  }
  return dim1;
}

SumDescriptor* BinarySumDescriptor::Copy() const {
  return new BinarySumDescriptor(op_,
                                 std::unique_ptr<SumDescriptor>(src1_->Copy()),
                                 std::unique_ptr<SumDescriptor>(src2_->Copy()));
}

void BinarySumDescriptor::GetNodeDependencies(
    std::vector<int32_t>* node_indexes) const {
  src1_->GetNodeDependencies(node_indexes);
  src2_->GetNodeDependencies(node_indexes);
}

int32_t BinarySumDescriptor::Modulus() const {
  return Lcm(src1_->Modulus(), src2_->Modulus());
}

void BinarySumDescriptor::WriteConfig(
    std::ostream& os, const std::vector<std::string>& node_names) const {
  os << (op_ == kSumOperation ? "Sum(" : "Failover(");
  src1_->WriteConfig(os, node_names);
  os << ", ";
  src2_->WriteConfig(os, node_names);
  os << ")";
}

// ---- Descriptor ----

Descriptor& Descriptor::operator=(const Descriptor& other) {
  if (this == &other) return *this;
  std::vector<std::unique_ptr<SumDescriptor>> parts;
  parts.reserve(other.parts_.size());
  for (const auto& part : other.parts_) parts.emplace_back(part->Copy());
  parts_ = std::move(parts);
  return *this;
}

void Descriptor::WriteConfig(std::ostream& os,
                             const std::vector<std::string>& node_names) const {
  if (parts_.size() == 1) {
    parts_[0]->WriteConfig(os, node_names);
    return;
  }
  os << "Append(";
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (i > 0) os << ", ";
    parts_[i]->WriteConfig(os, node_names);
  }
  os << ")";
}

int32_t Descriptor::Dim(const Nnet& nnet) const {
  int32_t dim = 0;
  for (const auto& part : parts_) dim += part->Dim(nnet);
  return dim;
}

int32_t Descriptor::Modulus() const {
  int32_t ans = 1;
  for (const auto& part : parts_) ans = Lcm(ans, part->Modulus());
  return ans;
}

void Descriptor::GetDependencies(const Index& index,
                                 std::vector<Cindex>* dependencies) const {
  dependencies->clear();
  for (const auto& part : parts_) part->GetDependencies(index, dependencies);
}

bool Descriptor::IsComputable(const Index& ind, const CindexSet& cindex_set,
                              std::vector<Cindex>* used_inputs) const {
  if (used_inputs != nullptr) used_inputs->clear();
  for (const auto& part : parts_) {
    if (!part->IsComputable(ind, cindex_set, used_inputs)) {
      if (used_inputs != nullptr) used_inputs->clear();
      return false;
    }
  }
  return true;
}

void Descriptor::GetNodeDependencies(std::vector<int32_t>* node_indexes) const {
  node_indexes->clear();
  for (const auto& part : parts_) part->GetNodeDependencies(node_indexes);
}

}  // namespace nnet3
}  // namespace kaldi
