// Location lists of the nnet3 compiler: every row of a destination matrix is
// described by the (sub-matrix, row) locations whose rows are summed into
// it, and these functions split such lists into a few lists of one location
// per row, each of which runs as one row-copy or row-add command. The greedy
// order below decides how many commands a compiled chunk has.
//
//   std::vector<std::vector<std::pair<int32_t, int32_t>>> split;
//   SplitLocations(submat_lists, &split);   // split[0] copies, later ones add
//   int32_t s; std::vector<int32_t> rows;
//   if (ConvertToIndexes(split[0], &s, &rows)) ...   // one sub-matrix
#ifndef ENGINE_NNET3_NNET_COMPILE_UTILS_H_
#define ENGINE_NNET3_NNET_COMPILE_UTILS_H_

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace kaldi {
namespace nnet3 {

// A location (sub-matrix index, row index); (-1, -1) is the dummy location,
// for which nothing is copied or added.
typedef std::pair<int32_t, int32_t> SubmatLocation;
typedef std::vector<std::vector<SubmatLocation>> SubmatLists;

// a.first < b.first; the seconds are not looked at.
struct FirstElementComparator {
  bool operator()(const SubmatLocation& a, const SubmatLocation& b) const {
    return a.first < b.first;
  }
};

// Descending order on (second, first).
struct SecondElementComparator {
  bool operator()(const SubmatLocation& a, const SubmatLocation& b) const {
    if (a.second == b.second) return a.first > b.first;
    return a.second > b.second;
  }
};

struct PairIsEqualComparator {
  bool operator()(const SubmatLocation& a, const SubmatLocation& b) const {
    return a == b;
  }
};

// Each list sorted by sub-matrix index, stably (pairs of one sub-matrix keep
// their order); *max_submat_list_size is the longest list's length.
void SortSubmatLists(SubmatLists submat_lists, SubmatLists* sorted_submat_lists,
                     int32_t* max_submat_list_size);

// Count k of sub-matrix s: how many lists hold at least k + 1 pairs of s.
// The lists must be sorted by sub-matrix index.
void ComputeSubmatIndexHistogram(
    SubmatLists sorted_submat_lists,
    std::map<int32_t, std::vector<int32_t>>* submat_histogram);

// Per list, the position of its first pair of sub-matrix `submat_index`, or
// -1; *max_remaining_submat_list_size is the longest length a list would
// have once that pair is removed.
void FindSubmatIndexInSubmatLists(
    int32_t submat_index, const SubmatLists& sorted_submat_lists,
    std::vector<int32_t>* output_indexes,
    int32_t* max_remaining_submat_list_size);

// Moves the pair at each list's recorded position into *list (the dummy
// pair for a list with position -1).
void ExtractGivenPairsFromSubmatLists(const std::vector<int32_t>& input_indexes,
                                      SubmatLists* sorted_submat_lists,
                                      std::vector<SubmatLocation>* list);

// Splits the location lists (one per destination row) into lists of one
// location per row, appended to *split_lists: greedily by sub-matrix,
// higher counts first, as long as a candidate shortens the longest
// remaining list, then the leftovers from the list ends. Every location
// lands in exactly one split list, at its row.
void SplitLocations(const SubmatLists& submat_lists, SubmatLists* split_lists);

// True when the real locations of `location_vector` all lie in one
// sub-matrix (*first_value, -1 when there is none), with *second_values the
// rows, -1 for dummy locations; false when they lie in several.
bool ConvertToIndexes(const std::vector<SubmatLocation>& location_vector,
                      int32_t* first_value, std::vector<int32_t>* second_values);

// Splits an index vector into vectors of its length in which each value
// forms one run (the k-th run of a value goes to vector k), -1 elsewhere.
// An empty vector or one of -1 only gives none.
void EnsureContiguousProperty(const std::vector<int32_t>& indexes,
                              std::vector<std::vector<int32_t>>* indexes_out);

// Splits a list of locations into lists of its length in which no real
// location repeats: each location goes to the first list that lacks it. A
// list without a real location raises the toolkit error.
void SplitPairList(const std::vector<SubmatLocation>& list,
                   SubmatLists* split_lists);

// SplitLocations, then split further (appended to *split_lists) so that no
// list repeats a location and, in a list of one sub-matrix, each row index
// forms one contiguous run. Lists of dummy locations only are dropped.
void SplitLocationsBackward(const SubmatLists& submat_lists,
                            SubmatLists* split_lists);

// Whether each value of `indexes` (other than -1) occupies one contiguous
// run; *reverse_indexes gets, per value v below the largest + 1, its run
// [first, end) or (-1, -1). A vector of -1 only warns and gives true.
bool HasContiguousProperty(const std::vector<int32_t>& indexes,
                           std::vector<std::pair<int32_t, int32_t>>* reverse_indexes);

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_COMPILE_UTILS_H_
