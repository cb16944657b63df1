// The state checks of the session calls on a context made ready by hand
// (a session start needs a storage accessor, which this build lacks).

#include "plugins/sbt/sbt_lib_impl.h"

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "plugins/sbt/sbt_context.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

class OpenFile : public FileHandle {};

class SbtLibImplTest : public testing::Test {
 protected:
  void SetUp() override {
    ctx_ = SbtCtx::ConstructInPlace(storage_);
    ASSERT_NE(ctx_, nullptr);
    ctx_->is_init2_called = true;
    ctx_->is_session_ready = true;
    ctx_->process_id = getpid();
    ctx_->parent_process_id = getppid();
  }
  void TearDown() override { EXPECT_EQ(SbtEndImpl(storage_, 0), 0); }

  // The stored failure as "<code> <text>", or "none".
  std::string Error() {
    unsigned long code = 0;
    char* text = nullptr;
    if (SbtErrorImpl(storage_, 0, &code, &text, nullptr) != 0) return "none";
    return std::to_string(code) + " " + text;
  }

  alignas(SbtCtx) unsigned char storage_[sizeof(SbtCtx)] = {};
  SbtCtx* ctx_ = nullptr;
};

TEST_F(SbtLibImplTest, CallsOutOfOrderAreRefusedWithTheirTexts) {
  char name[] = "piece";
  char* names[] = {name, nullptr};
  sbtobject objects[] = {{SBT_OBJECT_END, nullptr}};
  char block[16] = {};
  sbtbfinfo* info = nullptr;
  struct Case {
    std::function<int()> call;
    std::string error;
  };
  // No file open.
  const Case kNoFile[] = {
      {[&] { return SbtWrite2Impl(storage_, 0, block); },
       "7501 sbtwrite2: sbtbackup was never called."},
      {[&] { return SbtClose2Impl(storage_, 0); },
       "7501 sbtclose2: no file is open."},
      {[&] { return SbtRead2Impl(storage_, 0, block); },
       "7501 sbtread2: no file is open."},
      {[&] { return SbtBackupImpl(storage_, 0, nullptr, objects, 512, 0, 0, 0); },
       "7501 sbtbackup: the backup file name is null."},
      {[&] { return SbtBackupImpl(storage_, 0, name, nullptr, 512, 0, 0, 0); },
       "7501 sbtbackup: the object list is null."},
      {[&] { return SbtRestoreImpl(storage_, 0, nullptr, 512); },
       "7501 sbtrestore: the backup file name is null."},
      {[&] { return SbtInfo2Impl(storage_, 0, nullptr, &info); },
       "7501 sbtinfo2: the backup file name list is null."},
      {[&] { return SbtInfo2Impl(storage_, 0, names, nullptr); },
       "7501 sbtinfo2: the output list pointer is null."},
      {[&] { return SbtRemove2Impl(storage_, 0, nullptr); },
       "7501 sbtremove2: the backup file name list is null."},
      // A session without a data view (this one has no accessor at all).
      {[&] { return SbtBackupImpl(storage_, 0, name, objects, 512, 0, 0, 0); },
       "7501 sbtbackup: vips is not set."},
      {[&] { return SbtRestoreImpl(storage_, 0, name, 512); },
       "7501 sbtrestore: the session has no data view to restore from."},
      {[&] { return SbtInfo2Impl(storage_, 0, names, &info); },
       "7501 sbtinfo2: the session has no data view to look in."},
      {[&] { return SbtRemove2Impl(storage_, 0, names); },
       "7501 sbtremove2: the session has no data view to remove from."},
  };
  for (const Case& c : kNoFile) {
    EXPECT_EQ(c.call(), -1) << c.error;
    EXPECT_EQ(Error(), c.error);
  }

  // A backup file open.
  ctx_->file_handle = std::make_shared<OpenFile>();
  ctx_->is_backup_op = true;
  const Case kBackupOpen[] = {
      {[&] { return SbtBackupImpl(storage_, 0, name, objects, 512, 0, 0, 0); },
       "7501 sbtbackup: a backup file is already open."},
      {[&] { return SbtRestoreImpl(storage_, 0, name, 512); },
       "7501 sbtrestore: a file is already open."},
      {[&] { return SbtRead2Impl(storage_, 0, block); },
       "7501 sbtread2: sbtrestore was never called."},
      {[&] { return SbtWrite2Impl(storage_, 0, nullptr); },
       "7501 sbtwrite2: input data buffer is null."},
  };
  for (const Case& c : kBackupOpen) {
    EXPECT_EQ(c.call(), -1) << c.error;
    EXPECT_EQ(Error(), c.error);
  }

  // A restore file open.
  ctx_->is_backup_op = false;
  EXPECT_EQ(SbtRead2Impl(storage_, 0, nullptr), -1);
  EXPECT_EQ(Error(), "7501 sbtread2: input data buffer is null.");
  EXPECT_EQ(SbtWrite2Impl(storage_, 0, block), -1);
  EXPECT_EQ(Error(), "7501 sbtwrite2: sbtbackup was never called.");
  // The handle was made by hand, without an accessor to close it with.
  ctx_->file_handle.reset();
}

// sbterror hands out the stored text, and a clearing call that passes its
// checks hides it again.
TEST_F(SbtLibImplTest, ErrorReportsOnlyTheLastFailure) {
  EXPECT_EQ(Error(), "none");
  EXPECT_EQ(SbtClose2Impl(storage_, 0), -1);
  unsigned long code = 0;
  char* native = nullptr;
  char* utf8 = reinterpret_cast<char*>(1);
  ASSERT_EQ(SbtErrorImpl(storage_, 0, &code, &native, &utf8), 0);
  EXPECT_EQ(code, 7501u);
  EXPECT_STREQ(native, "sbtclose2: no file is open.");
  EXPECT_EQ(utf8, nullptr);
  EXPECT_EQ(SbtErrorImpl(storage_, 0, nullptr, &native, &utf8), -1);
  EXPECT_EQ(SbtErrorImpl(storage_, 0, &code, nullptr, &utf8), -1);
  EXPECT_EQ(SbtCommandImpl(storage_, 0, nullptr), 0);
  EXPECT_EQ(Error(), "7501 sbtclose2: no file is open.");
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
