// UTF-8 primitives in the style of a rune library: decode one character into
// a code point ("rune"), encode one, measure and search, convert whole strings
// to arrays of runes and back, split a string into characters, test for CJK
// ideographs. Only the one- to four-byte shortest forms decode; every
// undecodable position yields the error rune U+FFFD (and one ERROR line).
//
// Text handed to the decoding functions must be followed by a NUL byte (as
// the data of a std::string is): the decoder looks at up to four bytes.
#ifndef UTIL_UTF8_RUNE_H_
#define UTIL_UTF8_RUNE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace util {

typedef int32_t Rune;

enum : Rune { kRuneError = 0xFFFD };

// Decodes the character at text into *rune; returns the bytes consumed
// (1 for an undecodable byte, with *rune = U+FFFD).
int32_t chartorune(Rune* rune, const char* text);
// Encodes *rune into buffer (at least 4 bytes, no NUL written); returns the
// byte count. Values above U+10FFFF and negative ones give U+FFFD's bytes.
int32_t runetochar(char* buffer, const Rune* rune);
// The byte count runetochar writes for rune.
int32_t runelen(Rune rune);
// Whether the first n bytes hold a complete sequence, judged by its lead.
bool fullrune(const char* text, int32_t n);
// Characters before the terminating NUL (an undecodable byte counts as one).
int32_t utflen(const char* text);
// The first position in text where rune starts, or null.
const char* utfrune(const char* text, Rune rune);

// U+3400-4DBF, U+4E00-9FFF, U+F900-FAFF, U+20000-2A6DF, U+2F800-2FA1F.
bool IsCJK(Rune rune);

// Replaces *out with the encoding of the runes; false (out untouched) for an
// empty range.
bool UnicodeToUtf8(std::vector<Rune>::const_iterator first,
                   std::vector<Rune>::const_iterator last, std::string* out);
bool UnicodeToUtf8(const std::vector<Rune>& runes, std::string* out);

// Decoder steps needed to pass length bytes; 0 for a null text.
int32_t UnicodeLength(const char* text, int32_t length);

// The rune of the first character; 0 for an empty string.
Rune WordToRune(const std::string& word);
std::string RuneToWord(Rune rune);

// Replaces *out with the runes of the text; false at the first U+FFFD
// (undecodable or literal), keeping the runes before it.
bool Utf8ToUnicode(const char* text, int32_t length, std::vector<Rune>* out);
bool Utf8ToUnicode(const std::string& text, std::vector<Rune>* out);

// Replaces *out with the characters of text, each as its own bytes; false at
// the first undecodable character, keeping the characters before it.
bool SplitUtf8String(const std::string& text, std::vector<std::string>* out);

}  // namespace util

#endif  // UTIL_UTF8_RUNE_H_
