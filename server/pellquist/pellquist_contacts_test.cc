// The websocket session handler's user ids, user-information cache and
// service, and contact grammars, with the fake grammar compiler.
#include "server/pellquist/pellquist.h"

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "base/at_exit.h"
#include "base/flags_lite.h"
#include "server/pellquist/pellquist_flags.h"
#include "server/pellquist/pellquist_harness_for_test.h"
#include "server/testing/fake_grammar_compiler.h"
#include "server/testing/scripted_http_server.h"

namespace zelvar {


namespace testing {
namespace {

using Reply = ScriptedHttpServer::Reply;

// The parser's success flag is dropped, so a mistyped literal doesn't fail here but shows up later
// as missing members.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

// The symbols of `table` as "symbol:key" in table order.
std::vector<std::string> Entries(const fst::SymbolTable& table) {
  // The loop goes by position and asks for the key at each one, because keys need not start at 0:
  // a cached entry's table starts at the size of the base table. Comparing these strings checks
  // order, spelling and keys together.
  std::vector<std::string> entries;
  for (int64_t i = 0; i < static_cast<int64_t>(table.NumSymbols()); ++i) {
    const int64_t key = table.GetNthKey(i);
    entries.push_back(table.Find(key) + ":" + std::to_string(key));
  }
  return entries;
}

// The fake base table followed by `words`, keyed on from its size.
std::vector<std::string> BasePlus(const std::vector<std::string>& words) {
  // With a base table of N words, the first added word gets key N and the second N + 1. The
  // contact grammar and the installed table have to agree on these numbers.
  std::vector<std::string> entries;
  const std::vector<std::string>& base = FakeBaseWords();
  for (size_t i = 0; i < base.size(); ++i) {
    entries.push_back(base[i] + ":" + std::to_string(i));
  }
  for (size_t i = 0; i < words.size(); ++i) {
    entries.push_back(words[i] + ":" + std::to_string(base.size() + i));
  }
  return entries;
}

// Handlers built directly (no thread, no connection) over recording
// sessions, sharing the harness's cache, compiler and resources.
class PellquistContactsTest : public ::testing::Test {
 protected:
  // The flags point the handler at this test's own server, so SetUp has to start it before its
  // address can be taken.
  void SetUp() override {
    ASSERT_TRUE(http_.Start());
    FLAGS_user_info_url = http_.Url("/user_info");
    FLAGS_use_contact = true;
    // Every scripted server here answers at once, so the fetch time-out is
    // only a guard against a hang. With the default 300 ms a loaded machine
    // can time an attempt out before its request is sent (while resolving,
    // connecting or sending): the server never sees it, and the next attempt
    // takes the reply the test scripted for that one.
    FLAGS_user_info_timeout = 60000;
    // The fake compiler's record is shared between tests. Taking it empties it, so compilations
    // left by an earlier test don't count in this one.
    TakeFakeCompilations();
  }
  void TearDown() override {
    FLAGS_user_info_url = "http://localhost/user_info";
    FLAGS_user_info_timeout = 300;
    FLAGS_use_contact = false;
    FLAGS_maximum_contacts_number = 5000;
  }

  // Each handler gets its own session and script, while the cache, its mutex, the compiler and the
  // resources come from `harness_`. An entry stored by one handler is therefore visible to the
  // others and to Cached(). Handlers are locals of the test bodies and go away before the harness
  // does.
  std::unique_ptr<Pellquist> MakeHandler() {
    return std::make_unique<Pellquist>(
        std::make_unique<RecordingSession>(std::make_shared<SessionScript>()),
        harness_.cache(), harness_.cache_mutex(), harness_.compiler(),
        harness_.resources(), Pellquist::WordLists(), nullptr,
        std::vector<int32_t>());
  }

  // The cached entry of `id`, or null; does not change the recency order.
  const UserInfo* Cached(const std::string& id) {
    // The lock covers the lookup but not the use of the returned pointer, which stays valid only
    // until the entry is replaced or removed. Look the entry up again after a call that may change
    // the cache.
    MutexLock lock(harness_.cache_mutex());
    auto it = harness_.cache()->Peek(id);
    return it == harness_.cache()->end() ? nullptr : it->second.get();
  }

  // Builds an entry as a fetch would leave it: the table holds just the added words, keyed from
  // the size of the base table. The single state makes the graph non-empty, and the caller picks
  // the timestamp to give the entry any age.
  void PutEntry(const std::string& id, const std::vector<std::string>& words,
                time_t timestamp) {
    auto entry = std::make_unique<UserInfo>();
    entry->fst = std::make_shared<fst::VectorFst<fst::StdArc>>();
    entry->fst->AddState();
    entry->symbols = std::make_shared<fst::SymbolTable>();
    for (size_t i = 0; i < words.size(); ++i) {
      entry->symbols->AddSymbol(words[i], FakeBaseWords().size() + i);
    }
    entry->timestamp = timestamp;
    MutexLock lock(harness_.cache_mutex());
    harness_.cache()->Put(id, std::move(entry));
  }

  // Members are destroyed in reverse order, so this one outlives both the server and the harness.
  base::AtExitManager at_exit_;
  ScriptedHttpServer http_;
  PellquistHarness harness_;
};

TEST_F(PellquistContactsTest, UserIdFromTheIdFieldElseTheDeviceId) {
  std::unique_ptr<Pellquist> handler = MakeHandler();
  // One handler serves all the cases, so their order matters: the third expects "d1" because the
  // second set it. An empty `user_info_id` counts as a missing field and falls back to the device
  // id, and the number 7 is taken as the text "7".
  const struct {
    std::string start;
    std::string id;
    int no_field;
    int no_id;
  } cases[] = {
      {R"({"user_info_id":"u1"})", "u1", 0, 0},
      {R"({"user_info_id":"","device-id":"d1"})", "d1", 1, 0},
      // Neither member: both warnings, and the id stays.
      {R"({"other":"x"})", "d1", 1, 1},
      {R"({"user_info_id":7})", "7", 0, 0},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    handler->SetUserInfoId(Parse(c.start));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(PellquistTestPeer::user_info_id(*handler), c.id) << c.start;
    EXPECT_EQ(CountOf(log, " No field: user_info_id is sent!"), c.no_field)
        << c.start;
    EXPECT_EQ(CountOf(log, " No user id is sent!"), c.no_id) << c.start;
  }
  // Reset clears the id. Without it the empty message below would keep "7", as the third case kept
  // "d1".
  handler->Reset(nullptr);
  handler->SetUserInfoId(Parse("{}"));
  EXPECT_EQ(PellquistTestPeer::user_info_id(*handler), "");
  ::testing::internal::CaptureStderr();
  handler->GetUserInfo();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Empty user_info_id."),
            std::string::npos);
  // An empty id ends the lookup before the service is contacted.
  EXPECT_EQ(http_.Connections(), 0);
}

TEST_F(PellquistContactsTest, FreshCacheEntryInstallsItsGraphAndTheWholeTable) {
  PutEntry("u", {"alice", "bob"}, time(nullptr));
  std::unique_ptr<Pellquist> handler = MakeHandler();
  EXPECT_TRUE(handler->GetUserInfoCache("u"));
  // This compares pointers: the handler shares the cached graph instead of holding a copy.
  EXPECT_EQ(PellquistTestPeer::contact_fst(*handler), Cached("u")->fst);
  ASSERT_NE(PellquistTestPeer::contact_symbols(*handler), nullptr);
  EXPECT_EQ(Entries(*PellquistTestPeer::contact_symbols(*handler)),
            BasePlus({"alice", "bob"}));
  // The shared table is not changed.
  EXPECT_EQ(Entries(*harness_.resources()->word_symbols()), BasePlus({}));
  EXPECT_FALSE(handler->GetUserInfoCache("nobody"));
}

TEST_F(PellquistContactsTest, EntryOfTheMaximumAgeIsExpiredButStaysInstalled) {
  // An age of exactly 3600 seconds already counts as expired. Time passing before the check only
  // makes the entry older, so the result doesn't depend on the speed of the test.
  PutEntry("u", {"alice"}, time(nullptr) - 3600);
  // The test keeps its own reference to the graph because the expired entry is about to be removed
  // from the cache, and the entry's pointer must not be used after that.
  const std::shared_ptr<fst::VectorFst<fst::StdArc>> graph = Cached("u")->fst;
  FLAGS_use_contact = false;  // the fetch fails
  std::unique_ptr<Pellquist> handler = MakeHandler();
  handler->SetUserInfoId(Parse(R"({"user_info_id":"u"})"));
  ::testing::internal::CaptureStderr();
  handler->GetUserInfo();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(log, "Local model expired, fetch model for user u"), 1);
  EXPECT_EQ(CountOf(log, "Failed to fetch user info: u"), 1);
  EXPECT_EQ(Cached("u"), nullptr);
  // The old graph and words remain in use by the handler although the cache has dropped them and
  // no replacement could be fetched, so the utterance still has the user's contacts.
  EXPECT_EQ(PellquistTestPeer::contact_fst(*handler), graph);
  EXPECT_EQ(Entries(*PellquistTestPeer::contact_symbols(*handler)),
            BasePlus({"alice"}));
  EXPECT_EQ(http_.Connections(), 0);
}

TEST_F(PellquistContactsTest, ServiceAnswersAndRetries) {
  // The list opens with a name of 31 characters, which is skipped as too long, followed by n0 to
  // n5000. The names kept are n0 to n4999, which is exactly 5000, so the skipped name doesn't use
  // up a place.
  std::string many = R"({"contacts":[")" + std::string(31, 'x') + "\"";
  std::vector<std::string> kept;
  for (int i = 0; i <= 5000; ++i) {
    many += ",\"n" + std::to_string(i) + "\"";
    if (i < 5000) kept.push_back("n" + std::to_string(i));
  }
  many += "]}";
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    int requests;
    std::vector<std::string> compiled;
    std::vector<std::string> log;  // each appears in the log
  };
  // A 500 is tried once more, and the last body is the one that counts: the "a" of the first
  // answer isn't compiled. A 404 isn't retried, yet its names are still used. Among mixed elements
  // the number 7 becomes "7", while the array and the object are skipped.
  const Case cases[] = {
      {"500 twice",
       {Reply::Answer(500, R"({"contacts":["a"]})"),
        Reply::Answer(500, R"({"other":1})")},
       2,
       {},
       {"User info http service failed, error code: 500",
        "Contacts for user: u not found!"}},
      {"404 stops at once",
       {Reply::Answer(404, R"({"contacts":["a","b"]})"),
        Reply::Answer(200, R"({"contacts":["c"]})")},
       1,
       {"a", "b"},
       {"User info service takes time: "}},
      {"limits", {Reply::Answer(200, many)}, 1, kept,
       {"Contact too long: " + std::string(31, 'x'),
        "user u : contacts more than 5000"}},
      {"not an object", {Reply::Answer(200, "[1,2]")}, 1, {},
       {"Contacts for user: u not found!"}},
      {"names of every kind",
       {Reply::Answer(200, R"({"contacts":[[],"c",7,{"k":1}]})")},
       1,
       {"c", "7"},
       {"Contact of user u is not text, skipped"}},
      {"contacts a text", {Reply::Answer(200, R"({"contacts":"abc"})")}, 1, {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer http;
    ASSERT_TRUE(http.Start());
    FLAGS_user_info_url = http.Url("/user_info");
    for (const Reply& reply : c.replies) http.AddReply(reply);
    std::unique_ptr<Pellquist> handler = MakeHandler();
    ::testing::internal::CaptureStderr();
    // The fetch reports success even when both attempts fail or the answer has no contacts; the
    // empty list is then compiled and cached like any other.
    EXPECT_TRUE(handler->FetchUserInfo("u"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(http.RequestLines().size(), static_cast<size_t>(c.requests));
    for (const std::string& line : c.log) {
      EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    if (c.requests == 2) {
      EXPECT_EQ(CountOf(log, "error code: 500"), 2);
    }
    // Taking the record also clears it for the next case. Exactly one compilation is expected per
    // fetch, including those with no names.
    const std::vector<SlotMap> compiled = TakeFakeCompilations();
    ASSERT_EQ(compiled.size(), 1u);
    EXPECT_EQ(compiled[0], (SlotMap{{"CONTACT", c.compiled}}));
    const UserInfo* entry = Cached("u");
    ASSERT_NE(entry, nullptr);
    // The entry keeps only the added words, with their keys.
    std::vector<std::string> added;
    // Dropping the base words from the full expected table leaves the added words with their
    // original keys, which don't restart at 0.
    const std::vector<std::string> all = BasePlus(c.compiled);
    added.assign(all.begin() + FakeBaseWords().size(), all.end());
    EXPECT_EQ(Entries(*entry->symbols), added);
    EXPECT_EQ(PellquistTestPeer::contact_fst(*handler), entry->fst);
    EXPECT_EQ(Entries(*PellquistTestPeer::contact_symbols(*handler)), all);
  }
}

TEST_F(PellquistContactsTest, UserIdIsOneEncodedParameter) {
  http_.AddReply(Reply::Answer(200, R"({"contacts":[]})"));
  std::unique_ptr<Pellquist> handler = MakeHandler();
  // Left as they are, '&' and '=' would start a second parameter and '#' would cut off the rest as
  // a fragment. Encoded, the whole id arrives as one value.
  EXPECT_TRUE(handler->FetchUserInfo("a&x=1#/"));
  EXPECT_EQ(http_.RequestLines(),
            std::vector<std::string>{
                "GET /user_info?user_id=a%26x%3D1%23%2F HTTP/1.1"});
}

TEST_F(PellquistContactsTest, WithoutUseContactNoRequestIsMade) {
  // With the flag off, the fetch fails before a connection is opened and before anything is
  // compiled, so no empty grammar replaces what the handler had.
  FLAGS_use_contact = false;
  std::unique_ptr<Pellquist> handler = MakeHandler();
  handler->SetUserInfoId(Parse(R"({"user_info_id":"u"})"));
  ::testing::internal::CaptureStderr();
  handler->GetUserInfo();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to fetch user info: u"), std::string::npos);
  EXPECT_EQ(http_.Connections(), 0);
  EXPECT_TRUE(TakeFakeCompilations().empty());
}

TEST_F(PellquistContactsTest, WithoutACompilerNothingIsCompiledOrInstalled) {
  Pellquist handler(
      std::make_unique<RecordingSession>(std::make_shared<SessionScript>()),
      harness_.cache(), harness_.cache_mutex(), nullptr, nullptr,
      Pellquist::WordLists(), nullptr, std::vector<int32_t>());
  // Without a compiler the caller still receives an entry whose graph and table exist but are
  // empty, so both can be read without a null check. The handler itself gets no graph.
  const std::unique_ptr<UserInfo> entry =
      handler.CompileAndUpdateContactModel({"a", "b"});
  EXPECT_EQ(entry->fst->NumStates(), 0);
  EXPECT_EQ(entry->symbols->NumSymbols(), 0u);
  EXPECT_EQ(PellquistTestPeer::contact_fst(handler), nullptr);
  EXPECT_TRUE(TakeFakeCompilations().empty());
}

TEST_F(PellquistContactsTest, StartWithAContactListCompilesAndCachesIt) {
  PellquistHarness harness;  // over the shared compiler of its own
  ASSERT_TRUE(harness.started());
  // One reply is awaited, the ready message; the grammar is built while START is handled, so no
  // audio or END is needed.
  harness.Converse(
      {Text(R"({"signal":"start","user_info_id":"u","contact_list":"a;;b"})")},
      1);
  // The empty name between the two semicolons of "a;;b" is dropped rather than compiled as a word.
  EXPECT_EQ(TakeFakeCompilations(),
            (std::vector<SlotMap>{{{"CONTACT", {"a", "b"}}}}));
  EXPECT_EQ(harness.script()->CallsStartingWith("Reset(").back(),
            "Reset(hotword=-,contact=2,symbols=6,context=,ids=)");
  EXPECT_EQ(Entries(*harness.script()->last_symbols), BasePlus({"a", "b"}));
  {
    MutexLock lock(harness.cache_mutex());
    EXPECT_EQ(harness.cache()->size(), 1u);
    EXPECT_NE(harness.cache()->Peek("u"), harness.cache()->end());
  }

  // The same user without a list: the grammar comes from the cache.
  ::testing::internal::CaptureStderr();
  harness.Converse({Text(R"({"signal":"start","user_info_id":"u"})")}, 1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Get user info from local cache: u"), std::string::npos);
  // The earlier take emptied the record, so an empty result here shows that the second START
  // compiled nothing and reused the cached grammar.
  EXPECT_TRUE(TakeFakeCompilations().empty());
  EXPECT_EQ(harness.script()->CallsStartingWith("Reset(").back(),
            "Reset(hotword=-,contact=2,symbols=6,context=,ids=)");
  EXPECT_EQ(Entries(*harness.script()->last_symbols), BasePlus({"a", "b"}));

  // A list longer than the maximum is cut there; long names are kept.
  FLAGS_maximum_contacts_number = 2;
  const std::string long_name(31, 'y');
  ::testing::internal::CaptureStderr();
  // The 31-character name, skipped in a service answer, is accepted here and takes the first of
  // the two places. "c" takes the second and "d" is cut.
  harness.Converse({Text(R"({"signal":"start","user_info_id":"v",)"
                         R"("contact_list":")" +
                         long_name + ";c;d\"}")},
                   1);
  const std::string cut_log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(cut_log.find("user v : contacts more than 2"), std::string::npos);
  EXPECT_EQ(TakeFakeCompilations(),
            (std::vector<SlotMap>{{{"CONTACT", {long_name, "c"}}}}));
}

TEST_F(PellquistContactsTest, TwoHandlersFetchingOneUserAtOnce) {
  // There is a reply for each handler, since both may miss the cache and fetch. Which thread gets
  // which name isn't fixed, and one may find the entry the other has just stored, so the checks
  // below name no contact.
  http_.AddReply(Reply::Answer(200, R"({"contacts":["a"]})"));
  http_.AddReply(Reply::Answer(200, R"({"contacts":["b"]})"));
  std::unique_ptr<Pellquist> first = MakeHandler();
  std::unique_ptr<Pellquist> second = MakeHandler();
  first->SetUserInfoId(Parse(R"({"user_info_id":"u"})"));
  second->SetUserInfoId(Parse(R"({"user_info_id":"u"})"));
  std::thread a([&] { first->GetUserInfo(); });
  std::thread b([&] { second->GetUserInfo(); });
  // Both threads must be joined before the handlers are inspected, because the test reads their
  // graphs without a lock.
  a.join();
  b.join();
  EXPECT_NE(PellquistTestPeer::contact_fst(*first), nullptr);
  EXPECT_NE(PellquistTestPeer::contact_fst(*second), nullptr);
  MutexLock lock(harness_.cache_mutex());
  // Whichever way the two calls interleave, the user ends up with a single cache entry.
  EXPECT_EQ(harness_.cache()->size(), 1u);
}

}  // namespace
}  // namespace testing
}  // namespace zelvar
