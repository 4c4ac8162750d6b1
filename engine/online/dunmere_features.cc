// The session's descriptions of how a query was recognised (query
// features, noise-filter features) and its audio dump.
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <json/json.h>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "engine/decoder/search_options.h"
#include "engine/frontend/filter_stream.h"
#include "engine/frontend/frontend.h"
#include "engine/online/dunmere.h"
#include "engine/online/morwick_config.h"
#include "util/utf8/rune.h"

namespace zelvar {

namespace {

// Totals of one pass's alignments.
struct PassTotals {
  // Stays an integer while a pass is summed and turns into a float only when it joins the feature
  // vector.
  int32_t duration = 0;
  float am_weight = 0.0f;
  float lm_weight = 0.0f;

  void Add(const Alignment& alignment) {
    duration += alignment.duration;
    am_weight += alignment.am_weight;
    lm_weight += alignment.lm_weight;
  }
  // The vector carries no labels, so a value is known only by its position: duration, acoustic
  // total, language total. A changed order here would silently change what every reader of the
  // features gets.
  void AppendTo(std::vector<float>* features) const {
    features->push_back(static_cast<float>(duration));
    features->push_back(am_weight);
    features->push_back(lm_weight);
  }
};

using EmbeddingTable = std::unordered_map<std::string, std::vector<float>>;

// Appends the table's vector for `key` to *out; nothing when it has none.
void AppendEmbedding(const EmbeddingTable& table, const std::string& key,
                     std::vector<float>* out) {
  const auto it = table.find(key);
  if (it != table.end()) {
    out->insert(out->end(), it->second.begin(), it->second.end());
  }
}

const char kUnknownCharacter[] = "[UNK]";

// Appends the embedding of every character of `word` ("[UNK]" for those the
// table lacks); a word that is not UTF-8 stands as one unknown character.
void AppendWordEmbeddings(const EmbeddingTable& table, const std::string& word,
                          std::vector<float>* out) {
  std::vector<std::string> characters;
  // The split decides for the whole word: one bad byte costs the word its valid characters too,
  // and it yields a single "[UNK]" vector at most.
  if (!util::SplitUtf8String(word, &characters)) {
    LOG("ERROR") << "utf string error: " << word;
    AppendEmbedding(table, kUnknownCharacter, out);
    return;
  }
  for (const std::string& character : characters) {
    // The key is chosen before the lookup, so a table without an "[UNK]" entry contributes nothing
    // for an unknown character. The output can therefore hold fewer vectors than the word has
    // characters.
    AppendEmbedding(table,
                    table.count(character) > 0 ? character : kUnknownCharacter,
                    out);
  }
}

int64_t WallClockMs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Seconds are widened before the multiplication so that the product cannot overflow a narrower
  // time_t. With 1700000000 s and 123456 us the result is 1700000000123; the microseconds are cut,
  // not rounded.
  return static_cast<int64_t>(now.tv_sec) * 1000 +
         static_cast<int64_t>(now.tv_usec) / 1000;
}

}  // namespace

void Dunmere::GetJsonFeature(const std::string& query, Json::Value* value) {
  CHECK_NOTNULL(decoder_.get());
  Alignment query_alignment;  // -1 frames, empty strings, zero weights
  // The return value is not needed: without a query alignment the defaults set above are what gets
  // reported.
  decoder_->GetSecondPassQueryAlignment(&query_alignment);
  std::vector<Alignment> first_pass;
  std::vector<Alignment> second_pass;
  decoder_->GetFirstPassWordAlignment(&first_pass);
  decoder_->GetSecondPassWordAlignment(&second_pass);
  Json::Value first_json;
  Json::Value second_json;
  ConvertToJson(std::move(first_pass), &first_json, true);
  ConvertToJson(std::move(second_pass), &second_json, true);

  int start_frame = query_alignment.start_frame;
  // Decoder frames count only what the filter stream let through, so the start is mapped back when
  // such a stream exists; otherwise the decoder's own index is reported.
  if (frontend_ != nullptr && frontend_->filter_stream_ != nullptr) {
    start_frame = frontend_->filter_stream_->GetFrameIndex(start_frame);
  }
  Json::Value& out = *value;
  out["query"] = query;
  out["start_frame"] = start_frame;
  out["duration"] = query_alignment.duration;
  out["am_weight"] = static_cast<double>(query_alignment.am_weight);
  out["lm_weight"] = static_cast<double>(query_alignment.lm_weight);
  out["first_pass_alignments"] = std::move(first_json);
  out["second_pass_alignments"] = std::move(second_json);
}

void Dunmere::ConvertToJson(std::vector<Alignment> alignments,
                            Json::Value* value, bool map_frames) {
  // Null means "leave frames as they are", whether because the caller did not ask for mapping or
  // because there is no frontend or no filter stream.
  const FilterStream* filter =
      map_frames && frontend_ != nullptr ? frontend_->filter_stream_.get()
                                         : nullptr;
  *value = Json::Value(Json::arrayValue);
  // Sized from an array value, so an empty alignment list still comes out as an empty array and
  // not as null.
  value->resize(static_cast<Json::ArrayIndex>(alignments.size()));
  for (size_t i = 0; i < alignments.size(); ++i) {
    const Alignment& alignment = alignments[i];
    Json::Value& element = (*value)[static_cast<Json::ArrayIndex>(i)];
    element["word"] = alignment.word;
    element["start_frame"] = filter != nullptr
                                 ? filter->GetFrameIndex(alignment.start_frame)
                                 : alignment.start_frame;
    element["duration"] = alignment.duration;
    element["am_weight"] = static_cast<double>(alignment.am_weight);
    element["lm_weight"] = static_cast<double>(alignment.lm_weight);
  }
}

void Dunmere::GetNoiseFilterFeature(DecoderResult* result) {
  CHECK_NOTNULL(result);
  CHECK_NOTNULL(decoder_.get());
  // Cleared before any exit, so the early return below leaves an empty vector and not stale
  // values. token_embeddings is not cleared: new vectors go after what the caller already has
  // there.
  result->noise_features.clear();
  PassTotals first;
  PassTotals second;
  if (!FLAGS_use_query_alignments) {
    std::vector<Alignment> first_pass;
    std::vector<Alignment> second_pass;
    decoder_->GetFirstPassWordAlignment(&first_pass);
    decoder_->GetSecondPassWordAlignment(&second_pass);
    for (const Alignment& alignment : first_pass) first.Add(alignment);
    // A static empty table lets the reference below bind to either operand without copying the
    // embedding table.
    static const EmbeddingTable kNoTable;
    const EmbeddingTable& table = config_->search_opts != nullptr
                                      ? config_->search_opts->embedding_table
                                      : kNoTable;
    for (const Alignment& alignment : second_pass) {
      second.Add(alignment);
      // With an empty table the words are not even split, so malformed ones log no error.
      if (!table.empty()) {
        AppendWordEmbeddings(table, alignment.word, &result->token_embeddings);
      }
    }
  } else {
    Alignment first_query;
    Alignment second_query;
    const bool have_first = decoder_->GetFirstPassQueryAlignment(&first_query);
    const bool have_second =
        decoder_->GetSecondPassQueryAlignment(&second_query);
    // One pass alone is not enough: the features are either all six values or none.
    if (!have_first || !have_second) return;
    first.Add(first_query);
    second.Add(second_query);
  }
  first.AppendTo(&result->noise_features);
  second.AppendTo(&result->noise_features);
}

void Dunmere::DumpAudioCache() const {
  if (!File::IsDir(audio_dump_dir_)) {
    File::RecursivelyCreateDir(audio_dump_dir_, 0755);
  }
  const int64_t now_ms = audio_dump_clock_ ? audio_dump_clock_() : WallClockMs();
  // The directory and the prefix are joined without a separator, so audio_dump_dir_ has to end in
  // a slash.
  const std::string name = audio_dump_dir_ + kAudioDumpPrefix + "." +
                           std::to_string(now_ms) + ".pcm";
  File::WriteStringToFile(audio_cache_.str(), name, false);
  LOG("INFO") << "Dump audio cache to : " << name;
}

}  // namespace zelvar
