/*
 * Pins down what a result record holds before anything fills it and what copying one does. The
 * defaults matter because the same record passes from decoder to session to host, and a reader
 * tells an unset field by its starting value. The last test goes through both copy construction
 * and assignment, since strings, vectors and JSON must stay independent while the symbol table may
 * be shared.
 */
#include "engine/online/result/decoder_result.h"

#include <gtest/gtest.h>

namespace zelvar {
namespace {

TEST(DecoderResultTest, DefaultRecord) {
  const DecoderResult result;
  EXPECT_TRUE(result.results.empty());
  EXPECT_TRUE(result.alignments.empty());
  // OpenFst gives a default-constructed table this name, so the record starts with a usable, empty
  // table.
  EXPECT_EQ(result.symbols.Name(), "<unspecified>");
  EXPECT_EQ(result.symbols.NumSymbols(), 0u);
  EXPECT_TRUE(result.features.isNull());
  EXPECT_TRUE(result.noise_features.empty());
  EXPECT_EQ(result.noise_score, -1.0f);
  EXPECT_TRUE(result.enable_itn);
  EXPECT_FALSE(result.always_on);
  EXPECT_EQ(result.context_size, 0);
  EXPECT_TRUE(result.token_embeddings.empty());

  const Alignment alignment;
  EXPECT_EQ(alignment.start_frame, -1);
  EXPECT_EQ(alignment.duration, -1);
  EXPECT_EQ(alignment.peak, -1);
  EXPECT_EQ(alignment.word, "");
  EXPECT_EQ(alignment.pron, "");
}

TEST(DecoderResultTest, HypothesisTakesItsFiveValuesInOrder) {
  const RecognizerResult hyp("text", "raw", "p h", 0.25,
                             fst::LatticeWeightTpl<float>(1.5f, 2.5f));
  EXPECT_EQ(hyp.text, "text");
  EXPECT_EQ(hyp.raw_text, "raw");
  EXPECT_EQ(hyp.phones, "p h");
  EXPECT_EQ(hyp.confidence, 0.25);
  // Graph cost comes first, acoustic cost second; 1.5 and 2.5 differ so that a swap would show.
  EXPECT_EQ(hyp.weight.Value1(), 1.5f);
  EXPECT_EQ(hyp.weight.Value2(), 2.5f);
}

TEST(DecoderResultTest, CopiesShareTheTableAndOwnEverythingElse) {
  DecoderResult source;
  fst::SymbolTable words("words");
  words.AddSymbol("<eps>", 0);
  words.AddSymbol("hello", 7);
  source.symbols = words;
  source.results.emplace_back("a", "a", "", 1.0,
                              fst::LatticeWeightTpl<float>::One());
  source.features = Json::Value(Json::arrayValue);
  source.features.append(Json::Value(3));
  source.alignments.resize(1);
  source.alignments[0].word = "hello";

  DecoderResult copy(source);
  EXPECT_EQ(copy.symbols.Name(), "words");
  EXPECT_EQ(copy.symbols.Find(7), "hello");
  EXPECT_EQ(copy.symbols.LabeledCheckSum(), source.symbols.LabeledCheckSum());
  copy.results[0].text = "b";
  copy.features[0] = 4;
  copy.alignments[0].word = "bye";
  EXPECT_EQ(source.results[0].text, "a");
  EXPECT_EQ(source.features[0].asInt(), 3);
  EXPECT_EQ(source.alignments[0].word, "hello");

  DecoderResult assigned;
  assigned = source;
  EXPECT_EQ(assigned.symbols.Find(7), "hello");
  // The appended 5 gives the assigned record two entries, while the source must still count one.
  assigned.features.append(Json::Value(5));
  EXPECT_EQ(source.features.size(), 1u);
}

}  // namespace
}  // namespace zelvar
