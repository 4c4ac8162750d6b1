/*
 * Turns textual expressions that select and combine network node outputs into objects that map an
 * Index to the Cindexes it needs. Descriptor::Parse reads a token list ending in kEndOfInput into
 * a GeneralDescriptor tree, which is rewritten so that Append is outermost, then Sum, Failover and
 * IfDefined, then the operators that alter an index, with node names as leaves. That normal form
 * converts directly: one SumDescriptor per appended part, each holding ForwardingDescriptors at
 * its leaves. Sum descriptors decide whether inputs suffice, forwarding descriptors compute which
 * input is meant. Bad input is reported through KALDI_ERR, which throws.
 */
#include "engine/nnet3/nnet-descriptor.h"

#include <sstream>

#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-parse.h"
#include "util/kaldi-error.h"
#include "util/kaldi-math.h"

namespace kaldi {
namespace nnet3 {
namespace {

// 32-bit signed addition that wraps instead of overflowing.
int32_t WrappingAdd(int32_t a, int32_t b) {
  // Unsigned arithmetic is modulo 2^32, whereas signed overflow would be undefined behaviour. So
  // 2147483647 plus 1 gives -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(a) +
                              static_cast<uint32_t>(b));
}

// a mod m taken in [0, m), for m >= 1.
int32_t NonNegativeRemainder(int32_t a, int32_t m) {
  int32_t r = a % m;
  // The % operator truncates toward zero, so a negative a leaves a remainder of zero or below: -1
  // % 3 is -1, which becomes 2 here.
  if (r < 0) r += m;
  return r;
}

// Dividing before multiplying keeps the intermediate value no larger than the result: for 4 and 6
// this is 6 * (4 / 2) = 12. Both arguments must be nonzero.
int32_t Lcm(int32_t a, int32_t b) { return b * (a / Gcd(a, b)); }

// The sentinel that ends every token list handed to the parser.
const char kEndOfInput[] = "end of input";

// The tokens from the cursor on, for error messages: at most about 40
// characters of text, never past the sentinel.
std::string NextTokensContext(const std::string* const* next_token) {
  if (**next_token == kEndOfInput) return "";
  std::ostringstream os;
  os << ", next part of line is: ";
  const std::string* token = *next_token;
  // The limit counts the lead-in text too, and it is tested before a token is appended, so the
  // last token may run past it. Stopping early for any reason but the sentinel adds the dots
  // below.
  while (*token != kEndOfInput && !token->empty() && os.str().size() < 40) {
    os << " " << *token;
    ++token;
  }
  if (*token != kEndOfInput) os << " ...";
  return os.str();
}

// Reads the current token as an integer and moves past it.
int32_t ReadIntegerToken(const std::string& what,
                         const std::string** next_token) {
  int32_t ans;
  // On failure the cursor still points at the offending token, so the message can quote it.
  // KALDI_ERR throws, so ans is not used unless it was set.
  if (!ConvertStringToInt32(**next_token, &ans)) {
    KALDI_ERR << "Expected integer while parsing " << what << ", got '"
              << **next_token << "'" << NextTokensContext(next_token);
  }
  ++*next_token;
  return ans;
}

// Moves past the current token, which must be `expected`.
void ExpectDescriptorToken(const std::string& expected,
                           const std::string& what,
                           const std::string** next_token) {
  if (**next_token != expected) {
    KALDI_ERR << "Expected '" << expected << "' while parsing " << what
              << ", got " << **next_token << NextTokensContext(next_token);
  }
  ++*next_token;
}

// The keywords of the grammar, tried before node names.
struct Keyword {
  const char* name;
  GeneralDescriptor::DescriptorType type;
};
// Parse reads this table to recognise an operator and KeywordOf reads it to print one, so an
// operator needs a row here for both directions. Names are matched with exact case.
const Keyword kKeywords[] = {
    {"Append", GeneralDescriptor::kAppend},
    {"Sum", GeneralDescriptor::kSum},
    {"Failover", GeneralDescriptor::kFailover},
    {"IfDefined", GeneralDescriptor::kIfDefined},
    {"Offset", GeneralDescriptor::kOffset},
    {"Switch", GeneralDescriptor::kSwitch},
    {"Round", GeneralDescriptor::kRound},
    {"ReplaceIndex", GeneralDescriptor::kReplaceIndex},
};

// kNodeName has no row in the table; Print deals with that type before it calls this.
const char* KeywordOf(GeneralDescriptor::DescriptorType type) {
  for (const Keyword& k : kKeywords) {
    if (k.type == type) return k.name;
  }
  return "";
}

}  // namespace

// ---- forwarding descriptors ----

Cindex SimpleForwardingDescriptor::MapToInput(const Index& index) const {
  return Cindex(src_node_, index);
}

int32_t SimpleForwardingDescriptor::Dim(const Nnet& nnet) const {
  return nnet.GetNode(src_node_).Dim(nnet);
}

// As with the other Copy methods here, the caller owns the returned object. Those that have
// sources copy them recursively, so no two trees share a part.
ForwardingDescriptor* SimpleForwardingDescriptor::Copy() const {
  return new SimpleForwardingDescriptor(src_node_);
}

void SimpleForwardingDescriptor::WriteConfig(
    std::ostream& os, const std::vector<std::string>& node_names) const {
  // at() throws std::out_of_range if the name list is too short for the stored node index.
  os << node_names.at(src_node_);
}

void SimpleForwardingDescriptor::GetNodeDependencies(
    std::vector<int32_t>* node_indexes) const {
  // Appends without looking for duplicates, so a node used twice in an expression is listed twice.
  node_indexes->push_back(src_node_);
}

Cindex OffsetForwardingDescriptor::MapToInput(const Index& index) const {
  // The source maps the index first and the offset is added to its result. The order matters:
  // Offset(Round(a, 3), 1) at t = 5 rounds to 3 and then yields t = 4, not round(6) = 6.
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

// A constant shift does not alter how often the pattern in t repeats, so the source's modulus
// stands.
int32_t OffsetForwardingDescriptor::Modulus() const { return src_->Modulus(); }

void OffsetForwardingDescriptor::WriteConfig(
    std::ostream& os, const std::vector<std::string>& node_names) const {
  os << "Offset(";
  src_->WriteConfig(os, node_names);
  os << ", " << offset_.t;
  // ParseOffset fills in 0 for a missing x offset, so leaving it out here loses nothing when the
  // text is read back.
  if (offset_.x != 0) os << ", " << offset_.x;
  os << ")";
}

void OffsetForwardingDescriptor::GetNodeDependencies(
    std::vector<int32_t>* node_indexes) const {
  src_->GetNodeDependencies(node_indexes);
}

Cindex SwitchingForwardingDescriptor::MapToInput(const Index& index) const {
  const int32_t size = static_cast<int32_t>(src_.size());
  // The branch is picked by the t that was asked for, before a branch changes it. The remainder
  // must be non-negative to serve as a subscript: with 3 branches, t = -1 picks branch 2,
  // continuing the cycle below zero.
  return src_[NonNegativeRemainder(index.t, size)]->MapToInput(index);
}

int32_t SwitchingForwardingDescriptor::Dim(const Nnet& nnet) const {
  // Needs at least one branch, as does MapToInput, which takes a remainder by the branch count.
  // The parser ensures this by reading one child before it looks for a comma or closing
  // parenthesis.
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
  // The choice of branch repeats after size steps of t and a branch may have its own period, so
  // the whole repeats after their least common multiple. Two branches, one of them with modulus 3,
  // give 6.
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
  // Subtracting the non-negative remainder rounds toward minus infinity: with modulus 3, t = 5
  // becomes 3 and t = -1 becomes -3. The unsigned subtraction wraps where a t close to the lowest
  // int32_t would overflow.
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
  // The replacement is applied after the source has mapped the index, so it overrides what the
  // source did to that variable. ReplaceIndex(Offset(a, 5), t, 0) yields t = 0 whatever t was
  // asked for, while x passes through.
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
  // Appends and does not clear, so that several parts can collect into one vector;
  // Descriptor::GetDependencies does the clearing.
  dependencies->push_back(src_->MapToInput(ind));
}

bool SimpleSumDescriptor::IsComputable(const Index& ind,
                                       const CindexSet& cindex_set,
                                       std::vector<Cindex>* used_inputs) const {
  const Cindex c = src_->MapToInput(ind);
  const bool ans = cindex_set(c);
  // The input is reported only if it is present in the set. BinarySumDescriptor and
  // OptionalSumDescriptor build on this: a failed leaf adds nothing to the vector.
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
  // Optional inputs are listed like required ones. This is the set of inputs that might be used;
  // IsComputable tells which of them are.
  src_->GetDependencies(ind, dependencies);
}

bool OptionalSumDescriptor::IsComputable(
    const Index& ind, const CindexSet& cindex_set,
    std::vector<Cindex>* used_inputs) const {
  // The result is ignored on purpose and the call is made for its effect on used_inputs. If the
  // source is available its inputs are appended; if not, nothing is, and the expression still
  // counts as computable.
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
  // Both operands are listed for Failover too, because which one is used depends on the set of
  // available inputs, which is not known here.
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
  // Sum needs both operands. In Sum(a, IfDefined(b)) with b absent, the second operand still
  // reports true but with no inputs, so the result is true with a alone as the used input.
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
  // Failover prefers its first operand. When both are computable, only the inputs of the first are
  // reported, and the second is used just when the first fails.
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
  // Checked for both operations: a sum adds its operands element by element, and a failover must
  // yield the same size whichever operand is chosen.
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
  // Both operands are evaluated at the same index, so the combination repeats when both of their
  // patterns do: moduli 2 and 3 give 6.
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
  // The copies are built in a local vector and moved in at the end, so an exception during copying
  // leaves parts_ as it was.
  std::vector<std::unique_ptr<SumDescriptor>> parts;
  parts.reserve(other.parts_.size());
  for (const auto& part : other.parts_) parts.emplace_back(part->Copy());
  parts_ = std::move(parts);
  return *this;
}

void Descriptor::WriteConfig(std::ostream& os,
                             const std::vector<std::string>& node_names) const {
  // A single part is written bare. Wrapping it in Append would mean the same but make the text
  // longer.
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
  // Appended parts lie side by side, so their dimensions add up, unlike the operands of a Sum,
  // which must agree.
  for (const auto& part : parts_) dim += part->Dim(nnet);
  return dim;
}

int32_t Descriptor::Modulus() const {
  // 1 is the neutral start value for a least common multiple.
  int32_t ans = 1;
  for (const auto& part : parts_) ans = Lcm(ans, part->Modulus());
  return ans;
}

void Descriptor::GetDependencies(const Index& index,
                                 std::vector<Cindex>* dependencies) const {
  // Cleared here once, since the parts append. The result follows the order of the parts and may
  // hold duplicates, as for Append(a, a).
  dependencies->clear();
  for (const auto& part : parts_) part->GetDependencies(index, dependencies);
}

bool Descriptor::IsComputable(const Index& ind, const CindexSet& cindex_set,
                              std::vector<Cindex>* used_inputs) const {
  if (used_inputs != nullptr) used_inputs->clear();
  for (const auto& part : parts_) {
    // Every part must be computable, because a missing part would leave a gap in the appended
    // vector. Parts before the failing one may already have added their inputs, hence the clearing
    // before returning false.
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

bool Descriptor::Parse(const std::vector<std::string>& node_names,
                       const std::string** next_token) {
  std::unique_ptr<GeneralDescriptor> gen_desc(
      GeneralDescriptor::Parse(node_names, next_token));
  // A complete expression may be followed by stray tokens, as in "a b"; without this test they
  // would be silently ignored.
  if (**next_token != kEndOfInput) {
    KALDI_ERR << "Parsing Descriptor, expected end of input but got '"
              << **next_token << "'";
  }
  // The member is replaced after parsing and conversion have both succeeded, so a syntax error
  // leaves this Descriptor unchanged. Failures are thrown, and a return means true.
  std::unique_ptr<Descriptor> desc(gen_desc->ConvertToDescriptor());
  *this = *desc;
  return true;
}

// ---- GeneralDescriptor ----

GeneralDescriptor* GeneralDescriptor::Parse(
    const std::vector<std::string>& node_names,
    const std::string** next_token) {
  // Recursive descent: on entry the cursor is at the first token of an expression, and on return
  // it is just past the last one. The caller owns the returned tree.
  for (const Keyword& keyword : kKeywords) {
    if (**next_token != keyword.name) continue;
    ++*next_token;
    ExpectDescriptorToken("(", "Descriptor", next_token);
    // Held by a unique_ptr because the parsing calls below can throw; the partly built tree is
    // then freed.
    std::unique_ptr<GeneralDescriptor> ans(new GeneralDescriptor(keyword.type));
    switch (keyword.type) {
      case kAppend:
      case kSum:
      case kSwitch:
        ans->ParseAppendOrSumOrSwitch(node_names, next_token);
        break;
      case kFailover:
        ans->ParseFailover(node_names, next_token);
        break;
      case kIfDefined:
        ans->ParseIfDefined(node_names, next_token);
        break;
      case kOffset:
        ans->ParseOffset(node_names, next_token);
        break;
      case kRound:
        ans->ParseRound(node_names, next_token);
        break;
      default:
        ans->ParseReplaceIndex(node_names, next_token);
        break;
    }
    return ans.release();
  }
  // A leaf stores the position of its name in node_names as value1_, and that position serves as
  // the node index from then on. With duplicate names the first one wins.
  for (size_t i = 0; i < node_names.size(); ++i) {
    if (**next_token == node_names[i]) {
      ++*next_token;
      return new GeneralDescriptor(kNodeName, static_cast<int32_t>(i));
    }
  }
  KALDI_ERR << "Expected a Descriptor, got instead " << **next_token;
  return nullptr;
}

void GeneralDescriptor::ParseAppendOrSumOrSwitch(
    const std::vector<std::string>& node_names,
    const std::string** next_token) {
  // The first child is read unconditionally, so an empty list such as Sum() is an error. One child
  // is accepted; Normalize later reduces a Sum of one to that child.
  descriptors_.emplace_back(Parse(node_names, next_token));
  while (true) {
    if (**next_token == ")") break;
    if (**next_token != ",") {
      KALDI_ERR << "Expected ',' or ')', got " << **next_token;
    }
    ++*next_token;
    descriptors_.emplace_back(Parse(node_names, next_token));
  }
  ++*next_token;
}

void GeneralDescriptor::ParseFailover(
    const std::vector<std::string>& node_names,
    const std::string** next_token) {
  descriptors_.emplace_back(Parse(node_names, next_token));
  // Failover takes exactly two operands, which ConvertToSumDescriptor relies on when it reads
  // descriptors_[0] and descriptors_[1].
  ExpectDescriptorToken(",", "Failover", next_token);
  descriptors_.emplace_back(Parse(node_names, next_token));
  ExpectDescriptorToken(")", "Failover", next_token);
}

void GeneralDescriptor::ParseIfDefined(
    const std::vector<std::string>& node_names,
    const std::string** next_token) {
  descriptors_.emplace_back(Parse(node_names, next_token));
  ExpectDescriptorToken(")", "IfDefined", next_token);
}

void GeneralDescriptor::ParseOffset(const std::vector<std::string>& node_names,
                                    const std::string** next_token) {
  descriptors_.emplace_back(Parse(node_names, next_token));
  ExpectDescriptorToken(",", "Offset", next_token);
  // value1_ holds the t offset and value2_ the optional x offset. Offset(a, -1) is stored as -1
  // and 0.
  value1_ = ReadIntegerToken("Offset", next_token);
  if (**next_token == ",") {
    ++*next_token;
    value2_ = ReadIntegerToken("Offset", next_token);
  } else {
    value2_ = 0;
  }
  ExpectDescriptorToken(")", "Offset", next_token);
}

void GeneralDescriptor::ParseRound(const std::vector<std::string>& node_names,
                                   const std::string** next_token) {
  descriptors_.emplace_back(Parse(node_names, next_token));
  ExpectDescriptorToken(",", "Round", next_token);
  value1_ = ReadIntegerToken("Round", next_token);
  // Evaluation rounds t down to a multiple of the modulus and divides by it.
  if (value1_ < 1) {
    KALDI_ERR << "Invalid modulus " << value1_
              << " while parsing Round, expected a value of at least 1";
  }
  ExpectDescriptorToken(")", "Round", next_token);
}

void GeneralDescriptor::ParseReplaceIndex(
    const std::vector<std::string>& node_names,
    const std::string** next_token) {
  descriptors_.emplace_back(Parse(node_names, next_token));
  ExpectDescriptorToken(",", "ReplaceIndex", next_token);
  // value1_ holds which variable is replaced, and value2_ the value it gets.
  if (**next_token == "t") {
    value1_ = ReplaceIndexForwardingDescriptor::kT;
  } else if (**next_token == "x") {
    value1_ = ReplaceIndexForwardingDescriptor::kX;
  } else {
    KALDI_ERR << "Expected 't' or 'x', got " << **next_token;
  }
  ++*next_token;
  ExpectDescriptorToken(",", "ReplaceIndex", next_token);
  value2_ = ReadIntegerToken("Replace", next_token);
  ExpectDescriptorToken(")", "ReplaceIndex", next_token);
}

int32_t GeneralDescriptor::NumAppendTerms() const {
  // Counts the parts the expression has once Append is moved to the top. Nested Appends add up:
  // Append(a, Append(b, c)) has 3. An operator such as Offset maps its operand part by part and so
  // keeps the operand's count.
  if (descriptor_type_ == kAppend) {
    int32_t ans = 0;
    for (const auto& child : descriptors_) ans += child->NumAppendTerms();
    return ans;
  }
  if (descriptor_type_ == kNodeName) return 1;
  return descriptors_[0]->NumAppendTerms();
}

GeneralDescriptor* GeneralDescriptor::GetAppendTerm(int32_t term) const {
  // Finds the child that holds the term by subtracting the counts of the children before it. In
  // Append(a, Append(b, c)), term 2 skips a, becomes 1, and selects c in the inner Append.
  if (descriptor_type_ == kAppend) {
    for (const auto& child : descriptors_) {
      const int32_t child_terms = child->NumAppendTerms();
      if (term < child_terms) return child->GetAppendTerm(term);
      term -= child_terms;
    }
    KALDI_ERR << "Code error, getting append term.";
  }
  if (descriptor_type_ == kNodeName) {
    return new GeneralDescriptor(kNodeName, value1_, value2_);
  }
  // Other operators are cloned around the chosen term of their children: term 1 of
  // Offset(Append(a, b), 3) is Offset(b, 3). No Append is left in the result.
  std::unique_ptr<GeneralDescriptor> ans(
      new GeneralDescriptor(descriptor_type_, value1_, value2_));
  for (const auto& child : descriptors_) {
    ans->descriptors_.emplace_back(child->GetAppendTerm(term));
  }
  return ans.release();
}

GeneralDescriptor* GeneralDescriptor::NormalizeAppend() const {
  // Builds a new tree and leaves this one untouched. Offset(Append(a, b), 1) becomes
  // Append(Offset(a, 1), Offset(b, 1)), so that later steps meet Append at the root or not at all.
  const int32_t num_terms = NumAppendTerms();
  if (num_terms == 1) return GetAppendTerm(0);
  std::unique_ptr<GeneralDescriptor> ans(new GeneralDescriptor(kAppend));
  for (int32_t i = 0; i < num_terms; ++i) {
    ans->descriptors_.emplace_back(GetAppendTerm(i));
  }
  return ans.release();
}

void GeneralDescriptor::TakeFrom(GeneralDescriptor* other) {
  descriptor_type_ = other->descriptor_type_;
  value1_ = other->value1_;
  value2_ = other->value2_;
  // `other` may be owned by our own child list: move its children out
  // before the list (and with it `other`) is replaced.
  std::vector<std::unique_ptr<GeneralDescriptor>> children =
      std::move(other->descriptors_);
  descriptors_ = std::move(children);
}

namespace {

// Types that become SumDescriptors. In normal form they stand above the forwarding operators.
bool IsSumLike(GeneralDescriptor::DescriptorType t) {
  return t == GeneralDescriptor::kSum || t == GeneralDescriptor::kFailover ||
         t == GeneralDescriptor::kIfDefined;
}

// Types that become ForwardingDescriptors. They have at least one child, so callers may look at
// descriptors_[0].
bool IsForwardingOperator(GeneralDescriptor::DescriptorType t) {
  return t == GeneralDescriptor::kOffset || t == GeneralDescriptor::kSwitch ||
         t == GeneralDescriptor::kRound || t == GeneralDescriptor::kReplaceIndex;
}

}  // namespace

// Applies at most one rule per call, at desc itself or else in the first subtree where one fits,
// and returns whether the tree changed. GetNormalizedDescriptor repeats it until nothing changes.
// Appends must already be at the root.
bool GeneralDescriptor::Normalize(GeneralDescriptor* desc) {
  bool changed = false;
  // Rule 3: pushes an Offset, Switch, Round or ReplaceIndex at `d` below
  // the Sum, Failover or IfDefined that is its first child.
  auto push_below_sum = [](GeneralDescriptor* d) -> bool {
    if (!IsForwardingOperator(d->descriptor_type_) ||
        !IsSumLike(d->descriptors_[0]->descriptor_type_)) {
      return false;
    }
    // Only a Switch can have several children here. A Sum in a later branch, as in Switch(a,
    // Sum(b, c)), does not match the test above and is rejected in ConvertToForwardingDescriptor
    // instead.
    if (d->descriptors_.size() > 1) {
      KALDI_ERR << "Sum(), Failover() or IfDefined() expression inside "
                   "Switch(), we can't currently normalize this.";
    }
    std::unique_ptr<GeneralDescriptor> child = std::move(d->descriptors_[0]);
    // Each operand gets its own copy of the operator, with its values: Offset(Sum(a, b), 2)
    // becomes Sum(Offset(a, 2), Offset(b, 2)). The operand is moved into the wrapper, which then
    // takes its slot.
    for (auto& grandchild : child->descriptors_) {
      std::unique_ptr<GeneralDescriptor> wrapped(
          new GeneralDescriptor(d->descriptor_type_, d->value1_, d->value2_));
      wrapped->descriptors_.push_back(std::move(grandchild));
      grandchild = std::move(wrapped);
    }
    // This overwrites the type and values of d, so it has to follow the loop that copies them into
    // the wrappers.
    d->TakeFrom(child.get());
    return true;
  };

  if (desc->descriptor_type_ == kOffset &&
      desc->descriptors_[0]->descriptor_type_ == kOffset) {
    // Rule 1: nested offsets add up.
    std::unique_ptr<GeneralDescriptor> child = std::move(desc->descriptors_[0]);
    // Offset(Offset(a, 1), -1) becomes Offset(a, 0) here, which rule 2 reduces to a in a later
    // pass.
    desc->value1_ = WrappingAdd(desc->value1_, child->value1_);
    desc->value2_ = WrappingAdd(desc->value2_, child->value2_);
    desc->descriptors_[0] = std::move(child->descriptors_[0]);
    push_below_sum(desc->descriptors_[0].get());
    changed = true;
  } else if (desc->descriptor_type_ == kOffset && desc->value1_ == 0 &&
             desc->value2_ == 0) {
    // Rule 2: a zero offset is its child.
    desc->TakeFrom(desc->descriptors_[0].get());
    changed = true;
  } else if (push_below_sum(desc)) {
    changed = true;
  } else if (desc->descriptor_type_ == kSum && desc->descriptors_.size() == 1) {
    // Rule 4: Sum(d) is d.
    desc->TakeFrom(desc->descriptors_[0].get());
    changed = true;
  } else if (desc->descriptor_type_ == kSum && desc->descriptors_.size() > 2) {
    // Rule 5: Sum(a, b, c, ...) becomes Sum(a, Sum(b, c, ...)).
    std::unique_ptr<GeneralDescriptor> rest(new GeneralDescriptor(kSum));
    for (size_t i = 1; i < desc->descriptors_.size(); ++i) {
      rest->descriptors_.push_back(std::move(desc->descriptors_[i]));
    }
    // Drops the slots emptied by the moves above before the new Sum is added. A Sum of four nests
    // one level per pass until each Sum has two operands, the form BinarySumDescriptor needs.
    desc->descriptors_.resize(1);
    desc->descriptors_.push_back(std::move(rest));
    changed = true;
  }
  if (!changed) {
    for (auto& child : desc->descriptors_) {
      // Children are visited only if no rule fitted here, and the search stops at the first
      // change, since a change below may let a rule fit further up.
      if (Normalize(child.get())) {
        changed = true;
        break;
      }
    }
  }
  return changed;
}

GeneralDescriptor* GeneralDescriptor::GetNormalizedDescriptor() const {
  std::unique_ptr<GeneralDescriptor> ans(NormalizeAppend());
  // The work is done by the condition. The loop ends when a full walk of the tree finds no rule
  // that fits.
  while (Normalize(ans.get())) {
  }
  return ans.release();
}

Descriptor* GeneralDescriptor::ConvertToDescriptor() const {
  std::unique_ptr<GeneralDescriptor> normalized(GetNormalizedDescriptor());
  std::vector<std::unique_ptr<SumDescriptor>> parts;
  // After normalisation an Append can only be the root, and its children become the parts. Without
  // one, the whole expression is a single part.
  if (normalized->descriptor_type_ == kAppend) {
    for (const auto& child : normalized->descriptors_) {
      parts.emplace_back(child->ConvertToSumDescriptor());
    }
  } else {
    parts.emplace_back(normalized->ConvertToSumDescriptor());
  }
  return new Descriptor(std::move(parts));
}

SumDescriptor* GeneralDescriptor::ConvertToSumDescriptor() const {
  switch (descriptor_type_) {
    case kAppend:
      KALDI_ERR << "Badly normalized descriptor";
      return nullptr;
    case kSum:
    case kFailover: {
      // Exactly two operands are present: the parser ensures it for Failover, and rules 4 and 5 of
      // Normalize for Sum. The unique_ptrs free the first operand if converting the second throws.
      std::unique_ptr<SumDescriptor> src1(
          descriptors_[0]->ConvertToSumDescriptor());
      std::unique_ptr<SumDescriptor> src2(
          descriptors_[1]->ConvertToSumDescriptor());
      return new BinarySumDescriptor(
          descriptor_type_ == kSum ? BinarySumDescriptor::kSumOperation
                                   : BinarySumDescriptor::kFailoverOperation,
          std::move(src1), std::move(src2));
    }
    case kIfDefined:
      return new OptionalSumDescriptor(std::unique_ptr<SumDescriptor>(
          descriptors_[0]->ConvertToSumDescriptor()));
    // Node names and forwarding operators end the summing layer; from here down the tree is
    // converted by ConvertToForwardingDescriptor.
    default:
      return new SimpleSumDescriptor(
          std::unique_ptr<ForwardingDescriptor>(ConvertToForwardingDescriptor()));
  }
}

ForwardingDescriptor* GeneralDescriptor::ConvertToForwardingDescriptor() const {
  // The meaning of value1_ and value2_ depends on the type: the node index for a name, the t and x
  // offsets for Offset, the modulus for Round, and the variable and its new value for
  // ReplaceIndex.
  switch (descriptor_type_) {
    case kNodeName:
      return new SimpleForwardingDescriptor(value1_);
    case kOffset:
      return new OffsetForwardingDescriptor(
          std::unique_ptr<ForwardingDescriptor>(
              descriptors_[0]->ConvertToForwardingDescriptor()),
          Index(0, value1_, value2_));
    case kSwitch: {
      std::vector<std::unique_ptr<ForwardingDescriptor>> src;
      for (const auto& child : descriptors_) {
        src.emplace_back(child->ConvertToForwardingDescriptor());
      }
      return new SwitchingForwardingDescriptor(std::move(src));
    }
    case kRound:
      return new RoundingForwardingDescriptor(
          std::unique_ptr<ForwardingDescriptor>(
              descriptors_[0]->ConvertToForwardingDescriptor()),
          value1_);
    case kReplaceIndex:
      return new ReplaceIndexForwardingDescriptor(
          std::unique_ptr<ForwardingDescriptor>(
              descriptors_[0]->ConvertToForwardingDescriptor()),
          value1_ == ReplaceIndexForwardingDescriptor::kT
              ? ReplaceIndexForwardingDescriptor::kT
              : ReplaceIndexForwardingDescriptor::kX,
          value2_);
    default:
      // Reached when a Sum, Failover, IfDefined or Append is still below a forwarding operator, as
      // with a Sum in the second branch of a Switch.
      KALDI_ERR << "Invalid descriptor type (failure in normalization?)";
      return nullptr;
  }
}

void GeneralDescriptor::Print(const std::vector<std::string>& node_names,
                              std::ostream& os) const {
  if (descriptor_type_ == kNodeName) {
    os << node_names.at(value1_);
    return;
  }
  // Writes the tree as it stands, in the syntax that Parse reads: keyword, children, then the
  // operator's own values. Unlike Descriptor::WriteConfig, it can show an expression before
  // normalisation.
  os << KeywordOf(descriptor_type_) << "(";
  for (size_t i = 0; i < descriptors_.size(); ++i) {
    if (i > 0) os << ", ";
    descriptors_[i]->Print(node_names, os);
  }
  switch (descriptor_type_) {
    case kOffset:
      os << ", " << value1_;
      if (value2_ != 0) os << ", " << value2_;
      break;
    case kRound:
      os << ", " << value1_;
      break;
    case kReplaceIndex:
      os << (value1_ == ReplaceIndexForwardingDescriptor::kT ? ", t, "
                                                             : ", x, ")
         << value2_;
      break;
    default:
      break;
  }
  os << ")";
}

}  // namespace nnet3
}  // namespace kaldi
