/*
 * Exercises LoopbackStorageServer end to end over gRPC. For each test, a fixture starts a server
 * with a single view named "view" and opens a stub on its address. Each storage method gets a
 * wrapper that sends one request, returns the reply and leaves the call's status in status_. Tests
 * compare replies with the files the server keeps under its root (through LocalPath), its counters
 * (Stats) and its record of calls (CallsOf, ClearCalls). Deduplicated writes take two steps, which
 * the Block helper builds: a hashes-first Write naming ranges by SHA-1, whose reply lists the
 * missing ranges, then a data Write carrying just those. Fault rules added with AddFault pick a
 * method and a 1-based call number, then replace, hold or delay that call; some tests run many
 * client threads against one server.
 */
#include "testing/loopback_storage/loopback_storage_service.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bridge/ddw_portal/stub/grpc_service.grpc.pb.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/byte_buffer.h"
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

// The create_type the helpers send by default; CreateFollowsTheCreateModes passes 1 for a guarded
// create and 0 for an unchecked one. Under it, a create re-sent with the same verifier succeeds,
// while another verifier for the same name fails with kAlreadyExists.
constexpr int kExclusive = 2;

// Streams the whole local file, byte for byte, into a string; a file that cannot be opened reads
// as empty, so a check against expected contents fails instead of crashing.
std::string ReadLocalFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Uses lstat, so a symbolic link counts as present by itself, even when what it points at is gone,
// and its target is never followed.
bool LocalExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Deterministic bytes that differ per seed.
std::string Bytes(int64_t size, int seed) {
  std::string data(size, 0);
  // The 32-bit state starts from a fixed base shifted by the seed, so equal seeds give equal bytes
  // and a test can rebuild any expected contents by calling Bytes again with the same seed.
  uint32_t x = 2463534242u + seed * 7919;
  for (auto& c : data) {
    // One xorshift step per byte: three shift-and-xor mixes of the state.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low 8 bits of the state become the byte.
    c = static_cast<char>(x);
  }
  return data;
}

// Every test gets a fresh server with the one view "view" and an insecure stub to it. Each helper
// below wraps one RPC, leaves the gRPC status in status_ and returns the reply message, which is a
// default one when the call itself failed.
class LoopbackStorageServiceTest : public ::testing::Test {
 protected:
  // Default StorageOptions: deduplication on and no chunk sizes given, so Lookup replies carry
  // use_dedup_chunks and no dedup_algo_params.
  void SetUp() override { StartServer(StorageOptions()); }

  // Also called by tests that need other storage options; the old stub and server are dropped
  // first.
  void StartServer(const StorageOptions& storage) {
    // The stub goes before the server, since its channel points at the old server's address.
    stub_.reset();
    server_.reset();
    ServerOptions options;
    options.views = {"view"};
    options.storage = storage;
    plugins::Error error;
    server_ = LoopbackStorageServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error.ToString();
    grpc::ChannelArguments args;
    // gRPC's default receive limit is 4 MiB; a Read returning 4 MiB of data plus the reply's own
    // fields, as in LargeBlocksTravelBothWays, would go past it.
    args.SetMaxReceiveMessageSize(128 << 20);
    stub_ = GRpcService::NewStub(grpc::CreateCustomChannel(
        server_->address(), grpc::InsecureChannelCredentials(), args));
  }

  // The NFS mount path the server gives for a view; tests also pass subdirectory paths such as
  // "view/d/sub".
  std::string Mount(const std::string& view = "view") {
    return server_->MountPath(view);
  }

  // `method` is a pointer to a Stub member function. Each call gets its own ClientContext, since a
  // gRPC context serves one RPC only, and a 30-second deadline, so a hung server fails the test
  // instead of blocking it.
  template <typename Arg, typename Result, typename Method>
  Result Call(Method method, const Arg& arg) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(30));
    Result result;
    // The status is kept in the fixture rather than returned, so helpers can return the reply
    // alone; tests read status_ right after the call it belongs to.
    status_ = (stub_.get()->*method)(&context, arg, &result);
    return result;
  }

  LookupFileHandleResult Lookup(const std::string& path,
                                const std::string& mount = "") {
    LookupFileHandleArg arg;
    arg.set_path_in_view(path);
    // An empty mount means the default view's mount path; tests pass others, malformed ones
    // included, to check how the service parses them.
    arg.set_nfs_mount_path(mount.empty() ? Mount() : mount);
    return Call<LookupFileHandleArg, LookupFileHandleResult>(
        &GRpcService::Stub::LookupFileHandle, arg);
  }

  // EXPECT rather than ASSERT: on failure the test goes on with an empty handle, and the later
  // calls fail with their own messages.
  std::string Handle(const std::string& path) {
    LookupFileHandleResult result = Lookup(path);
    EXPECT_FALSE(result.has_error()) << path << ": "
                                     << result.ShortDebugString();
    return result.file_handle();
  }

  // verifier and create_type go to the service as given. The defaults make an exclusive create
  // with verifier 7, so repeating a default create of one name is accepted as the same create.
  CreateFileOrDirResult Create(const std::string& parent,
                               const std::string& name, bool is_dir,
                               int64_t verifier = 7,
                               uint32_t create_type = kExclusive) {
    CreateFileOrDirArg arg;
    arg.set_parent_dir_name(parent);
    arg.set_entity_name(name);
    // Directories get 0755 and files 0644; CreateFollowsTheCreateModes checks these modes on the
    // local files.
    arg.set_mode(is_dir ? 0755 : 0644);
    arg.set_uid(getuid());
    arg.set_gid(getgid());
    arg.set_create_type(create_type);
    arg.set_create_verifier(verifier);
    // The same argument goes to CreateDirectory or CreateFile, depending on is_dir.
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
    // Empty data leaves the data field unset, so the Write carries a handle and an offset and
    // nothing else.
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
    // A null cookie leaves the field unset; a pointer to 0 sets it explicitly, and
    // ReadDirPagesSortedByName checks that this also starts at the beginning.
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
    // With empty data the Write is skipped, so MakeFile(name, "") adds no Write to the call
    // numbers the fault tests count on.
    if (!data.empty()) {
      EXPECT_FALSE(WritePlain(handle, 0, data).has_error());
    }
    return handle;
  }

  // The range of a chunk of `data` at file offset `offset`.
  static RangeInfo Chunk(int64_t offset, const std::string& data) {
    // Offset, length and SHA-1 of the bytes. is_dedup_chunk and has_data stay unset, so the range
    // names a chunk by digest without carrying it.
    RangeInfo range;
    range.set_offset(offset);
    range.set_chunk_len(data.size());
    range.set_sha1(Sha1::ComputeChecksum(data));
    return range;
  }
  // A range of zeros: no digest and no data, marked is_zero and not a dedup chunk. The dedup tests
  // show it is never listed as missing unless a fault shape says so.
  static RangeInfo ZeroRange(int64_t offset, int64_t length) {
    RangeInfo range;
    range.set_offset(offset);
    range.set_chunk_len(length);
    range.set_is_zero(true);
    range.set_is_dedup_chunk(false);
    return range;
  }

  // Status of the last call made through Call; each call overwrites it.
  grpc::Status status_;
  std::unique_ptr<LoopbackStorageServer> server_;
  // Shared by the helpers; some threaded tests build a stub of their own on a fresh channel to
  // server_->address() instead.
  std::unique_ptr<GRpcService::Stub> stub_;
};

TEST_F(LoopbackStorageServiceTest, LookupNamesViewsAndEntries) {
  // "." names the view itself. Its handle is a directory handle, and the reply also carries the
  // server's chunking options.
  const LookupFileHandleResult view = Lookup(".");
  ASSERT_TRUE(status_.ok());
  EXPECT_FALSE(view.has_error());
  EXPECT_FALSE(view.file_handle().empty());
  EXPECT_TRUE(view.use_dedup_chunks());
  EXPECT_FALSE(view.has_dedup_algo_params());
  // The host part is not looked at.
  EXPECT_FALSE(Lookup(".", "elsewhere:/view").has_error());

  // Each row must fail with its error type and no handle while the RPC succeeds: errors travel in
  // the reply, not in the gRPC status.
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

// Chunking options set on the server reach clients through Lookup: use_dedup_chunks false, and the
// min and max chunk sizes in dedup_algo_params.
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
  // Same name and the same verifier 11: accepted as a repeat of the first create. Verifier 12 is a
  // different create, so it fails.
  EXPECT_FALSE(Create("/view", "f", false, 11).has_error());
  EXPECT_EQ(Create("/view", "f", false, 12).error().type(),
            ErrorProto::kAlreadyExists);
  // Guarded and unchecked creates of an existing file.
  EXPECT_EQ(Create("/view", "f", false, 11, 1).error().type(),
            ErrorProto::kAlreadyExists);
  // An unchecked create (type 0) of an existing file succeeds, whatever its verifier.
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
  // A subdirectory can serve as a mount itself: Mount("view/d/sub") with the path ".".
  EXPECT_FALSE(Lookup(".", Mount("view/d/sub")).has_error());

  struct stat st;
  // The modes sent with the creates land on the local files; the mask keeps only the permission
  // bits.
  ASSERT_EQ(stat(server_->LocalPath("view/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(server_->LocalPath("view/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Each row fails the same way for a file and a directory: a missing parent, a file as parent,
  // the root "/" where views live (no view can be created), a parent without a leading slash, and
  // a 256-byte name.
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
  // The refused create at "/" left nothing beside the view.
  EXPECT_FALSE(LocalExists(server_->LocalPath("newview")));
}

TEST_F(LoopbackStorageServiceTest, PlainWritesLandAtTheirOffsets) {
  const std::string handle = MakeFile("piece", "");
  // Writing at 10 first leaves bytes 5 to 9 as a hole, which reads back as zeros; the file ends up
  // 15 bytes long.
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
  // eof is set when a read reaches the file's end: {12, 0} stops short of it, {15, 10} starts at
  // it and {1000, 10} starts beyond it.
  for (const Row& row : rows) {
    const ReadResult result = Read(handle, row.offset, row.count);
    ASSERT_TRUE(status_.ok());
    EXPECT_FALSE(result.has_error()) << result.ShortDebugString();
    EXPECT_EQ(result.data(), row.data) << row.offset << " " << row.count;
    EXPECT_EQ(result.eof(), row.eof) << row.offset << " " << row.count;
  }
  // A negative offset or count fails, and so does a count of 2^40 bytes.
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

  // Both counters hold the ten written bytes (5 + 5); the hole adds to neither.
  const StorageStats stats = server_->Stats();
  EXPECT_EQ(stats.logical_bytes, 10);
  EXPECT_EQ(stats.physical_bytes, 10);
}

TEST_F(LoopbackStorageServiceTest, LargeBlocksTravelBothWays) {
  const std::string handle = MakeFile("big", "");
  // 4 MiB of generator bytes, written twice back to back, so the file is 8 MiB: the same block
  // repeated.
  const std::string block = Bytes(4 << 20, 1);
  EXPECT_FALSE(WritePlain(handle, 0, block).has_error());
  EXPECT_FALSE(WritePlain(handle, 4 << 20, block).has_error());
  // Reading 4 MiB from 2 MiB spans the seam: the second half of the first copy, then the first
  // half of the second.
  const ReadResult result = Read(handle, 2 << 20, 4 << 20);
  ASSERT_TRUE(status_.ok()) << status_.error_message();
  EXPECT_EQ(result.data(), block.substr(2 << 20) + block.substr(0, 2 << 20));
  // The reads after it, whose replies reuse its memory, carry exactly their
  // own bytes, and a failed one none.
  const ReadResult failed = Read(handle, -1, 10);
  EXPECT_EQ(failed.error().type(), ErrorProto::kInvalid);
  EXPECT_FALSE(failed.has_data());
  const ReadResult small = Read(handle, 5, 10);
  EXPECT_FALSE(small.has_error());
  EXPECT_EQ(small.data(), block.substr(5, 10));
  const ReadResult past_end = Read(handle, 8 << 20, 10);
  EXPECT_EQ(past_end.data(), "");
  EXPECT_TRUE(past_end.eof());
}

TEST_F(LoopbackStorageServiceTest, SetFileSizeTruncatesAndExtends) {
  const std::string handle = MakeFile("f", "0123456789");
  // Truncating to 4 keeps "0123"; growing to 8 only extends the size, and the new bytes are not
  // checked here.
  EXPECT_FALSE(SetSize(handle, 4).has_error());
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/f")), "0123");
  EXPECT_FALSE(SetSize(handle, 8).has_error());
  EXPECT_EQ(Size(handle).file_size(), 8u);
  // 2^63 does not fit a signed 64-bit file size, so it is refused.
  EXPECT_EQ(SetSize(handle, uint64_t{1} << 63).error().type(),
            ErrorProto::kInvalid);
}

TEST_F(LoopbackStorageServiceTest, ReadDirPagesSortedByName) {
  // Created out of order (d, b, e, a, then the directory c), so a sorted listing cannot come from
  // creation order.
  for (const char* name : {"d", "b", "e", "a"}) MakeFile(name, "xyz");
  ASSERT_FALSE(Create("/view", "c", true).has_error());
  const std::string dir = Handle(".");

  std::vector<std::string> names;
  std::vector<int64_t> cookies;
  int64_t cookie = 0;
  const int64_t* next = &cookie;  // An explicit 0 starts at the beginning.
  while (true) {
    // Two entries per page: five entries give the pages a b, c d and e, and only the first two
    // pages return a cookie.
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
      if (entry.name() != "c") {
        EXPECT_EQ(entry.metadata().size(), 3);
      }
    }
    // The last page has no cookie. A present cookie is positive and resumes after that page's last
    // entry.
    if (!page.has_cookie()) break;
    EXPECT_GT(page.cookie(), 0);
    cookies.push_back(page.cookie());
    cookie = page.cookie();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  ASSERT_EQ(cookies.size(), 2u);
  // A directory that changed only after the position goes on with it.
  MakeFile("f", "xyz");
  // cookies[1] follows d. f sorts after it, so the resumed page holds e and the new f.
  const ReadDirResult rest = ReadDir(dir, 10, &cookies[1]);
  ASSERT_FALSE(rest.has_error()) << rest.ShortDebugString();
  ASSERT_EQ(rest.entry_vec_size(), 2);
  EXPECT_EQ(rest.entry_vec(0).name(), "e");
  EXPECT_EQ(rest.entry_vec(1).name(), "f");
  // One that changed before it does not fit the cookie: the service says
  // so instead of skipping or repeating an entry. An entry gone and one
  // come keep the position but not the entry before it.
  ASSERT_EQ(std::remove(server_->LocalPath("view/b").c_str()), 0);
  MakeFile("0", "xyz");
  EXPECT_EQ(ReadDir(dir, 10, &cookies[0]).error().type(),
            ErrorProto::kBadCookie);

  // Without a cookie, a page holding everything ends without a cookie.
  const ReadDirResult all = ReadDir(dir, 100, nullptr, false);
  // Now 0, a, c, d, e and f: b is gone, and 0 and f were added.
  EXPECT_EQ(all.entry_vec_size(), 6);
  EXPECT_FALSE(all.has_cookie());
  EXPECT_FALSE(all.entry_vec(0).has_metadata());
  // Exactly max_entries left: no cookie either.
  EXPECT_FALSE(ReadDir(dir, 6, nullptr).has_cookie());

  // An empty directory.
  const ReadDirResult empty = ReadDir(Handle("c"), 100, nullptr);
  EXPECT_FALSE(empty.has_error());
  EXPECT_EQ(empty.entry_vec_size(), 0);
  EXPECT_FALSE(empty.has_cookie());

  // A negative cookie is kBadCookie, zero max_entries is kInvalid and a file handle is
  // kNotDirectory.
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
  // Moves f into d under the name g; the same rename again finds no source.
  EXPECT_FALSE(Rename(rename).has_error());
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/d/g")), "data");
  EXPECT_EQ(Rename(rename).error().type(),
            ErrorProto::kNonExistent);
  // A view itself cannot be renamed, since its parent is the root "/".
  rename.set_src_parent_dir_name("/");
  rename.set_src_entity_name("view");
  EXPECT_EQ(Rename(rename).error().type(),
            ErrorProto::kPermissionDenied);

  EXPECT_FALSE(Remove("/view/d/", "g").has_error());
  EXPECT_FALSE(LocalExists(server_->LocalPath("view/d/g")));
  EXPECT_EQ(Remove("/view/d/", "g").error().type(), ErrorProto::kNonExistent);
  // d still holds inner, so removing d fails until inner is gone.
  EXPECT_EQ(Remove("/view/", "d").error().type(), ErrorProto::kNotEmpty);
  EXPECT_FALSE(Remove("/view/d", "inner").has_error());
  EXPECT_FALSE(Remove("/view", "d").has_error());
  // Views cannot be removed either, and the local view directory stays.
  EXPECT_EQ(Remove("/", "view").error().type(),
            ErrorProto::kPermissionDenied);
  EXPECT_TRUE(LocalExists(server_->LocalPath("view")));
}

// A file a rename replaces takes its create verifier along: only the moved
// file's is kept, and its create is still the one that answers for the
// name.
TEST_F(LoopbackStorageServiceTest, RenameOverAFileDropsItsCreateVerifier) {
  // Counts the entries of the root's state directory, which holds the create records; a directory
  // that cannot be opened counts as zero.
  const auto records_kept = [this] {
    const std::string state =
        server_->root_dir() + "/" + StorageRoot::kStateDirName;
    std::vector<std::string> names;
    const int fd = open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names.size();
    StorageRoot::ListDirectory(fd, &names);
    close(fd);
    return names.size();
  };
  const size_t records = records_kept();
  ASSERT_FALSE(Create("/view", "claim", false, 5).has_error());
  ASSERT_FALSE(Create("/view", "moved", false, 6).has_error());
  // Each exclusive create adds one record: +2 for claim and moved.
  EXPECT_EQ(records_kept(), records + 2);
  RenameArg rename;
  rename.set_src_parent_dir_name("/view/");
  rename.set_src_entity_name("moved");
  rename.set_target_parent_dir_name("/view/");
  rename.set_target_entity_name("claim");
  EXPECT_FALSE(Rename(rename).has_error());
  // After the rename one record is gone: claim's, replaced along with its file.
  EXPECT_EQ(records_kept(), records + 1);
  // Verifier 5 was claim's own. The name now answers to moved's create (verifier 6), so a create
  // sent with 5 is a different create.
  EXPECT_EQ(Create("/view", "claim", false, 5).error().type(),
            ErrorProto::kAlreadyExists);
}

TEST_F(LoopbackStorageServiceTest, CloneDirectoryCopiesTheTree) {
  // A tree of two levels, with data in the deeper file, to see the clone copy both the levels and
  // the contents.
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

  // Cloning onto a name that exists fails.
  EXPECT_EQ(Clone(arg).error().type(),
            ErrorProto::kAlreadyExists);
  // A target inside the source is refused, and nothing is made there.
  arg.set_target_parent_dir_name("/view/src/sub");
  EXPECT_EQ(Clone(arg).error().type(),
            ErrorProto::kInvalid);
  EXPECT_FALSE(LocalExists(server_->LocalPath("view/src/sub/copy")));
  // A missing source gives kNonExistent.
  arg.set_src_dir_name("/view/missing");
  arg.set_target_parent_dir_name("/view");
  arg.set_target_dir_name("copy2");
  EXPECT_EQ(Clone(arg).error().type(),
            ErrorProto::kNonExistent);
}


// The two lists of a hashes-first reply as (offset, length) pairs.
std::vector<std::pair<int64_t, int64_t>> Missing(const WriteResult& result) {
  // Unequal lists are flagged here, and pairing stops at the shorter one, so a test still sees the
  // pairs both lists agree on.
  EXPECT_EQ(result.missing_range_offset_vec_size(),
            result.missing_range_length_vec_size());
  std::vector<std::pair<int64_t, int64_t>> missing;
  for (int i = 0; i < result.missing_range_offset_vec_size() &&
                  i < result.missing_range_length_vec_size();
       ++i) {
    missing.emplace_back(result.missing_range_offset_vec(i),
                         result.missing_range_length_vec(i));
  }
  return missing;
}

// A block of three chunks and a zero range: the hashes-first Write of
// `file` and, for the ranges in `missing`, the data Write.
struct Block {
  // a and b are 24576 bytes each, the zeros 8192 and c 5000. Their offsets are 0, 24576, 49152 and
  // 57344, so the block is 62344 bytes, of which 54152 are chunk data.
  std::string a = Bytes(24576, 1);
  std::string b = Bytes(24576, 2);
  std::string zeros = std::string(8192, '\0');
  std::string c = Bytes(5000, 3);

  std::string Contents() const { return a + b + zeros + c; }

  // Ranges come in ascending offset order; BadDedupWritesChangeNothing shows the service refuses
  // them descending. The tail c is marked as not a dedup chunk, while a and b leave that field
  // unset.
  std::vector<RangeInfo> Ranges() const {
    std::vector<RangeInfo> ranges;
    ranges.push_back(LoopbackStorageServiceTest_Chunk(0, a));
    ranges.push_back(LoopbackStorageServiceTest_Chunk(24576, b));
    RangeInfo zero;
    zero.set_offset(49152);
    zero.set_chunk_len(8192);
    zero.set_is_zero(true);
    zero.set_is_dedup_chunk(false);
    ranges.push_back(zero);
    RangeInfo tail = LoopbackStorageServiceTest_Chunk(57344, c);
    tail.set_is_dedup_chunk(false);
    ranges.push_back(tail);
    return ranges;
  }

  // The same as the fixture's Chunk, which is a protected member and so cannot be called from this
  // struct.
  static RangeInfo LoopbackStorageServiceTest_Chunk(int64_t offset,
                                                    const std::string& data) {
    RangeInfo range;
    range.set_offset(offset);
    range.set_chunk_len(data.size());
    range.set_sha1(Sha1::ComputeChecksum(data));
    return range;
  }

  // The data of the chunk at `offset`.
  std::string DataAt(int64_t offset) const {
    // An offset that is not a chunk's, such as the zero range at 49152, gives no data.
    if (offset == 0) return a;
    if (offset == 24576) return b;
    if (offset == 57344) return c;
    return "";
  }

  // The first step of a deduplicated write: every range with its digest (or is_zero), no data and
  // no offset. The reply lists the ranges the store lacks.
  WriteArg HashesFirst(const std::string& handle) const {
    WriteArg arg;
    arg.set_file_handle(handle);
    for (const RangeInfo& range : Ranges()) {
      *arg.mutable_dedup_range()->add_range_vec() = range;
    }
    return arg;
  }

  // The second step: only the ranges named in `missing`, each with has_data, and their bytes
  // joined in range order, not in the order of `missing`.
  WriteArg DataFor(const std::string& handle,
                   const std::vector<std::pair<int64_t, int64_t>>& missing)
      const {
    WriteArg arg;
    arg.set_file_handle(handle);
    std::string data;
    for (const RangeInfo& range : Ranges()) {
      for (const auto& entry : missing) {
        if (entry.first != range.offset()) continue;
        RangeInfo* copy = arg.mutable_dedup_range()->add_range_vec();
        *copy = range;
        copy->set_has_data(true);
        data += DataAt(range.offset());
      }
    }
    // With nothing missing, the Write has neither ranges nor data.
    if (!data.empty()) arg.set_data(data);
    return arg;
  }
};

TEST_F(LoopbackStorageServiceTest, DedupStoreIsSharedAcrossFiles) {
  const Block block;
  const std::string first = MakeFile("first", "");
  const WriteResult hashes = WriteRaw(block.HashesFirst(first));
  ASSERT_FALSE(hashes.has_error()) << hashes.ShortDebugString();
  // The zero range is never missing.
  const std::vector<std::pair<int64_t, int64_t>> all_chunks = {
      {0, 24576}, {24576, 24576}, {57344, 5000}};
  EXPECT_EQ(Missing(hashes), all_chunks);
  // The data Write sends a, b and c: 54152 bytes.
  const WriteResult data = WriteRaw(block.DataFor(first, Missing(hashes)));
  ASSERT_FALSE(data.has_error()) << data.ShortDebugString();
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/first")), block.Contents());
  StorageStats stats = server_->Stats();
  // logical_bytes counts all 62344 bytes of the block, while physical_bytes counts only the 54152
  // bytes of data that arrived, not the 8192 zeros.
  EXPECT_EQ(stats.logical_bytes, 62344);
  EXPECT_EQ(stats.physical_bytes, 54152);
  EXPECT_EQ(stats.stored_chunks, 3);

  // Another file with the same chunks: nothing missing, and the bytes come
  // from the store.
  const std::string second = MakeFile("second", "");
  const WriteResult again = WriteRaw(block.HashesFirst(second));
  ASSERT_FALSE(again.has_error());
  // The hashes-first Write alone fills the second file, because every digest is already in the
  // store.
  EXPECT_TRUE(Missing(again).empty());
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/second")),
            block.Contents());
  stats = server_->Stats();
  // Logical bytes double to 124688, while physical bytes stay at 54152 because no data was sent.
  EXPECT_EQ(stats.logical_bytes, 2 * 62344);
  EXPECT_EQ(stats.physical_bytes, 54152);

  // A zero range over existing data zeroes it.
  const std::string third = MakeFile("third", std::string(100, 'x'));
  WriteArg zero_write;
  zero_write.set_file_handle(third);
  *zero_write.mutable_dedup_range()->add_range_vec() = ZeroRange(10, 20);
  // A lone zero range needs no data step: nothing is missing, and 20 zeros replace bytes 10 to 29.
  EXPECT_TRUE(Missing(WriteRaw(zero_write)).empty());
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/third")),
            std::string(10, 'x') + std::string(20, '\0') +
                std::string(70, 'x'));
}

// A block of many ranges (more than one vectored write takes), with gaps
// and long zero ranges between them, lands byte for byte, both from the
// data Write and from the store; a bad digest far into the block fails the
// Write before anything is written.
TEST_F(LoopbackStorageServiceTest, GatheredBlockWritesLandAtTheirOffsets) {
  // 1500 chunks of 64 bytes make 96000 bytes of many small ranges. After them come a 1000-byte gap
  // that no range names, a 3 MiB zero range and twenty 24576-byte chunks.
  constexpr int kSmallChunks = 1500;
  std::vector<RangeInfo> ranges;
  std::vector<std::string> chunk_data;
  std::string expected;
  for (int i = 0; i < kSmallChunks; ++i) {
    chunk_data.push_back(Bytes(64, 1000 + i));
    // Each chunk's offset is the length built so far, so the ranges within each part are
    // contiguous.
    ranges.push_back(Chunk(expected.size(), chunk_data.back()));
    expected += chunk_data.back();
  }
  expected += std::string(1000, '\0');  // A gap: never written.
  ranges.push_back(ZeroRange(expected.size(), 3 << 20));
  expected += std::string(3 << 20, '\0');
  for (int i = 0; i < 20; ++i) {
    chunk_data.push_back(Bytes(24576, 5000 + i));
    ranges.push_back(Chunk(expected.size(), chunk_data.back()));
    expected += chunk_data.back();
  }
  // Every range with its digest, as a client's first step sends them.
  auto hashes_first = [&](const std::string& handle) {
    WriteArg arg;
    arg.set_file_handle(handle);
    for (const RangeInfo& range : ranges) {
      *arg.mutable_dedup_range()->add_range_vec() = range;
    }
    return WriteRaw(arg);
  };
  // One data Write for all non-zero ranges, each with has_data and their bytes in order. `corrupt`
  // flips one bit at that data index; -1 leaves the data intact.
  auto data_write = [&](const std::string& handle, int corrupt) {
    WriteArg arg;
    arg.set_file_handle(handle);
    std::string data;
    size_t next_chunk = 0;
    for (const RangeInfo& range : ranges) {
      if (range.is_zero()) continue;
      RangeInfo* copy = arg.mutable_dedup_range()->add_range_vec();
      *copy = range;
      copy->set_has_data(true);
      data += chunk_data[next_chunk++];
    }
    if (corrupt >= 0) data[corrupt] ^= 1;
    arg.set_data(data);
    return WriteRaw(arg);
  };

  const std::string bad = MakeFile("bad", "");
  ASSERT_FALSE(hashes_first(bad).has_error());
  // Index 64 * 1200 + 5 is byte 5 of small chunk 1200, so the digest check fails 1200 ranges into
  // the block.
  const WriteResult refused = data_write(bad, 64 * 1200 + 5);
  EXPECT_EQ(refused.error().type(), ErrorProto::kInvalid);
  // Only zeros: the hashes-first Write made the file reach the end of the zero range (96000 + 1000
  // + 3 MiB bytes). The refused data Write wrote none of its chunks, not even the 1200 before the
  // bad one.
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/bad")),
            std::string(kSmallChunks * 64 + 1000 + (3 << 20), '\0'));

  const std::string first = MakeFile("first", "");
  const WriteResult hashes = hashes_first(first);
  ASSERT_FALSE(hashes.has_error()) << hashes.error().ShortDebugString();
  // The refused Write stored nothing, so all 1520 chunks (1500 + 20) are missing; the zero range
  // is not.
  EXPECT_EQ(Missing(hashes).size(), static_cast<size_t>(kSmallChunks + 20));
  const WriteResult data = data_write(first, -1);
  ASSERT_FALSE(data.has_error()) << data.error().ShortDebugString();
  // EXPECT_TRUE on == keeps a failure from printing two strings of over 3 MiB each, as EXPECT_EQ
  // would.
  EXPECT_TRUE(ReadLocalFile(server_->LocalPath("view/first")) == expected);

  const std::string second = MakeFile("second", "");
  const WriteResult again = hashes_first(second);
  ASSERT_FALSE(again.has_error());
  EXPECT_TRUE(Missing(again).empty());
  EXPECT_TRUE(ReadLocalFile(server_->LocalPath("view/second")) == expected);
}

// A store too small for a block drops its oldest chunks: they are counted
// as evicted and asked for again. The call record sums the writes up
// without their ranges or data.
TEST_F(LoopbackStorageServiceTest, EvictedChunksAreCountedAndAskedForAgain) {
  StorageOptions small;
  small.chunk_store_capacity_bytes = 30000;  // Holds one 24576-byte chunk.
  StartServer(small);
  const Block block;
  const std::string first = MakeFile("first", "");
  // MakeFile with no data made no Write; after clearing, the record holds only this test's three
  // Writes.
  server_->ClearCalls();
  const WriteResult hashes = WriteRaw(block.HashesFirst(first));
  ASSERT_EQ(Missing(hashes).size(), 3u);
  ASSERT_FALSE(WriteRaw(block.DataFor(first, Missing(hashes))).has_error());
  const StorageStats stats = server_->Stats();
  // Traced with a capacity of 30000: a goes in (24576 bytes). b would bring the total to 49152, so
  // a is evicted. c brings it to 24576 + 5000 = 29576, which fits. Two chunks remain and one was
  // evicted.
  EXPECT_EQ(stats.stored_chunks, 2);
  EXPECT_EQ(stats.stored_chunk_bytes, 24576 + 5000);
  EXPECT_EQ(stats.evicted_chunks, 1);
  EXPECT_EQ(stats.evicted_chunk_bytes, 24576);
  EXPECT_NE(stats.ToString().find("chunks evicted 1 (24576 bytes)"),
            std::string::npos)
      << stats.ToString();
  // The evicted first chunk is missing for the next file.
  const std::string second = MakeFile("second", "");
  // Only a, the evicted chunk, is missing; b and c are still stored.
  EXPECT_EQ(Missing(WriteRaw(block.HashesFirst(second))),
            (std::vector<std::pair<int64_t, int64_t>>{{0, 24576}}));

  // Per Write: ranges sent, digests among them (the zero range has none), ranges carrying data,
  // data bytes, and missing ranges in the reply. The data Write sends 3 ranges and 54152 bytes.
  const struct {
    int64_t ranges;
    int64_t digests;
    int64_t with_data;
    int64_t data_bytes;
    int64_t missing;
  } expected[] = {{4, 3, 0, 0, 3}, {3, 3, 3, 54152, 0}, {4, 3, 0, 0, 1}};
  const std::vector<CallRecord> writes = server_->CallsOf("Write");
  ASSERT_EQ(writes.size(), 3u);
  for (size_t i = 0; i < writes.size(); ++i) {
    const CallRecord& write = writes[i];
    SCOPED_TRACE(write.ToString());
    EXPECT_EQ(write.ranges, expected[i].ranges);
    EXPECT_EQ(write.digests, expected[i].digests);
    EXPECT_EQ(write.ranges_with_data, expected[i].with_data);
    EXPECT_TRUE(write.ranges_ascending);
    EXPECT_EQ(write.request_data_bytes, expected[i].data_bytes);
    EXPECT_EQ(write.missing_ranges, expected[i].missing);
    // The recorded request and reply are slimmed. The request keeps its handle and an empty
    // dedup_range, with no ranges and no data, and the reply keeps no missing list.
    const WriteArg* arg = write.request_as<WriteArg>();
    ASSERT_NE(arg, nullptr);
    EXPECT_EQ(arg->file_handle(), i < 2 ? first : second);
    EXPECT_TRUE(arg->has_dedup_range());
    EXPECT_EQ(arg->dedup_range().range_vec_size(), 0);
    EXPECT_FALSE(arg->has_data());
    ASSERT_NE(write.response_as<WriteResult>(), nullptr);
    EXPECT_EQ(write.response_as<WriteResult>()->missing_range_offset_vec_size(),
              0);
  }
}

TEST_F(LoopbackStorageServiceTest, BadDedupWritesChangeNothing) {
  const Block block;
  const std::string handle = MakeFile("f", "original");
  const std::vector<std::pair<int64_t, int64_t>> all_chunks = {
      {0, 24576}, {24576, 24576}, {57344, 5000}};

  // Each case below starts from a well-formed Write and is bent in one way; every one must fail as
  // kInvalid with no missing list.
  WriteArg wrong_digest = block.DataFor(handle, all_chunks);
  wrong_digest.mutable_dedup_range()->mutable_range_vec(1)->set_sha1(
      Sha1::ComputeChecksum("other"));
  WriteArg short_data = block.DataFor(handle, all_chunks);
  short_data.mutable_data()->pop_back();
  WriteArg long_data = block.DataFor(handle, all_chunks);
  long_data.mutable_data()->push_back('x');
  WriteArg mixed = block.DataFor(handle, all_chunks);
  // Range 0 loses has_data while the other ranges keep it.
  mixed.mutable_dedup_range()->mutable_range_vec(0)->clear_has_data();
  WriteArg descending = block.HashesFirst(handle);
  std::swap(*descending.mutable_dedup_range()->mutable_range_vec(0),
            *descending.mutable_dedup_range()->mutable_range_vec(1));
  WriteArg no_digest = block.HashesFirst(handle);
  no_digest.mutable_dedup_range()->mutable_range_vec(0)->clear_sha1();
  WriteArg with_offset = block.HashesFirst(handle);
  with_offset.set_offset(0);
  WriteArg hashes_with_data = block.HashesFirst(handle);
  hashes_with_data.set_data("x");
  WriteArg zero_length = block.HashesFirst(handle);
  zero_length.mutable_dedup_range()->mutable_range_vec(0)->set_range_len(0);
  zero_length.mutable_dedup_range()->mutable_range_vec(0)->set_chunk_len(0);
  WriteArg beyond_chunk = block.HashesFirst(handle);
  beyond_chunk.mutable_dedup_range()->mutable_range_vec(0)->set_chunk_offset(
      10);
  WriteArg huge_chunk = block.HashesFirst(handle);
  huge_chunk.mutable_dedup_range()->mutable_range_vec(0)->set_chunk_len(
      std::numeric_limits<int64_t>::max());
  huge_chunk.mutable_dedup_range()->mutable_range_vec(0)->set_chunk_offset(
      1000);
  WriteArg huge_zero;
  huge_zero.set_file_handle(handle);
  *huge_zero.mutable_dedup_range()->add_range_vec() =
      ZeroRange(0, int64_t{1} << 40);
  // Neither an offset nor ranges: the Write names nowhere to write.
  WriteArg nothing;
  nothing.set_file_handle(handle);

  const std::pair<const char*, const WriteArg*> rows[] = {
      {"wrong digest", &wrong_digest},
      {"short data", &short_data},
      {"long data", &long_data},
      {"mixed has_data", &mixed},
      {"descending ranges", &descending},
      {"no digest", &no_digest},
      {"offset with ranges", &with_offset},
      {"hashes with data", &hashes_with_data},
      {"zero length", &zero_length},
      {"range beyond its chunk", &beyond_chunk},
      {"huge zero range", &huge_zero},
      {"huge chunk", &huge_chunk},
      {"no offset and no ranges", &nothing},
  };
  for (const auto& row : rows) {
    const WriteResult result = WriteRaw(*row.second);
    EXPECT_TRUE(status_.ok()) << row.first;
    EXPECT_EQ(result.error().type(), ErrorProto::kInvalid) << row.first;
    EXPECT_EQ(result.missing_range_offset_vec_size(), 0) << row.first;
  }
  // None of the refused Writes changed the file or stored a chunk, not even the wrong-digest one
  // whose other chunks were good.
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/f")), "original");
  EXPECT_EQ(server_->Stats().stored_chunks, 0);
}

TEST_F(LoopbackStorageServiceTest, HostileNamesNeverLeaveTheRoot) {
  // Things outside the root that a request could aim at.
  const std::string outside = server_->root_dir() + "_outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  {
    std::ofstream(outside + "/secret") << "secret";
  }
  // Links inside the view that lead out: one to a directory outside the root, one to a file there,
  // and "up" to the directory above the view.
  ASSERT_EQ(symlink(outside.c_str(), server_->LocalPath("view/dirlink").c_str()),
            0);
  ASSERT_EQ(symlink((outside + "/secret").c_str(),
                    server_->LocalPath("view/filelink").c_str()),
            0);
  ASSERT_EQ(symlink("..", server_->LocalPath("view/up").c_str()), 0);

  // Every lookup must fail as kInvalid, not kNonExistent. The rows cover "..", ".", doubled or
  // trailing slashes, absolute paths, a NUL byte, and any step through a symbolic link.
  struct LookupRow {
    std::string mount;
    std::string path;
  } lookups[] = {
      {"h:/view", ".."},           {"h:/view", "../view"},
      {"h:/view", "a/../b"},       {"h:/view", "/etc/passwd"},
      {"h:/view", "a//b"},         {"h:/view", "dir/"},
      {"h:/view", "./x"},          {"h:/..", "."},
      {"h:/view/..", "."},         {"h:/view/../..", "etc"},
      {"h://view", "."},           {"h:/view", "dirlink/secret"},
      {"h:/view", "filelink"},     {"h:/view", "dirlink"},
      {"h:/view/dirlink", "."},    {"h:/view", "up/view"},
      {"h:/view", std::string("x\0y", 3)},
  };
  for (const LookupRow& row : lookups) {
    const LookupFileHandleResult result = Lookup(row.path, row.mount);
    EXPECT_EQ(result.error().type(), ErrorProto::kInvalid)
        << row.mount << " " << row.path;
    EXPECT_FALSE(result.has_file_handle());
  }

  // Each bad parent or name must fail as kInvalid in Create (for files and directories), in
  // Remove, as a Rename target, and in Clone as the source or the new name.
  struct NameRow {
    std::string parent;
    std::string name;
  } names[] = {
      {"/view", ".."},          {"/view", "."},
      {"/view", ""},            {"/view", "a/b"},
      {"/view", "../../x"},     {"/view/..", "x"},
      {"/view/../..", "x"},     {"/view//", "x"},
      {"//view", "x"},          {"/view/dirlink", "x"},
      {"/view/up", "x"},        {"/view/dirlink/", "secret"},
      {"", "x"},                {"/view", std::string("x\0y", 3)},
  };
  for (const NameRow& row : names) {
    for (bool is_dir : {false, true}) {
      EXPECT_EQ(Create(row.parent, row.name, is_dir).error().type(),
                ErrorProto::kInvalid)
          << row.parent << " " << row.name;
    }
    EXPECT_EQ(Remove(row.parent, row.name).error().type(),
              ErrorProto::kInvalid)
        << row.parent << " " << row.name;
    // The source, dirlink, exists; only the target is bad.
    RenameArg rename;
    rename.set_src_parent_dir_name("/view");
    rename.set_src_entity_name("dirlink");
    rename.set_target_parent_dir_name(row.parent);
    rename.set_target_entity_name(row.name);
    EXPECT_EQ(Rename(rename).error().type(), ErrorProto::kInvalid)
        << row.parent << " " << row.name;
    CloneDirectoryArg clone;
    clone.set_src_dir_name(row.parent);
    clone.set_target_parent_dir_name("/view");
    clone.set_target_dir_name(row.name);
    clone.set_mode(0755);
    clone.set_uid(0);
    clone.set_gid(0);
    EXPECT_EQ(Clone(clone).error().type(), ErrorProto::kInvalid)
        << row.parent << " " << row.name;
  }

  // Forged handles.
  for (const std::string& handle :
       {std::string("lbs1:../x"), std::string("lbs1:/etc/passwd"),
        std::string("lbs1:view/dirlink/secret"),
        std::string("lbs1:view/filelink"), std::string("lbs1:"),
        std::string("/etc/passwd"), std::string("")}) {
    EXPECT_EQ(Read(handle, 0, 10).error().type(), ErrorProto::kInvalid)
        << handle;
    EXPECT_EQ(WritePlain(handle, 0, "x").error().type(), ErrorProto::kInvalid)
        << handle;
    EXPECT_EQ(SetSize(handle, 0).error().type(), ErrorProto::kInvalid)
        << handle;
    // ReadDir only has to fail on these, with any error type.
    EXPECT_FALSE(ReadDir(handle, 10, nullptr).error().type() ==
                 ErrorProto::kNoError)
        << handle;
  }

  // Removing a link removes the link only.
  EXPECT_FALSE(Remove("/view", "filelink").has_error());
  EXPECT_FALSE(Remove("/view", "dirlink").has_error());
  EXPECT_EQ(ReadLocalFile(outside + "/secret"), "secret");
  std::vector<std::string> left;
  StorageRoot::ListDirectory(
      open(outside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), &left);
  // The outside directory still holds just its file: removing the links touched nothing behind
  // them.
  EXPECT_EQ(left, std::vector<std::string>{"secret"});
  // The outside directory lies beside the root, so the test removes it itself.
  unlink((outside + "/secret").c_str());
  rmdir(outside.c_str());
}

TEST_F(LoopbackStorageServiceTest, ConcurrentWritersToDifferentFiles) {
  constexpr int kWriters = 8;
  constexpr int kBlocks = 16;
  constexpr int kBlockBytes = 64 << 10;
  std::vector<std::string> handles;
  for (int w = 0; w < kWriters; ++w) {
    handles.push_back(MakeFile("file" + std::to_string(w), ""));
  }
  std::vector<std::thread> threads;
  std::vector<int> failures(kWriters, 0);
  for (int w = 0; w < kWriters; ++w) {
    // Each writer thread has its own stub and channel, so the writes reach the server side by
    // side.
    threads.emplace_back([&, w] {
      auto stub = GRpcService::NewStub(grpc::CreateChannel(
          server_->address(), grpc::InsecureChannelCredentials()));
      // Blocks in reverse order, half plain and half deduplicated.
      for (int b = kBlocks - 1; b >= 0; --b) {
        const std::string data = Bytes(kBlockBytes, w * 100 + b);
        const int64_t offset = int64_t{b} * kBlockBytes;
        grpc::ClientContext context;
        WriteArg arg;
        WriteResult result;
        arg.set_file_handle(handles[w]);
        // An even block is written with one plain Write. An odd block gets a hashes-first Write of
        // a single 64 KiB chunk, then its data Write.
        if (b % 2 == 0) {
          arg.set_offset(offset);
          arg.set_data(data);
          if (!stub->Write(&context, arg, &result).ok() || result.has_error()) {
            ++failures[w];
          }
          continue;
        }
        RangeInfo range;
        range.set_offset(offset);
        range.set_chunk_len(kBlockBytes);
        range.set_sha1(Sha1::ComputeChecksum(data));
        *arg.mutable_dedup_range()->add_range_vec() = range;
        if (!stub->Write(&context, arg, &result).ok() || result.has_error()) {
          ++failures[w];
          continue;
        }
        // A second ClientContext, since gRPC does not allow a context to be used for another call.
        grpc::ClientContext data_context;
        // The hashes-first reply is not inspected; the same arg goes again, now with the data for
        // its one range.
        arg.mutable_dedup_range()->mutable_range_vec(0)->set_has_data(true);
        arg.set_data(data);
        if (!stub->Write(&data_context, arg, &result).ok() ||
            result.has_error()) {
          ++failures[w];
        }
      }
    });
  }
  // failures has one slot per thread and is read only after every thread has joined.
  for (auto& thread : threads) thread.join();
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(failures[w], 0);
    std::string expected;
    for (int b = 0; b < kBlocks; ++b) {
      expected += Bytes(kBlockBytes, w * 100 + b);
    }
    EXPECT_TRUE(ReadLocalFile(server_->LocalPath("view/file" +
                                                 std::to_string(w))) ==
                expected)
        << w;
  }
  const StorageStats stats = server_->Stats();
  // 8 writers × 16 blocks × 65536 bytes = 8388608 bytes, logical and physical alike: no block
  // repeats, so deduplication saves nothing.
  EXPECT_EQ(stats.logical_bytes, int64_t{kWriters} * kBlocks * kBlockBytes);
  EXPECT_EQ(stats.physical_bytes, int64_t{kWriters} * kBlocks * kBlockBytes);
}


// A rule for the call'th call of `method`, counted from 1 for each method; the caller sets what
// the rule does.
FaultRule Rule(const std::string& method, int64_t call) {
  FaultRule rule;
  rule.set_method(method);
  rule.set_call(call);
  return rule;
}

TEST_F(LoopbackStorageServiceTest, StorageErrorFiresOnExactlyTheChosenCall) {
  const std::string handle = MakeFile("f", "");
  server_->ClearCalls();
  // Write #2 answers kRetry with this detail; #1 and #3 run normally.
  FaultRule rule = Rule("Write", 2);
  rule.set_storage_error(ErrorProto::kRetry);
  rule.set_error_detail("try later");
  server_->AddFault(rule);
  EXPECT_FALSE(WritePlain(handle, 0, "aaa").has_error());
  const WriteResult failed = WritePlain(handle, 3, "bbb");
  EXPECT_EQ(failed.error().type(), ErrorProto::kRetry);
  EXPECT_EQ(failed.error().error_detail(), "try later");
  EXPECT_FALSE(WritePlain(handle, 6, "ccc").has_error());
  // The failed call did nothing.
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/f")),
            std::string("aaa") + std::string(3, '\0') + "ccc");

  const std::vector<CallRecord> calls = server_->CallsOf("Write");
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].call, static_cast<int64_t>(i) + 1);
    // Only call 2 carries a fault note.
    EXPECT_EQ(calls[i].fault.empty(), i != 1) << calls[i].ToString();
    // The record keeps the size of the data (3 bytes) and the offset, but not the data.
    EXPECT_EQ(calls[i].request_data_bytes, 3);
    ASSERT_NE(calls[i].request_as<WriteArg>(), nullptr);
    EXPECT_FALSE(calls[i].request_as<WriteArg>()->has_data());
    EXPECT_EQ(calls[i].request_as<WriteArg>()->offset(), 3 * int64_t(i));
  }
  EXPECT_EQ(calls[1].response_as<WriteResult>()->error().type(),
            ErrorProto::kRetry);
}

TEST_F(LoopbackStorageServiceTest, RulesCoverTheirRangeOfCalls) {
  // GetFileSize calls 2, 3 and 4 (times 3) fail with kBusy; LookupFileHandle fails with kTimeout
  // from call 3 on (times -1: no end).
  FaultRule three = Rule("GetFileSize", 2);
  three.set_times(3);
  three.set_storage_error(ErrorProto::kBusy);
  FaultRule forever = Rule("LookupFileHandle", 3);
  forever.set_times(-1);
  forever.set_storage_error(ErrorProto::kTimeout);
  server_->AddFault(three);
  server_->AddFault(forever);
  const std::string handle = MakeFile("f", "x");  // Lookup #1.
  std::vector<int> sizes;
  for (int i = 0; i < 6; ++i) sizes.push_back(Size(handle).error().type());
  // Six size calls: the three 7s are calls 2 to 4, under the rule, while calls 1, 5 and 6 carry no
  // error type.
  EXPECT_EQ(sizes, (std::vector<int>{0, 7, 7, 7, 0, 0}));
  EXPECT_FALSE(Lookup("f").has_error());  // #2
  for (int i = 0; i < 3; ++i) {
    // Lookups 3, 4 and 5 all fail: the rule never runs out.
    EXPECT_EQ(Lookup("f").error().type(), ErrorProto::kTimeout);
  }
  // A type number the enum does not have reaches the client as such.
  FaultRule unknown = Rule("Read", 1);
  unknown.set_storage_error(200);
  server_->AddFault(unknown);
  const ReadResult read = Read(handle, 0, 1);
  EXPECT_TRUE(read.has_error());
  // 200 is not a value of the enum, so the parsed type reads as kNoError while the raw number sits
  // in the unknown fields; has_error is still true.
  EXPECT_EQ(read.error().type(), ErrorProto::kNoError);
  EXPECT_FALSE(read.error().unknown_fields().empty());
}

TEST_F(LoopbackStorageServiceTest, GrpcStatusFaults) {
  // Each code doubles as the call number: the rule for code 4 fails the fourth lookup with status
  // 4, and so on.
  for (int code : {1, 4, 12, 13, 14}) {
    FaultRule rule = Rule("LookupFileHandle", code);
    rule.set_grpc_status(code);
    rule.set_grpc_message("injected " + std::to_string(code));
    server_->AddFault(rule);
  }
  std::vector<int> codes;
  for (int call = 1; call <= 14; ++call) {
    Lookup(".");
    codes.push_back(status_.error_code());
  }
  // Status codes of lookups 1 to 14: nonzero only at calls 1, 4, 12, 13 and 14.
  EXPECT_EQ(codes, (std::vector<int>{1, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 12, 13,
                                     14}));
  const std::vector<CallRecord> calls = server_->CallsOf("LookupFileHandle");
  // calls[3] is the fourth lookup; its record keeps the injected code and message, and no reply
  // message.
  EXPECT_EQ(calls[3].grpc_code, 4);
  EXPECT_EQ(calls[3].grpc_message, "injected 4");
  EXPECT_EQ(calls[3].response, nullptr);
}

TEST_F(LoopbackStorageServiceTest, HeldCallsWaitForReleaseOrCancel) {
  const std::string handle = MakeFile("f", "payload");
  FaultRule hold = Rule("Read", 1);
  hold.set_hold(true);
  server_->AddFault(hold);
  ReadResult result;
  grpc::Status status;
  // The held Read blocks, so it runs on a thread with its own stub while this thread waits and
  // releases it.
  std::thread reader([&] {
    auto stub = GRpcService::NewStub(grpc::CreateChannel(
        server_->address(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    ReadArg arg;
    arg.set_file_handle(handle);
    arg.set_offset(0);
    arg.set_count(100);
    status = stub->Read(&context, arg, &result);
  });
  // Waits until the call is held, so the ReleaseHeld below cannot come before the Read arrives.
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::seconds(30)));
  EXPECT_TRUE(server_->CallsOf("Read").empty());  // Not answered yet.
  server_->ReleaseHeld();
  reader.join();
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(result.data(), "payload");

  // A held call whose client gives up ends, and so does a delayed one.
  FaultRule hold_again = Rule("Read", 2);
  hold_again.set_hold(true);
  FaultRule delay = Rule("Read", 3);
  delay.set_delay_msecs(60000);
  server_->AddFault(hold_again);
  server_->AddFault(delay);
  // Read #2 is held and #3 delayed by a minute; both clients give up after 200 ms with
  // DEADLINE_EXCEEDED.
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::milliseconds(200));
    ReadArg arg;
    arg.set_file_handle(handle);
    arg.set_count(1);
    ReadResult ignored;
    EXPECT_EQ(stub_->Read(&context, arg, &ignored).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // The held call whose client gave up no longer counts as held.
  EXPECT_EQ(server_->faults()->num_held(), 0);
}

TEST_F(LoopbackStorageServiceTest, StopLetsHeldCallsGo) {
  FaultRule hold = Rule("LookupFileHandle", 1);
  hold.set_hold(true);
  server_->AddFault(hold);
  grpc::Status status;
  // Lookup sets status_ on the caller thread, which copies it before ending.
  std::thread caller([&] { Lookup("."); status = status_; });
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::seconds(30)));
  server_->Stop();
  caller.join();
  // Stop ends the held lookup with a failure instead of leaving the caller blocked.
  EXPECT_FALSE(status.ok());
}

// Many clients at once: held calls keep their threads without stopping the
// others, every read answers exactly its own bytes (the read buffers used
// again never carry a longer read's tail into a shorter one), and every
// call is recorded once.
TEST_F(LoopbackStorageServiceTest, ManyConcurrentCallsWithHoldsReleased) {
  constexpr int kFiles = 4;
  constexpr int kClients = 8;
  constexpr int kReadsPerClient = 40;
  constexpr int kHeld = 5;
  std::vector<std::string> contents;
  std::vector<std::string> handles;
  for (int i = 0; i < kFiles; ++i) {
    // 1 MiB, 256 KiB, 64 KiB, 16 KiB.
    contents.push_back(Bytes(int64_t{1 << 20} >> (2 * i), i));
    handles.push_back(MakeFile("f" + std::to_string(i), contents.back()));
  }
  server_->ClearCalls();
  // Reads 1 to 5, by order of arrival, are held, so five clients block until released.
  for (int call = 1; call <= kHeld; ++call) {
    FaultRule hold = Rule("Read", call);
    hold.set_hold(true);
    server_->AddFault(hold);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto stub = GRpcService::NewStub(grpc::CreateChannel(
          server_->address(), grpc::InsecureChannelCredentials()));
      for (int i = 0; i < kReadsPerClient; ++i) {
        const int file = (c + i) % kFiles;
        // The modulo keeps each offset inside its file.
        const int64_t offset = (int64_t{i} * 4099 + c) %
                               static_cast<int64_t>(contents[file].size());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::seconds(60));
        ReadArg arg;
        arg.set_file_handle(handles[file]);
        arg.set_offset(offset);
        // A count of 1 MiB is at least each file's size, so every read reaches the end: it must
        // return the whole tail from its offset, with eof.
        arg.set_count(1 << 20);
        ReadResult result;
        const grpc::Status status = stub->Read(&context, arg, &result);
        if (!status.ok() || result.has_error() || !result.eof() ||
            result.data() != contents[file].substr(offset)) {
          ++wrong;
        }
      }
    });
  }
  // All five are held at once before any is let go.
  EXPECT_TRUE(server_->WaitForHeld(kHeld, std::chrono::seconds(30)));
  server_->ReleaseHeld();
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server_->faults()->num_held(), 0);
  const std::vector<CallRecord> reads = server_->CallsOf("Read");
  // Every read is recorded once: 8 clients × 40 reads = 320, all with gRPC code 0.
  EXPECT_EQ(reads.size(), size_t{kClients} * kReadsPerClient);
  for (const CallRecord& read : reads) EXPECT_EQ(read.grpc_code, 0);
}

// Reads keep the messages and buffers of as many reads as were in flight at
// once, however many clients read: a second burst as large as the first,
// with more reads at once than the service has workers, makes none.
TEST_F(LoopbackStorageServiceTest, ReadsInFlightReuseTheirBuffers) {
  constexpr int kWorkers = LoopbackStorageServer::kCallWorkers;
  // 32 more reads than workers, so some must queue while every worker holds a read.
  constexpr int kReads = kWorkers + 32;
  const std::string content = Bytes(64 << 10, 5);
  const std::string handle = MakeFile("f", content);
  // The first reads of a burst are held on every worker; the others come
  // after and queue for one, until all have arrived: each has its
  // messages at once.
  auto burst = [&](int first_call) {
    FaultRule hold = Rule("Read", first_call);
    // The rule holds kWorkers calls from first_call on: one per worker.
    hold.set_times(kWorkers);
    hold.set_hold(true);
    server_->AddFault(hold);
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    auto start_reads = [&](int n) {
      for (int c = 0; c < n; ++c) {
        clients.emplace_back([&] {
          grpc::ClientContext context;
          context.set_deadline(std::chrono::system_clock::now() +
                               std::chrono::seconds(60));
          ReadArg arg;
          arg.set_file_handle(handle);
          arg.set_count(64 << 10);
          ReadResult result;
          if (!stub_->Read(&context, arg, &result).ok() ||
              result.data() != content) {
            ++wrong;
          }
        });
      }
    };
    start_reads(kWorkers);
    EXPECT_TRUE(server_->WaitForHeld(kWorkers, std::chrono::seconds(60)));
    start_reads(kReads - kWorkers);
    // Waits until the burst's last read, call number first_call + kReads - 1, has arrived; only
    // then are all kReads in flight together.
    EXPECT_TRUE(server_->faults()->WaitForReceived(
        "Read", first_call + kReads - 1, std::chrono::seconds(60)));
    server_->ReleaseHeld();
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(wrong.load(), 0);
  };
  burst(1);
  const int64_t made = server_->Stats().read_messages_made;
  // The first burst made one read message per read in flight: kReads.
  EXPECT_EQ(made, kReads);
  // The second burst's calls are numbered from kReads + 1; with as many in flight as before, no
  // new messages are made.
  burst(kReads + 1);
  EXPECT_EQ(server_->Stats().read_messages_made, made);
}

// Stop answers every call it finds held, not only the first.
TEST_F(LoopbackStorageServiceTest, StopAnswersManyHeldCallsCancelled) {
  constexpr int kHeld = 6;
  FaultRule hold = Rule("LookupFileHandle", 1);
  // times -1: every lookup is held, however many arrive.
  hold.set_times(-1);
  hold.set_hold(true);
  server_->AddFault(hold);
  std::vector<grpc::Status> statuses(kHeld);
  std::vector<std::thread> callers;
  for (int i = 0; i < kHeld; ++i) {
    callers.emplace_back([&, i] {
      auto stub = GRpcService::NewStub(grpc::CreateChannel(
          server_->address(), grpc::InsecureChannelCredentials()));
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() +
                           std::chrono::seconds(60));
      LookupFileHandleArg arg;
      arg.set_path_in_view(".");
      arg.set_nfs_mount_path(Mount());
      LookupFileHandleResult result;
      statuses[i] = stub->LookupFileHandle(&context, arg, &result);
    });
  }
  EXPECT_TRUE(server_->WaitForHeld(kHeld, std::chrono::seconds(30)));
  server_->Stop();
  for (std::thread& caller : callers) caller.join();
  for (const grpc::Status& status : statuses) {
    // All six callers get CANCELLED from Stop, well before their 60-second deadlines.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED)
        << status.error_message();
  }
}

TEST_F(LoopbackStorageServiceTest, DedupReplyShapes) {
  const Block block;
  // The store knows chunk a, so b and c are missing.
  const std::string seed = MakeFile("seed", "");
  // Only chunk a is sent with its data, so the store knows a alone.
  WriteArg seed_data = block.DataFor(seed, {{0, 24576}});
  ASSERT_FALSE(WriteRaw(seed_data).has_error());

  using Shape = FaultRule::DedupShape;
  const struct Row {
    Shape shape;
    std::vector<int64_t> offsets;
    std::vector<int64_t> lengths;
  } rows[] = {
      {FaultRule::AS_STORED, {24576, 57344}, {24576, 5000}},
      {FaultRule::ALL_MISSING,
       {0, 24576, 49152, 57344},
       {24576, 24576, 8192, 5000}},
      {FaultRule::NONE_MISSING, {}, {}},
      {FaultRule::DESCENDING, {57344, 24576}, {5000, 24576}},
      {FaultRule::REPEATED,
       {24576, 24576, 57344, 57344},
       {24576, 24576, 5000, 5000}},
      {FaultRule::RANGE_NOT_ASKED, {24576, 57344, 62344}, {24576, 5000, 4096}},
      {FaultRule::UNEQUAL_LISTS, {24576, 57344}, {24576}},
      {FaultRule::ZERO_LENGTH, {24576, 57344}, {0, 5000}},
  };
  int call = 1;  // Write #1 was the seed's data.
  // Each row gets a fresh empty file and a rule on the next Write, which shapes that hashes-first
  // reply. AS_STORED is the true answer, b and c; RANGE_NOT_ASKED adds a range at 62344, the
  // block's end; UNEQUAL_LISTS drops a length.
  for (const Row& row : rows) {
    const std::string name = "f" + std::to_string(call);
    const std::string handle = MakeFile(name, "");
    // ++call: the row's hashes-first Write is the next Write, since MakeFile with no data adds
    // none.
    FaultRule rule = Rule("Write", ++call);
    rule.set_dedup_shape(row.shape);
    server_->AddFault(rule);
    const WriteResult result = WriteRaw(block.HashesFirst(handle));
    // The shape changes only the missing lists; the reply carries no error.
    EXPECT_FALSE(result.has_error());
    const std::vector<int64_t> offsets(result.missing_range_offset_vec().begin(),
                                       result.missing_range_offset_vec().end());
    const std::vector<int64_t> lengths(result.missing_range_length_vec().begin(),
                                       result.missing_range_length_vec().end());
    EXPECT_EQ(offsets, row.offsets) << FaultRule::DedupShape_Name(row.shape);
    EXPECT_EQ(lengths, row.lengths) << FaultRule::DedupShape_Name(row.shape);
  }
  // An all-zero block answered "all missing" names its zero range.
  const std::string zero_file = MakeFile("zero", "");
  FaultRule all = Rule("Write", ++call);
  all.set_dedup_shape(FaultRule::ALL_MISSING);
  server_->AddFault(all);
  WriteArg zero_block;
  zero_block.set_file_handle(zero_file);
  *zero_block.mutable_dedup_range()->add_range_vec() = ZeroRange(0, 4 << 20);
  EXPECT_EQ(Missing(WriteRaw(zero_block)),
            (std::vector<std::pair<int64_t, int64_t>>{{0, 4 << 20}}));
}

TEST_F(LoopbackStorageServiceTest, ShortAndLongReads) {
  const std::string handle = MakeFile("f", "0123456789");
  FaultRule shorter = Rule("Read", 1);
  shorter.set_read_length_delta(-3);
  FaultRule longer = Rule("Read", 2);
  longer.set_read_length_delta(5);
  FaultRule empty = Rule("Read", 3);
  empty.set_read_length_delta(-100);
  server_->AddFault(shorter);
  server_->AddFault(longer);
  server_->AddFault(empty);
  // Rule 1: 10 bytes less 3 gives "0123456". Rule 2: 5 more, padded with X. Rule 3: -100 goes
  // below zero and gives nothing. Read 4 has no rule.
  EXPECT_EQ(Read(handle, 0, 10).data(), "0123456");
  EXPECT_EQ(Read(handle, 0, 10).data(), "0123456789XXXXX");
  EXPECT_EQ(Read(handle, 0, 10).data(), "");
  EXPECT_EQ(Read(handle, 0, 10).data(), "0123456789");
  const std::vector<CallRecord> calls = server_->CallsOf("Read");
  ASSERT_EQ(calls.size(), 4u);
  // The record keeps the long reply's size, 15, but none of its data.
  EXPECT_EQ(calls[1].response_data_bytes, 15);
  EXPECT_FALSE(calls[1].response_as<ReadResult>()->has_data());
}

// Bytes of heap memory this process has allocated and not freed, as the
// allocator counts them (in its arenas and in blocks mapped on their own).
// Unlike the resident size, memory freed but kept by the allocator and the
// stacks of threads started meanwhile do not count.
int64_t HeapBytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  // mallinfo2's fields are size_t, so unlike mallinfo's int fields they do not wrap on large
  // heaps.
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// Restoring a file again and again leaves memory where the first restore
// left it: the call record keeps no reply data, however many reads it
// records.
TEST_F(LoopbackStorageServiceTest, RepeatedRestoresKeepMemoryFlat) {
  constexpr int64_t kFileBytes = int64_t{64} << 20;
  constexpr int64_t kReadBytes = int64_t{1} << 20;
  constexpr int kRestores = 10;
  // A 64 MiB file read in 1 MiB pieces: 64 reads per restore, 640 over all ten.
  constexpr int64_t kReadsPerRestore = kFileBytes / kReadBytes;
  {
    const std::string block = Bytes(kReadBytes, 3);
    // Written straight to the local file rather than through Write, so building it adds no calls.
    std::ofstream out(server_->LocalPath("view/big"), std::ios::binary);
    for (int64_t done = 0; done < kFileBytes; done += kReadBytes) {
      out.write(block.data(), block.size());
    }
    ASSERT_TRUE(out.flush());
  }
  const std::string handle = Handle("big");
  // Reads the whole file as a restore does; false on the first bad read.
  auto restore = [&] {
    for (int64_t offset = 0; offset < kFileBytes; offset += kReadBytes) {
      const ReadResult result = Read(handle, offset, kReadBytes);
      if (!status_.ok() || result.has_error() ||
          static_cast<int64_t>(result.data().size()) != kReadBytes) {
        ADD_FAILURE() << "read at " << offset << ": "
                      << status_.error_message() << " "
                      << result.error().ShortDebugString();
        return false;
      }
    }
    return true;
  };
  server_->ClearCalls();
  ASSERT_TRUE(restore());
  // Both measures are taken after one restore, so its one-time growth is the baseline.
  const int64_t recorded_after_one = server_->CallRecordBytes();
  const int64_t heap_after_one = HeapBytesInUse();
  for (int i = 1; i < kRestores; ++i) ASSERT_TRUE(restore());
  const int64_t recorded_after_all = server_->CallRecordBytes();
  const int64_t heap_after_all = HeapBytesInUse();

  const std::vector<CallRecord> reads = server_->CallsOf("Read");
  ASSERT_EQ(reads.size(), static_cast<size_t>(kRestores * kReadsPerRestore));
  EXPECT_EQ(reads.back().response_data_bytes, kReadBytes);
  EXPECT_EQ(reads.back().response_as<ReadResult>()->eof(), true);
  // What the record keeps: a small, fixed amount per read, a thousandth of
  // what each read carried, and the same for every restore.
  EXPECT_GT(recorded_after_one, 0);
  // 64 reads × 1024 bytes: the record of one restore must stay under 65536 bytes.
  EXPECT_LT(recorded_after_one, kReadsPerRestore * (kReadBytes / 1024));
  // Ten restores may keep at most ten times the first one's record, with 4096 bytes of slack for
  // each.
  EXPECT_LT(recorded_after_all, kRestores * (recorded_after_one + 4096))
      << "after one restore " << recorded_after_one << " bytes";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps its own figures.
  GTEST_SKIP() << "the allocator's figures are a sanitizer's there";
#endif
  // The whole process: the nine further restores moved 576 MiB of replies;
  // keeping even a tenth of them would go far past this bound, and what
  // else runs (threads, buffers of calls in flight) stays far below it.
  EXPECT_LT(heap_after_all - heap_after_one, int64_t{32} << 20)
      << "after one restore " << heap_after_one << " bytes in use, after "
      << kRestores << " " << heap_after_all << " bytes";
}

TEST_F(LoopbackStorageServiceTest, LostRepliesKeepTheirEffects) {
  // The create lands but its reply is lost; the re-sent create with the
  // same verifier succeeds.
  FaultRule lost = Rule("CreateFile", 1);
  // after_operation: the create runs, then its reply is replaced by gRPC status 14, UNAVAILABLE.
  lost.set_after_operation(true);
  lost.set_grpc_status(14);
  server_->AddFault(lost);
  Create("/view", "f", false, 99);
  EXPECT_EQ(status_.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(LocalExists(server_->LocalPath("view/f")));
  // The same verifier 99 makes the re-sent create a repeat of the one that landed.
  EXPECT_FALSE(Create("/view", "f", false, 99).has_error());

  // A write that lands but is answered with an error.
  const std::string handle = Handle("f");
  // Write #1: "f" was made with Create alone, so no Write came before.
  FaultRule replaced = Rule("Write", 1);
  replaced.set_after_operation(true);
  replaced.set_storage_error(ErrorProto::kTimeout);
  server_->AddFault(replaced);
  EXPECT_EQ(WritePlain(handle, 0, "landed").error().type(),
            ErrorProto::kTimeout);
  // The error reply hides a write that did happen.
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/f")), "landed");
}

// The reply of one call of `path` as raw bytes, whatever they decode to
// (or not): what the service sent, with the call's status.
std::string RawReply(const std::string& address, const std::string& path,
                     const std::string& request, grpc::Status* status) {
  // A generic stub sends the request bytes as they are and returns the reply bytes undecoded, so
  // tests can send malformed requests and compare exact reply bytes.
  grpc::GenericStub stub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::CompletionQueue cq;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(30));
  grpc::Slice request_slice(request);
  const grpc::ByteBuffer request_buffer(&request_slice, 1);
  grpc::ByteBuffer reply;
  // A unary call driven on the completion queue: StartCall, then Finish posts its one tag when the
  // reply and status are in.
  auto call = stub.PrepareUnaryCall(&context, path, request_buffer, &cq);
  call->StartCall();
  int tag = 0;
  call->Finish(&reply, status, &tag);
  void* got = nullptr;
  bool ok = false;
  // Blocks until that one tag comes back.
  EXPECT_TRUE(cq.Next(&got, &ok));
  // The queue is shut down and drained until Next returns false before it goes out of scope, as
  // gRPC requires of a completion queue.
  cq.Shutdown();
  while (cq.Next(&got, &ok)) {
  }
  std::vector<grpc::Slice> slices;
  std::string bytes;
  // A call that ends without a reply message leaves reply invalid, and the result is empty.
  if (reply.Valid() && reply.Dump(&slices).ok()) {
    for (const grpc::Slice& slice : slices) {
      bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
  }
  return bytes;
}

// A Read request that does not parse is refused as gRPC refuses one, is
// neither counted nor recorded, and the service goes on reading.
TEST_F(LoopbackStorageServiceTest, UnparsableReadRequestIsRefused) {
  const std::string handle = MakeFile("f", "payload");
  server_->ClearCalls();
  grpc::Status status;
  RawReply(server_->address(), "/talvenor.bridge.ddw_portal.stub.GRpcService/Read",
           std::string(6, '\xff'), &status);
  // Refused with INTERNAL, and the call is not recorded.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(server_->CallsOf("Read").empty());
  FaultRule rule = Rule("Read", 1);
  rule.set_read_length_delta(-2);
  server_->AddFault(rule);
  // The rule for Read #1 fires on this read, so the refused one was not counted: the 7 bytes of
  // "payload" less 2 give "paylo".
  EXPECT_EQ(Read(handle, 0, 100).data(), "paylo");
  EXPECT_TRUE(status_.ok());
}

// A Write request that does not parse (malformed, or without its file
// handle) is refused as gRPC's generated code refuses one for a callback
// method, is neither counted nor recorded, and changes no file; the
// service goes on writing.
TEST_F(LoopbackStorageServiceTest, UnparsableWriteRequestIsRefused) {
  const std::string handle = MakeFile("f", "payload");
  server_->ClearCalls();
  WriteArg no_handle;
  no_handle.set_offset(0);
  no_handle.set_data("lost");
  for (const std::string& request :
       {std::string(6, '\xff'), no_handle.SerializePartialAsString()}) {
    grpc::Status status;
    RawReply(server_->address(),
             "/talvenor.bridge.ddw_portal.stub.GRpcService/Write", request,
             &status);
    // Both are refused with UNIMPLEMENTED and an empty message.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
  }
  EXPECT_TRUE(server_->CallsOf("Write").empty());
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/f")), "payload");
  // MakeFile's Write was the first: the refused ones were not counted.
  FaultRule rule = Rule("Write", 2);
  rule.set_storage_error(ErrorProto::kTimeout);
  server_->AddFault(rule);
  // The rule on Write #2 fires here with an error before the operation, so "lost" is never
  // written.
  EXPECT_EQ(WritePlain(handle, 0, "lost").error().type(),
            ErrorProto::kTimeout);
  EXPECT_FALSE(WritePlain(handle, 0, "PAY").has_error());
  // "PAY" overwrites the first three bytes of "payload".
  EXPECT_EQ(ReadLocalFile(server_->LocalPath("view/f")), "PAYload");
}

// A rule's reply bytes go out as the reply message, exactly, with status
// OK, on the storage and the forwarding service alike; the operation is not
// done unless the rule asks for it first. Other calls are untouched.
TEST_F(LoopbackStorageServiceTest, ReplyBytesReplaceTheReplyMessage) {
  const std::string undecodable(6, '\xff');
  const std::string kept = MakeFile("kept", "k");
  MakeFile("removed", "r");
  ReadArg read;
  read.set_file_handle(kept);
  read.set_count(1);
  RemoveFileArg remove_kept;
  remove_kept.set_parent_dir_name("/view");
  remove_kept.set_file_name("kept");
  // Same parent, the other file.
  RemoveFileArg remove_removed = remove_kept;
  remove_removed.set_file_name("removed");
  LookupFileHandleArg lookup;
  lookup.set_path_in_view("kept");
  lookup.set_nfs_mount_path(Mount());

  struct Row {
    const char* method;
    std::string path;
    std::string request;
    std::string reply;
    bool after_operation;
  };
  const std::string storage = "/talvenor.bridge.ddw_portal.stub.GRpcService/";
  // RemoveFile answered with reply bytes before the operation leaves kept in place, while with
  // after_operation it removes removed first. An empty reply is a zero-length message. The last
  // row goes to the forwarding service with an empty request.
  const Row rows[] = {
      {"RemoveFile", storage + "RemoveFile", remove_kept.SerializeAsString(),
       undecodable, false},
      {"RemoveFile", storage + "RemoveFile",
       remove_removed.SerializeAsString(), undecodable, true},
      {"LookupFileHandle", storage + "LookupFileHandle",
       lookup.SerializeAsString(), "", false},
      {"Read", storage + "Read", read.SerializeAsString(), undecodable, false},
      {"Read", storage + "Read", read.SerializeAsString(), "", true},
      {"Proxy/ExternallyTriggeredKeepAlive",
       "/talvenor.bridge.ddw_portal.stub.QuorvelProxyGRpcService/"
       "ExternallyTriggeredKeepAlive",
       "", undecodable, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // One past the calls of this method recorded so far, so the rule lands on this row's call.
    FaultRule rule = Rule(row.method, server_->CallsOf(row.method).size() + 1);
    rule.set_reply_bytes(row.reply);
    rule.set_after_operation(row.after_operation);
    server_->AddFault(rule);
    grpc::Status status;
    // The reply bytes come back exactly, with an OK status.
    EXPECT_EQ(RawReply(server_->address(), row.path, row.request, &status),
              row.reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  // kept survived the first row, and removed went in the second.
  EXPECT_TRUE(LocalExists(server_->LocalPath("view/kept")));
  EXPECT_FALSE(LocalExists(server_->LocalPath("view/removed")));
  // The next lookup is answered as usual.
  EXPECT_TRUE(Lookup("kept").has_file_handle());
  EXPECT_TRUE(status_.ok());
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
