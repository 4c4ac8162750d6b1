// The scrambler of the dictionary, pronunciation-cache and POI pattern files:
// a fixed, keyless byte mapping so that these files are not plain text on
// disk. It is no protection. Each byte is multiplied by a fixed odd factor
// modulo 256; unscrambling multiplies by its inverse.
//
//   File::WriteStringToFile(zelvar::Encrypt(text), path, false);
//   std::string text = zelvar::Decrypt(scrambled);   // then split into lines
#ifndef UTIL_ENCODE_SCRAMBLER_H_
#define UTIL_ENCODE_SCRAMBLER_H_

#include <string>

namespace zelvar {

// Returns the scrambled bytes: same length, byte i from input byte i alone.
std::string Encrypt(const std::string& text);
// Undoes Encrypt (and Encrypt undoes it).
std::string Decrypt(const std::string& data);

}  // namespace zelvar

#endif  // UTIL_ENCODE_SCRAMBLER_H_
