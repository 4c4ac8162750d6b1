// The layer interface of the nnet3 network: a Component maps the rows of an
// input matrix to the rows of an output matrix. Components are created empty
// by type name and filled by Read from the model file; after loading they
// are shared read-only by every decoding session, so every const operation
// may run on several threads at once.
//
//   std::unique_ptr<Component> c(Component::ReadNew(is, binary));
//   c->Propagate(nullptr, in, &out);  // out: OutputDim() columns
#ifndef ENGINE_NNET3_NNET_COMPONENT_ITF_H_
#define ENGINE_NNET3_NNET_COMPONENT_ITF_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-common.h"
#include "engine/nnet3/nnet-computation-graph.h"
#include "engine/nnet3/nnet-computation.h"
#include "engine/nnet3/nnet-parse.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace nnet3 {

// Property flags: a component sets a bit of Properties() to promise the
// behaviour; the compiler, optimizer and analysis act on them.
enum ComponentProperties {
  // One output row per input row at the same Index.
  kSimpleComponent = 0x001,
  kUpdatableComponent = 0x002,
  kLinearInInput = 0x004,
  kLinearInParameters = 0x008,
  // Propagate works with the same matrix as input and output.
  kPropagateInPlace = 0x010,
  // Propagate adds to its output instead of overwriting it.
  kPropagateAdds = 0x020,
  kReordersIndexes = 0x040,
  // The backward flags describe training behaviour; here they only steer the
  // computation's bookkeeping.
  kBackpropAdds = 0x080,
  kBackpropNeedsInput = 0x100,
  kBackpropNeedsOutput = 0x200,
  kBackpropInPlace = 0x400,
  // Gets a statistics command after its propagation.
  kStoresStats = 0x800,
  // Input (output) matrix must have a stride equal to its column count.
  kInputContiguous = 0x1000,
  kOutputContiguous = 0x2000,
};

// Index data that a component may compute once per compiled command. No kind
// exists in this system: components precompute nothing.
class ComponentPrecomputedIndexes {
 public:
  virtual ComponentPrecomputedIndexes* Copy() const = 0;
  virtual void Read(std::istream& is, bool binary) = 0;
  virtual ~ComponentPrecomputedIndexes() {}

  // Always null.
  static ComponentPrecomputedIndexes* NewComponentPrecomputedIndexesOfType(
      const std::string& cpi_type);
  // Reads the type token; raises the toolkit error, as no type is known.
  static ComponentPrecomputedIndexes* ReadNew(std::istream& is, bool binary);
};

class Component {
 public:
  // Computes `out` (one row per output Index, OutputDim() columns) from `in`.
  // `out` may be `in` when Properties() has kPropagateInPlace. `indexes` is
  // null in this system.
  virtual void Propagate(const ComponentPrecomputedIndexes* indexes,
                         const MatrixBase<float>& in,
                         MatrixBase<float>* out) const = 0;

  // The input rows an output row needs: by default just `output_index`.
  virtual void GetInputIndexes(const MiscComputationInfo& misc_info,
                               const Index& output_index,
                               std::vector<Index>* desired_indexes) const;

  // Whether `output_index` can be computed from the available input rows;
  // when true and `used_inputs` is given, it receives the rows used. When
  // false, `used_inputs` is left as it was.
  virtual bool IsComputable(const MiscComputationInfo& misc_info,
                            const Index& output_index,
                            const IndexSet& input_index_set,
                            std::vector<Index>* used_inputs) const;

  // Does nothing unless the component sets kReordersIndexes.
  virtual void ReorderIndexes(std::vector<Index>* input_indexes,
                              std::vector<Index>* output_indexes) const {}

  // Null: no component precomputes index data. The caller owns the result.
  virtual ComponentPrecomputedIndexes* PrecomputeIndexes(
      const MiscComputationInfo& misc_info,
      const std::vector<Index>& input_indexes,
      const std::vector<Index>& output_indexes, bool need_backprop) const {
    return nullptr;
  }

  // The type name, as written in the record's tags.
  virtual std::string Type() const = 0;

  // Raises the toolkit error "Unsupported.": float components come only
  // from model files.
  virtual void InitFromConfig(ConfigLine* cfl);

  virtual int32_t InputDim() const = 0;
  virtual int32_t OutputDim() const = 0;

  // A bit set of ComponentProperties.
  virtual int32_t Properties() const = 0;

  // A new component of the same class and parameters, owned by the caller.
  virtual Component* Copy() const = 0;

  // Reads the record; its opening tag may already have been consumed.
  virtual void Read(std::istream& is, bool binary) = 0;
  // Writes the whole record, opening and closing tags included.
  virtual void Write(std::ostream& os, bool binary) const = 0;

  // "Type, input-dim=I, output-dim=O".
  virtual std::string Info() const;

  // Receives the decodable's set of cached matrix addresses before every
  // propagation; only the fixed-point components keep it.
  virtual void SetMatrixCacheData(std::set<void*>* cache) const {}

  virtual ~Component() {}

  // A new empty component of the named type, owned by the caller, or null
  // for an unknown name. The per-element scale types give a
  // FixedScaleComponent.
  static Component* NewComponentOfType(const std::string& type);

  // Reads the type token "<Type>" (its first and last characters are
  // dropped unchecked), creates the component and lets it read its record.
  // An unknown type raises the toolkit error.
  static Component* ReadNew(std::istream& is, bool binary);
};

// A component with trainable parameters. Training settings in its records
// are read and dropped.
class UpdatableComponent : public Component {
 public:
  // Type() alone.
  std::string Info() const override;

  // Reads the optional opening tag and the optional training settings that
  // start the record (each recognised only in its order and once) and
  // returns the first token not consumed, or "" after "<LearningRate>".
  std::string ReadUpdatableCommon(std::istream& is, bool binary);
  // Writes the opening tag only: no training settings.
  void WriteUpdatableCommon(std::ostream& os, bool binary) const;
};

// Base of the element-wise non-linearities (sigmoid, rectifier,
// log-softmax): a dimension, an optional block dimension and the average
// outputs recorded in training.
class NonlinearComponent : public Component {
 public:
  int32_t InputDim() const override { return dim_; }
  int32_t OutputDim() const override { return dim_; }

  // Reads the record, keeping the recorded sums of output values (average
  // times count) and dropping the other statistics.
  void Read(std::istream& is, bool binary) override;
  // Writes "<Dim>" and, when it differs, "<BlockDim>"; no statistics.
  void Write(std::ostream& os, bool binary) const override;
  // "Type, dim=D" and ", block-dim=B" when B differs from D.
  std::string Info() const override;

  // Per output dimension, the sum of the output values seen in training.
  const Vector<double>& ValueSum() const { return value_sum_; }
  // The number of rows those sums cover.
  double Count() const { return count_; }

 protected:
  NonlinearComponent() = default;
  NonlinearComponent(const NonlinearComponent& other) = default;
  NonlinearComponent& operator=(const NonlinearComponent&) = delete;

  int32_t dim_ = -1;
  int32_t block_dim_ = -1;
  Vector<double> value_sum_;
  double count_ = 0;
};

// Skips training tokens with their values until one of `stop_tokens` or a
// closing tag (a token holding "</") and returns that token.
std::string SkipTokensUntil(std::istream& is, bool binary,
                            const std::set<std::string>& stop_tokens);

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_COMPONENT_ITF_H_
