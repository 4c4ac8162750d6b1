/*
 * Finds the POI model path for a position or a place name by joining three tables on the area key.
 * A position is matched against the regions in load order, a name is looked up after its suffixes
 * are cut, and either way the area key found leads to the model path. The join happens at lookup
 * time, so an area without a model is noticed only there and yields an empty path. Loading adds
 * entries and never replaces them.
 */
#include "engine/util/poi_model_selector.h"

#include "base/file/simple_line_reader.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/util/poi_model_path_config.pb.h"

namespace zelvar {
namespace {

// A GPS line is a name, an area key and at least the four box numbers.
const size_t kMinGpsFields = 6;
// Lines of an odd field count up to this one are refused; longer ones are
// accepted whatever their count.
const size_t kMaxRefusedOddGpsFields = 11;

bool IsGpsLineAccepted(size_t field_count) {
  // A line of 14 fields passes; 9 is refused as odd, 4 as too short, and 13 passes although odd.
  if (field_count % 2 == 1 && field_count <= kMaxRefusedOddGpsFields) {
    return false;
  }
  return field_count >= kMinGpsFields;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  file::SimpleLineReader(path).ReadLines(&lines);
  return lines;
}

// Whether the position lies in the bounding box v[0..3] (borders inside)
// and then inside the polygon from v[4] on, by the crossing test. Fewer than
// six numbers hold no polygon and contain nothing.
bool Contains(const std::vector<float>& v, float x, float y) {
  const size_t m = v.size();
  if (m < 4) return false;
  if (x > v[0] || x < v[2] || y > v[1] || y < v[3]) return false;
  // Four or five numbers leave no vertex after the box. m is at least 4 here, so m - 1 cannot
  // wrap.
  if (m - 1 <= 4) return false;
  bool inside = false;
  // Starting from the last vertex makes the first edge close the ring, so a file need not repeat
  // the first vertex.
  float xj = v[m - 2];
  float yj = v[m - 1];
  for (size_t k = 4; k < m - 1; k += 2) {
    const float xk = v[k];
    const float yk = v[k + 1];
    // The first test holds only if the edge's ends lie on different sides of y, so yj - yk is not
    // zero. In the square (0,0), (4,0), (4,4), (0,4) the point (1,1) has one such edge to its
    // right, x = 4, and that single flip leaves it inside.
    if ((y < yk) != (y < yj) && x < (xj - xk) * (y - yk) / (yj - yk) + xk) {
      inside = !inside;
    }
    xj = xk;
    yj = yk;
  }
  return inside;
}

// Cuts one trailing `suffix` at its last occurrence.
void CutSuffix(const std::string& suffix, std::string* name) {
  if (EndWith(*name, suffix)) name->resize(name->rfind(suffix));
}

}  // namespace

PoiModelSelector::PoiModelSelector() = default;
PoiModelSelector::~PoiModelSelector() = default;

PoiModelSelector* PoiModelSelector::Instance() {
  static PoiModelSelector selector;
  return &selector;
}

bool PoiModelSelector::LoadPoiModelPathConfig(
    const PoiModelPathConfig& config) {
  LoadAreaNames(config.poi_db_path());
  LoadGpsAreas(config.gps_db_path());
  for (const PoiModelPath& model : config.poi_model()) {
    model_by_area_.emplace(model.key(), model.path());
  }
  return true;
}

void PoiModelSelector::LoadAreaNames(const std::string& path) {
  std::vector<std::string> fields;
  for (const std::string& line : ReadLines(path)) {
    SplitStringToVector(line, ',', &fields);
    if (fields.size() != 2) {
      LOG("WARNING") << "Bad format in poi model path, line: " << line;
      continue;
    }
    area_by_name_.emplace(fields[0], fields[1]);
  }
}

void PoiModelSelector::LoadGpsAreas(const std::string& path) {
  std::vector<std::string> fields;
  for (const std::string& line : ReadLines(path)) {
    SplitStringToVector(line, ',', &fields);
    if (!IsGpsLineAccepted(fields.size())) {
      LOG("ERROR") << "Bad format in gps db, line: " << line;
      continue;
    }
    GpsArea area;
    area.name = fields[0];
    area.area_key = fields[1];
    // The first two fields are text, so 14 fields give 10 numbers: the box and three vertices.
    for (size_t i = 2; i < fields.size(); ++i) {
      area.numbers.push_back(StringToFloat(fields[i]));
    }
    gps_areas_.push_back(std::move(area));
  }
}

const PoiModelSelector::GpsArea* PoiModelSelector::FindArea(
    float longitude, float latitude) const {
  VLOG(2) << "longitude : " << longitude << " latitude : " << latitude;
  for (const GpsArea& area : gps_areas_) {
    VLOG(2) << "area : " << area.area_key;
    // The pointer refers into gps_areas_, so a later load that grows the vector would invalidate
    // it.
    if (Contains(area.numbers, longitude, latitude)) return &area;
  }
  return nullptr;
}

std::string PoiModelSelector::GetGpsProvinceName(float longitude,
                                                 float latitude) const {
  const GpsArea* area = FindArea(longitude, latitude);
  return area == nullptr ? std::string() : area->name;
}

std::string PoiModelSelector::GetPoiModelPath(const std::string& name) const {
  if (name.empty()) return "";
  std::string cut = name;
  // The order matters: 山东省市 loses both marks, but a name ending in 市省 loses only 省.
  CutSuffix("市", &cut);
  CutSuffix("省", &cut);
  VLOG(2) << "selector: " << cut;
  const auto area = area_by_name_.find(cut);
  if (area == area_by_name_.end()) return "";
  VLOG(2) << "selector: " << cut << ", area: " << area->second;
  const auto model = model_by_area_.find(area->second);
  if (model == model_by_area_.end()) return "";
  VLOG(2) << "area: " << area->second << ", model: " << model->second;
  return model->second;
}

std::string PoiModelSelector::GetPoiModelPath(float longitude,
                                              float latitude) const {
  const GpsArea* area = FindArea(longitude, latitude);
  if (area == nullptr || area->area_key.empty()) return "";
  const auto model = model_by_area_.find(area->area_key);
  if (model == model_by_area_.end()) return "";
  VLOG(2) << "area: " << area->area_key << ", model: " << model->second;
  return model->second;
}

}  // namespace zelvar
