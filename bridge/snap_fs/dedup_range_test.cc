/*
 * Pins the dedup_range.proto schema and the proto2 behaviour that callers rely on: RangeInfo's
 * field numbers, labels, types and defaults; the list message DedupRange; how unset and explicitly
 * set defaults serialize; and how a missing required offset in any listed range makes the whole
 * list uninitialized.
 */
#include "bridge/snap_fs/dedup_range.pb.h"

#include <string>

#include "bridge/base/schema_table_for_test.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace bridge {
namespace snap_fs {
namespace {

using namespace schema_test;  // NOLINT(build/namespaces)

TEST(DedupRangeTest, SchemaTable) {
  const FileDescriptor* file = DedupRange::descriptor()->file();
  EXPECT_EQ(file->name(), "bridge/snap_fs/dedup_range.proto");
  EXPECT_EQ(file->package(), "talvenor.bridge.snap_fs");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  // No file options are set, so they serialize to an empty string.
  EXPECT_EQ(file->options().SerializeAsString(), "");
  EXPECT_EQ(MessageNames(file),
            (std::vector<std::string>{"RangeInfo", "DedupRange"}));

  // Each row gives the number, name, label, type, message type name and expected default.
  // chunk_len defaults to 16384 and is_dedup_chunk to true, unlike the zero-like defaults of the
  // other fields.
  ExpectFields(
      RangeInfo::descriptor(),
      {{1, "offset", kRequired, FieldDescriptor::TYPE_INT64, "", nullptr},
       {2, "chunk_len", kOptional, FieldDescriptor::TYPE_INT64, "", "16384"},
       {3, "sha1", kOptional, FieldDescriptor::TYPE_BYTES, "", nullptr},
       {4, "is_zero", kOptional, FieldDescriptor::TYPE_BOOL, "", "false"},
       {5, "has_data", kOptional, FieldDescriptor::TYPE_BOOL, "", "false"},
       {6, "chunk_offset", kOptional, FieldDescriptor::TYPE_INT32, "", "0"},
       {7, "range_len", kOptional, FieldDescriptor::TYPE_INT32, "", "0"},
       {8, "is_dedup_chunk", kOptional, FieldDescriptor::TYPE_BOOL, "",
        "true"}});
  ExpectFields(DedupRange::descriptor(),
               {{1, "range_vec", kRepeated, FieldDescriptor::TYPE_MESSAGE,
                 "talvenor.bridge.snap_fs.RangeInfo", nullptr}});
}

TEST(DedupRangeTest, DefaultsAndPresence) {
  RangeInfo range;
  EXPECT_EQ(range.chunk_len(), 16384);
  EXPECT_TRUE(range.is_dedup_chunk());
  EXPECT_EQ(range.offset(), 0);
  EXPECT_FALSE(range.is_zero());
  EXPECT_FALSE(range.has_data());
  EXPECT_EQ(range.chunk_offset(), 0);
  EXPECT_EQ(range.range_len(), 0);
  EXPECT_EQ(range.sha1(), "");
  // Defaults are not serialized unless set, so an untouched message takes zero bytes.
  EXPECT_EQ(range.ByteSizeLong(), 0u);
  EXPECT_FALSE(range.IsInitialized());  // offset is required

  // Only offset and chunk_len: is_dedup_chunk is not written and reads true
  // on the other side.
  range.set_offset(8192);
  // Setting a field to any value, here 100, makes it present and written.
  range.set_chunk_len(100);
  const std::string wire = range.SerializeAsString();
  EXPECT_EQ(wire, std::string("\x08\x80\x40\x10\x64", 5));
  RangeInfo parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_FALSE(parsed.has_is_dedup_chunk());
  EXPECT_TRUE(parsed.is_dedup_chunk());

  // false is present and written; clearing brings back true.
  range.set_is_dedup_chunk(false);
  // The expected bytes are the earlier ones followed by the is_dedup_chunk field.
  EXPECT_EQ(range.SerializeAsString(),
            std::string("\x08\x80\x40\x10\x64\x40\x00", 7));
  range.clear_is_dedup_chunk();
  EXPECT_TRUE(range.is_dedup_chunk());
  EXPECT_FALSE(range.has_is_dedup_chunk());

  // Clear restores the declared defaults, not zero.
  range.Clear();
  EXPECT_EQ(range.chunk_len(), 16384);
  EXPECT_TRUE(range.is_dedup_chunk());
}

TEST(DedupRangeTest, RangeListInitialisation) {
  DedupRange ranges;
  EXPECT_TRUE(ranges.IsInitialized());  // no range to lack an offset
  ranges.add_range_vec()->set_offset(0);
  EXPECT_TRUE(ranges.IsInitialized());
  // The second range has no offset, and IsInitialized checks every nested message, so the list
  // fails.
  ranges.add_range_vec()->set_chunk_len(10);
  EXPECT_FALSE(ranges.IsInitialized());
}

}  // namespace
}  // namespace snap_fs
}  // namespace bridge
}  // namespace talvenor
