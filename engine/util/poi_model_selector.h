// The process-wide POI model selector: in which province a GPS position
// lies, from the GPS database of regions, and which POI model serves a
// position or a named province or city. Hosts ask it for the province of a
// client's position when the client named neither province nor city; the
// batch tool loads it at start-up when POI rescoring is on.
//
//   std::string province =
//       zelvar::PoiModelSelector::Instance()->GetGpsProvinceName(lon, lat);
//
// Loading the databases is not built yet: loading says that POI models are
// not available, the selector holds no region, so every position lies in
// none and every answer is the empty text.
#ifndef ENGINE_UTIL_POI_MODEL_SELECTOR_H_
#define ENGINE_UTIL_POI_MODEL_SELECTOR_H_

#include <string>

namespace zelvar {

class PoiModelPathConfig;

class PoiModelSelector {
 public:
  // The process-wide selector, created empty on first use (thread-safe) and
  // destroyed at process exit.
  static PoiModelSelector* Instance();

  PoiModelSelector(const PoiModelSelector&) = delete;
  PoiModelSelector& operator=(const PoiModelSelector&) = delete;

  // Reads the area-name and GPS databases and the model list of `config`.
  bool LoadPoiModelPathConfig(const PoiModelPathConfig& config);

  // The name of the first region that contains the position, or the empty
  // text.
  std::string GetGpsProvinceName(float longitude, float latitude) const;

  // The POI model path of a province or city name, or of a position; the
  // empty text when there is none.
  std::string GetPoiModelPath(const std::string& name) const;
  std::string GetPoiModelPath(float longitude, float latitude) const;

 private:
  PoiModelSelector() = default;
};

}  // namespace zelvar

#endif  // ENGINE_UTIL_POI_MODEL_SELECTOR_H_
