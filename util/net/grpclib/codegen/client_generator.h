// ClientGenerator: the protocol-compiler plugin that writes the asynchronous
// gRPC clients of this system. For a schema "dir/name.proto" it writes
// "dir/name_client.talvenor.pb.h" and "dir/name_client.talvenor.pb.cc"
// beside the standard generators' output, holding one class
// <Service>Client per service of the schema, in the C++ namespace of the
// schema's package:
//
// - one virtual operation per method, in declaration order, taking the
//   argument (shared, constant), a completion callback (the status and the
//   shared result) and the call's ClientCallParams (may be null);
// - one per-call context class Client<Method>Context per method, derived
//   from ClientRpcBaseContext, that starts its call through
//   GRpcClient::StartCall, logs a failed status, calls back on the event
//   driver and deletes itself;
// - a deadline of 60000 ms for a call whose caller sets none.
//
// The generated header documents the clients' contract in full.
//
// The generated code uses the stub classes of the standard gRPC generator
// ("dir/name.grpc.pb.h") and util/net/grpclib. Only unary methods are
// supported: a streaming method fails the generation with an error that
// names it. A schema without services still gets both files (with no
// class), so that a build can always expect them.

#ifndef UTIL_NET_GRPCLIB_CODEGEN_CLIENT_GENERATOR_H_
#define UTIL_NET_GRPCLIB_CODEGEN_CLIENT_GENERATOR_H_

#include <cstdint>
#include <string>

#include "google/protobuf/compiler/code_generator.h"
#include "google/protobuf/descriptor.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace codegen {

class ClientGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  ClientGenerator() = default;

  // Writes the two files of file into context. parameter must be empty.
  // False, with *error set, for a parameter or a streaming method; nothing
  // is written then.
  bool Generate(const google::protobuf::FileDescriptor* file,
                const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;

  // proto3 optional fields do not concern the clients.
  uint64_t GetSupportedFeatures() const override {
    return FEATURE_PROTO3_OPTIONAL;
  }

  // "dir/name.proto" -> "dir/name_client.talvenor.pb"; the generated files
  // add ".h" and ".cc".
  static std::string OutputBaseName(const std::string& proto_file_name);

  // The C++ name of a message class, fully qualified from the global
  // namespace ("::pkg::sub::Outer_Inner" for message Outer.Inner of package
  // pkg.sub).
  static std::string QualifiedClassName(
      const google::protobuf::Descriptor* message);
};

}  // namespace codegen
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor

#endif  // UTIL_NET_GRPCLIB_CODEGEN_CLIENT_GENERATOR_H_
