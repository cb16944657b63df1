/*
 * Checks ParseGrpcWriteRequest on WriteArg messages that protobuf serializes and that are then cut
 * into grpc::ByteBuffer slices of chosen sizes. The fixture builds those buffers and tells whether
 * the returned data still lies in the request's slice memory. The tests compare the small fields
 * with the sent message minus its data, copy the data back out of SharedBytes to compare it, and
 * feed cut or malformed bytes that must be refused.
 */
#include "testing/loopback_storage/grpc_write_request.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "grpc/grpc.h"
#include "grpcpp/support/slice.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace loopback_storage {
namespace {

using bridge::ddw_portal::stub::WriteArg;

class GrpcWriteRequestTest : public testing::Test {
 protected:
  // Every test makes and drops its slices and buffers between this grpc_init and the grpc_shutdown
  // below.
  GrpcWriteRequestTest() { grpc_init(); }
  ~GrpcWriteRequestTest() override { grpc_shutdown(); }

  // `bytes` cut into slices of `slice_bytes`, as gRPC hands a message over.
  static grpc::ByteBuffer Received(const std::string& bytes,
                                   size_t slice_bytes) {
    std::vector<grpc::Slice> slices;
    // For 10 bytes and slice_bytes 3 this gives slices of 3, 3, 3 and 1; empty `bytes` gives a
    // buffer with no slices.
    for (size_t at = 0; at < bytes.size(); at += slice_bytes) {
      slices.emplace_back(bytes.data() + at,
                          std::min(slice_bytes, bytes.size() - at));
    }
    return grpc::ByteBuffer(slices.data(), slices.size());
  }

  // Whether every byte of `data` lies in memory of one of `request`'s
  // slices, where gRPC received it.
  static bool InRequestSlices(const grpc::ByteBuffer& request,
                              const SharedBytes& data) {
    std::vector<grpc::Slice> slices;
    // Dump hands back the buffer's own slices, so their begin() is the memory the parse could have
    // pointed into.
    EXPECT_TRUE(request.Dump(&slices).ok());
    std::vector<iovec> pieces;
    data.AppendPieces(0, data.size(), &pieces);
    for (const iovec& piece : pieces) {
      const uint8_t* begin = static_cast<const uint8_t*>(piece.iov_base);
      const bool inside = std::any_of(
          slices.begin(), slices.end(), [&](const grpc::Slice& slice) {
            // A piece must fit in one slice; a piece running over a slice boundary counts as
            // outside.
            return begin >= slice.begin() &&
                   begin + piece.iov_len <= slice.end();
          });
      if (!inside) return false;
    }
    return true;
  }
};

// Bytes of `data` as field 4 of a message.
std::string DataField(const std::string& data) {
  WriteArg only;
  only.set_data(data);
  only.clear_file_handle();
  // Partial, as a message without file_handle fails the required-field check; the result is only
  // field 4's tag, length and bytes, to be joined to other fields.
  return only.SerializePartialAsString();
}

TEST_F(GrpcWriteRequestTest, TakesTheSmallFieldsAndLeavesTheDataInPlace) {
  WriteArg sent;
  sent.set_file_handle("handle");
  auto* range = sent.mutable_dedup_range()->add_range_vec();
  range->set_offset(4096);
  range->set_chunk_len(70000);
  range->set_sha1(std::string(20, 's'));
  range->set_has_data(true);
  std::string data(300000, '\0');
  // Bytes i * 7 wrap modulo 256 and differ from their neighbours, so a piece taken from the wrong
  // place changes the copy.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  sent.set_data(data);
  WriteArg small = sent;
  // The expected parse: everything that was sent except the data.
  small.clear_data();
  const std::string bytes = sent.SerializeAsString();
  // One slice, slices smaller than a tag, slices of an odd size,
  // slices as gRPC's frames.
  for (size_t slice_bytes :
       {bytes.size(), size_t{3}, size_t{101}, size_t{16384}}) {
    SCOPED_TRACE(slice_bytes);
    const grpc::ByteBuffer request = Received(bytes, slice_bytes);
    WriteArg arg;
    SharedBytes::Ptr got;
    // A size of 3 splits tags and length varints across slices; 101 puts the data's piece
    // boundaries at odd offsets.
    ASSERT_TRUE(ParseGrpcWriteRequest(request, &arg, &got));
    EXPECT_EQ(arg.SerializeAsString(), small.SerializeAsString());
    EXPECT_FALSE(arg.has_data());
    ASSERT_EQ(got->size(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(got->Copy(0, got->size()), data);
    // Slices this small hold their bytes inside the slice itself, which
    // is copied along with it: only larger ones have memory of their own.
    if (slice_bytes > GRPC_SLICE_INLINED_SIZE) {
      EXPECT_TRUE(InRequestSlices(request, *got));
    }
  }
}

// Field orders and repeats a parse of the whole message accepts.
TEST_F(GrpcWriteRequestTest, ReadsFieldsInAnyOrderAsAParseWould) {
  WriteArg handle_and_offset;
  handle_and_offset.set_file_handle("h");
  handle_and_offset.set_offset(77);
  const std::string head = handle_and_offset.SerializeAsString();
  // The tag is (9 << 3) | 0 = 72: field 9, wire type varint, a field WriteArg's parse does not
  // know.
  std::string unknown;  // Field 9, varint 5.
  {
    google::protobuf::io::StringOutputStream out(&unknown);
    google::protobuf::io::CodedOutputStream coded(&out);
    coded.WriteTag((9 << 3) | 0);
    coded.WriteVarint32(5);
  }
  const struct {
    const char* name;
    std::string bytes;
    std::string data;
    bool unknown_fields;
  } cases[] = {
      {"no data", head, "", false},
      {"data first", DataField("abc") + head, "abc", false},
      {"data twice, the last wins", DataField("old") + head + DataField("new"),
       "new", false},
      {"an unknown field is kept", head + unknown + DataField("xy"), "xy",
       true},
      {"empty data", head + DataField(""), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteArg arg;
    SharedBytes::Ptr data;
    // Two-byte slices split every tag and length; slices that small are inlined, so there is no
    // check of where the data lies.
    ASSERT_TRUE(ParseGrpcWriteRequest(Received(c.bytes, 2), &arg, &data));
    EXPECT_EQ(arg.file_handle(), "h");
    EXPECT_EQ(arg.offset(), 77);
    EXPECT_FALSE(arg.has_data());
    EXPECT_EQ(data->Copy(0, data->size()), c.data);
    // The unknown field goes into the parsed field bytes, so *arg keeps it as a full parse would.
    EXPECT_EQ(arg.unknown_fields().empty(), !c.unknown_fields);
  }
}

TEST_F(GrpcWriteRequestTest, RefusesWhatIsNoWriteArg) {
  WriteArg valid;
  valid.set_file_handle("h");
  valid.set_data("0123456789");
  const std::string bytes = valid.SerializeAsString();
  WriteArg no_handle;
  no_handle.set_offset(1);
  // "\x22\x7f" is tag (4 << 3) | 2 = 34 with a length of 127, but only 3 bytes follow, so Skip
  // fails.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut in the data", bytes.substr(0, bytes.size() - 1)},
      {"cut in a length", bytes.substr(0, 4)},
      {"no file handle", no_handle.SerializePartialAsString() +
                             DataField("abc")},
      {"a zero tag", bytes + std::string(1, '\0')},
      {"a varint that never ends", bytes + std::string(11, '\x80')},
      {"data longer than the message", bytes + "\x22\x7f" + "abc"},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteArg arg;
    SharedBytes::Ptr data;
    // Slices of 5 bytes split the cut lengths and varints across slice boundaries.
    EXPECT_FALSE(ParseGrpcWriteRequest(Received(c.bytes, 5), &arg, &data));
  }
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
