// The remapped embedding table of the noise filter: one vector per UTF-8
// character of the recognizer's vocabulary (and "[UNK]"), kept as a text
// file of lines "<key> v1 v2 ... vD" with D the flag `embedding_dim`.
// remap_embedding writes it from a token vocabulary and its embedding
// matrix; the model reads it once at load time:
//
//   zelvar::EmbeddingTable table;
//   if (!zelvar::load_remapped_embedding(path, &table)) ...  // fatal at load
#ifndef ENGINE_UTIL_REMAPPED_EMBEDDING_H_
#define ENGINE_UTIL_REMAPPED_EMBEDDING_H_

#include <string>
#include <unordered_map>
#include <vector>

namespace zelvar {

typedef std::unordered_map<std::string, std::vector<float>> EmbeddingTable;

// Appends, for each line, its first `embedding_dim` values to the vector of
// its key (a key on several lines gets every line's values in order; values
// beyond `embedding_dim` are dropped; with `embedding_dim` 0 or below
// nothing is added). False after an ERROR when the file cannot be read, or
// when a line holds fewer than `embedding_dim` values or a value that is not
// a number; the ERROR names the file and the line.
bool load_remapped_embedding(const std::string& path, EmbeddingTable* table);

// Writes the table for the characters of the word symbol table (encoded
// form with the flag `binary_symbol`, else text form): every character of a
// symbol that is itself a vocabulary token gets the matrix row of its own
// token, or row 0 when the character is no token; "[UNK]" always gets its
// row. Symbols that are empty, start with "#", "$" or "<", or are no token
// contribute nothing. Vocabulary lines are "<token> <id>" (a lone id is the
// space token); matrix line r holds row r. Unreadable symbol tables and
// vocabularies, and ids or values that do not fit the matrix, end the
// process with a FATAL naming the file.
void remap_embedding(const std::string& symbol_table_path,
                     const std::string& vocabulary_path,
                     const std::string& matrix_path,
                     const std::string& output_path);

}  // namespace zelvar

#endif  // ENGINE_UTIL_REMAPPED_EMBEDDING_H_
