// The pronunciation cache: the generator the grammar compiler asks for the
// pronunciations of run-time words. A word is cut into runs of letters,
// digits and single other characters; each run is pronounced by the
// dictionary, the grapheme-to-phoneme model, a digit-string expansion or
// the English possessive rule, and the runs' pronunciations are combined in
// order. Every result is kept by word and by run, and the cache can be
// preloaded from and saved to a scrambled pronunciation-cache file.
//
//   zelvar::PronCache cache(params);
//   std::vector<std::vector<std::string>> prons;
//   cache.GetPron("张三3", &prons);
//
// One thread at a time: the const lookups fill (and may empty) the cache.
#ifndef PRON_PRON_CACHE_H_
#define PRON_PRON_CACHE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pron/pron_generator.h"

namespace zelvar {

class PronCacheParams;

class PronCache : public PronGenerator {
 public:
  typedef std::vector<std::string> Phones;
  typedef std::vector<Phones> Prons;

  // Uses the grapheme-to-phoneme model `g2p_fst` when that file exists and
  // the scrambled dictionary `dict_file`, which must exist (a failed check
  // ends the process otherwise); then loads the possessive table and the
  // pronunciation-cache file, each only when present.
  explicit PronCache(const PronCacheParams& params);
  // Shares both generators (`g2p` may be null); starts empty, reads no file.
  PronCache(std::shared_ptr<PronGenerator> g2p,
            std::shared_ptr<PronGenerator> dict);
  // A cache of its own that starts with the other's entries and possessive
  // table, over the same two generators.
  PronCache(const PronCache& other);
  PronCache& operator=(const PronCache&) = delete;
  ~PronCache() override;

  using PronGenerator::GetPron;
  // Replaces *prons with every pronunciation of the word (recognised first
  // when not cached); a word without entry is a warning. With the flag
  // enable_pron_cache false the whole cache is emptied after a hit.
  void GetPron(const std::string& word, Prons* prons) const override;
  // Replaces *prons with the first pronunciation of each word that has one
  // (a word without entry is a warning); with enable_pron_cache false the
  // whole cache is emptied afterwards.
  void GetPron(const std::vector<std::string>& words,
               Prons* prons) const override;

  // Recognises every word not cached yet.
  void UpdatePronCache(const std::vector<std::string>& words) const;
  // Caches the word, unless it has an entry, with one pronunciation per id,
  // each the single phone that is the id's decimal text.
  void UpdatePronCache(const std::string& word,
                       const std::vector<int32_t>& ids) const;

  // True when the dictionary gives the word a pronunciation.
  bool HasDictPron(const std::string& word) const;
  // True when the word has an entry, even an empty one.
  bool HasPronCache(const std::string& word) const;

  // Builds the word's pronunciations from its runs and caches them unless
  // the word has an entry already; a word no run pronounces is a warning and
  // stays uncached.
  void RecognizeWord(const std::string& word) const;
  // Cache the pronunciations of one run: dictionary characters (only when
  // the dictionary knows the run), letters (any case, possessive "'s",
  // dictionary then grapheme-to-phoneme model; cached even when empty) and
  // digit strings. No existing entry is replaced.
  void ProcessNormalWords(const std::string& run) const;
  void ProcessEnglishWords(const std::string& run) const;
  void ProcessDigitWords(const std::string& run) const;
  // Appends the possessive ending to every pronunciation: the phones of the
  // token "'S" when it has one pronunciation, else the ending the possessive
  // table gives each pronunciation's last phone.
  void ProcessSPossessive(Prons* prons) const;
  // Replaces *prons with the readings of a digit string: the digits'
  // entries combined left to right, every "1" of the string read alike. A
  // digit without entry is left out, with one warning per such digit.
  void GenerateDigitWordPron(const std::string& digits, Prons* prons) const;

  // Replaces *new_prons with every left pronunciation followed by every
  // right one (left-major); an empty side gives a copy of the other. When
  // the left size or the product exceeds max_prons_per_word, only the first
  // prev_prons_kept left and next_prons_kept right ones are combined.
  static void ComposeMultiPron(const Prons& left, const Prons& right,
                               Prons* new_prons);

  // Fills the possessive table from its text file (lines "last phones TAB
  // appended phones", both comma lists); a missing file loads nothing.
  void LoadPossessiveType(const std::string& path);
  // Loads a scrambled pronunciation-cache file into the cache, which must be
  // empty (a failed check ends the process otherwise). A missing file is a
  // warning and loads nothing.
  void Read(const std::string& path);
  // Saves every non-empty pronunciation as a scrambled pronunciation-cache
  // file, replacing any file at the path.
  void Write(const std::string& path) const;

 private:
  // Pronounces the closed run by its kind and combines its entry into
  // *combined.
  void CloseRun(const std::string& run, int kind, Prons* combined) const;
  // Combines the digits' entries left to right; with `one` every "1"
  // contributes only that reading. Digits without entry are left out.
  void CombineDigits(const std::string& digits, const Phones* one,
                     Prons* prons) const;

  mutable std::unordered_map<std::string, Prons> cache_;
  std::shared_ptr<PronGenerator> g2p_generator_;   // may be null
  std::shared_ptr<PronGenerator> dict_generator_;
  std::map<std::string, std::vector<std::string>> possessive_type_;
};

}  // namespace zelvar

#endif  // PRON_PRON_CACHE_H_
