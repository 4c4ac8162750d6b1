#include "engine/util/poi_model_selector.h"

#include "base/log_lite.h"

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

}  // namespace zelvar
