#include "engine/dnn/nnet-nnet.h"

#include <istream>
#include <limits>
#include <ostream>
#include <string>

#include "base/log_lite.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/stream-size.h"

namespace kaldi {

namespace {

// Raises the toolkit error when component `i` of a network that was read
// holds sizes with which its Propagate would read or write out of bounds.
void CheckReadComponent(int32_t i, const Component& c) {
  if (const auto* s = dynamic_cast<const SpliceComponent*>(&c)) {
    const int64_t blocks =
        static_cast<int64_t>(s->left_context_) + s->right_context_ + 1;
    const int64_t output_dim =
        s->const_component_dim_ +
        blocks * (static_cast<int64_t>(s->input_dim_) - s->const_component_dim_);
    if (s->left_context_ < 0 || s->right_context_ < 0 ||
        s->const_component_dim_ < 0 ||
        s->const_component_dim_ > s->input_dim_ ||
        output_dim > std::numeric_limits<int32_t>::max()) {
      KALDI_ERR << "Component " << i << " (SpliceComponent): left context "
                << s->left_context_ << ", right context " << s->right_context_
                << ", constant dimension " << s->const_component_dim_
                << " and input dimension " << s->input_dim_
                << " do not make a splice";
    }
  } else if (const auto* f = dynamic_cast<const FixedAffineComponent*>(&c)) {
    if (f->bias_params_.Dim() != f->linear_params_.NumRows()) {
      KALDI_ERR << "Component " << i << " (FixedAffineComponent): the bias has "
                << f->bias_params_.Dim() << " elements but the weights have "
                << f->linear_params_.NumRows() << " rows";
    }
  } else if (const auto* g = dynamic_cast<const SumGroupComponent*>(&c)) {
    std::vector<int32_t> sizes;
    g->GetSizes(&sizes);
    for (size_t k = 0; k < sizes.size(); ++k) {
      if (sizes[k] < 0) {
        KALDI_ERR << "Component " << i << " (SumGroupComponent): group " << k
                  << " has the negative size " << sizes[k];
      }
    }
  }
}

// Raises the toolkit error at the first pair of neighbouring components of
// a network that was read whose dimensions differ.
void CheckReadDimensions(
    const std::vector<std::unique_ptr<Component>>& components) {
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const Component& a = *components[i];
    const Component& b = *components[i + 1];
    if (a.OutputDim() != b.InputDim()) {
      KALDI_ERR << "Component " << i << " (" << a.Type()
                << ") has output dimension " << a.OutputDim()
                << " but component " << i + 1 << " (" << b.Type()
                << ") has input dimension " << b.InputDim();
    }
  }
}

// The most input columns the next component read into `components` can
// have. A sum-group component lists its input columns one by one, so its
// column count is bounded before they are listed: by the output dimension
// of the component before it, or, for the first component (whose input, the
// features, nothing in the file gives), by the bytes left in the stream
// where the component begins, when the stream can tell, so that a few
// bytes cannot make it list billions of columns.
int64_t MaxInputDim(std::istream& is,
                    const std::vector<std::unique_ptr<Component>>& components) {
  if (!components.empty()) return components.back()->OutputDim();
  const int64_t remaining = RemainingBytes(is);
  return remaining >= 0 ? remaining : std::numeric_limits<int64_t>::max();
}

}  // namespace

Nnet::Nnet(const Nnet& other) { *this = other; }

Nnet& Nnet::operator=(const Nnet& other) {
  if (this == &other) return *this;
  Destroy();
  components_.reserve(other.components_.size());
  for (const auto& c : other.components_) {
    components_.emplace_back(c == nullptr ? nullptr : c->Copy());
  }
  return *this;
}

Nnet::~Nnet() { Destroy(); }

int32_t Nnet::InputDim() const { return components_.front()->InputDim(); }

int32_t Nnet::OutputDim() const { return components_.back()->OutputDim(); }

int32_t Nnet::LeftContext() const {
  int32_t sum = 0;
  for (const auto& c : components_) sum += c->LeftContext();
  return sum;
}

int32_t Nnet::RightContext() const {
  int32_t sum = 0;
  for (const auto& c : components_) sum += c->RightContext();
  return sum;
}

int32_t Nnet::NumUpdatableComponents() const {
  int32_t n = 0;
  for (const auto& c : components_) {
    if (dynamic_cast<const UpdatableComponent*>(c.get()) != nullptr) ++n;
  }
  return n;
}

void Nnet::SetZero(bool as_gradient) {
  for (const auto& c : components_) {
    if (auto* u = dynamic_cast<UpdatableComponent*>(c.get())) {
      u->SetZero(as_gradient);
    }
    if (auto* n = dynamic_cast<NonlinearComponent*>(c.get())) n->Scale(0.0f);
  }
}

void Nnet::ZeroStats() {
  for (const auto& c : components_) {
    if (auto* n = dynamic_cast<NonlinearComponent*>(c.get())) n->Scale(0.0f);
  }
}

void Nnet::Scale(float alpha) {
  for (const auto& c : components_) {
    if (auto* u = dynamic_cast<UpdatableComponent*>(c.get())) u->Scale(alpha);
    if (auto* n = dynamic_cast<NonlinearComponent*>(c.get())) n->Scale(alpha);
  }
}

void Nnet::ScaleComponents(const VectorBase<float>& scales) {
  int32_t k = 0;
  for (const auto& c : components_) {
    if (auto* u = dynamic_cast<UpdatableComponent*>(c.get())) {
      u->Scale(scales(k++));
    }
  }
}

void Nnet::Resize(int32_t n) { components_.resize(n); }

void Nnet::Append(Component* c) {
  components_.emplace_back(c);
  Check();
}

void Nnet::SetComponent(int32_t i, Component* c) {
  components_[i].reset(c);
  Check();
}

void Nnet::Init(std::vector<Component*>* components) {
  Destroy();
  for (Component* c : *components) components_.emplace_back(c);
  components->clear();
  Check();
}

void Nnet::Init(std::istream& is) {
  Destroy();
  std::string line;
  while (std::getline(is, line)) {
    const size_t start = line.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string::npos || line[start] == '#') continue;
    components_.emplace_back(Component::NewFromString(line));
  }
  Check();
}

void Nnet::Read(std::istream& is, bool binary) {
  Destroy();
  ExpectToken(is, binary, "<Nnet>");
  ExpectToken(is, binary, "<NumComponents>");
  int32_t num_components = 0;
  ReadBasicType(is, binary, &num_components);
  if (num_components < 0) {
    KALDI_ERR << "Nnet::Read: negative number of components "
              << num_components;
  }
  ExpectToken(is, binary, "<Components>");
  // Appended as read: a false count fails at the end of the stream instead
  // of allocating that many entries.
  for (int32_t i = 0; i < num_components; ++i) {
    components_.emplace_back(
        Component::ReadNew(is, binary, MaxInputDim(is, components_)));
    CheckReadComponent(i, *components_.back());
  }
  ExpectToken(is, binary, "</Components>");
  ExpectToken(is, binary, "</Nnet>");
  CheckReadDimensions(components_);
}

void Nnet::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<Nnet>");
  WriteToken(os, binary, "<NumComponents>");
  WriteBasicType(os, binary, NumComponents());
  WriteToken(os, binary, "<Components>");
  for (const auto& c : components_) {
    c->Write(os, binary);
    if (!binary) os << "\n";
  }
  WriteToken(os, binary, "</Components>");
  WriteToken(os, binary, "</Nnet>");
}

void Nnet::Destroy() {
  while (!components_.empty()) components_.pop_back();
}

void Nnet::Check() const {
  for (size_t i = 0; i + 1 < components_.size(); ++i) {
    // Entries that Resize added are still empty.
    if (components_[i] == nullptr || components_[i + 1] == nullptr) continue;
    CHECK(components_[i]->OutputDim() == components_[i + 1]->InputDim())
        << ": component " << i << " (" << components_[i]->Type()
        << ") has output dimension " << components_[i]->OutputDim()
        << " but component " << i + 1 << " ("
        << components_[i + 1]->Type() << ") has input dimension "
        << components_[i + 1]->InputDim();
  }
}

}  // namespace kaldi
