/*
 * Checks the generated RpcService against its proto: the method table and timeout options through
 * the descriptor, the stub's request and response prototypes, how a stub forwards calls to its
 * channel and when it deletes that channel, and the default server bodies. RunCounter and
 * RecordingChannel are the test doubles. The channel records each call's pointers and runs done at
 * once, so every stub call returns with its closure already run and counted.
 */
#include "bridge/ddw_portal/stub/rpc_service.pb.h"

#include <string>
#include <vector>

#include "bridge/base/schema_table_for_test.h"
#include "google/protobuf/stubs/callback.h"
#include "gtest/gtest.h"
#include "open_util/net/protorpc.h"
#include "open_util/net/protorpc.pb.h"

namespace talvenor {
namespace bridge {
namespace ddw_portal {
namespace stub {
namespace {

using namespace schema_test;  // NOLINT(build/namespaces)

// String-literal concatenation builds the full names; for example PATH "Read" becomes
// "/talvenor.bridge.ddw_portal.stub.RpcService/Read".
#define PKG "talvenor.bridge.ddw_portal.stub."
#define PATH "/talvenor.bridge.ddw_portal.stub.RpcService/"

// Counts the runs of the self-deleting closures it hands out.
struct RunCounter {
  int runs = 0;
  void Run() { ++runs; }
  // Each call allocates a new one-shot closure, and all of them bump the same counter, so runs is
  // the total across every closure handed out.
  google::protobuf::Closure* Closure() {
    return google::protobuf::NewCallback(this, &RunCounter::Run);
  }
};

const std::vector<MethodRow>& MethodTable() {
  // Allocated once and never freed, so the returned reference stays valid during static
  // destruction. CreateFile and CreateDirectory both use the CreateFileOrDir messages.
  static const std::vector<MethodRow>* const rows = new std::vector<MethodRow>{
      {"LookupFileHandle", PATH "LookupFileHandle", PKG "LookupFileHandleArg",
       PKG "LookupFileHandleResult"},
      {"GetFileSize", PATH "GetFileSize", PKG "GetFileSizeArg",
       PKG "GetFileSizeResult"},
      {"SetFileSize", PATH "SetFileSize", PKG "SetFileSizeArg",
       PKG "SetFileSizeResult"},
      {"Read", PATH "Read", PKG "ReadArg", PKG "ReadResult"},
      {"Write", PATH "Write", PKG "WriteArg", PKG "WriteResult"},
      {"ReadDir", PATH "ReadDir", PKG "ReadDirArg", PKG "ReadDirResult"},
      {"CloneDirectory", PATH "CloneDirectory", PKG "CloneDirectoryArg",
       PKG "CloneDirectoryResult"},
      {"CreateFile", PATH "CreateFile", PKG "CreateFileOrDirArg",
       PKG "CreateFileOrDirResult"},
      {"CreateDirectory", PATH "CreateDirectory", PKG "CreateFileOrDirArg",
       PKG "CreateFileOrDirResult"},
      {"RemoveFile", PATH "RemoveFile", PKG "RemoveFileArg",
       PKG "RemoveFileResult"},
      {"Rename", PATH "Rename", PKG "RenameArg", PKG "RenameResult"}};
  return *rows;
}

TEST(StorageRpcServiceTest, ServiceTableAndOptions) {
  const google::protobuf::ServiceDescriptor* service = FindServiceInOwnFile(
      PKG "RpcService", "bridge/ddw_portal/stub/rpc_service.proto",
      "talvenor.bridge.ddw_portal.stub",
      {"bridge/ddw_portal/stub/rpc_service_args.proto",
       "open_util/net/protorpc.proto"});
  ASSERT_NE(service, nullptr);
  // The descriptor looked up by name must be the same object the generated class reports, not just
  // an equal one.
  EXPECT_EQ(service, RpcService::descriptor());
  // cc_generic_services must be on for RpcService and RpcService_Stub to be generated at all.
  EXPECT_TRUE(service->file()->options().cc_generic_services());
  ExpectMethods(service, MethodTable());

  const google::protobuf::ServiceOptions& options = service->options();
  EXPECT_EQ(options.GetExtension(net::default_timeout_msecs), 60000);
  EXPECT_TRUE(options.GetExtension(net::default_timeout_exponential_backoff));
  EXPECT_EQ(options.GetExtension(net::default_timeout_max_retries), 2);
  // No method overrides a timeout option, so each method's timeout should come out as the 60000 ms
  // service default.
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodOptions& method_options =
        service->method(i)->options();
    SCOPED_TRACE(service->method(i)->name());
    EXPECT_FALSE(method_options.HasExtension(net::timeout_msecs));
    EXPECT_FALSE(method_options.HasExtension(net::timeout_exponential_backoff));
    EXPECT_FALSE(method_options.HasExtension(net::timeout_max_retries));
    EXPECT_EQ(net::ProtoRpc::GetMethodTimeoutMsecs(service->method(i)), 60000);
  }
}

TEST(StorageRpcServiceTest, PrototypesFollowTheMethods) {
  // A null channel is enough here, because the prototypes come from the descriptor and no call is
  // made.
  RpcService_Stub stub(nullptr);
  const google::protobuf::ServiceDescriptor* service = RpcService::descriptor();
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = service->method(i);
    SCOPED_TRACE(method->name());
    EXPECT_EQ(stub.GetRequestPrototype(method).GetDescriptor(),
              method->input_type());
    EXPECT_EQ(stub.GetResponsePrototype(method).GetDescriptor(),
              method->output_type());
  }
}

// A channel that records each call and completes it at once.
class RecordingChannel : public google::protobuf::RpcChannel {
 public:
  // Sets the flag the test owns, so deletion can be observed after the channel is gone; that flag
  // must outlive the channel.
  ~RecordingChannel() override { *deleted_ = true; }
  explicit RecordingChannel(bool* deleted) : deleted_(deleted) {}

  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request,
                  google::protobuf::Message* response,
                  google::protobuf::Closure* done) override {
    // Only the pointers are kept, and they are valid only while the caller's messages and
    // controller live.
    methods.push_back(method);
    requests.push_back(request);
    responses.push_back(response);
    controllers.push_back(controller);
    // Completing synchronously means each stub call returns with its closure already run.
    done->Run();
  }

  std::vector<const google::protobuf::MethodDescriptor*> methods;
  std::vector<const google::protobuf::Message*> requests;
  std::vector<google::protobuf::Message*> responses;
  std::vector<google::protobuf::RpcController*> controllers;

 private:
  bool* const deleted_;
};

TEST(StorageRpcServiceTest, StubSendsEachMethodOnceThroughItsChannel) {
  bool deleted = false;
  RecordingChannel channel(&deleted);
  {
    // Without an ownership argument, the stub does not own the channel.
    RpcService_Stub stub(&channel);
    net::ProtoRpc::Ptr rpc = net::ProtoRpc::CreatePtr(false);
    RunCounter done;
    CreateFileOrDirArg create_arg;
    CreateFileOrDirResult create_result;
    stub.CreateFile(rpc.get(), &create_arg, &create_result,
                    done.Closure());
    stub.CreateDirectory(rpc.get(), &create_arg, &create_result,
                         done.Closure());
    WriteArg write_arg;
    WriteResult write_result;
    stub.Write(rpc.get(), &write_arg, &write_result,
               done.Closure());
    EXPECT_EQ(done.runs, 3);
    ASSERT_EQ(channel.methods.size(), 3u);
    // The two creates share their messages; only the method tells them
    // apart.
    EXPECT_EQ(channel.methods[0]->name(), "CreateFile");
    // The indexes 7, 8 and 4 are the positions of these rows in MethodTable.
    EXPECT_EQ(channel.methods[0]->index(), 7);
    EXPECT_EQ(channel.methods[1]->name(), "CreateDirectory");
    EXPECT_EQ(channel.methods[1]->index(), 8);
    EXPECT_EQ(channel.methods[2]->name(), "Write");
    EXPECT_EQ(channel.methods[2]->index(), 4);
    EXPECT_EQ(channel.requests[2], &write_arg);
    EXPECT_EQ(channel.responses[2], &write_result);
    EXPECT_EQ(channel.controllers[2], rpc.get());
  }
  // A stub made on a channel alone leaves the channel alive.
  EXPECT_FALSE(deleted);
}

TEST(StorageRpcServiceTest, StubOwningItsChannelDeletesIt) {
  bool deleted = false;
  {
    // With STUB_OWNS_CHANNEL the stub deletes the heap channel when the scope ends; deleted is
    // declared outside the scope so it outlives both.
    RpcService_Stub stub(new RecordingChannel(&deleted),
                         google::protobuf::Service::STUB_OWNS_CHANNEL);
  }
  EXPECT_TRUE(deleted);
}

// The service's own method bodies: a server built on RpcService without
// overrides fails every call by name and still completes it.
TEST(StorageRpcServiceTest, UnimplementedMethodsFailByName) {
  // A local subclass with no overrides, so every call reaches RpcService's generated bodies.
  class Bare : public RpcService {};
  Bare service;
  const google::protobuf::ServiceDescriptor* descriptor =
      service.GetDescriptor();
  for (int i = 0; i < descriptor->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = descriptor->method(i);
    SCOPED_TRACE(method->name());
    // A fresh controller per method keeps one method's error from showing up in the next.
    net::ProtoRpc::Ptr rpc = net::ProtoRpc::CreatePtr(true);
    // New() on the prototypes gives messages of the method's own types, owned by these
    // unique_ptrs.
    std::unique_ptr<google::protobuf::Message> request(
        service.GetRequestPrototype(method).New());
    std::unique_ptr<google::protobuf::Message> response(
        service.GetResponsePrototype(method).New());
    RunCounter done;
    service.CallMethod(method, rpc.get(), request.get(), response.get(),
                       done.Closure());
    // Even a failing call must run done exactly once.
    EXPECT_EQ(done.runs, 1);
    EXPECT_EQ(rpc->response().Status(), net::ProtoRpcStatus::kMethodError);
    EXPECT_EQ(rpc->response().ErrorDetail(),
              "Method " + method->name() + "() not implemented.");
  }
}

}  // namespace
}  // namespace stub
}  // namespace ddw_portal
}  // namespace bridge
}  // namespace talvenor
