/*
 * Takes blanks out of query text where they do not part two words and, in the other direction,
 * puts blanks around runs of letters. The constructor fills three tables, indexed by byte value,
 * for letters, blanks and digits. DelBlankInQuery first settles the blanks of the whole text, then
 * hands it to DelBlankInContextTag, which drops blanks beside the context marks. The caller's
 * string is replaced with the result.
 */
#include "engine/post_processor/blank_processor.h"

namespace zelvar {

namespace {

const char kOpenMark[] = "<context>";     // 9 bytes
const char kCloseMark[] = "</context>";   // 10 bytes

}  // namespace

BlankProcessor::BlankProcessor() {
  for (int b = 0; b < 256; ++b) {
    // Bytes from 128 up are in none of the tables, so multibyte characters count as neither
    // letters, blanks nor digits.
    letters_[b] = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                  b == '%' || b == '\'' || b == '-' || b == '<' || b == '>';
    blanks_[b] = (b >= 9 && b <= 13) || b == ' ';
    digits_[b] = b >= '0' && b <= '9';
  }
}

void BlankProcessor::DelBlankInQuery(std::string* text) const {
  const std::string& in = *text;
  const size_t n = in.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    if (!IsLegalWhiteSpace(in[i])) {
      out += in[i++];
      continue;
    }
    // A blank at the start, after a byte that is not a word character, or
    // at the end goes; the rest of its run meets this test in turn.
    if (i == 0 || !IsWordChar(in[i - 1]) || i == n - 1) {
      ++i;
      continue;
    }
    // A run between two word characters shrinks to one space; before any other byte it vanishes.
    size_t j = i;
    while (j < n && IsLegalWhiteSpace(in[j])) ++j;
    if (j < n && IsWordChar(in[j])) out += ' ';
    i = j;
  }
  text->swap(out);
  DelBlankInContextTag(text);
}

void BlankProcessor::DelBlankInContextTag(std::string* text) const {
  std::string& s = *text;
  const size_t open_len = sizeof(kOpenMark) - 1;
  size_t pos = 0;
  for (;;) {
    const size_t p = s.find(kOpenMark, pos);
    if (p == std::string::npos) break;
    pos = p + open_len;
    const size_t after = p + open_len;
    if (after < s.size() && IsLegalWhiteSpace(s[after])) s.erase(after, 1);
    if (p >= 2 && IsLegalWhiteSpace(s[p - 1])) {
      // Tested after the erase above, so s[after] is the byte that now follows the mark. Reading
      // s[p - 2] needs p >= 2.
      const bool keep =
          after < s.size() && IsWordChar(s[after]) && IsWordChar(s[p - 2]);
      if (!keep) {
        s.erase(p - 1, 1);
        // The erase moved the mark one byte to the left.
        pos = p + open_len - 1;
      }
    }
  }

  const size_t close_len = sizeof(kCloseMark) - 1;
  pos = 0;
  for (;;) {
    const size_t p = s.find(kCloseMark, pos);
    if (p == std::string::npos) break;
    size_t a = p + close_len;
    if (p > 0 && IsLegalWhiteSpace(s[p - 1])) {
      s.erase(p - 1, 1);
      a = p + close_len - 1;  // the mark now starts at p - 1
    }
    const size_t b = a + 1;
    if (b < s.size() && IsLegalWhiteSpace(s[a])) {
      const bool keep = IsWordChar(s[b]) && p > 0 && IsWordChar(s[p - 1]);
      if (!keep) s.erase(a, 1);
    }
    if (a >= s.size()) break;
    pos = a;
  }
}

void BlankProcessor::AddBlankInQueryforItn(std::string* text) const {
  const std::string& in = *text;
  const size_t n = in.size();
  std::string out = " ";
  for (size_t k = 0; k < n; ++k) {
    const char c = in[k];
    if (!IsLegalEnglishChar(c)) {
      out += c;
      continue;
    }
    // A letter stays joined to a digit before it, but a digit after a letter is parted: "12ab"
    // gives " 12ab ", "ab12" gives " ab 12 ".
    const bool joins = k == 0 || IsLegalEnglishChar(in[k - 1]) ||
                       IsLegalArabicNumber(in[k - 1]);
    if (!joins) out += ' ';
    out += c;
    if (k + 1 < n && !IsLegalEnglishChar(in[k + 1]) &&
        !IsLegalWhiteSpace(in[k + 1])) {
      out += ' ';
    }
  }
  out += ' ';
  text->swap(out);
}

}  // namespace zelvar
