/*
 * Exercises the proto file helpers by writing real files into a temporary directory and reading
 * them back through the readers and the converters. One text configuration, with the placeholder
 * $model_path at several depths, is the source of the sample message and of the replacement tests,
 * so their expected strings trace back to it. The failure tests capture stderr around a call and
 * look in the log for the failed step and the path. The last test hands a binary file to protoc, a
 * decoder that does not share the helpers' code.
 */
#include "base/file/proto_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "base/file/file.h"
#include "base/file/proto_util_test.pb.h"
#include "base/file/proto_util_test_lite.pb.h"
#include "util/encode/zlib_util.h"

namespace zelvar {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using prototest::ProtoUtilTestLite;
using prototest::ProtoUtilTestMessage;

// Each test gets its own directory, so fixed names such as m.bin and config.txt can be used again
// in other tests without one test reading another's files.
class ProtoUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable array
    // and not a pointer to a string literal.
    char dir[] = "/tmp/zelvar_proto_util_XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // directory.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Returns the full path so that a call can stand directly as a reader's argument. The check is
  // EXPECT_TRUE because the ASSERT macros need a function that returns void.
  std::string Write(const std::string& name, const std::string& content) const {
    EXPECT_TRUE(File::WriteStringToFile(content, Path(name), false));
    return Path(name);
  }

  // A failed read marks the test as failed but does not stop it; the caller then compares whatever
  // content holds.
  static std::string Read(const std::string& path) {
    std::string content;
    EXPECT_TRUE(File::ReadFileToString(path, &content)) << path;
    return content;
  }

  std::string dir_;
};

// Covers a singular string, repeated strings, two placeholders in one string, and messages nested
// singly, in a list and two levels deep. The values "b" and "plain" hold no placeholder and must
// come through unchanged. default_path and needs_name are left out on purpose of the text, since
// the replacement test checks that they stay unset.
const char kConfigText[] = R"(
path: "$model_path/am/final.mdl"
paths: "$model_path/a"
paths: "b"
paths: "$model_path$model_path"
blob: "$model_path/blob"
nested {
  path: "$model_path/nested"
  paths: "x/$model_path/y"
  child { path: "$model_path/deep" number: 3 }
}
nested_list { path: "$model_path/first" }
nested_list { paths: "$model_path/second" child { paths: "plain" } }
count: 4
weight: 0.5
)";

// Parses the text without any replacement, so the strings still contain $model_path. Each call
// builds a new message.
ProtoUtilTestMessage SampleMessage() {
  ProtoUtilTestMessage m;
  EXPECT_TRUE(TextFormat::ParseFromString(kConfigText, &m));
  return m;
}

TEST_F(ProtoUtilTest, MessageReadsBackEqualFromEveryForm) {
  const ProtoUtilTestMessage original = SampleMessage();

  ASSERT_TRUE(WriteProtoToTextFile(Path("m.txt"), original));
  ProtoUtilTestMessage from_text;
  ASSERT_TRUE(ReadProtoFromTextFile(Path("m.txt"), &from_text));
  EXPECT_TRUE(MessageDifferencer::Equals(from_text, original));

  ASSERT_TRUE(WriteProtoToFile(Path("m.bin"), original));
  // The file must be the bare serialization, with no marker or length in front of it.
  EXPECT_EQ(Read(Path("m.bin")), original.SerializeAsString());
  ProtoUtilTestMessage from_binary;
  ASSERT_TRUE(ReadProtoFromFile(Path("m.bin"), &from_binary));
  EXPECT_TRUE(MessageDifferencer::Equals(from_binary, original));

  // The converter returns nothing, so its success shows only in the file: first by the marker,
  // then by reading the content back.
  SaveEncodedProto(Path("m.txt"), Path("m.z"));
  EXPECT_TRUE(IsBinaryProto(Read(Path("m.z"))));
  ProtoUtilTestMessage from_compressed;
  // A placeholder that occurs nowhere leaves the strings as they are.
  ASSERT_TRUE(ReadAndReplaceProto(Path("m.z"), "$absent", "/m", &from_compressed));
  EXPECT_TRUE(MessageDifferencer::Equals(from_compressed, original));
}

TEST_F(ProtoUtilTest, LiteMessagesReadBackEqualPlainAndMapped) {
  ProtoUtilTestLite original;
  original.set_name("lite");
  original.add_values(-1);
  original.add_values(300);
  original.set_id(7);
  ASSERT_TRUE(WriteLiteProtoToFile(Path("l.bin"), original));
  EXPECT_EQ(Read(Path("l.bin")), original.SerializeAsString());
  for (bool mapped : {false, true}) {
    ProtoUtilTestLite read;
    read.set_name("stale");
    ASSERT_TRUE(mapped ? ReadLiteProtoFromFileWithMmap(Path("l.bin"), &read)
                       : ReadLiteProtoFromFile(Path("l.bin"), &read));
    // A lite message has no reflection, which MessageDifferencer needs, so the serialized bytes
    // are compared instead.
    EXPECT_EQ(read.SerializeAsString(), original.SerializeAsString()) << mapped;
  }
  // A full message is read through the lite readers as well.
  ASSERT_TRUE(WriteProtoToFile(Path("m.bin"), SampleMessage()));
  ProtoUtilTestMessage full;
  ASSERT_TRUE(ReadLiteProtoFromFileWithMmap(Path("m.bin"), &full));
  EXPECT_TRUE(MessageDifferencer::Equals(full, SampleMessage()));
}

// Checks replacement at every level of kConfigText, then that fields missing from the text are
// still missing afterwards.
TEST_F(ProtoUtilTest, PlaceholderIsReplacedInEverySetString) {
  const std::string path = Write("config.txt", kConfigText);
  ProtoUtilTestMessage m;
  ASSERT_TRUE(ReadAndReplaceProto(path, "$model_path", "/m", &m));
  EXPECT_EQ(m.path(), "/m/am/final.mdl");
  ASSERT_EQ(m.paths_size(), 3);
  EXPECT_EQ(m.paths(0), "/m/a");
  EXPECT_EQ(m.paths(1), "b");
  // Both adjacent placeholders are replaced: "$model_path$model_path" becomes "/m" followed by
  // "/m".
  EXPECT_EQ(m.paths(2), "/m/m");
  EXPECT_EQ(m.blob(), "/m/blob");
  EXPECT_EQ(m.nested().path(), "/m/nested");
  // Paths are not normalised: "x/" + "/m" + "/y" keeps its double slash.
  EXPECT_EQ(m.nested().paths(0), "x//m/y");
  EXPECT_EQ(m.nested().child().path(), "/m/deep");
  EXPECT_EQ(m.nested().child().number(), 3);
  ASSERT_EQ(m.nested_list_size(), 2);
  EXPECT_EQ(m.nested_list(0).path(), "/m/first");
  EXPECT_EQ(m.nested_list(1).paths(0), "/m/second");
  EXPECT_EQ(m.nested_list(1).child().paths(0), "plain");
  EXPECT_EQ(m.count(), 4);
  // Defaults are never substituted, and nothing absent is created.
  EXPECT_EQ(m.default_path(), "$model_path/default");
  // Reading default_path() above returns the default without setting the field, so presence has to
  // be checked separately.
  EXPECT_FALSE(m.has_default_path());
  // A walk that fetched sub-messages through mutable accessors without first asking whether they
  // are set would create this child.
  EXPECT_FALSE(m.nested_list(0).has_child());
  EXPECT_FALSE(m.has_needs_name());
}

TEST_F(ProtoUtilTest, ReplacementIsInsertedUnchanged) {
  struct Case {
    const char* placeholder;
    const char* replacement;
    const char* value;
    const char* expected;
  };
  // The row with quotes and a backslash shows that replacement works on parsed field values: put
  // into the text before parsing, the same characters would be read as escapes and string ends. In
  // the row whose replacement contains the placeholder, the search has to resume after the
  // inserted text; starting over from the front would find a new match each time and never finish.
  const Case cases[] = {
      {"$model_path", "/data/m", "$model_path/am/final.mdl", "/data/m/am/final.mdl"},
      {"$model_path", "", "$model_path/a", "/a"},
      {"$model_path", "a\\b \"q\"", "$model_path", "a\\b \"q\""},
      // A replacement that holds the placeholder is not searched again.
      {"$model_path", "$model_path/x", "$model_path|$model_path",
       "$model_path/x|$model_path/x"},
      // An empty placeholder changes nothing.
      {"", "/m", "$model_path/a", "$model_path/a"},
      {"$model_path", "/m", "", ""},
  };
  for (const Case& c : cases) {
    ProtoUtilTestMessage m;
    m.set_path(c.value);
    ReplaceProtoRecursively(c.placeholder, c.replacement, &m);
    EXPECT_EQ(m.path(), c.expected) << c.value;
    // The field stays set even when its value is empty, as in the last row.
    EXPECT_TRUE(m.has_path());
  }
}

TEST_F(ProtoUtilTest, ReplacementIsTheSameFromTextAndCompressedFiles) {
  const std::string text_path = Write("config.txt", kConfigText);
  SaveEncodedProto(text_path, Path("config.z"));
  ProtoUtilTestMessage from_text;
  ProtoUtilTestMessage from_compressed;
  ASSERT_TRUE(ReadAndReplaceProto(text_path, "$model_path", "/m", &from_text));
  ASSERT_TRUE(ReadAndReplaceProto(Path("config.z"), "$model_path", "/m", &from_compressed));
  EXPECT_TRUE(MessageDifferencer::Equals(from_text, from_compressed));
  // Equality alone would also hold if neither reader had replaced anything, so one value is
  // checked outright.
  EXPECT_EQ(from_compressed.path(), "/m/am/final.mdl");
}

TEST_F(ProtoUtilTest, ConvertersReproduceTheTextByteForByte) {
  // The extra bytes sit in a text-format comment, which a parse and reprint would lose. They
  // survive only because the converters carry the file's bytes through without interpreting them.
  const std::string text = std::string(kConfigText) + "# comment with bytes \xff\x01\n";
  const std::string text_path = Write("config.txt", text);
  SaveEncodedProto(text_path, Path("config.z"));
  const std::string compressed = Read(Path("config.z"));
  // Must be an ASSERT: substr(6) below throws if the content is shorter than six bytes.
  ASSERT_EQ(compressed.substr(0, 6), "a71167");
  std::string inside;
  ASSERT_TRUE(ZlibStringUnCompress(compressed.substr(6), &inside));
  EXPECT_EQ(inside, text);
  LoadEncodedProto(Path("config.z"), Path("back.txt"));
  EXPECT_EQ(Read(Path("back.txt")), text);
}

TEST_F(ProtoUtilTest, IsBinaryProtoComparesTheFirstSixBytes) {
  struct Case {
    // A std::string and not a char pointer, so that a row can contain a NUL byte; that row passes
    // its length of 7 explicitly, since a conversion from a pointer would stop after six
    // characters.
    std::string content;
    bool compressed;
  };
  // The false rows are near misses: one byte too short, another letter case, a leading space, and
  // a different last digit.
  const Case cases[] = {
      {"", false},          {"a7116", false},         {"a71167", true},
      {"a71167xyz", true},  {"A71167", false},        {" a71167", false},
      {"a71168", false},    {std::string("a71167\0", 7), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBinaryProto(c.content), c.compressed) << c.content;
}

TEST_F(ProtoUtilTest, DamagedCompressedFilesFailLoudly) {
  const std::string text_path = Write("config.txt", kConfigText);
  SaveEncodedProto(text_path, Path("good.z"));
  // An intact file is the raw material for the damaged ones, which keep its marker.
  const std::string good = Read(Path("good.z"));
  struct Case {
    const char* name;
    std::string content;
  };
  // Each content starts with the marker, so it is taken as compressed and has to fail while
  // uncompressing, not while parsing text. A zlib stream ends with a four-byte checksum, so
  // cutting four bytes leaves the compressed data whole and removes only the check value.
  const Case cases[] = {
      {"marker_only.z", "a71167"},
      {"truncated.z", good.substr(0, good.size() / 2)},
      {"no_checksum.z", good.substr(0, good.size() - 4)},
      {"corrupt.z", good.substr(0, 6) + std::string(good.size() - 6, '\x55')},
      // A text that starts with the marker by accident is taken as
      // compressed, and is no zlib stream.
      {"accidental.z", "a71167path: \"x\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.name, c.content);
    ProtoUtilTestMessage m;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadAndReplaceProto(path, "$model_path", "/m", &m));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // One ERROR line ("E" prefix) naming the file.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], 'E') << log;
    EXPECT_NE(log.find("Unable to uncompress content of proto file " + path),
              std::string::npos)
        << log;

    // The output name is derived from the case name, so a file found there could only come from
    // this case.
    const std::string out = Path(std::string(c.name) + ".txt");
    ::testing::internal::CaptureStderr();
    LoadEncodedProto(path, out);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(path), std::string::npos);
    // No output may appear, not even an empty or partial one that a later step could take for a
    // valid configuration.
    EXPECT_FALSE(File::Exists(out));
  }
  // Bytes after the end of the stream are ignored.
  const std::string trailing = Write("trailing.z", good + "garbage");
  ProtoUtilTestMessage m;
  EXPECT_TRUE(ReadAndReplaceProto(trailing, "$model_path", "/m", &m));
  EXPECT_EQ(m.path(), "/m/am/final.mdl");
}

// A file without the marker is not copied through as text: the converter logs the refusal and
// creates no output.
TEST_F(ProtoUtilTest, LoadEncodedProtoRefusesPlainText) {
  const std::string text_path = Write("config.txt", kConfigText);
  ::testing::internal::CaptureStderr();
  LoadEncodedProto(text_path, Path("out.txt"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Unproper binary proto file from " + text_path), std::string::npos)
      << log;
  EXPECT_FALSE(File::Exists(Path("out.txt")));
}

TEST_F(ProtoUtilTest, ReadersReportEachFailureWithThePath) {
  struct Case {
    const char* what;
    const char* content;  // null: no file
    const char* message;
  };
  // In the last row needs_name is present but empty, so its syntax is right and the parse fails
  // only because a required field inside it has no value.
  const Case cases[] = {
      {"missing", nullptr, "Failed reading file from "},
      {"unknown field", "no_such_field: 1", "Unable to parse content of proto file "},
      {"bad value", "count: \"x\"", "Unable to parse content of proto file "},
      {"missing required", "needs_name { }", "Unable to parse content of proto file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        c.content == nullptr ? Path("absent.txt") : Write("bad.txt", c.content);
    // Reader 0 is the plain text reader and reader 1 the replacing one; both must report the same
    // message with the same path.
    for (int reader = 0; reader < 2; ++reader) {
      ProtoUtilTestMessage m;
      ::testing::internal::CaptureStderr();
      const bool ok = reader == 0 ? ReadProtoFromTextFile(path, &m)
                                  : ReadAndReplaceProto(path, "$model_path", "/m", &m);
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(ok);
      EXPECT_NE(log.find(c.message + path), std::string::npos) << log;
    }
  }
  // From here on only the results are checked. Capturing stderr keeps the expected ERROR lines out
  // of the test output.
  ProtoUtilTestMessage m;
  ::testing::internal::CaptureStderr();
  // Each of these bytes has its top bit set, which in a varint means that another byte follows, so
  // the input ends inside the first field tag.
  EXPECT_FALSE(ReadProtoFromFile(Write("garbage.bin", "\xff\xff\xff"), &m));
  EXPECT_FALSE(ReadProtoFromFile(Path("absent.bin"), &m));
  ProtoUtilTestLite lite;
  EXPECT_FALSE(ReadLiteProtoFromFile(Path("absent.bin"), &lite));
  EXPECT_FALSE(ReadLiteProtoFromFileWithMmap(Path("absent.bin"), &lite));
  // The lite message's required id is missing.
  EXPECT_FALSE(ReadLiteProtoFromFile(Write("noid.bin", "\x0a\x01x"), &lite));
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ProtoUtilTest, TextReaderNeitherUncompressesNorReplaces) {
  const std::string path = Write("config.txt", kConfigText);
  ProtoUtilTestMessage m;
  ASSERT_TRUE(ReadProtoFromTextFile(path, &m));
  EXPECT_EQ(m.path(), "$model_path/am/final.mdl");
  SaveEncodedProto(path, Path("config.z"));
  ::testing::internal::CaptureStderr();
  // The plain reader does not look for the marker, so it hands the compressed bytes to the text
  // parser, which rejects them.
  EXPECT_FALSE(ReadProtoFromTextFile(Path("config.z"), &m));
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ProtoUtilTest, WritersFailWithoutCrashing) {
  ProtoUtilTestMessage incomplete;
  // Asking for the mutable sub-message creates it empty, and the required field inside it makes
  // the whole message incomplete.
  incomplete.mutable_needs_name();
  ProtoUtilTestLite no_id;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteProtoToFile(Path("incomplete.bin"), incomplete));
  EXPECT_FALSE(WriteLiteProtoToFile(Path("incomplete_lite.bin"), no_id));
  // The parent directories do not exist and the writers do not create them. The messages written
  // there are complete, so the failure comes from the write and not from serialization.
  const std::string unwritable = Path("no/such/dir/file");
  EXPECT_FALSE(WriteProtoToFile(unwritable, SampleMessage()));
  EXPECT_FALSE(WriteProtoToTextFile(unwritable, SampleMessage()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Unable to serialize binary proto message"), std::string::npos);
  EXPECT_NE(log.find("Unable to write to proto file " + unwritable), std::string::npos);
  // Refusing an incomplete message must leave no file behind.
  EXPECT_FALSE(File::Exists(Path("incomplete.bin")));
  // The text form has room for an incomplete message.
  EXPECT_TRUE(WriteProtoToTextFile(Path("incomplete.txt"), incomplete));
}

TEST_F(ProtoUtilTest, ProtocDecodesWhatTheBinaryWriterWrote) {
  const ProtoUtilTestMessage original = SampleMessage();
  ASSERT_TRUE(WriteProtoToFile(Path("m.bin"), original));
  // The proto path and the .proto name are relative, hence the cd to the source root. protoc
  // --decode reads the binary message from standard input and prints text to standard output,
  // hence the two redirections. Both macros must be string literals supplied by the build. The
  // quotes keep spaces in paths together.
  const std::string command =
      std::string("cd '") + ZELVAR_SOURCE_ROOT + "' && '" + ZELVAR_PROTOC +
      "' --proto_path=. --decode=zelvar.prototest.ProtoUtilTestMessage "
      "base/file/proto_util_test.proto < '" + Path("m.bin") + "' > '" +
      Path("decoded.txt") + "'";
  // The parts are joined by &&, so a failed cd gives a nonzero status just as a failed protoc
  // does.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string decoded = Read(Path("decoded.txt"));
  std::string printed;
  ASSERT_TRUE(TextFormat::PrintToString(original, &printed));
  // An exact text comparison, so protoc and the linked library have to format messages alike; the
  // parse below compares the values themselves.
  EXPECT_EQ(decoded, printed);
  ProtoUtilTestMessage parsed;
  ASSERT_TRUE(TextFormat::ParseFromString(decoded, &parsed));
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, original));
}

}  // namespace
}  // namespace zelvar
