/*
 * Implements the string helpers: two printf forms built on vsnprintf, which reports the full
 * length even when it cuts the text short, and integer parsing where the narrow types reuse the
 * 64-bit strtol or strtoul parse and reject any value that changes when truncated. Split and
 * TokenizeCSVString share one trim-then-filter step. CUnescape accepts exactly the four-byte form
 * that CEscape writes. Formatting failures are fatal CHECKs, while bad escapes and malformed CSV
 * text are logged and reported through an optional ok flag.
 */
#include "open_util/base/string_util.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <boost/tokenizer.hpp>
#include <cstdint>
#include <functional>
#include <limits>

#include "glog/logging.h"
#include "open_util/base/fork_safe_log.h"

namespace talvenor {

namespace {

// Formats into a fresh string: measure first, then format into exact room.
std::string VStringPrintf(const char* format, va_list ap) {
  // The va_list is copied because vsnprintf consumes it; ap must stay intact for the second pass
  // and for the caller, who ends it.
  va_list measure;
  va_copy(measure, ap);
  const int rv = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  CHECK_GE(rv, 0);
  // One extra byte holds vsnprintf's terminator; for "%d" of 42, rv is 2, so 3 bytes are allocated
  // and the final resize trims back to 2.
  std::string result(rv + 1, '\0');
  va_list again;
  va_copy(again, ap);
  const int rv2 = vsnprintf(&result[0], rv + 1, format, again);
  va_end(again);
  CHECK_EQ(rv, rv2);
  result.resize(rv);
  return result;
}

// Appends to *output; short texts go straight into the string's storage in
// one pass, longer ones are formatted a second time into exact room.
void VStringAppendF(std::string* output, const char* format, va_list ap) {
  // The string first grows by 128 bytes so that short texts are written straight into it, with no
  // measuring pass.
  constexpr int kFirstTry = 128;
  const size_t c = output->size();
  output->resize(c + kFirstTry);
  va_list first;
  va_copy(first, ap);
  const int n = vsnprintf(&(*output)[c], kFirstTry, format, first);
  va_end(first);
  CHECK_GE(n, 0);
  // n < 128 means the text and its terminator both fit; n = 127 fits exactly, while n = 128 lost
  // its last byte to the terminator and needs the second pass.
  if (n < kFirstTry) {
    output->resize(c + n);
    return;
  }
  // Exact room plus the terminator, formatted again from a fresh copy of ap; the final resize then
  // drops the terminator.
  output->resize(c + n + 1);
  va_list again;
  va_copy(again, ap);
  const int n2 = vsnprintf(&(*output)[c], n + 1, format, again);
  va_end(again);
  CHECK_EQ(n, n2);
  output->resize(c + n);
}

// Shared by the 64-bit members: parse, store, and accept only when at least
// one character was consumed, the whole text was consumed and the value was
// in range.
template <typename T, typename Parse>
bool ParseWhole(const char* str, T* val, int base, Parse parse) {
  CHECK(val) << " ";
  // strtol sets errno only on overflow, so a stale ERANGE from an earlier call would otherwise
  // reject a good value.
  errno = 0;
  char* end = nullptr;
  *val = parse(str, &end, base);
  // end == str rejects text with no digits, such as "" or "-"; *end == '\0' rejects trailing text
  // such as "12abc", after *val already holds 12.
  return errno != ERANGE && end != str && *end == '\0';
}

// Narrow members: parse as the 64-bit type, keep the truncated value and
// accept it only when truncation lost nothing.
template <typename Narrow, typename Wide>
bool ParseNarrow(const char* str, Narrow* val, int base) {
  CHECK(val) << " ";
  Wide wide;
  if (!ToInteger<Wide>(str, &wide, base)) return false;
  *val = static_cast<Narrow>(wide);
  // With a 32-bit int, "2147483648" truncates to -2147483648, which widens back unequal, so the
  // call fails and leaves the truncated value in *val.
  return static_cast<Wide>(*val) == wide;
}

// Trims and filters pieces in place, in the order Split documents.
void TrimAndFilter(std::vector<std::string>* pieces, bool trim_spaces,
                   bool exclude_empty_string) {
  // Trimming runs before filtering, so a piece made only of spaces becomes empty and is then
  // dropped.
  if (trim_spaces) {
    for (std::string& piece : *pieces) boost::algorithm::trim(piece);
  }
  if (exclude_empty_string) {
    pieces->erase(
        std::remove_if(pieces->begin(), pieces->end(),
                       [](const std::string& s) { return s.empty(); }),
        pieces->end());
  }
}

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result = VStringPrintf(format, ap);
  va_end(ap);
  return result;
}

void StringPrintf(std::string* output, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VStringAppendF(output, format, ap);
  va_end(ap);
}

int VSNPrintfInternal(char* buf, int size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int ret = vsnprintf(buf, size, format, ap);
  va_end(ap);
  CHECK(ret >= 0);
  return ret;
}

template <>
bool ToInteger<unsigned long>(const char* str, unsigned long* val, int base) {
  // strtoul accepts a leading minus and negates the value, so "-1" succeeds here as ULONG_MAX.
  return ParseWhole(str, val, base, strtoul);
}

template <>
bool ToInteger<long>(const char* str, long* val, int base) {
  return ParseWhole(str, val, base, strtol);
}

template <>
bool ToInteger<unsigned int>(const char* str, unsigned int* val, int base) {
  // Through unsigned long, "-1" becomes ULONG_MAX, and its 32-bit truncation then fails the round
  // trip.
  return ParseNarrow<unsigned int, unsigned long>(str, val, base);
}

template <>
bool ToInteger<unsigned short>(const char* str, unsigned short* val, int base) {
  return ParseNarrow<unsigned short, unsigned long>(str, val, base);
}

template <>
bool ToInteger<int>(const char* str, int* val, int base) {
  return ParseNarrow<int, long>(str, val, base);
}

template <>
bool ToInteger<short>(const char* str, short* val, int base) {
  return ParseNarrow<short, long>(str, val, base);
}

std::vector<std::string> Split(const std::string& to_split,
                               const std::string& delimiters, bool trim_spaces,
                               bool exclude_empty_string) {
  std::vector<std::string> pieces;
  // Adjacent delimiters and delimiters at either end yield empty pieces, and empty input yields
  // one empty piece.
  boost::algorithm::split(pieces, to_split,
                          boost::algorithm::is_any_of(delimiters));
  TrimAndFilter(&pieces, trim_spaces, exclude_empty_string);
  return pieces;
}

std::vector<std::string> TokenizeCSVString(const std::string& to_tokenize,
                                           bool trim_spaces,
                                           bool exclude_empty_string,
                                           bool* ok) {
  using Separator = boost::escaped_list_separator<char>;
  std::vector<std::string> fields;
  // ok is set to true up front, so every return except the catch, including empty input, reports
  // success.
  if (ok != nullptr) *ok = true;
  if (to_tokenize.empty()) return fields;
  try {
    // Backslash is the escape, comma the separator and double quote the grouping character; the
    // throw for a bad escape happens while assign pulls the fields.
    boost::tokenizer<Separator> tokens(to_tokenize, Separator('\\', ',', '"'));
    fields.assign(tokens.begin(), tokens.end());
  } catch (const boost::escaped_list_error& e) {
    // A peer or file may hand us any text: a malformed line is a result,
    // never an exception through the caller.
    FORK_SAFE_LOG(ERROR) << "Malformed comma-separated text: " << e.what();
    if (ok != nullptr) *ok = false;
    // fields may already hold the tokens read before the throw, so an empty vector is returned
    // instead.
    return {};
  }
  TrimAndFilter(&fields, trim_spaces, exclude_empty_string);
  return fields;
}

std::string Join(const std::vector<std::string>& elem_vec,
                 const std::string& delimiter) {
  std::string result;
  for (const std::string& elem : elem_vec) {
    // For {"", "a"} no delimiter is placed before "a", but {"a", "", "b"} gives "a,,b" because
    // result is already non-empty.
    if (!result.empty()) result += delimiter;
    result += elem;
  }
  return result;
}

bool HasPrefix(const std::string& str, const std::string& prefix) {
  return str.size() >= prefix.size() &&
         str.compare(0, prefix.size(), prefix) == 0;
}

bool HasSuffix(const std::string& str, const std::string& suffix) {
  // The size check comes first so that str.size() - suffix.size() cannot wrap below zero.
  return str.size() >= suffix.size() &&
         str.compare(str.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Contains(const std::string& str, const std::string& part) {
  return str.find(part) != std::string::npos;
}

std::string QuoteString(const std::string& str) { return "\"" + str + "\""; }

std::string CEscape(const std::string& to_escape) {
  // Bytes are taken as unsigned char because isprint is undefined for negative values other than
  // EOF.
  auto needs_escape = [](unsigned char c) { return c == '\\' || !isprint(c); };
  size_t count = 0;
  // Counting first lets reserve fit the result exactly: each escaped byte adds three bytes beyond
  // its own.
  for (unsigned char c : to_escape) count += needs_escape(c);
  std::string result;
  result.reserve(to_escape.size() + 3 * count);
  for (unsigned char c : to_escape) {
    if (!needs_escape(c)) {
      result.push_back(static_cast<char>(c));
      continue;
    }
    result.push_back('\\');
    // Octal digits from most to least significant: 255 gives 3, 7, 7, and a tab (9) gives 0, 1, 1.
    result.push_back(static_cast<char>('0' + c / 64));
    result.push_back(static_cast<char>('0' + (c / 8) % 8));
    result.push_back(static_cast<char>('0' + c % 8));
  }
  return result;
}

std::string CUnescape(const std::string& to_unescape, bool* ok) {
  std::string result;
  result.reserve(to_unescape.size());
  for (size_t i = 0; i < to_unescape.size(); ++i) {
    if (to_unescape[i] != '\\') {
      result.push_back(to_unescape[i]);
      continue;
    }
    // Only the exact form CEscape writes is accepted: a short or non-octal
    // escape is reported, not guessed at.
    if (i + 3 >= to_unescape.size() || !IsOctalDigit(to_unescape[i + 1]) ||
        !IsOctalDigit(to_unescape[i + 2]) ||
        !IsOctalDigit(to_unescape[i + 3])) {
      FORK_SAFE_LOG(ERROR) << "Invalid escaped string provided: "
                           << to_unescape;
      if (ok != nullptr) *ok = false;
      return std::string();
    }
    const int value = (to_unescape[i + 1] - '0') * 64 +
                      (to_unescape[i + 2] - '0') * 8 +
                      (to_unescape[i + 3] - '0');
    // Three octal digits reach at most 511; the mask keeps the low 8 bits.
    result.push_back(static_cast<char>(value & 0xFF));
    // Steps over the three digits; the loop's ++i then moves past the last one.
    i += 3;
  }
  if (ok != nullptr) *ok = true;
  return result;
}

size_t CaseInsensitiveStringHash::operator()(const std::string& key) const {
  // Hashing a lowercased copy makes keys that CaseInsensitiveStringEqual treats as equal hash
  // alike, as unordered containers require.
  std::string lower(key);
  for (char& c : lower)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return std::hash<std::string>()(lower);
}

bool CaseInsensitiveStringEqual::operator()(const std::string& key1,
                                            const std::string& key2) const {
  // Strings of different lengths differ before any byte is compared.
  if (key1.size() != key2.size()) return false;
  for (size_t i = 0; i < key1.size(); ++i) {
    if (tolower(static_cast<unsigned char>(key1[i])) !=
        tolower(static_cast<unsigned char>(key2[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace talvenor
