// MD5: the MD5 digest of data fed in pieces. Checksum(false) reports the
// digest of what was fed so far and lets feeding go on; Checksum(true) ends
// the computation, after which the object only returns that digest. A
// computation can be saved (context) and resumed in a new object. Used by one
// thread at a time; a context shared between objects must not be fed from
// two threads at once.

#ifndef OPEN_UTIL_BASE_MD5_H_
#define OPEN_UTIL_BASE_MD5_H_

#include <openssl/md5.h>
#include <sys/uio.h>

#include <memory>
#include <string>
#include <vector>

#include "open_util/base/zero_copy_buffer.h"

namespace talvenor {

class OpenSSLApiWrapper;

class MD5 {
 public:
  // Starts a new computation when `ctx` is null; otherwise continues the one
  // held in `ctx`, which the object then shares.
  explicit MD5(std::shared_ptr<MD5_CTX> ctx = nullptr);

  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;

  // Feeds each range in order. Not allowed once finalised.
  void Accumulate(const std::vector<iovec>& iov_vec);
  // Feeds the buffer's bytes in order. `zc_buf` must not be null.
  void Accumulate(const ZeroCopyBuffer::PtrConst& zc_buf);

  // The 16 raw digest bytes. With `finalize` the computation ends (the
  // context is released); without, the digest of everything fed so far is
  // returned and feeding may go on. Once finalised, every call returns the
  // final digest, whatever `finalize` says.
  std::string Checksum(bool finalize);

  // The running context, e.g. to copy and resume later; null once
  // finalised.
  std::shared_ptr<const MD5_CTX> context() const { return ctx_; }

 private:
  OpenSSLApiWrapper* const openssl_wrapper_;
  std::shared_ptr<MD5_CTX> ctx_;
  std::string final_checksum_;
};

}  // namespace talvenor

#endif  // OPEN_UTIL_BASE_MD5_H_
