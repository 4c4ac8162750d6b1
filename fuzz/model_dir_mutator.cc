// The mutation driver of the model-directory harness: for every file of the
// chosen model kinds and their parameter file, `count` mutants of the
// kind's own file, each a small change drawn from the seed (a graph's arc
// label, weight, target or final weight, an input label made 0, a weight
// made negative, an input-epsilon self-loop; an option of an option file set
// to one of its edge values; a number, name or line of a text file; a
// number of a token file; a character of a name; a byte or a bit; in the
// parameter file, a field set to one of its edge values, a path naming
// another file of the directory or none, a list of files made longer or
// shorter, or a change of its text), loaded and decoded in a child as the
// harness does. Prints one tab-separated line per mutant (kind, file,
// index, change, outcome, stage, where it ended) and writes each mutant
// that ends, aborts or hangs the process to <out>/<kind>/ in the harness's
// input form, with its log beside it (.log).
//
//   model_dir_mutator --out=DIR [--kinds=hclg,clg,nimra,rnnt,nnet1]
//       [--files=NAME,...] [--count=N] [--seed=S] [--shard=I/N]
//       [--seconds=T] [--memory-mb=M]
//
// Mutant i of a file is the same for the same seed, so a shard (every N-th
// mutant from the I-th) can run beside the others.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>

#include "base/openfst.h"
#include "base/string_util.h"
#include "engine/fstext/fst_io.h"
#include "engine/online/recognizer_params.pb.h"
#include "fuzz/model_dir.h"

namespace zelvar {
namespace fuzz {
namespace {

using Rng = std::mt19937_64;

size_t Pick(Rng* rng, size_t n) {
  return std::uniform_int_distribution<size_t>(0, n - 1)(*rng);
}

template <typename T>
const T& PickOf(Rng* rng, const std::vector<T>& values) {
  return values[Pick(rng, values.size())];
}

float InterestingFloat(Rng* rng, float original) {
  const std::vector<float> values = {
      std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e30f, -1e30f, 1e-40f, 3.4e38f,
      -original, original * 1000.0f, original + 1.0f};
  return PickOf(rng, values);
}

int64_t InterestingInt(Rng* rng, int64_t original) {
  const std::vector<int64_t> values = {
      0, 1, -1, 2, 3, 7, 13, 255, 256, 65535, 65536, 1 << 20,
      std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
      original + 1, original - 1, original * 2, -original};
  return PickOf(rng, values);
}

std::string Describe(const char* what, size_t at, const std::string& value) {
  return std::string(what) + "@" + std::to_string(at) + "=" + value;
}

// ---- Bytes. ----

// Replaces the four bytes at `p` of `bytes` by an interesting int32 or
// float (little-endian) near or far from the value they hold.
std::string PutNumber(size_t p, const std::string& prefix, Rng* rng,
                      std::string* bytes) {
  if (Pick(rng, 2) == 0) {
    int32_t old = 0;
    std::memcpy(&old, bytes->data() + p, 4);
    const int32_t v = static_cast<int32_t>(InterestingInt(rng, old));
    std::memcpy(&(*bytes)[p], &v, 4);
    return Describe((prefix + "int32").c_str(), p, std::to_string(v));
  }
  float old = 0;
  std::memcpy(&old, bytes->data() + p, 4);
  const float v = InterestingFloat(rng, old);
  std::memcpy(&(*bytes)[p], &v, 4);
  return Describe((prefix + "float32").c_str(), p, std::to_string(v));
}

std::string MutateByte(const std::string& in, Rng* rng, std::string* bytes) {
  *bytes = in;
  if (in.empty()) {
    *bytes = "x";
    return "insert";
  }
  const size_t at = Pick(rng, in.size());
  switch (Pick(rng, 4)) {
    case 0: {
      const int bit = static_cast<int>(Pick(rng, 8));
      (*bytes)[at] = static_cast<char>((*bytes)[at] ^ (1 << bit));
      return Describe("bit", at, std::to_string(bit));
    }
    case 1: {
      const std::vector<int> values = {0, 1, 0x7f, 0x80, 0xff, '0', '9', ' '};
      const int v = PickOf(rng, values);
      (*bytes)[at] = static_cast<char>(v);
      return Describe("byte", at, std::to_string(v));
    }
    case 2:
      bytes->erase(at, 1);
      return Describe("delete", at, "1");
    default:
      // Four bytes as a little-endian number.
      if (in.size() < 4) return MutateByte(in, rng, bytes);
      return PutNumber(Pick(rng, in.size() - 3), "", rng, bytes);
  }
}

// A number of a binary token file: the reader's basic types are a size byte
// (4) then the four bytes of an int32 or a float.
std::string MutateTokenNumber(const std::string& in, Rng* rng,
                              std::string* bytes) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i + 5 <= in.size(); ++i) {
    if (in[i] == 4) sizes.push_back(i + 1);
  }
  if (sizes.empty()) return MutateByte(in, rng, bytes);
  *bytes = in;
  return PutNumber(PickOf(rng, sizes), "token-", rng, bytes);
}

// A character of a name: a run of three or more letters, digits, '_', '/',
// '-', '.', '<' or '>' (node and constant names, tokens).
std::string MutateName(const std::string& in, Rng* rng, std::string* bytes) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t start = 0;
  const auto named = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
           c == '/' || c == '-' || c == '.' || c == '<' || c == '>';
  };
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && named(in[i])) continue;
    if (i - start >= 3) runs.emplace_back(start, i - start);
    start = i + 1;
  }
  if (runs.empty()) return MutateByte(in, rng, bytes);
  *bytes = in;
  const auto run = PickOf(rng, runs);
  const size_t at = run.first + Pick(rng, run.second);
  const char c = "abcxyz_0/:"[Pick(rng, 10)];
  (*bytes)[at] = c;
  return Describe("name", at, std::string(1, c));
}

// ---- Graphs. ----

// The edits that make a search follow arcs without reading input, or
// prefer them without end: the arc's input label made 0, its weight made
// negative, or the arc made an input-epsilon self-loop of state `s`.
std::string EpsilonEdit(int edit, int s, Rng* rng, fst::StdArc* a) {
  const float cost = std::abs(a->weight.Value());
  const float negative =
      -(std::isfinite(cost) ? cost : 1.0f) - (Pick(rng, 2) == 0 ? 0.5f : 5.0f);
  switch (edit) {
    case 0:
      a->ilabel = 0;
      return "ilabel=0";
    case 1:
      a->weight = negative;
      return "weight=" + std::to_string(negative);
    default:
      a->ilabel = 0;
      a->nextstate = s;
      if (Pick(rng, 2) == 0) a->weight = negative;
      return "epsilon-self-loop weight=" + std::to_string(a->weight.Value());
  }
}

std::string MutateFst(const std::string& in, Rng* rng, std::string* bytes) {
  std::istringstream strm(in);
  std::unique_ptr<fst::StdFst> read =
      ReadFst<fst::StdArc>(strm, fst::FstReadOptions("graph"));
  if (read == nullptr) return MutateByte(in, rng, bytes);
  const std::string type = read->Type();
  fst::StdVectorFst graph(*read);
  if (graph.NumStates() == 0) return MutateByte(in, rng, bytes);
  const int states = graph.NumStates();
  const int s = static_cast<int>(Pick(rng, states));
  const int arcs = static_cast<int>(graph.NumArcs(s));
  std::string what;
  const int kind = static_cast<int>(Pick(rng, 11));
  if (arcs > 0 && kind >= 8) {
    fst::MutableArcIterator<fst::StdVectorFst> arc(&graph, s);
    arc.Seek(Pick(rng, arcs));
    fst::StdArc a = arc.Value();
    what = EpsilonEdit(kind - 8, s, rng, &a);
    arc.SetValue(a);
  } else if (arcs > 0 && kind <= 4) {
    fst::MutableArcIterator<fst::StdVectorFst> arc(&graph, s);
    arc.Seek(Pick(rng, arcs));
    fst::StdArc a = arc.Value();
    switch (kind) {
      case 0:
        a.ilabel = static_cast<int>(InterestingInt(rng, a.ilabel));
        what = "ilabel=" + std::to_string(a.ilabel);
        break;
      case 1:
        a.olabel = static_cast<int>(InterestingInt(rng, a.olabel));
        what = "olabel=" + std::to_string(a.olabel);
        break;
      case 2:
      case 3:
        a.weight = InterestingFloat(rng, a.weight.Value());
        what = "weight=" + std::to_string(a.weight.Value());
        break;
      default:
        a.nextstate = Pick(rng, 3) == 0 ? states : static_cast<int>(Pick(rng, states));
        what = "nextstate=" + std::to_string(a.nextstate);
    }
    arc.SetValue(a);
  } else if (kind == 5 || arcs == 0) {
    const float w = Pick(rng, 4) == 0
                        ? std::numeric_limits<float>::infinity()
                        : InterestingFloat(rng, graph.Final(s).Value());
    graph.SetFinal(s, w);
    what = "final=" + std::to_string(w);
  } else if (kind == 6) {
    const int start = Pick(rng, 4) == 0 ? states : static_cast<int>(Pick(rng, states));
    graph.SetStart(start);
    what = "start=" + std::to_string(start);
  } else {
    graph.DeleteArcs(s, 1);
    what = "delete-arc";
  }
  // Written in the file's own form (16-bit labels); a label that form
  // cannot hold gives a byte change instead.
  std::unique_ptr<fst::StdFst> out;
  if (type != "vector") out.reset(fst::Convert(graph, type));
  std::ostringstream os;
  const fst::FstWriteOptions options("graph");
  if (!WriteFst<fst::StdArc>(out != nullptr ? *out : graph, os, options)) {
    return MutateByte(in, rng, bytes);
  }
  *bytes = os.str();
  return "fst-" + std::to_string(s) + ":" + what;
}

// ---- Text. ----

bool IsNumber(const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

std::string MutateText(const std::string& in, Rng* rng, std::string* bytes) {
  // Fields: maximal runs without blanks, split once more at '=' and ':'.
  struct Field {
    size_t at, size;
  };
  std::vector<Field> numbers, words;
  std::vector<size_t> line_starts = {0};
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\n' && i + 1 < in.size()) line_starts.push_back(i + 1);
  }
  size_t i = 0;
  while (i < in.size()) {
    if (std::isspace(static_cast<unsigned char>(in[i])) || in[i] == '=' ||
        in[i] == ':' || in[i] == ',') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < in.size() && !std::isspace(static_cast<unsigned char>(in[j])) &&
           in[j] != '=' && in[j] != ':' && in[j] != ',') {
      ++j;
    }
    const Field f{i, j - i};
    (IsNumber(in.substr(i, j - i)) ? numbers : words).push_back(f);
    i = j;
  }
  *bytes = in;
  const int op = static_cast<int>(Pick(rng, 10));
  if (op <= 4 && !numbers.empty()) {
    const Field f = PickOf(rng, numbers);
    const double old = std::strtod(in.substr(f.at, f.size).c_str(), nullptr);
    std::vector<std::string> values = {
        "0", "-1", "1", "-0", "nan", "inf", "-inf", "2147483647",
        "2147483648", "-2147483649", "4294967296", "99999999999999999999",
        "1e30", "-1e30", "1e-30", "0.5", "65535", "65536", "1e309", "",
        "abc"};
    std::ostringstream scaled;
    scaled << old * 1000;
    values.push_back(scaled.str());
    values.push_back(std::to_string(static_cast<long long>(old) + 1));
    values.push_back(std::to_string(static_cast<long long>(old) - 1));
    const std::string v = PickOf(rng, values);
    bytes->replace(f.at, f.size, v);
    return Describe("number", f.at, v);
  }
  if (op <= 6 && !words.empty()) {
    const Field f = PickOf(rng, words);
    std::string v;
    switch (Pick(rng, 4)) {
      case 0: {
        const Field other = PickOf(rng, words);
        v = in.substr(other.at, other.size);
        break;
      }
      case 1:
        v = in.substr(f.at, f.size);
        v[Pick(rng, v.size())] = 'q';
        break;
      case 2:
        v = "x" + in.substr(f.at, f.size);
        break;
      default:
        v = "";
    }
    bytes->replace(f.at, f.size, v);
    return Describe("word", f.at, v);
  }
  const size_t line = Pick(rng, line_starts.size());
  const size_t begin = line_starts[line];
  const size_t end = line + 1 < line_starts.size() ? line_starts[line + 1]
                                                   : in.size();
  if (op == 7) {
    bytes->erase(begin, end - begin);
    return Describe("delete-line", begin, "");
  }
  if (op == 8) {
    bytes->insert(end, in.substr(begin, end - begin));
    return Describe("repeat-line", begin, "");
  }
  return MutateByte(in, rng, bytes);
}

// ---- Option files. ----

// Options the option file can set, each with the values at and beyond the
// ends of the range its code works in (and the values NaN and infinity),
// so that a mutant sits on one side of a bound.
struct OptionEdges {
  const char* name;
  std::vector<const char*> values;
};

const std::vector<OptionEdges>& OptionTable() {
  static const std::vector<OptionEdges>* table = new std::vector<OptionEdges>{
      {"hash-ratio", {"-1", "0", "100", "100.5", "nan", "inf", "1e30",
                      "2147483648"}},
      {"beam", {"-1", "0", "nan", "inf", "1e30"}},
      {"lattice-beam", {"-1", "0", "nan", "inf", "1e30"}},
      {"beam-delta", {"-1", "nan", "inf", "1e30"}},
      {"word_penalty", {"nan", "-inf", "-1e30"}},
      {"max-active", {"-1", "0", "1", "2147483647"}},
      {"min-active", {"-1", "0", "1", "2147483647"}},
      {"prune-interval", {"-1", "0", "1", "2147483647"}},
      {"delta", {"-1", "0", "nan"}},
      {"max-mem", {"-1", "0", "1"}},
      {"rt-min", {"-1", "0", "nan"}},
      {"rt-max", {"-1", "0", "nan"}},
      {"beam-update", {"-1", "nan", "1e30"}},
      {"max-beam-update", {"-1", "nan", "1e30"}},
      {"silence-detection-interval", {"-1", "0", "1", "2147483647"}},
      {"nbest", {"-1", "0", "1", "1000"}},
      {"cbeam", {"-1", "0", "nan", "inf", "1e30"}},
      {"clattice-beam", {"-1", "0", "nan", "inf", "1e30"}},
      {"max-arcs", {"-1", "0", "1"}},
      {"max-cycles", {"-1", "0", "1"}},
      {"acoustic-scale", {"-1", "0", "nan", "inf", "1e30"}},
      {"trans-scale", {"nan", "inf"}},
      {"acoustic-lookahead", {"nan", "inf", "1"}},
      {"insertion-penalty", {"nan", "inf", "-1e30"}},
      {"rescoring-acoustic-scale", {"nan", "inf", "0"}},
      {"clg-silence-detection-interval", {"-1", "0", "1", "2", "2147483647"}},
      {"gc-period", {"-1", "0", "1"}},
      {"max-total-tokens-for-gc", {"-1", "0", "1"}},
      {"fst-reset-period", {"-1", "0", "1"}},
      {"live-decoding-interval", {"-1", "0", "2147483647"}},
      {"cnbest", {"-1", "0", "1", "2", "1000"}},
      {"max-token-per-state", {"-1", "0", "1", "2147483647"}},
      {"lm-rescorer-cache-size", {"-1", "0", "1", "2147483647"}},
      {"max-lattice-states-cache", {"-1", "0", "2147483647"}},
      {"max-rescoring-lattice-states-cache", {"-1", "0", "2147483647"}},
      {"use-lattice-pool", {"true"}},
      {"keyword-restart-threshold", {"-1", "0"}},
      {"temperature-scale", {"-1", "0", "1e-39", "1e-30", "nan"}},
      {"rnnt-beam", {"-1", "0", "1", "2147483647"}},
      {"rnnt-batch-size", {"-1", "0", "1", "2147483647"}},
      {"rnnt-height-beam", {"-1", "0", "2147483647"}},
      {"nnet3-batch-size", {"-1", "0", "1", "2147483645", "2147483647"}},
      {"frame-subsampling-factor", {"-1", "0", "1", "2", "3", "2147483647"}},
      {"nnet3-acoustic-scale", {"-1", "0", "nan", "inf", "1e30"}},
      {"nimra-acoustic-scale", {"-1", "0", "nan", "inf"}},
      {"start-silence-bias", {"nan", "inf", "-1e30"}},
      {"batch-size", {"-1", "0", "1", "2147483646", "2147483647"}},
      {"frame-step", {"-1", "0", "1", "2", "2147483647"}},
      {"dither", {"-1", "0", "32768", "32769", "1e30", "nan"}},
      {"chunk-size", {"-1", "0", "2147483647"}},
      {"beam-size", {"-1", "0", "2147483647"}},
      {"e-beam", {"-1", "nan"}},
  };
  return *table;
}

// An option line "--name=value" added at the end of an option file (later
// lines win), the value from the option's edge values.
std::string MutateOption(const std::string& in, Rng* rng, std::string* bytes) {
  const OptionEdges& option = PickOf(rng, OptionTable());
  const std::string value = PickOf(rng, option.values);
  *bytes = in;
  if (!bytes->empty() && bytes->back() != '\n') *bytes += '\n';
  *bytes += std::string("--") + option.name + "=" + value + "\n";
  return std::string("option ") + option.name + "=" + value;
}

bool IsOptionFile(const std::string& name) {
  return name.compare(0, 7, "options") == 0 && name.size() > 5 &&
         name.compare(name.size() - 5, 5, ".conf") == 0;
}

bool IsText(const std::string& bytes) {
  return bytes.find('\0') == std::string::npos;
}

bool IsFstFile(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".fst") == 0;
}

// ---- Parameter files. ----

// Fields of the parameter file, each with the values at and beyond the ends
// of what the load and the sessions take (numbers), or the names and paths
// that the load tells apart (strings). A path is a field name separated by
// '.'; a repeated message on the way is one of its elements, and a message
// that is not there is added.
struct FieldEdges {
  const char* path;
  std::vector<const char*> values;
};

const std::vector<FieldEdges>& FieldTable() {
  static const std::vector<FieldEdges>* table = new std::vector<FieldEdges>{
      {"num_recognizer_thread",
       {"-1", "0", "1", "4096", "4097", "65536", "2147483647", "-2147483648"}},
      {"reset_freq", {"-1", "0", "1", "2147483647", "-2147483648"}},
      {"decoder_thread_prio", {"-1", "0", "1", "99", "2147483647"}},
      {"confidence_threshold", {"nan", "inf", "-inf", "-1", "0", "1", "1e30"}},
      {"use_online_cmn", {"true"}},
      {"binary_symbol_table", {"true"}},
      {"enable_noise_filter", {"true"}},
      {"enable_poi_corrector", {"true"}},
      {"rnnt_use_nimra_inference", {"false"}},
      {"confidence_model_type", {"1"}},
      {"acoustic_model_type", {"kNnet", "kNnet3", "kNimra", "kRnnt", "kFoo", ""}},
      {"feature_type",
       {"kFbank", "kMfcc", "kBatchCMNFbank", "kBatchCMNFbankAndOnlinePitch",
        "kFbankAndOnlinePitch", "kFoo", ""}},
      {"speaker_id", {"", "x"}},
      {"recognizer_sched_info.sched_policy",
       {"SCHED_FIFO", "SCHED_RR", "SCHED_BATCH", "SCHED_IDLE", "SCHED_FOO", ""}},
      {"recognizer_sched_info.sched_priority",
       {"-1", "0", "1", "99", "100", "2147483647", "-2147483648"}},
      {"recognizer_sched_info.nice_value",
       {"-21", "-20", "-1", "19", "20", "2147483647", "-2147483648"}},
      {"recognizer_sched_info.affinity",
       {"0", "-1", "0,1", "100000", "2147483647", "2147483648", "x", ",", "0,,1"}},
      {"graph_resource_config.model_type",
       {"HclgDecoderResource", "ClgDecoderResource", "RnntDecoderResource",
        "NoSuchResource", ""}},
      {"graph_resource_config.lm_rescorer_config.model_type",
       {"KenLMRescorer", "DummyLMRescorer", "NoSuchRescorer", ""}},
      {"graph_resource_config.lm_rescorer_config.epoch",
       {"-1", "0", "1", "2", "2147483647"}},
      {"graph_resource_config.lm_rescorer_config.kenlm_config.weight",
       {"nan", "inf", "-inf", "-1", "0", "0.5", "1", "1.0000002", "2", "1e30"}},
      {"graph_resource_config.lm_rescorer_config.kenlm_config.ngram_order",
       {"-1", "0", "1", "2", "3", "6", "7", "255", "2147483647"}},
      {"graph_resource_config.lm_rescorer_config.kenlm_config.name",
       {"secondpass", "bugfix", "newword", "main", ""}},
      {"graph_resource_config.lm_rescorer_config.kenlm_config.group",
       {"secondpass", "bugfix", "newword", "main", ""}},
      {"graph_resource_config.lm_rescorer_config.base_score_config.weight",
       {"nan", "inf", "-1", "0", "1e30"}},
  };
  return *table;
}

// The files of the kind's directory (as "$model_path/<name>"), the
// directory itself, a missing file and an empty path: what a path field may
// be set to.
std::vector<std::string> PathValues(const std::string& kind) {
  std::vector<std::string> values = {"", "$model_path", "$model_path/",
                                     "$model_path/missing", "/dev/null",
                                     "$model_path/params.ascii_proto"};
  const ModelKind* found = FindModelKind(kind);
  if (found != nullptr) {
    for (const std::string& file : found->files) {
      values.push_back("$model_path/" + file);
    }
  }
  return values;
}

namespace pb = google::protobuf;

// Sets `field` of `message` (one of its elements when repeated, a new one
// when there is none) from `text`; false when the text does not fit the
// field's type.
bool SetField(pb::Message* message, const pb::FieldDescriptor* field,
              const std::string& text, Rng* rng) {
  const pb::Reflection* r = message->GetReflection();
  const bool repeated = field->is_repeated();
  const int size = repeated ? r->FieldSize(*message, field) : 0;
  const int at = size > 0 && Pick(rng, 4) != 0 ? static_cast<int>(Pick(rng, size))
                                               : -1;
  char* end = nullptr;
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      const long long v = std::strtoll(text.c_str(), &end, 10);
      if (*end != '\0') return false;
      const int32_t i = static_cast<int32_t>(v);
      if (!repeated) r->SetInt32(message, field, i);
      else if (at < 0) r->AddInt32(message, field, i);
      else r->SetRepeatedInt32(message, field, at, i);
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT: {
      const float v = std::strtof(text.c_str(), &end);
      if (*end != '\0') return false;
      if (!repeated) r->SetFloat(message, field, v);
      else if (at < 0) r->AddFloat(message, field, v);
      else r->SetRepeatedFloat(message, field, at, v);
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      if (repeated) return false;
      r->SetBool(message, field, text == "true");
      return true;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const pb::EnumValueDescriptor* v =
          field->enum_type()->FindValueByNumber(std::atoi(text.c_str()));
      if (v == nullptr || repeated) return false;
      r->SetEnum(message, field, v);
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_STRING:
      if (!repeated) r->SetString(message, field, text);
      else if (at < 0) r->AddString(message, field, text);
      else r->SetRepeatedString(message, field, at, text);
      return true;
    default:
      return false;
  }
}

// The message at the end of the '.'-separated `path` but its last name,
// added where missing; null when a name is no message field.
pb::Message* MessageAt(pb::Message* message, const std::vector<std::string>& names,
                       Rng* rng) {
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const pb::FieldDescriptor* field =
        message->GetDescriptor()->FindFieldByName(names[i]);
    if (field == nullptr ||
        field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      return nullptr;
    }
    const pb::Reflection* r = message->GetReflection();
    if (field->is_repeated()) {
      const int size = r->FieldSize(*message, field);
      message = size == 0 ? r->AddMessage(message, field)
                          : r->MutableRepeatedMessage(
                                message, field, static_cast<int>(Pick(rng, size)));
    } else {
      message = r->MutableMessage(message, field);
    }
  }
  return message;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> names;
  SplitStringToVector(path, '.', &names);
  return names;
}

// The string fields of `message` and its set sub-messages that name files:
// every string field set whose value holds "$model_path" or a '/'.
void PathFields(const pb::Message& message, const std::string& prefix,
                std::vector<std::string>* paths) {
  const pb::Reflection* r = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    const std::string path = prefix + field->name();
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        if (r->FieldSize(message, field) > 0) {
          PathFields(r->GetRepeatedMessage(message, field, 0), path + ".", paths);
        }
      } else {
        PathFields(r->GetMessage(message, field), path + ".", paths);
      }
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING &&
               !field->is_repeated()) {
      const std::string value = r->GetString(message, field);
      if (value.find('/') != std::string::npos) paths->push_back(path);
    }
  }
}

// A parameter file with one field set to an edge value from the table, a
// path field naming another file of the directory (or none, or the
// directory), a file added to or dropped from a comma-separated list, or
// (a fifth of the time) a change of its text that may leave it
// unparsable.
std::string MutateParams(const std::string& kind, const std::string& in,
                         Rng* rng, std::string* bytes) {
  MorwickParams params;
  if (Pick(rng, 5) == 0 || !pb::TextFormat::ParseFromString(in, &params)) {
    return MutateText(in, rng, bytes);
  }
  std::string what;
  const size_t op = Pick(rng, 3);
  std::vector<std::string> paths;
  PathFields(params, "", &paths);
  if (op == 0 || paths.empty()) {
    const FieldEdges& edges = PickOf(rng, FieldTable());
    const std::string value = PickOf(rng, edges.values);
    const std::vector<std::string> names = SplitPath(edges.path);
    pb::Message* message = MessageAt(&params, names, rng);
    const pb::FieldDescriptor* field =
        message == nullptr
            ? nullptr
            : message->GetDescriptor()->FindFieldByName(names.back());
    if (field == nullptr || !SetField(message, field, value, rng)) {
      return MutateText(in, rng, bytes);
    }
    what = std::string(edges.path) + "=" + value;
  } else {
    const std::vector<std::string> names = SplitPath(PickOf(rng, paths));
    pb::Message* message = MessageAt(&params, names, rng);
    const pb::FieldDescriptor* field =
        message->GetDescriptor()->FindFieldByName(names.back());
    const pb::Reflection* r = message->GetReflection();
    std::string value = r->GetString(*message, field);
    const std::vector<std::string> files = PathValues(kind);
    const std::string other = PickOf(rng, files);
    if (op == 1) {
      value = other;
    } else {
      // A list: one more file, or the last one dropped.
      const size_t comma = value.rfind(',');
      if (Pick(rng, 2) == 0 || comma == std::string::npos) {
        value += "," + other;
      } else {
        value.erase(comma);
      }
    }
    r->SetString(message, field, value);
    for (const std::string& name : names) what += (what.empty() ? "" : ".") + name;
    what += "=" + value;
  }
  if (!pb::TextFormat::PrintToString(params, bytes)) {
    return MutateText(in, rng, bytes);
  }
  return "param " + what;
}

// One mutant of `in` (the file `name`), its change described.
std::string Mutate(const std::string& kind, const std::string& name,
                   const std::string& in, Rng* rng, std::string* bytes) {
  if (name == "params.ascii_proto") return MutateParams(kind, in, rng, bytes);
  const size_t dice = Pick(rng, 10);
  if (IsFstFile(name)) {
    return dice < 7 ? MutateFst(in, rng, bytes) : MutateByte(in, rng, bytes);
  }
  if (IsOptionFile(name) && dice < 4) return MutateOption(in, rng, bytes);
  if (IsText(in)) {
    return dice < 8 ? MutateText(in, rng, bytes) : MutateByte(in, rng, bytes);
  }
  if (dice < 5) return MutateTokenNumber(in, rng, bytes);
  if (dice < 7) return MutateName(in, rng, bytes);
  return MutateByte(in, rng, bytes);
}

// Where a finding ended: its stage and the last line of the log that says
// why, digits folded, so that mutants ending at one place group together.
std::string Where(const RunResult& r) {
  std::istringstream in(r.log_tail);
  std::string line, last, reason;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    last = line;
    if (line.find("FATAL") != std::string::npos ||
        line.find("ERROR") != std::string::npos ||
        line.find("Assertion") != std::string::npos ||
        line.find("Check failed") != std::string::npos ||
        line.find("terminate") != std::string::npos) {
      reason = line;
    }
  }
  std::string where = reason.empty() ? last : reason;
  if (r.outcome == Outcome::kOtherException) where = r.message;
  for (char& c : where) {
    if (std::isdigit(static_cast<unsigned char>(c))) c = '#';
    if (c == '\t') c = ' ';
  }
  return where.substr(0, 240);
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

struct Options {
  std::vector<std::string> kinds, files;
  std::string out = "model-dir-findings";
  int count = 100;
  uint64_t seed = 1;
  int shard = 0, shards = 1;
  RunLimits limits;
};

bool ParseArgs(int argc, char** argv, Options* o) {
  o->limits.seconds = 20;
  o->limits.memory_headroom = size_t{512} << 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--kinds") {
      o->kinds = SplitList(value);
    } else if (name == "--files") {
      o->files = SplitList(value);
    } else if (name == "--out") {
      o->out = value;
    } else if (name == "--count") {
      o->count = std::atoi(value.c_str());
    } else if (name == "--seed") {
      o->seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "--shard") {
      if (std::sscanf(value.c_str(), "%d/%d", &o->shard, &o->shards) != 2 ||
          o->shards < 1 || o->shard < 0 || o->shard >= o->shards) {
        return false;
      }
    } else if (name == "--seconds") {
      o->limits.seconds = std::atoi(value.c_str());
    } else if (name == "--memory-mb") {
      o->limits.memory_headroom = size_t(std::atol(value.c_str())) << 20;
    } else {
      return false;
    }
  }
  if (o->kinds.empty()) {
    for (const ModelKind& kind : ModelKinds()) o->kinds.push_back(kind.name);
  }
  return o->count > 0 && o->limits.seconds > 0;
}

int Run(const Options& o) {
  for (const std::string& kind_name : o.kinds) {
    const ModelKind* kind = FindModelKind(kind_name);
    if (kind == nullptr) {
      std::fprintf(stderr, "no model kind %s\n", kind_name.c_str());
      return 2;
    }
    std::vector<std::string> files = kind->files;
    files.push_back(kind->params);
    for (const std::string& file : files) {
      if (!o.files.empty() &&
          std::find(o.files.begin(), o.files.end(), file) == o.files.end()) {
        continue;
      }
      const std::string& base = BaseFile(kind->name, file);
      for (int i = o.shard; i < o.count; i += o.shards) {
        std::seed_seq seq{o.seed, static_cast<uint64_t>(i),
                          std::hash<std::string>()(kind->name + "/" + file)};
        Rng rng(seq);
        Mutant mutant;
        mutant.kind = kind->name;
        mutant.file = file;
        std::string change;
        RunResult r;
        try {
          change = Mutate(kind->name, file, base, &rng, &mutant.bytes);
          if (mutant.bytes == base) continue;
          r = RunMutant(mutant, o.limits);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s %s %d: %s\n", kind->name.c_str(),
                       file.c_str(), i, e.what());
          continue;
        }
        const bool finding = IsFinding(r.outcome);
        std::printf("%s\t%s\t%d\t%s\t%s\t%s\t%s\n", kind->name.c_str(),
                    file.c_str(), i, change.c_str(), OutcomeName(r.outcome),
                    r.stage.c_str(), finding ? Where(r).c_str() : "");
        std::fflush(stdout);
        if (!finding) continue;
        const std::string dir = o.out + "/" + kind->name;
        std::filesystem::create_directories(dir);
        const std::string stem = dir + "/" + file + "-s" +
                                 std::to_string(o.seed) + "-" + std::to_string(i);
        std::ofstream(stem + ".mutant", std::ios::binary) << FormatMutant(mutant);
        std::ofstream(stem + ".log")
            << "change: " << change << "\n" << fuzz::Describe(r) << "\n"
            << r.log_tail << "\n";
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace fuzz
}  // namespace zelvar

int main(int argc, char** argv) {
  zelvar::fuzz::Options options;
  if (!zelvar::fuzz::ParseArgs(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: model_dir_mutator --out=DIR [--kinds=K,...] "
                 "[--files=F,...] [--count=N] [--seed=S] [--shard=I/N] "
                 "[--seconds=T] [--memory-mb=M]\n");
    return 2;
  }
  try {
    return zelvar::fuzz::Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "model_dir_mutator: %s\n", e.what());
    return 1;
  }
}
