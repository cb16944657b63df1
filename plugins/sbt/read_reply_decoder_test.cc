#include "plugins/sbt/read_reply_decoder.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// `n` bytes that differ from one `seed` to another.
std::string Pattern(size_t n, int seed) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) out.push_back(static_cast<char>(out.size() * 31 + seed));
  return out;
}

// `bytes` as a buffer of slices of at most `piece` bytes each (0: one
// slice).
grpc::ByteBuffer InPieces(const std::string& bytes, size_t piece) {
  std::vector<grpc::Slice> slices;
  if (piece == 0) piece = std::max<size_t>(bytes.size(), 1);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    slices.emplace_back(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

using ReadResult = bridge::ddw_portal::stub::ReadResult;

std::string Serialized(const ReadResult& result) {
  return result.SerializeAsString();
}

// Replies in every shape the wire allows decode to what the standard parse
// gives: the same fields in `result` (without data) and the same data bytes,
// however gRPC cut the bytes into slices.
TEST(ReadReplyDecoderTest, DecodesAsTheStandardParse) {
  ReadResult data_only;
  data_only.set_data(Pattern(1 << 20, 1));
  ReadResult data_eof;
  data_eof.set_data(Pattern(300, 2));
  data_eof.set_eof(true);
  ReadResult error_and_data;
  error_and_data.mutable_error()->set_type(bridge::ErrorProto::kBusy);
  error_and_data.mutable_error()->set_error_detail("busy");
  error_and_data.set_data("partial");
  ReadResult empty_data;
  empty_data.set_data("");
  empty_data.set_eof(true);
  ReadResult eof_only;
  eof_only.set_eof(true);
  ReadResult second_data;
  second_data.set_data("second");
  ReadResult error_only;
  error_only.mutable_error()->set_type(bridge::ErrorProto::kNonExistent);
  // An unknown varint field, number 15.
  const std::string unknown_field("\x78\x05", 2);
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"data only", Serialized(data_only)},
      {"data and eof", Serialized(data_eof)},
      {"error and data", Serialized(error_and_data)},
      {"empty data", Serialized(empty_data)},
      {"no data", Serialized(eof_only)},
      {"nothing", ""},
      {"data twice, the last wins",
       Serialized(data_eof) + Serialized(second_data)},
      {"data before the error", Serialized(data_eof) + Serialized(error_only)},
      {"unknown field after the data", Serialized(data_eof) + unknown_field},
      // A tag's fifth byte may carry bits past the 32nd: they are dropped.
      {"five-byte tag, its top bits dropped",
       std::string("\x90\x80\x80\x80\x70\x01", 6)},
      {"five-byte data length",
       std::string("\x1a\x85\x80\x80\x80\x00" "abcde", 11)},
      // A field 3 inside an unknown group is no data; groups nest.
      {"unknown groups holding a field 3",
       std::string("\x2b\x1a\x02" "ab\x33\x10\x01\x34\x2c", 10) +
           Serialized(second_data)},
      {"groups nested 50 deep",
       std::string(50, '\x2b') + std::string(50, '\x2c')},
  };
  for (const auto& row : rows) {
    ReadResult expected;
    ASSERT_TRUE(expected.ParseFromString(row.bytes)) << row.name;
    const std::string expected_data = expected.data();
    expected.clear_data();
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " +
                   std::to_string(piece));
      ReadReply reply;
      ASSERT_TRUE(DecodeReadReply(InPieces(row.bytes, piece), &reply));
      EXPECT_FALSE(reply.result.has_data());
      EXPECT_EQ(reply.result.SerializeAsString(), expected.SerializeAsString());
      EXPECT_EQ(reply.data->MakeAccessor()->FetchString(-1), expected_data);
    }
  }
}

// The data bytes are the received slice's own memory, not a copy.
TEST(ReadReplyDecoderTest, DataReferencesTheReceivedBytes) {
  ReadResult result;
  result.set_eof(true);
  result.set_data(Pattern(100000, 3));
  const grpc::ByteBuffer bytes = InPieces(Serialized(result), 0);
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(bytes.Dump(&slices).ok());
  ASSERT_EQ(slices.size(), 1u);
  ReadReply reply;
  ASSERT_TRUE(DecodeReadReply(bytes, &reply));
  ASSERT_EQ(reply.data->num_contiguous_buffers(), 1);
  const ZeroCopyBuffer::Region region = reply.data->MakeAccessor()->Peek();
  const char* const received =
      reinterpret_cast<const char*>(slices[0].begin());
  EXPECT_GE(region.first, received);
  EXPECT_LE(region.first + region.second, received + slices[0].size());
  EXPECT_EQ(std::string(region.first, region.second), result.data());
}

// Bytes the standard parse refuses are refused, whole or in pieces.
TEST(ReadReplyDecoderTest, RefusesWhatTheStandardParseRefuses) {
  ReadResult result;
  result.set_data(Pattern(5000, 4));
  result.set_eof(true);
  const std::string good = Serialized(result);
  ReadResult error_only;
  error_only.mutable_error()->set_type(bridge::ErrorProto::kBusy);
  const std::string error_bytes = Serialized(error_only);
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"garbage", std::string(6, '\xff')},
      {"data cut short", good.substr(0, 100)},
      {"length cut short", std::string("\x1a\x80", 2)},
      {"tag zero", good + std::string(1, '\0')},
      {"error cut short", error_bytes.substr(0, error_bytes.size() - 1)},
      {"error holding garbage", std::string("\x0a\x02\xff\xff", 4)},
      {"data length past the end", std::string("\x1a\x10" "abc", 5)},
      // Varints longer than protobuf's parser takes them, or lengths of
      // 2^31 and more, must not be read leniently and passed on re-encoded.
      {"six-byte tag", std::string("\x90\x80\x80\x80\x80\x00\x01", 7)},
      {"six-byte data length",
       std::string("\x1a\x85\x80\x80\x80\x80\x00" "abcde", 12)},
      {"six-byte error length",
       std::string("\x0a\x82\x80\x80\x80\x80\x00\x08\x01", 9)},
      {"unknown field's length past 2^31",
       std::string("\xa2\x01\x83\x80\x80\x80\x10" "xyz", 10)},
      {"six-byte tag inside a group",
       std::string("\x2b\x88\x80\x80\x80\x80\x00\x01\x2c", 9)},
      {"group never closed", std::string("\x2b\x08\x01", 3)},
      {"group closed by another field's end", std::string("\x2b\x34", 2)},
      {"end of group outside any group", std::string("\x2c", 1)},
      {"wire type 7", std::string("\x0f\x01", 2)},
      {"groups nested deeper than the parser allows",
       std::string(1000, '\x2b') + std::string(1000, '\x2c')},
  };
  for (const auto& row : rows) {
    ReadResult standard;
    ASSERT_FALSE(standard.ParseFromString(row.bytes)) << row.name;
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " +
                   std::to_string(piece));
      ReadReply reply;
      EXPECT_FALSE(DecodeReadReply(InPieces(row.bytes, piece), &reply));
    }
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
