// Table writers of engine/util/kaldi-table.h: one implementation per
// wspecifier kind. Included from engine/util/kaldi-table.h only.
#ifndef ENGINE_UTIL_KALDI_TABLE_INL_H_
#define ENGINE_UTIL_KALDI_TABLE_INL_H_

#include <algorithm>
#include <exception>
#include <ios>
#include <string>

#include "util/kaldi-error.h"
#include "util/kaldi-io.h"
#include "util/text-utils.h"

namespace kaldi {

// The interface TableWriter drives through a pointer, so that it need not know which kind of
// wspecifier it was given. False reports a failure to the caller; misuse, such as Write on a
// writer that is not open, goes to KALDI_ERR, which throws.
template <class Holder>
class TableWriterImplBase {
 public:
  typedef typename Holder::T T;

  virtual bool Open(const std::string& wspecifier) = 0;
  // False (after a warning) when the entry could not be written.
  virtual bool Write(const std::string& key, const T& value) = 0;
  virtual void Flush() = 0;
  // Leaves the writer not open even when it returns false, so a failed close is not tried a second
  // time. Calling it on a writer that is not open is an error.
  virtual bool Close() = 0;
  // In the archive and both-form writers this stays true after a write error, because their
  // streams still have to be closed.
  virtual bool IsOpen() const = 0;
  virtual ~TableWriterImplBase() {}
};

// The states of the archive and both-form writers; the script-form writer
// uses kUnusable where they use kWriteError.
enum TableWriterState {
  kTableNotOpen = 0,
  kTableOpen = 1,
  kTableWriteError = 2,
  // Shares its value with kTableWriteError. The two do not meet, since a writer class uses just
  // one of them, but a switch naming both would not compile.
  kTableUnusable = 2,
};

// "ark:name": every entry is the key, a space and the object, back to back.
template <class Holder>
class TableWriterArchiveImpl : public TableWriterImplBase<Holder> {
 public:
  // The base class depends on Holder, so plain name lookup does not find its T here; the name has
  // to be declared again.
  typedef typename Holder::T T;

  bool Open(const std::string& wspecifier) override {
    switch (state_) {
      // Reopening does not clear a write error. The caller has to call Close first, which returns
      // false and so tells of the lost entries.
      case kTableWriteError:
        KALDI_ERR << "TableWriter: opening stream, already open with write "
                     "error.";
        break;
      case kTableOpen:
        if (!Close()) {
          KALDI_ERR << "TableWriter: opening stream, error closing previously "
                       "open stream.";
        }
        break;
      default:
        break;
    }
    ClassifyWspecifier(wspecifier, &archive_wxfilename_, nullptr, &opts_);
    // The last argument asks for no header at the start of the file. In binary mode BasicHolder
    // writes the header after the key, in front of each object.
    if (output_.Open(archive_wxfilename_, opts_.binary, false)) {
      state_ = kTableOpen;
      return true;
    }
    state_ = kTableNotOpen;
    return false;
  }

  // After a failure the archive may end in a key with half an object behind it. Entries have no
  // other separator, so anything appended could not be told apart from the broken one; the error
  // state therefore refuses further writes until Close.
  bool Write(const std::string& key, const T& value) override {
    switch (state_) {
      case kTableWriteError:
        KALDI_WARN << "TableWriter: attempting to write to invalid stream.";
        return false;
      case kTableNotOpen:
        KALDI_ERR << "TableWriter: Write called on invalid stream";
        break;
      default:
        break;
    }
    // A token is non-empty and free of white space. The first space after the key marks where the
    // object starts, so a key such as "utt 1" would be read back as "utt".
    if (!IsToken(key)) KALDI_ERR << "TableWriter: using invalid key " << key;
    output_.Stream() << key << ' ';
    if (!Holder::Write(output_.Stream(), opts_.binary, value)) {
      KALDI_WARN << "TableWriter: write failure to"
                 << PrintableWxfilename(archive_wxfilename_);
      state_ = kTableWriteError;
      return false;
    }
    // With the flush option each entry is pushed out as soon as it is complete, which matters when
    // another process reads the archive while it grows.
    if (opts_.flush) Flush();
    return true;
  }

  void Flush() override {
    if (state_ == kTableOpen || state_ == kTableWriteError) {
      output_.Stream().flush();
    } else {
      KALDI_WARN << "TableWriter: Flush called on not-open writer.";
    }
  }

  bool Close() override {
    if (!IsOpen() || !output_.IsOpen()) {
      KALDI_ERR << "TableWriter: Close called on a stream that was not open."
                << IsOpen() << ", " << output_.IsOpen();
    }
    // The stream is closed before the state is looked at, so it is released after a write error
    // too. The old state is kept aside because the reset to kTableNotOpen would hide that error.
    const bool close_ok = output_.Close();
    const int old_state = state_;
    state_ = kTableNotOpen;
    if (!close_ok) {
      KALDI_WARN << "TableWriter: error closing stream: "
                 << PrintableWxfilename(archive_wxfilename_);
      return false;
    }
    if (old_state == kTableWriteError) {
      KALDI_WARN << "TableWriter: closing writer in error state: "
                 << PrintableWxfilename(archive_wxfilename_);
      return false;
    }
    return true;
  }

  bool IsOpen() const override {
    return state_ == kTableOpen || state_ == kTableWriteError;
  }

  // Closes here rather than in the base destructor, where the members of this class would already
  // be gone. KALDI_ERR inside the try prints its message and throws to the handler below, so a
  // failure is logged but does not leave the destructor.
  ~TableWriterArchiveImpl() override {
    if (!IsOpen()) return;
    try {
      if (!Close()) {
        KALDI_ERR << "At TableWriter destructor: Write failed or stream close "
                     "failed: "
                  << PrintableWxfilename(archive_wxfilename_);
      }
    } catch (const std::exception&) {
      // Printed already; a destructor lets nothing out.
    }
  }

 private:
  Output output_;
  WspecifierOptions opts_;
  std::string archive_wxfilename_;
  int state_ = kTableNotOpen;
};

// "scp:name": each key's object goes to its own file, named by the script
// file; keys missing from it cannot be written.
template <class Holder>
class TableWriterScriptImpl : public TableWriterImplBase<Holder> {
 public:
  typedef typename Holder::T T;

  bool Open(const std::string& wspecifier) override {
    // Unlike the archive writer, this one does not close itself on a second Open.
    if (state_ == kTableOpen) {
      KALDI_ERR << " Opening already open TableWriter: call Close first.";
    }
    ClassifyWspecifier(wspecifier, nullptr, &script_rxfilename_, &opts_);
    script_.clear();  // entries of an earlier, unusable script file
    if (!ReadScriptFile(script_rxfilename_, true, &script_)) {
      state_ = kTableUnusable;
      return false;
    }
    // LookupFilename relies on this order for its binary search. Sorting also puts equal keys side
    // by side, so the loop below finds duplicates by comparing neighbours.
    std::sort(script_.begin(), script_.end());
    // Written as i + 1 < size() because size() - 1 would wrap round to a huge number for an empty
    // script.
    for (size_t i = 0; i + 1 < script_.size(); ++i) {
      if (script_[i].first == script_[i + 1].first) {
        KALDI_WARN << "Script file " << PrintableRxfilename(script_rxfilename_)
                   << " contains duplicate key " << script_[i].first;
        // A key with two file names has no single target, so the whole script is refused. IsOpen
        // is then false and Write throws.
        state_ = kTableUnusable;
        return false;
      }
    }
    state_ = kTableOpen;
    return true;
  }

  // A failure concerns this key's file alone: the state stays kTableOpen, later keys can still be
  // written, and Close does not report the failure again.
  bool Write(const std::string& key, const T& value) override {
    if (!IsOpen()) KALDI_ERR << "TableWriter: Write called on invalid stream";
    if (!IsToken(key)) KALDI_ERR << "TableWriter: using invalid key " << key;
    std::string wxfilename;
    if (!LookupFilename(key, &wxfilename)) {
      KALDI_WARN << "TableWriter: script file "
                 << PrintableRxfilename(script_rxfilename_)
                 << " has no entry for key " << key;
      return false;
    }
    Output output;
    if (!output.Open(wxfilename, opts_.binary, false)) {
      KALDI_WARN << "TableWriter: failed to open stream: "
                 << PrintableWxfilename(wxfilename);
      return false;
    }
    bool ok = Holder::Write(output.Stream(), opts_.binary, value);
    // Close stands first so that it runs even when the write failed. Its result counts because
    // buffered data may reach the file only then.
    ok = output.Close() && ok;
    if (!ok) {
      KALDI_WARN << "TableWriter: failed to write data to "
                 << PrintableWxfilename(wxfilename);
      return false;
    }
    return true;
  }

  // Nothing is pending between calls, as Write closes its file before it returns.
  void Flush() override {}

  bool Close() override {
    if (!IsOpen()) {
      KALDI_ERR << "Close() called on TableWriter that was not open.";
    }
    state_ = kTableNotOpen;
    // Reset together with script_, since the index means nothing for the next script.
    last_found_ = 0;
    script_.clear();
    return true;
  }

  bool IsOpen() const override { return state_ == kTableOpen; }

 private:
  // Keys written in the script's sorted order are found at the entry after
  // the last one found; others by binary search.
  bool LookupFilename(const std::string& key, std::string* wxfilename) {
    // With keys a, b, c, d and last_found_ at 0, a first write of "a" tries index 1, finds "b" and
    // falls back to the search, which gives 0. Then "b" is found at once at index 1. Writing "d"
    // next tries index 2, misses, and the search gives 3; after that, index 4 is past the end and
    // the search is used.
    const size_t next = last_found_ + 1;
    if (next < script_.size() && script_[next].first == key) {
      last_found_ = next;
      *wxfilename = script_[next].second;
      return true;
    }
    const auto it =
        std::lower_bound(script_.begin(), script_.end(), key,
                         [](const std::pair<std::string, std::string>& entry,
                            const std::string& k) { return entry.first < k; });
    // lower_bound gives the first entry not less than key, which may be a different, larger one,
    // so the key has to be compared as well.
    if (it == script_.end() || it->first != key) return false;
    last_found_ = static_cast<size_t>(it - script_.begin());
    *wxfilename = it->second;
    return true;
  }

  WspecifierOptions opts_;
  std::string script_rxfilename_;
  ScriptEntries script_;
  // Index into script_ of the last entry found. It is only a starting guess for LookupFilename; a
  // wrong guess costs a search, not a wrong file name.
  size_t last_found_ = 0;
  int state_ = kTableNotOpen;
};

// "ark,scp:a.ark,a.scp": an archive, and a script line per entry giving the
// byte offset of the object in the archive.
template <class Holder>
class TableWriterBothImpl : public TableWriterImplBase<Holder> {
 public:
  typedef typename Holder::T T;

  bool Open(const std::string& wspecifier) override {
    switch (state_) {
      case kTableWriteError:
        KALDI_ERR << "TableWriter: opening stream, already open with write "
                     "error.";
        break;
      case kTableOpen:
        if (!Close()) {
          KALDI_ERR << "TableWriter: opening stream, error closing previously "
                       "open stream.";
        }
        break;
      default:
        break;
    }
    wspecifier_ = wspecifier;
    ClassifyWspecifier(wspecifier, &archive_wxfilename_, &script_wxfilename_,
                       &opts_);
    // Only a warning: the archive is still written in full, but the offsets in the script lines
    // need a file that can be opened again and positioned.
    if (ClassifyWxfilename(archive_wxfilename_) != kOutputFile) {
      KALDI_WARN << "When writing to both archive and script, the script file "
                    "will generally not be interpreted correctly unless the "
                    "archive is an actual file: wspecifier = "
                 << wspecifier;
    }
    if (!archive_output_.Open(archive_wxfilename_, opts_.binary, false)) {
      state_ = kTableNotOpen;
      return false;
    }
    if (!script_output_.Open(script_wxfilename_, false, false)) {
      // Both outputs are open or neither is: the archive opened just before is given up when the
      // script cannot be opened.
      archive_output_.Close();
      state_ = kTableNotOpen;
      return false;
    }
    state_ = kTableOpen;
    return true;
  }

  bool Write(const std::string& key, const T& value) override {
    switch (state_) {
      case kTableWriteError:
        KALDI_WARN << "TableWriter: writing to non-open TableWriter object.";
        return false;
      case kTableNotOpen:
        KALDI_ERR << "TableWriter: Write called on invalid stream";
        break;
      default:
        break;
    }
    if (!IsToken(key)) KALDI_ERR << "TableWriter: using invalid key " << key;
    std::ostream& archive = archive_output_.Stream();
    std::ostream& script = script_output_.Stream();
    // The key goes out before the position is taken, so the offset points at the object and not at
    // its key. In text mode, "utt1" with the float 0.5 starts an empty archive with 5 bytes of key
    // and space, giving "utt1 a.ark:5". The value, its space and the newline take 5 more, so
    // "utt2" starts at 10 and its object at 15.
    archive << key << ' ';
    // The stream's own answer: -1 on a stream without positions.
    const std::streamoff pos = archive.tellp();
    script << key << ' ' << archive_wxfilename_ << ':' << pos << '\n';
    // The script line is already written by now, so after a failure the script may name an object
    // that is incomplete in the archive.
    if (!Holder::Write(archive, opts_.binary, value)) {
      KALDI_WARN << "TableWriter: write failure to"
                 << PrintableWxfilename(archive_wxfilename_);
      state_ = kTableWriteError;
      return false;
    }
    // A stream's fail state stays set until cleared, so one test here covers the whole line
    // written above.
    if (script.fail()) {
      KALDI_WARN << "TableWriter: write failure to script file detected: "
                 << PrintableWxfilename(script_wxfilename_);
      state_ = kTableWriteError;
      return false;
    }
    if (archive.fail()) {
      KALDI_WARN << "TableWriter: write failure to archive file detected: "
                 << PrintableWxfilename(archive_wxfilename_);
      state_ = kTableWriteError;
      return false;
    }
    if (opts_.flush) Flush();
    return true;
  }

  void Flush() override {
    if (state_ == kTableOpen || state_ == kTableWriteError) {
      // The archive goes first, so that script lines pushed out here point at bytes already pushed
      // out.
      archive_output_.Stream().flush();
      script_output_.Stream().flush();
    } else {
      KALDI_WARN << "TableWriter: Flush called on not-open writer.";
    }
  }

  bool Close() override {
    if (!IsOpen()) {
      KALDI_ERR << "TableWriter: Close called on a stream that was not open.";
    }
    bool close_ok = true;
    if (archive_output_.IsOpen())
      close_ok = archive_output_.Close() && close_ok;
    // The script is closed even when the archive's close failed.
    if (script_output_.IsOpen()) close_ok = script_output_.Close() && close_ok;
    // Combines both closes with any earlier write error, and has to be worked out before state_ is
    // reset.
    const bool ok = close_ok && state_ != kTableWriteError;
    state_ = kTableNotOpen;
    return ok;
  }

  bool IsOpen() const override {
    return state_ == kTableOpen || state_ == kTableWriteError;
  }

  ~TableWriterBothImpl() override {
    if (!IsOpen()) return;
    try {
      if (!Close()) {
        KALDI_ERR << "At TableWriter destructor: Write failed or stream close "
                     "failed: "
                  << wspecifier_;
      }
    } catch (const std::exception&) {
    }
  }

 private:
  Output archive_output_;
  Output script_output_;
  WspecifierOptions opts_;
  std::string archive_wxfilename_;
  std::string script_wxfilename_;
  std::string wspecifier_;
  int state_ = kTableNotOpen;
};

template <class Holder>
TableWriter<Holder>::TableWriter() {}

template <class Holder>
bool TableWriter<Holder>::Open(const std::string& wspecifier) {
  // The old implementation is dropped before the error is raised. Otherwise the destructor would
  // call Close again on a writer that is already closed.
  if (impl_) {
    const bool closed = impl_->Close();
    impl_.reset();
    if (!closed) {
      KALDI_ERR << "TableWriter::Open, failed to close previously open "
                   "writer.";
    }
  }
  // Only the kind is needed here. The implementation parses the same wspecifier again in its own
  // Open to get the names and options.
  switch (ClassifyWspecifier(wspecifier, nullptr, nullptr, nullptr)) {
    case kArchiveWspecifier:
      impl_.reset(new TableWriterArchiveImpl<Holder>());
      break;
    case kScriptWspecifier:
      impl_.reset(new TableWriterScriptImpl<Holder>());
      break;
    case kBothWspecifier:
      impl_.reset(new TableWriterBothImpl<Holder>());
      break;
    case kNoWspecifier:
    default:
      KALDI_WARN << "ClassifyWspecifier: invalid wspecifier " << wspecifier;
      return false;
  }
  // An implementation that failed to open is not kept, so after a false return Write stops in
  // CheckImpl.
  if (!impl_->Open(wspecifier)) {
    impl_.reset();
    return false;
  }
  return true;
}

template <class Holder>
void TableWriter<Holder>::CheckImpl() const {
  if (!impl_) {
    KALDI_ERR << "Trying to use empty TableWriter (perhaps you "
              << "passed the empty string as an argument to a program?)";
  }
}

// Turns the implementation's false into an exception, so callers need not test a result. The
// method can be const because it changes what impl_ points to, not the pointer.
template <class Holder>
void TableWriter<Holder>::Write(const std::string& key, const T& value) const {
  CheckImpl();
  if (!impl_->Write(key, value)) KALDI_ERR << "Error in TableWriter::Write";
}

// Closes explicitly so that a failure is reported at this level; the implementation's own
// destructor then finds itself not open and does nothing.
template <class Holder>
TableWriter<Holder>::~TableWriter() {
  if (!impl_) return;
  try {
    if (!impl_->Close()) {
      KALDI_ERR << "Error closing TableWriter [in destructor].";
    }
  } catch (const std::exception&) {
    // Printed already; a destructor lets nothing out.
  }
  impl_.reset();
}

}  // namespace kaldi

#endif  // ENGINE_UTIL_KALDI_TABLE_INL_H_
