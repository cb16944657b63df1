#include "plugins/sbt/setting_lookalike.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Longer names are never compared: no setting comes near them, and the
// comparison's cost grows with the name.
constexpr size_t kMaxComparedLength = 64;

std::string Normalized(const std::string& name) {
  std::string out = name;
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    } else if (ch == '-') {
      ch = '_';
    }
  }
  return out;
}

// True when `a` turns into `b` with at most `bound` single-character
// insertions, deletions, changes and swaps of two neighbours (the optimal
// string alignment distance).
bool WithinEdits(const std::string& a, const std::string& b, size_t bound) {
  const size_t n = a.size();
  const size_t m = b.size();
  if ((n > m ? n - m : m - n) > bound) return false;
  // Three rows of the distance table: two rows back (for the swap), the
  // previous one and the current one.
  std::vector<size_t> before(m + 1), previous(m + 1), current(m + 1);
  for (size_t j = 0; j <= m; ++j) previous[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    current[0] = i;
    size_t row_min = current[0];
    for (size_t j = 1; j <= m; ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t best = std::min({previous[j] + 1, current[j - 1] + 1,
                              previous[j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        best = std::min(best, before[j - 2] + 1);
      }
      current[j] = best;
      row_min = std::min(row_min, best);
    }
    // Every later row is at least this row's least value.
    if (row_min > bound) return false;
    before.swap(previous);
    previous.swap(current);
  }
  return previous[m] <= bound;
}

}  // namespace

bool LooksLikeSettingName(const std::string& name,
                          const std::vector<std::string>& settings) {
  if (Normalized(name.substr(0, 4)) == "sbt_") return true;
  if (name.empty() || name.size() > kMaxComparedLength) return false;
  const std::string normalized = Normalized(name);
  for (const std::string& setting : settings) {
    const size_t bound = setting.size() < 8 ? 1 : 2;
    if (WithinEdits(normalized, setting, bound)) return true;
  }
  return false;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
