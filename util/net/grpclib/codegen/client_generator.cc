#include "util/net/grpclib/codegen/client_generator.h"

// The code templates below keep one generated line per source line, so
// that the output can be read off the source.
// clang-format off

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "google/protobuf/io/printer.h"
#include "google/protobuf/io/zero_copy_stream.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace codegen {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::SourceLocation;
using google::protobuf::compiler::GeneratorContext;
using google::protobuf::io::Printer;
using Vars = std::map<std::string, std::string>;

constexpr char kGrpcLib[] = "::talvenor::util::net::grpclib";

std::string StripProto(const std::string& file_name) {
  const std::string suffix = ".proto";
  if (file_name.size() >= suffix.size() &&
      file_name.compare(file_name.size() - suffix.size(), suffix.size(),
                        suffix) == 0) {
    return file_name.substr(0, file_name.size() - suffix.size());
  }
  return file_name;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  for (;;) {
    const std::string::size_type end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

// "::a::b" for package "a.b"; "" for no package.
std::string QualifiedNamespace(const FileDescriptor* file) {
  std::string result;
  if (file->package().empty()) return result;
  for (const std::string& part : Split(file->package(), '.')) {
    result += "::" + part;
  }
  return result;
}

std::string IncludeGuard(const std::string& header_name) {
  std::string guard;
  for (const char c : header_name) {
    const unsigned char u = static_cast<unsigned char>(c);
    guard += std::isalnum(u) ? static_cast<char>(std::toupper(u)) : '_';
  }
  return guard + "_";
}

// The schema's own comment in front of a service or method, as "//" lines
// after indent (each ending in a newline), or "" when it has none. Trailing
// blank lines are dropped.
template <typename DescriptorType>
std::string SchemaComment(const DescriptorType* descriptor,
                          const std::string& indent) {
  SourceLocation location;
  if (!descriptor->GetSourceLocation(&location)) return "";
  std::vector<std::string> lines = Split(location.leading_comments, '\n');
  while (!lines.empty() &&
         lines.back().find_first_not_of(" \t\r") == std::string::npos) {
    lines.pop_back();
  }
  std::string comment;
  for (std::string line : lines) {
    const std::string::size_type end = line.find_last_not_of(" \t\r");
    line.erase(end == std::string::npos ? 0 : end + 1);
    comment += indent + "//" + line + "\n";
  }
  return comment;
}

void OpenNamespaces(const FileDescriptor* file, Printer* printer) {
  if (file->package().empty()) return;
  for (const std::string& part : Split(file->package(), '.')) {
    printer->Print("namespace $part$ {\n", "part", part);
  }
  printer->Print("\n");
}

void CloseNamespaces(const FileDescriptor* file, Printer* printer) {
  if (file->package().empty()) return;
  printer->Print("\n");
  std::vector<std::string> parts = Split(file->package(), '.');
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    printer->Print("}  // namespace $part$\n", "part", *it);
  }
}

Vars ServiceVars(const ServiceDescriptor* service) {
  return {
      {"service", service->name()},
      {"client", service->name() + "Client"},
      {"full_service", service->full_name()},
      {"grpclib", kGrpcLib},
  };
}

Vars MethodVars(const ServiceDescriptor* service,
                const MethodDescriptor* method) {
  Vars vars = ServiceVars(service);
  vars["method"] = method->name();
  vars["path"] = "/" + service->full_name() + "/" + method->name();
  vars["arg"] = ClientGenerator::QualifiedClassName(method->input_type());
  vars["result"] = ClientGenerator::QualifiedClassName(method->output_type());
  vars["context"] = "Client" + method->name() + "Context";
  return vars;
}

void PrintHeader(const FileDescriptor* file, const std::string& base,
                 Printer* printer) {
  const std::string header_name = base + ".h";
  printer->Print(
      "// Generated from $proto$\n"
      "// by the talvenor client generator. Do not edit: the build writes this\n"
      "// file again from that schema.\n"
      "//\n"
      "// The asynchronous gRPC clients of the schema's services, one class\n"
      "// <Service>Client per service.\n"
      "\n"
      "#ifndef $guard$\n"
      "#define $guard$\n"
      "\n",
      "proto", file->name(), "guard", IncludeGuard(header_name));
  if (file->service_count() == 0) {
    printer->Print("// $proto$ declares no service.\n\n#endif  // $guard$\n",
                   "proto", file->name(), "guard", IncludeGuard(header_name));
    return;
  }

  // The stub classes, and the messages of every method (imports included).
  std::set<std::string> includes = {
      StripProto(file->name()) + ".grpc.pb.h",
      "grpcpp/channel.h",
      "grpcpp/completion_queue.h",
      "grpcpp/support/status.h",
      "util/net/grpclib/client_call_params.h",
      "util/net/grpclib/grpc_client.h",
  };
  for (int s = 0; s < file->service_count(); ++s) {
    const ServiceDescriptor* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      const MethodDescriptor* method = service->method(m);
      includes.insert(StripProto(method->input_type()->file()->name()) +
                      ".pb.h");
      includes.insert(StripProto(method->output_type()->file()->name()) +
                      ".pb.h");
    }
  }
  printer->Print(
      "#include <cstdint>\n#include <functional>\n#include <memory>\n\n");
  for (const std::string& include : includes) {
    printer->Print("#include \"$include$\"\n", "include", include);
  }
  printer->Print("\n");
  OpenNamespaces(file, printer);

  for (int s = 0; s < file->service_count(); ++s) {
    const ServiceDescriptor* service = file->service(s);
    Vars vars = ServiceVars(service);
    vars["schema_comment"] = SchemaComment(service, "");
    if (!vars["schema_comment"].empty()) {
      vars["schema_comment"] = "//\n" + vars["schema_comment"];
    }
    if (s > 0) printer->Print("\n");
    printer->Print(vars,
        "// $client$: the asynchronous client of the gRPC service\n"
        "// $full_service$.\n"
        "$schema_comment$"
        "//\n"
        "// Calls. Each operation starts one unary call and returns at once.\n"
        "// The outcome reaches the operation's callback exactly once, later,\n"
        "// on a worker of the event driver of the GRpcClient this client was\n"
        "// built on (never on the calling thread, nor on the GRpcClient's\n"
        "// poller), with the call's final status and its result. The result\n"
        "// is never null; unless the status is OK its content is not a\n"
        "// response, so read the status first. A reply whose message does\n"
        "// not decode is a failed call with status INTERNAL, never a\n"
        "// success. A call that ends with any status but OK (an expired\n"
        "// deadline, an unreachable server, a status the server returned, a\n"
        "// reply that did not decode) is also logged once, at ERROR:\n"
        "// \"Rpc failed with status code:<code> error_msg: <message>\".\n"
        "// Nothing is logged for a call that succeeds. The client neither\n"
        "// retries, nor maps statuses, nor adds metadata, and it cancels\n"
        "// nothing: a call ends with its response, its deadline or a failure.\n"
        "//\n"
        "// Deadlines. A call whose params are null, or whose params' deadline\n"
        "// was never set (DeadlineMsecs() == -1), runs with fresh params\n"
        "// whose deadline is kDefaultDeadlineMsecs after the operation was\n"
        "// called; the caller's params are then left unused. Params with any\n"
        "// other deadline, 0 and negative values included, are used as they\n"
        "// are. Params serve one call: reusing a client context that served\n"
        "// a call before is fatal (GRpcClient::StartCall).\n"
        "//\n"
        "// Calls that never call back. Every call starts through\n"
        "// GRpcClient::StartCall. When that refuses the call (because the\n"
        "// GRpcClient's destruction has begun, which cannot happen while this\n"
        "// client holds its share), or when that destruction drains a call\n"
        "// still pending, the call's context is deleted, its callback\n"
        "// included, without calling back and without a log line of this\n"
        "// client. So a caller that waits for a callback keeps the\n"
        "// GRpcClient alive meanwhile.\n"
        "//\n"
        "// Ownership. The client shares the GRpcClient, and the channel,\n"
        "// completion queue and stub it builds on it. A call's context shares\n"
        "// the stub and the queue but holds no reference to the GRpcClient,\n"
        "// so finishing a call never destroys it. Releasing the client does\n"
        "// not disturb calls in flight: while the GRpcClient lives they\n"
        "// complete and call back as usual. ~GRpcClient must not run on that\n"
        "// client's poller or event driver: where this client may hold the\n"
        "// last reference to its GRpcClient, release the client elsewhere;\n"
        "// and as a context releases its callback on the event driver, a\n"
        "// callback must not hold the last reference to this client or to its\n"
        "// GRpcClient.\n"
        "//\n"
        "// Threads. The client is read-only after construction: operations\n"
        "// may be called from any thread, concurrently, and from callbacks.\n"
        "class $client$ {\n"
        " public:\n"
        "  // Deadline, in milliseconds after the operation, of a call whose\n"
        "  // caller sets none.\n"
        "  static constexpr int32_t kDefaultDeadlineMsecs = 60000;\n"
        "\n"
        "  // Completion callbacks, one type per method: the call's final\n"
        "  // status and its result (never null).\n");
    for (int m = 0; m < service->method_count(); ++m) {
      printer->Print(MethodVars(service, service->method(m)),
          "  using $method$Callback = std::function<void(\n"
          "      const ::grpc::Status& status,\n"
          "      std::shared_ptr<$result$> result)>;\n");
    }
    printer->Print(vars,
        "\n"
        "  // Builds the stub of $service$ on grpc_client's channel; every call\n"
        "  // of this client goes to grpc_client's completion queue. Fatal\n"
        "  // when grpc_client is null or gRPC gives no stub.\n"
        "  explicit $client$(\n"
        "      std::shared_ptr<$grpclib$::GRpcClient> grpc_client);\n"
        "\n"
        "  // Releases this client's shares only: calls in flight go on.\n"
        "  virtual ~$client$();\n"
        "\n"
        "  $client$(const $client$&) = delete;\n"
        "  $client$& operator=(const $client$&) = delete;\n");
    for (int m = 0; m < service->method_count(); ++m) {
      const MethodDescriptor* method = service->method(m);
      Vars method_vars = MethodVars(service, method);
      method_vars["schema_comment"] = SchemaComment(method, "  ");
      if (!method_vars["schema_comment"].empty()) {
        method_vars["schema_comment"] += "  //\n";
      }
      printer->Print(method_vars,
          "\n"
          "$schema_comment$"
          "  // Starts a call of\n"
          "  // \"$path$\"\n"
          "  // with *arg; done_cb gets its outcome. arg and done_cb must not be\n"
          "  // null (fatal); params may be (see Deadlines above).\n"
          "  virtual void $method$(\n"
          "      std::shared_ptr<const $arg$> arg,\n"
          "      $method$Callback done_cb,\n"
          "      $grpclib$::ClientCallParams::Ptr params);\n");
    }
    printer->Print(vars,
        "\n"
        " private:\n"
        "  // The per-call contexts, one class per method (defined in the .cc).\n");
    for (int m = 0; m < service->method_count(); ++m) {
      printer->Print(MethodVars(service, service->method(m)),
                     "  class $context$;\n");
    }
    printer->Print(vars,
        "\n"
        "  std::shared_ptr<$grpclib$::GRpcClient> grpc_client_;\n"
        "  std::shared_ptr<::grpc::Channel> channel_;\n"
        "  std::shared_ptr<::grpc::CompletionQueue> cq_;\n"
        "  std::shared_ptr<$service$::Stub> stub_;\n"
        "};\n");
  }

  CloseNamespaces(file, printer);
  printer->Print("\n#endif  // $guard$\n", "guard", IncludeGuard(header_name));
}

void PrintSource(const FileDescriptor* file, const std::string& base,
                 Printer* printer) {
  printer->Print(
      "// Generated from $proto$\n"
      "// by the talvenor client generator. Do not edit: the build writes this\n"
      "// file again from that schema.\n"
      "\n"
      "#include \"$header$\"\n",
      "proto", file->name(), "header", base + ".h");
  if (file->service_count() == 0) return;

  printer->Print(
      "\n"
      "#include <utility>\n"
      "\n"
      "#include \"glog/logging.h\"\n"
      "#include \"grpcpp/client_context.h\"\n"
      "#include \"grpcpp/support/async_unary_call.h\"\n"
      "#include \"util/net/grpclib/client_rpc_base_context.h\"\n"
      "\n");
  OpenNamespaces(file, printer);
  printer->Print(
      {{"grpclib", kGrpcLib}},
      "namespace {\n"
      "\n"
      "// The params a call runs with: the caller's when they carry a deadline\n"
      "// (any value but -1), else fresh ones with default_deadline_msecs,\n"
      "// counted from now. Params without a deadline are left untouched and\n"
      "// unused: the default is never written into the caller's object.\n"
      "$grpclib$::ClientCallParams::Ptr ParamsForCall(\n"
      "    $grpclib$::ClientCallParams::Ptr params,\n"
      "    int32_t default_deadline_msecs) {\n"
      "  if (params != nullptr && params->DeadlineMsecs() != -1) return params;\n"
      "  auto fresh = std::make_shared<$grpclib$::ClientCallParams>();\n"
      "  fresh->SetDeadlineMsecs(default_deadline_msecs);\n"
      "  return fresh;\n"
      "}\n"
      "\n"
      "void LogFailedCall(const ::grpc::Status& status) {\n"
      "  LOG(ERROR) << \"Rpc failed with status code:\"\n"
      "             << static_cast<int>(status.error_code())\n"
      "             << \" error_msg: \" << status.error_message();\n"
      "}\n"
      "\n"
      "}  // namespace\n");

  for (int s = 0; s < file->service_count(); ++s) {
    const ServiceDescriptor* service = file->service(s);
    const Vars vars = ServiceVars(service);
    for (int m = 0; m < service->method_count(); ++m) {
      printer->Print(MethodVars(service, service->method(m)),
          "\n"
          "// The context of one $method$ call. It owns itself: the operation\n"
          "// allocates it and hands it to GRpcClient::StartCall, which runs\n"
          "// SendRequest on the caller's thread; ProcessResponse, on the\n"
          "// event driver, calls back and deletes it. A context that the\n"
          "// GRpcClient refuses or drains at its destruction is deleted\n"
          "// without ProcessResponse. The shares of the stub (and through it\n"
          "// the channel) and of the queue keep them alive while the call is\n"
          "// in flight, also after the client has gone.\n"
          "class $client$::$context$ final\n"
          "    : public $grpclib$::ClientRpcBaseContext {\n"
          " public:\n"
          "  $context$(\n"
          "      std::shared_ptr<$service$::Stub> stub,\n"
          "      $grpclib$::ClientCallParams::Ptr params,\n"
          "      std::shared_ptr<::grpc::CompletionQueue> cq,\n"
          "      std::shared_ptr<const $arg$> arg,\n"
          "      $method$Callback done_cb)\n"
          "      : ClientRpcBaseContext(std::move(params)),\n"
          "        stub_(std::move(stub)),\n"
          "        cq_(std::move(cq)),\n"
          "        arg_(std::move(arg)),\n"
          "        result_(std::make_shared<$result$>()),\n"
          "        done_cb_(std::move(done_cb)) {}\n"
          "\n"
          "  void SendRequest() override {\n"
          "    // Once Finish is asked for, the call may complete and this be\n"
          "    // deleted on the event driver at any moment: nothing after it\n"
          "    // touches this (the reader is not part of it).\n"
          "    stub_\n"
          "        ->Async$method$(client_call_params_->GetClientContext().get(),\n"
          "            *arg_, cq_.get())\n"
          "        ->Finish(result_.get(), &status_, tag(this));\n"
          "  }\n"
          "\n"
          "  void ProcessResponse(bool ok) override {\n"
          "    // A reply that did not decode fails the call (INTERNAL), and\n"
          "    // whatever part of it was parsed is no response.\n"
          "    status_ = CompletedCallStatus(ok, status_, *result_);\n"
          "    if (!status_.ok()) {\n"
          "      result_->Clear();\n"
          "      LogFailedCall(status_);\n"
          "    }\n"
          "    done_cb_(status_, result_);\n"
          "    delete this;\n"
          "  }\n"
          "\n"
          " private:\n"
          "  const std::shared_ptr<$service$::Stub> stub_;\n"
          "  const std::shared_ptr<::grpc::CompletionQueue> cq_;\n"
          "  const std::shared_ptr<const $arg$> arg_;\n"
          "  const std::shared_ptr<$result$> result_;\n"
          "  const $method$Callback done_cb_;\n"
          "  ::grpc::Status status_;\n"
          "};\n");
    }

    printer->Print(vars,
        "\n"
        "$client$::$client$(\n"
        "    std::shared_ptr<$grpclib$::GRpcClient> grpc_client)\n"
        "    : grpc_client_(std::move(grpc_client)) {\n"
        "  CHECK(grpc_client_ != nullptr);\n"
        "  channel_ = grpc_client_->get_channel();\n"
        "  cq_ = grpc_client_->get_cq();\n"
        "  stub_ = $service$::NewStub(channel_);\n"
        "  CHECK(stub_ != nullptr);\n"
        "}\n"
        "\n"
        "$client$::~$client$() = default;\n");
    for (int m = 0; m < service->method_count(); ++m) {
      printer->Print(MethodVars(service, service->method(m)),
          "\n"
          "void $client$::$method$(\n"
          "    std::shared_ptr<const $arg$> arg,\n"
          "    $method$Callback done_cb,\n"
          "    $grpclib$::ClientCallParams::Ptr params) {\n"
          "  CHECK(arg != nullptr) << \"$method$ needs an argument\";\n"
          "  CHECK(done_cb != nullptr) << \"$method$ needs a callback\";\n"
          "  // StartCall runs SendRequest, or deletes the context when it\n"
          "  // refuses the call.\n"
          "  grpc_client_->StartCall(new $context$(\n"
          "      stub_, ParamsForCall(std::move(params), kDefaultDeadlineMsecs),\n"
          "      cq_, std::move(arg), std::move(done_cb)));\n"
          "}\n");
    }
  }
  CloseNamespaces(file, printer);
}

}  // namespace

std::string ClientGenerator::OutputBaseName(
    const std::string& proto_file_name) {
  return StripProto(proto_file_name) + "_client.talvenor.pb";
}

std::string ClientGenerator::QualifiedClassName(const Descriptor* message) {
  std::string name = message->name();
  for (const Descriptor* outer = message->containing_type(); outer != nullptr;
       outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  return QualifiedNamespace(message->file()) + "::" + name;
}

bool ClientGenerator::Generate(const FileDescriptor* file,
                               const std::string& parameter,
                               GeneratorContext* context,
                               std::string* error) const {
  if (!parameter.empty()) {
    *error = "the talvenor client generator takes no parameter, got \"" +
             parameter + "\"";
    return false;
  }
  // Checked before anything is written, so that a refused schema leaves
  // no half output.
  for (int s = 0; s < file->service_count(); ++s) {
    const ServiceDescriptor* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      const MethodDescriptor* method = service->method(m);
      if (method->client_streaming() || method->server_streaming()) {
        *error = "method " + method->full_name() +
                 " streams; the talvenor client generator supports unary "
                 "methods only";
        return false;
      }
    }
  }

  const std::string base = OutputBaseName(file->name());
  {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> header(
        context->Open(base + ".h"));
    Printer printer(header.get(), '$');
    PrintHeader(file, base, &printer);
  }
  {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> source(
        context->Open(base + ".cc"));
    Printer printer(source.get(), '$');
    PrintSource(file, base, &printer);
  }
  return true;
}

}  // namespace codegen
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
