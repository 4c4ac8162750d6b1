// Linked as the programs link the graph layer: the FST types must be found
// through the registry although nothing here refers to the unit that
// registers them.
#include <gtest/gtest.h>

#include "engine/fstext/fst_io.h"

namespace zelvar {
namespace {

// The fixture holds nothing; it only carries the type parameter, so that each typed test below
// runs once per arc of ArcTypes with that arc as TypeParam.
template <class Arc>
class FstTypesTest : public testing::Test {};
using ArcTypes = testing::Types<fst::StdArc, fst::LogArc, fst::Log64Arc>;
TYPED_TEST_SUITE(FstTypesTest, ArcTypes);

TYPED_TEST(FstTypesTest, VectorReaderAndWritersAreRegistered) {
  const FstFileType<TypeParam>* vector = FindFstFileType<TypeParam>("vector");
  ASSERT_NE(vector, nullptr);
  EXPECT_NE(vector->read, nullptr);
  EXPECT_NE(vector->write, nullptr);
  EXPECT_NE(vector->write_short, nullptr);
}

TYPED_TEST(FstTypesTest, ConstAndCompactConstAreRegisteredUnderTheirNames) {
  // The name goes with the arc: StdArc must be found under "compact-const", LogArc and Log64Arc
  // under "compactconst". `other` is the name that has to stay unknown for the arc under test.
  const bool tropical = TypeParam::Weight::Type() == "tropical";
  const char* compact = tropical ? "compact-const" : "compactconst";
  const char* other = tropical ? "compactconst" : "compact-const";
  for (const char* type : {"const", compact}) {
    const FstFileType<TypeParam>* found = FindFstFileType<TypeParam>(type);
    ASSERT_NE(found, nullptr) << type;
    EXPECT_NE(found->read, nullptr) << type;
    EXPECT_NE(found->write, nullptr) << type;
    EXPECT_NE(found->convert, nullptr) << type;
  }
  // A null member marks an operation the type does not offer: const has a short writer,
  // compact-const has none.
  EXPECT_NE(FindFstFileType<TypeParam>("const")->write_short, nullptr);
  EXPECT_EQ(FindFstFileType<TypeParam>(compact)->write_short, nullptr);
  EXPECT_EQ(FindFstFileType<TypeParam>(other), nullptr);
}

// A name without a registration must give a null pointer, not an entry with empty members.
TYPED_TEST(FstTypesTest, TypesWithoutFilesOfTheSystemAreNotRegistered) {
  for (const char* type : {"edit", "compact_string", "compact_acceptor"}) {
    EXPECT_EQ(FindFstFileType<TypeParam>(type), nullptr) << type;
  }
}

TEST(LookAheadTypesTest, TheThreeTypesAreRegisteredOverTheTropicalArcOnly) {
  for (const char* type :
       {"arc_lookahead", "ilabel_lookahead", "olabel_lookahead"}) {
    const FstFileType<fst::StdArc>* found = FindFstFileType<fst::StdArc>(type);
    ASSERT_NE(found, nullptr) << type;
    EXPECT_NE(found->read, nullptr) << type;
    // The look-ahead types are read but not written, and the log arc must not know them.
    EXPECT_EQ(found->write, nullptr) << type;
    EXPECT_EQ(FindFstFileType<fst::LogArc>(type), nullptr) << type;
  }
}

}  // namespace
}  // namespace zelvar
