/*
 * Tests the catalog record helpers that catalog_steps.cc relies on. A printed record must parse
 * back to the same serialized proto, and every printed record must start with
 * kCatalogRecordFirstByte. CheckCatalogFileSize must refuse zero as kNotFound and anything above
 * kMaxCatalogRecordBytes as kInvalid. ParseCatalogRecord must refuse malformed text and malformed
 * mount paths with kInvalid and accept host:/path forms. Text wraps a string in a shared buffer
 * for the parse cases.
 */
#include "plugins/sbt/catalog_record.h"

#include <string>

#include "gtest/gtest.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

ZeroCopyBuffer::Ptr Text(const std::string& text) {
  auto buffer = std::make_shared<ZeroCopyBuffer>();
  buffer->Append(std::string(text));
  return buffer;
}

TEST(CatalogRecordTest, PrintedRecordParsesBack) {
  SbtMetadataProto record;
  record.set_major_version(1);
  record.set_minor_version(0);
  record.set_db_name("ORCL");
  record.set_db_id(1234567890123ULL);
  record.set_mount_path("10.0.0.1:/data_view/dir");
  record.set_vip("10.0.0.1");
  ZeroCopyBuffer text;
  ASSERT_TRUE(PrintCatalogRecord("piece1", record, &text).Ok());
  ASSERT_GT(text.size(), 0);
  ASSERT_TRUE(CheckCatalogFileSize("piece1", text.size()).Ok());

  SbtMetadataProto parsed;
  // A value already in the output proto must not survive into the compared serialization, since
  // the text sets db_name too.
  parsed.set_db_name("stale");
  ASSERT_TRUE(ParseCatalogRecord("piece1", text, &parsed).Ok());
  EXPECT_EQ(parsed.SerializeAsString(), record.SerializeAsString());
}

// Every record whose layout version is set begins with the byte a catalog
// file is known to begin with before its record is written, whatever the
// other fields hold or leave out.
TEST(CatalogRecordTest, RecordsBeginWithTheirKnownFirstByte) {
  SbtMetadataProto full;
  full.set_major_version(1);
  full.set_minor_version(0);
  full.set_db_name("ORCL");
  full.set_db_id(7);
  full.set_mount_path("10.0.0.1:/data_view");
  full.set_vip("10.0.0.1");
  full.set_enable_sbt_list(true);
  SbtMetadataProto version_only;
  // This record holds only a layout version, set to zero, so the first byte cannot come from any
  // other field.
  version_only.set_major_version(0);
  SbtMetadataProto odd_text = full;
  // A control byte, a newline and a quote must be escaped in the text form without changing the
  // record's first byte.
  odd_text.set_db_name("\x01\n\"");
  for (const SbtMetadataProto* record : {&full, &version_only, &odd_text}) {
    ZeroCopyBuffer text;
    ASSERT_TRUE(PrintCatalogRecord("piece1", *record, &text).Ok());
    ASSERT_GT(text.size(), 0);
    unsigned char first = 0;
    // Copies just the byte at offset 0.
    text.CopyToBuffer(&first, 0, 1);
    EXPECT_EQ(first, kCatalogRecordFirstByte) << record->ShortDebugString();
  }
}

TEST(CatalogRecordTest, FileSizes) {
  const Error empty = CheckCatalogFileSize("p", 0);
  EXPECT_EQ(empty.type(), ErrorProto::kNotFound);
  EXPECT_NE(empty.error_msg().find("empty"), std::string::npos);
  EXPECT_TRUE(CheckCatalogFileSize("p", 1).Ok());
  EXPECT_TRUE(CheckCatalogFileSize("p", kMaxCatalogRecordBytes).Ok());
  // These sizes are one past the limit, 2^40 and the largest uint64_t. Each must be refused, and
  // its decimal form must appear in the message; for the last one that is 18446744073709551615.
  for (uint64_t size : {kMaxCatalogRecordBytes + 1, uint64_t{1} << 40,
                        ~uint64_t{0}}) {
    const Error refused = CheckCatalogFileSize("p", size);
    EXPECT_EQ(refused.type(), ErrorProto::kInvalid) << size;
    EXPECT_NE(refused.error_msg().find(std::to_string(size)),
              std::string::npos)
        << refused.error_msg();
  }
}

TEST(CatalogRecordTest, BadRecordsAreInvalid) {
  struct Case {
    const char* what;
    const char* text;
  };
  // The last eight cases test the mount path. It needs exactly one colon, a non-empty host before
  // it, an absolute path after it, no control bytes and no ".." component.
  const Case kCases[] = {
      {"not text format", "this is not a record"},
      {"unknown field", "mount_path: \"h:/v\"\nbogus: 1\n"},
      {"wrong type", "db_id: \"abc\"\nmount_path: \"h:/v\"\n"},
      {"no mount_path", "major_version: 1\ndb_name: \"ORCL\"\n"},
      {"blank only", "  \n\n"},
      {"empty mount_path", "mount_path: \"\"\n"},
      {"no host", "mount_path: \":/view\"\n"},
      {"no colon", "mount_path: \"/view\"\n"},
      {"relative path", "mount_path: \"host:view\"\n"},
      {"two colons", "mount_path: \"host:/view:extra\"\n"},
      {"binary bytes", "mount_path: \"\\001\\002\"\n"},
      {"control character", "mount_path: \"h:/view\\n/x\"\n"},
      {"dot-dot component", "mount_path: \"h:/view/../other\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SbtMetadataProto record;
    const Error error = ParseCatalogRecord("piece", *Text(c.text), &record);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    // Every refusal must name the piece it concerns.
    EXPECT_NE(error.error_msg().find("piece"), std::string::npos)
        << error.error_msg();
  }
}

TEST(CatalogRecordTest, GoodMountPaths) {
  for (const char* mount_path :
       {"h:/v", "10.1.2.3:/view", "dummy_vip:/view/a/b", "host:/view/"}) {
    SbtMetadataProto record;
    const std::string text =
        std::string("mount_path: \"") + mount_path + "\"\n";
    EXPECT_TRUE(ParseCatalogRecord("p", *Text(text), &record).Ok())
        << mount_path;
    // The accepted path is stored as written, so the trailing slash of "host:/view/" stays.
    EXPECT_EQ(record.mount_path(), mount_path);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
