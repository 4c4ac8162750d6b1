// The weights of lattices and result graphs, and the arcs and FSTs over
// them. A lattice weight holds two costs, the graph cost and the acoustic
// cost (negated log-probabilities; lower is better); a compact-lattice
// weight adds the sequence of ids (transition ids) of the frames an arc
// covers; the stats weight is the record of the decoders' best paths.
//
//   kaldi::Lattice lat;                       // fst::VectorFst<LatticeArc>
//   lat.AddArc(s, kaldi::LatticeArc(tid, word,
//                                   kaldi::LatticeWeight(graph, acoustic), t));
//
// The weights provide what the graph library's containers and its TopSort,
// Connect, ShortestPath and ShortestDistance need of a weight. Arcs are the
// library's own ArcTpl with int labels; compact-lattice strings keep 16-bit
// ids.
#ifndef ENGINE_FSTEXT_LATTICE_WEIGHT_H_
#define ENGINE_FSTEXT_LATTICE_WEIGHT_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "base/log_lite.h"
#include "base/openfst.h"

namespace fst {

template <class FloatType>
class LatticeWeightTpl {
 public:
  typedef FloatType T;
  typedef LatticeWeightTpl ReverseWeight;

  LatticeWeightTpl() : value1_(), value2_() {}
  LatticeWeightTpl(T graph_cost, T acoustic_cost)
      : value1_(graph_cost), value2_(acoustic_cost) {}

  // The graph cost and the acoustic cost.
  T Value1() const { return value1_; }
  T Value2() const { return value2_; }
  void SetValue1(T f) { value1_ = f; }
  void SetValue2(T f) { value2_ = f; }

  static const LatticeWeightTpl Zero() {
    return LatticeWeightTpl(std::numeric_limits<T>::infinity(),
                            std::numeric_limits<T>::infinity());
  }
  static const LatticeWeightTpl One() { return LatticeWeightTpl(0, 0); }
  static const LatticeWeightTpl NoWeight() {
    return LatticeWeightTpl(std::numeric_limits<T>::quiet_NaN(),
                            std::numeric_limits<T>::quiet_NaN());
  }
  // "lattice4" for float.
  static const std::string& Type() {
    static const std::string* const type =
        new std::string("lattice" + std::to_string(sizeof(T)));
    return *type;
  }

  // Neither cost NaN or -infinity, and both or neither +infinity.
  bool Member() const {
    if (std::isnan(value1_) || std::isnan(value2_)) return false;
    const T inf = std::numeric_limits<T>::infinity();
    if (value1_ == -inf || value2_ == -inf) return false;
    return (value1_ == inf) == (value2_ == inf);
  }

  LatticeWeightTpl Quantize(float delta = kDelta) const {
    return LatticeWeightTpl(QuantizeValue(value1_, delta),
                            QuantizeValue(value2_, delta));
  }
  ReverseWeight Reverse() const { return *this; }

  static constexpr uint64_t Properties() {
    return kLeftSemiring | kRightSemiring | kCommutative | kPath | kIdempotent;
  }

  std::istream& Read(std::istream& strm) {
    ReadType(strm, &value1_);
    return ReadType(strm, &value2_);
  }
  std::ostream& Write(std::ostream& strm) const {
    WriteType(strm, value1_);
    return WriteType(strm, value2_);
  }

  size_t Hash() const {
    return std::hash<T>()(value1_) * 7853 + std::hash<T>()(value2_);
  }

 private:
  static T QuantizeValue(T f, float delta) {
    if (!std::isfinite(f)) return f;
    return std::floor(f / delta + 0.5F) * delta;
  }

  T value1_;
  T value2_;
};

// 1 when a is better (lower total cost; on equal totals lower graph cost),
// -1 when b is, 0 otherwise.
template <class FloatType>
inline int Compare(const LatticeWeightTpl<FloatType>& a,
                   const LatticeWeightTpl<FloatType>& b) {
  const FloatType total_a = a.Value1() + a.Value2();
  const FloatType total_b = b.Value1() + b.Value2();
  if (total_a < total_b) return 1;
  if (total_a > total_b) return -1;
  if (a.Value1() < b.Value1()) return 1;
  if (a.Value1() > b.Value1()) return -1;
  return 0;
}

// The better of the two; the first on a tie.
template <class FloatType>
inline LatticeWeightTpl<FloatType> Plus(const LatticeWeightTpl<FloatType>& a,
                                        const LatticeWeightTpl<FloatType>& b) {
  return Compare(a, b) >= 0 ? a : b;
}

template <class FloatType>
inline LatticeWeightTpl<FloatType> Times(const LatticeWeightTpl<FloatType>& a,
                                         const LatticeWeightTpl<FloatType>& b) {
  return LatticeWeightTpl<FloatType>(a.Value1() + b.Value1(),
                                     a.Value2() + b.Value2());
}

// Component-wise difference. A NaN or -infinity result is reported on
// standard error and gives Zero, a +infinity result gives Zero silently.
template <class FloatType>
inline LatticeWeightTpl<FloatType> Divide(const LatticeWeightTpl<FloatType>& a,
                                          const LatticeWeightTpl<FloatType>& b,
                                          DivideType typ = DIVIDE_ANY) {
  const FloatType d1 = a.Value1() - b.Value1();
  const FloatType d2 = a.Value2() - b.Value2();
  const FloatType inf = std::numeric_limits<FloatType>::infinity();
  if (std::isnan(d1) || std::isnan(d2) || d1 == -inf || d2 == -inf) {
    std::cerr << "LatticeWeightTpl::Divide, NaN or invalid number produced. "
              << "[dividing by zero?]  Returning zero.";
    return LatticeWeightTpl<FloatType>::Zero();
  }
  if (d1 == inf || d2 == inf) return LatticeWeightTpl<FloatType>::Zero();
  return LatticeWeightTpl<FloatType>(d1, d2);
}

template <class FloatType>
inline bool operator==(const LatticeWeightTpl<FloatType>& a,
                       const LatticeWeightTpl<FloatType>& b) {
  return a.Value1() == b.Value1() && a.Value2() == b.Value2();
}

template <class FloatType>
inline bool operator!=(const LatticeWeightTpl<FloatType>& a,
                       const LatticeWeightTpl<FloatType>& b) {
  return !(a == b);
}

// Equal components, or totals at most delta apart.
template <class FloatType>
inline bool ApproxEqual(const LatticeWeightTpl<FloatType>& a,
                        const LatticeWeightTpl<FloatType>& b,
                        float delta = kDelta) {
  if (a == b) return true;
  return std::fabs((a.Value1() + a.Value2()) - (b.Value1() + b.Value2())) <=
         delta;
}

namespace lattice_weight_internal {

// The first character of the flag fst_weight_separator, which must hold
// exactly one.
inline char Separator() {
  CHECK(FLAGS_fst_weight_separator.size() == 1)
      << " fst_weight_separator must be one character, got \""
      << FLAGS_fst_weight_separator << "\"";
  return FLAGS_fst_weight_separator[0];
}

template <class T>
inline void WriteValue(std::ostream& strm, T f) {
  if (std::isnan(f)) {
    strm << "BadNumber";
  } else if (f > std::numeric_limits<T>::max()) {
    strm << "Infinity";
  } else if (f < std::numeric_limits<T>::lowest()) {
    strm << "-Infinity";
  } else {
    strm << f;
  }
}

}  // namespace lattice_weight_internal

// "graph,acoustic" with the separator flag's character.
template <class FloatType>
inline std::ostream& operator<<(std::ostream& strm,
                                const LatticeWeightTpl<FloatType>& w) {
  const char separator = lattice_weight_internal::Separator();
  lattice_weight_internal::WriteValue(strm, w.Value1());
  strm << separator;
  lattice_weight_internal::WriteValue(strm, w.Value2());
  return strm;
}

// A lattice weight and the ids of the frames it covers.
template <class WeightType, class IntType>
class CompactLatticeWeightTpl {
 public:
  typedef WeightType W;
  typedef CompactLatticeWeightTpl ReverseWeight;

  CompactLatticeWeightTpl() = default;
  CompactLatticeWeightTpl(const W& w, const std::vector<IntType>& s)
      : weight_(w), string_(s) {}

  const W& Weight() const { return weight_; }
  const std::vector<IntType>& String() const { return string_; }
  void SetWeight(const W& w) { weight_ = w; }
  void SetString(const std::vector<IntType>& s) { string_ = s; }

  static const CompactLatticeWeightTpl Zero() {
    return CompactLatticeWeightTpl(W::Zero(), std::vector<IntType>());
  }
  static const CompactLatticeWeightTpl One() {
    return CompactLatticeWeightTpl(W::One(), std::vector<IntType>());
  }
  static const CompactLatticeWeightTpl NoWeight() {
    return CompactLatticeWeightTpl(W::NoWeight(), std::vector<IntType>());
  }
  // "compact", the lattice weight's type and the id size in bytes:
  // "compactlattice42".
  static const std::string& Type() {
    static const std::string* const type = new std::string(
        "compact" + W::Type() + std::to_string(sizeof(IntType)));
    return *type;
  }

  bool Member() const { return weight_.Member(); }
  CompactLatticeWeightTpl Quantize(float delta = kDelta) const {
    return CompactLatticeWeightTpl(weight_.Quantize(delta), string_);
  }
  ReverseWeight Reverse() const {
    return CompactLatticeWeightTpl(
        weight_, std::vector<IntType>(string_.rbegin(), string_.rend()));
  }
  // Strings concatenate, so the product does not commute.
  static constexpr uint64_t Properties() {
    return W::Properties() &
           (kLeftSemiring | kRightSemiring | kPath | kIdempotent);
  }

  // The lattice weight, the int32 length, then the ids.
  std::istream& Read(std::istream& strm) {
    weight_.Read(strm);
    int32_t size = 0;
    ReadType(strm, &size);
    if (size < 0) {
      strm.setstate(std::ios::failbit);
      return strm;
    }
    // Id by id: a false length fails on the short read.
    string_.clear();
    for (int32_t i = 0; i < size && strm; ++i) {
      IntType id = 0;
      ReadType(strm, &id);
      string_.push_back(id);
    }
    return strm;
  }
  std::ostream& Write(std::ostream& strm) const {
    weight_.Write(strm);
    WriteType(strm, static_cast<int32_t>(string_.size()));
    for (IntType id : string_) WriteType(strm, id);
    return strm;
  }

  size_t Hash() const {
    size_t h = weight_.Hash();
    for (IntType id : string_) h = h * 7853 + id;
    return h;
  }

 private:
  W weight_;
  std::vector<IntType> string_;
};

template <class WeightType, class IntType>
inline bool operator==(const CompactLatticeWeightTpl<WeightType, IntType>& a,
                       const CompactLatticeWeightTpl<WeightType, IntType>& b) {
  return a.Weight() == b.Weight() && a.String() == b.String();
}

template <class WeightType, class IntType>
inline bool operator!=(const CompactLatticeWeightTpl<WeightType, IntType>& a,
                       const CompactLatticeWeightTpl<WeightType, IntType>& b) {
  return !(a == b);
}

// 1 when a is better: the better lattice weight, then the shorter string,
// then the lexicographically smaller one.
template <class WeightType, class IntType>
inline int Compare(const CompactLatticeWeightTpl<WeightType, IntType>& a,
                   const CompactLatticeWeightTpl<WeightType, IntType>& b) {
  const int c = Compare(a.Weight(), b.Weight());
  if (c != 0) return c;
  if (a.String().size() != b.String().size()) {
    return a.String().size() < b.String().size() ? 1 : -1;
  }
  if (a.String() == b.String()) return 0;
  return a.String() < b.String() ? 1 : -1;
}

// The better of the two (shortest-path search over compact lattices).
template <class WeightType, class IntType>
inline CompactLatticeWeightTpl<WeightType, IntType> Plus(
    const CompactLatticeWeightTpl<WeightType, IntType>& a,
    const CompactLatticeWeightTpl<WeightType, IntType>& b) {
  return Compare(a, b) >= 0 ? a : b;
}

// Costs add, strings concatenate; Zero absorbs.
template <class WeightType, class IntType>
inline CompactLatticeWeightTpl<WeightType, IntType> Times(
    const CompactLatticeWeightTpl<WeightType, IntType>& a,
    const CompactLatticeWeightTpl<WeightType, IntType>& b) {
  typedef CompactLatticeWeightTpl<WeightType, IntType> Weight;
  const WeightType w = Times(a.Weight(), b.Weight());
  if (w == WeightType::Zero()) return Weight::Zero();
  std::vector<IntType> s = a.String();
  s.insert(s.end(), b.String().begin(), b.String().end());
  return Weight(w, s);
}

template <class WeightType, class IntType>
inline bool ApproxEqual(const CompactLatticeWeightTpl<WeightType, IntType>& a,
                        const CompactLatticeWeightTpl<WeightType, IntType>& b,
                        float delta = kDelta) {
  return ApproxEqual(a.Weight(), b.Weight(), delta) && a.String() == b.String();
}

// Two costs and a count (the decoders' best paths: acoustic cost, graph or
// language-model cost, frame). Only stored and compared here.
template <class FloatType, class IntType>
class StatsWeightTpl {
 public:
  typedef StatsWeightTpl ReverseWeight;

  StatsWeightTpl() : value1_(), value2_(), value3_() {}
  StatsWeightTpl(FloatType value1, FloatType value2, IntType value3)
      : value1_(value1), value2_(value2), value3_(value3) {}

  FloatType Value1() const { return value1_; }
  FloatType Value2() const { return value2_; }
  IntType Value3() const { return value3_; }

  static const StatsWeightTpl Zero() {
    return StatsWeightTpl(std::numeric_limits<FloatType>::infinity(),
                          std::numeric_limits<FloatType>::infinity(), 0);
  }
  static const StatsWeightTpl One() { return StatsWeightTpl(0, 0, 0); }
  static const StatsWeightTpl NoWeight() {
    return StatsWeightTpl(std::numeric_limits<FloatType>::quiet_NaN(),
                          std::numeric_limits<FloatType>::quiet_NaN(), 0);
  }
  static const std::string& Type() {
    static const std::string* const type = new std::string("StatsWeight");
    return *type;
  }

  bool Member() const { return !std::isnan(value1_) && !std::isnan(value2_); }
  StatsWeightTpl Quantize(float delta = kDelta) const { return *this; }
  ReverseWeight Reverse() const { return *this; }
  static constexpr uint64_t Properties() { return 0; }

  std::istream& Read(std::istream& strm) {
    ReadType(strm, &value1_);
    ReadType(strm, &value2_);
    return ReadType(strm, &value3_);
  }
  std::ostream& Write(std::ostream& strm) const {
    WriteType(strm, value1_);
    WriteType(strm, value2_);
    return WriteType(strm, value3_);
  }
  size_t Hash() const {
    return (std::hash<FloatType>()(value1_) * 7853 +
            std::hash<FloatType>()(value2_)) *
               7853 +
           std::hash<IntType>()(value3_);
  }

 private:
  FloatType value1_;
  FloatType value2_;
  IntType value3_;
};

template <class FloatType, class IntType>
inline bool operator==(const StatsWeightTpl<FloatType, IntType>& a,
                       const StatsWeightTpl<FloatType, IntType>& b) {
  return a.Value1() == b.Value1() && a.Value2() == b.Value2() &&
         a.Value3() == b.Value3();
}

template <class FloatType, class IntType>
inline bool operator!=(const StatsWeightTpl<FloatType, IntType>& a,
                       const StatsWeightTpl<FloatType, IntType>& b) {
  return !(a == b);
}

typedef StatsWeightTpl<float, int> StatsWeight;
typedef ArcTpl<StatsWeight> StatsArc;

}  // namespace fst

namespace kaldi {

typedef fst::LatticeWeightTpl<float> LatticeWeight;
typedef fst::CompactLatticeWeightTpl<LatticeWeight, unsigned short>
    CompactLatticeWeight;
typedef fst::ArcTpl<LatticeWeight> LatticeArc;
typedef fst::ArcTpl<CompactLatticeWeight> CompactLatticeArc;
// Input label a transition id, output label a word (0 for none).
typedef fst::VectorFst<LatticeArc> Lattice;
// Word labels; each weight's string holds one transition id per frame.
typedef fst::VectorFst<CompactLatticeArc> CompactLattice;

}  // namespace kaldi

#endif  // ENGINE_FSTEXT_LATTICE_WEIGHT_H_
