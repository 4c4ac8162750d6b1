/*
 * Checks event-map trees mostly through their text form: a literal is read into a tree, an
 * operation runs on it, and the result is written back and compared with another literal. That
 * path puts the reader and the writer under nearly every test, so a fault in either shows up
 * widely. Most tests are tables of rows run by one loop, with the tree or event in the failure
 * message. Trees are held in unique_ptr, while the pointers that GetChildren returns and those
 * passed to Copy are borrowed.
 */
#include "engine/tree/event-map.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace {

using matrix_test::ErrorOf;

// Written trees end in white space, which the token reader expects after
// the last token; the literals below may leave it out.
std::unique_ptr<EventMap> FromText(const std::string& text) {
  std::istringstream is(text + "\n");
  return std::unique_ptr<EventMap>(EventMap::Read(is, false));
}

// Uses the static Write because the tree may be null here, for instance after Prune has removed
// everything; a virtual call would need an object.
std::string Written(EventMap* map, bool binary = false) {
  std::ostringstream os;
  EventMap::Write(os, binary, map);
  return os.str();
}

// The text form, "NULL " for no tree.
std::string TextOf(EventMap* map) { return Written(map, false); }

// A tree on the pdf class (key -1): class 0 asks whether window position 0
// holds phone 1 or 2, class 1 indexes a table by it with a null entry at 1.
const char kTree[] =
    "TE -1 2 ( SE 0 [ 1 2 ]\n{ CE 10 CE 11 } \n"
    "TE 0 3 ( CE 20 NULL CE 22 ) \n) \n";

// Each text is already in the writer's exact spacing, so reading and writing must give it back
// byte for byte. The binary form has no literal to compare with; it is checked by a second round
// trip.
TEST(EventMapTest, WritesTheTokenForm) {
  const struct {
    std::string text;
  } kCases[] = {
      {"CE 5 "},
      {"TE 1 2 ( CE 0 NULL ) \n"},
      {"SE 0 [ 1 3 ]\n{ CE 1 CE 0 } \n"},
      {kTree},
      {"NULL "},
  };
  for (const auto& c : kCases) {
    std::unique_ptr<EventMap> map = FromText(c.text);
    EXPECT_EQ(TextOf(map.get()), c.text);
    const std::string binary = Written(map.get(), true);
    std::istringstream is(binary);
    std::unique_ptr<EventMap> back(EventMap::Read(is, true));
    EXPECT_EQ(Written(back.get(), true), binary) << c.text;
    // Two binary writes could agree and still both lose something, so the tree read from binary
    // must also print the original text.
    EXPECT_EQ(TextOf(back.get()), c.text);
  }
  EXPECT_EQ(TextOf(std::make_unique<ConstantEventMap>(5).get()), "CE 5 ");
}

// The rows walk kTree. With {-1:1} the root table picks its second child, whose key 0 is absent,
// so Map fails while MultiMap collects 20 and 22 and passes over the null entry. In the last row
// no node tests key 3, so it changes nothing.
TEST(EventMapTest, MapAndMultiMapFollowTheEvent) {
  const std::unique_ptr<EventMap> tree = FromText(kTree);
  const struct {
    EventType event;
    bool mapped;
    EventAnswerType answer;
    std::vector<EventAnswerType> multi;
  } kCases[] = {
      {{{-1, 0}, {0, 1}}, true, 10, {10}},
      {{{-1, 0}, {0, 3}}, true, 11, {11}},
      {{{-1, 0}}, false, -7, {10, 11}},
      {{{-1, 1}, {0, 1}}, false, -1, {}},  // null entry
      {{{-1, 1}, {0, 2}}, true, 22, {22}},
      {{{-1, 1}, {0, 5}}, false, -1, {}},  // past the table
      {{{-1, 1}, {0, -1}}, false, -1, {}},
      {{{-1, 1}}, false, -1, {20, 22}},
      {{{-1, 7}}, false, -1, {}},
      {{}, false, -1, {10, 11, 20, 22}},
      {{{-1, 1}, {0, 2}, {3, 9}}, true, 22, {22}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(EventTypeToString(c.event));
    // No leaf of kTree answers -7, so this start value tells an answer that was written from one
    // that was not.
    EventAnswerType answer = -7;
    EXPECT_EQ(tree->Map(c.event, &answer), c.mapped);
    // A failed row that lists -7 leaves the answer unchecked: there the split lacks its key, and
    // only tables promise -1 on failure.
    if (c.mapped || c.answer != -7) {
      EXPECT_EQ(answer, c.answer);
    }
    std::vector<EventAnswerType> multi;
    tree->MultiMap(c.event, &multi);
    // The order counts too: the in-child comes before the out-child, and table entries follow
    // their index.
    EXPECT_EQ(multi, c.multi);
  }
}

TEST(EventMapTest, LookupFindsKeysOfASortedEvent) {
  const EventType event = {{-1, 4}, {0, 7}, {2, 9}};
  EventValueType value = 0;
  EXPECT_TRUE(EventMap::Lookup(event, 2, &value));
  EXPECT_EQ(value, 9);
  EXPECT_TRUE(EventMap::Lookup(event, -1, &value));
  EXPECT_EQ(value, 4);
  // Key 1 falls in the gap between 0 and 2, so the search ends beside a neighbour and has to
  // compare the key before it reports success.
  EXPECT_FALSE(EventMap::Lookup(event, 1, &value));
  EXPECT_FALSE(EventMap::Lookup(EventType(), 1, &value));
}

TEST(EventMapTest, NullTableEntryReadsBackAndMapsToNothing) {
  const std::unique_ptr<EventMap> table = FromText("TE 1 2 ( CE 0 NULL )");
  // Starts at a value other than -1, so the check below proves that the failed lookup wrote the
  // answer.
  EventAnswerType answer = 7;
  EXPECT_FALSE(table->Map({{1, 1}}, &answer));
  EXPECT_EQ(answer, -1);
  EXPECT_TRUE(table->Map({{1, 0}}, &answer));
  EXPECT_EQ(answer, 0);
  std::vector<EventMap*> children;
  table->GetChildren(&children);
  EXPECT_EQ(children.size(), 1u);
}

TEST(EventMapTest, MaxResult) {
  EXPECT_EQ(FromText(kTree)->MaxResult(), 22);
  // Here -1 is a real leaf answer, and it must not be taken for the empty result, which is the
  // smallest 32-bit value.
  EXPECT_EQ(FromText("CE -1")->MaxResult(), -1);
  // The capture has to start before the call that warns; fetching the captured text below also
  // ends it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(FromText("TE 0 2 ( NULL NULL )")->MaxResult(),
            std::numeric_limits<int32_t>::min());
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "EventMap::MaxResult(), empty result"),
            std::string::npos);
}

TEST(EventMapTest, GetChildren) {
  const struct {
    const char* tree;
    std::vector<std::string> children;
  } kCases[] = {
      {"CE 3", {}},
      {"TE 0 3 ( CE 1 NULL CE 2 )", {"CE 1 ", "CE 2 "}},
      {"SE 0 [ 1 ] { CE 4 CE 5 }", {"CE 4 ", "CE 5 "}},
  };
  for (const auto& c : kCases) {
    // The vector starts with a stale null entry. GetChildren must replace the contents, since a
    // leftover entry would print as "NULL " and break the comparison.
    std::vector<EventMap*> children = {nullptr};
    const std::unique_ptr<EventMap> tree = FromText(c.tree);
    tree->GetChildren(&children);
    std::vector<std::string> texts;
    for (EventMap* child : children) texts.push_back(TextOf(child));
    EXPECT_EQ(texts, c.children) << c.tree;
  }
}

// A split that loses one side gives way to the other side. A table keeps the positions of its
// surviving children, because the index is the tested value, but drops the tail: ( -1, 3, -1 )
// becomes ( NULL, 3 ) with size 2.
TEST(EventMapTest, PruneRemovesLeavesOfAnswerMinusOne) {
  const struct {
    const char* tree;
    const char* pruned;
  } kCases[] = {
      {"CE -1", "NULL "},
      {"CE 4", "CE 4 "},
      {"SE 0 [ 1 ] { CE -1 CE 3 }", "CE 3 "},
      {"SE 0 [ 1 ] { CE 2 CE -1 }", "CE 2 "},
      {"SE 0 [ 1 ] { CE -1 CE -1 }", "NULL "},
      {"SE 0 [ 1 ] { CE -1 TE 1 2 ( CE 5 CE 6 ) }", "TE 1 2 ( CE 5 CE 6 ) \n"},
      {"TE 0 3 ( CE -1 CE 3 CE -1 )", "TE 0 2 ( NULL CE 3 ) \n"},
      {"TE 0 2 ( CE -1 NULL )", "NULL "},
      {"TE 0 4 ( CE 4 SE 1 [ 2 ] { CE -1 CE 5 } NULL CE -1 )",
       "TE 0 2 ( CE 4 CE 5 ) \n"},
  };
  for (const auto& c : kCases) {
    // The source tree is a temporary that dies at the end of this statement, so the pruned tree
    // printed below must not share nodes with it.
    std::unique_ptr<EventMap> pruned(FromText(c.tree)->Prune());
    EXPECT_EQ(TextOf(pruned.get()), c.pruned) << c.tree;
  }
}

// With {0 to 2, 1 to 0} the leaf 5 moves to index 2 and 6 to index 0, leaving a null at 1. A null
// entry needs no image, as the third row shows for value 1. Two table values may not meet at one
// index, but two values of a split's set may, since both lead to the same child.
TEST(EventMapTest, MapValuesRewritesTestedValues) {
  const struct {
    const char* tree;
    std::unordered_set<EventKeyType> keys;
    std::unordered_map<EventValueType, EventValueType> values;
    const char* result;  // the mapped tree, or an error text
  } kCases[] = {
      {"TE 0 2 ( CE 5 CE 6 )",
       {0},
       {{0, 2}, {1, 0}},
       "TE 0 3 ( CE 6 NULL CE 5 ) \n"},
      {"TE 0 2 ( CE 5 CE 6 )", {1}, {{0, 2}}, "TE 0 2 ( CE 5 CE 6 ) \n"},
      {"TE 0 3 ( CE 5 NULL CE 6 )",
       {0},
       {{0, 1}, {2, 0}},
       "TE 0 2 ( CE 6 CE 5 ) \n"},
      {"TE 0 2 ( CE 5 CE 6 )",
       {0},
       {{0, 1}, {1, 1}},
       "Multiple values map to the same point: this code cannot handle this "
       "case."},
      {"TE 0 2 ( CE 5 CE 6 )",
       {0},
       {{0, 1}},
       "Could not map value 1 for key 0"},
      {"TE 0 2 ( CE 5 CE 6 )",
       {0},
       {{0, -1}, {1, 0}},
       "Value 0 for key 0 maps to the negative value -1, which cannot index a "
       "table"},
      {"SE 0 [ 1 3 ] { CE 1 CE 0 }",
       {0},
       {{1, 4}, {3, 2}},
       "SE 0 [ 2 4 ]\n{ CE 1 CE 0 } \n"},
      {"SE 0 [ 1 3 ] { CE 1 CE 0 }",
       {0},
       {{1, 4}, {3, 4}},
       "SE 0 [ 4 ]\n{ CE 1 CE 0 } \n"},
      {"SE 0 [ 1 3 ] { CE 1 CE 0 }",
       {0},
       {{1, -2}, {3, 2}},
       "SE 0 [ -2 2 ]\n{ CE 1 CE 0 } \n"},
      {"SE 0 [ 1 3 ] { CE 1 CE 0 }",
       {0},
       {{1, 4}},
       "Value 3, for key 0, cannot be mapped."},
      {"SE 1 [ 1 ] { TE 0 2 ( CE 5 CE 6 ) CE 0 }",
       {0},
       {{0, 1}, {1, 0}},
       "SE 1 [ 1 ]\n{ TE 0 2 ( CE 6 CE 5 ) \nCE 0 } \n"},
  };
  for (const auto& c : kCases) {
    std::unique_ptr<EventMap> tree = FromText(c.tree);
    std::string result;
    const std::string error = ErrorOf([&] {
      std::unique_ptr<EventMap> mapped(tree->MapValues(c.keys, c.values));
      result = TextOf(mapped.get());
    });
    // One field serves both outcomes. A row that throws when a tree was expected, or succeeds when
    // an error was expected, compares unlike texts and fails.
    if (error.empty()) {
      EXPECT_EQ(result, c.result) << c.tree;
    } else {
      EXPECT_NE(error.find(c.result), std::string::npos)
          << c.tree << "\nerror: " << error;
    }
  }
}

TEST(EventMapTest, CopyReplacesLeavesByTheirAnswers) {
  const std::unique_ptr<EventMap> tree =
      FromText("SE 0 [ 1 ] { CE 0 TE 1 3 ( CE 1 NULL CE -1 ) }");
  EXPECT_EQ(TextOf(std::unique_ptr<EventMap>(tree->Copy()).get()),
            TextOf(tree.get()));
  std::unique_ptr<EventMap> split = FromText("SE 2 [ 0 ] { CE 8 CE 9 }");
  // Answer 0 meets a null entry and -1 has no entry, so both leaves stay; only answer 1 is
  // replaced. The vector lends the pointer: split still owns its tree, and Copy must insert a copy
  // of it.
  const std::vector<EventMap*> new_leaves = {nullptr, split.get()};
  std::unique_ptr<EventMap> copy(tree->Copy(new_leaves));
  EXPECT_EQ(TextOf(copy.get()),
            "SE 0 [ 1 ]\n{ CE 0 TE 1 3 ( SE 2 [ 0 ]\n{ CE 8 CE 9 } \n"
            "NULL CE -1 ) \n} \n");
}

TEST(EventMapTest, TablesFromOrderedMaps) {
  EXPECT_EQ(
      TextOf(std::make_unique<TableEventMap>(
                 4, std::map<EventValueType, EventAnswerType>{{0, 3}, {2, 5}})
                 .get()),
      "TE 4 3 ( CE 3 NULL CE 5 ) \n");
  EXPECT_EQ(TextOf(std::make_unique<TableEventMap>(
                       4, std::map<EventValueType, EventAnswerType>())
                       .get()),
            "TE 4 0 ( ) \n");
  // The leaf is created here but belongs to the table once constructed, so the test doesn't delete
  // it.
  std::map<EventValueType, EventMap*> children = {{1, new ConstantEventMap(6)}};
  EXPECT_EQ(TextOf(std::make_unique<TableEventMap>(2, children).get()),
            "TE 2 2 ( NULL CE 6 ) \n");

  EXPECT_NE(ErrorOf([] {
              TableEventMap table(
                  4, std::map<EventValueType, EventAnswerType>{{-1, 3}});
            })
                .find("TableEventMap: negative value -1 cannot index the table "
                      "of key 4"),
            std::string::npos);
  // The constructor throws for -2 and deletes both leaves itself; deleting them here as well would
  // free them twice.
  std::map<EventValueType, EventMap*> negative = {{-2, new ConstantEventMap(1)},
                                                  {0, new ConstantEventMap(2)}};
  EXPECT_NE(ErrorOf([&] {
              TableEventMap table(4, negative);
            }).find("TableEventMap: negative value -2"),
            std::string::npos);
}

TEST(EventMapTest, HashAndTextOfEvents) {
  const EventMapVectorHash hash;
  // Worked through: 12 * 47087 = 565044, times 1321 is 746423124; adding 1 + 3 * 47087 gives
  // 746564386, and times 1321 is 986211553906.
  EXPECT_EQ(hash({{0, 12}, {1, 3}}), size_t{986211553906});
  EXPECT_EQ(hash({{-1, 2}}), size_t{124402533});  // keys sign-extended
  EXPECT_EQ(hash({}), size_t{0});
  EXPECT_EQ(EventTypeToString({{0, 12}, {1, 3}}), "0:12 1:3");
  EXPECT_EQ(EventTypeToString({{-1, 5}}), "-1:5");
  EXPECT_EQ(EventTypeToString({}), "");
}

TEST(EventMapTest, EventsRoundTrip) {
  const EventType event = {{-1, 2}, {0, 12}, {1, 3}};
  std::ostringstream text;
  WriteEventType(text, false, event);
  EXPECT_EQ(text.str(), "EV 3 -1 2 0 12 1 3 \n");
  for (bool binary : {false, true}) {
    std::ostringstream os;
    WriteEventType(os, binary, event);
    std::istringstream is(os.str());
    // Holds a pair beforehand to show that reading replaces the old contents and does not append
    // to them.
    EventType back = {{9, 9}};
    ReadEventType(is, binary, &back);
    EXPECT_EQ(back, event);
  }
}

// The first row's position 2 counts the two skipped spaces. In the third row the input ends inside
// the table, and the end of the stream is reported as character -1.
TEST(EventMapTest, MalformedTreesAreReadErrors) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"  X",
       "EventMap::read, was not expecting character 'X', at file "
       "position 2"},
      {"TE 0 2 ( CE 1 Q )", "EventMap::read, was not expecting character 'Q'"},
      {"TE 0 3 ( CE 1 CE 2 ",
       "EventMap::read, was not expecting character [character -1]"},
      {"SE 0 [ 1 ] { NULL CE 1 }", "SplitEventMap::Read, NULL pointers."},
      {"SE 0 [ 1 ] { CE 1 NULL }", "SplitEventMap::Read, NULL pointers."},
  };
  for (const auto& c : kCases) {
    const std::string error = ErrorOf([&] { FromText(c.text); });
    EXPECT_NE(error.find(c.error), std::string::npos)
        << c.text << "\nerror: " << error;
  }
}

// In the third row the leaves are 0 to 2, the inner split is 3 and the root 4, hence {4, 3, 3, 4,
// 4}. The fourth row pins the order of inner nodes: the split listed first, over leaves 2 and 0,
// gets 5 and the second gets 4.
TEST(EventMapTest, GetTreeStructure) {
  const struct {
    const char* tree;
    bool ok;
    int32_t num_leaves;
    std::vector<int32_t> parents;
    const char* warning;
  } kCases[] = {
      {"SE 0 [ 1 ] { CE 1 CE 0 }", true, 2, {2, 2, 2}, ""},
      {"CE 0", true, 1, {0}, ""},
      {"CE 3", false, 0, {}, ""},
      {"TE 0 2 ( CE 0 SE -1 [ 0 ] { CE 1 CE 2 } )",
       true,
       3,
       {4, 3, 3, 4, 4},
       ""},
      {"TE 0 2 ( SE -1 [ 0 ] { CE 2 CE 0 } SE -1 [ 0 ] { CE 1 CE 3 } )",
       true,
       4,
       {5, 4, 5, 4, 6, 6, 6},
       ""},
      {"SE 0 [ 1 ] { CE 1 CE 1 }",
       false,
       0,
       {},
       "Repeated leaf! Did you suppress leaf clustering when building the "
       "tree?"},
      {"SE 0 [ 1 ] { CE 0 CE 2 }",
       false,
       0,
       {},
       "non-consecutively numbered leaves"},
      {"SE 0 [ 1 ] { CE 0 CE -1 }", false, 0, {}, ""},
      {"SE 0 [ 1 ] { CE 0 TE 1 0 ( ) }", false, 0, {}, ""},
  };
  for (const auto& c : kCases) {
    const std::unique_ptr<EventMap> tree = FromText(c.tree);
    int32_t num_leaves = 0;
    std::vector<int32_t> parents;
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetTreeStructure(*tree, &num_leaves, &parents), c.ok) << c.tree;
    const std::string err = testing::internal::GetCapturedStderr();
    // The outputs are compared only on success; the 0 and {} in failing rows are fillers.
    if (c.ok) {
      EXPECT_EQ(num_leaves, c.num_leaves) << c.tree;
      EXPECT_EQ(parents, c.parents) << c.tree;
    }
    if (*c.warning != '\0') {
      EXPECT_NE(err.find(c.warning), std::string::npos) << c.tree;
    } else {
      // An empty warning text demands silence. That covers the failing rows with a lone leaf 3, a
      // leaf of -1 or an empty table, which are refused without a message.
      EXPECT_EQ(err.find("WARNING"), std::string::npos) << c.tree;
    }
  }
}

}  // namespace
}  // namespace kaldi
