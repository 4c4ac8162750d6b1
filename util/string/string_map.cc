/*
 * Turns tab-separated text into a single-buffer model and answers lookups from a loaded one. A key
 * passes through three steps: the key trie gives its id, the id map turns that into a value id,
 * and a reverse lookup in the value trie restores the value's bytes. Build produces the two tries
 * and the map and writes them out; Load checks such bytes into a fresh Model and installs it as
 * its last step. Lookups are const and use an agent of their own, so they can run side by side,
 * but a load replaces model_ without a lock and must not overlap them.
 */
#include "util/string/string_map.h"

#include <marisa.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <sstream>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "util/string/marisa_image.h"

namespace zelvar {

// The loaded model: the tries are mapped onto the images, which therefore
// live exactly as long as they do. The images are checked at load, layout
// and contents; behind that, an id a trie answers is still checked against
// the table it indexes, and the library's exceptions are caught: either is a
// key not found, reported once per model.
struct StringMap::Model {
  marisa::Trie key_trie;
  marisa::Trie value_trie;
  // The tries point into these two strings, so they must not be reassigned or moved once mapped.
  // Load fills a Model on the heap and moves only the pointer to it.
  std::string key_image;
  std::string value_image;
  // Says which of the two vectors below holds the id map; the other stays empty.
  bool short_ids = false;
  std::vector<uint16_t> short_id_map;
  std::vector<uint32_t> id_map;
  std::string source;  // the file, for the report of damage
  // Mutable because lookups see a const Model, atomic because several threads may look up at once.
  mutable std::atomic<bool> damage_reported{false};

  // Equals key_trie.num_keys() after a successful load, since Load refuses any other count.
  size_t KeyCount() const {
    return short_ids ? short_id_map.size() : id_map.size();
  }

  // One ERROR, the first time a lookup meets damage.
  void ReportDamage(const std::string& what) const {
    // exchange returns the old value, so of several threads meeting damage together just one gets
    // false and logs.
    if (damage_reported.exchange(true)) return;
    LOG("ERROR") << source << ": the string map model is damaged (" << what
                 << "); its damaged entries are not found";
  }

  // The value of key id `key_id` into *value, through the id map and the
  // value trie; false after the report when either is damaged.
  bool Value(size_t key_id, std::string* value) const {
    // The vectors are indexed without a range check below, so the id is tested first.
    if (key_id >= KeyCount()) {
      ReportDamage("the key trie answers key id " + std::to_string(key_id) +
                   " of " + std::to_string(KeyCount()));
      return false;
    }
    marisa::Agent agent;
    // An integer query selects by id, which is what reverse_lookup expects.
    agent.set_query(short_ids ? short_id_map[key_id] : id_map[key_id]);
    try {
      value_trie.reverse_lookup(agent);
    } catch (const marisa::Exception& e) {
      ReportDamage(std::string("value trie: ") + e.what());
      return false;
    }
    // The agent owns the restored bytes, so they are copied out before it goes out of scope.
    value->assign(agent.key().ptr(), agent.key().length());
    return true;
  }
};

namespace {

// Four 32-bit words; the key image starts right behind them.
const size_t kHeaderSize = 16;
// From this many entries (or distinct values) on, ids are stored in 32 bits.
const size_t kWideIds = 65535;

// Emits the low byte first by shifting, so the result does not depend on the host's byte order:
// 0x00010203 becomes 03 02 01 00.
void PutUint32(uint32_t value, std::string* out) {
  for (int shift = 0; shift < 32; shift += 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

void PutUint16(uint16_t value, std::string* out) {
  out->push_back(static_cast<char>(value & 0xff));
  out->push_back(static_cast<char>(value >> 8));
}

// Reads `bytes` (at most 4) little-endian bytes, which the caller has checked to exist. Without
// the cast to unsigned char a byte such as 0xff could be sign-extended and overwrite the higher
// bytes of the result.
uint32_t GetUint(const char* data, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<uint32_t>(static_cast<unsigned char>(data[i]))
             << (8 * i);
  }
  return value;
}

// Equal strings collapse into one trie key, so num_keys() counts distinct strings. The weight is 0
// for each, so a repeated string gains none.
void BuildTrie(const std::vector<std::string>& strings, marisa::Trie* trie) {
  marisa::Keyset keyset;
  for (const std::string& s : strings) keyset.push_back(s.data(), s.size(), 0);
  trie->build(keyset, 0);
}

std::string TrieImage(const marisa::Trie& trie) {
  std::ostringstream stream;
  marisa::write(stream, trie);
  return stream.str();
}

std::string KeyOf(const marisa::Agent& agent) {
  return std::string(agent.key().ptr(), agent.key().length());
}

// Maps a trie onto its image; false after an ERROR when the image's layout
// is broken or marisa refuses it.
bool MapTrie(const std::string& image, const char* which,
             const std::string& source, marisa::Trie* trie) {
  // An empty answer means no problem was found; map() gets the bytes only after that.
  const std::string problem = MarisaImageProblem(image);
  if (!problem.empty()) {
    LOG("ERROR") << source << ": the " << which
                 << " trie image does not map: " << problem;
    return false;
  }
  try {
    // map() does not copy: `image` must outlive the trie, which is why Load passes the Model's own
    // strings.
    trie->map(image.data(), image.size());
    return true;
  } catch (const marisa::Exception& e) {
    LOG("ERROR") << source << ": the " << which
                 << " trie image does not map: " << e.what();
    return false;
  }
}

// The model file's header and id map around the two images.
std::string ModelBytes(const std::string& key_image,
                       const std::string& value_image,
                       const std::vector<uint32_t>& ids, bool wide) {
  // With 3 narrow ids the result is 16 + K + V + 6 bytes long, the very sum Load recomputes.
  std::string bytes;
  PutUint32(key_image.size(), &bytes);
  PutUint32(value_image.size(), &bytes);
  PutUint32(ids.size(), &bytes);
  PutUint32(wide ? 1 : 0, &bytes);
  bytes += key_image;
  bytes += value_image;
  for (size_t k = 0; k < ids.size(); ++k) {
    VLOG(1) << "id " << k << ", value id : " << ids[k];
    if (wide) {
      PutUint32(ids[k], &bytes);
    } else {
      // The cast loses nothing: Build asks for narrow entries only below 65535 distinct values, so
      // the largest id is 65533.
      PutUint16(static_cast<uint16_t>(ids[k]), &bytes);
    }
  }
  return bytes;
}

}  // namespace

// Constructor and destructor are defined here because the unique_ptr needs the complete Model,
// which the header only declares.
StringMap::StringMap() = default;
StringMap::~StringMap() = default;

bool StringMap::Build(const std::string& input,
                      const std::string& output) const {
  std::vector<std::string> lines;
  if (!File::ReadFileToLines(input, &lines)) return false;
  std::map<std::string, std::string> entries;
  std::vector<std::string> keys, values, fields;
  for (const std::string& line : lines) {
    SplitStringToVector(line, '\t', &fields);
    if (fields.size() != 2) {
      LOG("WARNING") << "bad record : " << line;
      // A line with too few fields is skipped; one with too many falls through, so "three TAB
      // fields TAB extra" stores "fields" under "three".
      if (fields.size() < 2) continue;
    }
    // A repeated key overwrites its value here, while both values go into `values`. The old one
    // thus gets an id in the value trie even if no key refers to it.
    entries[fields[0]] = fields[1];
    keys.push_back(fields[0]);
    values.push_back(fields[1]);
  }
  std::sort(keys.begin(), keys.end());
  std::sort(values.begin(), values.end());
  marisa::Trie key_trie, value_trie;
  BuildTrie(keys, &key_trie);
  BuildTrie(values, &value_trie);

  // One slot per distinct key; key ids run from 0 to num_keys() - 1, so they index this vector
  // directly.
  std::vector<uint32_t> ids(key_trie.num_keys());
  marisa::Agent key_agent, value_agent;
  for (size_t k = 0; k < ids.size(); ++k) {
    key_agent.set_query(k);
    key_trie.reverse_lookup(key_agent);
    const std::string key = KeyOf(key_agent);
    // The key was entered together with its line, so this finds an existing entry. The reference
    // keeps the bytes in place while the agent queries them.
    const std::string& value = entries[key];
    value_agent.set_query(value.data(), value.size());
    // Cannot miss, as every value in `entries` was also put into the value trie.
    CHECK(value_trie.lookup(value_agent)) << "Failed to find : " << value;
    ids[k] = static_cast<uint32_t>(value_agent.key().id());
    VLOG(1) << "map key id " << k << " to value id : " << ids[k];
    VLOG(1) << "map key " << key << " to value : " << value;
  }

  LOG("INFO") << "Begin to save model.";
  const std::string key_image = TrieImage(key_trie);
  const std::string value_image = TrieImage(value_trie);
  // The header keeps each size in 32 bits; a larger one would be cut off silently.
  if (key_image.size() > UINT32_MAX || value_image.size() > UINT32_MAX) {
    LOG("ERROR") << "Trie images of " << key_image.size() << " and "
                 << value_image.size()
                 << " bytes do not fit the string map model " << output;
    return false;
  }
  LOG("INFO") << "key marisa size : " << key_image.size();
  LOG("INFO") << "value marisa size : " << value_image.size();
  LOG("INFO") << "id map number : " << ids.size();
  // Superseded values stay in the value trie, so its ids can outgrow 16
  // bits while the key count does not.
  const bool wide =
      ids.size() >= kWideIds || value_trie.num_keys() >= kWideIds;
  // The output is first touched here, so an earlier failure leaves an existing file as it was.
  if (!File::WriteStringToFile(ModelBytes(key_image, value_image, ids, wide),
                               output, false)) {
    LOG("ERROR") << "Could not write the string map model " << output;
    return false;
  }
  return true;
}

bool StringMap::OpenModelFile(const std::string& path) {
  std::string content;
  if (!File::ReadFileToString(path, &content)) {
    LOG("ERROR") << path << ": the string map model cannot be read";
    return false;
  }
  return Load(content.data(), content.size(), path);
}

bool StringMap::OpenModelContent(const char* data, size_t size) {
  return Load(data, size, "model content");
}

bool StringMap::OpenModelContent(const std::string& bytes) {
  return OpenModelContent(bytes.data(), bytes.size());
}

bool StringMap::Load(const char* data, size_t size,
                     const std::string& source) {
  // The four header reads below need these 16 bytes.
  if (size < kHeaderSize) {
    LOG("ERROR") << source << ": " << size
                 << " bytes are shorter than the 16-byte string map header";
    return false;
  }
  const uint32_t key_size = GetUint(data, 4);
  const uint32_t value_size = GetUint(data + 4, 4);
  const uint32_t count = GetUint(data + 8, 4);
  const bool short_ids = GetUint(data + 12, 4) == 0;
  VLOG(1) << "model 1 size : " << key_size << ", model 2 size : " << value_size
          << ", id map number : " << count << ", total buffer : " << size;
  // Summed in 64 bits, since 16 + 0xfffffff0 would wrap to 0 in 32 bits and pass the check. With K
  // = 100, V = 50 and 3 narrow entries, images_end is 166 and end is 172.
  const uint64_t images_end = uint64_t{kHeaderSize} + key_size + value_size;
  const uint64_t entry_size = short_ids ? 2 : 4;
  const uint64_t end = images_end + count * entry_size;
  if (images_end > size || end != size) {
    LOG("ERROR") << source << ": " << size << " bytes do not match a key image of "
                 << key_size << " bytes, a value image of " << value_size
                 << " bytes and " << count << " id entries of " << entry_size
                 << " bytes ("
                 << (images_end > size ? "the images reach past the end"
                     : end > size      ? "the id map is cut short"
                                       : "bytes follow the id map")
                 << ")";
    return false;
  }

  // Filled aside: each failure below drops it and leaves model_ alone.
  auto model = std::make_unique<Model>();
  model->source = source;
  model->key_image.assign(data + kHeaderSize, key_size);
  model->value_image.assign(data + kHeaderSize + key_size, value_size);
  if (!MapTrie(model->key_image, "key", source, &model->key_trie) ||
      !MapTrie(model->value_image, "value", source, &model->value_trie)) {
    return false;
  }
  // Makes sure every id the key trie can give has an entry.
  if (count != model->key_trie.num_keys()) {
    LOG("ERROR") << source << ": " << count << " id entries for "
                 << model->key_trie.num_keys() << " keys";
    return false;
  }
  model->short_ids = short_ids;
  const char* entries = data + images_end;
  const size_t value_count = model->value_trie.num_keys();
  for (size_t k = 0; k < count; ++k) {
    const uint32_t id = GetUint(entries + k * entry_size, entry_size);
    // With 3 values the ids 0 to 2 pass and 3 is refused.
    if (id >= value_count) {
      LOG("ERROR") << source << ": id entry " << k << " is value id " << id
                   << ", beyond the " << value_count << " values";
      return false;
    }
    if (short_ids) {
      model->short_id_map.push_back(static_cast<uint16_t>(id));
    } else {
      model->id_map.push_back(id);
    }
  }
  // Frees the previous model, and with it the images its tries point into.
  model_ = std::move(model);
  return true;
}

bool StringMap::FindKeyID(const std::string& key, size_t* id) const {
  VLOG(1) << "key : " << key;
  if (model_ == nullptr) return false;
  marisa::Agent agent;
  agent.set_query(key.data(), key.size());
  try {
    // Exact match only: "BEIJ" is not found merely because "BEIJING" is a key.
    if (!model_->key_trie.lookup(agent)) {
      VLOG(2) << "no key in key marisa : " << key;
      return false;
    }
  } catch (const marisa::Exception& e) {
    model_->ReportDamage(std::string("key trie: ") + e.what());
    return false;
  }
  const size_t found = agent.key().id();
  if (found >= model_->KeyCount()) {
    model_->ReportDamage("the key trie answers key id " +
                         std::to_string(found) + " of " +
                         std::to_string(model_->KeyCount()));
    return false;
  }
  *id = found;
  VLOG(2) << "id for key : " << *id;
  return true;
}

bool StringMap::Find(const std::string& key, std::string* value) const {
  size_t id = 0;
  if (!FindKeyID(key, &id)) return false;
  // Filled first and moved on success, so a damaged value trie leaves *value untouched.
  std::string found;
  if (!model_->Value(id, &found)) return false;
  *value = std::move(found);
  return true;
}

bool StringMap::Search(const std::string& query, bool predictive,
                       std::vector<std::string>* values) const {
  VLOG(1) << "key : " << query;
  // The result tells whether *values holds anything, so earlier contents count even without a
  // model.
  if (model_ == nullptr) return !values->empty();
  const marisa::Trie& keys = model_->key_trie;
  marisa::Agent agent;
  agent.set_query(query.data(), query.size());
  // All key ids first, then their values. A sound trie answers each of its
  // nodes at most once, so more answers than nodes mean a damaged one.
  std::vector<size_t> key_ids;
  try {
    // Each call moves the same agent on to its next match.
    while (predictive ? keys.predictive_search(agent)
                      : keys.common_prefix_search(agent)) {
      if (key_ids.size() >= keys.num_nodes()) {
        model_->ReportDamage("the key trie answers more keys than it has nodes");
        // No id has been turned into a value yet, so *values is still as the caller passed it.
        return !values->empty();
      }
      key_ids.push_back(agent.key().id());
    }
  } catch (const marisa::Exception& e) {
    model_->ReportDamage(std::string("key trie: ") + e.what());
    return !values->empty();
  }
  std::string value;
  for (size_t key_id : key_ids) {
    // A damaged entry is skipped and the rest still follow. Keys that share a value append it once
    // each.
    if (model_->Value(key_id, &value)) values->push_back(value);
  }
  return !values->empty();
}

bool StringMap::PredictiveSearch(const std::string& query,
                                 std::vector<std::string>* values) const {
  return Search(query, true, values);
}

bool StringMap::CommonPrefixSearch(const std::string& query,
                                   std::vector<std::string>* values) const {
  return Search(query, false, values);
}

}  // namespace zelvar
