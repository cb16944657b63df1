/*
 * Holds one rule set per storage call: the call it stands for, a lambda that sends the request
 * through a StubInterface, and optional hooks that trace the request, trace the result, trace a
 * failure, and check a reply for soundness. Most rule sets trace through the two shared helpers,
 * which write "<Name> arg: ..." and "<Name> result: ...". Every hook that is not needed is left as
 * nullptr. Only Write reads the CallExtras it is given, taking its payload from them; every other
 * call is handed NoExtras().
 */
#include "plugins/sbt/storage_call_rules.h"

#include <string>
#include <utility>

#include "plugins/sbt/accessor_trace.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// The request and result lines most calls write: "<Name> arg: <request>",
// "<Name> result: <result>".
template <typename Arg>
void TraceArgNamed(const char* name, const Arg& arg) {
  // Protobuf's text form escapes the values it shows: it goes in as it is.
  const std::string text = arg.ShortDebugString();
  // `text` is a local that lives until the function returns, so what OwnText receives stays valid
  // for the whole trace call.
  SBT_ACCESSOR_TRACE_INFO("%s arg: %s", name, OwnText(text));
}
template <typename Result>
void TraceResultNamed(const char* name, const Result& result) {
  const std::string text = result.ShortDebugString();
  SBT_ACCESSOR_TRACE_INFO("%s result: %s", name, OwnText(text));
}

}  // namespace

// The extras of every call but Write.
const std::shared_ptr<const CallExtras>& NoExtras() {
  // The function-local static is built once, on the first call, and that build is thread-safe. It
  // is never deleted, so the reference every caller gets back stays valid even while other statics
  // are destroyed at exit. It holds a default-constructed CallExtras.
  static const auto* const none =
      new std::shared_ptr<const CallExtras>(std::make_shared<CallExtras>());
  return *none;
}

namespace call_rules {

// A CreateFile request traces as, for example, "CreateFile arg: ..." before it is sent, and its
// reply as "CreateFile result: ...".
const CreateRules kCreateFile = {
    StorageCall::kCreateFile,
    [](StubInterface* t, auto arg, const CallExtras&, auto done,
       const auto& options) {
      t->CreateFile(std::move(arg), std::move(done), options);
    },
    [](const std::string&, const auto& arg) {
      TraceArgNamed("CreateFile", arg);
    },
    [](const auto&, const auto& result) {
      TraceResultNamed("CreateFile", result);
    },
    nullptr,
    nullptr};

const CreateRules kCreateDirectory = {
    StorageCall::kCreateDirectory,
    [](StubInterface* t, auto arg, const CallExtras&, auto done,
       const auto& options) {
      t->CreateDirectory(std::move(arg), std::move(done), options);
    },
    [](const std::string&, const auto& arg) {
      TraceArgNamed("CreateDirectory", arg);
    },
    [](const auto&, const auto& result) {
      TraceResultNamed("CreateDirectory", result);
    },
    nullptr,
    nullptr};

const CallRules<StubInterface::LookupFileHandleArg,
                StubInterface::LookupFileHandleResult>
    kLookupFileHandle = {
        StorageCall::kLookupFileHandle,
        [](StubInterface* t, auto arg, const CallExtras&, auto done,
           const auto& options) {
          t->LookupFileHandle(std::move(arg), std::move(done), options);
        },
        [](const std::string& vip, const auto& arg) {
          // Only this request trace uses the vip it is handed, putting it in front of the line as
          // "vip: <vip> Lookup arg: ...". Every other rule set ignores that argument.
          const std::string text = arg.ShortDebugString();
          SBT_ACCESSOR_TRACE_INFO("vip: %s Lookup arg: %s", vip.c_str(),
                                  OwnText(text));
        },
        [](const auto&, const auto& result) {
          const std::string text = result.ShortDebugString();
          SBT_ACCESSOR_TRACE_INFO("Lookup result: %s", OwnText(text));
        },
        [](const Error& failure) {
          // Only Lookup and Read trace failures. Lookup does so at info level, and Read at error
          // level.
          SBT_ACCESSOR_TRACE_INFO("%s", failure.error_msg().c_str());
        },
        // A found file has a handle: every later call on it sends the
        // handle, so a reply without one is malformed, never a file that
        // exists.
        [](const StubInterface::LookupFileHandleResult& result) {
          // A reply with a handle passes as a default-constructed Error. A reply without one is
          // turned into an I/O error, so the caller never acts on it.
          if (!result.file_handle().empty()) return Error();
          return Error(ErrorProto::kIOError,
                       "Malformed LookupFileHandle reply: no file handle");
        }};

const CallRules<StubInterface::GetFileSizeArg, StubInterface::GetFileSizeResult>
    kGetFileSize = {StorageCall::kGetFileSize,
                    [](StubInterface* t, auto arg, const CallExtras&, auto done,
                       const auto& options) {
                      t->GetFileSize(std::move(arg), std::move(done), options);
                    },
                    [](const std::string&, const auto&) {
                      // Only a fixed line is traced here, not the request's contents.
                      SBT_ACCESSOR_TRACE_INFO("Getting FileSize.");
                    },
                    [](const auto&, const auto& result) {
                      const std::string text = result.ShortDebugString();
                      SBT_ACCESSOR_TRACE_INFO("GetFileSize result: %s",
                                              OwnText(text));
                    },
                    nullptr,
                    nullptr};

// Read takes a third type, ZeroCopyBuffer::PtrConst. It traces neither its request nor its result,
// only failures.
const CallRules<StubInterface::ReadArg, StubInterface::ReadResult,
                ZeroCopyBuffer::PtrConst>
    kRead = {StorageCall::kRead,
             [](StubInterface* t, auto arg, const CallExtras&, auto done,
                const auto& options) {
               t->Read(std::move(arg), std::move(done), options);
             },
             nullptr,
             nullptr,
             [](const Error& failure) {
               SBT_ACCESSOR_TRACE_ERROR("%s", failure.error_msg().c_str());
             },
             nullptr};

const CallRules<StubInterface::RenameArg, StubInterface::RenameResult> kRename =
    {StorageCall::kRename,
     [](StubInterface* t, auto arg, const CallExtras&, auto done,
        const auto& options) {
       t->Rename(std::move(arg), std::move(done), options);
     },
     [](const std::string&, const auto& arg) { TraceArgNamed("Rename", arg); },
     [](const auto&, const auto& result) {
       TraceResultNamed("Rename", result);
     },
     nullptr,
     nullptr};

const CallRules<StubInterface::RemoveFileArg, StubInterface::RemoveFileResult>
    kRemoveFile = {StorageCall::kRemoveFile,
                   [](StubInterface* t, auto arg, const CallExtras&, auto done,
                      const auto& options) {
                     t->RemoveFile(std::move(arg), std::move(done), options);
                   },
                   nullptr,
                   [](const auto& arg, const auto&) {
                     // The file name is taken from the request but traced only once a result has
                     // come back, so a removal that fails writes no line here.
                     SBT_ACCESSOR_TRACE_INFO("Removed file: %s",
                                             arg.file_name().c_str());
                   },
                   nullptr,
                   nullptr};

// This set names the same StorageCall as kRemoveFile and reuses its result trace, but sends
// through RemoveFileOnce. It also sets the last two fields explicitly: once to true and
// trace_resends to false. It copies kRemoveFile.trace_result, so kRemoveFile must stay defined
// above it. Within one file, objects that are initialised at run time are initialised in the order
// they are defined.
const CallRules<StubInterface::RemoveFileArg, StubInterface::RemoveFileResult>
    kRemoveFileOnce = {StorageCall::kRemoveFile,
                       [](StubInterface* t, auto arg, const CallExtras&,
                          auto done, const auto& options) {
                         t->RemoveFileOnce(std::move(arg), std::move(done),
                                           options);
                       },
                       nullptr,
                       kRemoveFile.trace_result,
                       nullptr,
                       nullptr,
                       /*once=*/true,
                       /*trace_resends=*/false};

// CloneDirectory follows the common pattern: its request and result are traced through the shared
// helpers.
const CallRules<StubInterface::CloneDirectoryArg,
                StubInterface::CloneDirectoryResult>
    kCloneDirectory = {StorageCall::kCloneDirectory,
                       [](StubInterface* t, auto arg, const CallExtras&,
                          auto done, const auto& options) {
                         t->CloneDirectory(std::move(arg), std::move(done),
                                           options);
                       },
                       [](const std::string&, const auto& arg) {
                         TraceArgNamed("CloneDirectory", arg);
                       },
                       [](const auto&, const auto& result) {
                         TraceResultNamed("CloneDirectory", result);
                       },
                       nullptr,
                       nullptr};

// ReadDir traces its request and result in the same way, under the name "ReadDir".
const CallRules<StubInterface::ReadDirArg, StubInterface::ReadDirResult>
    kReadDir = {StorageCall::kReadDir,
                [](StubInterface* t, auto arg, const CallExtras&, auto done,
                   const auto& options) {
                  t->ReadDir(std::move(arg), std::move(done), options);
                },
                [](const std::string&, const auto& arg) {
                  TraceArgNamed("ReadDir", arg);
                },
                [](const auto&, const auto& result) {
                  TraceResultNamed("ReadDir", result);
                },
                nullptr,
                nullptr};

const CallRules<StubInterface::WriteArg, StubInterface::WriteResult> kWrite = {
    StorageCall::kWrite,
    [](StubInterface* t, auto arg, const CallExtras& extras, auto done,
       const auto& options) {
      // This is the only sender that reads CallExtras: the payload goes to the stub next to the
      // request. Write sets no hooks at all, and, like kRemoveFileOnce, sets once and
      // trace_resends to false.
      t->Write(std::move(arg), extras.payload, std::move(done), options);
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    /*once=*/false,
    /*trace_resends=*/false};

}  // namespace call_rules
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
