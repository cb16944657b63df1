#include "open_util/base/sha1_streams.h"

#include <algorithm>
#include <cstddef>

#include "glog/logging.h"
#include "open_util/base/sha1.h"
#include "open_util/base/sha1_multi_buf_avx512.h"

namespace talvenor {

namespace {

// The widest hasher Sha1::CreatePtr gives (Sha1::NumIdealStreams advises no
// more); wider builds are reached here only.
constexpr int kMaxCreatePtrLanes = 8;

// A hasher for the next batch when `remaining` streams are left, and its
// lane count.
Sha1::Ptr NextHasher(size_t remaining, int32_t* lanes) {
  *lanes = Sha1StreamsSideBySide(
      static_cast<int32_t>(std::min<size_t>(remaining, kMaxSha1Lanes)));
  if (*lanes == kMaxSha1Lanes) {
    return sha1_multi_buf_avx512::NewSha1MultiBufAVX512(kMaxSha1Lanes);
  }
  Sha1::Ptr sha1 = Sha1::CreatePtr(*lanes);
  CHECK(sha1 != nullptr) << *lanes;
  return sha1;
}

}  // namespace

int32_t Sha1StreamsSideBySide(int32_t available) {
  if (available > kMaxCreatePtrLanes &&
      sha1_multi_buf_avx512::LockstepSupported()) {
    return kMaxSha1Lanes;
  }
  return Sha1::NumIdealStreams(std::min(available, kMaxCreatePtrLanes));
}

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
    int32_t lanes = 0;
    Sha1::Ptr sha1 = NextHasher(streams.size() - next, &lanes);
    const size_t count = std::min<size_t>(lanes, streams.size() - next);
    // Lanes beyond the last stream get no bytes, which leaves the whole
    // batch to the scalar code. The 16-lane hasher, taken for 9 streams or
    // more, repeats the batch's last stream there instead (and drops those
    // digests): its lanes run side by side anyway, so the copies cost
    // nothing and the batch's streams keep going in lockstep.
    std::vector<std::vector<iovec>> batch(lanes);
    for (size_t i = 0; i < count; ++i) batch[i] = streams[order[next + i]];
    if (lanes == kMaxSha1Lanes) {
      for (size_t i = count; i < batch.size(); ++i) batch[i] = batch[count - 1];
    }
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
