#include "plugins/base/message_descriptors.h"

#include <new>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/descriptor_database.h"
#include "google/protobuf/message.h"

namespace talvenor {
namespace plugins {
namespace {

// Builds the reflection of `message` and of the messages nested in it.
void BuildReflection(const google::protobuf::Descriptor& message) {
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(
          &message);
  // The reflection of a generated message is assigned with its whole file's.
  if (prototype != nullptr) prototype->GetReflection();
  for (int i = 0; i < message.nested_type_count(); ++i) {
    BuildReflection(*message.nested_type(i));
  }
}

// True for the library's package and those nested in it.
bool IsLibraryPackage(const std::string& package) {
  return package == "talvenor" || package.rfind("talvenor.", 0) == 0;
}

}  // namespace

bool BuildAllMessageDescriptors() {
  try {
    google::protobuf::DescriptorDatabase* database =
        google::protobuf::DescriptorPool::internal_generated_database();
    std::vector<std::string> files;
    database->FindAllFileNames(&files);
    const google::protobuf::DescriptorPool* pool =
        google::protobuf::DescriptorPool::generated_pool();
    for (const std::string& name : files) {
      // Only the library's own files: the host's process may hold files of
      // its own (or of another library) whose messages it never registered
      // with protobuf's factory, and asking the factory for those ends the
      // process. The library's files are all in its own package.
      google::protobuf::FileDescriptorProto proto;
      if (!database->FindFileByName(name, &proto) ||
          !IsLibraryPackage(proto.package())) {
        continue;
      }
      const google::protobuf::FileDescriptor* file = pool->FindFileByName(name);
      if (file == nullptr) continue;
      for (int i = 0; i < file->message_type_count(); ++i) {
        BuildReflection(*file->message_type(i));
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace plugins
}  // namespace talvenor
