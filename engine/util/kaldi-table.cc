/*
 * Parses the specifier strings that say where a table lives, and reads and writes the script files
 * that map keys to file names. Both classifiers split the string at its first colon, go through
 * the option fields on the left and hand back the right side as names; any unknown field makes the
 * whole specifier invalid. TableWriter::Open uses the result to choose an implementation, which
 * then classifies the string again for its names and options. Script files hold one entry to a
 * line, and a single malformed line fails the whole read.
 */
#include "engine/util/kaldi-table.h"

#include <cctype>

#include "util/kaldi-error.h"
#include "util/kaldi-io.h"
#include "util/text-utils.h"

namespace kaldi {

namespace {

// Splits a specifier into its option fields (before the first ':') and the
// rest. False when there is no ':' or the specifier ends in white space.
bool SplitSpecifier(const std::string& specifier,
                    std::vector<std::string>* fields, std::string* rest) {
  // Only the first colon counts, so names may contain others: "ark,t:a:b" gives the fields "ark"
  // and "t" and the rest "a:b".
  const size_t colon = specifier.find(':');
  if (colon == std::string::npos) return false;
  // A colon was found, so the string is not empty and back() is valid. The cast is needed because
  // isspace is undefined for negative char values.
  if (std::isspace(static_cast<unsigned char>(specifier.back()))) return false;
  // The false keeps empty fields, so "ark,,t:x" yields an empty one, which the classifiers reject
  // as unknown.
  SplitStringToVector(specifier.substr(0, colon), ", ", false, fields);
  *rest = specifier.substr(colon + 1);
  return true;
}

}  // namespace

// Any output pointer may be null. The names are cleared first and stay empty when the result is
// kNoWspecifier, but options are set as their fields are met, so opts may have changed even then.
// Options not named keep the value they came with; of two opposite ones the later wins.
WspecifierType ClassifyWspecifier(const std::string& wspecifier,
                                  std::string* archive_wxfilename,
                                  std::string* script_wxfilename,
                                  WspecifierOptions* opts) {
  if (archive_wxfilename != nullptr) archive_wxfilename->clear();
  if (script_wxfilename != nullptr) script_wxfilename->clear();
  std::vector<std::string> fields;
  std::string rest;
  if (!SplitSpecifier(wspecifier, &fields, &rest)) return kNoWspecifier;

  WspecifierType kind = kNoWspecifier;
  for (const std::string& field : fields) {
    if (field == "b") {
      if (opts != nullptr) opts->binary = true;
    } else if (field == "t") {
      if (opts != nullptr) opts->binary = false;
    } else if (field == "f") {
      if (opts != nullptr) opts->flush = true;
    } else if (field == "nf") {
      if (opts != nullptr) opts->flush = false;
    } else if (field == "ark") {
      // "ark" has to come before "scp" and may appear once: "scp,ark:..." is refused here,
      // matching the fixed order of the two names after the colon.
      if (kind != kNoWspecifier) return kNoWspecifier;
      kind = kArchiveWspecifier;
    } else if (field == "scp") {
      if (kind == kNoWspecifier) {
        kind = kScriptWspecifier;
      } else if (kind == kArchiveWspecifier) {
        kind = kBothWspecifier;
      } else {
        return kNoWspecifier;
      }
    } else {
      return kNoWspecifier;
    }
  }

  switch (kind) {
    case kArchiveWspecifier:
      if (archive_wxfilename != nullptr) *archive_wxfilename = rest;
      break;
    case kScriptWspecifier:
      if (script_wxfilename != nullptr) *script_wxfilename = rest;
      break;
    case kBothWspecifier: {
      // The first comma divides the names, so the archive name cannot contain one while the script
      // name can: "a.ark,b,c" gives "a.ark" and "b,c".
      const size_t comma = rest.find(',');
      if (comma == std::string::npos) return kNoWspecifier;
      if (archive_wxfilename != nullptr) {
        *archive_wxfilename = rest.substr(0, comma);
      }
      if (script_wxfilename != nullptr) {
        *script_wxfilename = rest.substr(comma + 1);
      }
      break;
    }
    case kNoWspecifier:
      break;
  }
  return kind;
}

RspecifierType ClassifyRspecifier(const std::string& rspecifier,
                                  std::string* rxfilename,
                                  RspecifierOptions* opts) {
  if (rxfilename != nullptr) rxfilename->clear();
  std::vector<std::string> fields;
  std::string rest;
  if (!SplitSpecifier(rspecifier, &fields, &rest)) return kNoRspecifier;

  // The letters of the reading options, each with its field.
  struct OptionLetter {
    const char* set;
    const char* clear;
    bool RspecifierOptions::*field;
  };
  // A table of member pointers lets one loop serve every option pair; a new option needs only a
  // new row here and its field.
  static const OptionLetter kLetters[] = {
      {"o", "no", &RspecifierOptions::once},
      {"s", "ns", &RspecifierOptions::sorted},
      {"cs", "ncs", &RspecifierOptions::called_sorted},
      {"p", "np", &RspecifierOptions::permissive},
  };

  RspecifierType kind = kNoRspecifier;
  for (const std::string& field : fields) {
    if (field == "b" || field == "t") continue;  // the mode is in the data
    if (field == "ark" || field == "scp") {
      // Reading takes one source, so "ark,scp" is invalid here although it is valid for writing.
      if (kind != kNoRspecifier) return kNoRspecifier;
      kind = field == "ark" ? kArchiveRspecifier : kScriptRspecifier;
      continue;
    }
    bool known = false;
    for (const OptionLetter& letter : kLetters) {
      if (field == letter.set || field == letter.clear) {
        // True for the first spelling and false for the second: "s" sets sorted to true, "ns" to
        // false.
        if (opts != nullptr) opts->*letter.field = field == letter.set;
        known = true;
        break;
      }
    }
    if (!known) return kNoRspecifier;
  }
  if (kind != kNoRspecifier && rxfilename != nullptr) *rxfilename = rest;
  return kind;
}

// Appends to script_out without clearing it, and leaves the entries before a bad line in place on
// failure. Callers that reuse a vector have to clear it first, as TableWriterScriptImpl::Open
// does.
bool ReadScriptFile(std::istream& is, bool warn, ScriptEntries* script_out) {
  std::string line;
  int line_number = 0;
  while (std::getline(is, line)) {
    ++line_number;
    if (line.empty()) {
      if (warn) {
        KALDI_WARN << "Empty " << line_number << "'th line in script file";
      }
      return false;
    }
    std::string key, rest;
    // Only the first space divides the line, so the name may contain spaces: "utt1 cat a.wav |"
    // gives "utt1" and "cat a.wav |". A line with a key alone leaves rest empty and is refused.
    SplitStringOnFirstSpace(line, &key, &rest);
    if (key.empty() || rest.empty()) {
      if (warn) {
        KALDI_WARN << "Invalid " << line_number << "'th line in script file:\""
                   << line << "\"";
      }
      return false;
    }
    script_out->emplace_back(key, rest);
  }
  return true;
}

bool ReadScriptFile(const std::string& rxfilename, bool warn,
                    ScriptEntries* script_out) {
  bool is_binary = false;
  Input input;
  if (!input.OpenInternal(rxfilename, true, &is_binary)) {
    if (warn) {
      KALDI_WARN << "Error opening script file: "
                 << PrintableRxfilename(rxfilename);
    }
    return false;
  }
  // Checked before parsing, because binary data has no meaningful lines to report on.
  if (is_binary) {
    if (warn) {
      KALDI_WARN << "Error: script file appears to be binary: "
                 << PrintableRxfilename(rxfilename);
    }
    return false;
  }
  const bool ok = ReadScriptFile(input.Stream(), warn, script_out);
  if (warn && !ok) {
    // The stream version knows only line numbers, so the file name is added here.
    KALDI_WARN << "[script file was: " << PrintableRxfilename(rxfilename)
               << "]";
  }
  return ok;
}

// Stops at the first entry it refuses; lines before it have already gone to the stream.
bool WriteScriptFile(std::ostream& os, const ScriptEntries& script) {
  if (os.fail()) {
    KALDI_WARN << "WriteScriptFile: attempting to write to invalid stream.\n";
    return false;
  }
  for (const auto& entry : script) {
    const std::string& key = entry.first;
    const std::string& name = entry.second;
    if (!IsToken(key)) {
      KALDI_WARN << "WriteScriptFile: using invalid token \"" << key << "\"";
      return false;
    }
    const bool edge_space =
        !name.empty() &&
        (std::isspace(static_cast<unsigned char>(name.front())) ||
         std::isspace(static_cast<unsigned char>(name.back())));
    // A newline would break the entry into two lines, and white space at either end of the name
    // would not survive being read back.
    if (name.find('\n') != std::string::npos || edge_space) {
      KALDI_WARN << "WriteScriptFile: attempting to write invalid line \""
                 << name << "\"";
      return false;
    }
    os << key << ' ' << name << '\n';
  }
  // One test after the loop is enough, since a failed stream stays failed.
  if (os.fail()) {
    KALDI_WARN << "WriteScriptFile: stream in error state.\n";
    return false;
  }
  return true;
}

// Raises KALDI_ERR on failure instead of returning false as the stream version does, so a caller
// that gets a result gets true.
bool WriteScriptFile(const std::string& wxfilename,
                     const ScriptEntries& script) {
  Output output;
  if (!output.Open(wxfilename, false, false)) {
    KALDI_ERR << "Error opening output stream for script file: "
              << PrintableWxfilename(wxfilename);
  }
  // A failed close means lines were lost: reported like a failed write.
  if (!WriteScriptFile(output.Stream(), script) || !output.Close()) {
    KALDI_ERR << "Error writing script file to stream "
              << PrintableWxfilename(wxfilename);
  }
  return true;
}

}  // namespace kaldi
