/*
 * Opens files, standard streams, shell pipes and byte offsets within files through one kind of
 * name. The classify functions choose the kind mainly from the first and last characters; Input
 * and Output then create the matching implementation object and forward to it. Opening through a
 * constructor raises an error on failure, while the open methods mostly return false. Closing an
 * output reports whether the data got out, whereas closing an input returns nothing. A header
 * telling binary from text can be written or read right after opening.
 */
#include "util/kaldi-io.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/kaldi-pipebuf.h"
#include "util/parse-options.h"

namespace kaldi {

namespace {

// The cast is needed because the C character functions are undefined for negative char values,
// which bytes above 127 can be.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)); }
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }

// For a name ending in a digit: true when the run of trailing digits follows
// a ':' (an offset into a file).
bool EndsInOffset(const std::string& name) {
  // For "a.ark:123" this stops just after the ':' and the result is true. For "a1" it stops after
  // the 'a', and for "123" it reaches 0; both give false.
  size_t pos = name.size();
  while (pos > 0 && IsDigit(name[pos - 1])) --pos;
  return pos > 0 && name[pos - 1] == ':';
}

// True for the "t," and "b," prefixes of table specifiers, which are never
// file names.
bool HasTableModePrefix(const std::string& name) {
  return name.size() >= 2 && (name[0] == 't' || name[0] == 'b') &&
         name[1] == ',';
}

std::ios_base::openmode Mode(std::ios_base::openmode base, bool binary) {
  return binary ? base | std::ios_base::binary : base;
}

}  // namespace

// Decides from the text alone and does not look at the file system. "cmd |" is a pipe, "a.ark:12"
// an offset into a.ark, and "a12" a plain file. The empty name must be handled first, since
// front() and back() need at least one character.
InputKind ClassifyRxfilename(const std::string& filename) {
  if (filename.empty() || filename == "-") return kInputStandard;
  if (filename.front() == '|') return kInputNone;
  if (IsSpace(filename.front()) || IsSpace(filename.back())) return kInputNone;
  if (HasTableModePrefix(filename)) return kInputNone;
  if (filename.back() == '|') return kInputPipe;
  if (IsDigit(filename.back())) {
    return EndsInOffset(filename) ? kInputOffsetFile : kInputFile;
  }
  if (filename.find('|') != std::string::npos) {
    KALDI_WARN << "Trying to classify rxfilename with pipe symbol in the "
                  "wrong place (pipe without | at the end?): "
               << filename;
    return kInputNone;
  }
  return kInputFile;
}

// Mirrors the input rules with the pipe sign at the other end: "| cmd" is a pipe and "cmd |" is
// invalid. "a.ark:12" is refused because output cannot start at an offset, while "a12" is a plain
// file.
OutputKind ClassifyWxfilename(const std::string& filename) {
  if (filename.empty() || filename == "-") return kOutputStandard;
  if (filename.front() == '|') return kOutputPipe;
  if (IsSpace(filename.front()) || IsSpace(filename.back())) return kOutputNone;
  if (HasTableModePrefix(filename)) return kOutputNone;
  if (filename.back() == '|') return kOutputNone;
  if (IsDigit(filename.back())) {
    return EndsInOffset(filename) ? kOutputNone : kOutputFile;
  }
  if (filename.find('|') != std::string::npos) {
    KALDI_WARN << "Trying to classify wxfilename with pipe symbol in the "
                  "wrong place (pipe without | at the beginning?): "
               << filename;
    return kOutputNone;
  }
  return kOutputFile;
}

std::string PrintableRxfilename(const std::string& rxfilename) {
  if (rxfilename.empty() || rxfilename == "-") return "standard input";
  return ParseOptions::Escape(rxfilename);
}

std::string PrintableWxfilename(const std::string& wxfilename) {
  if (wxfilename.empty() || wxfilename == "-") return "standard output";
  return ParseOptions::Escape(wxfilename);
}

// ---------------------------------------------------------------------------
// Outputs.

class FileOutputImpl : public OutputImplBase {
 public:
  bool Open(const std::string& filename, bool binary) override {
    if (os_.is_open()) {
      KALDI_ERR << "FileOutputImpl::Open(), "
                << "open called on already open file.";
    }
    // Kept for the error message in the destructor.
    filename_ = filename;
    os_.open(filename_.c_str(),
             Mode(std::ios_base::out | std::ios_base::trunc, binary));
    return os_.is_open();
  }

  std::ostream& Stream() override {
    if (!os_.is_open())
      KALDI_ERR << "FileOutputImpl::Stream(), file is not open.";
    return os_;
  }

  bool Close() override {
    if (!os_.is_open())
      KALDI_ERR << "FileOutputImpl::Close(), file is not open.";
    os_.close();
    // Tested after close(), because closing flushes the remaining buffer and sets the fail bit if
    // that last write fails.
    return !(os_.bad() || os_.fail());
  }

  ~FileOutputImpl() override {
    // After an explicit Close() there is nothing left to do. Otherwise this is the last chance to
    // notice a failed write, which can only be printed from here.
    if (!os_.is_open()) return;
    os_.close();
    if (os_.fail()) {
      try {
        KALDI_ERR << "Error closing output file " << filename_;
      } catch (const std::exception&) {
        // Already printed; a destructor lets nothing out.
      }
    }
  }

 private:
  std::string filename_;
  std::ofstream os_;
};

class StandardOutputImpl : public OutputImplBase {
 public:
  bool Open(const std::string& filename, bool binary) override {
    if (is_open_) {
      KALDI_ERR << "StandardOutputImpl::Open(), open called on already open "
                   "file.";
    }
    // Nothing is really opened: the name and mode are ignored, and is_open_ only enforces the
    // order of calls. Opening fails if std::cout already carries an error.
    is_open_ = std::cout.good();
    return is_open_;
  }

  std::ostream& Stream() override {
    if (!is_open_) {
      KALDI_ERR << "StandardOutputImpl::Stream(), object not initialized.";
    }
    return std::cout;
  }

  bool Close() override {
    if (!is_open_)
      KALDI_ERR << "StandardOutputImpl::Close(), file is not open.";
    // Cleared before the flush, so a failed close still counts as closed and the destructor does
    // not report it a second time.
    is_open_ = false;
    // std::cout stays open for the rest of the process, so a flush takes the place of a close and
    // brings out pending write errors.
    std::cout << std::flush;
    return !(std::cout.bad() || std::cout.fail());
  }

  ~StandardOutputImpl() override {
    if (!is_open_) return;
    std::cout << std::flush;
    if (std::cout.bad() || std::cout.fail()) {
      try {
        KALDI_ERR << "Error writing to standard output";
      } catch (const std::exception&) {
      }
    }
  }

 private:
  bool is_open_ = false;
};

class PipeOutputImpl : public OutputImplBase {
 public:
  bool Open(const std::string& wxfilename, bool binary) override {
    filename_ = wxfilename;
    const std::string command = wxfilename.substr(1);  // after the '|'
    // The command runs through the shell. A missing program usually still gives a valid stream
    // here and shows up later as a nonzero status from pclose.
    f_ = popen(command.c_str(), "w");
    if (f_ == nullptr) {
      KALDI_WARN << "Failed opening pipe for writing, command is: " << command
                 << ", errno is " << std::strerror(errno);
      return false;
    }
    fb_.reset(new basic_pipebuf<char>(f_, Mode(std::ios_base::out, binary)));
    os_.reset(new std::ostream(fb_.get()));
    return os_->good();
  }

  std::ostream& Stream() override {
    if (!os_) KALDI_ERR << "PipeOutputImpl::Stream(), object not initialized.";
    return *os_;
  }

  // False when the data could not all be written or the command exited with
  // a failure status: either way the output is incomplete.
  bool Close() override {
    if (!os_) KALDI_ERR << "PipeOutputImpl::Close(), file is not open.";
    // Buffered data has to reach the pipe before the stream state is read, or a failed last write
    // would go unnoticed.
    os_->flush();
    bool ok = !(os_->bad() || os_->fail());
    // The stream uses the buffer and the buffer uses f_, so they are destroyed in that order
    // before pclose releases f_.
    os_.reset();
    fb_.reset();
    // Waits for the command to finish. The value is a wait status, not the plain exit code: on
    // Linux an exit code of 1 appears as 256.
    const int status = pclose(f_);
    f_ = nullptr;
    if (status != 0) {
      KALDI_WARN << "Pipe " << filename_ << " had nonzero return status "
                 << status;
      ok = false;
    }
    return ok;
  }

  ~PipeOutputImpl() override {
    // os_ is set only after popen succeeded and is cleared by Close(), so a failed or already
    // closed pipe is skipped.
    if (!os_) return;
    try {
      if (!Close()) {
        KALDI_ERR << "Error writing to pipe " << PrintableWxfilename(filename_);
      }
    } catch (const std::exception&) {
    }
  }

 private:
  std::string filename_;
  FILE* f_ = nullptr;
  std::unique_ptr<basic_pipebuf<char> > fb_;
  std::unique_ptr<std::ostream> os_;
};

// ---------------------------------------------------------------------------
// Inputs.

class FileInputImpl : public InputImplBase {
 public:
  bool Open(const std::string& filename, bool binary) override {
    if (is_.is_open()) {
      KALDI_ERR << "FileInputImpl::Open(), "
                << "open called on already open file.";
    }
    is_.open(filename.c_str(), Mode(std::ios_base::in, binary));
    return is_.is_open();
  }

  std::istream& Stream() override {
    if (!is_.is_open())
      KALDI_ERR << "FileInputImpl::Stream(), file is not open.";
    return is_;
  }

  void Close() override {
    if (!is_.is_open())
      KALDI_ERR << "FileInputImpl::Close(), file is not open.";
    is_.close();
  }

  InputKind MyType() override { return kInputFile; }

 private:
  std::ifstream is_;
};

class StandardInputImpl : public InputImplBase {
 public:
  bool Open(const std::string& filename, bool binary) override {
    if (is_open_) {
      KALDI_ERR << "StandardInputImpl::Open(), open called on already open "
                   "file.";
    }
    // The state of std::cin is not tested, so an input already at its end still opens and the
    // first read fails.
    is_open_ = true;
    return true;
  }

  std::istream& Stream() override {
    if (!is_open_) {
      KALDI_ERR << "StandardInputImpl::Stream(), object not initialized.";
    }
    return std::cin;
  }

  void Close() override {
    if (!is_open_) KALDI_ERR << "StandardInputImpl::Close(), file is not open.";
    // std::cin itself is left untouched, so opening standard input again continues where the
    // previous reader stopped.
    is_open_ = false;
  }

  InputKind MyType() override { return kInputStandard; }

 private:
  bool is_open_ = false;
};

class PipeInputImpl : public InputImplBase {
 public:
  // The name must end in '|', which ClassifyRxfilename has established for the names that Input
  // passes here. "zcat a.gz |" runs "zcat a.gz ".
  bool Open(const std::string& rxfilename, bool binary) override {
    filename_ = rxfilename;
    // The command is everything before the final '|'.
    const std::string command = rxfilename.substr(0, rxfilename.size() - 1);
    f_ = popen(command.c_str(), "r");
    if (f_ == nullptr) {
      KALDI_WARN << "Failed opening pipe for reading, command is: " << command
                 << ", errno is " << std::strerror(errno);
      return false;
    }
    fb_.reset(new basic_pipebuf<char>(f_, Mode(std::ios_base::in, binary)));
    is_.reset(new std::istream(fb_.get()));
    if (is_->bad() || is_->fail()) return false;
    if (is_->eof()) {
      KALDI_WARN << "Pipe opened with command "
                 << PrintableRxfilename(rxfilename) << " is empty.";
    }
    return true;
  }

  std::istream& Stream() override {
    if (!is_) KALDI_ERR << "PipeInputImpl::Stream(), object not initialized.";
    return *is_;
  }

  // A nonzero exit status is only warned about: a reader that stops early
  // makes its producer fail with a broken pipe.
  void Close() override {
    if (!is_) KALDI_ERR << "PipeInputImpl::Close(), file is not open.";
    // Stream, buffer and pipe are released in order of dependence; pclose then waits for the
    // command to exit.
    is_.reset();
    fb_.reset();
    const int status = pclose(f_);
    f_ = nullptr;
    if (status != 0) {
      KALDI_WARN << "Pipe " << filename_ << " had nonzero return status "
                 << status;
    }
  }

  InputKind MyType() override { return kInputPipe; }

  ~PipeInputImpl() override {
    // The check matters because Close() raises an error on a pipe that is not open, and this
    // destructor must not throw.
    if (is_) Close();
  }

 private:
  std::string filename_;
  FILE* f_ = nullptr;
  std::unique_ptr<basic_pipebuf<char> > fb_;
  std::unique_ptr<std::istream> is_;
};

// An input that starts at a byte offset of a file ("name:offset"). It keeps
// the file open across names, so objects of one archive are read without
// reopening it.
class OffsetFileInputImpl : public InputImplBase {
 public:
  bool Open(const std::string& rxfilename, bool binary) override {
    std::string filename;
    size_t offset;
    SplitFilename(rxfilename, &filename, &offset);
    if (is_.is_open()) {
      if (filename == filename_ && binary == binary_) {
        // Reading the previous object may have left the end or fail bit set, and tellg() in Seek()
        // would then return -1.
        is_.clear();
        return Seek(offset);
      }
      // A different file or mode needs a fresh open. A successful open() also clears the old state
      // bits.
      is_.close();
    }
    filename_ = filename;
    binary_ = binary;
    is_.open(filename_.c_str(), Mode(std::ios_base::in, binary));
    if (!is_.is_open()) return false;
    return Seek(offset);
  }

  std::istream& Stream() override {
    if (!is_.is_open())
      KALDI_ERR << "FileInputImpl::Stream(), file is not open.";
    return is_;
  }

  void Close() override {
    if (!is_.is_open())
      KALDI_ERR << "FileInputImpl::Close(), file is not open.";
    is_.close();
  }

  InputKind MyType() override { return kInputOffsetFile; }

 private:
  void SplitFilename(const std::string& rxfilename, std::string* filename,
                     size_t* offset) {
    // The last colon separates the offset, so "a:b:12" gives the file "a:b" and the offset 12.
    const size_t colon = rxfilename.find_last_of(':');
    bool ok = colon != std::string::npos;
    if (ok) {
      *filename = rxfilename.substr(0, colon);
      const char* begin = rxfilename.c_str() + colon + 1;
      char* end = nullptr;
      // strtoll sets errno on overflow but does not reset it on success, so a stale value would
      // look like a failure.
      errno = 0;
      const long long value = std::strtoll(begin, &end, 10);
      while (end != nullptr && IsSpace(*end)) ++end;
      // Requires at least one digit, nothing but spaces after the number, no overflow and no
      // negative value. Names classified as offset files already end in ':' and digits, so for
      // them overflow is the case left to catch.
      ok = end != begin && *end == '\0' && errno == 0 && value >= 0;
      *offset = static_cast<size_t>(value);
    }
    if (!ok) {
      KALDI_ERR << "Cannot get offset from filename " << rxfilename
                << " (possibly you compiled in 32-bit and have a >32-bit"
                << " byte offset into a file; you'll have to compile 64-bit.";
    }
  }

  // Moves to `offset`: a short way forward by reading, otherwise by a seek.
  bool Seek(size_t offset) {
    // If tellg() fails, its -1 becomes the largest size_t. That is neither equal to nor below the
    // offset, so control falls through to the seek.
    size_t pos = static_cast<size_t>(static_cast<std::streamoff>(is_.tellg()));
    if (pos == offset) return true;
    // From position 1000, offsets up to 1099 are reached by reading and 1100 by seeking. Reading
    // on keeps the data already buffered, which a seek may discard.
    if (pos < offset && offset < pos + 100) {
      for (; pos < offset; ++pos) is_.get();
      // Running past the end sets the fail bit, tellg() then returns -1, and the comparison gives
      // false.
      return is_.tellg() == std::streampos(static_cast<std::streamoff>(offset));
    }
    // Seeking beyond the end of a regular file normally succeeds, so an offset that is too large
    // may show up only at the first read.
    is_.seekg(static_cast<std::streamoff>(offset), std::ios_base::beg);
    if (is_.bad() || is_.fail()) {
      is_.close();
      return false;
    }
    is_.clear();
    return true;
  }

  std::string filename_;
  bool binary_ = false;
  std::ifstream is_;
};

// ---------------------------------------------------------------------------

Input::Input() {}

Input::Input(const std::string& rxfilename, bool* contents_binary) {
  // The file is opened in binary mode whatever it holds; whether the contents are binary is
  // reported through contents_binary.
  if (!OpenInternal(rxfilename, true, contents_binary)) {
    KALDI_ERR << "Error opening input stream "
              << PrintableRxfilename(rxfilename);
  }
}

Input::~Input() { Close(); }

bool Input::OpenInternal(const std::string& rxfilename, bool file_binary,
                         bool* contents_binary) {
  const InputKind kind = ClassifyRxfilename(rxfilename);
  bool reuse = false;
  if (impl_) {
    // Going from "a.ark:10" to "a.ark:500" keeps the same object, which then only moves within the
    // open file. If the file differs, that object reopens itself.
    reuse = kind == kInputOffsetFile && impl_->MyType() == kInputOffsetFile;
    // The old input is released before the new one is created, and also when the new name turns
    // out to be invalid.
    if (!reuse) Close();
  }
  if (!reuse) {
    switch (kind) {
      case kInputFile:
        impl_.reset(new FileInputImpl());
        break;
      case kInputStandard:
        impl_.reset(new StandardInputImpl());
        break;
      case kInputPipe:
        impl_.reset(new PipeInputImpl());
        break;
      case kInputOffsetFile:
        impl_.reset(new OffsetFileInputImpl());
        break;
      case kInputNone:
      default:
        KALDI_WARN << "Invalid input filename format "
                   << PrintableRxfilename(rxfilename);
        return false;
    }
  }
  if (!impl_->Open(rxfilename, file_binary)) {
    // Dropping the object makes a later Stream() report "not open" and releases whatever a partial
    // open acquired.
    impl_.reset();
    return false;
  }
  // With a null pointer no header is looked for, and the stream stays at the first byte of the
  // input.
  if (contents_binary == nullptr) return true;
  return InitInputStream(impl_->Stream(), contents_binary);
}

std::istream& Input::Stream() {
  if (!impl_) KALDI_ERR << "Input::Stream(), not open.";
  return impl_->Stream();
}

// Relies on the implementation's destructor to close the file or pipe, so unlike the
// implementations' own Close() it does nothing when no input is open.
void Input::Close() { impl_.reset(); }

Output::Output() {}

Output::Output(const std::string& wxfilename, bool binary, bool write_header) {
  if (!Open(wxfilename, binary, write_header)) {
    impl_.reset();
    KALDI_ERR << "Error opening output stream "
              << PrintableWxfilename(wxfilename);
  }
}

Output::~Output() {
  // A failure found here is printed but cannot reach the caller. Code that must know whether its
  // output is complete has to call Close() and test the result.
  if (!impl_) return;
  try {
    const bool ok = impl_->Close();
    impl_.reset();
    if (!ok) {
      KALDI_ERR << "Error closing output file "
                << PrintableWxfilename(filename_);
    }
  } catch (const std::exception&) {
    // Printed already; a destructor lets nothing out.
  }
}

bool Output::Open(const std::string& wxfilename, bool binary,
                  bool write_header) {
  // Reopening closes the previous output first. Its failure is raised as an error, so it cannot be
  // mistaken for the new name failing to open, which returns false.
  if (impl_ && !Close()) {
    KALDI_ERR << "Output::Open(), failed to close output stream: "
              << PrintableWxfilename(filename_);
  }
  // Set only after the old output is closed, so that the message above still names the old file.
  filename_ = wxfilename;
  switch (ClassifyWxfilename(wxfilename)) {
    case kOutputFile:
      impl_.reset(new FileOutputImpl());
      break;
    case kOutputStandard:
      impl_.reset(new StandardOutputImpl());
      break;
    case kOutputPipe:
      impl_.reset(new PipeOutputImpl());
      break;
    case kOutputNone:
    default:
      KALDI_WARN << "Invalid output filename format "
                 << PrintableWxfilename(wxfilename);
      return false;
  }
  if (!impl_->Open(wxfilename, binary)) {
    impl_.reset();
    return false;
  }
  if (write_header) {
    InitOutputStream(impl_->Stream(), binary);
    // A header that could not be written counts as a failed open, and the object is dropped so
    // that no output seems to be open.
    if (!impl_->Stream().good()) {
      impl_.reset();
      return false;
    }
  }
  return true;
}

std::ostream& Output::Stream() {
  if (!impl_) KALDI_ERR << "Output::Stream() called but not open.";
  return impl_->Stream();
}

bool Output::Close() {
  if (!impl_) return false;
  const bool ok = impl_->Close();
  // Released whatever the result, so a failure is reported once. A second Close() finds nothing
  // open and returns false.
  impl_.reset();
  return ok;
}

}  // namespace kaldi
