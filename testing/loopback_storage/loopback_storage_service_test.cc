#include "testing/loopback_storage/loopback_storage_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bridge/ddw_portal/stub/grpc_service.grpc.pb.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "gtest/gtest.h"
#include "open_util/base/sha1.h"
#include "testing/loopback_storage/loopback_storage_server.h"

namespace talvenor {
namespace loopback_storage {
namespace {

using bridge::ErrorProto;
using bridge::ddw_portal::stub::CloneDirectoryArg;
using bridge::ddw_portal::stub::CloneDirectoryResult;
using bridge::ddw_portal::stub::CreateFileOrDirArg;
using bridge::ddw_portal::stub::CreateFileOrDirResult;
using bridge::ddw_portal::stub::GetFileSizeArg;
using bridge::ddw_portal::stub::GetFileSizeResult;
using bridge::ddw_portal::stub::GRpcService;
using bridge::ddw_portal::stub::LookupFileHandleArg;
using bridge::ddw_portal::stub::LookupFileHandleResult;
using bridge::ddw_portal::stub::ReadArg;
using bridge::ddw_portal::stub::ReadDirArg;
using bridge::ddw_portal::stub::ReadDirResult;
using bridge::ddw_portal::stub::ReadDirResult_EntryMetadata;
using bridge::ddw_portal::stub::ReadResult;
using bridge::ddw_portal::stub::RemoveFileArg;
using bridge::ddw_portal::stub::RemoveFileResult;
using bridge::ddw_portal::stub::RenameArg;
using bridge::ddw_portal::stub::RenameResult;
using bridge::ddw_portal::stub::SetFileSizeArg;
using bridge::ddw_portal::stub::SetFileSizeResult;
using bridge::ddw_portal::stub::WriteArg;
using bridge::ddw_portal::stub::WriteResult;
using bridge::snap_fs::RangeInfo;

constexpr int kExclusive = 2;

std::string ReadLocalFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool LocalExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Deterministic bytes that differ per seed.
std::string Bytes(int64_t size, int seed) {
  std::string data(size, 0);
  uint32_t x = 2463534242u + seed * 7919;
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

class LoopbackStorageServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(StorageOptions()); }

  void StartServer(const StorageOptions& storage) {
    stub_.reset();
    server_.reset();
    ServerOptions options;
    options.views = {"view"};
    options.storage = storage;
    plugins::Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(128 << 20);
    stub_ = GRpcService::NewStub(grpc::CreateCustomChannel(
        server_->address(), grpc::InsecureChannelCredentials(), args));
  }

  std::string Mount(const std::string& view = "view") {
    return server_->MountPath(view);
  }

  template <typename Arg, typename Result, typename Method>
  Result Call(Method method, const Arg& arg) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(30));
    Result result;
    status_ = (stub_.get()->*method)(&context, arg, &result);
    return result;
  }

  LookupFileHandleResult Lookup(const std::string& path,
                                const std::string& mount = "") {
    LookupFileHandleArg arg;
    arg.set_path_in_view(path);
    arg.set_nfs_mount_path(mount.empty() ? Mount() : mount);
    return Call<LookupFileHandleArg, LookupFileHandleResult>(
        &GRpcService::Stub::LookupFileHandle, arg);
  }

  std::string Handle(const std::string& path) {
    LookupFileHandleResult result = Lookup(path);
    EXPECT_FALSE(result.has_error()) << path << ": "
                                     << result.ShortDebugString();
    return result.file_handle();
  }

  CreateFileOrDirResult Create(const std::string& parent,
                               const std::string& name, bool is_dir,
                               int64_t verifier = 7,
                               uint32_t create_type = kExclusive) {
    CreateFileOrDirArg arg;
    arg.set_parent_dir_name(parent);
    arg.set_entity_name(name);
    arg.set_mode(is_dir ? 0755 : 0644);
    arg.set_uid(getuid());
    arg.set_gid(getgid());
    arg.set_create_type(create_type);
    arg.set_create_verifier(verifier);
    return Call<CreateFileOrDirArg, CreateFileOrDirResult>(
        is_dir ? &GRpcService::Stub::CreateDirectory
               : &GRpcService::Stub::CreateFile,
        arg);
  }

  WriteResult WritePlain(const std::string& handle, int64_t offset,
                         const std::string& data) {
    WriteArg arg;
    arg.set_file_handle(handle);
    arg.set_offset(offset);
    if (!data.empty()) arg.set_data(data);
    return Call<WriteArg, WriteResult>(&GRpcService::Stub::Write, arg);
  }

  WriteResult WriteRaw(const WriteArg& arg) {
    return Call<WriteArg, WriteResult>(&GRpcService::Stub::Write, arg);
  }

  ReadResult Read(const std::string& handle, int64_t offset, int64_t count) {
    ReadArg arg;
    arg.set_file_handle(handle);
    arg.set_offset(offset);
    arg.set_count(count);
    return Call<ReadArg, ReadResult>(&GRpcService::Stub::Read, arg);
  }

  ReadDirResult ReadDir(const std::string& handle, int max_entries,
                        const int64_t* cookie, bool metadata = true) {
    ReadDirArg arg;
    arg.set_file_handle(handle);
    arg.set_max_entries(max_entries);
    arg.set_read_metadata(metadata);
    if (cookie != nullptr) arg.set_cookie(*cookie);
    return Call<ReadDirArg, ReadDirResult>(&GRpcService::Stub::ReadDir, arg);
  }

  RemoveFileResult Remove(const std::string& parent, const std::string& name) {
    RemoveFileArg arg;
    arg.set_parent_dir_name(parent);
    arg.set_file_name(name);
    return Call<RemoveFileArg, RemoveFileResult>(&GRpcService::Stub::RemoveFile,
                                                 arg);
  }

  SetFileSizeResult SetSize(const std::string& handle, uint64_t size) {
    SetFileSizeArg arg;
    arg.set_file_handle(handle);
    arg.set_file_size(size);
    return Call<SetFileSizeArg, SetFileSizeResult>(
        &GRpcService::Stub::SetFileSize, arg);
  }

  RenameResult Rename(const RenameArg& arg) {
    return Call<RenameArg, RenameResult>(&GRpcService::Stub::Rename, arg);
  }

  CloneDirectoryResult Clone(const CloneDirectoryArg& arg) {
    return Call<CloneDirectoryArg, CloneDirectoryResult>(
        &GRpcService::Stub::CloneDirectory, arg);
  }

  GetFileSizeResult Size(const std::string& handle) {
    GetFileSizeArg arg;
    arg.set_file_handle(handle);
    return Call<GetFileSizeArg, GetFileSizeResult>(
        &GRpcService::Stub::GetFileSize, arg);
  }

  // A file "view/<name>" holding `data`, written plainly; its handle.
  std::string MakeFile(const std::string& name, const std::string& data) {
    EXPECT_FALSE(Create("/view", name, false).has_error());
    const std::string handle = Handle(name);
    if (!data.empty()) {
      EXPECT_FALSE(WritePlain(handle, 0, data).has_error());
    }
    return handle;
  }

  // The range of a chunk of `data` at file offset `offset`.
  static RangeInfo Chunk(int64_t offset, const std::string& data) {
    RangeInfo range;
    range.set_offset(offset);
    range.set_chunk_len(data.size());
    range.set_sha1(Sha1::ComputeChecksum(data));
    return range;
  }
  static RangeInfo ZeroRange(int64_t offset, int64_t length) {
    RangeInfo range;
    range.set_offset(offset);
    range.set_chunk_len(length);
    range.set_is_zero(true);
    range.set_is_dedup_chunk(false);
    return range;
  }

  grpc::Status status_;
  std::unique_ptr<LoopbackStorageServer> server_;
  std::unique_ptr<GRpcService::Stub> stub_;
};

TEST_F(LoopbackStorageServiceTest, LookupNamesViewsAndEntries) {
  const LookupFileHandleResult view = Lookup(".");
  ASSERT_TRUE(status_.ok());
  EXPECT_FALSE(view.has_error());
  EXPECT_FALSE(view.file_handle().empty());
  EXPECT_TRUE(view.use_dedup_chunks());
  EXPECT_FALSE(view.has_dedup_algo_params());
  // The host part is not looked at.
  EXPECT_FALSE(Lookup(".", "elsewhere:/view").has_error());

  struct Row {
    std::string mount;
    std::string path;
    ErrorProto::Type type;
  } rows[] = {
      {"host:/missing", ".", ErrorProto::kNonExistent},
      {"host:/view", "nothing", ErrorProto::kNonExistent},
      {"host:/view/nodir", ".", ErrorProto::kNonExistent},
      {"host:/view", "nodir/file", ErrorProto::kNonExistent},
      {"no-colon", ".", ErrorProto::kInvalid},
      {"host:/", ".", ErrorProto::kInvalid},
      {"host:view", ".", ErrorProto::kInvalid},
      {"host:/view", "", ErrorProto::kInvalid},
  };
  for (const Row& row : rows) {
    const LookupFileHandleResult result = Lookup(row.path, row.mount);
    EXPECT_TRUE(status_.ok());
    EXPECT_EQ(result.error().type(), row.type)
        << row.mount << " " << row.path << ": " << result.ShortDebugString();
    EXPECT_FALSE(result.has_file_handle());
  }
}

TEST_F(LoopbackStorageServiceTest, LookupReportsConfiguredChunking) {
  StorageOptions storage;
  storage.use_dedup_chunks = false;
  storage.min_chunk_size = 4096;
  storage.max_chunk_size = 16384;
  StartServer(storage);
  const LookupFileHandleResult result = Lookup(".");
  EXPECT_FALSE(result.use_dedup_chunks());
  EXPECT_EQ(result.dedup_algo_params().min_chunk_size(), 4096);
  EXPECT_EQ(result.dedup_algo_params().max_chunk_size(), 16384);
}

TEST_F(LoopbackStorageServiceTest, CreateFollowsTheCreateModes) {
  // Exclusive: the same verifier again is a re-sent create.
  EXPECT_FALSE(Create("/view", "f", false, 11).has_error());
  EXPECT_FALSE(Create("/view", "f", false, 11).has_error());
  EXPECT_EQ(Create("/view", "f", false, 12).error().type(),
            ErrorProto::kAlreadyExists);
  // Guarded and unchecked creates of an existing file.
  EXPECT_EQ(Create("/view", "f", false, 11, 1).error().type(),
            ErrorProto::kAlreadyExists);
  EXPECT_FALSE(Create("/view", "f", false, 0, 0).has_error());
  // A directory of that name is another entity.
  EXPECT_EQ(Create("/view", "f", true, 11).error().type(),
            ErrorProto::kAlreadyExists);

  // Directories; the parent may end in "/".
  const CreateFileOrDirResult dir = Create("/view/", "d", true, 3);
  EXPECT_FALSE(dir.has_error());
  EXPECT_FALSE(dir.entity_handle().empty());
  EXPECT_FALSE(Create("/view/d/", "g", false).has_error());
  EXPECT_FALSE(Create("/view/d", "sub", true).has_error());
  EXPECT_FALSE(Lookup("d/g").has_error());
  EXPECT_FALSE(Lookup(".", Mount("view/d/sub")).has_error());

  struct stat st;
  ASSERT_EQ(stat(server_->LocalPath("view/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(server_->LocalPath("view/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  struct Row {
    std::string parent;
    std::string name;
    ErrorProto::Type type;
  } rows[] = {
      {"/view/missing", "f", ErrorProto::kNonExistent},
      {"/missing", "f", ErrorProto::kNonExistent},
      {"/view/f", "x", ErrorProto::kNotDirectory},
      {"/", "newview", ErrorProto::kPermissionDenied},
      {"view", "f2", ErrorProto::kInvalid},
      {"/view", std::string(256, 'n'), ErrorProto::kNameTooLong},
  };
  for (const Row& row : rows) {
    for (bool is_dir : {false, true}) {
      EXPECT_EQ(Create(row.parent, row.name, is_dir).error().type(), row.type)
          << row.parent << " " << row.name << " dir " << is_dir;
    }
  }
  EXPECT_FALSE(LocalExists(server_->LocalPath("newview")));
}

TEST_F(LoopbackStorageServiceTest, PlainWritesLandAtTheirOffsets) {
  const std::string handle = MakeFile("piece", "");
  EXPECT_FALSE(WritePlain(handle, 10, "world").has_error());
  EXPECT_FALSE(WritePlain(handle, 0, "hello").has_error());
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/piece")),
            std::string("hello") + std::string(5, '\0') + "world");
  EXPECT_EQ(Size(handle).file_size(), 15u);

  // Reads return exactly min(count, size - offset) bytes.
  struct Row {
    int64_t offset;
    int64_t count;
    std::string data;
    bool eof;
  } rows[] = {
      {0, 100, std::string("hello") + std::string(5, '\0') + "world", true},
      {1, 3, "ell", false},
      {10, 5, "world", true},
      {12, 0, "", false},
      {15, 10, "", true},
      {1000, 10, "", true},
  };
  for (const Row& row : rows) {
    const ReadResult result = Read(handle, row.offset, row.count);
    ASSERT_TRUE(status_.ok());
    EXPECT_FALSE(result.has_error()) << result.ShortDebugString();
    EXPECT_EQ(result.data(), row.data) << row.offset << " " << row.count;
    EXPECT_EQ(result.eof(), row.eof) << row.offset << " " << row.count;
  }
  EXPECT_EQ(Read(handle, -1, 10).error().type(), ErrorProto::kInvalid);
  EXPECT_EQ(Read(handle, 0, -1).error().type(), ErrorProto::kInvalid);
  EXPECT_EQ(Read(handle, 0, int64_t{1} << 40).error().type(),
            ErrorProto::kInvalid);
  EXPECT_EQ(WritePlain(handle, -5, "x").error().type(), ErrorProto::kInvalid);

  // A directory is no file.
  const std::string dir = Handle(".");
  EXPECT_EQ(Read(dir, 0, 10).error().type(), ErrorProto::kIsDirectory);
  EXPECT_EQ(WritePlain(dir, 0, "x").error().type(), ErrorProto::kIsDirectory);
  EXPECT_EQ(Size(dir).error().type(), ErrorProto::kIsDirectory);

  const StorageStats stats = server_->Stats();
  EXPECT_EQ(stats.logical_bytes, 10);
  EXPECT_EQ(stats.physical_bytes, 10);
}

TEST_F(LoopbackStorageServiceTest, LargeBlocksTravelBothWays) {
  const std::string handle = MakeFile("big", "");
  const std::string block = Bytes(4 << 20, 1);
  EXPECT_FALSE(WritePlain(handle, 0, block).has_error());
  EXPECT_FALSE(WritePlain(handle, 4 << 20, block).has_error());
  const ReadResult result = Read(handle, 2 << 20, 4 << 20);
  ASSERT_TRUE(status_.ok()) << status_.error_message();
  EXPECT_EQ(result.data(), block.substr(2 << 20) + block.substr(0, 2 << 20));
}

TEST_F(LoopbackStorageServiceTest, SetFileSizeTruncatesAndExtends) {
  const std::string handle = MakeFile("f", "0123456789");
  EXPECT_FALSE(SetSize(handle, 4).has_error());
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/f")), "0123");
  EXPECT_FALSE(SetSize(handle, 8).has_error());
  EXPECT_EQ(Size(handle).file_size(), 8u);
  EXPECT_EQ(SetSize(handle, uint64_t{1} << 63).error().type(),
            ErrorProto::kInvalid);
}

TEST_F(LoopbackStorageServiceTest, ReadDirPagesSortedByName) {
  for (const char* name : {"d", "b", "e", "a"}) MakeFile(name, "xyz");
  ASSERT_FALSE(Create("/view", "c", true).has_error());
  const std::string dir = Handle(".");

  std::vector<std::string> names;
  std::vector<int64_t> cookies;
  int64_t cookie = 0;
  const int64_t* next = &cookie;  // An explicit 0 starts at the beginning.
  while (true) {
    const ReadDirResult page = ReadDir(dir, 2, next);
    ASSERT_FALSE(page.has_error()) << page.ShortDebugString();
    EXPECT_LE(page.entry_vec_size(), 2);
    for (const auto& entry : page.entry_vec()) {
      names.push_back(entry.name());
      ASSERT_TRUE(entry.has_metadata());
      EXPECT_GT(entry.metadata().mtime_usecs(), 0);
      EXPECT_GT(entry.metadata().ctime_usecs(), 0);
      EXPECT_EQ(entry.metadata().type(),
                entry.name() == "c" ? ReadDirResult_EntryMetadata::kDirectory
                                    : ReadDirResult_EntryMetadata::kFile);
      if (entry.name() != "c") EXPECT_EQ(entry.metadata().size(), 3);
    }
    if (!page.has_cookie()) break;
    cookies.push_back(page.cookie());
    cookie = page.cookie();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(cookies, (std::vector<int64_t>{2, 4}));

  // Without a cookie, a page holding everything ends without a cookie.
  const ReadDirResult all = ReadDir(dir, 100, nullptr, false);
  EXPECT_EQ(all.entry_vec_size(), 5);
  EXPECT_FALSE(all.has_cookie());
  EXPECT_FALSE(all.entry_vec(0).has_metadata());
  // Exactly max_entries left: no cookie either.
  EXPECT_FALSE(ReadDir(dir, 5, nullptr).has_cookie());

  // An empty directory.
  const ReadDirResult empty = ReadDir(Handle("c"), 100, nullptr);
  EXPECT_FALSE(empty.has_error());
  EXPECT_EQ(empty.entry_vec_size(), 0);
  EXPECT_FALSE(empty.has_cookie());

  int64_t negative = -1;
  EXPECT_EQ(ReadDir(dir, 2, &negative).error().type(), ErrorProto::kBadCookie);
  EXPECT_EQ(ReadDir(dir, 0, nullptr).error().type(), ErrorProto::kInvalid);
  EXPECT_EQ(ReadDir(Handle("a"), 10, nullptr).error().type(),
            ErrorProto::kNotDirectory);
}

TEST_F(LoopbackStorageServiceTest, RemoveAndRename) {
  MakeFile("f", "data");
  ASSERT_FALSE(Create("/view", "d", true).has_error());
  ASSERT_FALSE(Create("/view/d", "inner", false).has_error());

  RenameArg rename;
  rename.set_src_parent_dir_name("/view/");
  rename.set_src_entity_name("f");
  rename.set_target_parent_dir_name("/view/d/");
  rename.set_target_entity_name("g");
  EXPECT_FALSE(Rename(rename).has_error());
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/d/g")), "data");
  EXPECT_EQ(Rename(rename).error().type(),
            ErrorProto::kNonExistent);
  rename.set_src_parent_dir_name("/");
  rename.set_src_entity_name("view");
  EXPECT_EQ(Rename(rename).error().type(),
            ErrorProto::kPermissionDenied);

  EXPECT_FALSE(Remove("/view/d/", "g").has_error());
  EXPECT_FALSE(LocalExists(server_->LocalPath("view/d/g")));
  EXPECT_EQ(Remove("/view/d/", "g").error().type(), ErrorProto::kNonExistent);
  EXPECT_EQ(Remove("/view/", "d").error().type(), ErrorProto::kNotEmpty);
  EXPECT_FALSE(Remove("/view/d", "inner").has_error());
  EXPECT_FALSE(Remove("/view", "d").has_error());
  EXPECT_EQ(Remove("/", "view").error().type(),
            ErrorProto::kPermissionDenied);
  EXPECT_TRUE(LocalExists(server_->LocalPath("view")));
}

TEST_F(LoopbackStorageServiceTest, CloneDirectoryCopiesTheTree) {
  ASSERT_FALSE(Create("/view", "src", true).has_error());
  ASSERT_FALSE(Create("/view/src", "sub", true).has_error());
  ASSERT_FALSE(Create("/view/src", "a", false).has_error());
  ASSERT_FALSE(Create("/view/src/sub", "b", false).has_error());
  ASSERT_FALSE(WritePlain(Handle("src/sub/b"), 0, "bee").has_error());

  CloneDirectoryArg arg;
  arg.set_src_dir_name("/view/src");
  arg.set_target_parent_dir_name("/view/");
  arg.set_target_dir_name("copy");
  arg.set_mode(0755);
  arg.set_uid(getuid());
  arg.set_gid(getgid());
  const CloneDirectoryResult result = Clone(arg);
  EXPECT_FALSE(result.has_error()) << result.ShortDebugString();
  EXPECT_FALSE(result.directory_handle().empty());
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/copy/sub/b")), "bee");
  EXPECT_TRUE(LocalExists(server_->LocalPath("view/copy/a")));

  EXPECT_EQ(Clone(arg).error().type(),
            ErrorProto::kAlreadyExists);
  arg.set_target_parent_dir_name("/view/src/sub");
  EXPECT_EQ(Clone(arg).error().type(),
            ErrorProto::kInvalid);
  EXPECT_FALSE(LocalExists(server_->LocalPath("view/src/sub/copy")));
  arg.set_src_dir_name("/view/missing");
  arg.set_target_parent_dir_name("/view");
  arg.set_target_dir_name("copy2");
  EXPECT_EQ(Clone(arg).error().type(),
            ErrorProto::kNonExistent);
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
