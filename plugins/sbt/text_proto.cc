#include "plugins/sbt/text_proto.h"

#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/text_format.h"
#include "open_util/base/string_util.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

// Keeps the parser's first complaint instead of letting protobuf write it
// to the process's standard error, which belongs to the host.
class FirstErrorCollector : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (!error_.empty()) return;
    // The parser counts from 0.
    error_ = StringPrintf("%d:%d: %s", line + 1, column + 1, message.c_str());
  }
  void AddWarning(int, int, const std::string&) override {}

  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

}  // namespace

bool PrintTextProto(const google::protobuf::Message& msg,
                    ZeroCopyBuffer* zcbuf) {
  // The printer hands the unused end of its last block back (BackUp)
  // before it returns, so the buffer holds exactly the text.
  ZeroCopyBuffer::ProtoSerializer::Ptr out = zcbuf->MakeProtoSerializer();
  return google::protobuf::TextFormat::Printer().Print(msg, out.get());
}

bool ParseTextProto(const ZeroCopyBuffer& zcbuf, google::protobuf::Message* msg,
                    std::string* error) {
  FirstErrorCollector collector;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  ZeroCopyBuffer::ProtoParser::Ptr in = zcbuf.MakeProtoParser();
  if (parser.Parse(in.get(), msg)) return true;
  if (error != nullptr) *error = collector.error();
  return false;
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
