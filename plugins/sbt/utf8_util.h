// UTF-8 checks for text that the library copies from outside (database
// names, names and texts from the host, error texts of lower layers) into
// string fields that the receiver checks for UTF-8 (the coordinator's
// messages). Such a receiver refuses the whole message when one field holds
// invalid UTF-8, and every re-send would fail the same way, so the text is
// made valid before it is sent.

#ifndef PLUGINS_SBT_UTF8_UTIL_H_
#define PLUGINS_SBT_UTF8_UTIL_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace talvenor {
namespace plugins {
namespace sbt {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogate
// code points (U+D800 to U+DFFF), nothing above U+10FFFF. NUL bytes are
// valid characters.
bool IsValidUtf8(std::string_view text);

// `text` as well-formed UTF-8 of at most `max_bytes` bytes. Valid
// characters are kept as they are; each maximal ill-formed part (a stray
// byte, or the start of a sequence that breaks off, e.g. one cut in the
// middle by an earlier truncation) becomes one U+FFFD (the three bytes
// EF BF BD). When the result would be longer than `max_bytes`, it ends after
// the last whole character that fits, so a character is never cut in two.
// Valid text that fits is returned unchanged.
std::string ToValidUtf8(std::string_view text,
                        size_t max_bytes = std::string::npos);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_UTF8_UTIL_H_
