// A stand-in for the grammar compiler and its resources, for tests of hosts
// that compile contact and hotword lists. A test program compiles
// fake_grammar_compiler.cc into itself (as a source, so that it replaces the
// declared classes' definitions): the classes keep their declarations.
//
// The fake resources hold a small base word table (FakeBaseWords, keys 0 to
// n - 1) whatever the parameters say. Compile records its slot map, copies
// the base table into the output table, adds every word of every slot after
// it, and makes a graph of two states with one arc per word (input and
// output label the word's key). It always succeeds.
#ifndef SERVER_TESTING_FAKE_GRAMMAR_COMPILER_H_
#define SERVER_TESTING_FAKE_GRAMMAR_COMPILER_H_

#include <map>
#include <string>
#include <vector>

namespace zelvar {
namespace testing {

using SlotMap = std::map<std::string, std::vector<std::string>>;

// The base word table of the fake resources, in key order.
const std::vector<std::string>& FakeBaseWords();

// The slot maps compiled since the last call, in order; empties the record.
std::vector<SlotMap> TakeFakeCompilations();

}  // namespace testing
}  // namespace zelvar

#endif  // SERVER_TESTING_FAKE_GRAMMAR_COMPILER_H_
