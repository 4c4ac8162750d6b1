// The loaded recognition model as hosts see it: it owns the model and hands
// out recognition sessions.
//
//   zelvar::Morwick model(params);                  // throws on load errors
//   zelvar::Vantrel* session = model.createRecognizer();
//   ...                                             // utterances
//   model.deleteRecognizer(session);                // before the model goes
//
// Run-time updates (keywords, white list, graph, POI model, keyword-form
// context segmentation) take no lock: call them only while no session of
// the model decodes, and a graph reload with a symbol table only while no
// session exists.
#ifndef ENGINE_ONLINE_MORWICK_H_
#define ENGINE_ONLINE_MORWICK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvar {

class MorwickImpl;
class MorwickParams;
class Tessaly;
class Vantrel;

class Morwick {
 public:
  // Loads the model. A model file that is missing, cannot be read or does
  // not fit the others (graph, acoustic model, arc-type file, word table,
  // option and VAD files, a silence phone list that does not parse or is
  // empty) raises the toolkit error naming the part and the file, with
  // nothing half-built behind it: the process goes on and may load another
  // model.
  explicit Morwick(const MorwickParams& params);
  // The same from the binary encoding of the parameters.
  explicit Morwick(const std::string& serialized);
  // Shuts the decoding pool down, then frees the model. Every session must
  // have been deleted.
  ~Morwick();
  Morwick(const Morwick&) = delete;
  Morwick& operator=(const Morwick&) = delete;

  // A new session, owned by the caller.
  Vantrel* createRecognizer() const;
  // Deletes a session (null allowed). An utterance still decoding is
  // cancelled and its task ended first (with a WARNING); the host normally
  // ends it before.
  void deleteRecognizer(Vantrel* session) const;
  // The graph resource configuration named a hotword graph.
  bool IsOneshotEnabled() const;
  // The frontend's frame sample frequency (0 without a frontend).
  int GetModelSampFreq() const;
  // Context phrases to labels of the word symbol table. In keywords or
  // endless-test mode the phrases are keywords: their pronunciations become
  // the labels and the model's keyword map and kinds are rewritten.
  void SegmentContext(const std::vector<std::string>& contexts,
                      std::vector<uint16_t>* labels) const;
  // Adds keywords (pronunciation, match limit) to the model's keyword
  // tables.
  void SetKeywords(const std::vector<std::string>& keywords);
  // Adds the keyword and tells whether it is acceptable.
  bool CheckKeyword(const std::string& keyword);
  // Replaces the query white list.
  void SetQueryWhiteList(const std::vector<std::string>& queries);
  // Reloads the graph and, with a non-empty path, the word symbol table
  // (always read in the encoded form).
  void ReloadGraph(const std::string& graph, const std::string& symbol_table);
  void ReloadPoiModel(const std::string& path);
  // The rescorer prototype, or null.
  Tessaly* GetRescorerPrototype() const;
  bool IsS2tAvailable();

 private:
  std::unique_ptr<MorwickImpl> impl_;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_MORWICK_H_
