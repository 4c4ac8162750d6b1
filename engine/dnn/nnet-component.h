// The components of a feed-forward (nnet1) network: the abstract
// kaldi::Component, its updatable and non-linear bases, and the layers a
// network is made of. A component maps a matrix of frames (one per row) to a
// matrix of outputs with the same number of rows; only the splice component
// consumes context rows.
//
//   std::unique_ptr<kaldi::Component> c(kaldi::Component::ReadNew(is, binary));
//   c->Propagate(in, 1, &out);
//   kaldi::Component* s =
//       kaldi::Component::NewFromString("SigmoidComponent dim=512");
//
// Every component reads and writes its own token format (text or binary).
// Errors that the components raise themselves are toolkit errors (printed,
// then thrown); a wrong token inside a format ends the process in the token
// reader. Type, dimensions, Propagate and Write only read the component, so
// several threads may propagate through one component at once.
#ifndef ENGINE_DNN_NNET_COMPONENT_H_
#define ENGINE_DNN_NNET_COMPONENT_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// The interface of every layer.
class Component {
 public:
  Component() = default;
  Component(const Component&) = default;
  Component& operator=(const Component&) = delete;
  virtual ~Component() = default;

  // The type name the factory accepts ("SigmoidComponent", ...).
  virtual std::string Type() const = 0;
  // Initialises from the rest of a configuration line (the options).
  virtual void InitFromString(std::string args) = 0;
  virtual int32_t InputDim() const = 0;
  virtual int32_t OutputDim() const = 0;
  // Frames of context consumed before and after each output frame.
  virtual int32_t LeftContext() const { return 0; }
  virtual int32_t RightContext() const { return 0; }
  // Forward computation of `in` into `out`; `chunk_count` independent
  // chunks of rows lie one after another in `in` (used by the splice
  // component only).
  virtual void Propagate(const MatrixBase<float>& in, int32_t chunk_count,
                         Matrix<float>* out) const = 0;
  // A new deep copy, owned by the caller.
  virtual Component* Copy() const = 0;
  virtual void Read(std::istream& is, bool binary) = 0;
  virtual void Write(std::ostream& os, bool binary) const = 0;

  // A new default-constructed component whose Type() equals `type` exactly,
  // or null when no component has that name. Owned by the caller.
  static Component* NewComponentOfType(const std::string& type);
  // Reads an opening token such as "<AffineComponent>", creates that
  // component and reads the rest of its format. Owned by the caller. An
  // unknown name raises "Unknown component type " + name. A sum-group
  // component whose sizes add up to more than `max_input_dim` columns is
  // refused before it lists them (the first form sets no limit).
  static Component* ReadNew(std::istream& is, bool binary);
  static Component* ReadNew(std::istream& is, bool binary,
                            int64_t max_input_dim);
  // Creates a component from a configuration line: the type name, then its
  // options ("SoftmaxComponent dim=10"). Owned by the caller.
  static Component* NewFromString(const std::string& line);
};

// A component with trainable parameters. Nothing in the system trains a
// network: the parameters are stored, read, written, scaled and zeroed.
class UpdatableComponent : public Component {
 public:
  UpdatableComponent() = default;
  UpdatableComponent(const UpdatableComponent&) = default;

  // Zeroes the parameters; as a gradient, the learning rate becomes 1.
  virtual void SetZero(bool as_gradient) = 0;
  virtual void Scale(float alpha) = 0;
  // The number of parameters.
  virtual int32_t GetParameterDim() const { return 0; }

  float learning_rate_ = 0.001f;
};

// An element-wise (or row-wise) function with per-dimension statistics of
// its outputs and derivatives, kept for the model file.
class NonlinearComponent : public Component {
 public:
  NonlinearComponent() = default;
  NonlinearComponent(const NonlinearComponent& other) = default;

  // Accepts exactly one option, "dim" (>= 1).
  void InitFromString(std::string args) override;
  int32_t InputDim() const override { return dim_; }
  int32_t OutputDim() const override { return dim_; }
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;

  // Multiplies the statistics and the count by alpha (0 clears them).
  void Scale(float alpha);

  int32_t dim_ = 0;
  Vector<double> value_sum_;
  Vector<double> deriv_sum_;
  double count_ = 0.0;
};

// y = 1 / (1 + exp(-x)).
class SigmoidComponent : public NonlinearComponent {
 public:
  std::string Type() const override { return "SigmoidComponent"; }
  void Propagate(const MatrixBase<float>& in, int32_t chunk_count,
                 Matrix<float>* out) const override;
  Component* Copy() const override { return new SigmoidComponent(*this); }
};

// The softmax of every row: exp(x - row maximum) over the row's sum of those.
class SoftmaxComponent : public NonlinearComponent {
 public:
  std::string Type() const override { return "SoftmaxComponent"; }
  void Propagate(const MatrixBase<float>& in, int32_t chunk_count,
                 Matrix<float>* out) const override;
  Component* Copy() const override { return new SoftmaxComponent(*this); }
};

// y = max(x, 0).
class RectifiedLinearComponent : public NonlinearComponent {
 public:
  std::string Type() const override { return "RectifiedLinearComponent"; }
  void Propagate(const MatrixBase<float>& in, int32_t chunk_count,
                 Matrix<float>* out) const override;
  Component* Copy() const override {
    return new RectifiedLinearComponent(*this);
  }
};

// The fully connected layer out = in * W^T + b, with float weights or with
// int8/int16 weights and an int32 bias (fixed point). In fixed point the
// float inputs are multiplied by the input scale, rounded and clamped to the
// input type, multiplied with the integer weights in 32-bit integers, and
// the sum plus bias is divided by weights scale * input scale.
class AffineComponent : public UpdatableComponent {
 public:
  // The element type of integer weights or inputs; markers "<Int8>" and
  // "<Int16>" in files.
  enum FixedPointType : int32_t { kInt8 = 0, kInt16 = 1 };

  AffineComponent() = default;
  AffineComponent(const AffineComponent& other) = default;

  std::string Type() const override { return "AffineComponent"; }
  // Always raises "Unimplemented!": the layer comes from a model file.
  void InitFromString(std::string args) override;
  // The columns / rows of the weights in use (the integer matrix that the
  // weights type selects in fixed point, the float one otherwise).
  int32_t InputDim() const override;
  int32_t OutputDim() const override;
  void Propagate(const MatrixBase<float>& in, int32_t chunk_count,
                 Matrix<float>* out) const override;
  Component* Copy() const override { return new AffineComponent(*this); }
  // Reads the current layout and two older ones; the bias must have as many
  // elements as the weights in use have rows (the toolkit error otherwise).
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;

  // These touch the float weights and bias only, also in fixed point.
  void SetZero(bool as_gradient) override;
  void Scale(float alpha) override;
  // (InputDim() + 1) * OutputDim().
  int32_t GetParameterDim() const override;

  // Float parameters; the fixed-point flag is not changed.
  virtual void SetParams(const VectorBase<float>& bias,
                         const MatrixBase<float>& linear);
  // Fixed-point parameters of one weight type; the component becomes fixed
  // point. The other weight matrix and the float members stay as they were.
  virtual void SetParams(const VectorBase<int32_t>& bias,
                         const MatrixBase<int8_t>& linear, float weights_scale,
                         FixedPointType weights_type, float input_scale,
                         FixedPointType input_type);
  virtual void SetParams(const VectorBase<int32_t>& bias,
                         const MatrixBase<int16_t>& linear,
                         float weights_scale, FixedPointType weights_type,
                         float input_scale, FixedPointType input_type);

  // Random float parameters: Gaussian weights times weight_stddev and
  // Gaussian biases times bias_stddev, drawn from rand().
  void Init(float learning_rate, int32_t input_dim, int32_t output_dim,
            float weight_stddev, float bias_stddev);

  bool is_fixed_point_ = false;
  Matrix<int8_t> linear_params_int8_;
  Matrix<int16_t> linear_params_int16_;
  Vector<int32_t> bias_params_int32_;
  float weights_scale_ = 1.0f;
  FixedPointType weights_type_ = kInt8;
  float input_scale_ = 1.0f;
  FixedPointType input_type_ = kInt8;
  Matrix<float> linear_params_;
  Vector<float> bias_params_;
  bool is_gradient_ = false;
};

// Stacks every frame with its left and right neighbours: output row t of a
// chunk is input rows t ... t + left + right side by side (so it is centred
// on input row t + left), followed by the last const_component_dim_ input
// columns of row t, which are copied once instead of spliced. With a frame
// subsampling factor f > 1 only output rows 0, f, 2f, ... are kept.
class SpliceComponent : public Component {
 public:
  SpliceComponent() = default;
  // A copy's subsampling factor is 1.
  SpliceComponent(const SpliceComponent& other);

  std::string Type() const override { return "SpliceComponent"; }
  // Always raises "Unimplemented!".
  void InitFromString(std::string args) override;
  int32_t InputDim() const override { return input_dim_; }
  // const + (left + right + 1) * (input - const).
  int32_t OutputDim() const override;
  int32_t LeftContext() const override { return left_context_; }
  int32_t RightContext() const override { return right_context_; }
  // Splices `chunk_count` chunks of in.NumRows() / chunk_count rows each,
  // with frame_subsampling_factor_. Raises "Number of chunks ..." when the
  // count does not divide the rows and "Splicing features: output will have
  // zero dimension. ..." when a chunk is not longer than its context.
  void Propagate(const MatrixBase<float>& in, int32_t chunk_count,
                 Matrix<float>* out) const override;
  // The same with the given subsampling factor instead of the stored one:
  // what a computation over a shared network calls, so that it writes
  // nothing into the component.
  void PropagateSubsampled(const MatrixBase<float>& in, int32_t chunk_count,
                           int32_t frame_subsampling_factor,
                           Matrix<float>* out) const;
  Component* Copy() const override { return new SpliceComponent(*this); }
  // Sets the four stored members; the subsampling factor is not stored.
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;

  void Init(int32_t input_dim, int32_t left_context, int32_t right_context,
            int32_t const_component_dim);

  int32_t input_dim_ = 0;
  int32_t left_context_ = 0;
  int32_t right_context_ = 0;
  int32_t const_component_dim_ = 0;
  int32_t frame_subsampling_factor_ = 1;
};

// Adds shift_ to every frame. The DNN decodable reads shift_ directly.
class AddShiftComponent : public Component {
 public:
  std::string Type() const override { return "AddShiftComponent"; }
  // Always raises "Unimplemented!".
  void InitFromString(std::string args) override;
  int32_t InputDim() const override { return shift_.Dim(); }
  int32_t OutputDim() const override { return shift_.Dim(); }
  void Propagate(const MatrixBase<float>& in, int32_t chunk_count,
                 Matrix<float>* out) const override;
  Component* Copy() const override { return new AddShiftComponent(*this); }
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;

  Vector<float> shift_;
};

// Multiplies every frame element by element by scale_. The DNN decodable
// reads scale_ directly.
class RescaleComponent : public Component {
 public:
  std::string Type() const override { return "RescaleComponent"; }
  // Always raises "Unimplemented!".
  void InitFromString(std::string args) override;
  int32_t InputDim() const override { return scale_.Dim(); }
  int32_t OutputDim() const override { return scale_.Dim(); }
  void Propagate(const MatrixBase<float>& in, int32_t chunk_count,
                 Matrix<float>* out) const override;
  Component* Copy() const override { return new RescaleComponent(*this); }
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;

  Vector<float> scale_;
};

// Sums consecutive groups of columns into one output each: sizes 2:0:3 map
// five columns to (c0 + c1, 0, c2 + c3 + c4).
class SumGroupComponent : public Component {
 public:
  using Int32Pair = ::Int32Pair;

  std::string Type() const override { return "SumGroupComponent"; }
  // Option "sizes": the group sizes, colon-separated, none negative.
  void InitFromString(std::string args) override;
  int32_t InputDim() const override { return input_dim_; }
  int32_t OutputDim() const override { return output_dim_; }
  void Propagate(const MatrixBase<float>& in, int32_t chunk_count,
                 Matrix<float>* out) const override;
  Component* Copy() const override { return new SumGroupComponent(*this); }
  // Only the sizes are stored; their total must fit an int32. Init lists
  // every column, so a total above `max_input_dim` raises the toolkit error
  // before anything is listed (the first form sets no limit).
  void Read(std::istream& is, bool binary) override;
  void Read(std::istream& is, bool binary, int64_t max_input_dim);
  void Write(std::ostream& os, bool binary) const override;

  // Group i covers the sizes[i] columns after those of the groups before it.
  void Init(const std::vector<int32_t>& sizes);
  void GetSizes(std::vector<int32_t>* sizes) const;
  // out(r, i) = the sum, from left to right, of in(r, c) over the columns c
  // of range i (0 for an empty range); out must have ranges.size() columns.
  static void SumColumnRanges(const MatrixBase<float>& in,
                              const std::vector<Int32Pair>& ranges,
                              Matrix<float>* out);

  std::vector<Int32Pair> group_ranges_;
  std::vector<int32_t> column_groups_;
  int32_t input_dim_ = 0;
  int32_t output_dim_ = 0;
};

// A float affine layer without learning rate: out = in * W^T + b.
class FixedAffineComponent : public Component {
 public:
  std::string Type() const override { return "FixedAffineComponent"; }
  // Option "matrix": an input name (file, pipe, ...) of a float matrix whose
  // last column is the bias.
  void InitFromString(std::string args) override;
  int32_t InputDim() const override { return linear_params_.NumCols(); }
  int32_t OutputDim() const override { return linear_params_.NumRows(); }
  void Propagate(const MatrixBase<float>& in, int32_t chunk_count,
                 Matrix<float>* out) const override;
  Component* Copy() const override { return new FixedAffineComponent(*this); }
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;

  // The weights are `mat` without its last column, the bias that column.
  void Init(const MatrixBase<float>& mat);
  // Logs that it is not implemented and returns "".
  virtual std::string Info() const;

  Matrix<float> linear_params_;
  Vector<float> bias_params_;
};

// Finds the option `name`=value among the space- or tab-separated pieces of
// *args, converts the value into *value and removes that piece from *args
// (the other pieces joined by single spaces). False, with nothing changed,
// when no piece begins with name + "="; a value that does not convert
// raises "Bad option " + the piece. Only the first occurrence is taken.
// int32: a whole base-10 integer of 32 bits. bool: first letter T or F, in
// either case. float: a whole real number. string: the text as it is.
// integer vector: colon-separated 32-bit integers, "" giving none.
bool ParseFromString(const std::string& name, std::string* args,
                     int32_t* value);
bool ParseFromString(const std::string& name, std::string* args, bool* value);
bool ParseFromString(const std::string& name, std::string* args, float* value);
bool ParseFromString(const std::string& name, std::string* args,
                     std::string* value);
bool ParseFromString(const std::string& name, std::string* args,
                     std::vector<int32_t>* value);

}  // namespace kaldi

#endif  // ENGINE_DNN_NNET_COMPONENT_H_
