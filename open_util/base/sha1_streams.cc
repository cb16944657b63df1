#include "open_util/base/sha1_streams.h"

#include <algorithm>
#include <cstddef>

#include "glog/logging.h"
#include "open_util/base/sha1.h"

namespace talvenor {

std::vector<std::string> Sha1OfStreams(
    const std::vector<std::vector<iovec>>& streams) {
  std::vector<std::string> digests;
  digests.reserve(streams.size());
  size_t next = 0;
  while (next < streams.size()) {
    const int32_t available = static_cast<int32_t>(
        std::min<size_t>(streams.size() - next, kMaxSha1Lanes));
    const int32_t lanes = Sha1::NumIdealStreams(available);
    Sha1::Ptr sha1 = Sha1::CreatePtr(lanes);
    CHECK(sha1 != nullptr) << lanes;
    const size_t count = std::min<size_t>(lanes, streams.size() - next);
    // Lanes beyond the last stream get no bytes.
    std::vector<std::vector<iovec>> batch(lanes);
    for (size_t i = 0; i < count; ++i) batch[i] = streams[next + i];
    sha1->Accumulate(batch);
    std::vector<std::string> batch_digests = sha1->FetchChecksum();
    for (size_t i = 0; i < count; ++i) {
      digests.push_back(std::move(batch_digests[i]));
    }
    next += count;
  }
  return digests;
}

}  // namespace talvenor
