/*
 * Exercises StorageRoot in two ways. The path parsers are checked as a table of inputs with no
 * file-system access. The file-system methods are checked against a scratch tree that the fixture
 * builds before each test and removes after it. The verifier tests open a second StorageRoot on
 * the same directory, which shows that the records are kept on disk and not in the object.
 */
#include "testing/loopback_storage/storage_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boost/filesystem.hpp"
#include "gtest/gtest.h"

namespace talvenor {
namespace loopback_storage {
namespace {

using bridge::ErrorProto;

// Each row names the parser, the input, the expected error type and the expected components, which
// stay empty on failure. A 256-byte name is one byte past the limit, so it is kNameTooLong. In a
// mount path only the first ":" ends the host, so "host:/view:x" keeps "view:x" as the view. An
// empty host is accepted, and "host:/" fails because it names no view.
TEST(StorageRootTest, ParsesPathForms) {
  struct Row {
    const char* form;  // "abs", "rel" or "mount"
    std::string path;
    ErrorProto::Type type;
    PathComponents components;
  } rows[] = {
      {"abs", "/", ErrorProto::kNoError, {}},
      {"abs", "/view", ErrorProto::kNoError, {"view"}},
      {"abs", "/view/", ErrorProto::kNoError, {"view"}},
      {"abs", "/view/a/b", ErrorProto::kNoError, {"view", "a", "b"}},
      {"abs", "", ErrorProto::kInvalid, {}},
      {"abs", "view", ErrorProto::kInvalid, {}},
      {"abs", "//", ErrorProto::kInvalid, {}},
      {"abs", "/view//a", ErrorProto::kInvalid, {}},
      {"abs", "/view/a//", ErrorProto::kInvalid, {}},
      {"abs", "/view/../x", ErrorProto::kInvalid, {}},
      {"abs", "/view/./x", ErrorProto::kInvalid, {}},
      {"abs", "/" + std::string(256, 'x'), ErrorProto::kNameTooLong, {}},
      {"rel", ".", ErrorProto::kNoError, {}},
      {"rel", "a", ErrorProto::kNoError, {"a"}},
      {"rel", "a/b.c", ErrorProto::kNoError, {"a", "b.c"}},
      {"rel", "..", ErrorProto::kInvalid, {}},
      {"rel", "", ErrorProto::kInvalid, {}},
      {"rel", "/a", ErrorProto::kInvalid, {}},
      {"rel", "a/", ErrorProto::kInvalid, {}},
      {"rel", "a/./b", ErrorProto::kInvalid, {}},
      {"rel", std::string("a\0b", 3), ErrorProto::kInvalid, {}},
      {"mount", "host:/view", ErrorProto::kNoError, {"view"}},
      {"mount", "10.0.0.1:/view/a/", ErrorProto::kNoError, {"view", "a"}},
      {"mount", ":/view", ErrorProto::kNoError, {"view"}},
      {"mount", "/view", ErrorProto::kInvalid, {}},
      {"mount", "host:/", ErrorProto::kInvalid, {}},
      {"mount", "host:/view:x", ErrorProto::kNoError, {"view:x"}},
      {"mount", "host:/../etc", ErrorProto::kInvalid, {}},
  };
  for (const Row& row : rows) {
    // Starting from a stale entry proves that the parser replaces its output, and also that it
    // clears the output on failure.
    PathComponents components = {"stale"};
    const std::string form = row.form;
    FsStatus status;
    if (form == "abs") {
      status = StorageRoot::ParseAbsolutePath(row.path, &components);
    } else if (form == "rel") {
      status = StorageRoot::ParseRelativePath(row.path, &components);
    } else {
      status = StorageRoot::ParseMountPath(row.path, &components);
    }
    EXPECT_EQ(status.type, row.type) << form << " " << row.path;
    EXPECT_EQ(components, row.components) << form << " " << row.path;
    if (!status.ok()) {
      // Every refusal must explain itself in its detail text.
      EXPECT_FALSE(status.detail.empty());
    }
  }
}

class StorageRootFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX suffix in place, which is why it gets the writable &base_[0]. It
    // also creates the directory, so each test gets a tree of its own.
    base_ = ::testing::TempDir() + "storage_root_XXXXXX";
    ASSERT_NE(mkdtemp(&base_[0]), nullptr);
    root_dir_ = base_ + "/root";
    ASSERT_EQ(mkdir(root_dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_dir_ + "/view").c_str(), 0755), 0);
    std::ofstream(root_dir_ + "/view/file") << "data";
    std::ofstream(base_ + "/outside") << "outside";
    ASSERT_EQ(symlink((base_ + "/outside").c_str(),
                      (root_dir_ + "/view/link").c_str()),
              0);
    // dirlink points at base, the parent of the root, so following it from view would reach
    // base/outside.
    ASSERT_EQ(symlink(base_.c_str(), (root_dir_ + "/view/dirlink").c_str()),
              0);
    // A FIFO is neither a regular file nor a directory, which is the case OpenFile refuses as
    // kInvalid.
    ASSERT_EQ(mkfifo((root_dir_ + "/view/fifo").c_str(), 0644), 0);
    FsStatus status;
    root_ = StorageRoot::Open(root_dir_, &status);
    ASSERT_NE(root_, nullptr) << status.detail;
  }
  void TearDown() override { boost::filesystem::remove_all(base_); }

  std::string base_;
  std::string root_dir_;
  std::unique_ptr<StorageRoot> root_;
};

TEST_F(StorageRootFsTest, OpensOnlyWhatLiesInsideWithoutLinks) {
  storage::FileDescriptor::Ptr fd;
  EXPECT_TRUE(root_->OpenFile({"view", "file"}, O_RDONLY, 0, &fd).ok());
  EXPECT_TRUE(root_->OpenDirectory({"view"}, &fd).ok());
  // No components names the root itself.
  EXPECT_TRUE(root_->OpenDirectory({}, &fd).ok());

  struct Row {
    PathComponents components;
    bool directory;
    ErrorProto::Type type;
  } rows[] = {
      {{"view", "link"}, false, ErrorProto::kInvalid},
      {{"view", "dirlink", "outside"}, false, ErrorProto::kInvalid},
      {{"view", "dirlink"}, true, ErrorProto::kInvalid},
      {{"view", "fifo"}, false, ErrorProto::kInvalid},
      {{"view"}, false, ErrorProto::kIsDirectory},
      {{"view", "file"}, true, ErrorProto::kNotDirectory},
      {{"view", "missing"}, false, ErrorProto::kNonExistent},
      {{"missing"}, true, ErrorProto::kNonExistent},
  };
  // One descriptor is reused for every attempt, and only the status is checked. A link fails
  // whether it is the last component or one passed through on the way. A regular file used as a
  // directory reports kNotDirectory.
  for (const Row& row : rows) {
    const FsStatus status =
        row.directory ? root_->OpenDirectory(row.components, &fd)
                      : root_->OpenFile(row.components, O_RDONLY, 0, &fd);
    EXPECT_EQ(status.type, row.type) << StorageRoot::Join(row.components);
  }

  struct stat st;
  // Stat does not follow a final link and reports the link itself, but a link met earlier in the
  // path still fails.
  ASSERT_TRUE(root_->Stat({"view", "link"}, &st).ok());
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(root_->Stat({"view", "dirlink", "outside"}, &st).type,
            ErrorProto::kInvalid);

  storage::FileDescriptor::Ptr view;
  ASSERT_TRUE(root_->OpenDirectory({"view"}, &view).ok());
  std::vector<std::string> names;
  // Bytewise order puts "fifo" before "file" because 'f' precedes 'l' at the fourth byte. Links
  // and the FIFO are listed like any other entry, and "." and ".." are absent.
  ASSERT_TRUE(StorageRoot::ListDirectory(view->fd(), &names).ok());
  EXPECT_EQ(names,
            (std::vector<std::string>{"dirlink", "fifo", "file", "link"}));
}

TEST_F(StorageRootFsTest, MissingRootIsReported) {
  FsStatus status;
  EXPECT_EQ(StorageRoot::Open(base_ + "/nothing", &status), nullptr);
  EXPECT_EQ(status.type, ErrorProto::kNonExistent);
}

TEST_F(StorageRootFsTest, CreateVerifiersOutliveTheRootObject) {
  struct stat file_st, other_st;
  ASSERT_TRUE(root_->Stat({"view", "file"}, &file_st).ok());
  // The directory view is a second entity with an inode of its own, so its record sits beside the
  // file's.
  ASSERT_TRUE(root_->Stat({"view"}, &other_st).ok());
  int64_t verifier = 0;
  EXPECT_FALSE(root_->LoadCreateVerifier(file_st, &verifier));

  ASSERT_TRUE(root_->SaveCreateVerifier(file_st, -7).ok());
  ASSERT_TRUE(root_->SaveCreateVerifier(other_st, 5).ok());
  // This save replaces -7, and INT64_MIN checks that the most negative value survives the round
  // trip through the record.
  ASSERT_TRUE(root_->SaveCreateVerifier(file_st, INT64_MIN).ok());
  // A service started again on the root reads what the first one kept.
  FsStatus status;
  std::unique_ptr<StorageRoot> again = StorageRoot::Open(root_dir_, &status);
  ASSERT_NE(again, nullptr) << status.detail;
  ASSERT_TRUE(again->LoadCreateVerifier(file_st, &verifier));
  EXPECT_EQ(verifier, INT64_MIN);
  ASSERT_TRUE(again->LoadCreateVerifier(other_st, &verifier));
  EXPECT_EQ(verifier, 5);
  again->DropCreateVerifier(file_st);
  again->DropCreateVerifier(file_st);  // none left: nothing happens
  // A drop made through one object is seen through the other, and dropping one entity leaves the
  // other's record in place.
  EXPECT_FALSE(root_->LoadCreateVerifier(file_st, &verifier));
  EXPECT_TRUE(root_->LoadCreateVerifier(other_st, &verifier));

  // A record that does not read as a number is no verifier.
  ASSERT_TRUE(root_->SaveCreateVerifier(file_st, 1).ok());
  std::vector<std::string> records;
  storage::FileDescriptor::Ptr state_fd(storage::FileDescriptor::Create(
      open((root_dir_ + "/" + StorageRoot::kStateDirName).c_str(),
           O_RDONLY | O_DIRECTORY)));
  ASSERT_TRUE(StorageRoot::ListDirectory(state_fd->fd(), &records).ok());
  // The re-save replaced the file's record rather than adding a new one, so the state directory
  // holds exactly two records.
  ASSERT_EQ(records.size(), 2u);
  for (const std::string& record : records) {
    // The ofstream truncates each record and writes digits followed by a letter, which must not be
    // read as 12.
    std::ofstream(root_dir_ + "/" + StorageRoot::kStateDirName + "/" + record)
        << "12x";
  }
  EXPECT_FALSE(root_->LoadCreateVerifier(file_st, &verifier));
}

TEST_F(StorageRootFsTest, StateDirectoryIsNoView) {
  struct stat st;
  ASSERT_TRUE(root_->Stat({"view", "file"}, &st).ok());
  // Saving first makes the state directory exist, so the refusals below are not just a missing
  // entry.
  ASSERT_TRUE(root_->SaveCreateVerifier(st, 1).ok());
  const std::string state = StorageRoot::kStateDirName;
  storage::FileDescriptor::Ptr fd;
  EXPECT_EQ(root_->OpenDirectory({state}, &fd).type,
            ErrorProto::kPermissionDenied);
  EXPECT_EQ(root_->Stat({state}, &st).type, ErrorProto::kPermissionDenied);
  // Even with O_CREAT, the call fails with kPermissionDenied and does not make a file there.
  EXPECT_EQ(root_->OpenFile({state, "x"}, O_RDWR | O_CREAT, 0600, &fd).type,
            ErrorProto::kPermissionDenied);
  // The same name below a view is an ordinary name.
  EXPECT_EQ(root_->OpenDirectory({"view", state}, &fd).type,
            ErrorProto::kNonExistent);
}

}  // namespace
}  // namespace loopback_storage
}  // namespace talvenor
