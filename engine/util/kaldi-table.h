// Tables: objects addressed by string keys, stored as one archive ("key
// object" entries back to back), as one file per key named by a script file
// ("key filename" lines), or as an archive plus a script file pointing into it
// by byte offset ("key archive.ark:offset").
//
// A wspecifier says where and how a writer writes:
//   "ark:out.ark"            archive, binary
//   "ark,t:-"                archive, text, on standard output
//   "scp:files.scp"          one file per key, as listed in files.scp
//   "ark,scp,f:a.ark,a.scp"  archive and script, flushed after every entry
//
//   TableWriter<BasicHolder<float> > writer;
//   if (writer.Open("ark,t:conf.txt")) writer.Write("utt1", 0.93f);
#ifndef ENGINE_UTIL_KALDI_TABLE_H_
#define ENGINE_UTIL_KALDI_TABLE_H_

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/util/kaldi-holder-inl.h"

namespace kaldi {

enum WspecifierType {
  kNoWspecifier = 0,
  kArchiveWspecifier = 1,
  kScriptWspecifier = 2,
  kBothWspecifier = 3,
};

enum RspecifierType {
  kNoRspecifier = 0,
  kArchiveRspecifier = 1,
  kScriptRspecifier = 2,
};

struct WspecifierOptions {
  bool binary = true;  // "b" / "t"
  bool flush = false;  // "f" / "nf": flush after every entry
};

struct RspecifierOptions {
  bool once = false;           // "o" / "no"
  bool sorted = false;         // "s" / "ns"
  bool called_sorted = false;  // "cs" / "ncs"
  bool permissive = false;     // "p" / "np"
};

// Kind of a wspecifier and, for each output given (may be null), its archive
// name, script name and the options its letters set.
WspecifierType ClassifyWspecifier(const std::string& wspecifier,
                                  std::string* archive_wxfilename,
                                  std::string* script_wxfilename,
                                  WspecifierOptions* opts);

// Kind of an rspecifier, its name and the options its letters set.
RspecifierType ClassifyRspecifier(const std::string& rspecifier,
                                  std::string* rxfilename,
                                  RspecifierOptions* opts);

typedef std::vector<std::pair<std::string, std::string> > ScriptEntries;

// Appends the (key, name) lines of a script file to *script_out. False at
// the first empty or invalid line (with a warning when `warn`); entries of
// earlier lines stay appended.
bool ReadScriptFile(std::istream& is, bool warn, ScriptEntries* script_out);
bool ReadScriptFile(const std::string& rxfilename, bool warn,
                    ScriptEntries* script_out);

// Writes "key name" lines. False (with a warning) for an invalid key or name
// or a failed stream.
bool WriteScriptFile(std::ostream& os, const ScriptEntries& script);
// The same to a named output; failures raise the toolkit error.
bool WriteScriptFile(const std::string& wxfilename,
                     const ScriptEntries& script);

template <class Holder>
class TableWriterImplBase;

// Writes (key, object) entries to the table a wspecifier names. An empty
// writer (never opened, or whose Open failed) raises the toolkit error on
// Write; every failed Write raises it too.
template <class Holder>
class TableWriter {
 public:
  typedef typename Holder::T T;

  TableWriter();
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // Closes what is open (printing, never throwing, when that fails).
  ~TableWriter();

  // Closes the previous table, then opens the one `wspecifier` names. False
  // (with a warning) for an invalid wspecifier or an output that cannot be
  // opened; the writer is then empty.
  bool Open(const std::string& wspecifier);

  void Write(const std::string& key, const T& value) const;

  // Raises the toolkit error when the writer is empty.
  void CheckImpl() const;

 private:
  std::unique_ptr<TableWriterImplBase<Holder> > impl_;
};

}  // namespace kaldi

#include "engine/util/kaldi-table-inl.h"

#endif  // ENGINE_UTIL_KALDI_TABLE_H_
