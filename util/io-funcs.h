// Token streams: the encoding of every model file of the toolkit code as a
// sequence of tokens, basic values and integer vectors, in binary or text
// mode, with the binary header 0x00 'B' that tells the modes apart.
//
//   WriteToken(os, binary, "<Dim>");  WriteBasicType(os, binary, dim);
//   ExpectToken(is, binary, "<Dim>"); ReadBasicType(is, binary, &dim);
//
// Readers raise the toolkit error (they throw, with the text of the failure)
// at the first item that does not fit, so a caller that gets control back
// holds a valid value, and a model file cut short fails the load of its
// model rather than ending the process. An invalid token
// given to a writer or to ExpectToken raises the toolkit error (throws); a
// failed stream after writing an integer, an integer vector or a token throws
// std::runtime_error with a fixed text.
#ifndef UTIL_IO_FUNCS_H_
#define UTIL_IO_FUNCS_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace kaldi {

// Writes a bool ("T"/"F"), an integer (size byte + little-endian bytes in
// binary, decimal in text) or a float/double; text items end in one space.
template <class T>
void WriteBasicType(std::ostream& os, bool binary, T t);

// Reads what WriteBasicType wrote. `t` must not be null.
template <class T>
void ReadBasicType(std::istream& is, bool binary, T* t);

template <>
void WriteBasicType<bool>(std::ostream& os, bool binary, bool b);
template <>
void ReadBasicType<bool>(std::istream& is, bool binary, bool* b);
template <>
void WriteBasicType<float>(std::ostream& os, bool binary, float f);
template <>
void WriteBasicType<double>(std::ostream& os, bool binary, double f);
template <>
void ReadBasicType<float>(std::istream& is, bool binary, float* f);
template <>
void ReadBasicType<double>(std::istream& is, bool binary, double* f);

// Binary: size byte, signed 32-bit count, the elements as one block.
// Text: "[ 1 2 3 ]" and a newline.
template <class T>
void WriteIntegerVector(std::ostream& os, bool binary, const std::vector<T>& v);

// Replaces *v with a vector written by WriteIntegerVector.
template <class T>
void ReadIntegerVector(std::istream& is, bool binary, std::vector<T>* v);

// Raises the toolkit error unless `token` is non-empty and free of white space.
void CheckToken(const char* token);

// Writes the token and one space (both modes).
void WriteToken(std::ostream& os, bool binary, const char* token);
void WriteToken(std::ostream& os, bool binary, const std::string& token);

// Reads one token and the white-space character after it.
void ReadToken(std::istream& is, bool binary, std::string* token);

// Reads one token and the character after it; ends the process unless the
// token equals `token`.
void ExpectToken(std::istream& is, bool binary, const char* token);
void ExpectToken(std::istream& is, bool binary, const std::string& token);

// The next character (0-255, or -1 at end of input), not consumed; text
// mode skips white space first.
int Peek(std::istream& is, bool binary);

// Like Peek, but when the next character is '<' returns the one after it
// (both left unread): the first letter of a marker such as "<Dim>".
int PeekToken(std::istream& is, bool binary);

// Reads the next token into *token and seeks back, leaving the stream where
// it was. The stream must be seekable.
void PeekFullToken(std::istream& is, bool binary, std::string* token);

// Writes the binary header in binary mode; raises the precision to 7.
void InitOutputStream(std::ostream& os, bool binary);

// Consumes a binary header if there is one and sets *binary. False for a
// 0x00 not followed by 'B'.
bool InitInputStream(std::istream& is, bool* binary);

}  // namespace kaldi

#include "util/io-funcs-inl.h"

#endif  // UTIL_IO_FUNCS_H_
