// For the nnet3 tests only: builds a token-stream record item by item in
// text or binary mode, the way a training tool writes it, so that one test
// table runs in both modes.
#ifndef ENGINE_NNET3_RECORD_BUILDER_FOR_TEST_H_
#define ENGINE_NNET3_RECORD_BUILDER_FOR_TEST_H_

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace nnet3 {

class RecordBuilder {
 public:
  explicit RecordBuilder(bool binary) : binary_(binary) {}

  RecordBuilder& Token(const std::string& token) {
    WriteToken(os_, binary_, token);
    return *this;
  }
  RecordBuilder& Int(int32_t v) {
    WriteBasicType(os_, binary_, v);
    return *this;
  }
  RecordBuilder& Float(float v) {
    WriteBasicType(os_, binary_, v);
    return *this;
  }
  RecordBuilder& Double(double v) {
    WriteBasicType(os_, binary_, v);
    return *this;
  }
  RecordBuilder& Bool(bool v) {
    WriteBasicType(os_, binary_, v);
    return *this;
  }
  template <typename Real>
  RecordBuilder& Vec(const std::vector<Real>& values) {
    Vector<Real> v(static_cast<int32_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) v(i) = values[i];
    v.Write(os_, binary_);
    return *this;
  }
  template <typename Real>
  RecordBuilder& Mat(const MatrixBase<Real>& m) {
    m.Write(os_, binary_);
    return *this;
  }

  std::string str() const { return os_.str(); }

 private:
  bool binary_;
  std::ostringstream os_;
};

// Reads a component of type C from a record.
template <class C>
C ReadRecord(const std::string& record, bool binary) {
  C c;
  std::istringstream is(record);
  c.Read(is, binary);
  return c;
}

// What an object's Write puts out, in text or binary form.
template <class T>
std::string Written(const T& object, bool binary) {
  std::ostringstream os;
  object.Write(os, binary);
  return os.str();
}

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_RECORD_BUILDER_FOR_TEST_H_
