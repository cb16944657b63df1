#include "plugins/sbt/copy_refusal.h"

#include <dlfcn.h>
#include <string.h>

#include <atomic>
#include <utility>

#include "gflags/gflags.h"
#include "google/protobuf/descriptor.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/session_error.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::DescriptorProto;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;

// A copy that refuses sessions has run none of its static initialisers, so
// the refusal lives in storage that needs none: zero-filled, written once
// while the library is loaded.
char refusal_text[kErrorLen + 1];
std::atomic<const char*> refusal{nullptr};

// The object whose data holds `address`, as the loader names it.
std::string HolderOf(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0 ||
      info.dli_fname == nullptr) {
    return "";
  }
  return info.dli_fname;
}

// Descriptor sets name types fully qualified, with a leading dot.
std::string WithoutLeadingDot(const std::string& name) {
  return !name.empty() && name[0] == '.' ? name.substr(1) : name;
}

// "option <number> of <message>" when the pool holds an extension with
// `extension`'s number on the message it extends; empty otherwise.
std::string TakenExtensionNumber(const DescriptorPool& pool,
                                 const FieldDescriptorProto& extension) {
  const std::string extendee = WithoutLeadingDot(extension.extendee());
  const google::protobuf::Descriptor* const message =
      pool.FindMessageTypeByName(extendee);
  if (message == nullptr ||
      pool.FindExtensionByNumber(message, extension.number()) == nullptr) {
    return "";
  }
  return "option " + std::to_string(extension.number()) + " of " + extendee;
}

// The first taken extension number declared inside `message` or the
// messages nested in it; empty when none is.
std::string TakenNestedExtensionNumber(const DescriptorPool& pool,
                                       const DescriptorProto& message) {
  for (const FieldDescriptorProto& extension : message.extension()) {
    std::string taken = TakenExtensionNumber(pool, extension);
    if (!taken.empty()) return taken;
  }
  for (const DescriptorProto& nested : message.nested_type()) {
    std::string taken = TakenNestedExtensionNumber(pool, nested);
    if (!taken.empty()) return taken;
  }
  return "";
}

// The first name of `file` that the pool holds, as RegisteredName::what
// gives it; empty when none.
std::string TakenSchemaName(const DescriptorPool& pool,
                            const FileDescriptorProto& file) {
  if (pool.FindFileByName(file.name()) != nullptr) {
    return "message file " + file.name();
  }
  const std::string scope = file.package().empty() ? "" : file.package() + ".";
  // The top-level names, each with the word the refusal gives its kind.
  std::vector<std::pair<const char*, std::string>> names;
  for (const DescriptorProto& message : file.message_type()) {
    names.emplace_back("message type", message.name());
  }
  for (const auto& enum_type : file.enum_type()) {
    names.emplace_back("enum type", enum_type.name());
  }
  for (const auto& service : file.service()) {
    names.emplace_back("service", service.name());
  }
  for (const FieldDescriptorProto& extension : file.extension()) {
    names.emplace_back("option", extension.name());
  }
  for (const auto& [kind, name] : names) {
    if (pool.FindFileContainingSymbol(scope + name) != nullptr) {
      return std::string(kind) + " " + scope + name;
    }
  }
  for (const FieldDescriptorProto& extension : file.extension()) {
    std::string taken = TakenExtensionNumber(pool, extension);
    if (!taken.empty()) return taken;
  }
  for (const DescriptorProto& message : file.message_type()) {
    std::string taken = TakenNestedExtensionNumber(pool, message);
    if (!taken.empty()) return taken;
  }
  return "";
}

}  // namespace

RegisteredName FindRegisteredName(
    const std::vector<std::string>& flag_names,
    const google::protobuf::FileDescriptorSet& schemas) {
  RegisteredName found;
  for (const std::string& name : flag_names) {
    gflags::CommandLineFlagInfo info;
    if (gflags::GetCommandLineFlagInfo(name.c_str(), &info)) {
      found.what = "setting " + name;
      found.holder = HolderOf(info.flag_ptr);
      return found;
    }
  }
  // The pool's lookups, which serialise with every other use of the pool
  // in the process, find what others registered in its database (building
  // their descriptors); the library's own files are not there yet.
  const DescriptorPool& pool = *DescriptorPool::generated_pool();
  for (const FileDescriptorProto& file : schemas.file()) {
    found.what = TakenSchemaName(pool, file);
    if (!found.what.empty()) return found;
  }
  return found;
}

void RefuseSessions(const RegisteredName& registered) {
  std::string text = "sbtinit2: this copy of the library cannot run: " +
                     registered.what + " is registered already in this process";
  if (!registered.holder.empty()) {
    text += ", by " + EscapeControlCharacters(registered.holder);
  }
  text += ".";
  CutForHost(&text);
  strncpy(refusal_text, text.c_str(), sizeof(refusal_text) - 1);
  refusal.store(refusal_text, std::memory_order_release);
}

const char* SessionRefusal() {
  return refusal.load(std::memory_order_acquire);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
