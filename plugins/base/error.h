// plugins::Error is the one value type in which every fallible operation of
// the library reports its outcome: an ErrorProto::Type and a free-text
// message. Asynchronous operations pass it by value to their completion
// callback; synchronous ones return it or assign it to an out-parameter.
//
// Generated protobuf classes are final, so Error holds its ErrorProto rather
// than deriving from it. `proto()` / `mutable_proto()` hand the record to
// anything that takes an ErrorProto or a protobuf Message.

#ifndef PLUGINS_BASE_ERROR_H_
#define PLUGINS_BASE_ERROR_H_

#include <string>

#include "plugins/base/error.pb.h"

namespace talvenor {
namespace plugins {

class Error {
 public:
  using Type = ErrorProto::Type;

  // Type kNoError, empty message, neither field marked present.
  Error() = default;

  // Sets both fields and marks both present, also for kNoError and "".
  Error(Type type, std::string error_msg);

  // Wraps an existing record, presence bits included. A record whose type
  // field holds a number this build does not know (a newer peer's type, kept
  // among the unknown fields) is a failure all the same: its type becomes
  // kUnknownError, the message stays.
  explicit Error(const ErrorProto& proto);

  // Copies keep the presence bits of the source.
  Error(const Error& other) = default;
  Error& operator=(const Error& other) = default;
  Error(Error&& other) noexcept = default;
  Error& operator=(Error&& other) noexcept = default;
  virtual ~Error() = default;

  // True when the type is kNoError; the message is not looked at.
  bool Ok() const { return proto_.type() == ErrorProto::kNoError; }

  // "kNoError" when Ok(); otherwise "[<type name>]: <message>".
  std::string ToString() const;

  // The enum value's name ("kNotFound" for 9); "" for a number that is not
  // a value of the enum. The reference stays valid for the process's life.
  static const std::string& ToString(Type type);

  // Field access, as on the generated message.
  Type type() const { return proto_.type(); }
  bool has_type() const { return proto_.has_type(); }
  void set_type(Type type) { proto_.set_type(type); }
  const std::string& error_msg() const { return proto_.error_msg(); }
  bool has_error_msg() const { return proto_.has_error_msg(); }
  void set_error_msg(std::string msg) { proto_.set_error_msg(std::move(msg)); }
  std::string* mutable_error_msg() { return proto_.mutable_error_msg(); }
  void Clear() { proto_.Clear(); }
  // As the constructor from a record, unknown type numbers included.
  void CopyFrom(const ErrorProto& proto);
  void Swap(Error* other) { proto_.Swap(&other->proto_); }

  const ErrorProto& proto() const { return proto_; }
  ErrorProto* mutable_proto() { return &proto_; }

 private:
  // Gives the held record the type kUnknownError when it reads as kNoError
  // but carries a type number this build does not know.
  void MarkUnknownTypeAsError();

  ErrorProto proto_;
};

// The system's text for the errno value `error_number` (strerror_r: safe on
// any thread).
std::string ErrnoText(int error_number);

// What the system refused (a thread, a descriptor, memory), as a value:
// kUnknownError, "<what>: <the system's text for error_number>".
Error SystemRefusal(const std::string& what, int error_number);

}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_BASE_ERROR_H_
