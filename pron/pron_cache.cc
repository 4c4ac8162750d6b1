/*
 * Looks up and builds word pronunciations, with `cache_` as the meeting point of all steps. A
 * lookup first has RecognizeWord fill in a missing word: it joins neighbouring segments of one
 * kind into runs, and CloseRun has the method for that kind store the run's entry, then reads the
 * entry back and appends it to the word's result. Words, runs, single digits and the possessive
 * token share one key space, so an entry made for one word serves later ones. Digit strings depend
 * on order, as the single digits must be cached before the string is expanded.
 */
#include "pron/pron_cache.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "base/file/file.h"
#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "grammar/grammar_util.h"
#include "grammar/segmentation_utils.h"
#include "pron/dict_pron_generator.h"
#include "pron/g2p_pron_generator_impl.h"
#include "pron/proto/pron_cache.pb.h"

DECLARE_int32(max_prons_per_word);
DECLARE_int32(prev_prons_kept);
DECLARE_int32(next_prons_kept);
DECLARE_bool(enable_pron_cache);

namespace zelvar {
namespace {

// Closes the segment list of RecognizeWord; it is told apart by position,
// never by its text.
const char kEndOfWord[] = "ZELVAR_EOF_FLAG";
// In upper case because it is compared with runs already turned to upper case; it is also the
// token's own cache key.
const char kPossessive[] = "'S";

// kNone exists only before the first segment and kEnd only for the closing one. KindOf returns
// neither, so the first segment always opens a run and the end always closes the last one.
enum RunKind { kNone, kEmpty, kDigit, kLetter, kOther, kEnd };

// Expects a non-empty segment. One that starts with '.', '<' or '>' counts as letters whatever
// follows, so "<a1>" passes despite its digit.
bool IsLetterSegment(const std::string& segment) {
  if (segment[0] == '.' || segment[0] == '<' || segment[0] == '>') return true;
  return std::all_of(segment.begin(), segment.end(), [](char c) {
    return c == '\'' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

RunKind KindOf(const std::string& segment) {
  if (segment.empty()) return kEmpty;
  // Only a one-byte digit counts: a segment "12" would fail this test and the letter test, and end
  // up as kOther.
  if (segment.size() == 1 && segment[0] >= '0' && segment[0] <= '9') return kDigit;
  return IsLetterSegment(segment) ? kLetter : kOther;
}

std::string ToUpper(std::string text) {
  // toupper is undefined for negative values other than EOF, and a plain char may be negative for
  // non-ASCII bytes, hence the cast.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The flags compared as unsigned 64-bit values, as the sizes are.
uint64_t FlagAsSize(int32_t flag) {
  // A negative flag is sign-extended to a huge number: -1 becomes 2^64-1 and so works as no limit.
  return static_cast<uint64_t>(static_cast<int64_t>(flag));
}

}  // namespace

PronCache::PronCache(const PronCacheParams& params) {
  if (File::Exists(params.g2p_fst())) {
    g2p_generator_ = std::make_shared<G2pPronGenerator>(params.g2p_fst());
  }
  CHECK(File::Exists(params.dict_file()))
      << " " << params.dict_file()
      << " not exists! A dict must exist to find prons";
  dict_generator_ = std::make_shared<DictPronGenerator>(params.dict_file(), false);
  LoadPossessiveType(params.possessive_type_file());
  // Nothing above puts entries in the cache, so Read finds it empty as it requires. Entries loaded
  // here win over the generators, since lookups try the cache first.
  Read(params.pronunciation_rpath());
}

PronCache::PronCache(std::shared_ptr<PronGenerator> g2p,
                     std::shared_ptr<PronGenerator> dict)
    : g2p_generator_(std::move(g2p)), dict_generator_(std::move(dict)) {}

PronCache::PronCache(const PronCache& other) = default;

PronCache::~PronCache() = default;

void PronCache::GetPron(const std::string& word, Prons* prons) const {
  CHECK_NOTNULL(prons);
  prons->clear();
  UpdatePronCache(std::vector<std::string>{word});
  auto it = cache_.find(word);
  if (it == cache_.end()) {
    LOG("WARNING") << "Can not find pronunciation for word " << word;
    return;
  }
  *prons = it->second;
  // The result must be copied before this, because clearing destroys the entry that `it` refers
  // to.
  if (!FLAGS_enable_pron_cache) cache_.clear();
}

void PronCache::GetPron(const std::vector<std::string>& words,
                        Prons* prons) const {
  CHECK_NOTNULL(prons);
  prons->clear();
  UpdatePronCache(words);
  for (const std::string& word : words) {
    auto it = cache_.find(word);
    if (it == cache_.end()) {
      LOG("WARNING") << "Cannot find pronunciation for word " << word;
    } else if (!it->second.empty()) {
      // Words without a pronunciation add nothing, so the result can be shorter than `words` and
      // its positions need not line up with them.
      prons->push_back(it->second.front());
    }
  }
  if (!FLAGS_enable_pron_cache) cache_.clear();
}

void PronCache::UpdatePronCache(const std::vector<std::string>& words) const {
  for (const std::string& word : words) {
    if (cache_.count(word) == 0) RecognizeWord(word);
  }
}

void PronCache::UpdatePronCache(const std::string& word,
                                const std::vector<int32_t>& ids) const {
  if (cache_.count(word) != 0) return;
  Prons prons;
  for (int32_t id : ids) prons.push_back({IntToString(id)});
  // With no ids the word still gets an entry, an empty one, and HasPronCache is then true for it.
  cache_.emplace(word, std::move(prons));
}

bool PronCache::HasDictPron(const std::string& word) const {
  Prons prons;
  dict_generator_->GetPron(word, &prons);
  return !prons.empty();
}

bool PronCache::HasPronCache(const std::string& word) const {
  return cache_.count(word) != 0;
}

// With the segments A, B, 1, 2 the change of kind at 1 closes the run "AB", and the end marker
// closes "12"; the word gets the readings of "AB" followed by those of "12".
void PronCache::RecognizeWord(const std::string& word) const {
  std::vector<std::string> segments;
  CharacterBasedWordSegmentation(word, &segments);
  segments.push_back(kEndOfWord);
  std::string run;
  RunKind run_kind = kNone;
  Prons combined;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& segment = segments[i];
    const RunKind kind = i + 1 == segments.size() ? kEnd : KindOf(segment);
    // Single digits and other characters get their own dictionary entries
    // first: digit strings are expanded from them.
    if (kind == kDigit || kind == kOther) ProcessNormalWords(segment);
    // Every other character is a run of its own.
    if (kind != run_kind || kind == kOther) {
      // The first segment closes the empty starting run, which is why CloseRun gives no warning
      // for an empty one.
      CloseRun(run, run_kind, &combined);
      run.clear();
      run_kind = kind;
    }
    run += segment;
  }
  if (combined.empty()) {
    LOG("WARNING") << "unrecognized word: " << word;
    return;
  }
  // When the whole word is a single run, CloseRun has already stored it under this key, and
  // emplace leaves that entry alone.
  cache_.emplace(word, std::move(combined));
}

// The kind is passed as an int because RunKind is local to this source file and the header cannot
// name it.
void PronCache::CloseRun(const std::string& run, int kind,
                         Prons* combined) const {
  switch (kind) {
    case kLetter: ProcessEnglishWords(run); break;
    case kDigit: ProcessDigitWords(run); break;
    case kOther: ProcessNormalWords(run); break;
    default: break;
  }
  auto it = cache_.find(run);
  if (it == cache_.end()) {
    if (!run.empty()) {
      LOG("WARNING") << run << " with hex " << string2hex(run)
                     << " is not found in the pron cache";
    }
    // `combined` stays as it was, so the word is still built from its other runs.
    return;
  }
  Prons result;
  // A separate result is needed because ComposeMultiPron clears its output before it reads the two
  // inputs.
  ComposeMultiPron(*combined, it->second, &result);
  combined->swap(result);
}

void PronCache::ProcessNormalWords(const std::string& run) const {
  if (cache_.count(run) != 0) return;
  Prons prons;
  dict_generator_->GetPron(run, &prons);
  // An unknown run gets no entry, unlike in ProcessEnglishWords, so CloseRun warns about it.
  if (!prons.empty()) cache_.emplace(run, std::move(prons));
}

void PronCache::ProcessDigitWords(const std::string& run) const {
  // A run of one known digit ends here, as RecognizeWord has already cached that digit from the
  // dictionary.
  if (cache_.count(run) != 0) return;
  Prons prons;
  GenerateDigitWordPron(run, &prons);
  cache_.emplace(run, std::move(prons));
}

void PronCache::ProcessEnglishWords(const std::string& run) const {
  const std::string upper = ToUpper(run);
  auto it = cache_.find(upper);
  if (it != cache_.end()) {
    if (upper != run) cache_.emplace(run, Prons(it->second));
    return;
  }
  // The size test keeps the bare token "'S" out of this branch. It would otherwise give an empty
  // stem and, through ProcessSPossessive, call itself without end.
  if (upper.size() > 2 && EndWith(upper, kPossessive)) {
    const std::string stem = upper.substr(0, upper.size() - 2);
    ProcessEnglishWords(stem);
    // This is a copy, since the stem's own entry must stay without the ending. The call above has
    // made sure that the entry exists.
    Prons prons = cache_[stem];
    ProcessSPossessive(&prons);
    cache_.emplace(run, std::move(prons));
    return;
  }
  Prons prons;
  dict_generator_->GetPron(upper, &prons);
  // The model is asked only when the dictionary has nothing. It gets the run as written, while the
  // dictionary is asked in upper case.
  if (prons.empty() && g2p_generator_ != nullptr) {
    g2p_generator_->GetPron(run, &prons);
  }
  cache_.emplace(run, std::move(prons));
}

void PronCache::ProcessSPossessive(Prons* prons) const {
  ProcessEnglishWords(kPossessive);
  // The call above leaves an entry for the token, possibly an empty one, in which case the
  // pronunciations stay unchanged.
  const Prons& token = cache_[kPossessive];
  if (token.size() < 2) {
    if (token.empty()) return;
    for (Phones& pron : *prons) {
      pron.insert(pron.end(), token.front().begin(), token.front().end());
    }
    return;
  }
  for (Phones& pron : *prons) {
    if (pron.empty()) continue;
    // With a table line mapping S to "IH,Z", the phones K IH S become K IH S IH Z. A last phone
    // that is not in the table adds no ending.
    auto it = possessive_type_.find(pron.back());
    if (it != possessive_type_.end()) {
      pron.insert(pron.end(), it->second.begin(), it->second.end());
    }
  }
}

void PronCache::GenerateDigitWordPron(const std::string& digits,
                                      Prons* prons) const {
  prons->clear();
  std::set<char> missing;
  for (char digit : digits) {
    // The set is touched only for digits without an entry, and its insert succeeds once per digit,
    // so "7707" warns once about 7.
    if (cache_.count(std::string(1, digit)) == 0 && missing.insert(digit).second) {
      LOG("WARNING") << "No pronunciation of the digit " << digit
                     << ", left out of the digit string " << digits;
    }
  }
  // All ones of a string are read alike: one expansion per reading of "1".
  auto one = cache_.find("1");
  if (digits.find('1') == std::string::npos || one == cache_.end()) {
    CombineDigits(digits, nullptr, prons);
    return;
  }
  // If "1" has the readings a and b and "2" has c, then "121" gives a c a and b c b, but not the
  // mixed a c b or b c a.
  for (const Phones& reading : one->second) {
    Prons part;
    CombineDigits(digits, &reading, &part);
    prons->insert(prons->end(), std::make_move_iterator(part.begin()),
                  std::make_move_iterator(part.end()));
  }
}

void PronCache::CombineDigits(const std::string& digits, const Phones* one,
                              Prons* prons) const {
  Prons combined;
  // The chosen reading is wrapped as a list of one, so the loop can treat it like any digit's
  // cache entry.
  const Prons one_reading = one == nullptr ? Prons() : Prons{*one};
  for (char digit : digits) {
    const Prons* right = &one_reading;
    if (digit != '1' || one == nullptr) {
      auto it = cache_.find(std::string(1, digit));
      if (it == cache_.end()) continue;
      right = &it->second;
    }
    Prons result;
    ComposeMultiPron(combined, *right, &result);
    combined.swap(result);
  }
  prons->swap(combined);
}

void PronCache::ComposeMultiPron(const Prons& left, const Prons& right,
                                 Prons* new_prons) {
  CHECK_NOTNULL(new_prons);
  new_prons->clear();
  // An empty list is neutral here, which lets callers start from an empty result and append part
  // after part.
  if (left.empty() || right.empty()) {
    *new_prons = left.empty() ? right : left;
    return;
  }
  uint64_t m = left.size();
  uint64_t k = right.size();
  // The product is bounded too: one step of a long word could otherwise
  // build left x right lists far beyond memory.
  const uint64_t cap = FlagAsSize(FLAGS_max_prons_per_word);
  // With a cap of 1000, 50 left and 30 right pronunciations make 1500 and are cut. If the kept
  // flags are 20 and 10, the result has 200 entries.
  if (m > cap || m * k > cap) {
    LOG("WARNING") << "Too many prons! This may exceed memory!";
    // The minimum keeps the loops below within the real sizes when a flag is larger than the list.
    m = std::min(m, FlagAsSize(FLAGS_prev_prons_kept));
    k = std::min(k, FlagAsSize(FLAGS_next_prons_kept));
  }
  new_prons->reserve(m * k);
  // The first result is the first left followed by the first right, even after a cut, so the front
  // entry that the list form of GetPron takes is built from each part's first choice.
  for (uint64_t i = 0; i < m; ++i) {
    for (uint64_t j = 0; j < k; ++j) {
      Phones pron = left[i];
      pron.insert(pron.end(), right[j].begin(), right[j].end());
      new_prons->push_back(std::move(pron));
    }
  }
}

void PronCache::LoadPossessiveType(const std::string& path) {
  if (!File::Exists(path)) return;
  std::vector<std::string> lines;
  File::ReadFileToLines(path, &lines);
  for (const std::string& line : lines) {
    std::vector<std::string> fields;
    SplitStringToVector(line, '\t', &fields);
    if (fields.size() != 2) {
      LOG("ERROR") << "Not kv pair, kv size : " << fields.size();
      continue;
    }
    std::vector<std::string> last_phones, ending;
    SplitStringToVector(fields[0], ',', &last_phones);
    SplitStringToVector(fields[1], ',', &ending);
    // A line "S,Z", tab, "IH,Z" gives both S and Z the ending IH Z. A later line for the same
    // phone replaces the earlier one.
    for (const std::string& phone : last_phones) possessive_type_[phone] = ending;
  }
}

void PronCache::Read(const std::string& path) {
  CHECK(cache_.empty()) << " The pronunciation cache is not empty before reading "
                        << path;
  PronunciationDict dict;
  GrammarUtil::LoadDict(path, true, &dict);
  for (const auto& entry : dict) {
    Prons& prons = cache_[entry.first];
    for (const std::string& pron : entry.second) {
      Phones phones;
      SplitStringToVector(pron, ' ', &phones);
      prons.push_back(std::move(phones));
    }
  }
}

void PronCache::Write(const std::string& path) const {
  PronunciationDict dict;
  for (const auto& entry : cache_) {
    for (const Phones& pron : entry.second) {
      // The phones are joined with single spaces, which is what Read splits on. The key is created
      // only here, so a word with nothing but empty pronunciations is not written.
      if (!pron.empty()) dict[entry.first].insert(MakeString(pron, " ", 0, pron.size()));
    }
  }
  GrammarUtil::SaveDict(path, dict, true);
}

}  // namespace zelvar
