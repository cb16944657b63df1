/*
 * Holds the storage service's argument and result messages to their schema and to their wire form.
 * The table tests compare every message's field numbers, names, labels, types and explicit
 * defaults through the shared helpers. The golden tests then check the bytes the classes write and
 * parse the bytes a peer would send, with each varint traced in its comment. Field 1 of every
 * result is the shared ErrorProto, supplied by ErrorRow. Required fields are exercised through
 * IsInitialized and through parses that must fail.
 */
#include "bridge/ddw_portal/stub/rpc_service_args.pb.h"

#include <string>
#include <vector>

#include "bridge/base/schema_table_for_test.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace bridge {
namespace ddw_portal {
namespace stub {
namespace {

using namespace schema_test;  // NOLINT(build/namespaces)

// Short aliases for the field types keep each table row to one or two lines.
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kInt64 = FieldDescriptor::TYPE_INT64;
constexpr auto kUint32 = FieldDescriptor::TYPE_UINT32;
constexpr auto kUint64 = FieldDescriptor::TYPE_UINT64;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;
// Full name of the shared error message, which every result holds as field 1.
constexpr char kError[] = "talvenor.bridge.ErrorProto";

// Field 1 of every result.
FieldRow ErrorRow() {
  // An optional message field named "error", with no explicit default.
  return {1, "error", kOptional, kMessage, kError, nullptr};
}

TEST(RpcServiceArgsTest, FileTable) {
  const FileDescriptor* file = LookupFileHandleArg::descriptor()->file();
  EXPECT_EQ(file->name(), "bridge/ddw_portal/stub/rpc_service_args.proto");
  EXPECT_EQ(file->package(), "talvenor.bridge.ddw_portal.stub");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // The vector is compared whole, so the imports must appear in this order.
  EXPECT_EQ(ImportNames(file),
            (std::vector<std::string>{"bridge/base/error.proto",
                                      "bridge/snap_fs/dedup_range.proto",
                                      "open_util/net/protorpc.proto"}));
  // An empty serialization means the file sets no file-level option at all.
  EXPECT_EQ(file->options().SerializeAsString(), "");
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(MessageNames(file),
            (std::vector<std::string>{
                "LookupFileHandleArg", "LookupFileHandleResult",
                "GetFileSizeArg", "GetFileSizeResult", "SetFileSizeArg",
                "SetFileSizeResult", "ReadArg", "ReadResult", "WriteArg",
                "WriteResult", "ReadDirArg", "ReadDirResult",
                "CloneDirectoryArg", "CloneDirectoryResult",
                "CreateFileOrDirArg", "CreateFileOrDirResult",
                "RemoveFileArg", "RemoveFileResult", "RenameArg",
                "RenameResult"}));
  // 20 top-level messages and 4 nested ones.
  int nested = 0;
  // Sums the nested types of each top-level message; the four expected ones are ViewInfo,
  // DeDupAlgorithmParams, Entry and EntryMetadata, each checked by its own table below.
  for (int i = 0; i < file->message_type_count(); ++i) {
    nested += file->message_type(i)->nested_type_count();
  }
  EXPECT_EQ(nested, 4);
}

TEST(RpcServiceArgsTest, LookupTables) {
  ExpectFields(LookupFileHandleArg::descriptor(),
               {{1, "path_in_view", kRequired, kString, "", nullptr},
                {2, "nfs_mount_path", kOptional, kString, "", nullptr},
                {3, "cifs_mount_path", kOptional, kString, "", nullptr},
                {4, "view_info", kOptional, kMessage,
                 "talvenor.bridge.ddw_portal.stub.LookupFileHandleArg."
                 "ViewInfo",
                 nullptr}});
  ExpectFields(LookupFileHandleArg_ViewInfo::descriptor(),
               {{1, "view_box_id", kRequired, kInt64, "", nullptr},
                {2, "view_id", kRequired, kInt64, "", nullptr}});
  ExpectFields(LookupFileHandleResult::descriptor(),
               {ErrorRow(),
                {2, "file_handle", kOptional, kBytes, "", nullptr},
                {3, "use_dedup_chunks", kOptional, kBool, "", "true"},
                {4, "dedup_algo_params", kOptional, kMessage,
                 "talvenor.bridge.ddw_portal.stub.LookupFileHandleResult."
                 "DeDupAlgorithmParams",
                 nullptr}});
  // Explicit defaults: a result that leaves these fields out reads 8192, 24576 and TLV_FP_1.
  ExpectFields(LookupFileHandleResult_DeDupAlgorithmParams::descriptor(),
               {{1, "min_chunk_size", kOptional, kInt32, "", "8192"},
                {2, "max_chunk_size", kOptional, kInt32, "", "24576"},
                {3, "fp_algo", kOptional, kEnum,
                 "talvenor.bridge.ddw_portal.stub.LookupFileHandleResult."
                 "DeDupAlgorithmParams.ChunkingAlgo",
                 "TLV_FP_1"}});
  // TLV_FP_1 is the only value and is numbered 1, so no value has number 0.
  ExpectEnumValues(
      LookupFileHandleResult_DeDupAlgorithmParams_ChunkingAlgo_descriptor(),
      {{"TLV_FP_1", 1}});
}

TEST(RpcServiceArgsTest, FileSizeReadAndWriteTables) {
  ExpectFields(GetFileSizeArg::descriptor(),
               {{1, "file_handle", kRequired, kBytes, "", nullptr}});
  ExpectFields(GetFileSizeResult::descriptor(),
               {ErrorRow(), {2, "file_size", kOptional, kUint64, "", nullptr}});
  ExpectFields(SetFileSizeArg::descriptor(),
               {{1, "file_handle", kRequired, kBytes, "", nullptr},
                {2, "file_size", kRequired, kUint64, "", nullptr}});
  // A result with only field 1 carries nothing beyond success or an error.
  ExpectFields(SetFileSizeResult::descriptor(), {ErrorRow()});
  ExpectFields(ReadArg::descriptor(),
               {{1, "file_handle", kRequired, kBytes, "", nullptr},
                {2, "offset", kOptional, kInt64, "", nullptr},
                {3, "count", kOptional, kInt64, "", nullptr}});
  ExpectFields(ReadResult::descriptor(),
               {ErrorRow(),
                {2, "eof", kOptional, kBool, "", nullptr},
                {3, "data", kOptional, kBytes, "", nullptr}});
  ExpectFields(WriteArg::descriptor(),
               {{1, "file_handle", kRequired, kBytes, "", nullptr},
                {2, "dedup_range", kOptional, kMessage,
                 "talvenor.bridge.snap_fs.DedupRange", nullptr},
                {3, "offset", kOptional, kInt64, "", nullptr},
                {4, "data", kOptional, kBytes, "", nullptr}});
  // Two parallel repeated lists, where the i-th offset goes with the i-th length.
  ExpectFields(WriteResult::descriptor(),
               {ErrorRow(),
                {2, "missing_range_offset_vec", kRepeated, kInt64, "",
                 nullptr},
                {3, "missing_range_length_vec", kRepeated, kInt64, "",
                 nullptr}});
  // proto2 scalars are not packed unless asked.
  EXPECT_FALSE(
      WriteResult::descriptor()->FindFieldByNumber(2)->is_packed());
  // Because the fields are unpacked, each element is written with its own tag, and the WriteResult
  // golden bytes below rely on that.
  EXPECT_FALSE(
      WriteResult::descriptor()->FindFieldByNumber(3)->is_packed());
}

TEST(RpcServiceArgsTest, ReadDirTables) {
  // max_entries has an explicit default of 1000 and read_metadata has none, so an absent
  // read_metadata reads false.
  ExpectFields(ReadDirArg::descriptor(),
               {{1, "file_handle", kRequired, kBytes, "", nullptr},
                {2, "cookie", kOptional, kInt64, "", nullptr},
                {3, "max_entries", kOptional, kInt32, "", "1000"},
                {4, "read_metadata", kOptional, kBool, "", nullptr}});
  ExpectFields(ReadDirResult::descriptor(),
               {ErrorRow(),
                {2, "entry_vec", kRepeated, kMessage,
                 "talvenor.bridge.ddw_portal.stub.ReadDirResult.Entry",
                 nullptr},
                {3, "cookie", kOptional, kInt64, "", nullptr}});
  ExpectFields(ReadDirResult_Entry::descriptor(),
               {{1, "name", kRequired, kBytes, "", nullptr},
                {2, "metadata", kOptional, kMessage,
                 "talvenor.bridge.ddw_portal.stub.ReadDirResult."
                 "EntryMetadata",
                 nullptr}});
  // type defaults to kFile, but ctime_usecs and mtime_usecs are required, so metadata without both
  // times cannot be parsed.
  ExpectFields(ReadDirResult_EntryMetadata::descriptor(),
               {{1, "type", kOptional, kEnum,
                 "talvenor.bridge.ddw_portal.stub.ReadDirResult."
                 "EntryMetadata.Type",
                 "kFile"},
                {2, "ctime_usecs", kRequired, kInt64, "", nullptr},
                {3, "mtime_usecs", kRequired, kInt64, "", nullptr},
                {4, "size", kOptional, kInt64, "", nullptr}});
  ExpectEnumValues(
      ReadDirResult_EntryMetadata_Type_descriptor(),
      {{"kFile", 1}, {"kDirectory", 2}, {"kSymLink", 3}, {"kOther", 4}});
}

TEST(RpcServiceArgsTest, NamespaceTables) {
  ExpectFields(CloneDirectoryArg::descriptor(),
               {{1, "src_dir_name", kRequired, kString, "", nullptr},
                {2, "target_parent_dir_name", kRequired, kString, "",
                 nullptr},
                {3, "target_dir_name", kRequired, kString, "", nullptr},
                {4, "mode", kRequired, kUint32, "", nullptr},
                {5, "uid", kRequired, kUint32, "", nullptr},
                {6, "gid", kRequired, kUint32, "", nullptr}});
  ExpectFields(CloneDirectoryResult::descriptor(),
               {ErrorRow(),
                {2, "directory_handle", kOptional, kBytes, "", nullptr}});
  // create_type and create_verifier are the only optional fields; the other five must all be set
  // before the argument is initialized.
  ExpectFields(CreateFileOrDirArg::descriptor(),
               {{1, "parent_dir_name", kRequired, kString, "", nullptr},
                {2, "entity_name", kRequired, kString, "", nullptr},
                {3, "mode", kRequired, kUint32, "", nullptr},
                {4, "uid", kRequired, kUint32, "", nullptr},
                {5, "gid", kRequired, kUint32, "", nullptr},
                {6, "create_type", kOptional, kUint32, "", nullptr},
                {7, "create_verifier", kOptional, kInt64, "", nullptr}});
  ExpectFields(CreateFileOrDirResult::descriptor(),
               {ErrorRow(),
                {2, "entity_handle", kOptional, kBytes, "", nullptr}});
  ExpectFields(RemoveFileArg::descriptor(),
               {{1, "parent_dir_name", kRequired, kString, "", nullptr},
                {2, "file_name", kRequired, kString, "", nullptr}});
  ExpectFields(RemoveFileResult::descriptor(), {ErrorRow()});
  ExpectFields(RenameArg::descriptor(),
               {{1, "src_parent_dir_name", kRequired, kString, "", nullptr},
                {2, "src_entity_name", kRequired, kString, "", nullptr},
                {3, "target_parent_dir_name", kRequired, kString, "",
                 nullptr},
                {4, "target_entity_name", kRequired, kString, "", nullptr}});
  ExpectFields(RenameResult::descriptor(), {ErrorRow()});
}

// Hand-encoded messages of the main road. Each is checked both ways: what
// the classes write, and what they read from bytes a peer would send.

TEST(RpcServiceArgsTest, LookupGoldenBytes) {
  LookupFileHandleArg arg;
  arg.set_path_in_view("db/p1");
  arg.set_nfs_mount_path("10.0.0.1:/v");
  // 0x0a is field 1 length-delimited with length 5 for "db/p1"; 0x12 is field 2 with length 0x0b,
  // which is 11 bytes.
  const std::string wire = std::string("\x0a\x05", 2) + "db/p1" +
                           std::string("\x12\x0b", 2) + "10.0.0.1:/v";
  // Fields are written in number order, and the unset fields 3 and 4 are not written.
  EXPECT_EQ(arg.SerializeAsString(), wire);

  // { file_handle: "H\0" use_dedup_chunks: false
  //   dedup_algo_params { min_chunk_size: 4096 max_chunk_size: 65536 } }
  const std::string result_wire("\x12\x02H\x00\x18\x00"
                                "\x22\x07\x08\x80\x20\x10\x80\x80\x04",
                                15);
  // The bytes hold file_handle "H" plus a zero byte, an explicit use_dedup_chunks of 0, and 7
  // bytes of dedup_algo_params: min_chunk_size 0x80 0x20 = 32 * 128 = 4096 and max_chunk_size 0x80
  // 0x80 0x04 = 4 * 16384 = 65536.
  LookupFileHandleResult result;
  ASSERT_TRUE(result.ParseFromString(result_wire));
  EXPECT_FALSE(result.has_error());
  // The embedded zero byte must survive, which is why both literals are built with an explicit
  // length.
  EXPECT_EQ(result.file_handle(), std::string("H\0", 2));
  // false arrived on the wire, so the field counts as present; an absent field would read its
  // default, true.
  EXPECT_TRUE(result.has_use_dedup_chunks());
  EXPECT_FALSE(result.use_dedup_chunks());
  EXPECT_EQ(result.dedup_algo_params().min_chunk_size(), 4096);
  EXPECT_EQ(result.dedup_algo_params().max_chunk_size(), 65536);
  // fp_algo was not sent, so the nested message reads its explicit default.
  EXPECT_EQ(result.dedup_algo_params().fp_algo(),
            LookupFileHandleResult_DeDupAlgorithmParams::TLV_FP_1);
  // Writing the parsed message back reproduces all 15 bytes, since the fields were sent in number
  // order.
  EXPECT_EQ(result.SerializeAsString(), result_wire);
}

TEST(RpcServiceArgsTest, LookupResultDefaults) {
  LookupFileHandleResult result;
  // Only file_handle is sent: 0x12, length 1, "H".
  ASSERT_TRUE(result.ParseFromString(std::string("\x12\x01H", 3)));
  EXPECT_TRUE(result.use_dedup_chunks());
  // Reading an absent message field returns a default instance, so the getters below report the
  // table's explicit defaults without setting anything.
  EXPECT_FALSE(result.has_dedup_algo_params());
  EXPECT_EQ(result.dedup_algo_params().min_chunk_size(), 8192);
  EXPECT_EQ(result.dedup_algo_params().max_chunk_size(), 24576);
  EXPECT_EQ(result.dedup_algo_params().fp_algo(),
            LookupFileHandleResult_DeDupAlgorithmParams::TLV_FP_1);

  // fp_algo 2 is not a value: kept aside, the field reads its default.
  LookupFileHandleResult_DeDupAlgorithmParams params;
  // 0x18 is field 3 as a varint, carrying 2.
  ASSERT_TRUE(params.ParseFromString(std::string("\x18\x02", 2)));
  EXPECT_FALSE(params.has_fp_algo());
  EXPECT_EQ(params.fp_algo(),
            LookupFileHandleResult_DeDupAlgorithmParams::TLV_FP_1);
  // The unknown 2 is written back unchanged.
  EXPECT_EQ(params.SerializeAsString(), std::string("\x18\x02", 2));
}

TEST(RpcServiceArgsTest, WriteWithDedupRangesGoldenBytes) {
  // Twenty bytes of 0xab, the size of a SHA-1 digest.
  const std::string sha1(20, '\xab');
  // Hashes first: two ranges, the second an all-zero one; no offset, no data.
  WriteArg hashes;
  hashes.set_file_handle("fh");
  snap_fs::RangeInfo* first = hashes.mutable_dedup_range()->add_range_vec();
  first->set_offset(0);
  first->set_chunk_len(8192);
  first->set_sha1(sha1);
  snap_fs::RangeInfo* zero = hashes.mutable_dedup_range()->add_range_vec();
  zero->set_offset(8192);
  zero->set_chunk_len(100);
  zero->set_is_zero(true);
  // is_dedup_chunk is set explicitly, so it is written as 0x40 0x00 even though its value is
  // false.
  zero->set_is_dedup_chunk(false);
  // The first range is 2 + 3 + 2 + 20 = 27 bytes and the second is 3 + 2 + 2 + 2 = 9, so
  // dedup_range holds 2 + 27 + 2 + 9 = 40 bytes, which is 0x28.
  const std::string hashes_wire =
      std::string("\x0a\x02" "fh"               // file_handle
                  "\x12\x28"                    // dedup_range, 40 bytes
                  "\x0a\x1b"                    // range_vec, 27 bytes
                  "\x08\x00"                    // offset 0
                  "\x10\x80\x40"                // chunk_len 8192
                  "\x1a\x14",                   // sha1, 20 bytes
                  15) +
      sha1 +
      std::string("\x0a\x09"                    // range_vec, 9 bytes
                  "\x08\x80\x40"                // offset 8192
                  "\x10\x64"                    // chunk_len 100
                  "\x20\x01"                    // is_zero
                  "\x40\x00",                   // is_dedup_chunk false
                  11);
  EXPECT_EQ(hashes.SerializeAsString(), hashes_wire);
  // Both ranges carry an offset and the argument has its file_handle, so no required field is
  // missing.
  EXPECT_TRUE(hashes.IsInitialized());

  // Missing data: the range with has_data, its bytes in data.
  WriteArg missing;
  // The range body is 4 + 2 + 22 + 2 = 30 bytes, and its offset 0x80 0x80 0x01 is 1 * 16384.
  // has_data sits inside the range, while data, field 4, follows dedup_range at the top level.
  ASSERT_TRUE(missing.ParseFromString(
      std::string("\x0a\x02" "fh"
                  "\x12\x20"              // dedup_range, 32 bytes
                  "\x0a\x1e"              // range_vec, 30 bytes
                  "\x08\x80\x80\x01"      // offset 16384
                  "\x10\x04"              // chunk_len 4
                  "\x1a\x14",             // sha1
                  16) +
      sha1 +
      std::string("\x28\x01"              // has_data
                  "\x22\x04" "abcd",      // data
                  8)));
  EXPECT_EQ(missing.file_handle(), "fh");
  // The top-level offset, field 3, was not sent.
  EXPECT_FALSE(missing.has_offset());
  ASSERT_EQ(missing.dedup_range().range_vec_size(), 1);
  const snap_fs::RangeInfo& range = missing.dedup_range().range_vec(0);
  EXPECT_EQ(range.offset(), 16384);
  EXPECT_EQ(range.chunk_len(), 4);
  EXPECT_EQ(range.sha1(), sha1);
  EXPECT_TRUE(range.has_data());
  // is_dedup_chunk was not on the wire, so this true is RangeInfo's default for it.
  EXPECT_TRUE(range.is_dedup_chunk());
  EXPECT_EQ(missing.data(), "abcd");

  // Plain write: { file_handle: "fh" offset: 1048576 data: "xy" }.
  WriteArg plain;
  plain.set_file_handle("fh");
  plain.set_offset(1 << 20);
  plain.set_data("xy");
  // offset 1 << 20 = 1048576 encodes as 0x80 0x80 0x40, which is 64 * 16384.
  EXPECT_EQ(plain.SerializeAsString(),
            std::string("\x0a\x02" "fh" "\x18\x80\x80\x40" "\x22\x02" "xy",
                        12));

  // The service's answer: the missing chunks' offsets and lengths.
  WriteResult result;
  // The unpacked entries interleave: field 2 takes 16384 and then 0, and field 3 takes 4 and then
  // 8192 (0x80 0x40). Each list keeps arrival order, so index i of one list pairs with index i of
  // the other.
  ASSERT_TRUE(result.ParseFromString(
      std::string("\x10\x80\x80\x01\x18\x04\x10\x00\x18\x80\x40", 11)));
  EXPECT_FALSE(result.has_error());
  ASSERT_EQ(result.missing_range_offset_vec_size(), 2);
  ASSERT_EQ(result.missing_range_length_vec_size(), 2);
  EXPECT_EQ(result.missing_range_offset_vec(0), 16384);
  EXPECT_EQ(result.missing_range_length_vec(0), 4);
  EXPECT_EQ(result.missing_range_offset_vec(1), 0);
  EXPECT_EQ(result.missing_range_length_vec(1), 8192);
}

TEST(RpcServiceArgsTest, WriteRequiresHandleAndRangeOffsets) {
  WriteArg arg;
  // file_handle is required and not yet set.
  EXPECT_FALSE(arg.IsInitialized());
  arg.set_file_handle("fh");
  EXPECT_TRUE(arg.IsInitialized());
  arg.mutable_dedup_range()->add_range_vec()->set_chunk_len(8192);
  // A range with only chunk_len leaves a required field of RangeInfo unset, and IsInitialized
  // checks nested messages too.
  EXPECT_FALSE(arg.IsInitialized());
}

TEST(RpcServiceArgsTest, ReadGoldenBytes) {
  ReadArg arg;
  arg.set_file_handle("fh");
  arg.set_offset(3 << 20);
  arg.set_count(1 << 20);
  // offset 3 << 20 = 3145728 encodes as 0x80 0x80 0xc0 0x01, which is 64 * 16384 + 1 * 2097152;
  // count 1 << 20 encodes as 0x80 0x80 0x40.
  EXPECT_EQ(arg.SerializeAsString(),
            std::string("\x0a\x02" "fh" "\x10\x80\x80\xc0\x01"
                        "\x18\x80\x80\x40",
                        13));

  // { eof: true data: "xyz" }
  ReadResult result;
  // 0x10 0x01 is eof true, and 0x1a 0x03 is a data field of three bytes.
  ASSERT_TRUE(result.ParseFromString(std::string("\x10\x01\x1a\x03" "xyz", 7)));
  EXPECT_FALSE(result.has_error());
  EXPECT_TRUE(result.eof());
  EXPECT_EQ(result.data(), "xyz");

  // { error { type: kNonExistent error_detail: "gone" } }
  ASSERT_TRUE(result.ParseFromString(
      std::string("\x0a\x08\x08\x04\x12\x04" "gone", 10)));
  ASSERT_TRUE(result.has_error());
  // Type number 4 is kNonExistent, fifth in the enum; the error body is 8 bytes, holding the type
  // and a 4-byte detail.
  EXPECT_EQ(result.error().type(), ErrorProto::kNonExistent);
  EXPECT_EQ(result.error().error_detail(), "gone");
  // ParseFromString clears the message first, so the data from the previous parse is gone.
  EXPECT_FALSE(result.has_data());
}

TEST(RpcServiceArgsTest, ReadDirDefaultsAndRequiredFields) {
  ReadDirArg arg;
  arg.set_file_handle("d");
  // Reading max_entries before it is set gives the explicit default.
  EXPECT_EQ(arg.max_entries(), 1000);
  // A default that was never set is not written, so only the handle's three bytes appear.
  EXPECT_EQ(arg.SerializeAsString(), std::string("\x0a\x01" "d", 3));
  arg.set_cookie(0);
  arg.set_max_entries(100);
  arg.set_read_metadata(true);
  // cookie 0 and max_entries 100 (0x64) were set explicitly, so both are written even though
  // cookie holds 0.
  EXPECT_EQ(arg.SerializeAsString(),
            std::string("\x0a\x01" "d" "\x10\x00\x18\x64\x20\x01", 9));

  // { entry_vec { name: "p1" metadata { ctime_usecs: 1 mtime_usecs: 2 } } }
  ReadDirResult result;
  // The entry is 10 bytes: name "p1" and 4 bytes of metadata with ctime_usecs 1 and mtime_usecs 2;
  // type is absent.
  ASSERT_TRUE(result.ParseFromString(std::string(
      "\x12\x0a\x0a\x02" "p1" "\x12\x04\x10\x01\x18\x02", 12)));
  ASSERT_EQ(result.entry_vec_size(), 1);
  EXPECT_EQ(result.entry_vec(0).name(), "p1");
  EXPECT_EQ(result.entry_vec(0).metadata().type(),
            ReadDirResult_EntryMetadata::kFile);
  EXPECT_FALSE(result.has_cookie());

  // An entry without its name, or metadata without its times, is refused.
  EXPECT_FALSE(result.ParseFromString(std::string("\x12\x00", 2)));
  // This entry has its name, but its 2-byte metadata holds only ctime_usecs, so the missing
  // required mtime_usecs makes the parse fail.
  EXPECT_FALSE(result.ParseFromString(std::string(
      "\x12\x08\x0a\x02" "p1" "\x12\x02\x10\x01", 10)));
}

TEST(RpcServiceArgsTest, CreateArgumentsOfFileAndDirectory) {
  CreateFileOrDirArg arg;
  arg.set_parent_dir_name("/v/db");
  arg.set_entity_name("p1");
  arg.set_mode(0644);
  arg.set_uid(1000);
  arg.set_gid(1000);
  arg.set_create_type(2);
  arg.set_create_verifier(-2);
  // 0644 is octal: 6 * 64 + 4 * 8 + 4 = 420.
  EXPECT_EQ(arg.mode(), 420u);
  // 420 encodes as 0xa4 0x03 (36 plus the continuation bit, then 3 * 128), and 1000 as 0xe8 0x07
  // (104 + 7 * 128). The int64 -2 takes the full ten-byte varint of its two's-complement value,
  // for a total of 7 + 4 + 3 + 6 + 2 + 11 = 33 bytes.
  EXPECT_EQ(arg.SerializeAsString(),
            std::string("\x0a\x05" "/v/db" "\x12\x02" "p1"
                        "\x18\xa4\x03"           // mode 420
                        "\x20\xe8\x07\x28\xe8\x07"  // uid, gid 1000
                        "\x30\x02"               // create_type 2
                        "\x38\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01",
                        33));
  arg.set_mode(0755);
  // 0755 is octal: 7 * 64 + 5 * 8 + 5 = 493.
  EXPECT_EQ(arg.mode(), 493u);
}

}  // namespace
}  // namespace stub
}  // namespace ddw_portal
}  // namespace bridge
}  // namespace talvenor
