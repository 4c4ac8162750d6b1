// Protobuf files of the system: text and binary message files, the
// compressed configuration form ("a71167" followed by one zlib stream of the
// text), and reading a configuration with a placeholder replaced in every
// string that the file sets, so that one configuration can name all model
// files relative to a model directory given at run time.
//
//   zelvar::MorwickParams params;
//   if (!zelvar::ReadAndReplaceProto(path, "$model_path", model_dir, &params))
//     LOG("FATAL") << "Read Proto File Failed!";
//
// Every function reports failure by its result (or, for the converters, by
// nothing) after one ERROR line naming the step and the path.
#ifndef BASE_FILE_PROTO_UTIL_H_
#define BASE_FILE_PROTO_UTIL_H_

#include <string>

namespace google {
namespace protobuf {
class Message;
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace zelvar {

// Plain files: no marker test, no replacement. Readers leave the message as
// the parser left it when parsing fails; binary readers and writers refuse a
// message that lacks a required field.
bool ReadProtoFromTextFile(const std::string& path,
                           google::protobuf::Message* message);
bool WriteProtoToTextFile(const std::string& path,
                          const google::protobuf::Message& message);
bool ReadProtoFromFile(const std::string& path,
                       google::protobuf::Message* message);
bool WriteProtoToFile(const std::string& path,
                      const google::protobuf::Message& message);
bool ReadLiteProtoFromFile(const std::string& path,
                           google::protobuf::MessageLite* message);
// As ReadLiteProtoFromFile, reading the file through a memory mapping.
bool ReadLiteProtoFromFileWithMmap(const std::string& path,
                                   google::protobuf::MessageLite* message);
bool WriteLiteProtoToFile(const std::string& path,
                          const google::protobuf::MessageLite& message);

// True when content starts with the marker of the compressed form.
bool IsBinaryProto(const std::string& content);

// Replaces every occurrence of placeholder by replacement in each string
// field that is set (singular) or in every element (repeated), in the message
// and in every sub-message that is set, at any depth. Defaults, extensions
// and unknown fields are not touched. An empty placeholder changes nothing.
void ReplaceProtoRecursively(const std::string& placeholder,
                             const std::string& replacement,
                             google::protobuf::Message* message);

// Reads a text configuration, plain or compressed, parses it into message
// (cleared first) and applies ReplaceProtoRecursively. False when the file
// cannot be read, a compressed file is damaged, or the text does not parse.
bool ReadAndReplaceProto(const std::string& path,
                         const std::string& placeholder,
                         const std::string& replacement,
                         google::protobuf::Message* message);

// Converters between a text file and its compressed form. A failed write
// ends the process; other failures are logged and write nothing.
void SaveEncodedProto(const std::string& text_path, const std::string& out_path);
void LoadEncodedProto(const std::string& in_path, const std::string& out_path);

}  // namespace zelvar

#endif  // BASE_FILE_PROTO_UTIL_H_
