// The process-wide POI model selector: in which province a GPS position
// lies, from the GPS database of regions. Hosts ask it for the province of
// a client's position when the client named neither province nor city.
//
//   std::string province =
//       zelvar::PoiModelSelector::Instance()->GetGpsProvinceName(lon, lat);
//
// Loading the GPS database is not built yet: the selector holds no region,
// so every position lies in none and the answer is the empty text.
#ifndef ENGINE_UTIL_POI_MODEL_SELECTOR_H_
#define ENGINE_UTIL_POI_MODEL_SELECTOR_H_

#include <string>

namespace zelvar {

class PoiModelSelector {
 public:
  // The process-wide selector, created empty on first use (thread-safe) and
  // destroyed at process exit.
  static PoiModelSelector* Instance();

  PoiModelSelector(const PoiModelSelector&) = delete;
  PoiModelSelector& operator=(const PoiModelSelector&) = delete;

  // The name of the first region that contains the position, or the empty
  // text.
  std::string GetGpsProvinceName(float longitude, float latitude) const;

 private:
  PoiModelSelector() = default;
};

}  // namespace zelvar

#endif  // ENGINE_UTIL_POI_MODEL_SELECTOR_H_
