// The input expression of a descriptor node of the nnet3 network. A
// Descriptor appends its parts column-wise; each part is a SumDescriptor
// tree (sums, failovers, optional operands) whose leaves are
// ForwardingDescriptor chains that map one output row to exactly one row of
// another node (offsets, switches by time, rounding of time, replaced
// indexes). The graph builder asks, row by row, which rows a row reads and
// whether it can be computed.
//
//   std::vector<Cindex> deps;
//   descriptor.GetDependencies(Index(0, 10), &deps);
//   descriptor.WriteConfig(os, nnet.GetNodeNames());  // Append(a, Offset(b, -1))
//
// Once built, every query is const and keeps no state, so decoding threads
// share one network's descriptors without a lock.
#ifndef ENGINE_NNET3_NNET_DESCRIPTOR_H_
#define ENGINE_NNET3_NNET_DESCRIPTOR_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-common.h"
#include "engine/nnet3/nnet-computation-graph.h"

namespace kaldi {
namespace nnet3 {

class Nnet;

// Maps one output Index to the one input Cindex it reads.
class ForwardingDescriptor {
 public:
  virtual Cindex MapToInput(const Index& index) const = 0;
  // The width of the rows it forwards.
  virtual int32_t Dim(const Nnet& nnet) const = 0;
  // A deep copy, owned by the caller.
  virtual ForwardingDescriptor* Copy() const = 0;
  // The period in t of the mapping; 1 when there is none.
  virtual int32_t Modulus() const { return 1; }
  // The text form, naming nodes through `node_names`.
  virtual void WriteConfig(std::ostream& os,
                           const std::vector<std::string>& node_names) const = 0;
  // Appends the nodes it reads, in order, repeats kept.
  virtual void GetNodeDependencies(std::vector<int32_t>* node_indexes) const = 0;
  virtual ~ForwardingDescriptor() {}
};

// The node's output at the same index.
class SimpleForwardingDescriptor : public ForwardingDescriptor {
 public:
  explicit SimpleForwardingDescriptor(int32_t src_node) : src_node_(src_node) {}
  Cindex MapToInput(const Index& index) const override;
  int32_t Dim(const Nnet& nnet) const override;
  ForwardingDescriptor* Copy() const override;
  void WriteConfig(std::ostream& os,
                   const std::vector<std::string>& node_names) const override;
  void GetNodeDependencies(std::vector<int32_t>* node_indexes) const override;

  int32_t SrcNode() const { return src_node_; }

 private:
  int32_t src_node_;
};

// The source read at the index shifted by `offset` (n, t and x added).
class OffsetForwardingDescriptor : public ForwardingDescriptor {
 public:
  OffsetForwardingDescriptor(std::unique_ptr<ForwardingDescriptor> src,
                             const Index& offset)
      : src_(std::move(src)), offset_(offset) {}
  Cindex MapToInput(const Index& index) const override;
  int32_t Dim(const Nnet& nnet) const override;
  ForwardingDescriptor* Copy() const override;
  int32_t Modulus() const override;
  // "Offset(src, t)", or "Offset(src, t, x)" when x is not 0; n is not
  // written.
  void WriteConfig(std::ostream& os,
                   const std::vector<std::string>& node_names) const override;
  void GetNodeDependencies(std::vector<int32_t>* node_indexes) const override;

  const ForwardingDescriptor& Src() const { return *src_; }
  const Index& GetOffset() const { return offset_; }

 private:
  std::unique_ptr<ForwardingDescriptor> src_;
  Index offset_;
};

// Source number t mod (number of sources), the remainder taken
// non-negative. Needs at least one source.
class SwitchingForwardingDescriptor : public ForwardingDescriptor {
 public:
  explicit SwitchingForwardingDescriptor(
      std::vector<std::unique_ptr<ForwardingDescriptor>> src)
      : src_(std::move(src)) {}
  Cindex MapToInput(const Index& index) const override;
  // The first source's; the others are not consulted.
  int32_t Dim(const Nnet& nnet) const override;
  ForwardingDescriptor* Copy() const override;
  // lcm of the number of sources and every source's modulus.
  int32_t Modulus() const override;
  void WriteConfig(std::ostream& os,
                   const std::vector<std::string>& node_names) const override;
  void GetNodeDependencies(std::vector<int32_t>* node_indexes) const override;

 private:
  std::vector<std::unique_ptr<ForwardingDescriptor>> src_;
};

// The source read at t rounded down to a multiple of the modulus (which must
// be at least 1).
class RoundingForwardingDescriptor : public ForwardingDescriptor {
 public:
  RoundingForwardingDescriptor(std::unique_ptr<ForwardingDescriptor> src,
                               int32_t t_modulus)
      : src_(std::move(src)), t_modulus_(t_modulus) {}
  Cindex MapToInput(const Index& index) const override;
  int32_t Dim(const Nnet& nnet) const override;
  ForwardingDescriptor* Copy() const override;
  // The modulus alone; the source's is not included.
  int32_t Modulus() const override { return t_modulus_; }
  void WriteConfig(std::ostream& os,
                   const std::vector<std::string>& node_names) const override;
  void GetNodeDependencies(std::vector<int32_t>* node_indexes) const override;

 private:
  std::unique_ptr<ForwardingDescriptor> src_;
  int32_t t_modulus_;
};

// The source read with t or x replaced by a fixed value.
class ReplaceIndexForwardingDescriptor : public ForwardingDescriptor {
 public:
  enum VariableName { kN = 0, kT = 1, kX = 2 };

  ReplaceIndexForwardingDescriptor(std::unique_ptr<ForwardingDescriptor> src,
                                   VariableName variable_name, int32_t value)
      : src_(std::move(src)), variable_name_(variable_name), value_(value) {}
  // A variable other than t or x raises "Invalid variable name".
  Cindex MapToInput(const Index& index) const override;
  int32_t Dim(const Nnet& nnet) const override;
  ForwardingDescriptor* Copy() const override;
  // "ReplaceIndex(src, t, v)"; any variable but t is written as x.
  void WriteConfig(std::ostream& os,
                   const std::vector<std::string>& node_names) const override;
  void GetNodeDependencies(std::vector<int32_t>* node_indexes) const override;

 private:
  std::unique_ptr<ForwardingDescriptor> src_;
  VariableName variable_name_;
  int32_t value_;
};

// One part of a Descriptor: the rows an output row is summed or chosen
// from.
class SumDescriptor {
 public:
  // Appends every input cindex the row may use, without clearing.
  virtual void GetDependencies(const Index& ind,
                               std::vector<Cindex>* dependencies) const = 0;
  // Whether the row can be computed from the cindexes `cindex_set` accepts;
  // when true and `used_inputs` is given, appends the cindexes used.
  virtual bool IsComputable(const Index& ind, const CindexSet& cindex_set,
                            std::vector<Cindex>* used_inputs) const = 0;
  virtual int32_t Dim(const Nnet& nnet) const = 0;
  // A deep copy, owned by the caller.
  virtual SumDescriptor* Copy() const = 0;
  virtual ~SumDescriptor() {}
  // Appends the nodes it reads, in order, repeats kept.
  virtual void GetNodeDependencies(std::vector<int32_t>* node_indexes) const = 0;
  virtual int32_t Modulus() const = 0;
  virtual void WriteConfig(std::ostream& os,
                           const std::vector<std::string>& node_names) const = 0;
};

// One forwarding chain.
class SimpleSumDescriptor : public SumDescriptor {
 public:
  explicit SimpleSumDescriptor(std::unique_ptr<ForwardingDescriptor> src)
      : src_(std::move(src)) {}
  void GetDependencies(const Index& ind,
                       std::vector<Cindex>* dependencies) const override;
  bool IsComputable(const Index& ind, const CindexSet& cindex_set,
                    std::vector<Cindex>* used_inputs) const override;
  int32_t Dim(const Nnet& nnet) const override;
  SumDescriptor* Copy() const override;
  void GetNodeDependencies(std::vector<int32_t>* node_indexes) const override;
  int32_t Modulus() const override { return src_->Modulus(); }
  void WriteConfig(std::ostream& os,
                   const std::vector<std::string>& node_names) const override;

  const ForwardingDescriptor& Src() const { return *src_; }

 private:
  std::unique_ptr<ForwardingDescriptor> src_;
};

// IfDefined(src): always computable; contributes src's rows where they are.
class OptionalSumDescriptor : public SumDescriptor {
 public:
  explicit OptionalSumDescriptor(std::unique_ptr<SumDescriptor> src)
      : src_(std::move(src)) {}
  void GetDependencies(const Index& ind,
                       std::vector<Cindex>* dependencies) const override;
  bool IsComputable(const Index& ind, const CindexSet& cindex_set,
                    std::vector<Cindex>* used_inputs) const override;
  int32_t Dim(const Nnet& nnet) const override;
  SumDescriptor* Copy() const override;
  void GetNodeDependencies(std::vector<int32_t>* node_indexes) const override;
  int32_t Modulus() const override { return src_->Modulus(); }
  void WriteConfig(std::ostream& os,
                   const std::vector<std::string>& node_names) const override;

 private:
  std::unique_ptr<SumDescriptor> src_;
};

// Sum(a, b): both operands; Failover(a, b): a where computable, else b.
class BinarySumDescriptor : public SumDescriptor {
 public:
  enum Operation { kSumOperation = 0, kFailoverOperation = 1 };

  BinarySumDescriptor(Operation op, std::unique_ptr<SumDescriptor> src1,
                      std::unique_ptr<SumDescriptor> src2)
      : op_(op), src1_(std::move(src1)), src2_(std::move(src2)) {}
  // a's dependencies, then b's, for both operations.
  void GetDependencies(const Index& ind,
                       std::vector<Cindex>* dependencies) const override;
  bool IsComputable(const Index& ind, const CindexSet& cindex_set,
                    std::vector<Cindex>* used_inputs) const override;
  // The operands' common dimension; operands that differ raise the toolkit
  // error.
  int32_t Dim(const Nnet& nnet) const override;
  SumDescriptor* Copy() const override;
  void GetNodeDependencies(std::vector<int32_t>* node_indexes) const override;
  int32_t Modulus() const override;
  void WriteConfig(std::ostream& os,
                   const std::vector<std::string>& node_names) const override;

 private:
  Operation op_;
  std::unique_ptr<SumDescriptor> src1_;
  std::unique_ptr<SumDescriptor> src2_;
};

// The parts of a node's input, appended column-wise. Copies are deep.
class Descriptor {
 public:
  Descriptor() = default;
  // Takes ownership of the parts.
  explicit Descriptor(std::vector<std::unique_ptr<SumDescriptor>> parts)
      : parts_(std::move(parts)) {}
  Descriptor(const Descriptor& other) { *this = other; }
  Descriptor& operator=(const Descriptor& other);
  ~Descriptor() { Destroy(); }

  // With one part, its text; otherwise "Append(" the parts joined by ", "
  // ")" ("Append()" with none).
  void WriteConfig(std::ostream& os,
                   const std::vector<std::string>& node_names) const;
  // The sum of the parts' dimensions.
  int32_t Dim(const Nnet& nnet) const;
  // lcm of the parts' moduli.
  int32_t Modulus() const;
  // Clears *dependencies, then appends every part's dependencies in order.
  void GetDependencies(const Index& index,
                       std::vector<Cindex>* dependencies) const;
  // Whether every part is computable; when true and `used_inputs` is given
  // it holds the used inputs of all parts in part order, else it comes back
  // empty.
  bool IsComputable(const Index& ind, const CindexSet& cindex_set,
                    std::vector<Cindex>* used_inputs) const;
  // Clears *node_indexes, then appends every part's nodes (repeats kept).
  void GetNodeDependencies(std::vector<int32_t>* node_indexes) const;

  // Parses one expression from the token list at *next_token (tokens of
  // DescriptorTokenize followed by the sentinel "end of input"), names
  // resolved as positions in `node_names`; the expression must reach the
  // sentinel. Replaces the parts and returns true; every failure raises the
  // toolkit error and keeps the old parts.
  bool Parse(const std::vector<std::string>& node_names,
             const std::string** next_token);

  int32_t NumParts() const { return static_cast<int32_t>(parts_.size()); }
  // Part i, for i below NumParts().
  const SumDescriptor& Part(int32_t i) const { return *parts_[i]; }

  // Deletes every part.
  void Destroy() { parts_.clear(); }

 private:
  std::vector<std::unique_ptr<SumDescriptor>> parts_;
};

// A parsed descriptor expression in any nesting of the text grammar, before
// it is normalised (Append lifted to the top, Offset, Switch, Round and
// ReplaceIndex pushed below Sum, Failover and IfDefined, nested offsets
// merged, sums made binary) and converted into a Descriptor.
class GeneralDescriptor {
 public:
  enum DescriptorType {
    kAppend = 0,
    kSum = 1,
    kFailover = 2,
    kIfDefined = 3,
    kOffset = 4,
    kSwitch = 5,
    kRound = 6,
    kReplaceIndex = 7,
    kNodeName = 8,
  };

  // value1: the t offset (Offset), the modulus (Round), 1 for t or 2 for x
  // (ReplaceIndex), the node index (node name). value2: the x offset
  // (Offset), the replacement value (ReplaceIndex). -1 where unused.
  explicit GeneralDescriptor(DescriptorType t, int32_t value1 = -1,
                             int32_t value2 = -1)
      : descriptor_type_(t), value1_(value1), value2_(value2) {}

  // Parses one expression at *next_token and moves the cursor past it. The
  // caller owns the result. Failures raise the toolkit error.
  static GeneralDescriptor* Parse(const std::vector<std::string>& node_names,
                                  const std::string** next_token);

  // The normal form, owned by the caller; this tree is not changed.
  GeneralDescriptor* GetNormalizedDescriptor() const;

  // Normalises and converts; the caller owns the result.
  Descriptor* ConvertToDescriptor() const;

  // The expression as text, e.g. "Append(Offset(a, -1), Sum(b, c))".
  void Print(const std::vector<std::string>& node_names,
             std::ostream& os) const;

 private:
  // The per-form steps of Parse, each filling this expression of its type.
  void ParseAppendOrSumOrSwitch(const std::vector<std::string>& node_names,
                                const std::string** next_token);
  void ParseFailover(const std::vector<std::string>& node_names,
                     const std::string** next_token);
  void ParseIfDefined(const std::vector<std::string>& node_names,
                      const std::string** next_token);
  void ParseOffset(const std::vector<std::string>& node_names,
                   const std::string** next_token);
  void ParseRound(const std::vector<std::string>& node_names,
                  const std::string** next_token);
  void ParseReplaceIndex(const std::vector<std::string>& node_names,
                         const std::string** next_token);

  // The number of top-level Append terms after lifting, and term `term` as
  // a new tree.
  int32_t NumAppendTerms() const;
  GeneralDescriptor* GetAppendTerm(int32_t term) const;
  // A new tree with every Append lifted to the top.
  GeneralDescriptor* NormalizeAppend() const;
  // Applies at most one rewriting at `desc` (or, when none fits there,
  // inside its first child that changes); true when something changed.
  static bool Normalize(GeneralDescriptor* desc);

  SumDescriptor* ConvertToSumDescriptor() const;
  ForwardingDescriptor* ConvertToForwardingDescriptor() const;

  // Moves `other`'s type, values and children into this expression.
  void TakeFrom(GeneralDescriptor* other);

  DescriptorType descriptor_type_;
  int32_t value1_;
  int32_t value2_;
  std::vector<std::unique_ptr<GeneralDescriptor>> descriptors_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_DESCRIPTOR_H_
