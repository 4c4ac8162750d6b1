// Reads a text file, or a text held in memory, line by line: hands each line
// to a callback, or collects the lines (optionally without empty lines and
// comment lines) into an array.
//
//   std::vector<std::string> lines;
//   file::SimpleLineReader(path, true, "#", false).ReadLines(&lines);
#ifndef BASE_FILE_SIMPLE_LINE_READER_H_
#define BASE_FILE_SIMPLE_LINE_READER_H_

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace base {

// A callback with one argument and a result.
template <typename R, typename A1>
class ResultCallback1 {
 public:
  virtual ~ResultCallback1() = default;
  virtual R Run(A1 a1) = 0;
  virtual void CheckIsRepeatable() const = 0;
};

// Binds an object and one of its member functions taking one argument.
// With del false the callback is repeatable: Run does not delete it and its
// creator does.
template <bool del, typename R, typename T, typename A1>
class _MemberResultCallback_0_1 : public ResultCallback1<R, A1> {
 public:
  using Member = R (T::*)(A1);

  _MemberResultCallback_0_1(T* object, Member member)
      : object_(object), member_(member) {}

  R Run(A1 a1) override {
    if (!del) return (object_->*member_)(a1);
    R result = (object_->*member_)(a1);
    delete this;
    return result;
  }

  void CheckIsRepeatable() const override {}

 private:
  T* object_;
  Member member_;
};

}  // namespace base

namespace file {

class SimpleLineReader {
 public:
  // Skips empty lines; no comment lines; reads the file file_name.
  explicit SimpleLineReader(const std::string& file_name);
  SimpleLineReader(const std::string& file_name, bool skip_empty_lines);
  // With in_memory, file_name is the text itself.
  SimpleLineReader(const std::string& file_name, bool skip_empty_lines,
                   const std::string& comment_prefix, bool in_memory);
  ~SimpleLineReader();

  SimpleLineReader(const SimpleLineReader&) = delete;
  SimpleLineReader& operator=(const SimpleLineReader&) = delete;

  // Opens file_name for the function-object pass; a file that cannot be
  // opened ends the process.
  void OpenFile();

  // Delivers lines to callback->Run until the input ends or Run returns
  // false. The file pass keeps carriage returns; the in-memory pass removes
  // one before each '\n' and delivers empty lines. Always true.
  bool ProcessLines(base::ResultCallback1<bool, const std::string&>* callback);

  // Delivers the file's lines to function until it returns false.
  bool ProcessLines(const std::function<bool(const std::string&)>& function);

  // Collects the lines (without empty lines when skipping them, and without
  // comment lines) into *out. A missing file ends the process.
  bool ReadLines(std::vector<std::string>* out);

  // The collecting callback of ReadLines.
  bool PushLine(const std::string& line);

 private:
  bool skip_empty_lines_;
  std::string comment_prefix_;
  std::string file_name_;
  bool in_memory_;
  FILE* file_;
  std::vector<std::string> lines_;
};

}  // namespace file

#endif  // BASE_FILE_SIMPLE_LINE_READER_H_
