#include "engine/util/poi_model_selector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/log_lite.h"
#include "engine/util/poi_model_path_config.pb.h"

namespace zelvar {

// Each test works on a selector of its own, since loading adds to what the
// process-wide one holds.
class PoiModelSelectorTest : public testing::Test {
 protected:
  static std::unique_ptr<PoiModelSelector> NewSelector() {
    return std::unique_ptr<PoiModelSelector>(new PoiModelSelector());
  }

  static std::string WriteText(const std::string& name,
                               const std::string& text) {
    const std::string path = testing::TempDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A configuration over the two files written from the given texts.
  static PoiModelPathConfig Config(const std::string& tag,
                                   const std::string& area_names,
                                   const std::string& gps_db) {
    PoiModelPathConfig config;
    config.set_poi_db_path(WriteText(tag + "_poi.db", area_names));
    config.set_gps_db_path(WriteText(tag + "_gps.db", gps_db));
    return config;
  }

  static void AddModel(const std::string& key, const std::string& path,
                       PoiModelPathConfig* config) {
    PoiModelPath* model = config->add_poi_model();
    model->set_key(key);
    model->set_path(path);
  }
};

namespace {

// An L shape: the square (0,0)-(4,4) without its upper right quarter
// (2,2)-(4,4), the notch.
const char kLShapeLine[] =
    "L形,l,4,4,0,0,0,0,4,0,4,2,2,2,2,4,0,4\n";

TEST_F(PoiModelSelectorTest, ConcavePolygonAnswersAsTheCrossingTestSays) {
  auto selector = NewSelector();
  PoiModelPathConfig config = Config("l_shape", "", kLShapeLine);
  AddModel("l", "/models/l", &config);
  EXPECT_TRUE(selector->LoadPoiModelPathConfig(config));
  const struct {
    float longitude, latitude;
    bool inside;
  } cases[] = {
      {1, 1, true},        // lower left quarter
      {3, 1, true},        // lower arm
      {1, 3, true},        // upper arm
      {3, 3, false},       // in the notch, inside the box
      {2.5f, 2.5f, false},  // in the notch
      {4, 4, false},       // box corner in the notch
      {0, 1, true},        // left border of the box: the polygon counts it
      {4, 1, false},       // right border of the box: the polygon does not
      {5, 1, false},       // right of the box
      {1, -0.5f, false},   // below the box
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selector->GetGpsProvinceName(c.longitude, c.latitude),
              c.inside ? "L形" : "")
        << c.longitude << "," << c.latitude;
    EXPECT_EQ(selector->GetPoiModelPath(c.longitude, c.latitude),
              c.inside ? "/models/l" : "")
        << c.longitude << "," << c.latitude;
  }
}

TEST_F(PoiModelSelectorTest, BoxBordersPassAndTheBoxCutsThePolygon) {
  auto selector = NewSelector();
  // The box (0,0)-(2,2) is smaller than the polygon (0,0)-(4,4).
  selector->LoadPoiModelPathConfig(
      Config("small_box", "", "小盒,k,2,2,0,0,0,0,4,0,4,4,0,4\n"));
  EXPECT_EQ(selector->GetGpsProvinceName(1, 1), "小盒");
  EXPECT_EQ(selector->GetGpsProvinceName(2, 1), "小盒");  // on the border
  EXPECT_EQ(selector->GetGpsProvinceName(1, 2), "小盒");  // on the border
  EXPECT_EQ(selector->GetGpsProvinceName(3, 1), "");     // polygon only
  EXPECT_EQ(selector->GetGpsProvinceName(1, 3), "");
}

TEST_F(PoiModelSelectorTest, RecordsWithoutAPolygonContainNothing) {
  auto selector = NewSelector();
  selector->LoadPoiModelPathConfig(Config("no_polygon", "",
                                          "盒,box,4,4,0,0\n"
                                          "点,vertex,4,4,0,0,1,1\n"));
  for (float x : {0.0f, 1.0f, 2.0f, 4.0f}) {
    EXPECT_EQ(selector->GetGpsProvinceName(x, 1), "") << x;
    EXPECT_EQ(selector->GetGpsProvinceName(x, x), "") << x;
  }
}

TEST_F(PoiModelSelectorTest, TheEarlierOfTwoContainingRecordsDecides) {
  auto selector = NewSelector();
  PoiModelPathConfig config = Config(
      "two_records", "",
      "甲,a1,4,4,0,0,0,0,4,0,4,4,0,4\n"
      "乙,a2,4,4,0,0,0,0,4,0,4,4,0,4\n"
      "丙,a3,9,9,5,5,5,5,9,5,9,9,5,9\n");
  AddModel("a2", "/models/a2", &config);
  AddModel("a3", "/models/a3", &config);
  selector->LoadPoiModelPathConfig(config);
  EXPECT_EQ(selector->GetGpsProvinceName(1, 1), "甲");
  // 甲's area has no model; 乙's is never consulted.
  EXPECT_EQ(selector->GetPoiModelPath(1, 1), "");
  EXPECT_EQ(selector->GetGpsProvinceName(6, 6), "丙");
  EXPECT_EQ(selector->GetPoiModelPath(6, 6), "/models/a3");
}

TEST_F(PoiModelSelectorTest, GpsLinesOfTooFewOrOddFieldsAreRefused) {
  auto selector = NewSelector();
  const std::string refused[] = {
      ",,,,",               // no field at all
      "名,k",               // no number
      "名,k,4,4",           // half a box
      "名,k,4,4,0",         // odd
      "名,k,4,4,0,0,1,1,2",  // odd: 9 fields
      "奇,k,10,10,0,0,0,0,10,0,10",  // odd: 11 fields
  };
  std::string gps_db;
  for (const std::string& line : refused) gps_db += line + "\n";
  // 13 fields: the box and 7 numbers. The vertices are (0,0), (10,0) and
  // (10,10), the last two numbers (10,0) close the ring: of its edges only
  // x = 10 crosses a line of latitude strictly inside the box.
  gps_db += "十三,k13,10,10,0,0,0,0,10,0,10,10,0\n";
  testing::internal::CaptureStderr();
  selector->LoadPoiModelPathConfig(Config("refused", "", gps_db));
  const std::string log = testing::internal::GetCapturedStderr();
  for (const std::string& line : refused) {
    EXPECT_NE(log.find("Bad format in gps db, line: " + line + "\n"),
              std::string::npos)
        << line << "\n" << log;
  }
  EXPECT_EQ(log.find("十三"), std::string::npos) << log;
  EXPECT_EQ(selector->GetGpsProvinceName(8, 2), "十三");
}

TEST_F(PoiModelSelectorTest, FieldsThatAreNotNumbersReadZero) {
  auto selector = NewSelector();
  selector->LoadPoiModelPathConfig(
      Config("words", "", "方,k,4,4,west,south,0,0,4,0,4,4,0,4\n"));
  EXPECT_EQ(selector->GetGpsProvinceName(1, 1), "方");
}

class PoiModelNamesTest : public PoiModelSelectorTest {
 protected:
  void SetUp() override {
    PoiModelPathConfig config = Config("names",
                                       "北京,bj\n"
                                       "广东,gd\n"
                                       "山东,sd\n"
                                       "天津,tj\n"
                                       "北京,other\n",
                                       "");
    AddModel("bj", "/models/bj", &config);
    AddModel("gd", "/models/gd", &config);
    AddModel("sd", "/models/sd", &config);
    AddModel("bj", "/models/other", &config);
    AddModel("other", "/models/other", &config);
    selector_ = NewSelector();
    selector_->LoadPoiModelPathConfig(config);
  }

  std::unique_ptr<PoiModelSelector> selector_;
};

TEST_F(PoiModelNamesTest, TrailingCityAndProvinceMarksAreCut) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"北京", "/models/bj"},   {"北京市", "/models/bj"},
      {"广东", "/models/gd"},   {"广东省", "/models/gd"},
      {"山东省市", "/models/sd"},  // both marks go
      {"北京市市", ""},          // only one 市 is cut
      {"广东省省", ""},
      {"市北京", ""},            // not trailing
      {"", ""},
      {"上海", ""},              // unknown name
      {"天津", ""},              // area without a model
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selector_->GetPoiModelPath(c.name), c.path) << c.name;
  }
}

TEST_F(PoiModelNamesTest, RepeatedNamesAndModelKeysKeepTheFirstValue) {
  // 北京 keeps bj, and bj keeps /models/bj, not /models/other.
  EXPECT_EQ(selector_->GetPoiModelPath("北京"), "/models/bj");
}

TEST_F(PoiModelNamesTest, ASecondLoadAddsToTheFirst) {
  PoiModelPathConfig second = Config("second", "上海,sh\n北京,sh\n",
                                     "甲,sh,4,4,0,0,0,0,4,0,4,4,0,4\n");
  AddModel("sh", "/models/sh", &second);
  AddModel("gd", "/models/gd2", &second);
  selector_->LoadPoiModelPathConfig(second);
  EXPECT_EQ(selector_->GetPoiModelPath("上海"), "/models/sh");
  EXPECT_EQ(selector_->GetPoiModelPath("北京"), "/models/bj");
  EXPECT_EQ(selector_->GetPoiModelPath("广东"), "/models/gd");
  EXPECT_EQ(selector_->GetPoiModelPath(1, 1), "/models/sh");
}

TEST_F(PoiModelSelectorTest, AreaNameLinesNeedExactlyTwoFields) {
  auto selector = NewSelector();
  PoiModelPathConfig config =
      Config("bad_names", "只有名\n杭州,hz,多余\n,,苏州,,sz,\n", "");
  AddModel("hz", "/models/hz", &config);
  AddModel("sz", "/models/sz", &config);
  testing::internal::CaptureStderr();
  selector->LoadPoiModelPathConfig(config);
  const std::string log = testing::internal::GetCapturedStderr();
  for (const char* line : {"只有名", "杭州,hz,多余"}) {
    EXPECT_NE(log.find(std::string("Bad format in poi model path, line: ") +
                       line + "\n"),
              std::string::npos)
        << line << "\n" << log;
  }
  EXPECT_EQ(log.find("苏州"), std::string::npos) << log;
  EXPECT_EQ(selector->GetPoiModelPath("杭州"), "");
  // Empty fields are dropped: the line holds two fields.
  EXPECT_EQ(selector->GetPoiModelPath("苏州"), "/models/sz");
}

TEST_F(PoiModelSelectorTest, VerboseLookupsLogPositionAreasAndModel) {
  auto selector = NewSelector();
  PoiModelPathConfig config = Config("verbose", "北京,bj\n",
                                     "北京,bj,4,4,0,0,0,0,4,0,4,4,0,4\n");
  AddModel("bj", "/models/bj", &config);
  selector->LoadPoiModelPathConfig(config);
  const int32_t saved_v = FLAGS_v;
  FLAGS_v = 2;
  testing::internal::CaptureStderr();
  selector->GetPoiModelPath(1.5f, 2.5f);
  selector->GetPoiModelPath("北京市");
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved_v;
  for (const char* text :
       {"longitude : 1.5 latitude : 2.5", "area : bj", "selector: 北京\n",
        "selector: 北京, area: bj", "area: bj, model: /models/bj"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

TEST_F(PoiModelSelectorTest, AMissingFileEndsTheProcess) {
  auto selector = NewSelector();
  PoiModelPathConfig config = Config("missing", "北京,bj\n", "");
  config.set_gps_db_path(testing::TempDir() + "/no_such_gps.db");
  EXPECT_EXIT(selector->LoadPoiModelPathConfig(config),
              testing::ExitedWithCode(1),
              "Read file failed, .*/no_such_gps.db not exists\\.");
}

TEST_F(PoiModelSelectorTest, InstanceIsOneObject) {
  PoiModelSelector* selector = PoiModelSelector::Instance();
  EXPECT_EQ(selector, PoiModelSelector::Instance());
  EXPECT_EQ(selector->GetGpsProvinceName(116.4f, 39.9f), "");
}

}  // namespace
}  // namespace zelvar
