// protoc-gen-talvenor_client: the protocol compiler runs this plugin for
// --talvenor_client_out; see client_generator.h for what it writes.

#include "google/protobuf/compiler/plugin.h"
#include "util/net/grpclib/codegen/client_generator.h"

int main(int argc, char* argv[]) {
  talvenor::util::net::grpclib::codegen::ClientGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
