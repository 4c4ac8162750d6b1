/*
 * Implements the parts of the token stream that are not integer templates: bools, reals, tokens,
 * lookahead and the mode header. InitOutputStream and InitInputStream belong at the start of a
 * stream, and the mode found there has to be passed to every later call, because items do not
 * repeat it. Readers work forward with one character of lookahead; only PeekFullToken seeks. A
 * reader that meets something unfit raises the toolkit error.
 */
#include "util/io-funcs.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "base/log_lite.h"
#include "util/kaldi-error.h"

namespace kaldi {

// A bool has no size byte: the letter alone is the binary form. A failed stream ends the process
// here, where the integer and token writers throw.
template <>
void WriteBasicType<bool>(std::ostream& os, bool binary, bool b) {
  os << (b ? "T" : "F");
  if (!binary) os << " ";
  if (os.fail()) LOG("FATAL") << "Write failure in WriteBasicType<bool>";
}

template <>
void ReadBasicType<bool>(std::istream& is, bool binary, bool* b) {
  CHECK(b != nullptr);
  if (!binary) is >> std::ws;
  // Peeking leaves an unfit character unread, so the position in the error is that of the
  // character.
  const int c = is.peek();
  if (c == 'T') {
    *b = true;
    is.get();
  } else if (c == 'F') {
    *b = false;
    is.get();
  } else {
    KALDI_ERR << "Read failure in ReadBasicType<bool>, file position is "
              << is.tellg() << ", next char is " << c;
  }
}

namespace {

template <class F>
void WriteReal(std::ostream& os, bool binary, F f) {
  if (binary) {
    // The size byte is positive, so a float starts with 4 just as an int32_t does; the byte alone
    // cannot tell them apart.
    os.put(static_cast<char>(sizeof(f)));
    os.write(reinterpret_cast<const char*>(&f), sizeof(f));
  } else {
    // The number of digits follows the stream's precision, which InitOutputStream raises to at
    // least 7.
    os << f << " ";
  }
}

// Reads a float or a double; in binary mode the other width is accepted and
// converted.
template <class F, class Other>
void ReadReal(std::istream& is, bool binary, F* f) {
  CHECK(f != nullptr);
  if (binary) {
    // Taken before the peek, because a peek at the end of input would make a later position query
    // fail.
    const auto pos = is.tellg();
    const int c = is.peek();
    if (c == static_cast<int>(sizeof(F))) {
      is.get();
      is.read(reinterpret_cast<char*>(f), sizeof(*f));
    } else if (c == static_cast<int>(sizeof(Other))) {
      Other other;
      // The size byte was only peeked at, so this call reads it again and finds its own width. The
      // nesting therefore ends after one level.
      ReadBasicType(is, binary, &other);
      *f = static_cast<F>(other);
    } else {
      KALDI_ERR << "ReadBasicType: expected float, saw " << c
                << ", at file position " << pos;
    }
  } else {
    is >> *f;
  }
  if (is.fail()) {
    KALDI_ERR << "ReadBasicType: failed to read, at file position "
              << is.tellg();
  }
}

// End of input does not count as a space, so ReadToken rejects a token with nothing after it.
bool IsSpaceChar(int c) { return c != -1 && std::isspace(c); }

}  // namespace

template <>
void WriteBasicType<float>(std::ostream& os, bool binary, float f) {
  WriteReal(os, binary, f);
}

template <>
void WriteBasicType<double>(std::ostream& os, bool binary, double f) {
  WriteReal(os, binary, f);
}

template <>
void ReadBasicType<float>(std::istream& is, bool binary, float* f) {
  ReadReal<float, double>(is, binary, f);
}

template <>
void ReadBasicType<double>(std::istream& is, bool binary, double* f) {
  ReadReal<double, float>(is, binary, f);
}

// Readers split at white space, so a token containing some would come back as two, and an empty
// one could not be found at all.
void CheckToken(const char* token) {
  CHECK(token != nullptr);
  if (*token == '\0') KALDI_ERR << "Token is empty (not a valid token)";
  for (const char* p = token; *p != '\0'; ++p) {
    // The cast is needed because isspace is undefined for the negative values a plain char can
    // hold.
    if (std::isspace(static_cast<unsigned char>(*p))) {
      KALDI_ERR << "Token is not a valid token (contains space): '" << token
                << "'";
    }
  }
}

void WriteToken(std::ostream& os, bool binary, const char* token) {
  // Checking first means that a bad token leaves the stream untouched.
  CheckToken(token);
  os << token << " ";
  if (os.fail()) throw std::runtime_error("Write failure in WriteToken.");
}

void WriteToken(std::ostream& os, bool binary, const std::string& token) {
  WriteToken(os, binary, token.c_str());
}

void ReadToken(std::istream& is, bool binary, std::string* token) {
  CHECK(token != nullptr);
  if (!binary) is >> std::ws;
  is >> *token;
  if (is.fail()) {
    KALDI_ERR << "ReadToken, failed to read token at file position "
              << is.tellg();
  }
  const int c = is.peek();
  if (!IsSpaceChar(c)) {
    // At end of input there is no character to show.
    const std::string saw =
        c == -1 ? "end of input" : std::string(1, static_cast<char>(c));
    KALDI_ERR << "ReadToken, expected space after token, saw instead " << saw
              << ", at file position " << is.tellg();
  }
  // Exactly one separator is taken. In binary mode the next byte may be data that happens to equal
  // a white-space code, such as a 0x0A, and must not be skipped.
  is.get();
}

void ExpectToken(std::istream& is, bool binary, const char* token) {
  // Remembered up front, since a failed stream no longer reports its position.
  const std::streamoff start = is.tellg();
  CheckToken(token);
  if (!binary) is >> std::ws;
  std::string got;
  is >> got;
  // At the end of input this sets the fail state, so even a matching token is rejected when
  // nothing follows it.
  is.get();  // the separator after the token, whatever it is
  if (is.fail()) {
    KALDI_ERR << "Failed to read token [started at file position " << start
              << "], expected " << token;
  }
  if (got != token) {
    KALDI_ERR << "Expected token \"" << token << "\", got instead \"" << got
              << "\".";
  }
}

void ExpectToken(std::istream& is, bool binary, const std::string& token) {
  ExpectToken(is, binary, token.c_str());
}

int Peek(std::istream& is, bool binary) {
  if (!binary) is >> std::ws;
  return is.peek();
}

int PeekToken(std::istream& is, bool binary) {
  if (!binary) is >> std::ws;
  const int first = is.peek();
  if (first != '<') return first;
  is.get();
  const int next = is.peek();
  // The character after '<' was only peeked at, so a single step back restores both.
  is.unget();
  if (is.fail()) LOG("WARNING") << "Error ungetting '<' in PeekToken";
  return next;
}

void PeekFullToken(std::istream& is, bool binary, std::string* token) {
  CHECK(token != nullptr);
  const std::streampos start = is.tellg();
  if (!binary) is >> std::ws;
  is >> *token;
  is.get();
  if (is.fail()) {
    KALDI_ERR << "Failed to peek token [started at file position "
              << static_cast<std::streamoff>(start) << "] ";
  }
  // Goes back to before any skipped white space, so that is unread again as well.
  is.seekg(start);
}

void InitOutputStream(std::ostream& os, bool binary) {
  if (binary) {
    // The zero byte cannot begin a token or a number in text, which lets the reader recognize the
    // mode from it.
    os.put('\0');
    os.put('B');
  }
  if (os.precision() < 7) os.precision(7);
}

bool InitInputStream(std::istream& is, bool* binary) {
  CHECK(binary != nullptr);
  // An empty stream peeks as -1 and so counts as text.
  if (is.peek() == '\0') {
    is.get();
    // On this failure the zero byte is already consumed and *binary has not been set.
    if (is.peek() != 'B') return false;
    is.get();
    *binary = true;
    return true;
  }
  *binary = false;
  return true;
}

}  // namespace kaldi
