/*
 * Cuts text into dictionary words, taking the longest match at each position and never going back
 * on a choice. The double-array segmenter works on code points: BuildDarts sorts the words and
 * builds a trie whose values are indices into the sorted list, so list and trie must change
 * together. The compact segmenter works on bytes and reads its trie straight from a file image
 * held in memory. The free functions do the same matching over a plain word set, by testing
 * shorter and shorter joins of characters.
 */
#include "grammar/segmentation_utils.h"

#include <marisa.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base/file/file.h"
#include "base/file/simple_line_reader.h"
#include "base/log_lite.h"
#include "base/openfst.h"
#include "base/string_util.h"
#include "util/kaldi-error.h"
#include "util/string/marisa_image.h"
#include "util/utf8/rune.h"

namespace zelvar {

WordSegmenter::~WordSegmenter() = default;

Lexicon::Lexicon(const std::string& word) : word(word) {
  util::Utf8ToUnicode(word, &codes);
}

DoubleArrayWordSegmenter::DoubleArrayWordSegmenter(
    const fst::SymbolTable& symbols) {
  const size_t count = symbols.NumSymbols();
  lexicons_.reserve(count);
  // Keys in a symbol table may have gaps, so the loop runs over positions and asks for the key at
  // each.
  for (size_t n = 0; n < count; ++n) {
    lexicons_.emplace_back(symbols.Find(symbols.GetNthKey(n)));
  }
  BuildDarts();
}

DoubleArrayWordSegmenter::DoubleArrayWordSegmenter(
    std::shared_ptr<
        std::unordered_map<std::string, std::unordered_set<std::string>>>
        word_map) {
  lexicons_.reserve(word_map->size());
  for (const auto& entry : *word_map) lexicons_.emplace_back(entry.first);
  BuildDarts();
}

DoubleArrayWordSegmenter::~DoubleArrayWordSegmenter() = default;

bool DoubleArrayWordSegmenter::LoadDict(const std::string& path) {
  LOG("INFO") << "Begin to load dict.";
  std::vector<std::string> lines;
  file::SimpleLineReader(path, true, "#", false).ReadLines(&lines);
  // Marks where the new words start, so that a failed build can remove just these.
  const size_t old_count = lexicons_.size();
  std::vector<std::string> fields;
  for (const std::string& line : lines) {
    SplitString(line, '\t', &fields);
    if (fields.empty()) continue;  // nothing but TABs
    VLOG(4) << "add word : " << fields[0];
    lexicons_.emplace_back(fields[0]);
  }
  // BuildDarts throws for a bad word before it sorts, so the new words still form the tail of the
  // list. After a sort they would be mixed with the old ones and cutting the tail would drop the
  // wrong words.
  try {
    return BuildDarts();
  } catch (const std::out_of_range&) {
    // The trie still indexes the old words, which kept their places.
    lexicons_.erase(lexicons_.begin() + old_count, lexicons_.end());
    throw;
  }
}

bool DoubleArrayWordSegmenter::BuildDarts() {
  // A built word released its code points: decode them again so a rebuild
  // places old and new words alike.
  for (Lexicon& lexicon : lexicons_) {
    if (lexicon.codes.empty())
      util::Utf8ToUnicode(lexicon.word, &lexicon.codes);
  }
  // A word without code points cannot be a key. Checked before anything is
  // reordered, so the trie built before still finds its words.
  for (const Lexicon& lexicon : lexicons_) (void)lexicon.codes.at(0);

  // The trie builder needs its keys in ascending order. No values are passed to it, so each key
  // gets its position, which is why the list itself is sorted and not a copy.
  std::sort(
      lexicons_.begin(), lexicons_.end(),
      [](const Lexicon& a, const Lexicon& b) { return a.codes < b.codes; });
  // These pointers lead into the words' own code vectors, which must stay untouched until the
  // build is done.
  std::vector<const int*> keys;
  std::vector<size_t> lengths;
  keys.reserve(lexicons_.size());
  lengths.reserve(lexicons_.size());
  for (const Lexicon& lexicon : lexicons_) {
    keys.push_back(&lexicon.codes.at(0));
    lengths.push_back(lexicon.codes.size());
  }

  {
    // The builder is local: its slots are copied into units_ and darts_ is attached to that copy,
    // so the builder can go at the end of the block.
    Darts::DoubleArray built;
    built.build(keys.size(), keys.data(), lengths.data());
    const size_t bytes = built.size() * sizeof(*built.array());
    if (bytes != 0) {
      units_.assign(reinterpret_cast<const char*>(built.array()), bytes);
    }
    VLOG(2) << "darts array size : " << units_.size();
    // Must follow the assignment, which may move the buffer and leave the earlier view dangling.
    darts_.attach(units_.data(), built.size());
  }
  // Swapping with an empty vector gives the memory back, which clear() would not do. Only the word
  // is needed from here on.
  for (Lexicon& lexicon : lexicons_) std::vector<int32_t>().swap(lexicon.codes);
  return true;
}

bool DoubleArrayWordSegmenter::Segment(const std::string& text,
                                       std::vector<std::string>* words) const {
  std::vector<util::Rune> codes;
  util::Utf8ToUnicode(text, &codes);
  const int32_t n = static_cast<int32_t>(codes.size());
  VLOG(2) << "total length: " << n;
  // One position has at most one match per prefix length, so n + 1 slots hold every match.
  std::vector<Darts::DoubleArray::match_t> matches(n + 1);
  int32_t position = 0;
  while (position < n) {
    VLOG(2) << "used_len : " << position;
    Darts::VectorMatchKeyIterator<int> rest(codes, position);
    const size_t count =
        darts_.commonPrefixSearch(rest, matches.data(), matches.size());
    VLOG(2) << "Match num : " << count;
    if (count == 0) {
      VLOG(2) << "Skip OOV word, move to next word: "
              << util::RuneToWord(codes[position]);
      ++position;
      continue;
    }
    // Matches come shortest first.
    const auto& longest = matches[std::min(count, matches.size()) - 1];
    // The stored value is an index into the sorted list, so this is right only while the list
    // keeps the order of the last build.
    const std::string& word = lexicons_[longest.value].word;
    words->push_back(word);
    VLOG(2) << "push word: " << word;
    // The length counts code points, as position does. With the words "ab" and "abc", the text
    // "xabcd" skips x, matches 3 code points at position 1, goes on at 4 and skips d, giving just
    // "abc".
    position += static_cast<int32_t>(longest.length);
  }
  return true;
}

CompactWordSegmenter::CompactWordSegmenter(const std::string& path)
    : trie_(std::make_unique<marisa::Trie>()) {
  if (!File::ReadFileToString(path, &image_)) {
    KALDI_ERR << path << ": the word segmenter trie cannot be read";
  }
  // The library allocates what the image's lengths declare before it reads:
  // they are checked against the file first.
  const std::string problem = MarisaImageProblem(image_);
  if (!problem.empty()) KALDI_ERR << path << ": the word segmenter " << problem;
  try {
    // Mapping does not copy: the trie reads from image_, which must stay alive and unchanged.
    // image_ is declared before trie_ and so is destroyed after it.
    trie_->map(image_.data(), image_.size());
  } catch (const marisa::Exception& e) {
    KALDI_ERR << path << ": the word segmenter trie does not load: " << e.what();
  }
}

// Defined here because the header only forward-declares marisa::Trie, and unique_ptr needs the
// complete type to delete it.
CompactWordSegmenter::~CompactWordSegmenter() = default;

bool CompactWordSegmenter::Segment(const std::string& text,
                                   std::vector<std::string>* words) const {
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t position = 0;
  marisa::Agent agent;
  while (position < length) {
    // Setting the query also restarts the prefix search, so each position begins with its shortest
    // match.
    agent.set_query(text.data() + position, length - position);
    // Prefixes come shortest first: the last one found is the longest.
    std::string longest;
    while (trie_->common_prefix_search(agent)) {
      longest.assign(agent.key().ptr(), agent.key().length());
    }
    if (longest.empty()) {
      VLOG(3) << "not found.";
      util::Rune rune;
      // Moves by the bytes of one whole character, three for a common Chinese one, so the next
      // search does not start inside it.
      position += util::chartorune(&rune, text.c_str() + position);
      continue;
    }
    VLOG(3) << "Find longest word : " << longest;
    position += static_cast<int32_t>(longest.size());
    words->push_back(longest);
  }
  return true;
}

void LongestMatchBasedWordSegmentation(
    const std::string& text, const std::unordered_set<std::string>& dict,
    std::vector<std::string>* words) {
  std::istringstream tokens(text);
  std::string token;
  std::vector<std::string> characters;
  while (tokens >> token) {
    characters.clear();
    CharacterBasedWordSegmentation(token, &characters);
    // Zero if the token starts with an undecodable sequence; the token then yields nothing and the
    // next one is still processed.
    const size_t n = characters.size();
    size_t start = 0;
    while (start < n) {
      std::string candidate;
      size_t end = n;
      // Starts with the whole rest and drops one character at a time. With "ab" and "cd" in the
      // dictionary, "abcd" tries abcd, abc and ab, takes ab, and then finds cd at once.
      for (; end > start; --end) {
        candidate = MakeString(characters, "", start, end);
        if (dict.count(candidate) != 0) break;
      }
      if (end > start) {
        words->push_back(candidate);
        start = end;
      } else {
        // The loop ran out, so candidate holds the last try, the single character at start, and
        // the warning names exactly what is dropped.
        LOG("WARNING") << candidate << " is oov.";
        ++start;
      }
    }
  }
}

void CharacterBasedWordSegmentation(const std::string& text,
                                    std::vector<std::string>* words) {
  std::vector<util::Rune> codes;
  util::Utf8ToUnicode(text, &codes);
  for (util::Rune code : codes) words->push_back(util::RuneToWord(code));
}

std::string MakeString(const std::vector<std::string>& words,
                       const std::string& sep, size_t begin, size_t end) {
  // Besides the range, begin < end rules out end = 0, for which end - 1 below would wrap around.
  CHECK(begin < end && end <= words.size())
      << " MakeString needs begin < end <= size, got begin " << begin
      << ", end " << end << ", size " << words.size();
  std::string joined;
  for (size_t i = begin; i + 1 < end; ++i) {
    joined += words[i];
    joined += sep;
  }
  // The last word is added outside the loop so that no separator follows it: a, b and c with "-"
  // give "a-b-c", and a range of one word gives that word alone.
  joined += words[end - 1];
  return joined;
}

}  // namespace zelvar
