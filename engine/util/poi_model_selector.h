// The process-wide POI model selector: in which province a GPS position
// lies, from the GPS database of regions, and which POI model serves a
// position or a named province or city. Hosts ask it for the province of a
// client's position when the client named neither province nor city; the
// batch tool loads it at start-up when POI rescoring is on.
//
//   std::string province =
//       zelvar::PoiModelSelector::Instance()->GetGpsProvinceName(lon, lat);
//
// Loading must end before any thread asks: lookups take no lock and only
// read, so many threads may ask at once.
#ifndef ENGINE_UTIL_POI_MODEL_SELECTOR_H_
#define ENGINE_UTIL_POI_MODEL_SELECTOR_H_

#include <string>
#include <unordered_map>
#include <vector>

namespace zelvar {

class PoiModelPathConfig;

class PoiModelSelector {
 public:
  // The process-wide selector, created empty on first use (thread-safe) and
  // destroyed at process exit.
  static PoiModelSelector* Instance();

  ~PoiModelSelector();
  PoiModelSelector(const PoiModelSelector&) = delete;
  PoiModelSelector& operator=(const PoiModelSelector&) = delete;

  // Adds the area-name file (lines "name,area key"), the GPS database (lines
  // "name,area key,numbers...") and the model list of `config` to what is
  // loaded; the first value of a repeated name or area key stays. Malformed
  // lines are logged and skipped. A missing file ends the process. Always
  // true.
  bool LoadPoiModelPathConfig(const PoiModelPathConfig& config);

  // The name of the first region that contains the position, or the empty
  // text.
  std::string GetGpsProvinceName(float longitude, float latitude) const;

  // The POI model path of a province or city name (a trailing 市, then a
  // trailing 省, is cut first), or the empty text.
  std::string GetPoiModelPath(const std::string& name) const;

  // The POI model path of the first region that contains the position, or
  // the empty text; later regions are not consulted.
  std::string GetPoiModelPath(float longitude, float latitude) const;

 private:
  friend class PoiModelSelectorTest;

  // One region of the GPS database. numbers: largest longitude, largest
  // latitude, smallest longitude, smallest latitude, then the polygon's
  // vertices as (longitude, latitude) pairs.
  struct GpsArea {
    std::string name;
    std::string area_key;
    std::vector<float> numbers;
  };

  PoiModelSelector();

  void LoadAreaNames(const std::string& path);
  void LoadGpsAreas(const std::string& path);
  // The first region containing the position, or null.
  const GpsArea* FindArea(float longitude, float latitude) const;

  std::vector<GpsArea> gps_areas_;
  std::unordered_map<std::string, std::string> area_by_name_;
  std::unordered_map<std::string, std::string> model_by_area_;
};

}  // namespace zelvar

#endif  // ENGINE_UTIL_POI_MODEL_SELECTOR_H_
