/*
 * Creates components from their type names and handles the parts of the model record that several
 * component classes share. ReadNew takes the type tag from the stream, finds a creator in a table
 * and lets the new object's Read go on behind the tag, so the shared readers accept a record with
 * or without its opening tag. Values that inference does not use are still read into locals,
 * because the next token starts where the value ends. Both the component and the index-data
 * readers strip their tags with the same helper.
 */
#include "engine/nnet3/nnet-component-itf.h"

#include <memory>
#include <sstream>

#include "engine/nnet3/nnet-simple-component.h"
#include "engine/nnet3/nnet_quantized_component.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {
namespace {

// "<Type>" -> "Type". The removed characters are not compared with the
// angle brackets; a token too short to hold both is no type token.
std::string StripTypeToken(std::string token) {
  // Two characters are enough: "<>" passes and gives an empty name, which the type lookup then
  // refuses. With one character the first erase would leave nothing, and the second would throw
  // std::out_of_range in place of the toolkit error.
  if (token.size() < 2) {
    KALDI_ERR << "Expected a component type token such as <NoOpComponent>, "
                 "got \"" << token << "\"";
  }
  token.erase(0, 1);
  // The check above leaves at least one character here, so size() - 1 cannot wrap: "<A>" is "A>"
  // by now and becomes "A".
  token.erase(token.size() - 1);
  return token;
}

template <class C>
Component* Create() {
  return new C();
}

template <typename T>
Component* CreateFixedPoint() {
  // SetParamTypes has run before a caller sees the object, so it also precedes Read when the
  // component comes from ReadNew.
  auto* c = new FixedPointAffineComponent<T, T, int32_t>();
  c->SetParamTypes();
  return c;
}

template <typename T>
Component* CreateQuantized() {
  // The holder frees the component should CheckTypeConstraints throw; release() then hands
  // ownership to the caller.
  std::unique_ptr<zelvar::QuantizedAffineComponent<T>> c(
      new zelvar::QuantizedAffineComponent<T>());
  c->CheckTypeConstraints();
  return c.release();
}

// The factory's names in the order they are compared.
struct ComponentType {
  // Spelled without angle brackets, as StripTypeToken returns it.
  const char* name;
  Component* (*create)();
};
// Three names create a FixedScaleComponent. An object made from one of the two per-element names
// does not remember which was asked for, so its Type() differs from that name.
const ComponentType kComponentTypes[] = {
    {"SigmoidComponent", Create<SigmoidComponent>},
    {"LogSoftmaxComponent", Create<LogSoftmaxComponent>},
    {"RectifiedLinearComponent", Create<RectifiedLinearComponent>},
    {"NormalizeComponent", Create<NormalizeComponent>},
    {"BatchNormComponent", Create<BatchNormComponent>},
    {"AffineComponent", Create<AffineComponent>},
    {"LinearComponent", Create<LinearComponent>},
    {"NaturalGradientAffineComponent", Create<NaturalGradientAffineComponent>},
    {"FixedAffineComponent", Create<FixedAffineComponent>},
    {"FixedScaleComponent", Create<FixedScaleComponent>},
    {"PerElementScaleComponent", Create<FixedScaleComponent>},
    {"NaturalGradientPerElementScaleComponent", Create<FixedScaleComponent>},
    {"NoOpComponent", Create<NoOpComponent>},
    {"FixedPointAffineComponentInt8Int8Int32", CreateFixedPoint<int8_t>},
    {"FixedPointAffineComponentInt16Int16Int32", CreateFixedPoint<int16_t>},
    {"QuantizedAffineComponentInt8", CreateQuantized<int8_t>},
    {"QuantizedAffineComponentInt16", CreateQuantized<int16_t>},
};

}  // namespace

Component* Component::NewComponentOfType(const std::string& type) {
  for (const ComponentType& entry : kComponentTypes) {
    // The whole string is compared, case included, so a bracketed name or one with a trailing
    // blank finds no entry.
    if (type == entry.name) return entry.create();
  }
  return nullptr;
}

Component* Component::ReadNew(std::istream& is, bool binary) {
  std::string token;
  ReadToken(is, binary, &token);
  const std::string type = StripTypeToken(token);
  // Held by a smart pointer so that a Read that throws halfway does not leak the component.
  std::unique_ptr<Component> ans(NewComponentOfType(type));
  if (ans == nullptr) KALDI_ERR << "Unknown component type " << type;
  ans->Read(is, binary);
  return ans.release();
}

ComponentPrecomputedIndexes*
ComponentPrecomputedIndexes::NewComponentPrecomputedIndexesOfType(
    const std::string& cpi_type) {
  return nullptr;
}

ComponentPrecomputedIndexes* ComponentPrecomputedIndexes::ReadNew(
    std::istream& is, bool binary) {
  std::string token;
  ReadToken(is, binary, &token);
  const std::string type = StripTypeToken(token);
  ComponentPrecomputedIndexes* ans =
      NewComponentPrecomputedIndexesOfType(type);
  if (ans == nullptr) {
    KALDI_ERR << "Unknown ComponentPrecomputedIndexes type " << type;
  }
  ans->Read(is, binary);
  return ans;
}

void Component::GetInputIndexes(const MiscComputationInfo& misc_info,
                                const Index& output_index,
                                std::vector<Index>* desired_indexes) const {
  // The resize also discards whatever the caller's vector held: two old entries end up as the one
  // index.
  desired_indexes->resize(1);
  (*desired_indexes)[0] = output_index;
}

bool Component::IsComputable(const MiscComputationInfo& misc_info,
                             const Index& output_index,
                             const IndexSet& input_index_set,
                             std::vector<Index>* used_inputs) const {
  const bool available = input_index_set(output_index);
  // Callers that only want the yes or no pass null for `used_inputs`.
  if (available && used_inputs != nullptr) {
    used_inputs->resize(1);
    (*used_inputs)[0] = output_index;
  }
  return available;
}

void Component::InitFromConfig(ConfigLine* cfl) { KALDI_ERR << "Unsupported."; }

std::string Component::Info() const {
  std::ostringstream os;
  os << Type() << ", input-dim=" << InputDim()
     << ", output-dim=" << OutputDim();
  return os.str();
}

std::string UpdatableComponent::Info() const { return Type(); }

std::string UpdatableComponent::ReadUpdatableCommon(std::istream& is,
                                                    bool binary) {
  const std::string opening_tag = "<" + Type() + ">";
  std::string token;
  // From here `token` holds one token that is read but not yet handled. A block that recognises it
  // takes the value and reads the next one; a block that does not leaves it for the blocks below.
  ReadToken(is, binary, &token);
  if (token == opening_tag) ReadToken(is, binary, &token);
  // The settings are dropped: inference does not train.
  if (token == "<LearningRateFactor>") {
    float learning_rate_factor;
    ReadBasicType(is, binary, &learning_rate_factor);
    ReadToken(is, binary, &token);
  }
  if (token == "<IsGradient>") {
    bool is_gradient;
    ReadBasicType(is, binary, &is_gradient);
    ReadToken(is, binary, &token);
  }
  // The checks run once, from top to bottom. In "<MaxChange> 0.75 <LearningRateFactor>" the second
  // tag arrives after its own check has passed, so it is returned to the caller with its value
  // still in the stream.
  if (token == "<MaxChange>") {
    float max_change;
    ReadBasicType(is, binary, &max_change);
    ReadToken(is, binary, &token);
  }
  if (token == "<L2Regularize>") {
    float l2_regularize;
    ReadBasicType(is, binary, &l2_regularize);
    ReadToken(is, binary, &token);
  }
  if (token == "<LearningRate>") {
    float learning_rate;
    ReadBasicType(is, binary, &learning_rate);
    // This exit does not read ahead. The caller must fetch the next token itself on "", whereas on
    // the other exit that token has already left the stream.
    return "";
  }
  return token;
}

void UpdatableComponent::WriteUpdatableCommon(std::ostream& os,
                                              bool binary) const {
  WriteToken(os, binary, "<" + Type() + ">");
}

void NonlinearComponent::Read(std::istream& is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<" + Type() + ">", "<Dim>");
  ReadBasicType(is, binary, &dim_);
  // Only the first letter decides, so a different tag starting with B right after the dimension
  // fails in ExpectToken instead of reaching the loop below.
  if (PeekToken(is, binary) == 'B') {
    ExpectToken(is, binary, "<BlockDim>");
    ReadBasicType(is, binary, &block_dim_);
  } else {
    block_dim_ = dim_;
  }
  // Clears what an earlier Read may have left, since a record without statistics sets neither
  // field.
  value_sum_.Resize(0);
  count_ = 0;
  const std::string closing_tag = "</" + Type() + ">";
  std::string token;
  ReadToken(is, binary, &token);
  // Only the token right after the dimensions is mended, so "Count>" is handled as "<Count>";
  // tokens read inside the loop are taken as they come.
  if (token[0] != '<') token = "<" + token;
  // Statistics may come in any order, which is why scaling waits until the loop is done. Averages
  // [1.5, -2] with count 10 give sums [15, -20]; without "<Count>" the factor is 0 and the sums
  // become zero.
  while (token != closing_tag) {
    if (token == "<ValueAvg>") {
      value_sum_.Read(is, binary);
    } else if (token == "<DerivAvg>") {
      Vector<double> deriv_avg;
      deriv_avg.Read(is, binary);
    } else if (token == "<Count>") {
      ReadBasicType(is, binary, &count_);
    } else if (token == "<OderivRms>") {
      Vector<double> oderiv_rms;
      oderiv_rms.Read(is, binary);
      // The count must follow the vector directly; it goes to a local and does not touch `count_`.
      ExpectToken(is, binary, "<OderivCount>");
      double oderiv_count;
      ReadBasicType(is, binary, &oderiv_count);
    } else if (token == "<NumDimsSelfRepaired>" ||
               token == "<NumDimsProcessed>") {
      double num_dims;
      ReadBasicType(is, binary, &num_dims);
    } else if (token == "<SelfRepairLowerThreshold>" ||
               token == "<SelfRepairUpperThreshold>" ||
               token == "<SelfRepairScale>") {
      float self_repair;
      ReadBasicType(is, binary, &self_repair);
    }
    // Any other token stands alone and is skipped.
    ReadToken(is, binary, &token);
  }
  // The record stores averages.
  value_sum_.Scale(count_);
}

void NonlinearComponent::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<" + Type() + ">");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  // Read sets the block dimension to the dimension when the tag is absent, so leaving it out loses
  // nothing.
  if (block_dim_ != dim_) {
    WriteToken(os, binary, "<BlockDim>");
    WriteBasicType(os, binary, block_dim_);
  }
  WriteToken(os, binary, "</" + Type() + ">");
}

std::string NonlinearComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", dim=" << InputDim();
  if (block_dim_ != dim_) os << ", block-dim=" << block_dim_;
  return os.str();
}

std::string SkipTokensUntil(std::istream& is, bool binary,
                            const std::set<std::string>& stop_tokens) {
  std::string token;
  ReadToken(is, binary, &token);
  // A closing tag ends the skipping even if the caller did not list it, which keeps the loop from
  // running on into the next record. The caller has to check which of the two it got.
  while (stop_tokens.count(token) == 0 &&
         token.find("</") == std::string::npos) {
    if (token == "<LearningRateFactor>" || token == "<MaxChange>" ||
        token == "<L2Regularize>" || token == "<LearningRate>" ||
        token == "<NumSamplesHistory>" || token == "<Alpha>" ||
        token == "<MaxChangePerMinibatch>") {
      float value;
      ReadBasicType(is, binary, &value);
    } else if (token == "<IsGradient>") {
      bool value;
      ReadBasicType(is, binary, &value);
    } else if (token == "<Rank>" || token == "<UpdatePeriod>") {
      int32_t value;
      ReadBasicType(is, binary, &value);
    }
    // A token without a branch above is passed over alone, so a new setting that carries a value
    // needs a branch of the matching type.
    ReadToken(is, binary, &token);
  }
  return token;
}

}  // namespace nnet3
}  // namespace kaldi
