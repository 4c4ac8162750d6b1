#include "engine/util/poi_model_selector.h"

#include "base/log_lite.h"
#include "engine/util/poi_model_path_config.pb.h"

namespace zelvar {

PoiModelSelector* PoiModelSelector::Instance() {
  static PoiModelSelector selector;
  return &selector;
}

std::string PoiModelSelector::GetGpsProvinceName(float longitude,
                                                 float latitude) const {
  VLOG(2) << "longitude : " << longitude << " latitude : " << latitude;
  return "";
}

bool PoiModelSelector::LoadPoiModelPathConfig(
    const PoiModelPathConfig& config) {
  LOG("ERROR") << "POI models are not available in this build; the POI "
                  "databases "
               << config.poi_db_path() << " and " << config.gps_db_path()
               << " are not read";
  return true;
}

std::string PoiModelSelector::GetPoiModelPath(const std::string& name) const {
  return "";
}

std::string PoiModelSelector::GetPoiModelPath(float longitude,
                                              float latitude) const {
  return "";
}

}  // namespace zelvar
