/*
 * Tests that PrintTextProto and ParseTextProto carry the library's metadata, certificate and
 * configuration records through text and back. Texts are wrapped by BufferOf in a ZeroCopyBuffer
 * cut into fixed-size blocks, so the parser must join tokens that cross block boundaries.
 * Successful parses are compared field by field with MessageDifferencer. Failing parses are
 * checked against the exact error string, against a record cleared before the parse began, and
 * against any trace of the text marked TOPSECRET where the parser stopped.
 */
#include "plugins/sbt/text_proto.h"

#include <cstdint>
#include <limits>
#include <string>

#include "glog/logging.h"
#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/sbt/sbt_certificate.pb.h"
#include "plugins/sbt/sbt_config.pb.h"
#include "plugins/sbt/sbt_metadata.pb.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::HasSubstr;
using testing::Not;

// Reads the whole buffer back as one string, so printed text can be compared byte for byte.
std::string Contents(const ZeroCopyBuffer& zcbuf) {
  return zcbuf.MakeAccessor()->FetchString(zcbuf.size());
}

// A buffer holding `text`, one block per `block_size` bytes, so that parses
// cross block boundaries inside tokens.
ZeroCopyBuffer::Ptr BufferOf(const std::string& text, size_t block_size) {
  auto zcbuf = std::make_shared<ZeroCopyBuffer>();
  // Each Append adds one block, and the last block holds the remainder: 10 bytes with block_size 4
  // give blocks of 4, 4 and 2.
  for (size_t i = 0; i < text.size(); i += block_size) {
    zcbuf->Append(text.substr(i, block_size));
  }
  // Confirms that the buffer kept one block per piece, so a split test really does cross
  // boundaries. The count is the rounded-up quotient, (10 + 3) / 4 = 3 for the example above;
  // empty text gives 0 blocks on both sides.
  CHECK_EQ(zcbuf->num_contiguous_buffers(),
           static_cast<int64_t>((text.size() + block_size - 1) / block_size));
  return zcbuf;
}

// A failed parse becomes a test failure that shows both the error and the text. The partly read
// record is still returned, so the caller's own comparison also reports. The default block size
// keeps short texts in one block.
SbtMetadataProto Parsed(const std::string& text, size_t block_size = 4096) {
  SbtMetadataProto proto;
  std::string error;
  EXPECT_TRUE(ParseTextProto(*BufferOf(text, block_size), &proto, &error))
      << error << "\n"
      << text;
  return proto;
}

// The catalog file format: every written field is present, so a record of
// zeros and empty strings still prints all six lines.
TEST(TextProtoTest, MetadataOfZerosPrintsEveryWrittenField) {
  SbtMetadataProto proto;
  // Setting a field, even to zero or empty, marks it present, and only present fields get a
  // printed line.
  proto.set_major_version(0);
  proto.set_minor_version(0);
  proto.set_db_name("");
  proto.set_db_id(0);
  proto.set_mount_path("");
  proto.set_vip("");
  ZeroCopyBuffer zcbuf;
  ASSERT_TRUE(PrintTextProto(proto, &zcbuf));
  EXPECT_EQ(Contents(zcbuf),
            "major_version: 0\n"
            "minor_version: 0\n"
            "db_name: \"\"\n"
            "db_id: 0\n"
            "mount_path: \"\"\n"
            "vip: \"\"\n");

  const SbtMetadataProto back = Parsed(Contents(zcbuf));
  EXPECT_TRUE(MessageDifferencer::Equals(back, proto));
  // Presence survives the round trip because "db_id: 0" was written out, while enable_sbt_list was
  // never set and stays absent.
  EXPECT_TRUE(back.has_db_id());
  EXPECT_FALSE(back.has_enable_sbt_list());
}

TEST(TextProtoTest, MetadataRoundTripsAwkwardStrings) {
  SbtMetadataProto proto;
  proto.set_major_version(1);
  proto.set_minor_version(0);
  // Quote, backslash, newline, tab and single quotes all need escaping by the printer and
  // unescaping by the parser.
  proto.set_db_name("ORA\"CL\\E\n\t'x'");
  // The largest uint64 checks that the whole unsigned range prints and parses back.
  proto.set_db_id(std::numeric_limits<uint64_t>::max());
  proto.set_mount_path("10.0.0.1:/vïew/ñame/データ");
  // The explicit length keeps the embedded NUL and the bytes after it. The value also holds bytes
  // that are not valid UTF-8, which must still round-trip.
  proto.set_vip(std::string("a\0b\xff\x80", 5));
  // Printed into a buffer that already holds text: printing appends.
  ZeroCopyBuffer zcbuf;
  // The leading "# catalog" line is a text-format comment, which is why the whole text below still
  // parses to the same record.
  zcbuf.Append(std::string("# catalog\n"));
  ASSERT_TRUE(PrintTextProto(proto, &zcbuf));
  const std::string text = Contents(zcbuf);
  EXPECT_THAT(text, testing::StartsWith("# catalog\nmajor_version: 1\n"));

  // Also from one-byte blocks, every token split across blocks.
  for (size_t block_size : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(block_size);
    EXPECT_TRUE(MessageDifferencer::Equals(Parsed(text, block_size), proto));
  }
}

TEST(TextProtoTest, ParserAcceptsAnyLayoutAndRefusesUnknownFields) {
  SbtMetadataProto expected;
  expected.set_vip("10.1.1.1");
  expected.set_db_name("DB1");
  expected.set_mount_path("vip:/view");
  EXPECT_TRUE(MessageDifferencer::Equals(
      Parsed("vip: \"10.1.1.1\" mount_path: 'vip:/view'\n\n  db_name:\"DB1\""),
      expected));

  // An empty file is an empty record; an absent field reads as 0, absent.
  const SbtMetadataProto empty = Parsed("");
  // A size of zero shows that no field at all is present.
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
  EXPECT_EQ(empty.db_id(), 0u);
  EXPECT_FALSE(empty.has_db_id());
  EXPECT_EQ(empty.mount_path(), "");

  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           // A misspelt name is shown when no key text can look like it:
           // lower case with a '_', which base64 never has.
           Case{"db_name: \"DB1\"\nsnapshot_id: 7\n",
                "2:12: unknown field name \"snapshot_id\""},
           Case{"db_name: \"DB1\"\ndbname: 7\n", "2:7: unknown field name"},
           Case{"DB_NAME: \"DB1\"\n", "1:8: unknown field name"},
           Case{"db_id: -1", "1:8: expected an integer in db_id"},
           Case{"\n\ndb_name: \"unterminated",
                "3:23: unterminated string in db_name"},
           Case{"\x01\x02 binary", "1:1: invalid character"},
       }) {
    SCOPED_TRACE(c.text);
    SbtMetadataProto proto;
    // The stale value lets the check below prove that the record was cleared even though the parse
    // failed.
    proto.set_vip("stale");
    std::string error;
    EXPECT_FALSE(ParseTextProto(*BufferOf(c.text, 4096), &proto, &error));
    EXPECT_EQ(error, c.error);
    // The record was cleared before the parse began.
    EXPECT_FALSE(proto.has_vip());
  }
}

// A complaint names the place (line and column from 1), the field being
// read (by the schema's names, from the record down) and the kind of
// fault, and never the text read there: in a certificate file that text
// may be key text. Each case puts TOPSECRET where the parser stops.
TEST(TextProtoTest, ComplaintsNamePlaceAndFieldButNoText) {
  const std::string entry = "connection_config_vec {\n  ";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const Case certificate_cases[] = {
      {"key without quotes",
       entry + "self_cert_priv_key_encrypted: TOPSECRETa1b2\n}\n",
       "2:33: expected a quoted string in "
       "connection_config_vec.self_cert_priv_key_encrypted"},
      {"key after a minus sign", entry + "self_cert: -TOPSECRET\n}\n",
       "2:14: expected a quoted string in connection_config_vec.self_cert"},
      {"key broken across lines",
       entry + "self_cert_priv_key_encrypted: \"TOPSECRET\nKEY\"\n}\n",
       "2:43: unterminated string in "
       "connection_config_vec.self_cert_priv_key_encrypted"},
      {"second of two adjacent strings broken",
       entry + "self_cert: \"a\" \"TOPSECRET\n}\n",
       "2:28: unterminated string in connection_config_vec.self_cert"},
      {"key cut off by the end of the text",
       entry + "self_cert_priv_key_encrypted: \"TOPSECRET",
       "2:43: unterminated string in "
       "connection_config_vec.self_cert_priv_key_encrypted"},
      {"a key line outside the quotes, read as a field name",
       entry + "self_cert_priv_key_encrypted: \"\\027\"\n  TOPSECRETLINE2\n}\n",
       "4:1: unknown field name in connection_config_vec"},
      {"misspelt field", entry + "TOPSECRET_cert: \"c\"\n}\n",
       "2:17: unknown field name in connection_config_vec"},
      {"bad escape in the key",
       entry + "self_cert_priv_key_encrypted: \"TOP\\qSECRET\"\n}\n",
       "2:38: invalid escape sequence in "
       "connection_config_vec.self_cert_priv_key_encrypted"},
      {"bad hexadecimal escape", entry + "self_cert: \"\\xTOPSECRET\"\n}\n",
       "2:17: invalid escape sequence in connection_config_vec.self_cert"},
      {"word for an integer", entry + "cluster_id: TOPSECRET\n}\n",
       "2:15: expected an integer in connection_config_vec.cluster_id"},
      {"integer out of range",
       entry + "cluster_id: 99999999999999999999999\n}\n",
       "2:15: integer out of range in connection_config_vec.cluster_id"},
      {"malformed number", entry + "cluster_id: 0xTOPSECRET\n}\n",
       "2:17: malformed number in connection_config_vec.cluster_id"},
      {"value for a record", "connection_config_vec: TOPSECRET",
       "1:24: expected \"{\" in connection_config_vec"},
      {"record closed by the other bracket",
       "connection_config_vec < cluster_cert: \"a\" } TOPSECRET",
       "1:43: expected \">\" in connection_config_vec"},
      {"field given twice",
       entry + "cluster_cert: \"a\"\n  cluster_cert: \"TOPSECRET\"\n}\n",
       "3:15: field given more than once in "
       "connection_config_vec.cluster_cert"},
      {"extension name", entry + "[TOPSECRET]: 1\n}\n",
       "2:14: unknown extension in connection_config_vec"},
      {"no field name after a value",
       entry + "cluster_cert: \"a\" @TOPSECRET\n}\n",
       "2:21: expected a field name in connection_config_vec"},
      {"second record of a list",
       "connection_config_vec: [ { cluster_cert: \"a\" },\n"
       "  { cluster_id: TOPSECRET } ]",
       "2:17: expected an integer in connection_config_vec.cluster_id"},
      {"closing brace missing", entry + "cluster_cert: \"c\"\n",
       "3:1: unexpected end of the text in connection_config_vec"},
      {"closing brace too many", "connection_config_vec { }\n}TOPSECRET",
       "2:1: expected a field name"},
      {"non-ASCII text", entry + "\xc3\xa9TOPSECRET: 1\n}\n",
       "2:3: invalid character in connection_config_vec"},
  };
  for (const Case& c : certificate_cases) {
    SCOPED_TRACE(c.what);
    SbtCertificateProto proto;
    std::string error;
    // Block size 7 makes field names and values cross block boundaries inside a nested record.
    EXPECT_FALSE(ParseTextProto(*BufferOf(c.text, 7), &proto, &error));
    EXPECT_EQ(error, c.error);
    // Checks independently of the exact match that no part of the marked text appears in the
    // error.
    EXPECT_THAT(error, Not(HasSubstr("SECRET")));
  }

  // The configuration file's nesting and kinds of field.
  const Case config_cases[] = {
      {"unquoted text", "catalog_vips: TOPSECRET",
       "1:15: expected a quoted string in catalog_vips"},
      {"word for a flag", "use_grpc: TOPSECRET",
       "1:20: expected true or false in use_grpc"},
      {"nested", "talvenor_cluster {\n  catalog_view: \"c\"\n  use_grpc: 2 }",
       "3:13: integer out of range in talvenor_cluster.use_grpc"},
      {"text for a number", "log_level: \"TOPSECRET\"",
       "1:12: expected an integer in log_level"},
  };
  for (const Case& c : config_cases) {
    SCOPED_TRACE(c.what);
    SbtConfigProto proto;
    std::string error;
    // The configuration cases cover nesting and the flag, integer and string kinds of field, each
    // in one block.
    EXPECT_FALSE(ParseTextProto(*BufferOf(c.text, 4096), &proto, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_THAT(error, Not(HasSubstr("SECRET")));
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
