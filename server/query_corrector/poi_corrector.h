// Query correctors: `QueryCorrector` is the interface, `PoiCorrector` the
// corrector of place names (POIs) inside recognised texts, which a model
// builds at load time when its parameters enable POI correction. The
// correction itself is not built yet: construction raises the toolkit
// error, so a model that enables it fails to load with that message.
// Beside them, the query pronunciation: a text turned into pinyin syllables
// without tone digits, with runs of Latin letters and digits kept verbatim.
#ifndef SERVER_QUERY_CORRECTOR_POI_CORRECTOR_H_
#define SERVER_QUERY_CORRECTOR_POI_CORRECTOR_H_

#include <string>
#include <vector>

#include "server/query_corrector/query_corrector_config.pb.h"
#include "server/query_corrector/query_entity.pb.h"

namespace zelvar {

class DictPronGenerator;
class WordSegmenter;

// Appends the pronunciation tokens of `text` to *tokens: every run of the
// bytes space, apostrophe, ampersand, ASCII digits and letters as one token
// exactly as written, and the syllables of the text between them
// (QueryG2pInternal). Both pointers are borrowed.
void QueryG2p(const std::string& text, const WordSegmenter* segmenter,
              const DictPronGenerator* generator,
              std::vector<std::string>* tokens);
// Appends the syllables of `text`: per word of the segmenter (the whole text
// as one word when `segmenter` is null), every token of the word's first
// pronunciation, or, for a word without one, the first token of each
// character's first pronunciation; one trailing ASCII digit (the tone) is
// dropped from each token.
void QueryG2pInternal(const std::string& text, const WordSegmenter* segmenter,
                      const DictPronGenerator* generator,
                      std::vector<std::string>* tokens);

class QueryCorrector {
 public:
  virtual ~QueryCorrector();

  // Corrects the query's text into result->corrected_query; true when
  // something was replaced, otherwise false with result->status saying why.
  virtual bool CorrectQuery(const Query& query,
                            CorrectedResult* result) const = 0;
};

class PoiCorrector : public QueryCorrector {
 public:
  // `segmenter` may be null; it stays the caller's and must outlive the
  // corrector.
  PoiCorrector(const PoiCorrectorConfig& config, WordSegmenter* segmenter);
  ~PoiCorrector() override;

  bool CorrectQuery(const Query& query, CorrectedResult* result) const override;

  // Replaces the place-name model with the one at `path`; false when the
  // path does not exist.
  bool ReloadModel(const std::string& path);

  // The configured language ("mandarin" or "cantonese"); sessions put it
  // into the "lang" of the queries they correct.
  const std::string& language() const { return language_; }

 private:
  std::string language_;
};

}  // namespace zelvar

#endif  // SERVER_QUERY_CORRECTOR_POI_CORRECTOR_H_
