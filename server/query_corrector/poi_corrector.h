// Query correctors: `QueryCorrector` is the interface, `PoiCorrector` the
// corrector of place names (POIs) inside recognised texts, which a model
// builds at load time when its parameters enable POI correction. The
// correction itself is not built yet: construction raises the toolkit
// error, so a model that enables it fails to load with that message.
#ifndef SERVER_QUERY_CORRECTOR_POI_CORRECTOR_H_
#define SERVER_QUERY_CORRECTOR_POI_CORRECTOR_H_

#include <string>

#include "server/query_corrector/query_corrector_config.pb.h"
#include "server/query_corrector/query_entity.pb.h"

namespace zelvar {

class WordSegmenter;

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
