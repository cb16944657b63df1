// Protobuf text format over ZeroCopyBuffer: how the library's record files
// (configuration, certificate and catalog metadata files) are written and
// read. Text is written by protobuf's text printer (one "name: value" line
// per present field, in field-number order, strings quoted and escaped) and
// read by its parser (fields in any order, unknown field names refused).
//
// Stateless; any thread may call these on buffers and messages it owns.

#ifndef PLUGINS_SBT_TEXT_PROTO_H_
#define PLUGINS_SBT_TEXT_PROTO_H_

#include <string>

#include "google/protobuf/message.h"
#include "open_util/base/zero_copy_buffer.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// Appends the text form of `msg` to `zcbuf`. False when the printer fails;
// `zcbuf` may then hold part of the text.
bool PrintTextProto(const google::protobuf::Message& msg,
                    ZeroCopyBuffer* zcbuf);

// Parses the whole of `zcbuf` as the text form of `msg`'s type into `msg`,
// which is cleared first; an empty buffer gives an empty record. False when
// the text does not parse: `msg` then holds what was read before the
// failure, and `error` (when given) receives where the parser first
// stopped and why, as "<line>:<column>: <reason>" (both counted from 1),
// followed by " in <field>" when it stopped inside a field: the dotted path
// of the schema's field names from the record down, e.g.
// "3:14: expected a quoted string in connection_config_vec.tenant_id". The
// reason is a fixed text per kind of fault ("unknown field name",
// "unterminated string", ...; "syntax error" for any other): the text never
// holds a byte of the buffer, which may hold keys. The parser writes no log
// line of its own.
bool ParseTextProto(const ZeroCopyBuffer& zcbuf, google::protobuf::Message* msg,
                    std::string* error = nullptr);

// `text`, when it ends with an error of ParseTextProto whose field path has
// more than one name ("... in connection_config_vec.tenant_id"), with the
// path cut to the field's own name (" in tenant_id"), for a reader with
// little room; any other text as it is.
std::string WithFieldNameOnly(const std::string& text);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_TEXT_PROTO_H_
