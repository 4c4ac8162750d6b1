// Relabel files: a map from the labels 1 ... N of one label space to 16-bit
// labels of another, kept in a compact binary form and made from (and turned
// back into) a text form of "source<TAB>target" lines.
//
//   std::unordered_map<uint16_t, uint16_t> map;
//   if (!zelvar::ReLabelFile::ReadBinaryFile(path, &map)) return false;
//
// Binary form, no header: the target of source 1 as a varint32, then for
// each next source the difference to the previous target, zig-zag coded
// (0, -1, 1, -2 ... as 0, 1, 2, 3 ...) as a varint32. The k-th varint
// belongs to source k.
#ifndef ENGINE_ONLINE_GRAPH_MANAGER_RELABEL_FILE_H_
#define ENGINE_ONLINE_GRAPH_MANAGER_RELABEL_FILE_H_

#include <cstdint>
#include <string>
#include <unordered_map>

namespace zelvar {

class ReLabelFile {
 public:
  // Converts the text file to the binary form. The sources must be exactly
  // 1 ... N, each once (otherwise the process ends); every target must lie
  // in 0 ... 65535, every line must hold two tab-separated fields and the
  // file at least one entry (otherwise an ERROR names the file and false is
  // returned with nothing written). A line with more than two fields is
  // used with its first two. True when the binary file was written.
  static bool TextToBin(const std::string& text_path,
                        const std::string& binary_path);

  // Converts the binary file back to text, one "source\ttarget" line per
  // entry in the map's order. False, with no text file written, when the
  // binary file cannot be read; otherwise the result of the write.
  static bool BinToText(const std::string& binary_path,
                        const std::string& text_path);

  // Adds the entries of the binary file to *map. False after an ERROR naming
  // the file, with *map unchanged, when the file cannot be read, a varint is
  // truncated or malformed, a target falls outside 0 ... 65535 or there are
  // more than 65535 entries. An empty file adds nothing and gives true.
  static bool ReadBinaryFile(const std::string& path,
                             std::unordered_map<uint16_t, uint16_t>* map);
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_GRAPH_MANAGER_RELABEL_FILE_H_
