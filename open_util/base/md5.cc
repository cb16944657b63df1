/*
 * Computes MD5 through the process-wide OpenSSLApiWrapper's entry points. The constructor starts
 * or adopts a context, Accumulate feeds byte ranges into it in order, and Checksum either
 * finalises a copy or finalises the context itself and caches the 16 bytes. A non-empty
 * final_checksum_ marks the finalised state, in which ctx_ is null and further feeding is refused.
 */
#include "open_util/base/md5.h"

#include "glog/logging.h"
#include "open_util/base/openssl_api_wrapper.h"

namespace talvenor {

MD5::MD5(std::shared_ptr<MD5_CTX> ctx)
    : openssl_wrapper_(OpenSSLApiWrapper::Singleton()), ctx_(std::move(ctx)) {
  // A supplied context is used as it is, without MD5_Init, so the bytes already fed into it stay
  // counted.
  if (ctx_) return;
  ctx_ = std::make_shared<MD5_CTX>();
  CHECK(openssl_wrapper_->MD5_Init(ctx_.get()));
}

void MD5::Accumulate(const std::vector<iovec>& iov_vec) {
  // After finalising, ctx_ is null, so this check also keeps MD5_Update from receiving a null
  // context.
  CHECK(final_checksum_.empty());
  for (const iovec& iov : iov_vec) {
    CHECK(openssl_wrapper_->MD5_Update(ctx_.get(), iov.iov_base, iov.iov_len));
  }
}

void MD5::Accumulate(const ZeroCopyBuffer::PtrConst& zc_buf) {
  CHECK(zc_buf);
  Accumulate(zc_buf->GetIOVecArray());
}

std::string MD5::Checksum(bool finalize) {
  if (!final_checksum_.empty()) return final_checksum_;
  if (finalize) {
    final_checksum_.resize(MD5_DIGEST_LENGTH);
    CHECK(openssl_wrapper_->MD5_Final(
        reinterpret_cast<unsigned char*>(&final_checksum_[0]), ctx_.get()));
    CHECK_EQ(final_checksum_.size(), 16 * 1U);
    ctx_.reset();
    return final_checksum_;
  }
  // Finishing a copy leaves the running context as it is.
  MD5_CTX ctx_before_finalize = *ctx_;
  std::string checksum(MD5_DIGEST_LENGTH, '\0');
  CHECK(openssl_wrapper_->MD5_Final(
      reinterpret_cast<unsigned char*>(&checksum[0]), &ctx_before_finalize));
  CHECK_EQ(checksum.size(), 16 * 1U);
  return checksum;
}

}  // namespace talvenor
