#include "plugins/sbt/text_proto.h"

#include <cstring>
#include <tuple>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/text_format.h"
#include "open_util/base/string_util.h"

namespace talvenor {
namespace plugins {
namespace sbt {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::Tokenizer;

// Keeps the parser's first complaint instead of letting protobuf write it
// to the process's standard error, which belongs to the host. The message
// stays here: it may quote the file's text (see ReasonOf).
class FirstErrorCollector : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (has_error_) return;
    has_error_ = true;
    line_ = line;
    column_ = column;
    message_ = message;
  }
  void AddWarning(int, int, const std::string&) override {}

  bool has_error() const { return has_error_; }
  int line() const { return line_; }
  int column() const { return column_; }
  const std::string& message() const { return message_; }

 private:
  bool has_error_ = false;
  int line_ = 0;
  int column_ = 0;
  std::string message_;
};

// Drops the complaints of the second tokenization: the parser's first one
// was kept already.
class SilentErrorCollector : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, int, const std::string&) override {}
  void AddWarning(int, int, const std::string&) override {}
};

// The name of the unknown field that the parser's `message` ("Message type
// "<type>" has no field named "<name>".") names, when it may be shown: a
// name of lower-case letters, digits and '_' that holds a '_', as every
// field name of the library's records does, and that no line of key text
// can be: PEM's base64 has no '_'. Empty otherwise.
std::string ShowableUnknownFieldName(const std::string& message) {
  static constexpr char kNamed[] = "\" has no field named \"";
  const size_t at = message.find(kNamed);
  if (at == std::string::npos) return "";
  const size_t start = at + sizeof(kNamed) - 1;
  const size_t end = message.find('"', start);
  if (end == std::string::npos || end == start || end - start > 64) return "";
  const std::string name = message.substr(start, end - start);
  if (name[0] < 'a' || name[0] > 'z' || name.find('_') == std::string::npos ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
          std::string::npos) {
    return "";
  }
  return name;
}

// The reason for a parser complaint, as a fixed text of its kind. The
// parser's own messages quote what it read: the token it did not expect
// ("Expected string, got: <token>"), a value ("Unknown enumeration value of
// "<value>""), a field name as written ("has no field named "<name>"").
// In a certificate file any of these can be key text: a key pasted without
// quotes, or a line of it that a broken string left outside the quotes,
// reads as a token, a value or a field name. So no part of the message is
// kept but the name of an unknown field that cannot be key text
// (ShowableUnknownFieldName): a misspelt field name. The line and column
// show the place, and the field around it is named from the record's
// schema (FieldPathAt).
std::string ReasonOf(const std::string& message) {
  if (HasPrefix(message, "Message type \"")) {
    const std::string name = ShowableUnknownFieldName(message);
    return name.empty() ? "unknown field name"
                        : "unknown field name \"" + name + "\"";
  }
  // "Expected <kind>, got: " with no token after it: the text ended.
  static constexpr char kGotNothing[] = ", got: ";
  const size_t got_len = sizeof(kGotNothing) - 1;
  if (message.size() >= got_len &&
      message.compare(message.size() - got_len, got_len, kGotNothing) == 0) {
    return "unexpected end of the text";
  }
  // "Expected "<symbol>", found "<token>".": the symbol is the parser's,
  // but it is kept only when it is one the grammar has.
  static constexpr char kExpectedSymbol[] = "Expected \"";
  if (HasPrefix(message, kExpectedSymbol)) {
    const size_t at = sizeof(kExpectedSymbol) - 1;
    const char symbol = message.size() > at + 1 ? message[at] : '\0';
    if (symbol != '\0' && strchr(":{}<>[],;/.", symbol) != nullptr &&
        message.compare(at + 1, 9, "\", found ") == 0) {
      return std::string("expected \"") + symbol + "\"";
    }
    return "syntax error";
  }
  static constexpr struct {
    const char* prefix;
    const char* reason;
  } kKinds[] = {
      // The parser's.
      {"Expected identifier, got: ", "expected a field name"},
      {"Expected integer, got: ", "expected an integer"},
      {"Expected integer or identifier, got: ",
       "expected an enumeration value"},
      {"Expected double, got: ", "expected a number"},
      {"Expected string, got: ", "expected a quoted string"},
      {"Extension \"", "unknown extension"},
      {"Non-repeated field \"", "field given more than once"},
      {"Unknown enumeration value of \"", "unknown enumeration value"},
      {"Invalid value for boolean field \"", "expected true or false"},
      {"Integer out of range (", "integer out of range"},
      {"Invalid float number: ", "malformed number"},
      {"Message is too deep", "records nested too deeply"},
      // The tokenizer's.
      {"String literals cannot cross line boundaries.", "unterminated string"},
      {"Unexpected end of string.", "unterminated string"},
      {"Invalid escape sequence in string literal.", "invalid escape sequence"},
      {"Expected hex digits for escape sequence.", "invalid escape sequence"},
      {"Expected four hex digits for \\u escape sequence.",
       "invalid escape sequence"},
      {"Expected eight hex digits up to 10ffff for \\U escape sequence",
       "invalid escape sequence"},
      {"Invalid control characters encountered in text.", "invalid character"},
      {"Interpreting non ascii codepoint ", "invalid character"},
      {"\"0x\" must be followed by hex digits.", "malformed number"},
      {"\"e\" must be followed by exponent.", "malformed number"},
      {"Numbers starting with leading zero must be in octal.",
       "malformed number"},
      {"Already saw decimal point or exponent; can't have another one.",
       "malformed number"},
      {"Hex and octal numbers must be integers.", "malformed number"},
      {"Need space between number and identifier.", "malformed number"},
      {"Need space between identifier and decimal point.", "malformed number"},
  };
  for (const auto& kind : kKinds) {
    if (HasPrefix(message, kind.prefix)) return kind.reason;
  }
  return "syntax error";
}

// The field the parser was reading where it stopped, as the dotted path of
// schema names from the record down ("connection_config_vec.tenant_id");
// as far as the names are the schema's, so a misspelt name ends the path
// at the record that holds it. Empty outside any field. The text is
// tokenized again, as the parser tokenizes it, up to the place `line` and
// `column` (from 0): a name is a field name unless a ":" or "-" or a list
// bracket puts it in a value's place; "{" or "<" opens the last field's
// record, "}" or ">" closes it; a field whose value ended before the place
// is no longer the one being read.
std::string FieldPathAt(const ZeroCopyBuffer& zcbuf, const Descriptor* root,
                        int line, int column) {
  struct Level {
    const Descriptor* type;                  // null below an unknown field
    const FieldDescriptor* field = nullptr;  // the one being read here
    int list_depth = 0;
  };
  std::vector<Level> levels = {{root}};
  ZeroCopyBuffer::ProtoParser::Ptr in = zcbuf.MakeProtoParser();
  SilentErrorCollector silent;
  Tokenizer tokenizer(in.get(), &silent);
  tokenizer.set_allow_f_after_float(true);
  tokenizer.set_comment_style(Tokenizer::SH_COMMENT_STYLE);
  bool after_value_mark = false;  // the previous token was ":" or "-"
  bool after_string = false;      // the previous token was a string
  // Where the last value ended, when the previous token ended one.
  bool value_ended = false;
  int value_end_line = 0;
  int value_end_column = 0;
  while (tokenizer.Next()) {
    const Tokenizer::Token& token = tokenizer.current();
    if (std::tie(token.line, token.column) >= std::tie(line, column)) break;
    Level& top = levels.back();
    const bool symbol = token.type == Tokenizer::TYPE_SYMBOL;
    const bool string = token.type == Tokenizer::TYPE_STRING;
    // Adjacent strings are one value.
    if (value_ended && !(string && after_string)) top.field = nullptr;
    bool ends_value = false;
    if (token.type == Tokenizer::TYPE_IDENTIFIER) {
      if (after_value_mark) {
        ends_value = top.list_depth == 0;
      } else if (top.list_depth == 0) {
        top.field = top.type == nullptr ? nullptr
                                        : top.type->FindFieldByName(token.text);
      }
    } else if (string || token.type == Tokenizer::TYPE_INTEGER ||
               token.type == Tokenizer::TYPE_FLOAT) {
      ends_value = top.list_depth == 0;
    } else if (symbol && (token.text == "{" || token.text == "<")) {
      levels.push_back(
          {top.field == nullptr ? nullptr : top.field->message_type()});
    } else if (symbol && (token.text == "}" || token.text == ">")) {
      if (levels.size() > 1) {
        levels.pop_back();
        // Outside a list of records, the record's field is done.
        if (levels.back().list_depth == 0) levels.back().field = nullptr;
      }
    } else if (symbol && token.text == "[") {
      // Not after ":": an extension's name, which names no field here.
      if (!after_value_mark) top.field = nullptr;
      ++top.list_depth;
    } else if (symbol && token.text == "]") {
      if (top.list_depth > 0) ends_value = --top.list_depth == 0;
    }
    after_value_mark = symbol && (token.text == ":" || token.text == "-");
    after_string = string;
    value_ended = ends_value;
    value_end_line = token.line;
    value_end_column = token.end_column;
  }
  // A string broken at the end of its line is faulted at its own end: its
  // field is still the one being read.
  if (value_ended &&
      std::tie(line, column) > std::tie(value_end_line, value_end_column)) {
    levels.back().field = nullptr;
  }
  std::string path;
  for (const Level& level : levels) {
    if (level.field == nullptr) break;
    if (!path.empty()) path += '.';
    path += level.field->name();
  }
  return path;
}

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
  if (error == nullptr) return false;
  if (!collector.has_error()) {
    *error = "syntax error";
    return false;
  }
  // The parser counts from 0.
  *error =
      StringPrintf("%d:%d: %s", collector.line() + 1, collector.column() + 1,
                   ReasonOf(collector.message()).c_str());
  const std::string path = FieldPathAt(zcbuf, msg->GetDescriptor(),
                                       collector.line(), collector.column());
  if (!path.empty()) *error += " in " + path;
  return false;
}

std::string WithFieldNameOnly(const std::string& text) {
  const size_t in = text.rfind(" in ");
  if (in == std::string::npos) return text;
  const size_t path = in + 4;
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot < path ||
      text.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.",
          path) != std::string::npos) {
    return text;
  }
  return text.substr(0, path) + text.substr(dot + 1);
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
