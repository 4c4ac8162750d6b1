// A read-mostly map from byte strings to byte strings held in two marisa
// tries (the keys, the distinct values) tied by an id map. Besides exact
// lookup it finds the values of all keys that begin with a query and of all
// keys that are prefixes of a query. Build turns a "key TAB value" text file
// into a model file; users load the model and only look up.
//
//   zelvar::StringMap map;
//   if (!map.OpenModelFile(path)) return false;
//   std::string value;
//   if (map.Find("BEIJING", &value)) ...
//
// Model file, little-endian, no padding: uint32 key-image size K, uint32
// value-image size V, uint32 entry count N, uint32 width word (0: 16-bit
// entries, else 32-bit), the key trie image, the value trie image, then N
// id-map entries (entry k is the value id of key id k).
#ifndef UTIL_STRING_STRING_MAP_H_
#define UTIL_STRING_STRING_MAP_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zelvar {

class StringMap {
 public:
  StringMap();
  ~StringMap();
  StringMap(const StringMap&) = delete;
  StringMap& operator=(const StringMap&) = delete;

  // Reads "key TAB value" lines (empty fields dropped; a later line with the
  // same key wins; a line without exactly two fields is a warning, and one
  // with more goes on with its first two) and writes the model file,
  // replacing any file at `output`. False, writing nothing, when the input
  // does not exist; false after an ERROR when the write fails. The object
  // itself is not changed.
  bool Build(const std::string& input, const std::string& output) const;

  // Loads the model in the file, or in the given bytes (copied, so the
  // buffer may be freed afterwards). The content is checked first; on a
  // failure one ERROR names the file (or "model content") and the problem,
  // and the map keeps the model it held.
  bool OpenModelFile(const std::string& path);
  bool OpenModelContent(const char* data, size_t size);
  bool OpenModelContent(const std::string& bytes);

  // The key's value into *value (replaced); false, *value untouched, when
  // the key is absent.
  bool Find(const std::string& key, std::string* value) const;
  // The key's dense id (0 ... number of keys - 1).
  bool FindKeyID(const std::string& key, size_t* id) const;

  // Append the value of every key that begins with the query (the query
  // included), or of every key that is a prefix of the query (the query
  // included), one value per key in the key trie's order. True when
  // *values is non-empty afterwards, counting what it held before.
  bool PredictiveSearch(const std::string& query,
                        std::vector<std::string>* values) const;
  bool CommonPrefixSearch(const std::string& query,
                          std::vector<std::string>* values) const;

 private:
  struct Model;

  bool Load(const char* data, size_t size, const std::string& source);
  // The two searches: predictive, or common-prefix.
  bool Search(const std::string& query, bool predictive,
              std::vector<std::string>* values) const;

  // Null until a model is loaded; a load replaces it whole.
  std::unique_ptr<const Model> model_;
};

}  // namespace zelvar

#endif  // UTIL_STRING_STRING_MAP_H_
