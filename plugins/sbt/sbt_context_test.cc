#include "plugins/sbt/sbt_context.h"

#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "open_util/base/block_copier.h"
#include "open_util/base/zero_copy_buffer.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// A buffer such as the host allocates for a context: sizeof(SbtCtx) bytes,
// suitably aligned, filled with `fill`.
class HostBuffer {
 public:
  explicit HostBuffer(unsigned char fill) {
    memset(storage_, fill, sizeof(storage_));
  }
  void* data() { return storage_; }
  unsigned char first_byte() const { return storage_[0]; }

 private:
  alignas(SbtCtx) unsigned char storage_[sizeof(SbtCtx) + 1];
};

class FakeFileHandle : public FileHandle {
 public:
  explicit FakeFileHandle(bool* destroyed) : destroyed_(destroyed) {}
  ~FakeFileHandle() override { *destroyed_ = true; }

 private:
  bool* const destroyed_;
};

// The accessor and connector classes are only declared here. A pointer to
// one that shares ownership of a test object (and points nowhere) stands
// for a reference the context holds: dropping it is what the test sees.
struct Referent {};

template <typename T>
std::shared_ptr<T> ReferenceTo(const std::shared_ptr<Referent>& referent) {
  return std::shared_ptr<T>(referent, nullptr);
}

void ExpectInitialValues(const SbtCtx& ctx) {
  EXPECT_EQ(ctx.piece_state, PieceState::kNone);
  EXPECT_TRUE(ctx.is_first_op());
  EXPECT_FALSE(ctx.is_init2_called);
  EXPECT_FALSE(ctx.is_backup_op());
  EXPECT_FALSE(ctx.has_backup_op);
  EXPECT_EQ(ctx.db_id, 0u);
  EXPECT_EQ(ctx.db_name, "");
  EXPECT_EQ(ctx.file_handle, nullptr);
  EXPECT_EQ(ctx.file_name, "");
  EXPECT_EQ(ctx.block_size, 0);
  EXPECT_EQ(ctx.copy_number, 0u);
  EXPECT_EQ(ctx.process_id, 0);
  EXPECT_EQ(ctx.parent_process_id, 0);
  EXPECT_EQ(ctx.bfinfo_list, nullptr);
  EXPECT_EQ(ctx.init2_output.sbtinit2_output_type, 0u);
  EXPECT_EQ(ctx.init2_output.sbtinit2_output_value, nullptr);
  EXPECT_EQ(ctx.data_view_accessor, nullptr);
  EXPECT_TRUE(ctx.catalog_view_accessors.empty());
  EXPECT_EQ(ctx.quorvel_connector, nullptr);
  EXPECT_EQ(ctx.error_code, 0u);
  EXPECT_EQ(ctx.error_msg, "");
}

TEST(SbtCtxTest, ConstructedInPlaceHasInitialValues) {
  // Zero-filled as the host hands it over, and full of leftovers: nothing
  // of the buffer's old contents shows through.
  for (unsigned char fill : {0x00, 0xa5}) {
    SCOPED_TRACE(static_cast<int>(fill));
    HostBuffer buffer(fill);
    SbtCtx* const ctx = SbtCtx::ConstructInPlace(buffer.data());
    ASSERT_EQ(static_cast<void*>(ctx), buffer.data());
    ExpectInitialValues(*ctx);
    EXPECT_FALSE(SbtCtx::IsInit2Called(buffer.data()));
    SbtCtx::DestroyInPlace(ctx);
  }
}

TEST(SbtCtxTest, FirstMemberIsTheBuffersFirstByte) {
  HostBuffer buffer(0);
  EXPECT_FALSE(SbtCtx::IsInit2Called(buffer.data()));
  SbtCtx* const ctx = SbtCtx::ConstructInPlace(buffer.data());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(static_cast<void*>(&ctx->is_init2_called), buffer.data());
  ctx->is_init2_called = true;
  EXPECT_EQ(buffer.first_byte(), 1);
  EXPECT_TRUE(SbtCtx::IsInit2Called(buffer.data()));
  SbtCtx::DestroyInPlace(ctx);
}

TEST(SbtCtxTest, RefusesUnusableBuffers) {
  EXPECT_EQ(SbtCtx::ConstructInPlace(nullptr), nullptr);
  HostBuffer buffer(0x5a);
  for (size_t offset = 1; offset < alignof(SbtCtx); ++offset) {
    SCOPED_TRACE(offset);
    void* const misaligned = static_cast<char*>(buffer.data()) + offset;
    EXPECT_EQ(SbtCtx::ConstructInPlace(misaligned), nullptr);
  }
  // Nothing was written.
  EXPECT_EQ(buffer.first_byte(), 0x5a);
}

TEST(SbtCtxTest, DestroyedInPlaceDropsReferencesAndReadsUninitialised) {
  HostBuffer buffer(0);
  SbtCtx* const ctx = SbtCtx::ConstructInPlace(buffer.data());
  ASSERT_NE(ctx, nullptr);
  ctx->is_init2_called = true;
  ctx->db_name = std::string(100, 'D');  // on the heap, for the leak check
  ctx->error_msg = std::string(100, 'E');

  bool handle_destroyed = false;
  ctx->file_handle = std::make_shared<FakeFileHandle>(&handle_destroyed);

  auto data_view = std::make_shared<Referent>();
  auto catalog_view_1 = std::make_shared<Referent>();
  auto catalog_view_2 = std::make_shared<Referent>();
  auto connector = std::make_shared<Referent>();
  ctx->data_view_accessor = ReferenceTo<RemoteBridgeStorage>(data_view);
  ctx->catalog_view_accessors = {
      ReferenceTo<RemoteBridgeStorage>(catalog_view_1),
      ReferenceTo<RemoteBridgeStorage>(catalog_view_2)};
  ctx->quorvel_connector = ReferenceTo<QuorvelConnector>(connector);
  // One accessor is also held elsewhere and must survive the context.
  const std::shared_ptr<RemoteBridgeStorage> still_held =
      ctx->catalog_view_accessors[1];

  sbtbfinfo* const list = static_cast<sbtbfinfo*>(calloc(3, sizeof(sbtbfinfo)));
  ctx->bfinfo_list = list;

  const std::weak_ptr<Referent> data_view_ref = data_view;
  const std::weak_ptr<Referent> catalog_view_1_ref = catalog_view_1;
  const std::weak_ptr<Referent> connector_ref = connector;
  data_view.reset();
  catalog_view_1.reset();
  connector.reset();
  EXPECT_FALSE(data_view_ref.expired());

  SbtCtx::DestroyInPlace(ctx);

  EXPECT_TRUE(handle_destroyed);
  EXPECT_TRUE(data_view_ref.expired());
  EXPECT_TRUE(catalog_view_1_ref.expired());
  EXPECT_TRUE(connector_ref.expired());
  EXPECT_EQ(catalog_view_2.use_count(), 2);  // the test's two holders
  EXPECT_FALSE(SbtCtx::IsInit2Called(buffer.data()));
  // The list is the session end's to free (a double free would show here
  // under the address sanitizer).
  list[2].sbtbfinfo_type = SBT_LIST_END;
  free(list);

  // The buffer takes a new context, as after the host zero-fills it.
  SbtCtx* const again = SbtCtx::ConstructInPlace(buffer.data());
  ASSERT_NE(again, nullptr);
  ExpectInitialValues(*again);
  SbtCtx::DestroyInPlace(again);
}

// The context owns its block copier: a new one replaces the one held
// before, the context's end drops the last (the leak check of the address
// sanitizer would show a copier left behind), and copies handed out by
// either outlive it.
TEST(SbtCtxTest, OwnsItsBlockCopier) {
  HostBuffer buffer(0);
  SbtCtx* const ctx = SbtCtx::ConstructInPlace(buffer.data());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->block_copier, nullptr);

  const std::string small(512, 's');
  ctx->block_copier = std::make_shared<BlockCopier>(small.size(), 1 << 20);
  ASSERT_NE(ctx->block_copier, nullptr);
  EXPECT_EQ(ctx->block_copier->block_size(), 512);
  const ZeroCopyBuffer::Ptr first = ctx->block_copier->Copy(small.data());

  const std::string large(BlockCopier::kPackBytes, 'L');
  ctx->block_copier = std::make_shared<BlockCopier>(large.size(), 1 << 20);
  EXPECT_EQ(ctx->block_copier->block_size(), BlockCopier::kPackBytes);
  const ZeroCopyBuffer::Ptr second = ctx->block_copier->Copy(large.data());

  SbtCtx::DestroyInPlace(ctx);
  std::string bytes(first->size(), '\0');
  first->CopyToBuffer(bytes.data());
  EXPECT_EQ(bytes, small);
  bytes.assign(second->size(), '\0');
  second->CopyToBuffer(bytes.data());
  EXPECT_EQ(bytes, large);
}

// Whether a buffer holds a context is read from raw bytes: a zero-filled
// buffer, one whose host did not zero it, and one whose context ended all
// read as unbuilt, and the ended one says so.
TEST(SbtCtxTest, BuiltOnlyBetweenConstructionAndDestruction) {
  HostBuffer zero(0);
  EXPECT_FALSE(SbtCtx::IsBuilt(zero.data()));
  HostBuffer garbage(0x5a);
  EXPECT_TRUE(SbtCtx::IsInit2Called(garbage.data()));
  EXPECT_FALSE(SbtCtx::IsBuilt(garbage.data()));

  SbtCtx* const ctx = SbtCtx::ConstructInPlace(zero.data());
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(SbtCtx::IsBuilt(zero.data())) << "sbtinit2 sets the first byte";
  ctx->is_init2_called = true;
  EXPECT_TRUE(SbtCtx::IsBuilt(zero.data()));
  EXPECT_EQ(ctx->unbuilt_state, 0);
  EXPECT_EQ(ctx->unbuilt_error, 0);
  EXPECT_FALSE(ctx->is_session_ready);
  EXPECT_FALSE(ctx->counts_as_live_session);
  EXPECT_EQ(ctx->trace_fd, -1);
  EXPECT_EQ(sizeof(SbtCtx) % alignof(SbtCtx), 0u);

  SbtCtx::DestroyInPlace(ctx);
  EXPECT_FALSE(SbtCtx::IsBuilt(zero.data()));
  EXPECT_EQ(*SbtCtx::UnbuiltByte(zero.data(), offsetof(SbtCtx, unbuilt_state)),
            SbtCtx::kUnbuiltEnded);
  EXPECT_EQ(*SbtCtx::UnbuiltByte(zero.data(), offsetof(SbtCtx, unbuilt_error)),
            0);
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
