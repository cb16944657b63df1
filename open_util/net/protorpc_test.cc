/*
 * Tests pin the generated ProtoRPC schema: the timeout option extensions, the fields of the header
 * messages and the status enum. They also cover ProtoRpc behaviour: method timeouts taken from
 * service and method options, the deadline arithmetic of a request, call ids and status handling,
 * the id hasher and comparator, what Reset and destruction do to a pending closure, and the
 * server-only and client-only operations. The schema tests read descriptors in declaration order,
 * so their tables must follow the order of the .proto file.
 */
#include "open_util/net/protorpc.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "open_util/base/walltime.h"
#include "open_util/net/protorpc.pb.h"
#include "open_util/net/protorpc_test.pb.h"

namespace talvenor {
namespace net {
namespace {

using google::protobuf::FieldDescriptor;

// The table order must match the order in which the extensions are declared, because the loop
// pairs `file->extension(i)` with `table[i]`.
TEST(ProtoRpcOptionsTest, ExtensionTable) {
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
          "open_util/net/protorpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "talvenor.net");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);

  const struct {
    const char* name;
    int number;
    const char* extendee;
    FieldDescriptor::Type type;
  } table[] = {
      {"default_timeout_msecs", 10000, "google.protobuf.ServiceOptions",
       FieldDescriptor::TYPE_INT32},
      {"default_timeout_exponential_backoff", 10001,
       "google.protobuf.ServiceOptions", FieldDescriptor::TYPE_BOOL},
      {"default_timeout_max_retries", 10002, "google.protobuf.ServiceOptions",
       FieldDescriptor::TYPE_INT32},
      {"timeout_msecs", 20000, "google.protobuf.MethodOptions",
       FieldDescriptor::TYPE_INT32},
      {"timeout_exponential_backoff", 20001, "google.protobuf.MethodOptions",
       FieldDescriptor::TYPE_BOOL},
      {"timeout_max_retries", 20002, "google.protobuf.MethodOptions",
       FieldDescriptor::TYPE_INT32},
  };
  // Asserting the count first keeps the loop within `table`.
  ASSERT_EQ(file->extension_count(), static_cast<int>(std::size(table)));
  for (int i = 0; i < file->extension_count(); ++i) {
    const FieldDescriptor* extension = file->extension(i);
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(extension->full_name(), std::string("talvenor.net.") +
                                          table[i].name);
    EXPECT_EQ(extension->number(), table[i].number);
    EXPECT_EQ(extension->containing_type()->full_name(), table[i].extendee);
    EXPECT_EQ(extension->type(), table[i].type);
    EXPECT_EQ(extension->label(), FieldDescriptor::LABEL_OPTIONAL);
    // With no declared default, a reader can tell an option that is absent from one that is set to
    // zero.
    EXPECT_FALSE(extension->has_default_value());
  }
}

TEST(ProtoRpcOptionsTest, OptionsReadThroughTheGeneratedExtensions) {
  // A service's options as a schema would set them, read back the way the
  // client reads them.
  google::protobuf::ServiceOptions service;
  // Nothing is set yet, so a service that declares no options reads as absent, not as zero.
  EXPECT_FALSE(service.HasExtension(default_timeout_msecs));
  service.SetExtension(default_timeout_msecs, 60000);
  service.SetExtension(default_timeout_exponential_backoff, true);
  service.SetExtension(default_timeout_max_retries, 2);
  // Field 10000 varint 60000, 10001 varint 1, 10002 varint 2.
  EXPECT_EQ(service.SerializeAsString(),
            std::string("\x80\xf1\x04\xe0\xd4\x03"
                        "\x88\xf1\x04\x01"
                        "\x90\xf1\x04\x02",
                        14));
  google::protobuf::MethodOptions method;
  method.SetExtension(timeout_msecs, 5);
  EXPECT_EQ(method.SerializeAsString(), std::string("\x80\xe2\x09\x05", 4));
  // Setting one method option leaves the others absent.
  EXPECT_FALSE(method.HasExtension(timeout_max_retries));
}

TEST(ProtoRpcSchemaTest, HeaderMessages) {
  const google::protobuf::FileDescriptor* file =
      ProtoRpcId::descriptor()->file();
  EXPECT_EQ(file->options().optimize_for(),
            google::protobuf::FileOptions::SPEED);
  // These label constants keep the three field tables short.
  constexpr auto kRequired = FieldDescriptor::LABEL_REQUIRED;
  constexpr auto kOptional = FieldDescriptor::LABEL_OPTIONAL;
  const struct Field {
    const char* name;
    int number;
    FieldDescriptor::Label label;
    FieldDescriptor::Type type;
  } kIdFields[] = {
      {"incarnation_id", 1, kRequired, FieldDescriptor::TYPE_INT64},
      {"request_id", 2, kRequired, FieldDescriptor::TYPE_INT64},
      {"cluster_id", 3, kOptional, FieldDescriptor::TYPE_INT64},
  };
  const Field kRequestFields[] = {
      {"service_name", 1, kRequired, FieldDescriptor::TYPE_STRING},
      {"method_name", 2, kRequired, FieldDescriptor::TYPE_STRING},
      {"protorpc_id", 3, kRequired, FieldDescriptor::TYPE_MESSAGE},
      {"client_send_time_usecs", 4, kRequired, FieldDescriptor::TYPE_INT64},
      {"timeout_msecs", 5, kOptional, FieldDescriptor::TYPE_INT32},
      {"arg_proto_size", 6, kRequired, FieldDescriptor::TYPE_INT32},
      {"arg_payload_size", 7, kOptional, FieldDescriptor::TYPE_INT32},
  };
  const Field kResponseFields[] = {
      {"status", 1, kOptional, FieldDescriptor::TYPE_ENUM},
      {"protorpc_id", 2, kOptional, FieldDescriptor::TYPE_MESSAGE},
      {"error_detail", 3, kOptional, FieldDescriptor::TYPE_STRING},
      {"app_error", 4, kOptional, FieldDescriptor::TYPE_INT32},
      {"result_proto_size", 5, kOptional, FieldDescriptor::TYPE_INT32},
      {"result_payload_size", 6, kOptional, FieldDescriptor::TYPE_INT32},
  };
  const struct {
    const google::protobuf::Descriptor* message;
    std::vector<Field> fields;
  } kMessages[] = {
      {ProtoRpcId::descriptor(), {std::begin(kIdFields), std::end(kIdFields)}},
      {ProtoRpcRequestHeader::descriptor(),
       {std::begin(kRequestFields), std::end(kRequestFields)}},
      {ProtoRpcStatus::descriptor(), {}},
      {ProtoRpcResponseHeader::descriptor(),
       {std::begin(kResponseFields), std::end(kResponseFields)}},
  };
  // Messages are compared by position, so the table must list them in file order. ProtoRpcStatus
  // carries only the enum, hence its empty field list.
  ASSERT_EQ(file->message_type_count(),
            static_cast<int>(std::size(kMessages)));
  for (int m = 0; m < file->message_type_count(); ++m) {
    const google::protobuf::Descriptor* message = file->message_type(m);
    SCOPED_TRACE(message->full_name());
    EXPECT_EQ(message, kMessages[m].message);
    // The field count is asserted before the inner loop indexes `fields`.
    ASSERT_EQ(message->field_count(),
              static_cast<int>(kMessages[m].fields.size()));
    for (int f = 0; f < message->field_count(); ++f) {
      const Field& want = kMessages[m].fields[f];
      const FieldDescriptor* field = message->field(f);
      SCOPED_TRACE(want.name);
      EXPECT_EQ(field->name(), want.name);
      EXPECT_EQ(field->number(), want.number);
      EXPECT_EQ(field->label(), want.label);
      EXPECT_EQ(field->type(), want.type);
    }
  }

  const google::protobuf::EnumDescriptor* status =
      ProtoRpcStatus_Type_descriptor();
  const char* const kStatusNames[] = {"kNoError",       "kTimeout",
                                      "kTransportError", "kServiceError",
                                      "kMethodError",   "kAppError"};
  ASSERT_EQ(status->value_count(), static_cast<int>(std::size(kStatusNames)));
  for (int v = 0; v < status->value_count(); ++v) {
    EXPECT_EQ(status->value(v)->name(), kStatusNames[v]);
    // The values run 0 through 5 in declaration order, each numbered by its position.
    EXPECT_EQ(status->value(v)->number(), v);
  }
  // 6, one past kAppError, is not a valid status.
  EXPECT_FALSE(ProtoRpcStatus_Type_IsValid(6));

  // The reply header declares its defaults in the schema, so a peer's schema
  // reader sees them as well: the status and the three numbers.
  const google::protobuf::Descriptor* reply =
      ProtoRpcResponseHeader::descriptor();
  const FieldDescriptor* status_field = reply->FindFieldByName("status");
  ASSERT_NE(status_field, nullptr);
  EXPECT_TRUE(status_field->has_default_value());
  EXPECT_EQ(status_field->default_value_enum()->number(),
            ProtoRpcStatus::kNoError);
  for (const char* name :
       {"app_error", "result_proto_size", "result_payload_size"}) {
    SCOPED_TRACE(name);
    const FieldDescriptor* field = reply->FindFieldByName(name);
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->has_default_value());
    // Each of the three has a declared default of 0.
    EXPECT_EQ(field->default_value_int32(), 0);
  }

  // Defaults, and a header parses only with its required fields, those of
  // the contained id included.
  const ProtoRpcResponseHeader response;
  EXPECT_EQ(response.status(), ProtoRpcStatus::kNoError);
  // A default reply header is initialized, because none of its fields is required.
  EXPECT_TRUE(response.IsInitialized());
  ProtoRpcRequestHeader request;
  request.set_service_name("s");
  request.set_method_name("m");
  request.set_client_send_time_usecs(1);
  request.set_arg_proto_size(0);
  request.mutable_protorpc_id()->set_incarnation_id(1);
  // The contained id still lacks its required request_id, so the whole header is not initialized.
  EXPECT_FALSE(request.IsInitialized());
  request.mutable_protorpc_id()->set_request_id(2);
  EXPECT_TRUE(request.IsInitialized());
  ProtoRpcRequestHeader parsed;
  EXPECT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
  request.clear_method_name();
  // A partial serialization writes the header without method_name, and the parse then fails
  // because a required field is missing.
  EXPECT_FALSE(parsed.ParseFromString(request.SerializePartialAsString()));
}

TEST(ProtoRpcTest, MethodTimeout) {
  const google::protobuf::FileDescriptor* file =
      test::Empty::descriptor()->file();
  const google::protobuf::ServiceDescriptor* timed =
      file->FindServiceByName("TimedService");
  const google::protobuf::ServiceDescriptor* untimed =
      file->FindServiceByName("UntimedService");
  ASSERT_NE(timed, nullptr);
  ASSERT_NE(untimed, nullptr);
  // The method sets no timeout of its own, so the service default of 60000 applies.
  EXPECT_EQ(ProtoRpc::GetMethodTimeoutMsecs(timed, "UsesServiceDefault"),
            60000);
  // A method's own timeout takes precedence over the service default.
  EXPECT_EQ(ProtoRpc::GetMethodTimeoutMsecs(timed, "HasOwnTimeout"), 5000);
  EXPECT_EQ(ProtoRpc::GetMethodTimeoutMsecs(untimed, "HasOwnTimeout"), 250);
  // The MethodDescriptor overload resolves the same way as the lookup by name.
  EXPECT_EQ(ProtoRpc::GetMethodTimeoutMsecs(
                timed->FindMethodByName("UsesServiceDefault")),
            60000);
  // Without a method timeout or a service default, the lookup is fatal.
  EXPECT_DEATH(ProtoRpc::GetMethodTimeoutMsecs(untimed, "NoTimeout"),
               "Default value for timeout is expected in the service "
               "definition in the proto file");
  EXPECT_DEATH(ProtoRpc::GetMethodTimeoutMsecs(timed, "NoSuchMethod"),
               "No method NoSuchMethod");
}

// Each case sets the base time on the client or server field, optionally sets a timeout, and
// checks that the deadline is the base plus timeout*1000 and whether `now` has reached it.
TEST(ProtoRpcTest, TimeoutAndDeadline) {
  const struct {
    bool is_server;
    int64_t base_usecs;  // client send time or server receive time
    int32_t timeout_msecs;  // -1: not set
    int64_t deadline_usecs;
    int64_t now_usecs;
    bool timed_out;
  } kCases[] = {
      // No timeout: no deadline, never timed out.
      {false, 1000000, -1, -1, 1, false},
      {false, 1000000, -1, -1, INT64_MAX, false},
      {false, 1000000, 0, -1, INT64_MAX, false},
      // From the client's send time.
      {false, 1000000, 2000, 3000000, 2999999, false},
      {false, 1000000, 2000, 3000000, 3000000, true},
      // From the server's receive time.
      {true, 5000000, 2000, 7000000, 6999999, false},
      {true, 5000000, 2000, 7000000, 7000001, true},
      // A deadline long past, checked against the current time.
      {false, 1, 1, 1001, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.is_server << " " << c.timeout_msecs
                                    << " " << c.now_usecs);
    ProtoRpc::Ptr rpc = ProtoRpc::CreatePtr(c.is_server);
    ProtoRpc::Request* request = rpc->mutable_request();
    // A fresh request has no timeout, which reads as -1.
    EXPECT_EQ(request->TimeoutMsecs(), -1);
    if (c.is_server) {
      request->set_server_recv_time_usecs(c.base_usecs);
    } else {
      request->mutable_request_header()->set_client_send_time_usecs(
          c.base_usecs);
    }
    // A timeout of -1 in the table means "leave unset".
    if (c.timeout_msecs >= 0) request->SetTimeoutMsecs(c.timeout_msecs);
    EXPECT_EQ(request->TimeoutMsecs(), c.timeout_msecs);
    EXPECT_EQ(request->DeadlineUsecs(), c.deadline_usecs);
    EXPECT_EQ(request->HasTimedOut(c.now_usecs), c.timed_out);
  }

  // A deadline far ahead of the current time.
  ProtoRpc::Ptr rpc = ProtoRpc::CreatePtr(false);
  // The timeout is 600000 ms (10 minutes) past the current wall time, so the no-argument check
  // sees no timeout.
  rpc->mutable_request()->mutable_request_header()->set_client_send_time_usecs(
      WallTime::NowUsecs());
  rpc->mutable_request()->SetTimeoutMsecs(600000);
  EXPECT_FALSE(rpc->request().HasTimedOut());
}

TEST(ProtoRpcTest, IdsAndStatus) {
  ProtoRpc::Ptr rpc = ProtoRpc::CreatePtr(false);
  // The controller hands back the same shared pointer that CreatePtr returned.
  EXPECT_EQ(rpc->FetchSharedPtr(), rpc);
  ProtoRpcId* id =
      rpc->mutable_request()->mutable_request_header()->mutable_protorpc_id();
  id->set_incarnation_id(7);
  id->set_request_id(42);
  id->set_cluster_id(9);
  // The id string shows incarnation and request id only; the cluster id of 9 does not appear.
  EXPECT_EQ(rpc->request().GetProtoRpcIdString(), "(7, 42)");

  ProtoRpc::Response* response = rpc->mutable_response();
  EXPECT_EQ(response->Status(), ProtoRpcStatus::kNoError);
  EXPECT_STREQ(response->StatusString(), "kNoError");
  EXPECT_FALSE(rpc->Failed());
  response->SetErrorDetail("quota");
  // Setting an app error also sets the status to kAppError, which makes Failed true.
  response->SetAppError(13);
  EXPECT_EQ(response->Status(), ProtoRpcStatus::kAppError);
  EXPECT_STREQ(response->StatusString(), "kAppError");
  EXPECT_EQ(response->AppError(), 13);
  EXPECT_TRUE(rpc->Failed());
  // ErrorText returns the detail set above.
  EXPECT_EQ(rpc->ErrorText(), "quota");
  // ClearError undoes all three: status, app error and detail.
  response->ClearError();
  EXPECT_EQ(response->Status(), ProtoRpcStatus::kNoError);
  EXPECT_EQ(response->AppError(), 0);
  EXPECT_FALSE(response->HasErrorDetail());
  EXPECT_FALSE(rpc->Failed());

  // A status without a name: no name, and its number for logs.
  response->SetStatus(static_cast<ProtoRpcStatus_Type>(6));
  // An unnamed status has a null name, while StatusText falls back to its number.
  EXPECT_EQ(response->StatusString(), nullptr);
  EXPECT_EQ(response->StatusText(), "6");
  response->SetStatus(ProtoRpcStatus::kTimeout);
  EXPECT_EQ(response->StatusText(), "kTimeout");
}

TEST(ProtoRpcTest, IdHasherAndComparator) {
  ProtoRpcId a;
  a.set_incarnation_id(7);
  a.set_request_id(42);
  ProtoRpcId b = a;
  b.set_cluster_id(0);
  const ProtoRpc::ProtoRpcIdComparator equal;
  const ProtoRpc::ProtoRpcIdHasher hash;
  // Both read cluster id 0, but only one carries it.
  EXPECT_FALSE(equal(a, b));
  EXPECT_FALSE(equal(b, a));
  // The hasher ignores that difference: both hash to 7 ^ 42 = 45.
  EXPECT_EQ(hash(a), hash(b));
  EXPECT_EQ(hash(a), static_cast<size_t>(7 ^ 42));
  ProtoRpcId c = b;
  EXPECT_TRUE(equal(b, c));
  c.set_cluster_id(3);
  EXPECT_FALSE(equal(b, c));
  // A set cluster id joins the XOR: 45 ^ 3 = 46.
  EXPECT_EQ(hash(c), static_cast<size_t>(7 ^ 42 ^ 3));
  c.set_request_id(43);
  c.clear_cluster_id();
  // A differing request id alone makes the ids unequal.
  EXPECT_FALSE(equal(a, c));

  std::unordered_set<ProtoRpcId, ProtoRpc::ProtoRpcIdHasher,
                     ProtoRpc::ProtoRpcIdComparator>
      ids = {a, b};
  // `a` and `b` hash alike but compare unequal, so the set keeps both.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.count(a), 1u);
}

// Counts its runs and deletions, to show who deletes a pending closure.
class CountingClosure : public google::protobuf::Closure {
 public:
  // The counters belong to the test and must outlive the closure.
  CountingClosure(int* runs, int* deletions)
      : runs_(runs), deletions_(deletions) {}
  ~CountingClosure() override { ++*deletions_; }
  void Run() override { ++*runs_; }

 private:
  int* runs_;
  int* deletions_;
};

TEST(ProtoRpcTest, ClientResetAndPendingClosure) {
  int runs = 0;
  int deletions = 0;
  ProtoRpc::Ptr rpc = ProtoRpc::CreatePtr(false);
  auto handle = std::make_shared<TcpConnectionHandle>(1, TcpEndpoint(),
                                                      TcpEndpoint());
  rpc->set_tcp_conn_handle(handle);
  rpc->mutable_request()->SetTimeoutMsecs(10);
  rpc->mutable_response()->SetAppError(1);
  rpc->set_done_cl(new CountingClosure(&runs, &deletions));
  rpc->StartCancel();  // No effect.

  // Reset deletes the pending closure without running it, clears the timeout and the error, and
  // keeps the connection handle.
  rpc->Reset();
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(rpc->done_cl(), nullptr);
  EXPECT_EQ(rpc->request().TimeoutMsecs(), -1);
  EXPECT_FALSE(rpc->Failed());
  EXPECT_EQ(rpc->tcp_conn_handle(), handle);

  // Destroying a controller deletes a closure that never ran.
  rpc->set_done_cl(new CountingClosure(&runs, &deletions));
  // Releasing the only reference destroys the controller, which deletes the closure it still
  // holds.
  rpc.reset();
  EXPECT_EQ(deletions, 2);
  EXPECT_EQ(runs, 0);
}

TEST(ProtoRpcTest, ServerSide) {
  ProtoRpc::Ptr rpc = ProtoRpc::CreatePtr(true);
  EXPECT_FALSE(rpc->IsCanceled());
  rpc->SetFailed("no such row");
  // On the server, SetFailed records a method error carrying the given text as its detail.
  EXPECT_EQ(rpc->response().Status(), ProtoRpcStatus::kMethodError);
  EXPECT_EQ(rpc->response().ErrorDetail(), "no such row");
  // The server owns the messages of its halves (leak-checked under the
  // address sanitizer).
  rpc->mutable_request()->set_arg_proto(new ProtoRpcId());
  rpc->mutable_response()->set_result_proto(new ProtoRpcId());
  // The second result message replaces the first, and the leak check shows the first is freed.
  rpc->mutable_response()->set_result_proto(new ProtoRpcId());
}

TEST(ProtoRpcDeathTest, WrongSide) {
  ProtoRpc::Ptr client = ProtoRpc::CreatePtr(false);
  ProtoRpc::Ptr server = ProtoRpc::CreatePtr(true);
  // Failed is client-only and SetFailed is server-only; each CHECK fails on the other side.
  EXPECT_DEATH(server->Failed(), "Check failed: !is_server_ ");
  EXPECT_DEATH(client->SetFailed("x"), "Check failed: is_server_ ");
  // Cancellation notification is unsupported on the server side.
  EXPECT_DEATH(server->NotifyOnCancel(nullptr), "Operation not supported");
}

}  // namespace
}  // namespace net
}  // namespace talvenor
