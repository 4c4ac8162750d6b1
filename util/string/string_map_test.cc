/*
 * Tests StringMap end to end: small texts are built into model files in a temporary directory,
 * loaded, and queried. Expected answers come from literals, from a reference marisa trie, or from
 * the marisa command-line tools run by a Python script. Answers condenses all lookups of the small
 * model into one list, which lets tests compare two maps, or one map before and after a failed
 * load. The refusal tests patch single bytes or header words of a good model and look for the
 * matching message in the captured stderr.
 */
#include "util/string/string_map.h"

#include <gtest/gtest.h>
#include <marisa.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file/file.h"
#include "base/string_util.h"
#include "engine/fstext/fst_for_test.h"
#include "util/string/marisa_image.h"

namespace zelvar {
namespace {

// Words 0 to 3 are the key-image size, the value-image size, the entry count and the width word.
// The bytes are copied in host order, so the tests expect a little-endian machine.
uint32_t HeaderWord(const std::string& model, int index) {
  uint32_t word = 0;
  memcpy(&word, model.data() + 4 * index, 4);
  return word;
}

// Changes the word in place and nothing else, so the header can be made to disagree with the bytes
// that follow it.
void SetHeaderWord(std::string* model, int index, uint32_t word) {
  memcpy(&(*model)[4 * index], &word, 4);
}

class StringMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's inside the buffer it is given, so the pattern is a writable string
    // and dir_ takes the edited text.
    std::string pattern = testing::TempDir() + "/string_map_test.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Builds a model from the text; returns its path.
  std::string BuildModel(const std::string& text, const std::string& name) {
    const std::string input = Path(name + ".txt");
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. The file names derive from `name`, so a second build under the same name
    // overwrites the first.
    EXPECT_TRUE(File::WriteStringToFile(text, input, false));
    const std::string model = Path(name + ".model");
    EXPECT_TRUE(StringMap().Build(input, model));
    return model;
  }

  static std::string Bytes(const std::string& path) {
    std::string bytes;
    EXPECT_TRUE(File::ReadFileToString(path, &bytes)) << path;
    return bytes;
  }

  // Runs the callable with stderr captured and returns what it wrote. Captures cannot nest, so
  // `run` must not call Logged itself.
  template <typename Run>
  static std::string Logged(Run run) {
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
  }

  std::string dir_;
};

// Keys and values of one small model; BEI, BEIJING and BEIJINGXI nest.
const char kSmallModel[] =
    "BEIJING\tbj\n"
    "SHANGHAI\tsh\n"
    "BEI\tb\n"
    "BEIJINGXI\tbjx|west\n"
    "SHANG\ts\n"
    "TIANJIN\ttj\n";

// Checks exact lookup, ids and both searches on one small model whose keys are partly prefixes of
// each other.
TEST_F(StringMapTest, AnswersLookups) {
  StringMap map;
  ASSERT_TRUE(map.OpenModelFile(BuildModel(kSmallModel, "small")));
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"BEIJING", "bj"}, {"SHANGHAI", "sh"}, {"BEI", "b"},
      {"BEIJINGXI", "bjx|west"}, {"SHANG", "s"}, {"TIANJIN", "tj"}};
  std::vector<size_t> ids;
  std::vector<std::string> values_by_id(entries.size());
  for (const auto& [key, expected] : entries) {
    // A non-empty start value shows that Find replaces the content instead of appending to it.
    std::string value = "old";
    EXPECT_TRUE(map.Find(key, &value)) << key;
    EXPECT_EQ(value, expected);
    size_t id = 99;
    ASSERT_TRUE(map.FindKeyID(key, &id)) << key;
    // Fatal, because the id indexes values_by_id on the next line.
    ASSERT_LT(id, entries.size());
    values_by_id[id] = expected;
    ids.push_back(id);
  }
  // Six sorted ids equal to 0 ... 5 mean that none is missing and none is given twice.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));  // dense ids
  // Four ways to miss: the empty string, a proper prefix of a key, a key with more text behind it,
  // and a key in the wrong case.
  for (const std::string absent : {"", "BEIJ", "BEIJINGXIZHAN", "beijing"}) {
    std::string value = "untouched";
    size_t id = 99;
    EXPECT_FALSE(map.Find(absent, &value)) << absent;
    EXPECT_EQ(value, "untouched");
    EXPECT_FALSE(map.FindKeyID(absent, &id)) << absent;
  }

  struct Search {
    bool predictive;
    const char* query;
    std::vector<std::string> before;
    std::vector<std::string> expected;  // `before` included
    bool result;
  };
  // Rows with a non-empty `before` show that searches append, and that the result reports a
  // non-empty vector rather than a match: "Q" matches nothing yet returns true because "kept" was
  // there. For "SHANGHAI" the prefixes SHANG and SHANGHAI add "s" and "sh" behind "x".
  const Search searches[] = {
      {true, "BEIJING", {}, {"bj", "bjx|west"}, true},
      {true, "BEIJ", {"x"}, {"x", "bj", "bjx|west"}, true},
      {true, "SHANGHAIX", {}, {}, false},
      {true, "Q", {"kept"}, {"kept"}, true},
      // Shorter keys first: the key trie walks the query from its start.
      {false, "BEIJINGXIZHAN", {}, {"b", "bj", "bjx|west"}, true},
      {false, "SHANGHAI", {"x"}, {"x", "s", "sh"}, true},
      {false, "BE", {}, {}, false},
      {false, "NANJING", {"kept"}, {"kept"}, true},
  };
  for (const Search& s : searches) {
    std::vector<std::string> values = s.before;
    const bool result = s.predictive ? map.PredictiveSearch(s.query, &values)
                                     : map.CommonPrefixSearch(s.query, &values);
    EXPECT_EQ(result, s.result) << s.query;
    EXPECT_EQ(values, s.expected) << s.query;
  }

  // The empty query: every key's value once, in the key trie's order (that
  // of the dense ids a predictive walk from the root visits).
  std::vector<std::string> all;
  EXPECT_TRUE(map.PredictiveSearch("", &all));
  ASSERT_EQ(all.size(), entries.size());
  // Comparing sorted copies first shows that each key contributes its value once, whatever the
  // order; the order itself is compared at the end.
  std::vector<std::string> sorted_all = all, sorted_expected = values_by_id;
  std::sort(sorted_all.begin(), sorted_all.end());
  std::sort(sorted_expected.begin(), sorted_expected.end());
  EXPECT_EQ(sorted_all, sorted_expected);
  // A separate trie over the same six keys supplies the expected order, and Find translates each
  // of its keys into a value.
  marisa::Trie reference;
  marisa::Keyset keyset;
  for (const auto& entry : entries) keyset.push_back(entry.first.c_str());
  reference.build(keyset, 0);
  marisa::Agent agent;
  agent.set_query("");
  std::vector<std::string> trie_order;
  while (reference.predictive_search(agent)) {
    std::string key(agent.key().ptr(), agent.key().length());
    std::string value;
    ASSERT_TRUE(map.Find(key, &value));
    trie_order.push_back(value);
  }
  EXPECT_EQ(all, trie_order);
}

// Covers a repeated key, too many and too few fields, a shared value, runs of tabs and a carriage
// return, all in one input.
TEST_F(StringMapTest, RecordsOfTheInputFile) {
  const std::string text =
      "dup\tfirst\n"
      "three\tfields\textra\n"
      "notab\n"
      "\n"
      "a\tshared\nb\tshared\nc\tshared\n"
      "tabs\t\t\tok\r\n"
      "dup\tsecond\n";
  // Assigned inside the lambda because the build must run while stderr is captured; the path is
  // needed afterwards.
  std::string model;
  const std::string log = Logged([&] { model = BuildModel(text, "records"); });
  EXPECT_NE(log.find("bad record : three\tfields\textra"), std::string::npos)
      << log;
  EXPECT_NE(log.find("bad record : notab"), std::string::npos) << log;
  StringMap map;
  ASSERT_TRUE(map.OpenModelFile(model));
  struct Case {
    const char* key;
    const char* value;  // nullptr: absent
  };
  // "second" shows that the later line wins, "ok\r" that a carriage return stays part of the
  // value, and the missing "extra" that a third field does not become a key.
  const Case cases[] = {
      {"dup", "second"}, {"three", "fields"}, {"notab", nullptr},
      {"a", "shared"},   {"b", "shared"},     {"c", "shared"},
      {"tabs", "ok\r"},  {"extra", nullptr},
  };
  for (const Case& c : cases) {
    std::string value;
    // One comparison covers both kinds of row: Find must succeed exactly when a value is expected.
    EXPECT_EQ(map.Find(c.key, &value), c.value != nullptr) << c.key;
    if (c.value != nullptr) {
      EXPECT_EQ(value, c.value) << c.key;
    }
  }
  // The value trie holds "shared" once and the superseded "first" too:
  // first, fields, ok\r, second, shared.
  const std::string bytes = Bytes(model);
  marisa::Trie values;
  // The value image begins after the 16-byte header and the key image, whose length is word 0. The
  // trie points into `bytes`, which therefore has to stay alive.
  values.map(bytes.data() + 16 + HeaderWord(bytes, 0), HeaderWord(bytes, 1));
  EXPECT_EQ(values.num_keys(), 5u);
  EXPECT_EQ(HeaderWord(bytes, 2), 6u);  // dup, three, a, b, c, tabs
}

// No line here has two fields, so both tries are empty and the entry count is 0. Such a model
// still builds and loads; even the empty query, which matches every key, finds nothing.
TEST_F(StringMapTest, InputWithoutValidLinesGivesAnEmptyModel) {
  StringMap map;
  ASSERT_TRUE(map.OpenModelFile(BuildModel("junk\n\n", "empty")));
  std::string value;
  EXPECT_FALSE(map.Find("junk", &value));
  std::vector<std::string> values;
  EXPECT_FALSE(map.PredictiveSearch("", &values));
  EXPECT_TRUE(values.empty());
}

// Keys "K00000", "K00001", ...; the value of key i is "V" + (i % 1000), or
// "U" + i when every value is distinct.
std::string NumberedLines(int count, bool distinct_values) {
  std::string text;
  char line[64];
  for (int i = 0; i < count; ++i) {
    // For i = 1234 this gives "K01234 TAB V234", or "K01234 TAB U1234" with distinct values. The
    // zero padding keeps the keys equally long for the counts used here.
    snprintf(line, sizeof(line), "K%05d\t%c%d\n", i, distinct_values ? 'U' : 'V',
             distinct_values ? i : i % 1000);
    text += line;
  }
  return text;
}

// Probes both sides of the limit at which entries grow from 16 to 32 bits, once through the number
// of keys and once through the number of values alone.
TEST_F(StringMapTest, IdWidthFollowsKeyAndValueCounts) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t keys;
    uint32_t width_word;
  };
  // In the last row the values U0 to U65533 make 65534 and "last" makes one more. U0 is superseded
  // but still counted, so the entries become wide although there are only 65534 keys.
  const Case cases[] = {
      {"65534 keys", NumberedLines(65534, false), 65534, 0},
      {"65535 keys", NumberedLines(65535, false), 65535, 1},
      // Key K00000 again with a new value: 65535 distinct values.
      {"65534 keys, 65535 values",
       NumberedLines(65534, true) + "K00000\tlast\n", 65534, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = BuildModel(c.text, "wide");
    const std::string bytes = Bytes(path);
    EXPECT_EQ(HeaderWord(bytes, 2), c.keys);
    EXPECT_EQ(HeaderWord(bytes, 3), c.width_word);
    // The id map takes 65534 * 2 = 131068 bytes in the first case and 65535 * 4 = 262140 in the
    // second.
    const uint64_t entry = c.width_word == 0 ? 2 : 4;
    EXPECT_EQ(bytes.size(), 16 + uint64_t{HeaderWord(bytes, 0)} +
                                HeaderWord(bytes, 1) + c.keys * entry);
    StringMap map;
    ASSERT_TRUE(map.OpenModelFile(path));
    std::vector<std::string> lines;
    SplitStringToVector(c.text, '\n', &lines);
    std::string value;
    // Starts at 1 because K00000 may have been given a new value by a later line; it is checked on
    // its own below. Stopping at c.keys also leaves out that extra line.
    for (size_t i = 1; i < c.keys; ++i) {
      const std::string& line = lines[i];
      const size_t tab = line.find('\t');
      ASSERT_TRUE(map.Find(line.substr(0, tab), &value)) << line;
      ASSERT_EQ(value, line.substr(tab + 1));
    }
    ASSERT_TRUE(map.Find("K00000", &value));
    // Only the third case combines wide entries with 65534 keys, and there the later line has
    // replaced the first value.
    EXPECT_EQ(value, c.width_word == 1 && c.keys == 65534 ? "last" : "V0");
  }
}

// Every lookup of the small model, as one comparable list.
std::vector<std::string> Answers(const StringMap& map) {
  // Absent keys are part of the list too, so a map that suddenly finds more also compares unequal.
  std::vector<std::string> answers;
  for (const char* key : {"BEI", "BEIJING", "BEIJINGXI", "SHANG", "SHANGHAI",
                          "TIANJIN", "NANJING", ""}) {
    std::string value = "-";
    size_t id = 99;
    answers.push_back(std::to_string(map.Find(key, &value)) + value +
                      std::to_string(map.FindKeyID(key, &id)) +
                      std::to_string(id));
    // Both searches append to the same vector. For "SHANGHAI" the first adds "sh" and the second,
    // asked for "SHANGHAIZHAN", adds "s" and "sh", which joins to "sh,s,sh".
    std::vector<std::string> values;
    map.PredictiveSearch(key, &values);
    map.CommonPrefixSearch(std::string(key) + "ZHAN", &values);
    answers.push_back(JoinVectorToString(values, ","));
  }
  return answers;
}

// Loads the same model through all three entry points and expects equal answers.
TEST_F(StringMapTest, FileAndContentLoadAlike) {
  const std::string path = BuildModel(kSmallModel, "small");
  StringMap from_file, from_content;
  ASSERT_TRUE(from_file.OpenModelFile(path));
  {
    const std::string bytes = Bytes(path);
    auto buffer = std::make_unique<char[]>(bytes.size());
    memcpy(buffer.get(), bytes.data(), bytes.size());
    ASSERT_TRUE(from_content.OpenModelContent(buffer.get(), bytes.size()));
    // Scribbled over and freed: the map holds its own copy.
    memset(buffer.get(), 0x5a, bytes.size());
  }
  // Runs after the block above has released the buffer, so the answers can only come from the
  // map's own copy.
  EXPECT_EQ(Answers(from_content), Answers(from_file));
  StringMap from_string;
  // The argument is a temporary that is gone after this statement, so this overload depends on the
  // copy as well.
  ASSERT_TRUE(from_string.OpenModelContent(Bytes(path)));
  EXPECT_EQ(Answers(from_string), Answers(from_file));
  std::string value;
  ASSERT_TRUE(from_content.Find("BEIJINGXI", &value));
  EXPECT_EQ(value, "bjx|west");
}

// Loads narrow, then wide, then narrow entries into one map. Each load must bring its own width
// flag and id vector, with nothing left over from the model before.
TEST_F(StringMapTest, LaterLoadReplacesTheModelAndItsIdWidth) {
  StringMap map;
  ASSERT_TRUE(map.OpenModelFile(BuildModel(kSmallModel, "small")));
  ASSERT_TRUE(map.OpenModelFile(BuildModel(NumberedLines(65535, true), "wide")));
  std::string value;
  // A load replaces the old model and does not merge with it.
  EXPECT_FALSE(map.Find("BEIJING", &value));
  ASSERT_TRUE(map.Find("K65534", &value));
  EXPECT_EQ(value, "U65534");
  ASSERT_TRUE(map.OpenModelFile(BuildModel(kSmallModel, "small")));
  ASSERT_TRUE(map.Find("BEIJING", &value));
  EXPECT_EQ(value, "bj");
}

// Feeds Load one broken variant after another, arranged to fail at its successive checks, and
// expects one fitting message and an unchanged map each time.
TEST_F(StringMapTest, RefusesBrokenModels) {
  // Three keys and the three distinct values a, b, c.
  const std::string path = BuildModel("x\ta\ny\tb\nz\tc\n", "good");
  const std::string good = Bytes(path);
  const uint32_t key_size = HeaderWord(good, 0);
  // The edits below count on 16-bit entries: cutting or adding 2 bytes means exactly one entry.
  ASSERT_EQ(HeaderWord(good, 3), 0u);
  // Starts from a fresh copy of the good bytes each time, so every case carries a single kind of
  // damage.
  auto changed = [&](auto change) {
    std::string bytes = good;
    change(&bytes);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  // The first size, 0xfffffff0, would wrap to 0 if the 16 header bytes were added in 32 bits. With
  // the width word set to 1 the three entries should take 12 bytes but only 6 are there, so the
  // map counts as cut short. In the last case size() - 2 is the low byte of the final entry; its
  // high byte is 0, so the id becomes 3.
  const Case cases[] = {
      {"15 bytes", good.substr(0, 15),
       "15 bytes are shorter than the 16-byte string map header"},
      {"key image past the end",
       changed([&](std::string* b) { SetHeaderWord(b, 0, 0xfffffff0u); }),
       "the images reach past the end"},
      {"value image past the end",
       changed([&](std::string* b) { SetHeaderWord(b, 1, 1u << 31); }),
       "the images reach past the end"},
      {"short id map", good.substr(0, good.size() - 2),
       "the id map is cut short"},
      {"32-bit width for 16-bit entries",
       changed([&](std::string* b) { SetHeaderWord(b, 3, 1); }),
       "the id map is cut short"},
      {"one trailing byte", good + "x", "bytes follow the id map"},
      {"damaged marisa header of the key image",
       changed([&](std::string* b) { (*b)[16] ^= 0x20; }),
       "the key trie image does not map"},
      {"damaged marisa header of the value image",
       changed([&](std::string* b) { (*b)[16 + key_size + 3] ^= 0x20; }),
       "the value trie image does not map"},
      {"more entries than keys", changed([&](std::string* b) {
         // Raising the count and adding one zero entry keeps the file length consistent, so the
         // load gets past the size check and fails on the number of keys.
         SetHeaderWord(b, 2, 4);
         b->append(2, '\0');
       }),
       "4 id entries for 3 keys"},
      {"an entry at the value count",
       changed([&](std::string* b) { (*b)[b->size() - 2] = 3; }),
       "id entry 2 is value id 3, beyond the 3 values"},
  };
  StringMap map;
  ASSERT_TRUE(map.OpenModelFile(BuildModel(kSmallModel, "small")));
  // Taken before any bad load, as the yardstick for the comparisons in the loop.
  const std::vector<std::string> answers = Answers(map);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each variant goes in from memory and from a file, as the two name a different source in the
    // message.
    for (bool from_file : {false, true}) {
      const std::string bad = Path("bad.model");
      ASSERT_TRUE(File::WriteStringToFile(c.content, bad, false));
      // Starts as true, so the check below passes only if the load really answered false.
      bool loaded = true;
      const std::string log = Logged([&] {
        loaded = from_file ? map.OpenModelFile(bad)
                           : map.OpenModelContent(c.content);
      });
      EXPECT_FALSE(loaded);
      // rfind with position 0 can match only at the start, so this asks whether the log begins
      // with "E".
      EXPECT_EQ(log.rfind("E", 0), 0u) << log;  // an ERROR line
      // One newline means one log line: a refused load reports a single problem.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_NE(log.find(from_file ? bad + ": " : "model content: "),
                std::string::npos)
          << log;
      EXPECT_NE(log.find(c.error), std::string::npos) << log;
      EXPECT_EQ(Answers(map), answers);
    }
  }
  // This failure arises in OpenModelFile itself, before Load is reached.
  const std::string missing = Path("missing.model");
  const std::string log =
      Logged([&] { EXPECT_FALSE(map.OpenModelFile(missing)); });
  EXPECT_NE(log.find(missing + ": the string map model cannot be read"),
            std::string::npos)
      << log;
  EXPECT_EQ(Answers(map), answers);
}

// Covers the two ends of Build: an input that cannot be read and an output that cannot be written.
TEST_F(StringMapTest, FailedBuildsReportFalseAndKeepTheOutput) {
  const std::string output = Path("kept.model");
  ASSERT_TRUE(File::WriteStringToFile("previous model", output, false));
  const std::string missing = Path("missing.txt");
  std::string log = Logged(
      [&] { EXPECT_FALSE(StringMap().Build(missing, output)); });
  // Build logs nothing of its own on this path; the text comes from the file reader it calls.
  EXPECT_NE(log.find("File NOT exist:" + missing), std::string::npos) << log;
  // Build returns before it reaches the write, so the earlier content survives.
  EXPECT_EQ(Bytes(output), "previous model");

  const std::string input = Path("input.txt");
  ASSERT_TRUE(File::WriteStringToFile("a\tb\n", input, false));
  // The input is valid here, so the build runs through to the write and fails there because the
  // directories do not exist.
  const std::string unwritable = Path("no/such/dir/out.model");
  log = Logged([&] { EXPECT_FALSE(StringMap().Build(input, unwritable)); });
  EXPECT_NE(log.find("Could not write the string map model " + unwritable),
            std::string::npos)
      << log;
}

// Without a model each lookup must return without touching its output.
TEST_F(StringMapTest, NeverLoadedMapFindsNothing) {
  const StringMap map;
  std::string value = "untouched";
  size_t id = 7;
  EXPECT_FALSE(map.Find("a", &value));
  EXPECT_EQ(value, "untouched");
  EXPECT_FALSE(map.FindKeyID("a", &id));
  std::vector<std::string> values;
  EXPECT_FALSE(map.PredictiveSearch("", &values));
  EXPECT_FALSE(map.CommonPrefixSearch("a", &values));
  EXPECT_TRUE(values.empty());
  // With something already in the vector the searches return true, since they report its state and
  // not a match.
  values = {"kept"};
  EXPECT_TRUE(map.PredictiveSearch("", &values));
  EXPECT_TRUE(map.CommonPrefixSearch("a", &values));
  EXPECT_EQ(values, std::vector<std::string>{"kept"});
}

// Lookups on a loaded map may run in parallel, because each call creates its own marisa agent.
TEST_F(StringMapTest, ThreadsShareOneLoadedMap) {
  StringMap map;
  ASSERT_TRUE(map.OpenModelFile(BuildModel(kSmallModel, "small")));
  const std::vector<std::string> expected = Answers(map);
  // Sized before the threads start, so no element moves while they write; each thread writes to
  // its own element.
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (auto& answers : seen) {
    // `answers` is a reference, so the capture reaches the vector's element and stays valid after
    // the loop step ends.
    threads.emplace_back([&map, &answers] {
      for (int round = 0; round < 50; ++round) answers = Answers(map);
    });
  }
  // The results may be read only once all writers have finished.
  for (std::thread& t : threads) t.join();
  for (const auto& answers : seen) EXPECT_EQ(answers, expected);
}

// An independent reader: Python cuts the model apart, the marisa
// command-line tools look the keys up in the key image and the mapped value
// ids up in the value image.
TEST_F(StringMapTest, MarisaToolsReadTheImages) {
  // BEIJING appears twice, so the later value must win, and XIAN and XI share a value, so two id
  // entries lead to the same value id.
  const std::string text =
      "BEIJING\t北京\nSHANGHAI\t上海|沪\nBEI\tb\nBEIJING\t京\n"
      "XIAN\t西安\nXI\t西安\n";
  const std::string input = Path("tools.txt");
  ASSERT_TRUE(File::WriteStringToFile(text, input, false));
  const std::string model = Path("tools.model");
  ASSERT_TRUE(StringMap().Build(input, model));
  // The script relies on the file layout alone and does not go through StringMap. It unpacks the
  // four header words, writes each image to its own file, and picks the entry format from the
  // width word. Its length assertion leaves no room for padding. marisa-lookup prints -1 for a key
  // it lacks, hence the test for negative ids. Keys are printed in the order of their first
  // appearance.
  const std::string program = R"(
import struct, subprocess, sys
model, keys_file, workdir = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(model, 'rb').read()
k, v, n, width = struct.unpack_from('<IIII', data, 0)
open(workdir + '/keys.marisa', 'wb').write(data[16:16 + k])
open(workdir + '/values.marisa', 'wb').write(data[16 + k:16 + k + v])
fmt, size = ('<H', 2) if width == 0 else ('<I', 4)
ids = [struct.unpack_from(fmt, data, 16 + k + v + size * i)[0] for i in range(n)]
assert len(data) == 16 + k + v + size * n
keys = []
for line in open(keys_file, encoding='utf-8').read().split('\n'):
    if line and line.split('\t')[0] not in keys:
        keys.append(line.split('\t')[0])
def run(tool, image, lines):
    out = subprocess.run([tool, image], input='\n'.join(lines) + '\n',
                         capture_output=True, text=True, check=True).stdout
    return [line.split('\t', 1) for line in out.split('\n') if line]
key_ids = [int(i) for i, _ in run('marisa-lookup', workdir + '/keys.marisa', keys)]
assert min(key_ids) >= 0, key_ids
values = run('marisa-reverse-lookup', workdir + '/values.marisa',
             [str(ids[i]) for i in key_ids])
for key, (_, value) in zip(keys, values):
    print(key + '=' + value)
)";
  // The three arguments become model, keys_file and workdir; the extracted images land in dir_ and
  // go away with it in TearDown.
  EXPECT_EQ(fst_test::RunPython(program, model + " " + input + " " + dir_),
            "BEIJING=京\nSHANGHAI=上海|沪\nBEI=b\nXIAN=西安\nXI=西安\n");
}

// The offset of the stored count of ones of the key trie's terminal flags
// (the trie's key count) in a model: the key image follows the 16-byte
// header.
size_t KeyCountOffset(const std::string& model) {
  const std::string key_image = model.substr(16, HeaderWord(model, 0));
  for (const MarisaImagePiece& piece : MarisaImagePieces(key_image)) {
    if (piece.name == "trie 0: the terminal flags' count of ones") {
      // The piece's offset counts from the start of the key image, so the header length is added
      // to get a position in the model.
      return 16 + piece.offset;
    }
  }
  // ADD_FAILURE is non-fatal, so the function still has to return something.
  ADD_FAILURE() << "the key image has no terminal flags";
  return 0;
}

TEST_F(StringMapTest, KeyTrieCountingFewerKeysThanItHoldsIsRefused) {
  // A key trie that stores one key fewer than it holds, with an id map to
  // match the stored count: the key with the last id would have no id
  // entry. The trie's count of ones disagrees with its terminal flags, so
  // the load refuses the file, naming it, before any lookup.
  const std::string built = Bytes(BuildModel("x\ta\ny\tb\nz\tc\n", "three"));
  ASSERT_EQ(HeaderWord(built, 2), 3u);
  ASSERT_EQ(HeaderWord(built, 3), 0u);
  // Dropping 2 bytes removes one 16-bit entry. Together with the count of 2 set next, the file
  // length stays consistent and the size check passes.
  std::string damaged = built.substr(0, built.size() - 2);  // two id entries
  SetHeaderWord(&damaged, 2, 2);
  const size_t count_at = KeyCountOffset(built);
  uint32_t stored = 0;
  memcpy(&stored, built.data() + count_at, 4);
  // Confirms that the offset really points at the key count before those bytes are overwritten.
  ASSERT_EQ(stored, 3u);
  const uint32_t two = 2;
  memcpy(&damaged[count_at], &two, 4);
  const std::string path = Path("damaged.model");
  ASSERT_TRUE(File::WriteStringToFile(damaged, path, false));

  StringMap map;
  bool opened = true;
  const std::string log = Logged([&] { opened = map.OpenModelFile(path); });
  EXPECT_FALSE(opened);
  EXPECT_NE(log.find(path + ": the key trie image does not map"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the terminal flags declare 2 ones and hold 3"),
            std::string::npos)
      << log;
  // The map held no model before the refused load, so it must still find nothing.
  std::string value;
  EXPECT_FALSE(map.Find("x", &value));
}

}  // namespace
}  // namespace zelvar
