/*
 * Builds, copies, serializes and prints compiled network computations and the requests they
 * answer. A request lists input and output rows; a computation holds numbered tables (matrices,
 * sub-matrices, row maps) and a flat command list whose integer arguments are positions in those
 * tables, so entries are appended and never renumbered here. Records are written as tokens and
 * values that the matching Read expects in the same order. Printing first turns the sub-matrix and
 * row-index tables into strings, then renders each command by looking its arguments up in them.
 * The precomputed indexes are held by raw pointer, so copying, assignment and destruction handle
 * them separately from the other members.
 */
#include "engine/nnet3/nnet-computation.h"

#include <sstream>
#include <utility>

#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet-nnet.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {
namespace {

// Runs to the end instead of stopping at the first match, so a later entry replaces an earlier
// one: for the names a, b, a, looking up a gives 2. An empty list or an unknown name leaves the
// initial -1.
int32_t LastIndexOfName(const std::vector<IoSpecification>& specs,
                        const std::string& name) {
  int32_t found = -1;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].name == name) found = static_cast<int32_t>(i);
  }
  return found;
}

// The names of the command types in the order of their values.
const char* const kCommandTypeNames[] = {
    "kAllocMatrixUndefined", "kAllocMatrixZeroed", "kDeallocMatrix",
    "kAllocMatrixFromOther", "kAllocMatrixFromOtherZeroed", "kPropagate",
    "kStoreStats", "kBackprop", "kBackpropNoModelUpdate", "kMatrixCopy",
    "kMatrixAdd", "kCopyRows", "kAddRows", "kCopyRowsMulti",
    "kCopyToRowsMulti", "kAddRowsMulti", "kAddToRowsMulti", "kAddRowRanges",
    "kNoOperation", "kNoOperationMarker",
};
// Taken from the table so that the range checks in Command::Write and Command::Read follow it. The
// table and the enum must be extended together and in the same order, because a type's value is
// used directly as its position here; a type added to the enum alone would be rejected by both.
constexpr int32_t kNumCommandTypes =
    sizeof(kCommandTypeNames) / sizeof(kCommandTypeNames[0]);

// Line breaks are layout for text mode only; a binary record holds nothing but its tokens and
// values.
void NewlineInText(std::ostream& os, bool binary) {
  if (!binary) os << "\n";
}

}  // namespace

// The end is exclusive: t_start = -2 and t_end = 3 give five rows, t = -2, -1, 0, 1, 2. When t_end
// is not above t_start the list stays empty. has_deriv keeps its default of false, so a caller
// that needs derivatives sets it afterwards.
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

// Row order counts: the same indexes in another order make a different specification, since each
// position stands for a matrix row.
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
  // The name is written as a token, and tokens are delimited by white space, so a node name has to
  // be a non-empty word without spaces to survive the round trip.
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
  // Has to be read even though the value is not used afterwards, because it moves the stream on to
  // the <Indexes> token.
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

// Works in two steps: first whether anything is wanted (model derivatives or those of some input),
// then whether some output supplies one. An output that supplies a derivative nobody wants
// therefore still gives false.
bool ComputationRequest::NeedDerivatives() const {
  bool need = need_model_derivative;
  for (const IoSpecification& input : inputs) need = need || input.has_deriv;
  if (!need) return false;
  for (const IoSpecification& output : outputs) {
    if (output.has_deriv) return true;
  }
  KALDI_ERR << "You requested model derivatives or input derivatives, but "
               "provide no derivatives at the output.";
  // KALDI_ERR throws, so control does not get here; the return only completes the function for the
  // compiler.
  return false;
}

// The vectors are compared position by position, so two requests that list the same inputs in a
// different order are unequal.
bool ComputationRequest::operator==(const ComputationRequest& other) const {
  return inputs == other.inputs && outputs == other.outputs &&
         need_model_derivative == other.need_model_derivative &&
         store_component_stats == other.store_component_stats;
}

void ComputationRequest::Print(std::ostream& os) const {
  os << " # Computation request:\n";
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The number printed is the position in the vector, the same one that IndexForInput returns
    // for a name that occurs once.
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

// ---- NnetComputation records ----

void NnetComputation::MatrixInfo::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<MatrixInfo>");
  NewlineInText(os, binary);
  WriteToken(os, binary, "<NumRows>");
  WriteBasicType(os, binary, num_rows);
  WriteToken(os, binary, "<NumCols>");
  WriteBasicType(os, binary, num_cols);
  NewlineInText(os, binary);
  WriteToken(os, binary, "</MatrixInfo>");
  NewlineInText(os, binary);
}

// Leaves stride_type as it was, since the record does not carry it: a default-constructed object
// ends up with kDefaultStride whatever the stride of the matrix that was written.
void NnetComputation::MatrixInfo::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "<MatrixInfo>");
  ExpectToken(is, binary, "<NumRows>");
  ReadBasicType(is, binary, &num_rows);
  ExpectToken(is, binary, "<NumCols>");
  ReadBasicType(is, binary, &num_cols);
  ExpectToken(is, binary, "</MatrixInfo>");
}

void NnetComputation::MatrixDebugInfo::Swap(MatrixDebugInfo* other) {
  std::swap(is_deriv, other->is_deriv);
  cindexes.swap(other->cindexes);
}

void NnetComputation::MatrixDebugInfo::Write(std::ostream& os,
                                             bool binary) const {
  WriteToken(os, binary, "<MatrixDebugInfo>");
  NewlineInText(os, binary);
  WriteToken(os, binary, "<IsDeriv>");
  WriteBasicType(os, binary, is_deriv);
  NewlineInText(os, binary);
  WriteToken(os, binary, "<Cindexes>");
  WriteCindexVector(os, binary, cindexes);
  NewlineInText(os, binary);
  WriteToken(os, binary, "</MatrixDebugInfo>");
  NewlineInText(os, binary);
}

void NnetComputation::MatrixDebugInfo::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "<MatrixDebugInfo>");
  ExpectToken(is, binary, "<IsDeriv>");
  ReadBasicType(is, binary, &is_deriv);
  ExpectToken(is, binary, "<Cindexes>");
  ReadCindexVector(is, binary, &cindexes);
  ExpectToken(is, binary, "</MatrixDebugInfo>");
}

bool NnetComputation::SubMatrixInfo::operator==(
    const SubMatrixInfo& other) const {
  return matrix_index == other.matrix_index &&
         row_offset == other.row_offset && num_rows == other.num_rows &&
         col_offset == other.col_offset && num_cols == other.num_cols;
}

void NnetComputation::SubMatrixInfo::Write(std::ostream& os,
                                           bool binary) const {
  WriteToken(os, binary, "<SubMatrixInfo>");
  NewlineInText(os, binary);
  WriteToken(os, binary, "<MatrixIndex>");
  WriteBasicType(os, binary, matrix_index);
  WriteToken(os, binary, "<RowOffset>");
  WriteBasicType(os, binary, row_offset);
  WriteToken(os, binary, "<NumRows>");
  WriteBasicType(os, binary, num_rows);
  WriteToken(os, binary, "<ColOffset>");
  WriteBasicType(os, binary, col_offset);
  WriteToken(os, binary, "<NumCols>");
  WriteBasicType(os, binary, num_cols);
  NewlineInText(os, binary);
  WriteToken(os, binary, "</SubMatrixInfo>");
  NewlineInText(os, binary);
}

// The rectangle is taken as it stands. Its matrix is not at hand here, so neither the matrix index
// nor the offsets and counts are compared with any matrix size.
void NnetComputation::SubMatrixInfo::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "<SubMatrixInfo>");
  ExpectToken(is, binary, "<MatrixIndex>");
  ReadBasicType(is, binary, &matrix_index);
  ExpectToken(is, binary, "<RowOffset>");
  ReadBasicType(is, binary, &row_offset);
  ExpectToken(is, binary, "<NumRows>");
  ReadBasicType(is, binary, &num_rows);
  ExpectToken(is, binary, "<ColOffset>");
  ReadBasicType(is, binary, &col_offset);
  ExpectToken(is, binary, "<NumCols>");
  ReadBasicType(is, binary, &num_cols);
  ExpectToken(is, binary, "</SubMatrixInfo>");
}

void NnetComputation::Command::Write(std::ostream& os, bool binary) const {
  const int32_t type = static_cast<int32_t>(command_type);
  // Checked before the first token goes out, so a bad type leaves no half-written record, and
  // before the value is used as a position in the name table.
  if (type < 0 || type >= kNumCommandTypes) {
    KALDI_ERR << "Un-handled command type.";
  }
  WriteToken(os, binary, "<Command>");
  WriteToken(os, binary, "<CommandType>");
  if (binary) {
    WriteBasicType(os, binary, type);
  } else {
    // The name ends with a newline and not a space because Read takes the whole rest of the line
    // as the name; anything else on that line would become part of it and match no entry.
    os << kCommandTypeNames[type] << "\n";
  }
  // All six arguments are written for every type, with -1 where one is unused, so each record has
  // the same shape and Read needs no knowledge of which arguments a type takes. The order must
  // match that of the tokens below.
  const int32_t args[] = {arg1, arg2, arg3, arg4, arg5, arg6};
  const char* const tokens[] = {"<Arg1>", "<Arg2>", "<Arg3>",
                                "<Arg4>", "<Arg5>", "<Arg6>"};
  for (int i = 0; i < 6; ++i) {
    WriteToken(os, binary, tokens[i]);
    WriteBasicType(os, binary, args[i]);
  }
  WriteToken(os, binary, "</Command>");
}

void NnetComputation::Command::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "<Command>");
  ExpectToken(is, binary, "<CommandType>");
  // Starts out of range so that a text name found nowhere in the table ends in the same error as a
  // bad binary number.
  int32_t type = -1;
  if (binary) {
    ReadBasicType(is, binary, &type);
  } else {
    std::string name;
    std::getline(is, name);
    // The position of the matching name becomes the type. Text records thus depend on the spelling
    // of the names, while binary records depend on the numeric values; changing either one breaks
    // reading of records stored in that form.
    for (int32_t i = 0; i < kNumCommandTypes; ++i) {
      if (name == kCommandTypeNames[i]) type = i;
    }
  }
  if (type < 0 || type >= kNumCommandTypes) {
    KALDI_ERR << "Un-handled command type.";
  }
  command_type = static_cast<CommandType>(type);
  // Pointers to the members, in the same order as the tokens, let one loop fill all six; Write
  // pairs them the same way.
  int32_t* const args[] = {&arg1, &arg2, &arg3, &arg4, &arg5, &arg6};
  const char* const tokens[] = {"<Arg1>", "<Arg2>", "<Arg3>",
                                "<Arg4>", "<Arg5>", "<Arg6>"};
  for (int i = 0; i < 6; ++i) {
    ExpectToken(is, binary, tokens[i]);
    ReadBasicType(is, binary, args[i]);
  }
  ExpectToken(is, binary, "</Command>");
}

// ---- NnetComputation ----

NnetComputation::NnetComputation(const NnetComputation& other)
    : matrices(other.matrices),
      matrix_debug_info(other.matrix_debug_info),
      submatrices(other.submatrices),
      indexes(other.indexes),
      indexes_multi(other.indexes_multi),
      indexes_ranges(other.indexes_ranges),
      input_output_info(other.input_output_info),
      commands(other.commands),
      cache_layout(other.cache_layout),
      need_model_derivative(other.need_model_derivative),
      indexes_cuda(other.indexes_cuda),
      indexes_ranges_cuda(other.indexes_ranges_cuda) {
  CopyPrecomputedIndexes(other);
}

NnetComputation& NnetComputation::operator=(const NnetComputation& other) {
  // Needed for correctness and not just speed: on self-assignment the deletion below would empty
  // the very list that is to be copied from.
  if (this == &other) return *this;
  matrices = other.matrices;
  matrix_debug_info = other.matrix_debug_info;
  submatrices = other.submatrices;
  // Deletion comes first because CopyPrecomputedIndexes appends. Without it the old entries would
  // stay in front, and every argument that refers to an entry by position would pick the wrong
  // one.
  DeletePrecomputedIndexes();
  CopyPrecomputedIndexes(other);
  indexes = other.indexes;
  indexes_multi = other.indexes_multi;
  indexes_ranges = other.indexes_ranges;
  input_output_info = other.input_output_info;
  commands = other.commands;
  cache_layout = other.cache_layout;
  need_model_derivative = other.need_model_derivative;
  indexes_cuda = other.indexes_cuda;
  indexes_ranges_cuda = other.indexes_ranges_cuda;
  return *this;
}

NnetComputation::~NnetComputation() { DeletePrecomputedIndexes(); }

// Null entries, such as the placeholder at 0, are harmless since deleting null does nothing.
// Clearing the vector afterwards leaves no dangling pointers, so the list can be refilled, as
// operator= does.
void NnetComputation::DeletePrecomputedIndexes() {
  for (ComponentPrecomputedIndexes* p : component_precomputed_indexes) {
    delete p;
  }
  component_precomputed_indexes.clear();
}

// Appends, so the list must be empty on entry. A null entry is copied as null and not skipped,
// which keeps every position the same; the copied kPropagate and kBackprop commands refer to these
// entries by number.
void NnetComputation::CopyPrecomputedIndexes(const NnetComputation& other) {
  component_precomputed_indexes.reserve(
      other.component_precomputed_indexes.size());
  for (const ComponentPrecomputedIndexes* p :
       other.component_precomputed_indexes) {
    component_precomputed_indexes.push_back(p == nullptr ? nullptr
                                                         : p->Copy());
  }
}

// The returned number is that of the sub-matrix, which differs from the matrix number once
// NewSubMatrix has been used. On an empty computation the first call returns 1 for matrix 1; after
// one NewSubMatrix call the next NewMatrix creates matrix 2 but returns 3. Allocation commands
// take the matrix number, found in submatrices[result].matrix_index.
int32_t NnetComputation::NewMatrix(int32_t num_rows, int32_t num_cols,
                                   MatrixStrideType stride_type) {
  // Both placeholders are added together, so that number 0 keeps meaning none in either table and
  // the first real entry gets number 1.
  if (matrices.empty()) {
    matrices.emplace_back(0, 0, kDefaultStride);
    submatrices.emplace_back(0, 0, 0, 0, 0);
  }
  const int32_t matrix_index = static_cast<int32_t>(matrices.size());
  matrices.emplace_back(num_rows, num_cols, stride_type);
  // An empty vector means that no debug information is kept, and it must stay empty. Otherwise it
  // has one entry per matrix, placeholder included, and has to grow in step because printing looks
  // it up by matrix number.
  if (!matrix_debug_info.empty()) matrix_debug_info.emplace_back();
  const int32_t submatrix_index = static_cast<int32_t>(submatrices.size());
  submatrices.emplace_back(matrix_index, 0, num_rows, 0, num_cols);
  return submatrix_index;
}

int32_t NnetComputation::NewSubMatrix(int32_t base_submatrix,
                                      int32_t row_offset, int32_t num_rows,
                                      int32_t col_offset, int32_t num_cols) {
  // Copied and not referenced: emplace_back below may move the vector's storage, which would leave
  // a reference into it dangling.
  const SubMatrixInfo base = submatrices[base_submatrix];
  // With a base that covers rows 10 to 19 of its matrix, row_offset = 4 and num_rows = -1 give 10
  // - 4 = 6 rows. The new entry starts at 10 + 4 = 14 and so covers rows 14 to 19. Offsets are
  // added up here, so a sub-matrix always refers to the matrix itself and never to another
  // sub-matrix.
  if (num_rows == -1) num_rows = base.num_rows - row_offset;
  if (num_cols == -1) num_cols = base.num_cols - col_offset;
  const int32_t submatrix_index = static_cast<int32_t>(submatrices.size());
  submatrices.emplace_back(base.matrix_index, base.row_offset + row_offset,
                           num_rows, base.col_offset + col_offset, num_cols);
  return submatrix_index;
}

// The placeholder counts as whole too, since its zero counts equal those of the 0 x 0 matrix;
// callers that treat it differently have to test for 0 themselves.
bool NnetComputation::IsWholeMatrix(int32_t submatrix_index) const {
  const SubMatrixInfo& s = submatrices[submatrix_index];
  const MatrixInfo& m = matrices[s.matrix_index];
  return s.row_offset == 0 && s.col_offset == 0 &&
         s.num_rows == m.num_rows && s.num_cols == m.num_cols;
}

// The arrays are a snapshot: after a change to indexes or indexes_ranges this has to be called
// again for them to agree.
void NnetComputation::ComputeCudaIndexes() {
  indexes_cuda.resize(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) {
    indexes_cuda[i].CopyFromVec(indexes[i]);
  }
  indexes_ranges_cuda.resize(indexes_ranges.size());
  std::vector<Int32Pair> pairs;
  for (size_t i = 0; i < indexes_ranges.size(); ++i) {
    // The buffer is reused for every list and resized to the exact length, so no pairs are left
    // over from a longer list before it. The fields are copied one at a time because Int32Pair is
    // a different type from the std::pair in the source.
    pairs.resize(indexes_ranges[i].size());
    for (size_t j = 0; j < pairs.size(); ++j) {
      pairs[j].first = indexes_ranges[i][j].first;
      pairs[j].second = indexes_ranges[i][j].second;
    }
    indexes_ranges_cuda[i].CopyFromVec(pairs);
  }
}

// ---- Printing ----

namespace {

// One string per entry of computation.indexes: [0:9, -1x3].
void GetIndexesStrings(const NnetComputation& computation,
                       std::vector<std::string>* indexes_strings) {
  indexes_strings->resize(computation.indexes.size());
  for (size_t i = 0; i < computation.indexes.size(); ++i) {
    std::ostringstream os;
    PrintIntegerVector(os, computation.indexes[i]);
    (*indexes_strings)[i] = os.str();
  }
}

// One string per entry of computation.indexes_multi: [m1(0,:),NULL,m2(3,0:4)].
// A row beyond its sub-matrix or matrix warns and is printed all the same.
void GetIndexesMultiStrings(const NnetComputation& computation,
                            std::vector<std::string>* indexes_multi_strings) {
  indexes_multi_strings->resize(computation.indexes_multi.size());
  for (size_t i = 0; i < computation.indexes_multi.size(); ++i) {
    std::ostringstream os;
    os << "[";
    const auto& pairs = computation.indexes_multi[i];
    for (size_t j = 0; j < pairs.size(); ++j) {
      if (j > 0) os << ",";
      const int32_t s = pairs[j].first, r = pairs[j].second;
      // Has to be tested before the lookup below, where -1 would be used as a position in
      // submatrices.
      if (s == -1) {
        os << "NULL";
        continue;
      }
      const NnetComputation::SubMatrixInfo& sub = computation.submatrices[s];
      const NnetComputation::MatrixInfo& mat =
          computation.matrices[sub.matrix_index];
      const int32_t last_row = sub.row_offset + sub.num_rows - 1;
      const int32_t last_col = sub.col_offset + sub.num_cols - 1;
      // The row is relative to the sub-matrix, and both limits matter. For a sub-matrix of 4 rows
      // at offset 8 in a matrix of 10 rows, row 2 passes the first test (2 < 4) but lands on
      // matrix row 10 and fails the second.
      if (r >= sub.num_rows || r + sub.row_offset >= mat.num_rows) {
        KALDI_WARN << "Invalid indexes in indexes-multi[" << i
                   << ": submatrix " << s << " = m" << sub.matrix_index << "("
                   << sub.row_offset << ":" << last_row << ","
                   << sub.col_offset << ":" << last_col << ") has "
                   << sub.num_rows << " rows, but you access row " << r;
      }
      // Printed as a row of the underlying matrix: row 3 of a sub-matrix that starts at row 5
      // appears as 8. The columns are shortened to a colon when the sub-matrix spans the full
      // width.
      os << "m" << sub.matrix_index << "(" << (r + sub.row_offset);
      if (sub.col_offset == 0 && sub.num_cols == mat.num_cols) {
        os << ",:)";
      } else {
        os << "," << sub.col_offset << ":" << last_col << ")";
      }
    }
    os << "]";
    (*indexes_multi_strings)[i] = os.str();
  }
}

// The matrix sizes, the input and output nodes and, with debug information,
// the cindexes of every matrix.
void PrintComputationHeader(std::ostream& os,
                            const NnetComputation& computation,
                            const Nnet& nnet) {
  os << "matrix ";
  for (size_t i = 1; i < computation.matrices.size(); ++i) {
    if (i > 1) os << ", ";
    os << "m" << i << "(" << computation.matrices[i].num_rows << ", "
       << computation.matrices[i].num_cols << ")";
  }
  os << "\n";
  // The map is unordered, so the order of these lines is not fixed and may differ between two
  // computations with equal contents.
  for (const auto& entry : computation.input_output_info) {
    const std::string& name = nnet.GetNodeName(entry.first);
    os << name << ".value -> m" << entry.second.first << "\n";
    // A derivative matrix of 0 is the placeholder and means that the node has none, so no line is
    // printed for it.
    if (entry.second.second != 0) {
      os << name << ".deriv -> m" << entry.second.second << "\n";
    }
  }
  if (computation.matrix_debug_info.empty()) return;
  os << "# The following show how matrices correspond to network-nodes and\n"
     << "# cindex-ids.  Format is: matrix = <node-id>.[value|deriv][ "
        "<list-of-cindex-ids> ]\n"
     << "# where a cindex-id is written as (n,t[,x]) but ranges of t values "
        "are compressed\n"
     << "# so we write (n, tfirst:tlast).\n";
  // Relies on matrix_debug_info being as long as matrices; both are indexed by the same matrix
  // number, starting after the placeholder.
  for (size_t j = 1; j < computation.matrices.size(); ++j) {
    const NnetComputation::MatrixDebugInfo& info =
        computation.matrix_debug_info[j];
    os << "m" << j << " == " << (info.is_deriv ? "deriv: " : "value: ");
    PrintCindexes(os, info.cindexes, nnet.GetNodeNames());
    os << "\n";
  }
}

// "precomputed_indexes[k], " or, for entry 0, "NULL, ".
void PrintPrecomputed(std::ostream& os, int32_t entry) {
  if (entry == 0) {
    os << "NULL, ";
  } else {
    os << "precomputed_indexes[" << entry << "], ";
  }
}

// One command line, "c<index>: " and the command's text, with its newline.
void PrintCommand(std::ostream& os, const Nnet& nnet,
                  const NnetComputation& computation, int32_t command_index,
                  const std::vector<std::string>& submatrix_strings,
                  const std::vector<std::string>& indexes_strings,
                  const std::vector<std::string>& indexes_multi_strings) {
  // Arguments are used as table positions without a check, so those that a type uses must be
  // valid. The allocation commands number matrices, while the commands on data number sub-matrices
  // and go through submatrix_strings.
  const NnetComputation::Command& c = computation.commands[command_index];
  os << "c" << command_index << ": ";
  // Takes a matrix number, not a sub-matrix number. The separator is the caller's because the two
  // styles differ: a 10 by 40 matrix reads "10,40" in an allocation and "10 x 40" in a swap.
  auto rows_cols = [&](int32_t m, const char* between) {
    std::ostringstream s;
    s << computation.matrices[m].num_rows << between
      << computation.matrices[m].num_cols;
    return s.str();
  };
  switch (c.command_type) {
    case kAllocMatrixUndefined:
      os << "m" << c.arg1 << " = undefined(" << rows_cols(c.arg1, ",")
         << ")\n";
      break;
    case kAllocMatrixZeroed:
      os << "m" << c.arg1 << " = zeros(" << rows_cols(c.arg1, ",") << ")\n";
      break;
    case kDeallocMatrix:
      os << "m" << c.arg1 << " = []\n";
      break;
    case kAllocMatrixFromOther:
      os << "m" << c.arg1 << ".swap(m" << c.arg2 << ") [dim = "
         << rows_cols(c.arg1, " x ") << "]\n";
      break;
    case kAllocMatrixFromOtherZeroed:
      os << "m" << c.arg1 << ".swap(m" << c.arg2 << ") [dim = "
         << rows_cols(c.arg1, " x ") << "]; m" << c.arg1 << ".zero();\n";
      break;
    case kPropagate:
      os << nnet.GetComponentName(c.arg1) << ".Propagate(";
      PrintPrecomputed(os, c.arg2);
      os << submatrix_strings[c.arg3] << ", &" << submatrix_strings[c.arg4]
         << ")\n";
      break;
    case kStoreStats:
      os << nnet.GetComponentName(c.arg1) << ".StoreStats("
         << submatrix_strings[c.arg2] << ")\n";
      break;
    case kBackprop:
    case kBackpropNoModelUpdate:
      os << nnet.GetComponentName(c.arg1) << ".Backprop(";
      PrintPrecomputed(os, c.arg2);
      os << submatrix_strings[c.arg3] << ", " << submatrix_strings[c.arg4]
         << ", " << submatrix_strings[c.arg5] << ", ";
      // The component is shown as receiving a model update only if the computation as a whole
      // wants model derivatives and this command is plain kBackprop; in every other case the text
      // says NULL.
      if (computation.need_model_derivative && c.command_type == kBackprop) {
        os << "[component-pointer], ";
      } else {
        os << "NULL, ";
      }
      // Tested separately because the string of sub-matrix 0 is "[]", whereas an input derivative
      // that is not wanted should read as a null pointer.
      if (c.arg6 == 0) {
        os << "NULL";
      } else {
        os << "&" << submatrix_strings[c.arg6];
      }
      os << ")\n";
      break;
    case kMatrixCopy:
      os << submatrix_strings[c.arg1] << " = " << submatrix_strings[c.arg2]
         << "\n";
      break;
    case kMatrixAdd:
      os << submatrix_strings[c.arg1] << " += " << submatrix_strings[c.arg2]
         << "\n";
      break;
    case kCopyRows:
    case kAddRows:
      // The row map follows the source without a separator, so it reads like a subscript:
      // m1.CopyRows(m2[0:9]).
      os << submatrix_strings[c.arg1] << "."
         << (c.command_type == kCopyRows ? "CopyRows" : "AddRows") << "("
         << submatrix_strings[c.arg2] << indexes_strings[c.arg3] << ")\n";
      break;
    case kCopyRowsMulti:
    case kCopyToRowsMulti:
    case kAddRowsMulti:
    case kAddToRowsMulti: {
      const char* name = c.command_type == kCopyRowsMulti     ? "CopyRowsMulti"
                         : c.command_type == kCopyToRowsMulti ? "CopyToRowsMulti"
                         : c.command_type == kAddRowsMulti    ? "AddRowsMulti"
                                                              : "AddToRowsMulti";
      os << submatrix_strings[c.arg1] << "." << name << "("
         << indexes_multi_strings[c.arg2] << ")\n";
      break;
    }
    case kAddRowRanges: {
      os << submatrix_strings[c.arg1] << ".AddRowRanges("
         << submatrix_strings[c.arg2] << ", [";
      const auto& ranges = computation.indexes_ranges[c.arg3];
      for (size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) os << ",";
        // Stored ranges exclude their end but the text includes it, in line with the sub-matrix
        // strings: the pair (3, 7) is printed as 3:6.
        os << ranges[i].first << ":" << (ranges[i].second - 1);
      }
      os << "])\n";
      break;
    }
    case kNoOperation:
      os << "[no-op]\n";
      break;
    case kNoOperationMarker:
      // The command prefix is already out by now, so the heading appears behind the command's
      // number, as in "c12: # begin backward commands".
      os << "# begin backward commands\n";
      break;
    default:
      KALDI_ERR << "Un-handled command type.";
  }
}

}  // namespace

void NnetComputation::GetSubmatrixStrings(
    const Nnet& nnet, std::vector<std::string>* submat_strings) const {
  submat_strings->resize(submatrices.size());
  // The placeholder gets its own text because IsWholeMatrix is true for it and the loop would
  // print "m0". The size test covers a computation without any entries.
  if (!submatrices.empty()) (*submat_strings)[0] = "[]";
  for (size_t i = 1; i < submatrices.size(); ++i) {
    const SubMatrixInfo& s = submatrices[i];
    std::ostringstream os;
    os << "m" << s.matrix_index;
    if (!IsWholeMatrix(static_cast<int32_t>(i))) {
      // Last row and column are inclusive: column offset 40 with 40 columns prints 40:79.
      os << "(" << s.row_offset << ":" << (s.row_offset + s.num_rows - 1)
         << ", " << s.col_offset << ":" << (s.col_offset + s.num_cols - 1)
         << ")";
    }
    (*submat_strings)[i] = os.str();
  }
}

void NnetComputation::GetCommandStrings(
    const Nnet& nnet, std::string* preamble,
    std::vector<std::string>* command_strings) const {
  std::vector<std::string> submatrix_strings, indexes_strings,
      indexes_multi_strings;
  GetSubmatrixStrings(nnet, &submatrix_strings);
  GetIndexesStrings(*this, &indexes_strings);
  GetIndexesMultiStrings(*this, &indexes_multi_strings);
  if (preamble != nullptr) {
    std::ostringstream os;
    PrintComputationHeader(os, *this, nnet);
    *preamble = os.str();
  }
  // The preamble is complete at this point, so a caller that wants only the header can pass null
  // for the strings.
  if (command_strings == nullptr) return;
  command_strings->resize(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    std::ostringstream os;
    PrintCommand(os, nnet, *this, static_cast<int32_t>(i), submatrix_strings,
                 indexes_strings, indexes_multi_strings);
    std::string line = os.str();
    // PrintCommand ends each line with a newline, which is dropped here so that callers can lay
    // out the strings themselves.
    if (!line.empty()) line.pop_back();
    (*command_strings)[i] = line;
  }
}

void NnetComputation::Print(std::ostream& os, const Nnet& nnet) const {
  // The tables are rendered once and shared by all commands, since many commands may refer to the
  // same entry. It also means that warnings about bad indexes_multi rows come before any output
  // and once per faulty entry, not once per command that uses it.
  std::vector<std::string> submatrix_strings, indexes_strings,
      indexes_multi_strings;
  GetSubmatrixStrings(nnet, &submatrix_strings);
  GetIndexesStrings(*this, &indexes_strings);
  GetIndexesMultiStrings(*this, &indexes_multi_strings);
  PrintComputationHeader(os, *this, nnet);
  // Only the forward heading is printed here, and it is not part of the preamble from
  // GetCommandStrings. The backward heading comes from the kNoOperationMarker command, wherever
  // that stands in the list.
  os << "# begin forward commands\n";
  for (size_t i = 0; i < commands.size(); ++i) {
    PrintCommand(os, nnet, *this, static_cast<int32_t>(i), submatrix_strings,
                 indexes_strings, indexes_multi_strings);
  }
}

}  // namespace nnet3
}  // namespace kaldi
