// Input and output names of the toolkit code. An input name (rxfilename) is
// standard input ("" or "-"), a plain file, a byte offset into a file
// ("archive.ark:1234") or a shell command whose output is read
// ("gunzip -c x.gz |"); an output name (wxfilename) is standard output, a
// plain file or a shell command that receives the output ("| gzip -c > x.gz").
// Input and Output open such a name as a std::istream / std::ostream and
// read or write the binary header of a token stream.
//
//   bool binary;
//   Input ki(rxfilename, &binary);              // throws when it cannot open
//   model.Read(ki.Stream(), binary);
//
//   Output ko(wxfilename, binary);              // writes the header if binary
//   model.Write(ko.Stream(), binary);
//   if (!ko.Close()) ...                         // close failures, pipe status
//
// Names run as shell commands come from the operator (command line, script
// files, model configuration); text received from a network peer must never
// be passed here.
#ifndef UTIL_KALDI_IO_H_
#define UTIL_KALDI_IO_H_

#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace kaldi {

enum InputKind {
  kInputNone = 0,  // not a valid input name
  kInputFile = 1,
  kInputStandard = 2,
  kInputOffsetFile = 3,
  kInputPipe = 4,
};

enum OutputKind {
  kOutputNone = 0,  // not a valid output name
  kOutputFile = 1,
  kOutputStandard = 2,
  kOutputPipe = 3,
};

InputKind ClassifyRxfilename(const std::string& rxfilename);
OutputKind ClassifyWxfilename(const std::string& wxfilename);

// "standard input" / "standard output" for "" and "-"; otherwise the name,
// quoted for a shell when needed. For messages.
std::string PrintableRxfilename(const std::string& rxfilename);
std::string PrintableWxfilename(const std::string& wxfilename);

// One kind of input (file, standard input, pipe, offset file).
class InputImplBase {
 public:
  virtual bool Open(const std::string& filename, bool binary) = 0;
  virtual std::istream& Stream() = 0;
  virtual void Close() = 0;
  virtual InputKind MyType() = 0;
  virtual ~InputImplBase() {}
};

// One kind of output (file, standard output, pipe).
class OutputImplBase {
 public:
  virtual bool Open(const std::string& filename, bool binary) = 0;
  virtual std::ostream& Stream() = 0;
  virtual bool Close() = 0;
  virtual ~OutputImplBase() {}
};

class Input {
 public:
  // A closed input.
  Input();

  // Opens `rxfilename`; with `contents_binary` the binary header is detected
  // (and consumed) and the mode stored there. Raises the toolkit error when
  // the name cannot be opened.
  explicit Input(const std::string& rxfilename,
                 bool* contents_binary = nullptr);

  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  // Opens `rxfilename`, closing what was open, except that an open offset
  // file keeps its file when given another offset name (it repositions, or
  // reopens when the file or the mode changes). False on failure.
  bool OpenInternal(const std::string& rxfilename, bool file_binary,
                    bool* contents_binary);

  // The open stream; raises the toolkit error when nothing is open.
  std::istream& Stream();

  void Close();

 private:
  std::unique_ptr<InputImplBase> impl_;
};

class Output {
 public:
  // A closed output.
  Output();

  // Opens `wxfilename`; with `write_header` a binary stream gets the binary
  // header. Raises the toolkit error when the name cannot be opened.
  Output(const std::string& wxfilename, bool binary, bool write_header = true);

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Closes what is still open; a failure is printed, never thrown.
  ~Output();

  // Closes what was open (a failed close raises the toolkit error), then
  // opens `wxfilename`. False when it cannot be opened.
  bool Open(const std::string& wxfilename, bool binary, bool write_header);

  // The open stream; raises the toolkit error when nothing is open.
  std::ostream& Stream();

  // False when nothing is open, when the data could not all be written, or
  // when an output pipe's command exits with a failure status.
  bool Close();

  bool IsOpen() const { return impl_ != nullptr; }

 private:
  std::unique_ptr<OutputImplBase> impl_;
  std::string filename_;
};

}  // namespace kaldi

#endif  // UTIL_KALDI_IO_H_
