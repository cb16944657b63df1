// Tests of the catalog records and data-view accessors, through the storage
// accessor, against the loopback storage service.

#include "plugins/sbt/catalog_files.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/view_fixture_for_test.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// ---- Catalog records -------------------------------------------------------

TEST_F(RemoteBridgeStorageReadTest, GetMetadataReadsAndChecksTheRecord) {
  // A catalog accessor over view "catalog" reads a record whose mount path names the data view
  // "data/sub".
  auto catalog = MakeAccessor("dummy_vip:/catalog", /*is_catalog=*/true);
  MakeFile("catalog", "piece", RecordText("127.0.0.1:/data/sub"));
  auto record = std::make_shared<SbtMetadataProto>();
  ASSERT_TRUE(ReadCatalogRecordFile(catalog.get(), "piece", record).Ok());
  EXPECT_EQ(record->mount_path(), "127.0.0.1:/data/sub");
  EXPECT_EQ(record->db_name(), "ORCL");
  // The name and id checked here are the ones RecordText writes besides the mount path.
  EXPECT_EQ(record->db_id(), 42u);

  // A record larger than one Read call is read in pieces.
  FLAGS_sbt_max_read_size_bytes = 16;
  // This accessor is made after the flag was lowered to 16 bytes, so the same record arrives
  // through several reads of at most 16 bytes each.
  auto small_reads = MakeAccessor("dummy_vip:/catalog", /*is_catalog=*/true);
  ASSERT_TRUE(ReadCatalogRecordFile(small_reads.get(), "piece", record).Ok());
  EXPECT_EQ(record->mount_path(), "127.0.0.1:/data/sub");
  // The flag is set back so later reads go in one call again.
  FLAGS_sbt_max_read_size_bytes = kMiB;

  // These cover each failure class: an empty file means no record yet, bytes that do not parse,
  // and text that parses but names no mount path; "missing" fails at the open.
  MakeFile("catalog", "empty", "");
  MakeFile("catalog", "garbage", "\x01\x02 nonsense");
  MakeFile("catalog", "no_mount", "db_name: \"ORCL\"\n");
  const struct {
    const char* name;
    ErrorProto::Type type;
  } kCases[] = {
      {"missing", ErrorProto::kNotFound},
      {"empty", ErrorProto::kNotFound},
      {"garbage", ErrorProto::kInvalid},
      {"no_mount", ErrorProto::kInvalid},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ReadCatalogRecordFile(catalog.get(), c.name, record).type(),
              c.type)
        << c.name;
  }
}

TEST_F(RemoteBridgeStorageReadTest, GetDataAccessorIsReusedAndRePointed) {
  auto catalog = MakeAccessor("dummy_vip:/catalog", /*is_catalog=*/true);
  SbtMetadataProto first;
  first.set_mount_path("127.0.0.1:/data");
  first.set_vip("10.1.1.1");
  SbtMetadataProto second;
  second.set_mount_path("127.0.0.1:/data2/sub");
  Error error;
  RemoteBridgeStorage::Ptr data = catalog->GetDataAccessor(first, &error);
  ASSERT_NE(data, nullptr) << error.ToString();
  // The data accessor keeps the catalog's vip, not the vip the record names, and takes its mount
  // path from the record.
  EXPECT_EQ(data->GetVip(), catalog->GetVip());
  EXPECT_EQ(data->GetMountPath(), "127.0.0.1:/data");
  EXPECT_FALSE(data->IsCatalogView());
  // A second record yields the same accessor, pointed at the new mount path.
  EXPECT_EQ(catalog->GetDataAccessor(second), data);
  EXPECT_EQ(data->GetMountPath(), "127.0.0.1:/data2/sub");

  SbtMetadataProto bad;
  bad.set_mount_path("nocolon");
  // A mount path without a host part is refused with kInvalid, and the existing data accessor
  // keeps its previous path.
  EXPECT_EQ(catalog->GetDataAccessor(bad, &error), nullptr);
  EXPECT_EQ(error.type(), ErrorProto::kInvalid);
  EXPECT_EQ(data->GetMountPath(), "127.0.0.1:/data2/sub");
}

TEST_F(RemoteBridgeStorageReadTest, RePointedDataAccessorWalksItsNewPath) {
  auto catalog = MakeAccessor("dummy_vip:/catalog", /*is_catalog=*/true);
  SbtMetadataProto first;
  first.set_mount_path("127.0.0.1:/data/a");
  RemoteBridgeStorage::Ptr data = catalog->GetDataAccessor(first);
  ASSERT_NE(data, nullptr);
  // MaybeCreateSubdirs creates the directories of the accessor's path on the loopback server.
  ASSERT_TRUE(data->MaybeCreateSubdirs().Ok());
  EXPECT_TRUE(Exists("data/a"));
  SbtMetadataProto second;
  second.set_mount_path("127.0.0.1:/data2/b/c");
  ASSERT_EQ(catalog->GetDataAccessor(second), data);
  ASSERT_TRUE(data->MaybeCreateSubdirs().Ok());
  EXPECT_TRUE(Exists("data2/b/c"));
  // Pointed at the same path again: nothing is walked.
  server_->ClearCalls();
  ASSERT_EQ(catalog->GetDataAccessor(second), data);
  ASSERT_TRUE(data->MaybeCreateSubdirs().Ok());
  EXPECT_EQ(server_->Calls().size(), 0u);
}

TEST_F(RemoteBridgeStorageReadTest, WriteMetadataFileThenGetMetadata) {
  auto catalog = MakeAccessor("dummy_vip:/catalog", /*is_catalog=*/true);
  FileHandle::Ptr created;
  // The file exists but is empty, as during a backup in progress, so reading it is kNotFound.
  ASSERT_TRUE(catalog->OpenForWrite("piece", &created, false).Ok());
  auto record = std::make_shared<SbtMetadataProto>();
  // Empty until the record is written: no record yet.
  EXPECT_EQ(ReadCatalogRecordFile(catalog.get(), "piece", record).type(),
            ErrorProto::kNotFound);
  SbtMetadataProto written;
  written.set_major_version(1);
  written.set_minor_version(0);
  written.set_db_name("ORCL");
  written.set_db_id(7);
  written.set_mount_path("127.0.0.1:/data");
  written.set_vip("127.0.0.1");
  ASSERT_TRUE(WriteCatalogRecordFile(catalog.get(), "piece", written).Ok());
  ASSERT_TRUE(ReadCatalogRecordFile(catalog.get(), "piece", record).Ok());
  // Comparing the serialized bytes checks that every field survives the round trip.
  EXPECT_EQ(record->SerializeAsString(), written.SerializeAsString());
  // Writing needs an existing file: the lookup's kNotFound comes back.
  EXPECT_EQ(WriteCatalogRecordFile(catalog.get(), "missing", written).type(),
            ErrorProto::kNotFound);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
