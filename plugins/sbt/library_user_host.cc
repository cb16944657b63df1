// A host for tests that uses protobuf, gflags and glog itself, as a program
// that loads the SBT library beside code of its own may: it starts glog,
// defines a flag of its own, and, before it loads the library, registers at
// run time the flags and schema files its options name (the library's names
// or others), as DEFINE_ and generated code register theirs at static
// initialisation. It then runs the C test host's commands (sbt_test_host.c)
// on the library and afterwards prints what became of its own names and of
// the names it asked about:
//   host flag <name> <value>           each flag it registered
//   host schema <file> <found|missing> each schema file it registered
//   probe flag <name> <yes|no>         whether the process has the flag
//   probe schema <file> <yes|no>       whether the process has the file
//   host minloglevel <value>
//
// Usage: plugins_sbt_library_user_host [OPTION]... LIBRARY COMMAND...
//   --flag=NAME             a string flag NAME, set to "host-value"
//   --schema=FILE:TYPE      a schema file FILE with one message type TYPE
//                           (its full name; the package is what comes
//                           before the last dot)
//   --option=MESSAGE:NUMBER a schema file that extends MESSAGE with an
//                           int32 option of that number
//   --probe-flag=NAME, --probe-schema=FILE
//                           names to report on at the end
// The flags' storage is in this program's data, so the library names this
// program as their holder.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "glog/logging.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"

extern "C" int RunTestHostCommands(int argc, char** argv);

DEFINE_string(host_own_setting, "unset", "A setting of the host itself.");

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;

// Current and default value of each flag registered at run time.
constexpr int kMaxFlags = 4;
std::string flag_storage[kMaxFlags][2];
int flag_count = 0;

bool RegisterFlag(const std::string& name) {
  if (flag_count == kMaxFlags) return false;
  std::string* storage = flag_storage[flag_count++];
  storage[0] = storage[1] = "default";
  // gflags keeps pointers to the name and the storage, which live as long
  // as the process.
  gflags::FlagRegisterer registered(strdup(name.c_str()), "A flag of the host.",
                                    "host/library_user_host.cc", &storage[0],
                                    &storage[1]);
  return !gflags::SetCommandLineOption(name.c_str(), "host-value").empty();
}

// Adds `file` to the generated pool as generated code does. The pool keeps
// pointing at the bytes, which stay here (a deque's elements never move).
void RegisterSchema(const FileDescriptorProto& file) {
  static std::deque<std::string>* const kept = new std::deque<std::string>;
  const std::string& bytes = kept->emplace_back(file.SerializeAsString());
  DescriptorPool::InternalAddGeneratedFile(bytes.data(),
                                           static_cast<int>(bytes.size()));
}

void RegisterMessageSchema(const std::string& file_name,
                           const std::string& type) {
  FileDescriptorProto file;
  file.set_name(file_name);
  const size_t dot = type.rfind('.');
  if (dot != std::string::npos) file.set_package(type.substr(0, dot));
  file.add_message_type()->set_name(type.substr(dot + 1));
  RegisterSchema(file);
}

void RegisterOptionSchema(const std::string& message, int number) {
  FileDescriptorProto file;
  file.set_name("host/option_" + std::to_string(number) + ".proto");
  file.set_package("host");
  file.add_dependency("google/protobuf/descriptor.proto");
  FieldDescriptorProto* option = file.add_extension();
  option->set_name("host_option_" + std::to_string(number));
  option->set_number(number);
  option->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
  option->set_type(FieldDescriptorProto::TYPE_INT32);
  option->set_extendee("." + message);
  RegisterSchema(file);
}

bool StartsWith(const char* text, const char* prefix, const char** rest) {
  const size_t length = strlen(prefix);
  if (strncmp(text, prefix, length) != 0) return false;
  *rest = text + length;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  FLAGS_host_own_setting = "host-value";

  std::vector<std::string> flags, schemas, probe_flags, probe_schemas;
  int first = 1;
  for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first) {
    const char* value = nullptr;
    if (StartsWith(argv[first], "--flag=", &value)) {
      if (!RegisterFlag(value)) {
        fprintf(stderr, "cannot register flag %s\n", value);
        return 2;
      }
      flags.push_back(value);
    } else if (StartsWith(argv[first], "--schema=", &value)) {
      const char* colon = strchr(value, ':');
      if (colon == nullptr) return 2;
      const std::string file(value, colon - value);
      RegisterMessageSchema(file, colon + 1);
      schemas.push_back(file);
    } else if (StartsWith(argv[first], "--option=", &value)) {
      const char* colon = strchr(value, ':');
      if (colon == nullptr) return 2;
      RegisterOptionSchema(std::string(value, colon - value), atoi(colon + 1));
      schemas.push_back("host/option_" + std::string(colon + 1) + ".proto");
    } else if (StartsWith(argv[first], "--probe-flag=", &value)) {
      probe_flags.push_back(value);
    } else if (StartsWith(argv[first], "--probe-schema=", &value)) {
      probe_schemas.push_back(value);
    } else {
      fprintf(stderr, "unknown option %s\n", argv[first]);
      return 2;
    }
  }
  LOG(INFO) << "host started";

  // The C host's arguments: its program name, then the library and the
  // commands.
  std::vector<char*> host_args = {argv[0]};
  host_args.insert(host_args.end(), argv + first, argv + argc);
  host_args.push_back(nullptr);
  const int result =
      RunTestHostCommands(static_cast<int>(host_args.size()) - 1,
                          host_args.data());

  const DescriptorPool& pool = *DescriptorPool::generated_pool();
  for (const std::string& name : flags) {
    std::string value;
    gflags::GetCommandLineOption(name.c_str(), &value);
    printf("host flag %s %s\n", name.c_str(), value.c_str());
  }
  printf("host flag host_own_setting %s\n", FLAGS_host_own_setting.c_str());
  for (const std::string& file : schemas) {
    printf("host schema %s %s\n", file.c_str(),
           pool.FindFileByName(file) != nullptr ? "found" : "missing");
  }
  for (const std::string& name : probe_flags) {
    gflags::CommandLineFlagInfo info;
    printf("probe flag %s %s\n", name.c_str(),
           gflags::GetCommandLineFlagInfo(name.c_str(), &info) ? "yes" : "no");
  }
  for (const std::string& file : probe_schemas) {
    printf("probe schema %s %s\n", file.c_str(),
           pool.FindFileByName(file) != nullptr ? "yes" : "no");
  }
  printf("host minloglevel %d\n", FLAGS_minloglevel);
  LOG(INFO) << "host ended";
  return result;
}
