#include "plugins/sbt/text_proto.h"

#include <cstdint>
#include <limits>
#include <string>

#include "glog/logging.h"
#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/sbt/sbt_metadata.pb.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using google::protobuf::util::MessageDifferencer;

std::string Contents(const ZeroCopyBuffer& zcbuf) {
  return zcbuf.MakeAccessor()->FetchString(zcbuf.size());
}

// A buffer holding `text`, one block per `block_size` bytes, so that parses
// cross block boundaries inside tokens.
ZeroCopyBuffer::Ptr BufferOf(const std::string& text, size_t block_size) {
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  for (size_t i = 0; i < text.size(); i += block_size) {
    zcbuf->Append(text.substr(i, block_size));
  }
  CHECK_EQ(zcbuf->num_contiguous_buffers(),
           static_cast<int64_t>((text.size() + block_size - 1) / block_size));
  return zcbuf;
}

SbtMetadataProto Parsed(const std::string& text, size_t block_size = 4096) {
  SbtMetadataProto proto;
  std::string error;
  EXPECT_TRUE(ParseTextProto(*BufferOf(text, block_size), &proto, &error))
      << error << "\n"
      << text;
  return proto;
}

// The catalog file format: every written field is present, so a record of
// zeros and empty strings still prints all six lines.
TEST(TextProtoTest, MetadataOfZerosPrintsEveryWrittenField) {
  SbtMetadataProto proto;
  proto.set_major_version(0);
  proto.set_minor_version(0);
  proto.set_db_name("");
  proto.set_db_id(0);
  proto.set_mount_path("");
  proto.set_vip("");
  ZeroCopyBuffer zcbuf;
  ASSERT_TRUE(PrintTextProto(proto, &zcbuf));
  EXPECT_EQ(Contents(zcbuf),
            "major_version: 0\n"
            "minor_version: 0\n"
            "db_name: \"\"\n"
            "db_id: 0\n"
            "mount_path: \"\"\n"
            "vip: \"\"\n");

  const SbtMetadataProto back = Parsed(Contents(zcbuf));
  EXPECT_TRUE(MessageDifferencer::Equals(back, proto));
  EXPECT_TRUE(back.has_db_id());
  EXPECT_FALSE(back.has_enable_sbt_list());
}

TEST(TextProtoTest, MetadataRoundTripsAwkwardStrings) {
  SbtMetadataProto proto;
  proto.set_major_version(1);
  proto.set_minor_version(0);
  proto.set_db_name("ORA\"CL\\E\n\t'x'");
  proto.set_db_id(std::numeric_limits<uint64_t>::max());
  proto.set_mount_path("10.0.0.1:/vïew/ñame/データ");
  proto.set_vip(std::string("a\0b\xff\x80", 5));
  // Printed into a buffer that already holds text: printing appends.
  ZeroCopyBuffer zcbuf;
  zcbuf.Append(std::string("# catalog\n"));
  ASSERT_TRUE(PrintTextProto(proto, &zcbuf));
  const std::string text = Contents(zcbuf);
  EXPECT_THAT(text, testing::StartsWith("# catalog\nmajor_version: 1\n"));

  // Also from one-byte blocks, every token split across blocks.
  for (size_t block_size : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(block_size);
    EXPECT_TRUE(MessageDifferencer::Equals(Parsed(text, block_size), proto));
  }
}

TEST(TextProtoTest, ParserAcceptsAnyLayoutAndRefusesUnknownFields) {
  SbtMetadataProto expected;
  expected.set_vip("10.1.1.1");
  expected.set_db_name("DB1");
  expected.set_mount_path("vip:/view");
  EXPECT_TRUE(MessageDifferencer::Equals(
      Parsed("vip: \"10.1.1.1\" mount_path: 'vip:/view'\n\n  db_name:\"DB1\""),
      expected));

  // An empty file is an empty record; an absent field reads as 0, absent.
  const SbtMetadataProto empty = Parsed("");
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
  EXPECT_EQ(empty.db_id(), 0u);
  EXPECT_FALSE(empty.has_db_id());
  EXPECT_EQ(empty.mount_path(), "");

  struct Case {
    const char* text;
    const char* error_prefix;  // the line of the complaint
  };
  for (const Case& c : {
           Case{"db_name: \"DB1\"\nsnapshot_id: 7\n", "2:"},
           Case{"db_id: -1", "1:"},
           Case{"\n\ndb_name: \"unterminated", "3:"},
           Case{"\x01\x02 binary", "1:"},
       }) {
    SCOPED_TRACE(c.text);
    SbtMetadataProto proto;
    proto.set_vip("stale");
    std::string error;
    EXPECT_FALSE(ParseTextProto(*BufferOf(c.text, 4096), &proto, &error));
    EXPECT_THAT(error, testing::StartsWith(c.error_prefix));
    // The record was cleared before the parse began.
    EXPECT_FALSE(proto.has_vip());
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
