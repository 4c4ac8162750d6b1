/*
 * Forwards the host's calls to the implementation object that it owns, so that hosts compile
 * against a header which only declares MorwickImpl. Both constructors run the whole load before
 * they return; an error thrown there leaves no object, so impl_ is set in every later call.
 */
#include "engine/online/morwick.h"

#include "engine/online/morwick_impl.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel.h"

namespace zelvar {

Morwick::Morwick(const MorwickParams& params)
    : impl_(std::make_unique<MorwickImpl>(params)) {}

Morwick::Morwick(const std::string& serialized)
    : impl_(std::make_unique<MorwickImpl>(serialized)) {}

// Defined here because unique_ptr needs the complete MorwickImpl to delete it.
Morwick::~Morwick() = default;

Vantrel* Morwick::createRecognizer() const {
  return impl_->CreateRecognizer();
}

void Morwick::deleteRecognizer(Vantrel* session) const {
  impl_->DeleteRecognizer(session);
}

bool Morwick::IsOneshotEnabled() const { return impl_->IsOneshotEnabled(); }

int Morwick::GetModelSampFreq() const { return impl_->GetModelSampFreq(); }

void Morwick::SegmentContext(const std::vector<std::string>& contexts,
                             std::vector<uint16_t>* labels) const {
  impl_->SegmentContext(contexts, labels);
}

void Morwick::SetKeywords(const std::vector<std::string>& keywords) {
  impl_->SetKeywords(keywords);
}

bool Morwick::CheckKeyword(const std::string& keyword) {
  return impl_->CheckKeyword(keyword);
}

void Morwick::SetQueryWhiteList(const std::vector<std::string>& queries) {
  impl_->SetQueryWhiteList(queries);
}

// A symbol table that cannot be read raises an error before the graph is touched, leaving both as
// they were.
void Morwick::ReloadGraph(const std::string& graph,
                          const std::string& symbol_table) {
  impl_->ReloadGraph(graph, symbol_table);
}

void Morwick::ReloadPoiModel(const std::string& path) {
  impl_->ReloadPoiModel(path);
}

Tessaly* Morwick::GetRescorerPrototype() const {
  return impl_->GetRescorerPrototype();
}

bool Morwick::IsS2tAvailable() { return impl_->IsS2tAvailable(); }

}  // namespace zelvar
