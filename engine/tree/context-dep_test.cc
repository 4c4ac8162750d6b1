/*
 * Checks the context tree from its text and binary files through to the pdf lists derived from it.
 * Trees are read from literal strings or drawn at random. Two trees are compared through their
 * written bytes, and the lists of GetPdfInfo are compared with a brute-force walk that asks
 * Compute about every full window. Further cases pin down the warnings and error messages for
 * trees that cannot answer.
 */
#include "engine/tree/context-dep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace {

using matrix_test::ErrorOf;
using PairList = std::vector<std::pair<int32_t, int32_t>>;

// Parses a whole tree from a string. In binary mode the string carries raw bytes, zero bytes
// included, so it must keep its full length and not pass through a C string.
ContextDependency ReadTree(const std::string& text, bool binary = false) {
  std::istringstream is(text);
  ContextDependency ctx_dep;
  ctx_dep.Read(is, binary);
  return ctx_dep;
}

// The written form doubles as the equality test for trees: equal bytes mean the same N, P, nodes
// and answers.
std::string Written(const ContextDependency& ctx_dep, bool binary) {
  std::ostringstream os;
  ctx_dep.Write(os, binary);
  return os.str();
}

// A triphone tree: the pdf class first, then the central phone, then the
// left context.
const char kTriphoneFile[] =
    "ContextDependency 3 1 ToPdf TE -1 2 ( TE 1 3 ( NULL SE 0 [ 0 2 ]\n"
    "{ CE 0 CE 1 } \nCE 2 ) \nTE 1 3 ( NULL CE 3 SE 2 [ 1 ]\n"
    "{ CE 4 CE 41 } \n) \n) \nEndContextDependency ";

// The binary form is checked twice: reading and rewriting it must give the same bytes, and
// rewriting it as text must give the original text, so a loss in the binary reader cannot hide
// behind a matching writer. The copy is written out too, which shows that it has a complete tree
// of its own.
TEST(ContextDependencyTest, TreeFileRoundTripsByteForByte) {
  const ContextDependency ctx_dep = ReadTree(kTriphoneFile);
  EXPECT_EQ(ctx_dep.ContextWidth(), 3);
  EXPECT_EQ(ctx_dep.CentralPosition(), 1);
  EXPECT_EQ(Written(ctx_dep, false), kTriphoneFile);
  const std::string binary = Written(ctx_dep, true);
  EXPECT_EQ(Written(ReadTree(binary, true), true), binary);
  EXPECT_EQ(Written(ReadTree(binary, true), false), kTriphoneFile);
  std::unique_ptr<ContextDependencyInterface> copy(ctx_dep.Copy());
  EXPECT_EQ(Written(*static_cast<ContextDependency*>(copy.get()), false),
            kTriphoneFile);
}

TEST(ContextDependencyTest, OldLengthSectionIsReadAndDropped) {
  const ContextDependency ctx_dep = ReadTree(
      "ContextDependency 1 0 ToLength TE 0 2 ( CE 3 CE 3 ) \n"
      "ToPdf CE 3 EndContextDependency ");
  // The "ToLength" tree has been parsed past, as the reader had to reach "ToPdf", yet it leaves no
  // trace in the output.
  EXPECT_EQ(Written(ctx_dep, false),
            "ContextDependency 1 0 ToPdf CE 3 EndContextDependency ");
  // One more than the largest answer, not the number of leaves: the single leaf 3 gives 4.
  EXPECT_EQ(ctx_dep.NumPdfs(), 4);
  EXPECT_NE(ErrorOf([] {
              ReadTree(
                  "ContextDependency 1 0 ToTree CE 3 "
                  "EndContextDependency ");
            })
                .find("Got unexpected token ToTree reading context-dependency "
                      "object."),
            std::string::npos);
}

TEST(ContextDependencyTest, NumPdfs) {
  // The largest leaf is 41, so there are 42 pdfs although the tree has just six leaves.
  EXPECT_EQ(ReadTree(kTriphoneFile).NumPdfs(), 42);
  EXPECT_EQ(ContextDependency().NumPdfs(), 0);
  // A table with no entries has no answer to offer, which MaxResult reports with a warning and the
  // smallest integer. NumPdfs has to turn that into 0 and not into a negative count.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadTree("ContextDependency 1 0 ToPdf TE 0 0 ( ) "
                     "EndContextDependency ")
                .NumPdfs(),
            0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "EventMap::MaxResult(), empty result"),
            std::string::npos);
}

// Traces single windows down fixed trees. For the window {2} and pdf class 1, entry 2 of the phone
// table leads to the class table (20, 21), whose entry 1 is 21. Phone 3 and pdf class 2 both fall
// past the end of their tables, so Compute must return false.
TEST(ContextDependencyTest, ComputeAsksWithThePdfClassAndTheWindow) {
  // Monophone: key 0 is the phone, key -1 the pdf class.
  const ContextDependency mono = ReadTree(
      "ContextDependency 1 0 ToPdf TE 0 3 ( NULL TE -1 2 ( CE 10 CE 11 ) "
      "TE -1 2 ( CE 20 CE 21 ) ) EndContextDependency ");
  const struct {
    std::vector<int32_t> window;
    int32_t pdf_class;
    bool ok;
    int32_t pdf;
  } kMono[] = {{{2}, 1, true, 21},
               {{1}, 0, true, 10},
               {{3}, 0, false, 0},
               {{1}, 2, false, 0}};
  for (const auto& c : kMono) {
    // Starts at a value that no leaf holds, so an answer that was never stored cannot pass for a
    // right one.
    int32_t pdf = -5;
    EXPECT_EQ(mono.Compute(c.window, c.pdf_class, &pdf), c.ok);
    if (c.ok) {
      EXPECT_EQ(pdf, c.pdf);
    }
  }
  // The left phone matters for phone 1 in class 0: left 0 or 2 is in the split's set and gives pdf
  // 0, left 1 gives pdf 1. For phone 2 in class 1 the right phone decides: 1 gives pdf 4, 2 gives
  // pdf 41.
  const ContextDependency tri = ReadTree(kTriphoneFile);
  const struct {
    std::vector<int32_t> window;
    int32_t pdf_class, pdf;
  } kTri[] = {{{0, 1, 3}, 0, 0}, {{2, 1, 0}, 0, 0}, {{1, 1, 0}, 0, 1},
              {{3, 2, 3}, 0, 2}, {{0, 1, 0}, 1, 3}, {{0, 2, 1}, 1, 4},
              {{0, 2, 2}, 1, 41}};
  for (const auto& c : kTri) {
    int32_t pdf = -5;
    EXPECT_TRUE(tri.Compute(c.window, c.pdf_class, &pdf));
    EXPECT_EQ(pdf, c.pdf);
  }
}

// Random trees over the keys -1 (pdf classes 0 .. kClasses-1) and the window
// positions (phone 0 and the phones), that test each key at most once on a
// path and answer every full window: tables have an entry for every value,
// splits a proper non-empty subset of the values. On such trees the
// enumeration by partial windows is exact.
constexpr int32_t kClasses = 2;
const std::vector<int32_t> kPhones = {1, 2, 3};

// Draws a subtree over the remaining keys; the caller owns it. It becomes a leaf when no key is
// left or with a chance of about one in three, and otherwise a table or a split with equal chance.
// Answers lie in 0 to 7, so different paths often share a pdf, which tests the merging of repeated
// pairs.
EventMap* RandomTree(std::vector<EventKeyType> keys, std::mt19937* rng) {
  if (keys.empty() || (*rng)() % 3 == 0) {
    return new ConstantEventMap(static_cast<int32_t>((*rng)() % 8));
  }
  const size_t pick = (*rng)() % keys.size();
  const EventKeyType key = keys[pick];
  // Works on this call's own copy of the list, so the key is gone for the subtrees below but still
  // there for the caller's other branches.
  keys.erase(keys.begin() + pick);
  // Two values for the pdf class key, four for a window position: phone 0 and phones 1 to 3.
  const int32_t num_values =
      key == -1 ? kClasses : static_cast<int32_t>(kPhones.size()) + 1;
  if ((*rng)() % 2 == 0) {
    std::vector<EventMap*> table;
    for (int32_t v = 0; v < num_values; ++v) {
      table.push_back(RandomTree(keys, rng));
    }
    return new TableEventMap(key, table);
  }
  std::vector<EventValueType> members;
  // Draws again until the set is neither empty nor full, since either would leave one side of the
  // split out of reach for every window.
  while (members.empty() ||
         static_cast<int32_t>(members.size()) == num_values) {
    members.clear();
    for (int32_t v = 0; v < num_values; ++v) {
      if ((*rng)() % 2 == 0) members.push_back(v);
    }
  }
  // Separate statements fix which side uses the generator first. As constructor arguments their
  // order would be up to the compiler, and a seed would not name the same tree everywhere.
  EventMap* in = RandomTree(keys, rng);
  EventMap* out = RandomTree(keys, rng);
  return new SplitEventMap(key, members, in, out);
}

// Every window of phone 0 and the phones around the central phone.
std::vector<std::vector<int32_t>> AllWindows(int32_t width, int32_t central,
                                             int32_t phone) {
  // Begins with one empty window, not with none, so that the first position has something to
  // extend. Width 3 then gives 4 * 1 * 4 = 16 windows.
  std::vector<std::vector<int32_t>> windows = {{}};
  for (int32_t i = 0; i < width; ++i) {
    std::vector<std::vector<int32_t>> longer;
    for (const auto& w : windows) {
      std::vector<int32_t> values = {0};
      values.insert(values.end(), kPhones.begin(), kPhones.end());
      // The central position is pinned to the given phone; phone 0 never appears there.
      if (i == central) values = {phone};
      for (int32_t v : values) {
        longer.push_back(w);
        longer.back().push_back(v);
      }
    }
    windows.swap(longer);
  }
  return windows;
}

// Compares both forms of GetPdfInfo with the answers of Compute over every full window, on 40
// seeded trees for each of five window shapes. The shapes put the central phone at the start, in
// the middle and at the end, and include a window without context.
TEST(ContextDependencyTest, GetPdfInfoEqualsAnExhaustiveEnumeration) {
  const struct {
    int32_t width, central;
  } kShapes[] = {{3, 1}, {2, 0}, {3, 0}, {1, 0}, {2, 1}};
  // Pdf class pairs per phone (index 0 unused).
  const std::vector<std::vector<std::pair<int32_t, int32_t>>> kClassPairs = {
      {}, {{0, 0}, {1, 1}}, {{0, 1}}, {{0, 0}, {0, 1}, {1, 0}}};
  const std::vector<int32_t> kNumClasses = {0, kClasses, kClasses, kClasses};
  for (const auto& shape : kShapes) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(testing::Message() << "N " << shape.width << " P "
                                      << shape.central << " seed " << seed);
      std::mt19937 rng(seed);
      std::vector<EventKeyType> keys = {-1};
      for (int32_t i = 0; i < shape.width; ++i) keys.push_back(i);
      const ContextDependency ctx_dep(shape.width, shape.central,
                                      RandomTree(keys, &rng));

      std::vector<std::vector<std::vector<std::pair<int32_t, int32_t>>>>
          pair_info;
      ctx_dep.GetPdfInfo(kPhones, kClassPairs, &pair_info);
      std::vector<std::vector<std::pair<int32_t, int32_t>>> class_info;
      ctx_dep.GetPdfInfo(kPhones, kNumClasses, &class_info);

      // The result is indexed by phone, so phones 1 to 3 need four entries; entry 0 is not
      // examined.
      ASSERT_EQ(pair_info.size(), 4u);
      // One set per pdf. A pdf number below the maximum that no leaf uses keeps an empty set, and
      // class_info must have an empty list there.
      std::vector<std::set<std::pair<int32_t, int32_t>>> users(
          ctx_dep.NumPdfs());
      for (int32_t phone : kPhones) {
        const auto windows = AllWindows(shape.width, shape.central, phone);
        ASSERT_EQ(pair_info[phone].size(), kClassPairs[phone].size());
        for (size_t j = 0; j < kClassPairs[phone].size(); ++j) {
          std::set<std::pair<int32_t, int32_t>> expected;
          for (const auto& w : windows) {
            int32_t forward = 0, self_loop = 0;
            // Both pdfs come from the same window. Combining them across windows would yield pairs
            // that never occur together.
            if (ctx_dep.Compute(w, kClassPairs[phone][j].first, &forward) &&
                ctx_dep.Compute(w, kClassPairs[phone][j].second, &self_loop)) {
              expected.emplace(forward, self_loop);
            }
          }
          // A std::set iterates in sorted order without repeats, so this also checks that the
          // returned list is sorted and unique.
          EXPECT_EQ(pair_info[phone][j],
                    PairList(expected.begin(), expected.end()))
              << "phone " << phone << " entry " << j;
        }
        for (int32_t pdf_class = 0; pdf_class < kClasses; ++pdf_class) {
          for (const auto& w : windows) {
            int32_t pdf = 0;
            if (ctx_dep.Compute(w, pdf_class, &pdf)) {
              users[pdf].emplace(phone, pdf_class);
            }
          }
        }
      }
      ASSERT_EQ(class_info.size(), users.size());
      for (size_t pdf = 0; pdf < users.size(); ++pdf) {
        EXPECT_EQ(class_info[pdf],
                  PairList(users[pdf].begin(), users[pdf].end()))
            << "pdf " << pdf;
      }
    }
  }
}

// A phone that the tree cannot answer gives a warning, not an error, and the pairs of the other
// phones are still returned.
TEST(ContextDependencyTest, GetPdfInfoWarnsForAPhoneWithoutPdfs) {
  // Phone 2 has no entry.
  const ContextDependency ctx_dep = ReadTree(
      "ContextDependency 1 0 ToPdf TE 0 2 ( NULL CE 0 ) "
      "EndContextDependency ");
  std::vector<std::vector<std::pair<int32_t, int32_t>>> info;
  testing::internal::CaptureStderr();
  ctx_dep.GetPdfInfo({1, 2}, {0, 1, 1}, &info);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "ContextDependency::GetPdfInfo, no pdfs returned for position "
                "0 of phone 2.   Continuing but this is a serious error."),
            std::string::npos);
  // Pdf 0 is used by phone 1 in pdf class 0; phone 2 adds nothing.
  EXPECT_EQ(info,
            (std::vector<std::vector<std::pair<int32_t, int32_t>>>{{{1, 0}}}));
}

// With key 5 unset, both leaves stay possible. The window has just position 0, already taken by
// the central phone, so no further position can be set to settle the answer and the enumeration
// must stop with an error.
TEST(ContextDependencyTest, EnumerationWithoutAPositionLeftIsAnError) {
  // The tree asks about key 5, which no window sets.
  const ContextDependency ctx_dep = ReadTree(
      "ContextDependency 1 0 ToPdf TE 5 2 ( CE 0 CE 1 ) "
      "EndContextDependency ");
  std::vector<std::vector<std::vector<std::pair<int32_t, int32_t>>>> info;
  EXPECT_NE(ErrorOf([&] {
              ctx_dep.GetPdfInfo({1}, {{}, {{0, 1}}}, &info);
            })
                .find("ContextDependency::EnumeratePairs, the pdfs of phone 1 "
                      "with forward pdf class 0 and self-loop pdf class 1 are "
                      "still ambiguous with every window position set"),
            std::string::npos);
}

}  // namespace
}  // namespace kaldi
