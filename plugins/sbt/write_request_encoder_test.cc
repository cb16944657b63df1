/*
 * Checks EncodeWriteRequest against protobuf's own serialisation by flattening the returned
 * ByteBuffer and comparing bytes. The inputs cover an absent or present handle, a dedup range,
 * three offset states, and payloads whose lengths cross the varint length boundaries. Further
 * tests show that the data slices alias the payload's iovecs and outlive it, and that refused
 * requests leave the output empty.
 */
#include "plugins/sbt/write_request_encoder.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using bridge::ddw_portal::stub::WriteArg;

// Each byte is i*31+seed truncated to 8 bits, so Pattern(3, 1) is 1, 32, 63; the seeds differ, so
// a misordered or repeated piece changes the bytes.
std::string Pattern(size_t n, int seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 31 + seed);
  return out;
}

// Joins the slices in order so the result can be compared with SerializePartialAsString.
std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& slice : slices) {
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

// Every combination of the request's fields and payload shapes gives the
// bytes of the standard serialisation with the data copied in.
TEST(WriteRequestEncoderTest, SameBytesAsTheStandardSerialisation) {
  const std::string handles[] = {"", "fh-1234"};
  // The three-piece payload totals 8292 bytes, which still needs only a two-byte length. The 2^21
  // + 3 bytes need four, because 2^21 is past the three-byte maximum of 2^21 - 1.
  const std::vector<std::string> payload_pieces[] = {
      {},                                       // no payload
      {"x"},                                    // one byte
      {Pattern(127, 1)},                        // one-byte length
      {Pattern(128, 2)},                        // two-byte length
      {Pattern(4096, 3), Pattern(4096, 4), Pattern(100, 5)},
      {Pattern(1 << 21, 6), Pattern(3, 7)},     // four-byte length
  };
  for (const std::string& handle : handles) {
    for (int with_ranges = 0; with_ranges < 2; ++with_ranges) {
      for (int offset_kind = 0; offset_kind < 3; ++offset_kind) {
        for (const auto& pieces : payload_pieces) {
          WriteArg arg;
          arg.set_file_handle(handle);
          // With ranges, an empty handle is set to the empty string; without them it is cleared.
          // Both forms are encoded, and they differ on the wire when the field tracks presence.
          if (!with_ranges && handle.empty()) arg.clear_file_handle();
          if (with_ranges) {
            auto* range = arg.mutable_dedup_range()->add_range_vec();
            range->set_offset(4096);
            range->set_chunk_len(24576);
            range->set_sha1(std::string(20, '\x5a'));
            range->set_has_data(true);
          }
          if (offset_kind == 1) arg.set_offset(0);
          if (offset_kind == 2) arg.set_offset(-5);
          auto payload = std::make_shared<ZeroCopyBuffer>();
          std::string joined;
          for (const std::string& piece : pieces) {
            payload->Append(piece);
            joined += piece;
          }
          SCOPED_TRACE(testing::Message()
                       << "handle " << handle.size() << " ranges "
                       << with_ranges << " offset " << offset_kind
                       << " data " << joined.size());
          // The expected message gets data only for a non-empty payload, because the encoder then
          // writes no data field at all rather than one of length 0.
          WriteArg expected = arg;
          if (!joined.empty()) expected.set_data(joined);
          grpc::ByteBuffer encoded;
          ASSERT_TRUE(EncodeWriteRequest(arg, payload, &encoded));
          // EXPECT_TRUE on the comparison reports a mismatch without printing the strings of up to
          // 2 MiB, which EXPECT_EQ would.
          EXPECT_TRUE(Flatten(encoded) == expected.SerializePartialAsString());
          // A null payload is the same as an empty one.
          if (joined.empty()) {
            // Reusing encoded also checks that a second call replaces the buffer's contents
            // instead of appending.
            ASSERT_TRUE(EncodeWriteRequest(arg, nullptr, &encoded));
            EXPECT_TRUE(Flatten(encoded) ==
                        expected.SerializePartialAsString());
          }
        }
      }
    }
  }
}

// The data slices point into the payload's own memory, and keep it alive
// after the caller dropped the payload.
TEST(WriteRequestEncoderTest, DataIsReferencedNotCopied) {
  auto payload = std::make_shared<ZeroCopyBuffer>();
  payload->Append(Pattern(8192, 9));
  const std::vector<iovec> pieces = payload->GetIOVecArray();
  WriteArg arg;
  arg.set_file_handle("fh");
  arg.set_offset(8192);
  grpc::ByteBuffer encoded;
  ASSERT_TRUE(EncodeWriteRequest(arg, payload, &encoded));
  const std::string expected = [&] {
    WriteArg full = arg;
    full.set_data(Pattern(8192, 9));
    return full.SerializePartialAsString();
  }();
  // The last caller reference is dropped before the slices are read, so the reads below would
  // touch freed memory if the slices did not keep the payload alive.
  payload.reset();
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(encoded.Dump(&slices).ok());
  // Slice 0 carries every byte before the data, and each later slice matches one payload iovec, in
  // order.
  ASSERT_EQ(slices.size(), 1 + pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(static_cast<const void*>(slices[i + 1].begin()),
              pieces[i].iov_base);
  }
  EXPECT_TRUE(Flatten(encoded) == expected);
}

// Requests the straight form cannot reproduce are refused, untouched.
TEST(WriteRequestEncoderTest, RefusesWhatItCannotReproduce) {
  auto payload = std::make_shared<ZeroCopyBuffer>();
  payload->Append(std::string("abc"));
  WriteArg with_data;
  with_data.set_file_handle("fh");
  with_data.set_data("old");
  WriteArg with_unknown;
  with_unknown.set_file_handle("fh");
  // AddVarint puts field 99 straight into the unknown-field set, the second case that must be
  // refused.
  with_unknown.mutable_unknown_fields()->AddVarint(99, 1);
  for (const WriteArg* arg : {&with_data, &with_unknown}) {
    grpc::ByteBuffer encoded;
    EXPECT_FALSE(EncodeWriteRequest(*arg, payload, &encoded));
    EXPECT_EQ(encoded.Length(), 0u);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
