/*
 * Runs RescorerModelManager against real files: a small text model, a word table and a directory
 * of stored updates that is made anew for each test. The first group calls Init with text
 * configurations and checks the resulting items, relabel maps, log lines and exceptions. The
 * second group, on a fixture derived from the first, sends updates through UpdateModel or a
 * request of its own and compares three places: the stored file, the dynamic list and the init
 * list. Building a second manager on the same directory stands for a restart.
 */
#include "engine/rescorer/rescorer_model_manager.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "base/file/file.h"
#include "base/file/proto_util.h"
#include "base/openfst.h"
#include "lm/arpa_for_test.h"

// Verbose log level. Tests that look for VLOG lines, or for their absence, set it to 1 and put the
// saved value back, since it is shared by the whole process.
extern int32_t FLAGS_v;

namespace zelvar {
namespace {

// Adds the model type to the text, so that tests spell out just the fields they are about. A parse
// error is reported with EXPECT because ASSERT cannot be used in a function that returns a value.
LMRescorerConfig Config(const std::string& text) {
  LMRescorerConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "model_type: 'KenLMRescorer' " + text, &config))
      << text;
  return config;
}

class ModelManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests from reading each other's
    // stored updates.
    dir_ = ::testing::TempDir() + "rescorer_model_manager_" +
           std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an aborted run with the same name may have left, which Init would otherwise
    // merge into the configuration.
    File::DeleteRecursively(dir_);
    ASSERT_TRUE(File::RecursivelyCreateDir(dir_, 0755));
    model_ = lm::WriteTempFile("rescorer_model.arpa", lm::SmallTrigramArpa());
    // The keys are neither in order nor contiguous: 4 to 6 are unused, which gives the relabel
    // table gaps to fill.
    words_.AddSymbol("<eps>", 0);
    words_.AddSymbol("a", 1);
    words_.AddSymbol("zzz", 2);  // not in the model
    words_.AddSymbol("</s>", 7);
    words_.AddSymbol("d", 3);
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  // Writes a stored dynamic configuration for model `name`.
  void Store(const std::string& name, const std::string& text) {
    KenLMConfig stored;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &stored));
    // A model's directory is not there until someone makes it, and writing the file needs it.
    ASSERT_TRUE(File::RecursivelyCreateDir(File::JoinPath(dir_, name), 0755));
    ASSERT_TRUE(WriteProtoToFile(
        File::JoinPath(dir_, File::JoinPath(name, "config.proto")), stored));
  }

  std::string dir_;
  std::string model_;
  fst::SymbolTable words_;
};

struct Expected {
  // One row per item, given in ascending order of names, the order in which the init list is
  // returned.
  std::string name, group;
  float weight;
};

void ExpectItems(const RescorerModelManager& manager,
                 const std::vector<Expected>& expected) {
  std::vector<RescorerModelItem> items = manager.GetInitModelItems();
  // Stops this helper before the loop can index past the shorter list; the calling test itself
  // goes on.
  ASSERT_EQ(items.size(), expected.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].name, expected[i].name) << i;
    EXPECT_EQ(items[i].group, expected[i].group) << i;
    EXPECT_EQ(items[i].weight, expected[i].weight) << i;
  }
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping occurrences would count too.
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(ModelManagerTest, PositionalLayoutNamesEntriesByPosition) {
  RescorerModelManager manager(dir_, false);
  testing::internal::CaptureStderr();
  // The first entry brings its own name, group and weight to show that position wins: it becomes
  // secondpass with weight 0.7, not x with 0.5. The third entry has no base score weight and falls
  // to 0.
  manager.Init(Config("kenlm_config { name: 'x' group: 'y' weight: 0.5 } "
                      "kenlm_config { } kenlm_config { } "
                      "base_score_config { weight: 0.7 weight: 0.3 }"),
               &words_);
  const std::string log = testing::internal::GetCapturedStderr();
  // Sorted by name, not by position, so the main model comes last.
  ExpectItems(manager, {{"bugfix", "bugfix", 0.3f},
                        {"poi2", "poi", 0.0f},
                        {"secondpass", "secondpass", 0.7f}});
  // One warning in all: only the third entry lacks a weight.
  EXPECT_EQ(Count(log, "is configured without base score config weight"), 1u) << log;
  EXPECT_EQ(Count(log, "kenlm_config (2) is configured without base score "
                       "config weight, set its weight to 0"), 1u) << log;
  // The text sets no epoch, so 1 is the default and the positional layout applies.
  EXPECT_EQ(Count(log, "config file epoch is: 1, config base dir is: " + dir_), 1u)
      << log;
}

TEST_F(ModelManagerTest, PositionalLayoutWithoutWeights) {
  RescorerModelManager manager(dir_, false);
  testing::internal::CaptureStderr();
  manager.Init(Config("kenlm_config { } kenlm_config { } kenlm_config { }"), &words_);
  const std::string log = testing::internal::GetCapturedStderr();
  // Without a weight list the main model still counts fully, at 1, while the others are silenced
  // at 0.
  ExpectItems(manager, {{"bugfix", "bugfix", 0.0f},
                        {"poi2", "poi", 0.0f},
                        {"secondpass", "secondpass", 1.0f}});
  EXPECT_EQ(Count(log, "kenlm_config (1) is configured"), 1u) << log;
  EXPECT_EQ(Count(log, "kenlm_config (2) is configured"), 1u) << log;
  // The default of the main model is normal and gives no warning.
  EXPECT_EQ(Count(log, "kenlm_config (0)"), 0u) << log;
}

TEST_F(ModelManagerTest, NamedLayoutInNameOrderFirstOfANameWins) {
  RescorerModelManager manager(dir_, true);
  manager.Init(Config("epoch: 2 "
                      "kenlm_config { name: 'secondpass' group: 'secondpass' } "
                      "kenlm_config { name: 'poi2' group: 'poi' weight: 0.25 } "
                      "kenlm_config { name: 'bugfix' group: 'bugfix' weight: 0.5 } "
                      "kenlm_config { name: 'bugfix' group: 'newword' weight: 0.75 } "
                      "kenlm_config { name: 'fresh' group: 'newword' weight: 0.125 }"),
               &words_);
  // The second bugfix entry, with group newword and weight 0.75, is gone; secondpass has no weight
  // in the text and gets the default 1.
  ExpectItems(manager, {{"bugfix", "bugfix", 0.5f},
                        {"fresh", "newword", 0.125f},
                        {"poi2", "poi", 0.25f},
                        {"secondpass", "secondpass", 1.0f}});
  const auto& dynamic = manager.dynamic_model_configs();
  // Only the groups bugfix and newword can be updated, so poi2 and secondpass are not recorded.
  // The entry named fresh shows that the group decides and not the name.
  ASSERT_EQ(dynamic.size(), 2u);
  EXPECT_EQ(dynamic.at("bugfix").weight(), 0.5f);
  EXPECT_EQ(dynamic.at("fresh").group(), "newword");
  EXPECT_TRUE(manager.GetDynamicModelItems().empty());
}

TEST_F(ModelManagerTest, StoredConfigurationOnlyWithDynamicUpdates) {
  // Only the weight is stored, so the model path must come through the merge from the configured
  // entry.
  Store("bugfix", "weight: 0.25");
  const LMRescorerConfig config = Config(
      "epoch: 2 homophone_path: 'h.z' function_config { app_context { alpha: 0.5 } } "
      "kenlm_config { name: 'bugfix' group: 'bugfix' weight: 0.5 model_path: '" +
      model_ + "' }");
  // The same stored file is present in both rounds; with updates off it has to be ignored.
  for (bool dynamic : {true, false}) {
    SCOPED_TRACE(dynamic ? "updates on" : "updates off");
    RescorerModelManager manager(dir_, dynamic);
    manager.Init(config, &words_);
    std::vector<RescorerModelItem> items = manager.GetInitModelItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].weight, dynamic ? 0.25f : 0.5f);
    EXPECT_TRUE(items[0].valid);
    EXPECT_EQ(items[0].model_path, model_);
    ASSERT_NE(items[0].model, nullptr);
    EXPECT_EQ(manager.dynamic_model_configs().size(), dynamic ? 1u : 0u);
    if (dynamic) {
      // Recorded as configured, before the stored update.
      EXPECT_EQ(manager.dynamic_model_configs().at("bugfix").weight(), 0.5f);
    }
    EXPECT_EQ(manager.homophone_path(), "h.z");
    EXPECT_EQ(manager.function_config().app_context().alpha(), 0.5f);
  }
}

TEST_F(ModelManagerTest, RelabelMapHoldsEveryKeyOfTheTable) {
  RescorerModelManager manager(dir_, false);
  manager.Init(Config("kenlm_config { model_path: '" + model_ + "' }"), &words_);
  std::vector<RescorerModelItem> items = manager.GetInitModelItems();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].valid);
  EXPECT_EQ(items[0].model_type, lm::ngram::PROBING);
  // The model's vocabulary: <unk> 0, <s> 1, </s> 2, a 3, b 4, c 5, d 6.
  const RelabelMap expected = {{0, 0}, {1, 3}, {2, 0}, {7, 2}, {3, 6}};
  // Word 2, zzz, is unknown to the model and maps to 0 like <eps>, yet both have entries: an
  // unknown word differs from an absent id.
  EXPECT_EQ(*items[0].relabel_map, expected);
  // The table the queries read gives the map's index for every word id and
  // kAbsent for ids between and past the mapped ones.
  ASSERT_NE(items[0].relabel_table, nullptr);
  // Covers the gaps 4 to 6 and, with 8 and 9, ids past the table's last slot.
  for (uint16_t word = 0; word < 10; ++word) {
    const auto found = expected.find(word);
    EXPECT_EQ(items[0].relabel_table->Find(word),
              found == expected.end() ? RelabelTable::kAbsent : found->second)
        << word;
  }
  EXPECT_EQ(items[0].relabel_table->Find(0xffff), RelabelTable::kAbsent);
  // Copies share model, map and table.
  RescorerModelItem copy = items[0];
  EXPECT_EQ(copy.model.get(), items[0].model.get());
  EXPECT_EQ(copy.relabel_map.get(), items[0].relabel_map.get());
  EXPECT_EQ(copy.relabel_table.get(), items[0].relabel_table.get());
}

TEST(RelabelTableTest, EmptyMapHasNoEntry) {
  const RelabelTable table{RelabelMap{}};
  // Even word 0 lies past the end of an empty table, so the size test in Find answers and nothing
  // is read.
  EXPECT_EQ(table.Find(0), RelabelTable::kAbsent);
  EXPECT_EQ(table.Find(0xffff), RelabelTable::kAbsent);
}

TEST_F(ModelManagerTest, MissingOrEmptyPathsLeaveTheItemInvalidSilently) {
  RescorerModelManager manager(dir_, false);
  const std::string missing = File::JoinPath(dir_, "later.arpa");
  // The model named m has a path without a file and e has no path at all; both must end in the
  // same state. Names are sorted, so m is the second item.
  manager.Init(Config("epoch: 2 kenlm_config { name: 'm' model_path: '" + missing +
                      "' } kenlm_config { name: 'e' }"),
               &words_);
  std::vector<RescorerModelItem> items = manager.GetInitModelItems();
  ASSERT_EQ(items.size(), 2u);
  for (const RescorerModelItem& item : items) {
    EXPECT_FALSE(item.valid) << item.name;
    EXPECT_EQ(item.model, nullptr) << item.name;
    EXPECT_EQ(item.relabel_map, nullptr) << item.name;
  }

  // The same path again: no retry, even once the file exists.
  RescorerModelItem item = items[1];  // "m"
  ASSERT_EQ(item.name, "m");
  // The file is there from now on, so only the path comparison in UpdateModelItem can keep the
  // model from being loaded.
  ASSERT_TRUE(File::WriteStringToFile(lm::SmallTrigramArpa(), missing, false));
  KenLMConfig same;
  same.set_name("m");
  same.set_model_path(missing);
  same.set_weight(0.5f);
  const int32_t saved = FLAGS_v;
  // At this level a load attempt would leave lines in the log, so the empty log checked below
  // proves that none was begun.
  FLAGS_v = 1;
  testing::internal::CaptureStderr();
  // Same path: the weight is still copied, but the item returns before the file is looked for.
  manager.UpdateModelItem(same, &item);
  KenLMConfig gone(same);
  gone.set_model_path(File::JoinPath(dir_, "gone.arpa"));
  RescorerModelItem other;
  // A fresh item with an empty path does get past the comparison and ends at the check for the
  // file, equally without a log line.
  manager.UpdateModelItem(gone, &other);
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved;
  EXPECT_EQ(log, "");
  EXPECT_FALSE(item.valid);
  EXPECT_EQ(item.weight, 0.5f);
  EXPECT_FALSE(other.valid);
  // The path is recorded although nothing was loaded; this is what stops a later retry.
  EXPECT_EQ(other.model_path, gone.model_path());
}

TEST(RescorerModelItemTest, NewItemDefaults) {
  RescorerModelItem item;
  EXPECT_FALSE(item.valid);
  EXPECT_EQ(item.ngram_order, 4);
  // An empty path matters: it equals the path of an entry without a model, so applying such an
  // entry loads nothing.
  EXPECT_EQ(item.model_path, "");
  EXPECT_EQ(item.relabel_map, nullptr);
  EXPECT_EQ(item.model, nullptr);
  EXPECT_EQ(item.model_type, lm::ngram::PROBING);
  EXPECT_EQ(item.weight, 1.0f);
  EXPECT_EQ(item.group, "");
  EXPECT_EQ(item.name, "");
}

TEST_F(ModelManagerTest, LoadsAreLoggedAtVerboseLevelOne) {
  RescorerModelManager manager(dir_, false);
  const int32_t saved = FLAGS_v;
  FLAGS_v = 1;
  testing::internal::CaptureStderr();
  manager.Init(Config("epoch: 2 kenlm_config { name: 'secondpass' group: "
                      "'secondpass' weight: 0.5 model_path: '" + model_ + "' }"),
               &words_);
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved;
  // Expected in this order. The summary line comes last because ParseLMRescorerConfig logs it
  // after the item has been loaded.
  const std::string lines[] = {
      "Load model: secondpass begin, model_path = " + model_,
      "Load model: secondpass done.",
      "Generate relabel mapping for secondpass begin.",
      "Generate relabel mapping for secondpass done.",
      "ParseLMRescorerConfig name = secondpass, group = secondpass, "
      "ngram_order = 4, weight = 0.5, path = " + model_,
  };
  size_t at = 0;
  for (const std::string& line : lines) {
    // Each search starts where the last hit ended, so lines that are all present but out of order
    // fail as well.
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found + line.size();
  }
}

TEST_F(ModelManagerTest, UnparsableStoredConfigurationIsLoggedAndIgnored) {
  ASSERT_TRUE(File::RecursivelyCreateDir(File::JoinPath(dir_, "bugfix"), 0755));
  // The directory is bugfix because the second entry of a positional configuration gets that name
  // before its stored file is looked up.
  const std::string stored = File::JoinPath(dir_, "bugfix/config.proto");
  ASSERT_TRUE(File::WriteStringToFile("\xff\xff\xff", stored, false));
  RescorerModelManager manager(dir_, true);
  testing::internal::CaptureStderr();
  manager.Init(Config("kenlm_config { } kenlm_config { } "
                      "base_score_config { weight: 1 weight: 0.5 }"),
               &words_);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Unable to parse content of proto file " + stored),
            std::string::npos) << log;
  // Item 0 is bugfix, in name order, and keeps 0.5 from the base score weights: the unreadable
  // file changed nothing.
  EXPECT_EQ(manager.GetInitModelItems()[0].weight, 0.5f);
}

TEST_F(ModelManagerTest, TextModelGetsTheHashedMapAfterATrieModel) {
  RescorerModelManager manager(dir_, false);
  manager.Init(Config(""), &words_);
  RescorerModelItem item;
  // Stands for an item that held a trie model before; the text file loaded next is of another
  // class.
  item.model_type = lm::ngram::TRIE;
  KenLMConfig config;
  config.set_model_path(model_);
  manager.UpdateModelItem(config, &item);
  EXPECT_TRUE(item.valid);
  // The loader's type has replaced the old one. Had TRIE stayed, the map would have been built
  // through a cast to the wrong class.
  EXPECT_EQ(item.model_type, lm::ngram::PROBING);
  EXPECT_NE(dynamic_cast<lm::ngram::ProbingModel*>(item.model.get()), nullptr);
  EXPECT_EQ(item.relabel_map->at(3), 6u);
}

TEST_F(ModelManagerTest, UpdatesMapAgainstTheTableKeptAtInit) {
  RescorerModelManager manager(dir_, false);
  {
    // On the heap in its own scope, so that the caller's table is gone by the time the model is
    // loaded below.
    auto table = std::make_unique<fst::SymbolTable>();
    table->AddSymbol("a", 1);
    table->AddSymbol("d", 2);
    manager.Init(Config(""), table.get());
    table->AddSymbol("b", 3);  // after Init: not seen by the manager
  }
  RescorerModelItem item;
  KenLMConfig config;
  config.set_model_path(model_);
  manager.UpdateModelItem(config, &item);
  ASSERT_TRUE(item.valid);
  // b is in the model's vocabulary but was added to the table after Init, so it gets no entry.
  const RelabelMap expected = {{1, 3}, {2, 6}};
  EXPECT_EQ(*item.relabel_map, expected);
}

TEST_F(ModelManagerTest, BadModelsAndTablesMakeInitThrow) {
  // A count that is not a number makes the loader throw, where a missing file would only have left
  // the item invalid.
  const std::string bad = lm::WriteTempFile("rescorer_bad.arpa", "\\data\\\nngram 1=x\n");
  RescorerModelManager manager(dir_, false);
  // try and catch rather than EXPECT_THROW, because the message is checked too: it has to begin
  // with the path of the broken file.
  try {
    manager.Init(Config("kenlm_config { model_path: '" + bad + "' }"), &words_);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find(bad), 0u) << e.what();
  }

  fst::SymbolTable wide;
  wide.AddSymbol("a", 1);
  wide.AddSymbol("big", 70000);
  RescorerModelManager other(dir_, false);
  try {
    // The model file is good here, so the exception can come only from the word table.
    other.Init(Config("kenlm_config { model_path: '" + model_ + "' }"), &wide);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("key 70000 (big)"), std::string::npos)
        << e.what();
  }
}

TEST_F(ModelManagerTest, AFailedLoadKeepsTheItemsModelAndPath) {
  const std::string bad = lm::WriteTempFile("rescorer_bad2.arpa", "not a model\n");
  RescorerModelManager manager(dir_, false);
  manager.Init(Config(""), &words_);
  RescorerModelItem item;
  KenLMConfig config;
  config.set_model_path(model_);
  manager.UpdateModelItem(config, &item);
  ASSERT_TRUE(item.valid);
  // Kept as a bare address to show that the failed load left the very same model in place, not an
  // equal one.
  lm::base::Model* model = item.model.get();
  config.set_model_path(bad);
  EXPECT_THROW(manager.UpdateModelItem(config, &item), std::exception);
  // The path has gone back with it. If it named the bad file, applying the old path again would
  // count as a change and reload.
  EXPECT_EQ(item.model_path, model_);
  EXPECT_EQ(item.model.get(), model);
  EXPECT_TRUE(item.valid);
}

TEST_F(ModelManagerTest, UnknownModelTypeEndsTheProcess) {
  RescorerModelManager manager(dir_, false);
  manager.Init(Config(""), &words_);
  lm::ngram::ModelType type = lm::ngram::PROBING;
  // A properly loaded model, so that the type number alone is wrong.
  std::unique_ptr<lm::base::Model> model(
      lm::ngram::LoadVirtual(model_.c_str(), lm::ngram::Config(), type));
  // The enumerators run from 0 to 5, and 6 matches no case of the switch.
  EXPECT_DEATH(manager.CreateRelabelMapping(static_cast<lm::ngram::ModelType>(6),
                                            model.get()),
               "Unrecognized kenlm model type 6");
}


// ---- Run-time updates ----

class ModelUpdateTest : public ModelManagerTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first: it wipes the directory in which the lines below create
    // files.
    ModelManagerTest::SetUp();
    // Same content as the first model under another path: the path alone triggers a reload, and
    // the result is valid.
    second_ = File::JoinPath(dir_, "second.arpa");
    ASSERT_TRUE(File::WriteStringToFile(lm::SmallTrigramArpa(), second_, false));
    // An update writes its file but does not create the directory, so bugfix needs one beforehand.
    ASSERT_TRUE(File::RecursivelyCreateDir(File::JoinPath(dir_, "bugfix"), 0755));
  }

  // Two updatable models and one main model that is not. Sorted by name the items are bugfix,
  // newword and secondpass, which is the order behind the indexes used in the tests.
  LMRescorerConfig Models() const {
    return Config("epoch: 2 "
                  "kenlm_config { name: 'secondpass' group: 'secondpass' "
                  "  model_path: '" + model_ + "' } "
                  "kenlm_config { name: 'bugfix' group: 'bugfix' weight: 0.5 "
                  "  model_path: '" + model_ + "' } "
                  "kenlm_config { name: 'newword' group: 'newword' weight: 0.25 "
                  "  model_path: '" + model_ + "' }");
  }

  // Called a second time on the same directory it acts as a restart, picking up whatever update is
  // stored there.
  std::unique_ptr<RescorerModelManager> Manager(bool dynamic = true) const {
    auto manager = std::make_unique<RescorerModelManager>(dir_, dynamic);
    manager->Init(Models(), &words_);
    return manager;
  }

  std::string StoredPath() const { return File::JoinPath(dir_, "bugfix/config.proto"); }

  // The stored update of "bugfix"; fails the test when there is none.
  KenLMConfig Stored() const {
    KenLMConfig stored;
    EXPECT_TRUE(ReadProtoFromFile(StoredPath(), &stored));
    return stored;
  }

  static KenLMConfig Update(const std::string& text) {
    KenLMConfig update;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &update)) << text;
    return update;
  }

  std::string second_;
};

TEST_F(ModelUpdateTest, RefusedUpdatesStoreAndCommitNothing) {
  struct Case {
    const char* what;
    bool dynamic;
    const char* name;
    const char* update;
    const char* warning;
  } cases[] = {
      {"main model", true, "secondpass", "weight: 0.5",
       "Cannot find secondpass in dynamic model supporting list, is it a wrong name?"},
      {"unknown name", true, "nosuch", "weight: 0.5",
       "Cannot find nosuch in dynamic model supporting list, is it a wrong name?"},
      {"updates off", false, "bugfix", "weight: 0.5",
       "Cannot find bugfix in dynamic model supporting list, is it a wrong name?"},
      {"new name", true, "bugfix", "name: 'other' weight: 0.5",
       "Update of model bugfix refused: an update may not change the model's "
       "name (bugfix) or group (bugfix)"},
      {"new group", true, "bugfix", "group: 'secondpass'",
       "Update of model bugfix refused"},
  };
  // A new manager for each case, so that no refusal can hide behind the effects of an earlier one.
  for (const Case& c : cases) {
    std::unique_ptr<RescorerModelManager> manager = Manager(c.dynamic);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(manager->UpdateModel(c.name, Update(c.update))) << c.what;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.warning), std::string::npos) << c.what << "\n" << log;
    // Neither half of an update may happen: no item in the dynamic list, and no stored file for
    // the next start.
    EXPECT_TRUE(manager->GetDynamicModelItems().empty()) << c.what;
    EXPECT_FALSE(File::Exists(StoredPath())) << c.what;
  }
  // The recorded name and group themselves may be given.
  std::unique_ptr<RescorerModelManager> manager = Manager();
  // Naming the model and its group is allowed as long as both equal the recorded values; only a
  // difference is refused.
  EXPECT_TRUE(manager->UpdateModel(
      "bugfix", Update("name: 'bugfix' group: 'bugfix' weight: 0.125")));
  EXPECT_EQ(manager->GetDynamicModelItems().at("bugfix")->weight, 0.125f);
}

TEST_F(ModelUpdateTest, WeightOnlyUpdateKeepsTheLoadedModel) {
  std::unique_ptr<RescorerModelManager> manager = Manager();
  const RescorerModelItem init = manager->GetInitModelItems()[0];
  ASSERT_EQ(init.name, "bugfix");
  const int32_t saved = FLAGS_v;
  // Raised so that a needless reload would show up as a "Load model:" line, which must be missing
  // below.
  FLAGS_v = 1;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(manager->UpdateModel("bugfix", Update("weight: 0.125")));
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved;
  EXPECT_NE(log.find("DoUpdate model name: bugfix write to " + StoredPath()),
            std::string::npos) << log;
  EXPECT_EQ(log.find("Load model:"), std::string::npos) << log;

  const KenLMConfig stored = Stored();
  EXPECT_EQ(stored.weight(), 0.125f);
  // The file holds the update as it was sent, not merged with the configured entry; name and path
  // stay unset.
  EXPECT_FALSE(stored.has_model_path());
  EXPECT_FALSE(stored.has_name());
  // The temporary file has been renamed into place, so nothing of it remains.
  EXPECT_FALSE(File::Exists(StoredPath() + ".tmp"));

  const auto& dynamic = manager->GetDynamicModelItems();
  ASSERT_EQ(dynamic.size(), 1u);
  const RescorerModelItem& item = *dynamic.at("bugfix");
  EXPECT_EQ(item.weight, 0.125f);
  // The same pointers as in the init list: with the path unchanged, the request's copy shares
  // model and map.
  EXPECT_EQ(item.model.get(), init.model.get());
  EXPECT_EQ(item.relabel_map.get(), init.relabel_map.get());
  EXPECT_TRUE(item.valid);
  // The init list keeps what it loaded.
  EXPECT_EQ(manager->GetInitModelItems()[0].weight, 0.5f);
}

TEST_F(ModelUpdateTest, EveryUpdateStartsFromTheConfiguredEntry) {
  std::unique_ptr<RescorerModelManager> manager = Manager();
  ASSERT_TRUE(manager->UpdateModel("bugfix", Update("model_path: '" + second_ + "'")));
  // Held as a shared pointer beyond the next update, which puts another item into the dynamic
  // list.
  const std::shared_ptr<RescorerModelItem> first =
      manager->GetDynamicModelItems().at("bugfix");
  EXPECT_EQ(first->model_path, second_);
  EXPECT_EQ(first->weight, 0.5f);
  EXPECT_NE(first->model.get(), manager->GetInitModelItems()[0].model.get());

  // Gives no path, so the configured one applies again. It differs from the path of the committed
  // item, and the first model is loaded anew.
  ASSERT_TRUE(manager->UpdateModel("bugfix", Update("weight: 0.25")));
  const RescorerModelItem& item = *manager->GetDynamicModelItems().at("bugfix");
  EXPECT_EQ(item.model_path, model_);
  EXPECT_EQ(item.weight, 0.25f);
  EXPECT_TRUE(item.valid);
  // The stored file is replaced as a whole: the path of the first update does not linger in it.
  EXPECT_FALSE(Stored().has_model_path());
  EXPECT_EQ(Stored().weight(), 0.25f);
  // The first update's item lives on with whoever still holds it.
  EXPECT_EQ(first->model_path, second_);
}

TEST_F(ModelUpdateTest, MissingModelFileIsCommittedInvalid) {
  std::unique_ptr<RescorerModelManager> manager = Manager();
  const std::string missing = File::JoinPath(dir_, "missing.arpa");
  testing::internal::CaptureStderr();
  // Counts as success, unlike a malformed file, which throws: the update is stored and committed,
  // with a warning.
  EXPECT_TRUE(manager->UpdateModel("bugfix", Update("model_path: '" + missing + "'")));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Update model: bugfix to invalid state"), std::string::npos)
      << log;
  EXPECT_EQ(Stored().model_path(), missing);
  const RescorerModelItem& item = *manager->GetDynamicModelItems().at("bugfix");
  EXPECT_FALSE(item.valid);
  EXPECT_EQ(item.model_path, missing);
}

TEST_F(ModelUpdateTest, UnwritableStoreCommitsNothing) {
  std::unique_ptr<RescorerModelManager> manager = Manager();
  // With the directory gone the temporary file cannot be written, which makes the store step fail
  // after the model has been loaded.
  File::DeleteRecursively(File::JoinPath(dir_, "bugfix"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(manager->UpdateModel("bugfix", Update("model_path: '" + second_ + "'")));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to update dynamic config proto file " + StoredPath()),
            std::string::npos) << log;
  // The model was loaded into the request's copy alone, and UpdateModel returns before the commit.
  EXPECT_TRUE(manager->GetDynamicModelItems().empty());
}

TEST_F(ModelUpdateTest, MalformedModelFileLeavesTheStoredUpdateAlone) {
  const std::string bad = File::JoinPath(dir_, "bad.arpa");
  ASSERT_TRUE(File::WriteStringToFile("\\data\\\nngram 1=x\n", bad, false));
  std::unique_ptr<RescorerModelManager> manager = Manager();
  // A good update comes first, so that there is a stored file and a dynamic item for the failure
  // to leave unharmed.
  ASSERT_TRUE(manager->UpdateModel("bugfix", Update("weight: 0.25")));
  std::string before;
  ASSERT_TRUE(File::ReadFileToString(StoredPath(), &before));

  std::shared_ptr<RescorerModelManager::UpdateRequest> request =
      manager->MakeUpdateRequest("bugfix");
  ASSERT_NE(request, nullptr);
  // The load throws before the write is reached; the byte-by-byte comparison below depends on that
  // order.
  EXPECT_THROW(request->DoUpdate(Update("model_path: '" + bad + "'")), std::exception);
  std::string after;
  ASSERT_TRUE(File::ReadFileToString(StoredPath(), &after));
  EXPECT_EQ(after, before);
  EXPECT_EQ(manager->GetDynamicModelItems().at("bugfix")->weight, 0.25f);
  EXPECT_EQ(manager->GetDynamicModelItems().at("bugfix")->model_path, model_);

  // A restart still loads.
  std::unique_ptr<RescorerModelManager> restarted = Manager();
  // 0.25 comes from the first update. Had the bad path been stored, Init would have thrown here.
  EXPECT_EQ(restarted->GetInitModelItems()[0].weight, 0.25f);
}

TEST_F(ModelUpdateTest, RestartAppliesTheStoredUpdate) {
  {
    // Lives in its own scope, so that only the stored file carries the update over to the next
    // manager.
    std::unique_ptr<RescorerModelManager> manager = Manager();
    ASSERT_TRUE(manager->UpdateModel(
        "bugfix", Update("model_path: '" + second_ + "' weight: 0.125")));
  }
  std::unique_ptr<RescorerModelManager> restarted = Manager();
  const RescorerModelItem item = restarted->GetInitModelItems()[0];
  ASSERT_EQ(item.name, "bugfix");
  // Path and weight both come from the stored file, merged over the configured entry during Init.
  EXPECT_EQ(item.model_path, second_);
  EXPECT_EQ(item.weight, 0.125f);
  EXPECT_TRUE(item.valid);
  // A stored update reaches the init list at start; the dynamic list is filled by commits only.
  EXPECT_TRUE(restarted->GetDynamicModelItems().empty());
}

TEST_F(ModelUpdateTest, RequestWorksOnACopyUntilCommitted) {
  std::unique_ptr<RescorerModelManager> manager = Manager();
  std::shared_ptr<RescorerModelManager::UpdateRequest> request =
      manager->MakeUpdateRequest("newword");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->name(), "newword");
  // The set-up makes a directory for bugfix alone, so this model needs one before its update can
  // be stored.
  ASSERT_TRUE(File::RecursivelyCreateDir(File::JoinPath(dir_, "newword"), 0755));
  ASSERT_TRUE(request->DoUpdate(Update("model_path: '" + second_ + "'")));
  // Stored and loaded, but not yet visible: both lists are as they were until Commit.
  EXPECT_TRUE(manager->GetDynamicModelItems().empty());
  EXPECT_EQ(manager->GetInitModelItems()[1].model_path, model_);
  request->Commit();
  // Commit files the request's own item, not another copy of it, so the request and the list share
  // it from here on.
  EXPECT_EQ(manager->GetDynamicModelItems().at("newword").get(), request->item().get());
  // The next request starts from the committed item.
  EXPECT_EQ(manager->MakeUpdateRequest("newword")->item()->model_path, second_);
}

}  // namespace
}  // namespace zelvar
