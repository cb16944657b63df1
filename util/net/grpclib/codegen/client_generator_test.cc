/*
 * Tests ClientGenerator by parsing schema text into a descriptor pool, running Generate into an
 * in-memory context and searching the produced header and source text. Build parses and registers
 * one schema, so a schema that is imported must be built first into the same pool_. Generate
 * writes into context_, which collects each opened file by name, and Output then requires that the
 * file was written. ExpectInOrder checks that snippets appear and that their first occurrences are
 * ordered, which is how declaration order is verified without matching whole files.
 */
#include "util/net/grpclib/codegen/client_generator.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/compiler/parser.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "gtest/gtest.h"

namespace talvenor {
namespace util {
namespace net {
namespace grpclib {
namespace codegen {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::compiler::GeneratorContext;
using google::protobuf::io::ZeroCopyOutputStream;

// Keeps what the generator writes, by file name.
class MemoryContext : public GeneratorContext {
 public:
  // operator[] creates the entry as soon as a file is opened, so an opened file counts as written
  // even when it stays empty; the caller takes ownership of the returned stream.
  ZeroCopyOutputStream* Open(const std::string& filename) override {
    return new google::protobuf::io::StringOutputStream(&files[filename]);
  }

  // Tests read its size and emptiness to see how many files a run produced.
  std::map<std::string, std::string> files;
};

// Fails the test on every parse error.
class FailingErrorCollector : public google::protobuf::io::ErrorCollector {
 public:
  // A parse error becomes a non-fatal failure with its position, so Build still returns and the
  // test reports every error of the schema text.
  void AddError(int line, int column, const std::string& message) override {
    ADD_FAILURE() << line << ":" << column << ": " << message;
  }
};

// Built as other/messages.proto; the nested message lets the tests check the Outer_Inner class
// name and the ::other::pkg qualification, and the schema declares no service.
constexpr char kMessagesProto[] = R"(
syntax = "proto3";
package other.pkg;
message Outer {
  message Inner { int32 x = 1; }
}
message Reply {}
)";

// Built as dir/sample.proto, importing the schema above. Zeta is declared before Alpha so that
// declaration order and name order differ, and the comments on Sample and Zeta are expected to
// reappear in the header.
constexpr char kServiceProto[] = R"(
syntax = "proto2";
package talvenor.sample;
import "other/messages.proto";

message Request { optional int32 n = 1; }

// Says how things are.
//
// Second paragraph.
service Sample {
  // Asks for the reply.
  rpc Zeta(Request) returns (other.pkg.Reply);
  rpc Alpha(other.pkg.Outer.Inner) returns (Request);
}

service Second {
  rpc Only(Request) returns (Request);
}
)";

class ClientGeneratorTest : public ::testing::Test {
 protected:
  // Parses text as file name into pool_ (with its source locations, as the
  // protocol compiler hands them to plugins).
  const FileDescriptor* Build(const std::string& name, const char* text) {
    google::protobuf::io::ArrayInputStream input(text, strlen(text));
    FailingErrorCollector errors;
    google::protobuf::io::Tokenizer tokenizer(&input, &errors);
    google::protobuf::compiler::Parser parser;
    FileDescriptorProto proto;
    EXPECT_TRUE(parser.Parse(&tokenizer, &proto)) << name;
    // The parser leaves the name unset; BuildFile needs it to match imports in pool_, and the
    // output names are derived from it.
    proto.set_name(name);
    // BuildFile gives null when an import is not yet in pool_ or the schema does not resolve; the
    // EXPECT only records that.
    const FileDescriptor* file = pool_.BuildFile(proto);
    EXPECT_NE(file, nullptr) << name;
    return file;
  }

  // Runs the generator on file; *error gets its error text.
  bool Generate(const FileDescriptor* file, const std::string& parameter,
                std::string* error) {
    return generator_.Generate(file, parameter, &context_, error);
  }

  const std::string& Output(const std::string& name) {
    // On a missing name the failure is recorded and operator[] inserts an empty entry so a
    // reference can still be returned, which also grows files, so size checks must come before
    // Output.
    EXPECT_EQ(context_.files.count(name), 1u) << name;
    return context_.files[name];
  }

  // context_ is shared by every Generate call of one test, so a later run sees the files of an
  // earlier one.
  DescriptorPool pool_;
  ClientGenerator generator_;
  MemoryContext context_;
};

// Positions of each of texts in output, in order; -1 for a missing text.
std::vector<long> PositionsOf(const std::string& output,
                              const std::vector<std::string>& texts) {
  std::vector<long> positions;
  for (const std::string& text : texts) {
    // find gives the first occurrence, so a text that appears more than once is placed by its
    // first appearance.
    const std::string::size_type pos = output.find(text);
    positions.push_back(pos == std::string::npos ? -1 : static_cast<long>(pos));
  }
  return positions;
}

void ExpectInOrder(const std::string& output,
                   const std::vector<std::string>& texts) {
  const std::vector<long> positions = PositionsOf(output, texts);
  // With texts {"a", "b"} found at 10 and 4, the second check fails naming both; a missing text at
  // -1 fails both its presence check and the order check against the text before it.
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_GE(positions[i], 0) << "missing: " << texts[i];
    if (i > 0) {
      EXPECT_LT(positions[i - 1], positions[i])
          << texts[i - 1] << " should come before " << texts[i];
    }
  }
}

TEST_F(ClientGeneratorTest, OutputNamesFollowTheSchema) {
  EXPECT_EQ(ClientGenerator::OutputBaseName("a/b/grpc_service.proto"),
            "a/b/grpc_service_client.talvenor.pb");
  EXPECT_EQ(ClientGenerator::OutputBaseName("top.proto"),
            "top_client.talvenor.pb");
}

TEST_F(ClientGeneratorTest, WritesOneClientPerServiceInDeclarationOrder) {
  // The imported schema must be in pool_ before the file that imports it.
  Build("other/messages.proto", kMessagesProto);
  const FileDescriptor* file = Build("dir/sample.proto", kServiceProto);
  std::string error;
  ASSERT_TRUE(Generate(file, "", &error)) << error;
  // Both services share one pair of files rather than getting a pair each.
  EXPECT_EQ(context_.files.size(), 2u);
  const std::string& header = Output("dir/sample_client.talvenor.pb.h");
  const std::string& source = Output("dir/sample_client.talvenor.pb.cc");

  ExpectInOrder(header,
                {
                    "#ifndef DIR_SAMPLE_CLIENT_TALVENOR_PB_H_",
                    "#include \"dir/sample.grpc.pb.h\"",
                    "#include \"other/messages.pb.h\"",
                    "namespace talvenor {\nnamespace sample {\n",
                    "class SampleClient {",
                    "kDefaultDeadlineMsecs = 60000;",
                    // Operations in declaration order, not by name.
                    "virtual void Zeta(",
                    "virtual void Alpha(",
                    "class ClientZetaContext;",
                    "class ClientAlphaContext;",
                    "std::shared_ptr<Sample::Stub> stub_;",
                    "class SecondClient {",
                    "virtual void Only(",
                    "}  // namespace sample\n}  // namespace talvenor\n",
                });
  // Types of other packages and nested types are named in full.
  EXPECT_NE(header.find("std::shared_ptr<const ::other::pkg::Outer_Inner> arg"),
            std::string::npos);
  // The result is shared but not const, unlike the argument.
  EXPECT_NE(header.find("std::shared_ptr<::other::pkg::Reply> result"),
            std::string::npos);
  // The full method name uses the schema package with dots, not the C++ namespace.
  EXPECT_NE(
      header.find("Starts a call of\n  // \"/talvenor.sample.Sample/Zeta\"\n"),
      std::string::npos);
  // The schema's comments go along with the service and the method.
  EXPECT_NE(
      header.find("//\n// Says how things are.\n//\n// Second paragraph."),
      std::string::npos);
  EXPECT_NE(header.find("  // Asks for the reply.\n  //\n  // Starts a call"),
            std::string::npos);

  // Each client's context classes come before its constructor and operations, and all of the first
  // client's code comes before the second's.
  ExpectInOrder(source, {
                            "#include \"dir/sample_client.talvenor.pb.h\"",
                            "class SampleClient::ClientZetaContext final",
                            "->AsyncZeta(",
                            "class SampleClient::ClientAlphaContext final",
                            "SampleClient::SampleClient(",
                            "void SampleClient::Zeta(",
                            "void SampleClient::Alpha(",
                            "class SecondClient::ClientOnlyContext final",
                            "void SecondClient::Only(",
                        });
  EXPECT_NE(source.find("\"Rpc failed with status code:\""), std::string::npos);
  EXPECT_NE(source.find("grpc_client_->StartCall(new ClientZetaContext("),
            std::string::npos);
}

// A schema with messages only still yields both files, which Output checks.
TEST_F(ClientGeneratorTest, SchemaWithoutServiceGetsFilesWithoutClasses) {
  const FileDescriptor* file = Build("other/messages.proto", kMessagesProto);
  std::string error;
  ASSERT_TRUE(Generate(file, "", &error)) << error;
  const std::string& header = Output("other/messages_client.talvenor.pb.h");
  EXPECT_NE(header.find("declares no service"), std::string::npos);
  EXPECT_EQ(header.find("Client {"), std::string::npos);
  EXPECT_EQ(Output("other/messages_client.talvenor.pb.cc").find("Client::"),
            std::string::npos);
}

TEST_F(ClientGeneratorTest, RefusesStreamingMethodsAndParameters) {
  const FileDescriptor* streaming = Build("s.proto", R"(
syntax = "proto3";
package p;
message M {}
service S {
  rpc Fine(M) returns (M);
  rpc Watch(M) returns (stream M);
}
)");
  std::string error;
  // One streaming method fails the whole run: the error names it by its full name, and no file is
  // written, not even for the unary Fine.
  EXPECT_FALSE(Generate(streaming, "", &error));
  EXPECT_NE(error.find("p.S.Watch"), std::string::npos) << error;
  EXPECT_TRUE(context_.files.empty());

  const FileDescriptor* plain = Build("u.proto", R"(
syntax = "proto3";
message N {}
service U { rpc Call(N) returns (N); }
)");
  // Without clearing, the search on the next check could match text left over from the previous
  // error.
  error.clear();
  // Any nonempty parameter is refused, and the error quotes it.
  EXPECT_FALSE(Generate(plain, "lite", &error));
  EXPECT_NE(error.find("\"lite\""), std::string::npos) << error;
  EXPECT_TRUE(context_.files.empty());

  // Without a package the classes live in the global namespace.
  ASSERT_TRUE(Generate(plain, "", &error)) << error;
  // The same schema succeeds once the parameter is empty; with no package there is no namespace,
  // and message types are qualified from the global namespace alone.
  const std::string& header = Output("u_client.talvenor.pb.h");
  EXPECT_EQ(header.find("namespace "), std::string::npos);
  EXPECT_NE(header.find("std::shared_ptr<const ::N> arg"), std::string::npos);
}

}  // namespace
}  // namespace codegen
}  // namespace grpclib
}  // namespace net
}  // namespace util
}  // namespace talvenor
