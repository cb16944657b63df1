/*
 * Checks MD5 against known digests, feeding in pieces, intermediate digests, resuming from a
 * copied context, feeding from a ZeroCopyBuffer, and the fatal checks. Md5Hex, a one-shot digest
 * in hex, is the reference the piecewise tests compare with.
 */
#include "open_util/base/md5.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace {

// Writes the high nibble and then the low one, lowercase; byte 0xd4 becomes "d4".
std::string Hex(const std::string& raw) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

// iovec has a non-const base pointer, but MD5 only reads through it.
iovec Iov(const std::string& s) {
  return {const_cast<char*>(s.data()), s.size()};
}

std::string Md5Hex(const std::string& data) {
  MD5 md5;
  md5.Accumulate({Iov(data)});
  return Hex(md5.Checksum(true));
}

TEST(MD5Test, StandardVectors) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Md5Hex(c.input), c.digest) << c.input;

  MD5 nothing;
  // An object fed nothing must give the same digest as hashing the empty string.
  EXPECT_EQ(Hex(nothing.Checksum(true)), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5Test, RangesAreFedInOrder) {
  const std::string a = "message", b = " ", c = "", d = "digest";
  MD5 md5;
  // The empty range `c` adds no bytes, and splitting the input across two calls must not change
  // the result.
  md5.Accumulate({Iov(a), Iov(b), Iov(c)});
  md5.Accumulate({Iov(d)});
  EXPECT_EQ(Hex(md5.Checksum(true)), Md5Hex("message digest"));
}

TEST(MD5Test, IntermediateDigestThenContinue) {
  MD5 md5;
  md5.Accumulate({Iov("abc")});
  EXPECT_EQ(Hex(md5.Checksum(false)), Md5Hex("abc"));
  // Asking twice shows that an intermediate digest leaves the running context untouched.
  EXPECT_EQ(Hex(md5.Checksum(false)), Md5Hex("abc"));
  md5.Accumulate({Iov("def")});
  EXPECT_EQ(Hex(md5.Checksum(false)), Md5Hex("abcdef"));
  ASSERT_NE(md5.context(), nullptr);

  const std::string final_digest = md5.Checksum(true);
  EXPECT_EQ(Hex(final_digest), Md5Hex("abcdef"));
  EXPECT_EQ(md5.context(), nullptr);
  // Finalised: every later call gives the same digest.
  EXPECT_EQ(md5.Checksum(false), final_digest);
  EXPECT_EQ(md5.Checksum(true), final_digest);
}

TEST(MD5Test, ResumeFromSavedContext) {
  MD5 first;
  first.Accumulate({Iov("message ")});
  // Save a copy of the running computation and resume it elsewhere.
  auto saved = std::make_shared<MD5_CTX>(*first.context());
  MD5 resumed(saved);
  resumed.Accumulate({Iov("digest")});
  EXPECT_EQ(Hex(resumed.Checksum(true)), Md5Hex("message digest"));

  // The original went on untouched.
  first.Accumulate({Iov("in a bottle")});
  EXPECT_EQ(Hex(first.Checksum(true)), Md5Hex("message in a bottle"));
}

TEST(MD5Test, ZeroCopyBuffer) {
  // Bytes spread over several blocks: appended pieces and a shared range of
  // another buffer.
  auto other = std::make_shared<ZeroCopyBuffer>();
  other->Append(std::string("xx digest yy"));
  auto buf = std::make_shared<ZeroCopyBuffer>();
  buf->Append(std::string("mess"));
  buf->Append("age", 3);
  // Bytes 2 to 8 of "xx digest yy" are " digest", which completes "message digest" after "mess"
  // and "age".
  buf->Append(*other, 2, 7);
  ASSERT_GE(buf->num_contiguous_buffers(), 2);
  MD5 md5;
  md5.Accumulate(ZeroCopyBuffer::PtrConst(buf));
  EXPECT_EQ(Hex(md5.Checksum(false)), Md5Hex("message digest"));

  // An empty buffer adds nothing.
  md5.Accumulate(std::make_shared<const ZeroCopyBuffer>());
  EXPECT_EQ(Hex(md5.Checksum(true)), Md5Hex("message digest"));
}

TEST(MD5DeathTest, NoFeedingOnceFinalised) {
  MD5 md5;
  md5.Checksum(true);
  // The death message must match the text of the CHECK in Accumulate.
  EXPECT_DEATH(md5.Accumulate({Iov("x")}), "final_checksum_.empty\\(\\)");
}

TEST(MD5DeathTest, NullBuffer) {
  MD5 md5;
  EXPECT_DEATH(md5.Accumulate(ZeroCopyBuffer::PtrConst()),
               "Check failed: zc_buf");
}

}  // namespace
}  // namespace talvenor
