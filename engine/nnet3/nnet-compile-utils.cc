/*
 * Splits per-row location lists into lists with one location per row, first greedily by sub-matrix
 * and then, for the backward case, by repeated locations and broken runs. SplitLocations works on
 * a sorted copy: it counts the sub-matrices, tries them as candidates and takes pairs out until
 * the copy is empty. The order matters, because the counting relies on sorted lists and recorded
 * positions hold only until the next extraction. SplitLocationsBackward refines that result, using
 * ConvertToIndexes to choose between SplitPairList and EnsureContiguousProperty. List r stands for
 * destination row r throughout, so empty rows keep their place and dummies fill the gaps.
 */
#include "engine/nnet3/nnet-compile-utils.h"

#include <algorithm>

#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {
namespace {

// ConvertToIndexes recognises a dummy by its first member alone, while SplitPairList compares the
// whole pair. A real location must therefore not use -1 as its sub-matrix.
const SubmatLocation kDummy(-1, -1);

}  // namespace

// The lists come by value, so they can be sorted and moved out while the caller's stay intact. The
// result is appended; starting from an empty output keeps list r at row r.
void SortSubmatLists(SubmatLists submat_lists, SubmatLists* sorted_submat_lists,
                     int32_t* max_submat_list_size) {
  *max_submat_list_size = 0;
  sorted_submat_lists->reserve(sorted_submat_lists->size() + submat_lists.size());
  for (std::vector<SubmatLocation>& list : submat_lists) {
    *max_submat_list_size =
        std::max(*max_submat_list_size, static_cast<int32_t>(list.size()));
    // Stable, so that the result never depends on the library's sort.
    std::stable_sort(list.begin(), list.end(), FirstElementComparator());
    sorted_submat_lists->push_back(std::move(list));
  }
}

void ComputeSubmatIndexHistogram(
    SubmatLists sorted_submat_lists,
    std::map<int32_t, std::vector<int32_t>>* submat_histogram) {
  for (const std::vector<SubmatLocation>& list : sorted_submat_lists) {
    size_t j = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      // j is the rank of a pair among those of its sub-matrix in this list. If the list were not
      // sorted, a sub-matrix could start a second run at rank 0 and the list would be counted
      // twice.
      if (i == 0 || list[i].first != list[i - 1].first) j = 0;
      std::vector<int32_t>& counts = (*submat_histogram)[list[i].first];
      // j cannot exceed the size: the earlier pairs of the run have already made entries 0 to j -
      // 1. Lists with two pairs and one pair of sub-matrix 4 give it the counts {2, 1}.
      if (j == counts.size()) {
        counts.push_back(1);
      } else {
        ++counts[j];
      }
      ++j;
    }
  }
}

void FindSubmatIndexInSubmatLists(
    int32_t submat_index, const SubmatLists& sorted_submat_lists,
    std::vector<int32_t>* output_indexes,
    int32_t* max_remaining_submat_list_size) {
  *max_remaining_submat_list_size = 0;
  output_indexes->reserve(sorted_submat_lists.size());
  for (const std::vector<SubmatLocation>& list : sorted_submat_lists) {
    int32_t position = -1;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].first == submat_index) {
        position = static_cast<int32_t>(i);
        break;
      }
    }
    output_indexes->push_back(position);
    // A list without the sub-matrix keeps its full length. With two lists of length 2 and a match
    // in only one, the maximum stays 2, and SplitLocations turns the candidate down.
    const int32_t remaining =
        static_cast<int32_t>(list.size()) - (position != -1 ? 1 : 0);
    *max_remaining_submat_list_size =
        std::max(*max_remaining_submat_list_size, remaining);
  }
}

// The positions must come from the lists as they are now, one per list. Erasing shifts the later
// pairs down but keeps their order, so the lists stay sorted for the next search.
void ExtractGivenPairsFromSubmatLists(const std::vector<int32_t>& input_indexes,
                                      SubmatLists* sorted_submat_lists,
                                      std::vector<SubmatLocation>* list) {
  list->reserve(sorted_submat_lists->size());
  for (size_t i = 0; i < sorted_submat_lists->size(); ++i) {
    std::vector<SubmatLocation>& from = (*sorted_submat_lists)[i];
    if (input_indexes[i] == -1) {
      list->push_back(kDummy);
    } else {
      list->push_back(from[input_indexes[i]]);
      from.erase(from.begin() + input_indexes[i]);
    }
  }
}

void SplitLocations(const SubmatLists& submat_lists, SubmatLists* split_lists) {
  SubmatLists sorted;
  int32_t max_size = 0;
  SortSubmatLists(submat_lists, &sorted, &max_size);
  std::map<int32_t, std::vector<int32_t>> histogram;
  ComputeSubmatIndexHistogram(sorted, &histogram);
  std::vector<SubmatLocation> candidates;
  // A sub-matrix becomes a candidate once per count, so one with the counts {2, 1} may give two
  // split lists.
  for (const auto& entry : histogram) {
    for (int32_t count : entry.second) candidates.emplace_back(entry.first, count);
  }
  // An unstable sort is enough here, because the comparator orders whole pairs and equal
  // candidates cannot be told apart.
  std::sort(candidates.begin(), candidates.end(), SecondElementComparator());
  for (const SubmatLocation& candidate : candidates) {
    std::vector<int32_t> positions;
    int32_t remaining = 0;
    FindSubmatIndexInSubmatLists(candidate.first, sorted, &positions,
                                 &remaining);
    // The longest length falls only if each list of that length holds the sub-matrix, and then by
    // exactly one, as a list loses at most one pair. With the loop below, the number of lists
    // appended thus equals the length of the longest input list.
    if (remaining < max_size) {
      std::vector<SubmatLocation> list;
      ExtractGivenPairsFromSubmatLists(positions, &sorted, &list);
      split_lists->push_back(std::move(list));
      max_size = remaining;
    }
  }
  // max_size is now the longest remaining length, so this many rounds empty the lists. Shorter
  // ones run out first and give dummies.
  for (int32_t k = 0; k < max_size; ++k) {
    std::vector<SubmatLocation> list;
    list.reserve(sorted.size());
    for (std::vector<SubmatLocation>& from : sorted) {
      if (from.empty()) {
        list.push_back(kDummy);
      } else {
        list.push_back(from.back());
        from.pop_back();
      }
    }
    split_lists->push_back(std::move(list));
  }
}

bool ConvertToIndexes(const std::vector<SubmatLocation>& location_vector,
                      int32_t* first_value,
                      std::vector<int32_t>* second_values) {
  *first_value = -1;
  second_values->clear();
  second_values->reserve(location_vector.size());
  for (const SubmatLocation& location : location_vector) {
    if (location.first == -1) {
      second_values->push_back(-1);
      continue;
    }
    if (*first_value == -1) {
      *first_value = location.first;
    } else if (location.first != *first_value) {
      // Both outputs are only partly filled at this point, so callers must not use them after a
      // false result.
      return false;
    }
    second_values->push_back(location.second);
  }
  return true;
}

void EnsureContiguousProperty(const std::vector<int32_t>& indexes,
                              std::vector<std::vector<int32_t>>* indexes_out) {
  indexes_out->clear();
  if (indexes.empty()) return;
  const int32_t max_value = *std::max_element(indexes.begin(), indexes.end());
  if (max_value == -1) return;
  // Indexed by value, so entries below -1 are not allowed. Each element is the number of runs of
  // that value met so far.
  std::vector<int32_t> runs_seen(max_value + 1, 0);
  const size_t n = indexes.size();
  for (size_t i = 0; i < n;) {
    const int32_t v = indexes[i];
    size_t j = i + 1;
    while (j < n && indexes[j] == v) ++j;
    if (v != -1) {
      // Run k of a value goes to vector k, at its old positions. For 0, 0, 1, 0 the second run of
      // 0 has k = 1 and opens a new vector, while 1 stays in vector 0.
      const size_t k = static_cast<size_t>(runs_seen[v]++);
      if (indexes_out->size() <= k) {
        indexes_out->resize(k + 1, std::vector<int32_t>(n, -1));
      }
      std::fill((*indexes_out)[k].begin() + i, (*indexes_out)[k].begin() + j,
                v);
    }
    i = j;
  }
}

void SplitPairList(const std::vector<SubmatLocation>& list,
                   SubmatLists* split_lists) {
  split_lists->clear();
  for (size_t i = 0; i < list.size(); ++i) {
    const SubmatLocation& pair = list[i];
    if (pair == kDummy) continue;
    bool placed = false;
    // The first list without the pair takes it, at its own row i, so the number of lists equals
    // the highest count of any one location.
    for (std::vector<SubmatLocation>& split : *split_lists) {
      if (std::find_if(split.begin(), split.end(),
                       [&pair](const SubmatLocation& other) {
                         return PairIsEqualComparator()(pair, other);
                       }) == split.end()) {
        split[i] = pair;
        placed = true;
        break;
      }
    }
    if (!placed) {
      split_lists->emplace_back(list.size(), kDummy);
      split_lists->back()[i] = pair;
    }
  }
  if (split_lists->empty()) KALDI_ERR << "Input list has just dummy pairs";
}

void SplitLocationsBackward(const SubmatLists& submat_lists,
                            SubmatLists* split_lists) {
  SubmatLists intermediate;
  SplitLocations(submat_lists, &intermediate);
  for (const std::vector<SubmatLocation>& list : intermediate) {
    int32_t submat = -1;
    std::vector<int32_t> rows;
    // A false result means at least two different real locations, so SplitPairList cannot raise
    // its error from here.
    if (!ConvertToIndexes(list, &submat, &rows)) {
      SubmatLists pieces;
      SplitPairList(list, &pieces);
      for (std::vector<SubmatLocation>& piece : pieces) {
        split_lists->push_back(std::move(piece));
      }
      continue;
    }
    if (submat == -1) continue;
    std::vector<std::vector<int32_t>> contiguous;
    EnsureContiguousProperty(rows, &contiguous);
    // One vector means that the runs were unbroken already, and the list can go out as it is.
    if (contiguous.size() == 1) {
      split_lists->push_back(list);
      continue;
    }
    for (const std::vector<int32_t>& vec : contiguous) {
      std::vector<SubmatLocation> piece(vec.size(), kDummy);
      for (size_t i = 0; i < vec.size(); ++i) {
        if (vec[i] != -1) piece[i] = SubmatLocation(submat, vec[i]);
      }
      split_lists->push_back(std::move(piece));
    }
  }
}

bool HasContiguousProperty(
    const std::vector<int32_t>& indexes,
    std::vector<std::pair<int32_t, int32_t>>* reverse_indexes) {
  reverse_indexes->clear();
  if (indexes.empty()) return true;
  const int32_t num_values =
      *std::max_element(indexes.begin(), indexes.end()) + 1;
  if (num_values == 0) {
    KALDI_WARN << "HasContiguousProperty called on vector of -1's.";
    return true;
  }
  reverse_indexes->assign(num_values, std::pair<int32_t, int32_t>(-1, -1));
  for (int32_t i = 0; i < static_cast<int32_t>(indexes.size()); ++i) {
    const int32_t v = indexes[i];
    if (v == -1) continue;
    std::pair<int32_t, int32_t>& range = (*reverse_indexes)[v];
    // The range is widened to reach from the first to the last occurrence, whatever lies between;
    // the loop below looks for gaps.
    if (range.first == -1) {
      range = {i, i + 1};
    } else {
      range.first = std::min(range.first, i);
      range.second = std::max(range.second, i + 1);
    }
  }
  for (int32_t v = 0; v < num_values; ++v) {
    const std::pair<int32_t, int32_t>& range = (*reverse_indexes)[v];
    // Values that do not occur, such as 0 and 1 in {2, -1}, keep (-1, -1).
    if (range.first == -1) continue;
    for (int32_t i = range.first; i < range.second; ++i) {
      // A -1 inside the range breaks the run just as another value does. For {1, 0, 1} the range
      // of 1 is [0, 3), and position 1 holds 0. The ranges stay filled in when false is returned.
      if (indexes[i] != v) return false;
    }
  }
  return true;
}

}  // namespace nnet3
}  // namespace kaldi
