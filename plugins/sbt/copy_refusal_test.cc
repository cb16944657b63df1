#include "plugins/sbt/copy_refusal.h"

#include <errno.h>

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gflags/gflags.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/library_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::DescriptorProto;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;

FileDescriptorSet LibrarySchemas() {
  FileDescriptorSet schemas;
  EXPECT_TRUE(schemas.ParseFromArray(kLibrarySchemas,
                                     static_cast<int>(kLibrarySchemasSize)));
  return schemas;
}

// This test links the library's folder archives whole, as the performance
// driver does: the process holds every name the shared library registers,
// and the shared library's lists name exactly those.
TEST(CopyRefusalTest, ListsNameWhatTheLibrarysCodeRegisters) {
  const std::set<std::string> listed(kLibraryFlagNames,
                                     kLibraryFlagNames + kLibraryFlagCount);
  std::set<std::string> registered;
  std::vector<gflags::CommandLineFlagInfo> flags;
  gflags::GetAllFlags(&flags);
  for (const gflags::CommandLineFlagInfo& info : flags) {
    if (!GflagSourceInTree(info.filename).empty()) registered.insert(info.name);
  }
  EXPECT_EQ(listed, registered);
  EXPECT_EQ(listed.size(), kLibraryFlagCount) << "each flag listed once";

  const FileDescriptorSet schemas = LibrarySchemas();
  ASSERT_GT(schemas.file_size(), 0);
  for (const FileDescriptorProto& file : schemas.file()) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName(file.name()),
              nullptr)
        << file.name();
  }

  // A copy of the library loaded into such a process finds its names
  // taken; the flags' holder is this program.
  const std::vector<std::string> names(kLibraryFlagNames,
                                       kLibraryFlagNames + kLibraryFlagCount);
  RegisteredName found = FindRegisteredName(names, schemas);
  EXPECT_EQ(found.what, "setting " + names[0]);
  EXPECT_EQ(found.holder, program_invocation_name);
  found = FindRegisteredName({}, schemas);
  EXPECT_EQ(found.what, "message file " + schemas.file(0).name());
  EXPECT_EQ(found.holder, "");
}

// Storage of the flag the test registers as another's code would.
std::string flag_storage[2];

FileDescriptorProto File(const std::string& name, const std::string& package) {
  FileDescriptorProto file;
  file.set_name(name);
  file.set_package(package);
  return file;
}

// Adds an int32 option `name` of number `number` on MethodOptions.
void AddOption(
    google::protobuf::RepeatedPtrField<FieldDescriptorProto>* extensions,
    const std::string& name, int number) {
  FieldDescriptorProto* option = extensions->Add();
  option->set_name(name);
  option->set_number(number);
  option->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
  option->set_type(FieldDescriptorProto::TYPE_INT32);
  option->set_extendee(".google.protobuf.MethodOptions");
}

// A file of options on MethodOptions, one of each number, named after it.
FileDescriptorProto OptionFile(const std::string& name,
                               const std::string& package,
                               const std::vector<int>& numbers) {
  FileDescriptorProto file = File(name, package);
  file.add_dependency("google/protobuf/descriptor.proto");
  for (int number : numbers) {
    AddOption(file.mutable_extension(), "o" + std::to_string(number), number);
  }
  return file;
}

// Adds `file` to the generated pool as another's generated code does. The
// pool keeps pointing at the bytes, which stay here (a deque's elements
// never move).
void Register(const FileDescriptorProto& file) {
  static std::deque<std::string>* const kept = new std::deque<std::string>;
  const std::string& bytes = kept->emplace_back(file.SerializeAsString());
  DescriptorPool::InternalAddGeneratedFile(bytes.data(),
                                           static_cast<int>(bytes.size()));
}

// Each kind of name that gflags and protobuf register once: free before
// another registers it, then taken. Every case has names of its own, since
// the registries keep what a case registers.
TEST(CopyRefusalTest, EachKindOfNameTakenByAnother) {
  struct Case {
    std::string label;
    std::vector<std::string> flags;  // the copy's flags
    FileDescriptorProto file;        // the copy's schema file
    std::function<void()> register_other;
    std::string what;
    std::string holder;
  };
  // A file of package `package` whose one top-level name S is of the kind
  // `add` gives it.
  using AddName = std::function<void(FileDescriptorProto*)>;
  const auto named_s = [](const std::string& name, const std::string& package,
                          const AddName& add) {
    FileDescriptorProto file = File(name, package);
    add(&file);
    return file;
  };
  const AddName message = [](FileDescriptorProto* f) {
    f->add_message_type()->set_name("S");
  };
  const AddName enum_type = [](FileDescriptorProto* f) {
    auto* e = f->add_enum_type();
    e->set_name("S");
    e->add_value()->set_name("CRT_ZERO");
  };
  const AddName service = [](FileDescriptorProto* f) {
    f->add_service()->set_name("S");
  };
  // The other's option of the same name has another number.
  const auto option = [](int number) -> AddName {
    return [number](FileDescriptorProto* f) {
      f->add_dependency("google/protobuf/descriptor.proto");
      AddOption(f->mutable_extension(), "S", number);
    };
  };
  FileDescriptorProto nested = File("crt/nested.proto", "crt.nested");
  nested.add_dependency("google/protobuf/descriptor.proto");
  DescriptorProto* outer = nested.add_message_type();
  outer->set_name("Outer");
  DescriptorProto* inner = outer->add_nested_type();
  inner->set_name("Inner");
  AddOption(inner->mutable_extension(), "mine", 51300);

  const std::vector<Case> cases = {
      {"a flag",
       {"copy_refusal_test_free", "copy_refusal_test_flag"},
       File("crt/flag.proto", "crt.flag"),
       [] {
         flag_storage[0] = flag_storage[1] = "x";
         gflags::FlagRegisterer registered("copy_refusal_test_flag", "",
                                           "other.cc", &flag_storage[0],
                                           &flag_storage[1]);
       },
       "setting copy_refusal_test_flag",
       program_invocation_name},
      {"a schema file",
       {},
       named_s("crt/file.proto", "crt.file", message),
       [] { Register(File("crt/file.proto", "crt.other_file")); },
       "message file crt/file.proto",
       ""},
      {"a message type",
       {},
       named_s("crt/message.proto", "crt.message", message),
       [&] { Register(named_s("crt/o_message.proto", "crt.message", message)); },
       "message type crt.message.S",
       ""},
      {"an enum type",
       {},
       named_s("crt/enum.proto", "crt.enum", enum_type),
       [&] { Register(named_s("crt/o_enum.proto", "crt.enum", enum_type)); },
       "enum type crt.enum.S",
       ""},
      {"a service",
       {},
       named_s("crt/service.proto", "crt.service", service),
       [&] { Register(named_s("crt/o_service.proto", "crt.service", service)); },
       "service crt.service.S",
       ""},
      {"an option's name",
       {},
       named_s("crt/option.proto", "crt.option", option(51001)),
       [&] {
         Register(named_s("crt/o_option.proto", "crt.option", option(51101)));
       },
       "option crt.option.S",
       ""},
      {"an option's number",
       {},
       OptionFile("crt/number.proto", "crt.number", {51200}),
       [] { Register(OptionFile("crt/o_number.proto", "crt.o_number", {51200})); },
       "option 51200 of google.protobuf.MethodOptions",
       ""},
      {"an option's number, declared in a nested message",
       {},
       nested,
       [] { Register(OptionFile("crt/o_nested.proto", "crt.o_nested", {51300})); },
       "option 51300 of google.protobuf.MethodOptions",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FileDescriptorSet schemas;
    *schemas.add_file() = c.file;
    RegisteredName found = FindRegisteredName(c.flags, schemas);
    EXPECT_EQ(found.what, "");
    EXPECT_EQ(found.holder, "");
    c.register_other();
    found = FindRegisteredName(c.flags, schemas);
    EXPECT_EQ(found.what, c.what);
    EXPECT_EQ(found.holder, c.holder);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
