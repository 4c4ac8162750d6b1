/*
 * Splits a file, or a text held in memory, into lines and hands them to a callback that ends the
 * pass by returning false. ReadLines runs such a pass with PushLine as the callback, which filters
 * lines into lines_, and then swaps lines_ with the caller's vector. The function-object pass
 * reads through file_, and takes file_name_ as a path whatever in_memory_ says.
 */
#include "base/file/simple_line_reader.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"

namespace file {

SimpleLineReader::SimpleLineReader(const std::string& file_name)
    : SimpleLineReader(file_name, true, "", false) {}

SimpleLineReader::SimpleLineReader(const std::string& file_name,
                                   bool skip_empty_lines)
    : SimpleLineReader(file_name, skip_empty_lines, "", false) {}

SimpleLineReader::SimpleLineReader(const std::string& file_name,
                                   bool skip_empty_lines,
                                   const std::string& comment_prefix,
                                   bool in_memory)
    : skip_empty_lines_(skip_empty_lines),
      comment_prefix_(comment_prefix),
      file_name_(file_name),
      in_memory_(in_memory),
      file_(nullptr) {}

SimpleLineReader::~SimpleLineReader() {
  if (file_ != nullptr) fclose(file_);
}

void SimpleLineReader::OpenFile() {
  // Closes the handle of an earlier call, so that opening again does not leak it.
  if (file_ != nullptr) fclose(file_);
  file_ = fopen(file_name_.c_str(), "r");
  CHECK(file_ != nullptr) << "fail to open file:" << file_name_;
}

bool SimpleLineReader::ProcessLines(
    base::ResultCallback1<bool, const std::string&>* callback) {
  if (!in_memory_) {
    std::ifstream in(file_name_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() && skip_empty_lines_) continue;
      if (!callback->Run(line)) break;
    }
    return true;
  }
  std::vector<std::string> pieces;
  zelvar::SplitStringToVector(file_name_, "\n", false, &pieces);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string& piece = pieces[i];
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    // A text that ends in '\n' splits into one extra empty piece, which is no line: "a\n" gives
    // "a" and "", and only "a" is delivered.
    if (i + 1 == pieces.size() && piece.empty()) break;
    if (!callback->Run(piece)) break;
  }
  return true;
}

bool SimpleLineReader::ProcessLines(
    const std::function<bool(const std::string&)>& function) {
  OpenFile();
  // getline allocates and grows this buffer and reuses it for each line. The loop is left by
  // break, not return, so that the buffer is freed and the file closed.
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&buffer, &capacity, file_)) != -1) {
    if (length == 1 && buffer[0] == '\n') {
      if (skip_empty_lines_) continue;
      if (!function(std::string())) break;
      continue;
    }
    // The last line may lack a newline, so the byte is checked before it is overwritten.
    if (buffer[length - 1] == '\n') buffer[length - 1] = '\0';
    if (!function(std::string(buffer))) break;
  }
  free(buffer);
  fclose(file_);
  file_ = nullptr;
  return true;
}

bool SimpleLineReader::ReadLines(std::vector<std::string>* out) {
  if (!in_memory_ && !zelvar::File::Exists(file_name_)) {
    LOG("FATAL") << "Read file failed, " << file_name_ << " not exists.";
  }
  // The first template argument, false, lets one object serve every line, so it is deleted here.
  auto* callback =
      new base::_MemberResultCallback_0_1<false, bool, SimpleLineReader,
                                          const std::string&>(
          this, &SimpleLineReader::PushLine);
  ProcessLines(callback);
  delete callback;
  lines_.swap(*out);
  return true;
}

bool SimpleLineReader::PushLine(const std::string& line) {
  if (line.empty() && skip_empty_lines_) return true;
  // Every line starts with an empty prefix, so without this test no line would be kept.
  if (!comment_prefix_.empty() &&
      zelvar::StartsWithASCII(line, comment_prefix_, false)) {
    return true;
  }
  lines_.push_back(line);
  return true;
}

}  // namespace file
