// Byte-string helpers used across the library: printf-style formatting,
// range-checked integer parsing, splitting, CSV tokenizing, joining, octal
// escaping and case-insensitive hashing. None keeps state; all are safe to
// call from any thread. None knows about character encodings.

#ifndef OPEN_UTIL_BASE_STRING_UTIL_H_
#define OPEN_UTIL_BASE_STRING_UTIL_H_

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

namespace talvenor {

// Returns the text formatted as printf would.
std::string StringPrintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Appends the formatted text to *output. Texts under 128 bytes are formatted
// once, straight into the string's storage. That storage is grown (and may
// move) before the arguments are read, so no argument may point into
// *output (not output->c_str(), nor a pointer into its bytes): format such
// text with the returning form and append the result.
void StringPrintf(std::string* output, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Formats into buf as vsnprintf does (at most `size` bytes including the
// terminator) and returns the length the full text needs.
int VSNPrintfInternal(char* buf, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Parses the whole NUL-terminated `str` as an integer of type T in `base`
// (as strtol: 0 recognises the 0x and 0 prefixes). Leading white space and a
// sign are accepted; at least one digit must be consumed and nothing may
// follow the number. The parsed value is stored in *val even when the
// result is false, except that a narrower type whose 64-bit parse failed
// leaves *val untouched. Narrow types store the truncated value and fail
// when it differs from the 64-bit one. Defined for unsigned long, unsigned
// int, unsigned short, long, int and short. `val` must not be null.
template <typename T>
bool ToInteger(const char* str, T* val, int base = 10);

// Pieces of `to_split` between any of the characters of `delimiters`;
// n delimiters always give n + 1 pieces before the options apply. With
// `trim_spaces` each piece loses surrounding white space; then with
// `exclude_empty_string` empty pieces are dropped.
std::vector<std::string> Split(const std::string& to_split,
                               const std::string& delimiters,
                               bool trim_spaces = false,
                               bool exclude_empty_string = false);

// Fields of one comma-separated line: double quotes group text (commas
// included) and are removed, backslash escapes are resolved. An empty text
// gives no field. A malformed line (an unknown or cut-off escape) gives no
// fields and, when `ok` is given, *ok = false. Options as for Split.
std::vector<std::string> TokenizeCSVString(const std::string& to_tokenize,
                                           bool trim_spaces = false,
                                           bool exclude_empty_string = false,
                                           bool* ok = nullptr);

// Elements joined by `delimiter`; the delimiter is only placed after a
// non-empty prefix, so leading empty elements leave no delimiter behind.
std::string Join(const std::vector<std::string>& elem_vec,
                 const std::string& delimiter);

// True when `str` begins with `prefix`.
bool HasPrefix(const std::string& str, const std::string& prefix);

// True when `str` ends with `suffix`.
bool HasSuffix(const std::string& str, const std::string& suffix);

// True when `part` occurs in `str`.
bool Contains(const std::string& str, const std::string& part);

// `str` between double quotes, nothing inside escaped.
std::string QuoteString(const std::string& str);

// Backslashes and unprintable bytes written as a backslash and three octal
// digits (a backslash becomes \134, a byte of 255 \377).
std::string CEscape(const std::string& to_escape);

// Reverses CEscape. A backslash must be followed by three octal digits; on
// any other escape the result is empty and, when `ok` is given, *ok = false.
std::string CUnescape(const std::string& to_unescape, bool* ok = nullptr);

// Hash and equality of strings without regard to ASCII case, for unordered
// containers.
struct CaseInsensitiveStringHash {
  size_t operator()(const std::string& key) const;
};
struct CaseInsensitiveStringEqual {
  bool operator()(const std::string& key1, const std::string& key2) const;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_STRING_UTIL_H_
