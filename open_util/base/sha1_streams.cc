#include "open_util/base/sha1_streams.h"

#include <algorithm>
#include <cstddef>

#include "glog/logging.h"
#include "open_util/base/sha1.h"

namespace talvenor {

std::vector<std::string> Sha1OfStreams(
    const std::vector<std::vector<iovec>>& streams) {
  // Lanes run side by side only while every stream of a batch has bytes;
  // the rest of the longer ones goes to the scalar code. Batching streams
  // in order of length keeps the lengths within a batch close.
  std::vector<int64_t> lengths(streams.size(), 0);
  for (size_t i = 0; i < streams.size(); ++i) {
    for (const iovec& iov : streams[i]) lengths[i] += iov.iov_len;
  }
  std::vector<size_t> order(streams.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return lengths[a] < lengths[b];
  });

  std::vector<std::string> digests(streams.size());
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
    for (size_t i = 0; i < count; ++i) batch[i] = streams[order[next + i]];
    sha1->Accumulate(batch);
    std::vector<std::string> batch_digests = sha1->FetchChecksum();
    for (size_t i = 0; i < count; ++i) {
      digests[order[next + i]] = std::move(batch_digests[i]);
    }
    next += count;
  }
  return digests;
}

}  // namespace talvenor
