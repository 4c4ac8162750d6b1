/*
 * Pins down the message schema of query_entity.proto and the proto2 behaviour that callers get
 * from it. The schema tests walk the generated descriptors and check message order, field numbers,
 * labels, tag bytes and declared defaults. The remaining tests fill messages through setters, text
 * format or raw bytes, then check presence, required-field state or the exact serialized form.
 * Each test builds its own messages, so the tests share no mutable state and can run in any order.
 */
#include "server/query_corrector/query_entity.pb.h"

#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "base/file/proto_test_util.h"

namespace zelvar {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Takes ints because a braced list of chars would reject constants such as 0xFF as narrowing where
// char is signed. Building the string byte by byte also keeps zero bytes, where a C string would
// end at the first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Message order is checked by index, and field numbers must run 1, 2, 3 in declaration order with
// no gaps, so a new field belongs at the end with the next number.
TEST(QueryEntitySchemaTest, MessagesStandInFileOrder) {
  const auto* file = Entity::descriptor()->file();
  EXPECT_EQ(file->name(), "server/query_corrector/query_entity.proto");
  EXPECT_EQ(file->package(), "zelvar");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  const char* names[] = {"Entity",   "PoiEntity", "MusicEntity", "Candidates",
                         "Query",    "PoiQuery",  "MusicQuery",  "PoiUnit",
                         "MusicUnit", "TagResult", "Result",      "CorrectedResult"};
  // Fatal on a mismatch, since the loop below indexes both the descriptor and names up to 11.
  ASSERT_EQ(file->message_type_count(), 12);
  for (int i = 0; i < 12; ++i) {
    const auto* m = file->message_type(i);
    EXPECT_EQ(m->name(), names[i]);
    for (int f = 0; f < m->field_count(); ++f)
      EXPECT_EQ(m->field(f)->number(), f + 1) << m->name() << "." << m->field(f)->name();
  }
  EXPECT_EQ(PoiEntity::kNameFieldNumber, 1);
  EXPECT_EQ(PoiUnit::kNormPoiFieldNumber, 10);
}

// One row per field: its message, name, label and the tag byte of its key.
struct FieldCase {
  const Message* prototype;
  const char* name;
  FieldDescriptor::Label label;
  // Field number * 8 plus wire type. The key fits a single byte only up to field number 15, as 16
  // * 8 is already 128 and needs a second varint byte.
  int tag;
};

TEST(QueryEntitySchemaTest, LabelsAndTagBytes) {
  const auto kReq = FieldDescriptor::LABEL_REQUIRED;
  const auto kOpt = FieldDescriptor::LABEL_OPTIONAL;
  const auto kRep = FieldDescriptor::LABEL_REPEATED;
  const FieldCase cases[] = {
      {&Entity::default_instance(), "type", kOpt, 0x0A},
      {&Entity::default_instance(), "music", kOpt, 0x22},
      {&PoiEntity::default_instance(), "name", kReq, 0x0A},
      {&PoiEntity::default_instance(), "latitude", kOpt, 0x2D},
      {&PoiEntity::default_instance(), "longitude", kOpt, 0x35},
      {&PoiEntity::default_instance(), "ranking", kOpt, 0x3D},
      {&MusicEntity::default_instance(), "name", kReq, 0x0A},
      {&MusicEntity::default_instance(), "singer_rank", kOpt, 0x35},
      {&Candidates::default_instance(), "entity", kRep, 0x0A},
      {&Query::default_instance(), "type", kReq, 0x0A},
      {&Query::default_instance(), "lang", kReq, 0x12},
      {&Query::default_instance(), "music", kOpt, 0x22},
      {&PoiQuery::default_instance(), "query", kReq, 0x0A},
      {&PoiQuery::default_instance(), "longitude", kOpt, 0x35},
      {&MusicQuery::default_instance(), "query", kReq, 0x0A},
      {&PoiUnit::default_instance(), "query", kReq, 0x0A},
      {&PoiUnit::default_instance(), "poi", kReq, 0x12},
      {&PoiUnit::default_instance(), "start", kReq, 0x18},
      {&PoiUnit::default_instance(), "end", kReq, 0x20},
      {&PoiUnit::default_instance(), "prefix", kOpt, 0x2A},
      {&PoiUnit::default_instance(), "suffix", kOpt, 0x32},
      {&PoiUnit::default_instance(), "district", kOpt, 0x4A},
      {&PoiUnit::default_instance(), "norm_poi", kOpt, 0x52},
      {&MusicUnit::default_instance(), "music", kReq, 0x12},
      {&MusicUnit::default_instance(), "norm_music", kOpt, 0x2A},
      {&MusicUnit::default_instance(), "type", kOpt, 0x32},
      {&MusicUnit::default_instance(), "prefix", kOpt, 0x3A},
      {&MusicUnit::default_instance(), "suffix", kOpt, 0x42},
      {&TagResult::default_instance(), "raw_query", kReq, 0x0A},
      {&TagResult::default_instance(), "pois", kRep, 0x12},
      {&TagResult::default_instance(), "musics", kRep, 0x1A},
      {&Result::default_instance(), "entity", kReq, 0x0A},
      {&Result::default_instance(), "cost", kOpt, 0x15},
      {&Result::default_instance(), "edit_distance", kOpt, 0x1D},
      {&Result::default_instance(), "distance", kOpt, 0x25},
      {&Result::default_instance(), "match_length", kOpt, 0x28},
      {&CorrectedResult::default_instance(), "corrected_query", kReq, 0x0A},
      {&CorrectedResult::default_instance(), "status", kReq, 0x12},
      {&CorrectedResult::default_instance(), "city", kOpt, 0x1A},
  };
  for (const FieldCase& c : cases) {
    const auto* d = c.prototype->GetDescriptor();
    const FieldDescriptor* f = d->FindFieldByName(c.name);
    ASSERT_NE(f, nullptr) << d->name() << "." << c.name;
    EXPECT_EQ(f->label(), c.label) << d->name() << "." << c.name;
    // The wire type follows from the field's type: 5 for a four-byte float, 0 for a varint int32,
    // 2 for length-delimited data. Packed repeated fields are length-delimited whatever their
    // element type, so they are decided first.
    const int wire = f->is_packed() ? 2 : [&] {
      switch (f->type()) {
        case FieldDescriptor::TYPE_FLOAT: return 5;
        case FieldDescriptor::TYPE_INT32: return 0;
        // Holds for strings and sub-messages. A bool, enum or double field would need its own
        // case.
        default: return 2;
      }
    }();
    // PoiEntity's latitude is float field 5, so 5 * 8 + 5 = 45 = 0x2D; PoiUnit's start is int32
    // field 3, so 3 * 8 + 0 = 24 = 0x18.
    EXPECT_EQ(f->number() * 8 + wire, c.tag) << d->name() << "." << c.name;
  }
  // Only the two strings of Entity and the cost of Result declare defaults.
  EXPECT_TRUE(Entity::descriptor()->FindFieldByName("type")->has_default_value());
  // Reading cost cannot show this, as an undeclared float default would read as 0 too; only the
  // descriptor tells a declared default from the implicit one.
  EXPECT_TRUE(Result::descriptor()->FindFieldByName("cost")->has_default_value());
  EXPECT_FALSE(Query::descriptor()->FindFieldByName("type")->has_default_value());
  EXPECT_FALSE(PoiEntity::descriptor()->FindFieldByName("latitude")->has_default_value());
}

TEST(EntityTest, FreshEntityReadsDeclaredDefaults) {
  Entity entity;
  EXPECT_EQ(entity.type(), "poi");
  EXPECT_EQ(entity.lang(), "mandarin");
  EXPECT_FALSE(entity.has_type());
  EXPECT_FALSE(entity.has_lang());
  EXPECT_TRUE(entity.IsInitialized());
  EXPECT_EQ(entity.SerializeAsString(), "");
}

TEST(EntityTest, ClearingReturnsToTheDeclaredDefault) {
  Entity entity;
  entity.set_type("music");
  entity.set_lang("cantonese");
  entity.clear_type();
  EXPECT_EQ(entity.type(), "poi");
  EXPECT_FALSE(entity.has_type());
  // Set again so that Clear has a type to undo; lang still holds the value from above.
  entity.set_type("music");
  entity.Clear();
  EXPECT_EQ(entity.type(), "poi");
  EXPECT_EQ(entity.lang(), "mandarin");
  EXPECT_FALSE(entity.has_type());
  EXPECT_FALSE(entity.has_lang());
}

TEST(EntityTest, ExplicitDefaultIsPresentAndWritten) {
  Entity entity;
  // Presence is tracked apart from the value: setting the default text still marks the field and
  // writes tag 0x0A, length 3 and the three letters.
  entity.set_type("poi");
  EXPECT_TRUE(entity.has_type());
  EXPECT_EQ(entity.SerializeAsString(), Bytes({0x0A, 0x03, 0x70, 0x6F, 0x69}));
}

TEST(EntityTest, ParsingWithoutLangKeepsItsDefault) {
  Entity entity;
  ASSERT_TRUE(entity.ParseFromString(Bytes({0x0A, 0x05, 'm', 'u', 's', 'i', 'c'})));
  EXPECT_EQ(entity.type(), "music");
  // Defaults do not travel on the wire, so the reader supplies this one from its own schema.
  // Changing the default would change the meaning of messages already written without lang.
  EXPECT_EQ(entity.lang(), "mandarin");
  EXPECT_FALSE(entity.has_lang());
}

TEST(EntityTest, ReadingAnAbsentSubMessageCreatesNothing) {
  Entity entity;
  EXPECT_EQ(entity.poi().name(), "");
  EXPECT_FALSE(entity.has_poi());
  Query query;
  EXPECT_EQ(query.poi().query(), "");
  EXPECT_FALSE(query.has_poi());
  // The mutable accessor creates the sub-message and marks it present even if nothing is set in
  // it, whereas the getters above leave presence alone.
  query.mutable_poi();
  EXPECT_TRUE(query.has_poi());
}

TEST(EntityTest, PoiEntityWireForm) {
  PoiEntity poi;
  poi.set_name("A");
  // 1.0f is 0x3F800000 and floats go out little-endian, giving 00 00 80 3F after the tag 0x2D.
  poi.set_latitude(1.0f);
  EXPECT_EQ(poi.SerializeAsString(),
            Bytes({0x0A, 0x01, 0x41, 0x2D, 0x00, 0x00, 0x80, 0x3F}));
}

// IsInitialized of messages built in code, one row per situation.
struct InitCase {
  const char* what;
  const char* type_name;
  const char* text;  // parsed partially
  bool initialized;
};

// The check recurses into sub-messages that are present and ignores absent ones: an Entity without
// poi is complete, one with an empty poi is not. A single bad element makes the whole repeated
// field fail. What counts is presence, not content, so a required string set to empty passes.
TEST(QueryEntityInitTest, RequiredFieldsDecideInitialisation) {
  const InitCase cases[] = {
      {"entity, poi without name", "zelvar.Entity", "poi { city: \"c\" }", false},
      {"entity, poi with name", "zelvar.Entity", "poi { name: \"n\" }", true},
      {"entity, music without name", "zelvar.Entity", "music { }", false},
      {"candidates, empty", "zelvar.Candidates", "", true},
      {"candidates, bad entity", "zelvar.Candidates",
       "entity { } entity { poi { } }", false},
      {"candidates, good entities", "zelvar.Candidates",
       "entity { } entity { poi { name: \"x\" } }", true},
      {"query, fresh", "zelvar.Query", "", false},
      {"query, type only", "zelvar.Query", "type: \"poi\"", false},
      {"query, type and lang", "zelvar.Query", "type: \"poi\" lang: \"mandarin\"", true},
      {"query, empty poi", "zelvar.Query", "type: \"poi\" lang: \"m\" poi { }", false},
      {"query, poi with query", "zelvar.Query",
       "type: \"poi\" lang: \"m\" poi { query: \"q\" }", true},
      {"query, empty music", "zelvar.Query", "type: \"\" lang: \"\" music { }", false},
      {"poi query", "zelvar.PoiQuery", "city: \"c\"", false},
      {"music query", "zelvar.MusicQuery", "query: \"\"", true},
      {"poi unit, complete", "zelvar.PoiUnit",
       "query { type: \"poi\" lang: \"m\" } poi: \"p\" start: 0 end: 3", true},
      {"poi unit, no end", "zelvar.PoiUnit",
       "query { type: \"poi\" lang: \"m\" } poi: \"p\" start: 0 norm_poi: \"n\"", false},
      {"poi unit, query lacks lang", "zelvar.PoiUnit",
       "query { type: \"poi\" } poi: \"p\" start: 0 end: 3", false},
      {"music unit, complete", "zelvar.MusicUnit",
       "query { type: \"t\" lang: \"l\" } music: \"m\" start: 1 end: 2", true},
      {"tag result, raw query only", "zelvar.TagResult", "raw_query: \"q\"", true},
      {"tag result, no raw query", "zelvar.TagResult", "", false},
      {"tag result, bad unit", "zelvar.TagResult",
       "raw_query: \"q\" pois { query { type: \"poi\" } poi: \"p\" start: 0 end: 3 }",
       false},
      {"result, no entity", "zelvar.Result", "cost: 1", false},
      {"result, empty entity", "zelvar.Result", "entity { }", true},
      {"result, entity poi without name", "zelvar.Result", "entity { poi { } }", false},
      {"corrected, query only", "zelvar.CorrectedResult", "corrected_query: \"q\"", false},
      {"corrected, query and status", "zelvar.CorrectedResult",
       "corrected_query: \"q\" status: \"failed\"", true},
  };
  for (const InitCase& c : cases) {
    const auto* d = google::protobuf::DescriptorPool::generated_pool()
                        ->FindMessageTypeByName(c.type_name);
    ASSERT_NE(d, nullptr) << c.type_name;
    std::unique_ptr<Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    // An ordinary text parse fails when a required field is missing, which would stop the false
    // rows before IsInitialized is reached.
    ASSERT_TRUE(ParsePartial(c.text, m.get())) << c.what;
    EXPECT_EQ(m->IsInitialized(), c.initialized) << c.what;
  }
}

TEST(PoiUnitTest, ClearingARequiredFieldUninitialises) {
  PoiUnit unit;
  EXPECT_FALSE(unit.IsInitialized());
  unit.mutable_query()->set_type("poi");
  unit.mutable_query()->set_lang("mandarin");
  unit.set_poi("p");
  // Zero counts as set, because required asks for presence.
  unit.set_start(0);
  unit.set_end(3);
  EXPECT_TRUE(unit.IsInitialized());
  unit.clear_end();
  EXPECT_FALSE(unit.IsInitialized());
  unit.set_norm_poi("n");
  EXPECT_FALSE(unit.IsInitialized());
}

TEST(ResultTest, ExplicitZeroCostIsWrittenUnsetIsNot) {
  Result result;
  result.mutable_entity();
  EXPECT_EQ(result.SerializeAsString(), Bytes({0x0A, 0x00}));
  EXPECT_EQ(result.cost(), 0.0f);
  // The getter reads 0 before and after this call; only presence changes, and with it five more
  // bytes: tag 2 * 8 + 5 = 0x15 and a four-byte float.
  result.set_cost(0.0f);
  EXPECT_EQ(result.SerializeAsString(),
            Bytes({0x0A, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00}));
}

TEST(ResultTest, NegativeMatchLengthTakesTenBytes) {
  Result result;
  // A negative int32 is sign-extended to 64 bits before it is encoded at 7 bits per byte. Nine
  // bytes of 0xFF carry 63 one-bits and the final 0x01 carries the last, all after tag 0x28.
  result.set_match_length(-1);
  // The entity is missing, so only the partial writer accepts the message.
  EXPECT_EQ(result.SerializePartialAsString(),
            Bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(SerialisationTest, FieldsAreWrittenInNumberOrder) {
  // Set in the order the session engine sets them: poi, lang, type.
  Query query;
  // Set first, written last: poi is field 3, so its tag is 0x1A, followed by length 3 for the
  // nested bytes 0A 01 71.
  query.mutable_poi()->set_query("q");
  query.set_lang("m");
  query.set_type("poi");
  EXPECT_EQ(query.SerializeAsString(),
            Bytes({0x0A, 0x03, 'p', 'o', 'i', 0x12, 0x01, 'm', 0x1A, 0x03, 0x0A, 0x01, 'q'}));

  CorrectedResult corrected;
  corrected.set_city("c");
  corrected.set_status("s");
  corrected.set_corrected_query("q");
  EXPECT_EQ(corrected.SerializeAsString(),
            Bytes({0x0A, 0x01, 'q', 0x12, 0x01, 's', 0x1A, 0x01, 'c'}));
}

TEST(SerialisationTest, UnknownFieldsSurviveAfterTheKnownOnes) {
  // query "q", then varint field 9 = 5.
  const std::string bytes = Bytes({0x0A, 0x01, 'q', 0x48, 0x05});
  PoiQuery poi;
  // A field number the schema lacks is kept aside and does not fail the parse; 0x48 is 9 * 8 + 0.
  // This lets an older reader pass on fields added by a newer writer.
  ASSERT_TRUE(poi.ParseFromString(bytes));
  EXPECT_EQ(poi.unknown_fields().field_count(), 1);
  poi.set_city("c");
  EXPECT_EQ(poi.SerializeAsString(),
            Bytes({0x0A, 0x01, 'q', 0x1A, 0x01, 'c', 0x48, 0x05}));
  PoiQuery copy;
  copy.CopyFrom(poi);
  EXPECT_EQ(copy.unknown_fields().field_count(), 1);
  poi.Clear();
  EXPECT_EQ(poi.unknown_fields().field_count(), 0);
}

TEST(SerialisationTest, FullTagResultRoundTrips) {
  TagResult tags;
  // A complete parse, so the required fields must appear in the text. The offsets fit the query:
  // the prefix is 12 bytes long, so start is 12, and the 11 bytes of the name put the exclusive
  // end at 23.
  ASSERT_TRUE(TextFormat::ParseFromString(R"(
      raw_query: "navigate to the station"
      pois {
        query { type: "poi" lang: "mandarin" poi { query: "navigate to the station" city: "x" latitude: 1.5 } }
        poi: "the station" start: 12 end: 23 prefix: "navigate to " suffix: ""
        province: "p" city: "c" district: "d" norm_poi: "station"
      }
      musics {
        query { type: "music" lang: "cantonese" music { query: "song" } }
        music: "song" start: 0 end: 4 norm_music: "s" type: "t" prefix: "" suffix: ""
      })", &tags));
  TagResult parsed;
  ASSERT_TRUE(parsed.ParseFromString(tags.SerializeAsString()));
  // Equals compares presence too, so the empty prefix and suffix strings must come back as set.
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, tags));
  EXPECT_EQ(parsed.pois(0).query().poi().latitude(), 1.5f);
}

}  // namespace
}  // namespace zelvar
