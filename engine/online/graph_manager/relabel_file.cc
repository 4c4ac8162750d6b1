#include "engine/online/graph_manager/relabel_file.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "util/encode/varint.h"

namespace zelvar {

namespace {

constexpr int64_t kMaxLabel = 65535;

// Zig-zag coding of a signed difference: 0, -1, 1, -2, 2 ... become
// 0, 1, 2, 3, 4 ..., so that small differences of either sign take one byte.
uint32_t ZigZagEncode(int32_t d) {
  return (static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31);
}

int32_t ZigZagDecode(uint32_t v) {
  return static_cast<int32_t>((v >> 1) ^ (0u - (v & 1u)));
}

// The leading decimal number of a field, as strtol reads it (leading blanks
// skipped, trailing characters ignored, 0 when there is none).
int64_t FieldValue(const std::string& field) {
  return std::strtoll(field.c_str(), nullptr, 10);
}

}  // namespace

bool ReLabelFile::TextToBin(const std::string& text_path,
                            const std::string& binary_path) {
  std::vector<std::string> lines;
  if (!File::ReadFileToLines(text_path, &lines)) return false;

  std::vector<std::pair<int64_t, int64_t>> pairs;
  pairs.reserve(lines.size());
  std::vector<std::string> fields;
  for (const std::string& line : lines) {
    SplitStringToVector(line, "\t", true, &fields);
    if (fields.size() != 2) {
      LOG("ERROR") << "Bad line : " << line << " (relabel file " << text_path
                   << ")";
      // A line with more fields is used with its first two; a line with
      // fewer has no target to use.
      if (fields.size() < 2) return false;
    }
    const int64_t source = FieldValue(fields[0]);
    const int64_t target = FieldValue(fields[1]);
    // Targets are read back as 16-bit labels: a wider one would wrap.
    if (target < 0 || target > kMaxLabel) {
      LOG("ERROR") << "relabel file " << text_path << ": target " << target
                   << " outside 0 ... " << kMaxLabel << " in line : " << line;
      return false;
    }
    pairs.emplace_back(source, target);
  }
  if (pairs.empty()) {
    LOG("ERROR") << "relabel file " << text_path << " holds no entry";
    return false;
  }
  std::sort(pairs.begin(), pairs.end());
  // The k-th entry of the binary form belongs to source k: the sources must
  // be exactly 1 ... N, none repeated or missing, and fit 16 bits.
  for (size_t i = 0; i < pairs.size(); ++i) {
    CHECK(pairs[i].first == static_cast<int64_t>(i) + 1 &&
          pairs[i].first <= kMaxLabel)
        << " relabel file " << text_path
        << ": source labels must be 1 ... N (N <= 65535), each once; entry "
        << i + 1 << " of the sorted list has source " << pairs[i].first;
  }

  std::string buffer;
  util::PutVarint32(&buffer, static_cast<uint32_t>(pairs[0].second));
  for (size_t i = 1; i < pairs.size(); ++i) {
    const int32_t d = static_cast<int32_t>(pairs[i].second - pairs[i - 1].second);
    util::PutVarint32(&buffer, ZigZagEncode(d));
  }
  LOG("INFO") << "buffer size : " << buffer.size();
  return File::WriteStringToFile(buffer, binary_path, false);
}

bool ReLabelFile::ReadBinaryFile(const std::string& path,
                                 std::unordered_map<uint16_t, uint16_t>* map) {
  std::string data;
  if (!File::ReadFileToString(path, &data)) {
    LOG("ERROR") << "relabel file " << path << " cannot be read";
    return false;
  }
  // Decoded whole before the map changes, so that a bad file adds nothing.
  std::vector<uint16_t> targets;
  StringPiece in(data);
  int64_t target = 0;
  while (!in.empty()) {
    const size_t offset = data.size() - in.size();
    uint32_t v;
    if (!util::GetVarint32(&in, &v)) {
      LOG("ERROR") << "relabel file " << path
                   << ": truncated or malformed varint at byte " << offset;
      return false;
    }
    target = targets.empty() ? static_cast<int64_t>(v) : target + ZigZagDecode(v);
    if (target < 0 || target > kMaxLabel) {
      LOG("ERROR") << "relabel file " << path << ": target " << target
                   << " of source " << targets.size() + 1 << " outside 0 ... "
                   << kMaxLabel;
      return false;
    }
    if (static_cast<int64_t>(targets.size()) == kMaxLabel) {
      LOG("ERROR") << "relabel file " << path << " holds more than "
                   << kMaxLabel << " entries";
      return false;
    }
    targets.push_back(static_cast<uint16_t>(target));
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    (*map)[static_cast<uint16_t>(i + 1)] = targets[i];
  }
  VLOG(2) << "array size : " << map->size();
  return true;
}

bool ReLabelFile::BinToText(const std::string& binary_path,
                            const std::string& text_path) {
  std::unordered_map<uint16_t, uint16_t> map;
  if (!ReadBinaryFile(binary_path, &map)) return false;
  std::string text;
  for (const auto& entry : map) {
    text += StringPrintf("%d\t%d\n", entry.first, entry.second);
  }
  LOG("INFO") << "content length : " << text.size();
  return File::WriteStringToFile(text, text_path, false);
}

}  // namespace zelvar
