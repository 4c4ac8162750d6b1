#include "engine/decoder/hash-list.h"

#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kaldi {
namespace {

using List = HashList<int, int>;

std::vector<std::pair<int, int>> Contents(List::Elem* e) {
  std::vector<std::pair<int, int>> out;
  for (; e != nullptr; e = e->next) out.emplace_back(e->key, e->value);
  return out;
}

TEST(HashListTest, PresentKeyKeepsItsElementAndValue) {
  List list;
  list.SetSize(10);
  List::Elem* first = list.Insert(7, 70);
  List::Elem* again = list.Insert(7, 99);
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->value, 70);
  EXPECT_EQ(Contents(list.ListHead()),
            (std::vector<std::pair<int, int>>{{7, 70}}));
}

TEST(HashListTest, BucketsAreContiguousInFirstOccupationOrder) {
  List list;
  list.SetSize(10);
  // Buckets 3, 5, 3, 1, 5, 3: keys of one bucket stay together, in insertion
  // order, and buckets follow the order in which they were first used.
  for (int key : {3, 5, 13, 1, 15, 23}) list.Insert(key, key * 10);
  EXPECT_EQ(Contents(list.ListHead()),
            (std::vector<std::pair<int, int>>{
                {3, 30}, {13, 130}, {23, 230}, {5, 50}, {15, 150}, {1, 10}}));
  // Lookups find keys in every position of their bucket.
  for (int key : {3, 13, 23, 5, 15, 1}) {
    EXPECT_EQ(list.Insert(key, -1)->value, key * 10) << key;
  }
}

TEST(HashListTest, DetachListEmptiesTheTableAndHandsBackEveryElement) {
  List list;
  list.SetSize(4);
  for (int key : {0, 1, 4, 2, 5}) list.Insert(key, key);
  List::Elem* detached = list.DetachList();
  EXPECT_EQ(list.ListHead(), nullptr);
  EXPECT_EQ(Contents(detached), (std::vector<std::pair<int, int>>{
                                    {0, 0}, {4, 4}, {1, 1}, {5, 5}, {2, 2}}));
  // The table is empty: the same keys come back as new elements.
  for (List::Elem* e = detached; e != nullptr;) {
    List::Elem* next = e->next;
    list.Release(e);
    e = next;
  }
  EXPECT_EQ(list.Insert(4, 44)->value, 44);
  EXPECT_EQ(list.Insert(0, 11)->value, 11);
  EXPECT_EQ(Contents(list.ListHead()),
            (std::vector<std::pair<int, int>>{{4, 44}, {0, 11}}));
}

TEST(HashListTest, BlocksOf1024AndReleasedElementsReusedFirst) {
  List list;
  list.SetSize(1000);
  std::vector<List::Elem*> elems;
  for (int key = 0; key < 1024; ++key) elems.push_back(list.Insert(key, key));
  EXPECT_EQ(list.NumBlocks(), 1u);
  list.Insert(1024, 1024);
  EXPECT_EQ(list.NumBlocks(), 2u);

  // Hand everything back: the next 1025 insertions allocate nothing.
  List::Elem* detached = list.DetachList();
  std::set<List::Elem*> released;
  for (List::Elem* e = detached; e != nullptr;) {
    List::Elem* next = e->next;
    released.insert(e);
    list.Release(e);
    e = next;
  }
  EXPECT_EQ(released.size(), 1025u);
  for (int key = 0; key < 1025; ++key) {
    EXPECT_EQ(released.count(list.Insert(key + 5000, key)), 1u);
  }
  EXPECT_EQ(list.NumBlocks(), 2u);
  // The last released element is the first reused.
  List::Elem* rest = list.DetachList();
  List::Elem* last = nullptr;
  for (List::Elem* e = rest; e != nullptr; e = e->next) last = e;
  list.Release(last);
  EXPECT_EQ(list.Insert(1, 1), last);
}

TEST(HashListTest, SmallerSetSizeKeepsVectorButHashesModuloNewCount) {
  List list;
  list.SetSize(10);
  list.DetachList();
  list.SetSize(2);
  EXPECT_EQ(list.BucketCount(), 2u);
  // Modulo 2: 1, 3 and 5 share a bucket, 2 and 4 another.
  for (int key : {1, 2, 3, 4, 5}) list.Insert(key, key);
  EXPECT_EQ(Contents(list.ListHead()), (std::vector<std::pair<int, int>>{
                                           {1, 1}, {3, 3}, {5, 5}, {2, 2}, {4, 4}}));
  list.DetachList();
  list.SetSize(10);  // grows back without losing anything
  for (int key : {12, 2}) list.Insert(key, key);
  EXPECT_EQ(Contents(list.ListHead()),
            (std::vector<std::pair<int, int>>{{12, 12}, {2, 2}}));
}

}  // namespace
}  // namespace kaldi
