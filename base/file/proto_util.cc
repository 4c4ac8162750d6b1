/*
 * Reads and writes protobuf messages as text, as binary, or as text compressed behind a marker.
 * Most functions are built from the same few helpers: one moves whole files, one parses binary and
 * one serializes it, and each logs its own failure so that callers only pass on the result.
 * ReadAndReplaceProto accepts plain or compressed text, parses it, and then fills in a placeholder
 * throughout the message. SaveEncodedProto and LoadEncodedProto convert files between the two text
 * forms without parsing them.
 */
#include "base/file/proto_util.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "util/encode/zlib_util.h"

namespace zelvar {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageLite;
using google::protobuf::Reflection;

// The first bytes of a compressed configuration file.
const char kCompressedMarker[] = "a71167";
// The terminating zero of the literal is not part of the marker: the array has 7 bytes, the marker
// 6.
constexpr size_t kCompressedMarkerSize = sizeof(kCompressedMarker) - 1;

bool ReadWholeFile(const std::string& path, std::string* content) {
  // The reader appends, so callers pass an empty string; leftover content would end up in front of
  // the file's bytes.
  if (!File::ReadFileToString(path, content)) {
    LOG("ERROR") << "Failed reading file from " << path;
    return false;
  }
  return true;
}

bool WriteWholeFile(const std::string& data, const std::string& path) {
  if (!File::WriteStringToFile(data, path, false)) {
    LOG("ERROR") << "Unable to write to proto file " << path;
    return false;
  }
  return true;
}

// Binary parse shared by the full and lite readers.
bool ParseBinary(const std::string& path, const std::string& content,
                 MessageLite* message) {
  // ParseFromString clears the message first and also fails when a required field is missing, so
  // earlier contents of the message do not survive.
  if (!message->ParseFromString(content)) {
    LOG("ERROR") << "Unable to parse content of proto file " << path;
    return false;
  }
  return true;
}

// Binary write shared by the full and lite writers. A message without all
// its required fields has no valid binary form.
bool WriteBinary(const std::string& path, const MessageLite& message) {
  std::string data;
  // The initialization test comes first, so an incomplete message ends as a logged failure and
  // never reaches the serializer. Nothing has been written by then, and an existing file stays as
  // it was.
  if (!message.IsInitialized() || !message.SerializeToString(&data)) {
    LOG("ERROR") << "Unable to serialize binary proto message";
    return false;
  }
  return WriteWholeFile(data, path);
}

// The text inside a compressed configuration; false when its zlib stream is
// damaged or cut short.
bool Uncompress(const std::string& content, std::string* text) {
  // Precondition: IsBinaryProto(content) holds. It guarantees the 6 characters that are cut off
  // here; substr throws when the start lies beyond the end.
  return ZlibStringUnCompress(content.substr(kCompressedMarkerSize), text);
}

void ReplaceInString(const std::string& placeholder,
                     const std::string& replacement, std::string* value) {
  ReplaceAllAfterOffset(value, 0, placeholder, replacement);
}

}  // namespace

bool ReadProtoFromTextFile(const std::string& path, Message* message) {
  std::string content;
  if (!ReadWholeFile(path, &content)) return false;
  // Like the binary parse, this replaces the message and fails when required fields are missing.
  if (!google::protobuf::TextFormat::ParseFromString(content, message)) {
    LOG("ERROR") << "Unable to parse content of proto file " << path;
    return false;
  }
  return true;
}

bool WriteProtoToTextFile(const std::string& path, const Message& message) {
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(message, &text)) {
    LOG("ERROR") << "Unable to print ascii proto message";
    return false;
  }
  return WriteWholeFile(text, path);
}

bool ReadProtoFromFile(const std::string& path, Message* message) {
  std::string content;
  // The && stops at the first failure, so a file that cannot be read is logged once and is not
  // parsed as empty content.
  return ReadWholeFile(path, &content) && ParseBinary(path, content, message);
}

bool WriteProtoToFile(const std::string& path, const Message& message) {
  return WriteBinary(path, message);
}

bool ReadLiteProtoFromFile(const std::string& path, MessageLite* message) {
  std::string content;
  return ReadWholeFile(path, &content) && ParseBinary(path, content, message);
}

bool ReadLiteProtoFromFileWithMmap(const std::string& path,
                                   MessageLite* message) {
  std::string content;
  // This calls the mapping reader directly, so the read failure is logged here in the same words
  // as in ReadWholeFile.
  if (!File::ReadFileToStringWithMmap(path, &content)) {
    LOG("ERROR") << "Failed reading file from " << path;
    return false;
  }
  return ParseBinary(path, content, message);
}

bool WriteLiteProtoToFile(const std::string& path, const MessageLite& message) {
  return WriteBinary(path, message);
}

bool IsBinaryProto(const std::string& content) {
  // Only the marker decides, so an ordinary serialized message without it gives false. Content
  // shorter than 6 characters compares unequal, so an empty file is false as well.
  return content.compare(0, kCompressedMarkerSize, kCompressedMarker) == 0;
}

void ReplaceProtoRecursively(const std::string& placeholder,
                             const std::string& replacement, Message* message) {
  const Reflection* reflection = message->GetReflection();
  const google::protobuf::Descriptor* descriptor = message->GetDescriptor();
  // Walks the fields declared by the message's type through reflection, so it works for any
  // schema.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    switch (field->cpp_type()) {
      // This type covers bytes fields as well as string fields.
      case FieldDescriptor::CPPTYPE_STRING:
        if (field->is_repeated()) {
          for (int k = 0; k < reflection->FieldSize(*message, field); ++k) {
            std::string value = reflection->GetRepeatedString(*message, field, k);
            ReplaceInString(placeholder, replacement, &value);
            reflection->SetRepeatedString(message, field, k, value);
          }
        } else if (reflection->HasField(*message, field)) {
          std::string value = reflection->GetString(*message, field);
          ReplaceInString(placeholder, replacement, &value);
          reflection->SetString(message, field, value);
        }
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (field->is_repeated()) {
          for (int k = 0; k < reflection->FieldSize(*message, field); ++k) {
            ReplaceProtoRecursively(
                placeholder, replacement,
                reflection->MutableRepeatedMessage(message, field, k));
          }
        } else if (reflection->HasField(*message, field)) {
          ReplaceProtoRecursively(placeholder, replacement,
                                  reflection->MutableMessage(message, field));
        }
        break;
      default:
        break;
    }
  }
}

bool ReadAndReplaceProto(const std::string& path,
                         const std::string& placeholder,
                         const std::string& replacement, Message* message) {
  std::string content;
  if (!ReadWholeFile(path, &content)) return false;
  // The marker selects the route, so callers need not know which form the file has; plain text
  // goes straight to the parser.
  if (IsBinaryProto(content)) {
    // A damaged stream must not pass for a configuration: parsing what was
    // decoded before the damage (possibly nothing) could succeed with fields
    // silently missing.
    std::string text;
    if (!Uncompress(content, &text)) {
      LOG("ERROR") << "Unable to uncompress content of proto file " << path;
      return false;
    }
    content.swap(text);
  }
  if (!google::protobuf::TextFormat::ParseFromString(content, message)) {
    LOG("ERROR") << "Unable to parse content of proto file " << path;
    return false;
  }
  // Replacing after the parse means that quotes or backslashes in the replacement cannot break the
  // text syntax. It also means that the unreplaced text must parse, so placeholders belong inside
  // string values.
  ReplaceProtoRecursively(placeholder, replacement, message);
  return true;
}

void SaveEncodedProto(const std::string& text_path,
                      const std::string& out_path) {
  std::string text;
  if (!ReadWholeFile(text_path, &text)) return;
  // The marker has to come first in the output, because IsBinaryProto looks for it at the start
  // and Uncompress cuts it off there.
  std::string data = kCompressedMarker;
  if (!ZlibStringCompress(text, &data, -1)) {
    LOG("ERROR") << "Unable to compress proto file " << text_path;
    return;
  }
  // Failures above are logged and return with no output written, but a failed write ends the
  // process.
  File::WriteStringToFileOrDie(data, out_path, false);
}

void LoadEncodedProto(const std::string& in_path, const std::string& out_path) {
  std::string content;
  if (!ReadWholeFile(in_path, &content)) return;
  // Plain text is refused and not copied through, which also meets the precondition of Uncompress.
  if (!IsBinaryProto(content)) {
    LOG("ERROR") << "Unproper binary proto file from " << in_path;
    return;
  }
  std::string text;
  if (!Uncompress(content, &text)) {
    LOG("ERROR") << "Unable to uncompress content of proto file " << in_path;
    return;
  }
  // Reached only after the whole stream was decoded, so damaged input leaves an existing output
  // file alone. The text is written without checking that it parses.
  File::WriteStringToFileOrDie(text, out_path, false);
}

}  // namespace zelvar
