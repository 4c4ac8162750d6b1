/*
 * Checks that the version stamped on a rescorer agrees with the models it holds, through clones,
 * syncs, refused and failed updates and concurrent sessions. The fixture writes one model text
 * under several paths, so a model is recognised by its path alone. Holder builds manager and
 * prototype from those paths, UpdateConfig swaps one path for another, and BugfixPath reads back
 * which one a rescorer ended up with.
 */
#include "engine/rescorer/tessaly.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file/file.h"
#include "base/openfst.h"
#include "engine/rescorer/kenlm_rescorer.h"
#include "lm/arpa_for_test.h"

namespace zelvar {
namespace {

// Counts cache clears, which serve here as the sign that a sync went through to the rescorer. The
// count is a plain int, so a delegate must stay on one thread.
class CountingDelegate : public RescoringCacheDelegate {
 public:
  void OnCacheClear() override { ++clears; }
  int clears = 0;
};

class TessalyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = ::testing::TempDir() + "tessaly_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Files left by an earlier run under the same process id would otherwise mix with this one's.
    File::DeleteRecursively(dir_);
    ASSERT_TRUE(File::RecursivelyCreateDir(File::JoinPath(dir_, "bugfix"), 0755));
    main_ = Model("main.arpa");
    bugfix_ = Model("bugfix.arpa");
    bugfix2_ = Model("bugfix2.arpa");
    words_.AddSymbol("<eps>", 0);
    words_.AddSymbol("a", 1);
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  // Returns the path, the one thing that differs between the files. EXPECT_TRUE is used since
  // gtest's ASSERT macros need a function returning void.
  std::string Model(const std::string& name) const {
    const std::string path = File::JoinPath(dir_, name);
    EXPECT_TRUE(File::WriteStringToFile(lm::SmallTrigramArpa(), path, false));
    return path;
  }

  // A holder as the model loader builds it: a manager with dynamic updates
  // and a KenLM prototype initialised from it.
  std::unique_ptr<Tessaly> Holder(bool with_prototype = true) const {
    LMRescorerConfig config;
    config.set_model_type("KenLMRescorer");
    config.set_epoch(2);
    const std::pair<std::string, std::string> models[] = {
        {"secondpass", main_}, {"bugfix", bugfix_}, {"bugfix2", bugfix2_}};
    for (const auto& m : models) {
      KenLMConfig* entry = config.add_kenlm_config();
      entry->set_name(m.first);
      // "bugfix2" joins the group "bugfix", so the two compete for one place: three models are
      // configured, but two are enabled at a time.
      entry->set_group(m.first == "bugfix2" ? "bugfix" : m.first);
      entry->set_weight(m.first == "secondpass" ? 1.0f : 0.25f);
      entry->set_model_path(m.second);
    }
    auto manager = std::make_unique<RescorerModelManager>(dir_, true);
    // The manager is given the address of the fixture's symbol table, which outlives the holder
    // local to each test body.
    manager->Init(config, &words_);
    std::unique_ptr<LMRescorer> prototype;
    if (with_prototype) {
      prototype = LMRescorer::Create("KenLMRescorer");
      EXPECT_NE(prototype, nullptr);
      // Must come before the manager is moved into the holder below, which leaves this pointer
      // null.
      prototype->Init(manager.get());
    }
    return std::make_unique<Tessaly>(std::move(prototype), std::move(manager));
  }

  // Sets the path and nothing else, so an update built here asks for a new model file alone.
  static KenLMConfig PathUpdate(const std::string& path) {
    KenLMConfig update;
    update.set_model_path(path);
    return update;
  }

  std::string dir_, main_, bugfix_, bugfix2_;
  fst::SymbolTable words_;
};

// The path of the enabled "bugfix" group's model.
std::string BugfixPath(const LMRescorer& rescorer) {
  for (const auto& state : rescorer.GetEnabledModelState()) {
    if (state.first == "bugfix") return state.second;
  }
  // No path written by the fixture is empty, so a missing "bugfix" model fails every comparison
  // with an expected path.
  return "";
}

TEST_F(TessalyTest, NewHolderClonesAtVersionZeroAndSyncsNothing) {
  std::unique_ptr<Tessaly> holder = Holder();
  EXPECT_EQ(holder->version(), 0);
  std::unique_ptr<LMRescorer> session = holder->Clone();
  ASSERT_NE(dynamic_cast<KenLMRescorer*>(session.get()), nullptr);
  EXPECT_EQ(session->config_version(), 0);
  CountingDelegate delegate;
  session->SetRescoringCacheDelegate(&delegate);
  // Both versions are 0, so SyncConfig returns before it touches the rescorer and the delegate
  // hears nothing.
  holder->SyncConfig(session.get());
  EXPECT_EQ(delegate.clears, 0);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"bugfix", bugfix_}, {"secondpass", main_}};
  EXPECT_EQ(holder->GetModelStates(), expected);
}

TEST_F(TessalyTest, UpdateReachesOlderSessionsOnceAndLaterClonesAtOnce) {
  std::unique_ptr<Tessaly> holder = Holder();
  std::unique_ptr<LMRescorer> older = holder->Clone();
  CountingDelegate delegate;
  older->SetRescoringCacheDelegate(&delegate);
  const std::string fresh = Model("fresh.arpa");

  // Takes the version from 0 to 1 and syncs the holder's prototype; the session cloned earlier is
  // a separate object and keeps stamp 0.
  ASSERT_TRUE(holder->UpdateConfig("bugfix", PathUpdate(fresh)));
  EXPECT_EQ(holder->version(), 1);
  EXPECT_EQ(BugfixPath(*older), bugfix_);  // not before its next utterance

  holder->SyncConfig(older.get());
  EXPECT_EQ(older->config_version(), 1);
  EXPECT_EQ(BugfixPath(*older), fresh);
  EXPECT_EQ(delegate.clears, 1);
  // The stamp is now 1, equal to the version, so this second call must not clear the cache again.
  holder->SyncConfig(older.get());
  EXPECT_EQ(delegate.clears, 1);

  std::unique_ptr<LMRescorer> later = holder->Clone();
  EXPECT_EQ(later->config_version(), 1);
  EXPECT_EQ(BugfixPath(*later), fresh);
  EXPECT_EQ(holder->GetModelStates()[0], std::make_pair(std::string("bugfix"), fresh));

  // The path index keeps the configured path: the new path enables nothing,
  // the old one still enables "bugfix", whose item holds the new model.
  older->EnableModel("bugfix2");
  ASSERT_EQ(older->GetEnabledModelState()[0].first, "bugfix2");
  older->EnableModelByPath(fresh);
  EXPECT_EQ(older->GetEnabledModelState()[0].first, "bugfix2");
  older->EnableModelByPath(bugfix_);
  EXPECT_EQ(older->GetEnabledModelState()[0],
            std::make_pair(std::string("bugfix"), fresh));
}

TEST_F(TessalyTest, VersionCountsCommittedUpdatesOnly) {
  std::unique_ptr<Tessaly> holder = Holder();
  testing::internal::CaptureStderr();
  // Both names are refused, the second because no such model is configured. The captured stderr
  // keeps the expected complaints out of the test log.
  EXPECT_FALSE(holder->UpdateConfig("secondpass", PathUpdate(bugfix_)));
  EXPECT_FALSE(holder->UpdateConfig("nosuch", PathUpdate(bugfix_)));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(holder->version(), 0);

  const std::string bad = File::JoinPath(dir_, "bad.arpa");
  // The count "x" is not a number, which makes the loader throw. Loading comes before the commit,
  // so version and prototype stay as they were.
  ASSERT_TRUE(File::WriteStringToFile("\\data\\\nngram 1=x\n", bad, false));
  EXPECT_THROW(holder->UpdateConfig("bugfix", PathUpdate(bad)), std::exception);
  EXPECT_EQ(holder->version(), 0);
  EXPECT_EQ(BugfixPath(*holder->Clone()), bugfix_);

  // A missing file is committed invalid: the version moves.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(holder->UpdateConfig("bugfix", PathUpdate(File::JoinPath(dir_, "none"))));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(holder->version(), 1);
}

TEST_F(TessalyTest, HolderWithoutPrototype) {
  std::unique_ptr<Tessaly> holder = Holder(false);
  EXPECT_EQ(holder->Clone(), nullptr);
  EXPECT_TRUE(holder->GetModelStates().empty());
  // Without a prototype the commit still happens and is counted; UpdateConfig leaves out just the
  // prototype's sync.
  EXPECT_TRUE(holder->UpdateConfig("bugfix", PathUpdate(Model("fresh.arpa"))));
  EXPECT_EQ(holder->version(), 1);
}

TEST_F(TessalyTest, SessionsSeeStampsMatchingTheirModelsWhileUpdatesCommit) {
  std::unique_ptr<Tessaly> holder = Holder();
  // Update k sets the path paths[k]; a rescorer stamped v holds paths[v].
  constexpr int kUpdates = 12;
  // Index 0 is the path configured at the start, so the index equals the version. The list is
  // complete before a thread starts and is not changed later, so the threads read it without a
  // lock.
  std::vector<std::string> paths = {bugfix_};
  for (int k = 1; k <= kUpdates; ++k) paths.push_back(Model("v" + std::to_string(k)));

  std::atomic<bool> done(false);
  std::atomic<int> mismatches(0), checks(0);
  auto check = [&](const LMRescorer& rescorer) {
    const int v = rescorer.config_version();
    // The range test comes first and short-circuits, so a wild stamp is counted as a mismatch
    // instead of indexing outside paths.
    if (v < 0 || v > kUpdates || BugfixPath(rescorer) != paths[v]) ++mismatches;
    ++checks;
  };
  std::vector<std::thread> sessions;
  for (int t = 0; t < 4; ++t) {
    sessions.emplace_back([&] {
      std::unique_ptr<LMRescorer> session = holder->Clone();
      // Checked once before the loop, so each thread contributes a check even if all updates are
      // committed before it gets to run.
      check(*session);
      while (!done.load()) {
        holder->SyncConfig(session.get());
        check(*session);
        std::unique_ptr<LMRescorer> clone = holder->Clone();
        check(*clone);
      }
    });
  }
  for (int k = 1; k <= kUpdates; ++k) {
    EXPECT_TRUE(holder->UpdateConfig("bugfix", PathUpdate(paths[k])));
  }
  // Set after the last commit; the joins that follow make the counters final before they are
  // compared.
  done = true;
  for (auto& session : sessions) session.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(checks.load(), 0);
  EXPECT_EQ(holder->version(), kUpdates);
  std::unique_ptr<LMRescorer> last = holder->Clone();
  EXPECT_EQ(BugfixPath(*last), paths[kUpdates]);
}

}  // namespace
}  // namespace zelvar
