// The reader of the certificate file: what it refuses, what it logs, and
// how the records it reads come out.

#include "plugins/sbt/library_files.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "glog/logging.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "open_util/base/scoped_log_capture.h"
#include "open_util/base/zero_copy_buffer.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "plugins/sbt/text_proto.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

// Fixture for the certificate-reader tests: every test writes its files into its own temporary
// directory through dir_, whose WriteFile and Path return paths that the reader is then given.
class ReadSbtCertificateProtoTest : public testing::Test {
 protected:
  std::string MakeFifo(const std::string& name) {
    const std::string path = dir_.Path(name);
    // PCHECK stops the test with the errno text and the path if mkfifo fails; otherwise the FIFO
    // cases would quietly exercise the not-found branch instead.
    PCHECK(mkfifo(path.c_str(), 0644) == 0) << path;
    return path;
  }

  TempDirForTest dir_;
};

// Every case must come out false: unreadable paths, text that does not parse, and a record that
// parses but holds no connection_config_vec entry.
TEST_F(ReadSbtCertificateProtoTest, RefusesWhatGivesNoConnection) {
  // The oversized file is one entry whose string alone is kMaxLibraryFileBytes long, so its size
  // check fails before any parse; /proc/self/status reports size 0 to fstat but is read to its
  // end, so it fails on parsing, not as empty.
  const std::pair<const char*, std::string> cases[] = {
      {"missing", dir_.Path("absent.cert")},
      {"directory", dir_.path()},
      {"garbage",
       dir_.WriteFile("garbage.cert", "-----BEGIN CERTIFICATE-----\n")},
      {"unknown field",
       dir_.WriteFile("unknown.cert",
                      "connection_config_vec { cluster_cert: \"c\" port: 1 }")},
      {"empty", dir_.WriteFile("empty.cert", "")},
      {"oversized",
       dir_.WriteFile("big.cert", "connection_config_vec { cluster_cert: \"" +
                                      std::string(kMaxLibraryFileBytes, 'c') +
                                      "\" }\n")},
      {"procfs, reads as text that is not a record", "/proc/self/status"},
      {"comment only", dir_.WriteFile("comment.cert", "# no entries yet\n")},
      // Opening a FIFO for reading would wait for a writer for ever.
      {"fifo", MakeFifo("fifo.cert")},
  };
  // The directory case is refused by the status check, the FIFO likewise, so neither reaches open
  // or read.
  for (const auto& c : cases) {
    // Names the failing case, since all cases share one loop and one EXPECT.
    SCOPED_TRACE(c.first);
    // A fresh record each time, so a partial record left by an earlier failure cannot affect the
    // next case.
    SbtCertificateProto proto;
    EXPECT_FALSE(ReadSbtCertificateProto(&proto, c.second));
  }
}

// The cause handed back names where the parser stopped (line and column),
// the field it was reading and why, or what the file lacks, so that a
// hand-written file can be mended. It never quotes the file: the client's
// key (TOPSECRET...) in a place the parser does not expect stays out.
TEST_F(ReadSbtCertificateProtoTest, NamesTheCause) {
  // Text that each case places where the parser does not expect it; the cause must never contain
  // its prefix.
  const std::string key = "TOGOJXXAQk4LdmgN6MRflxHG7FIt1";
  // Worked column for "key in an integer field": "connection_config_vec { cluster_id: " is 36
  // characters, so the key starts at column 37, where the parser reports it.
  const struct {
    const char* name;
    std::string text;
    std::string why;
  } cases[] = {
      {"key without quotes",
       "connection_config_vec {\n  self_cert_priv_key_encrypted: " + key +
           "\n}\n",
       "2:33: expected a quoted string in "
       "connection_config_vec.self_cert_priv_key_encrypted"},
      {"key in a string broken across lines",
       "connection_config_vec {\n  self_cert_priv_key_encrypted: \"" + key +
           "\n\"\n}\n",
       "2:63: unterminated string in "
       "connection_config_vec.self_cert_priv_key_encrypted"},
      {"key line outside the quotes",
       "connection_config_vec {\n  self_cert_priv_key_encrypted: \"\\027\"\n" +
           key + "\n}\n",
       "4:1: unknown field name in connection_config_vec"},
      {"key in an integer field",
       "connection_config_vec { cluster_id: " + key + " }",
       "1:37: expected an integer in connection_config_vec.cluster_id"},
      {"misspelled field", "connection_config_vec {\n  cluster_cer: \"c\"\n}\n",
       "2:14: unknown field name \"cluster_cer\" in connection_config_vec"},
      {"tenant as a number", "connection_config_vec { tenant_id: 7 }",
       "1:36: expected a quoted string in connection_config_vec.tenant_id"},
      {"cluster id as a text", "connection_config_vec { cluster_id: \"c1\" }",
       "1:37: expected an integer in connection_config_vec.cluster_id"},
      {"closing brace missing",
       "connection_config_vec {\n  cluster_cert: \"c\"\n",
       "3:1: unexpected end of the text in connection_config_vec"},
      {"comment only", "# no entries yet\n", "no connection_config_vec entry"},
      // The path is the caller's to name.
      {"empty", "", "File is empty"},
      {"too large", std::string(kMaxLibraryFileBytes + 1, '#'),
       "File too large (more than 1048576 bytes)"},
  };
  // Every case rewrites cause.cert, so the same path is read each time with new content.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SbtCertificateProto proto;
    // Seeded with "stale" to show that a failure replaces `why` rather than appending to it.
    std::string why = "stale";
    EXPECT_FALSE(ReadSbtCertificateProto(
        &proto, dir_.WriteFile("cause.cert", c.text), &why));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(why.find("TOPSECRET"), std::string::npos);
  }
  // Success leaves `why` alone.
  SbtCertificateProto proto;
  // Only failures write to `why`, so its seed must survive a successful read.
  std::string why = "untouched";
  EXPECT_TRUE(ReadSbtCertificateProto(
      &proto,
      dir_.WriteFile("good.cert",
                     "connection_config_vec { cluster_cert: \"c\" }"),
      &why));
  EXPECT_EQ(why, "untouched");
}

// Both reads fail inside ReadRegularFile, which logs each failure once at ERROR, before any parse.
TEST_F(ReadSbtCertificateProtoTest, LogsWhyAFileCannotBeRead) {
  const std::string missing = dir_.Path("absent.cert");
  const std::string fifo = MakeFifo("fifo.cert");
  // Captures only from here on, after the files exist, so the counts cover just the two reads.
  ScopedLogCapture log;
  SbtCertificateProto proto;
  EXPECT_FALSE(ReadSbtCertificateProto(&proto, missing));
  EXPECT_FALSE(ReadSbtCertificateProto(&proto, fifo));
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      "Certificate file " + missing + " does not exist"),
            1);
  EXPECT_EQ(
      log.Count(google::GLOG_ERROR, "Failed to read from file " + fifo +
                                        " with error: Not a regular file"),
      1);
}

TEST_F(ReadSbtCertificateProtoTest, SizeLimitsAreLogged) {
  const std::string empty = dir_.WriteFile("empty.cert", "");
  const std::string big = dir_.WriteFile(
      "big.cert", std::string(kMaxLibraryFileBytes + 1, '#'));
  // Just under the limit is read whole.
  const std::string entry = "connection_config_vec { cluster_cert: \"c\" }\n";
  // 44 bytes of entry, one '#', 1048530 spaces and a newline make exactly 1048576 bytes: equal to
  // the cap is not "more than", so the file is read whole and parses as one entry plus a comment.
  const std::string fits = dir_.WriteFile(
      "fits.cert", entry + "#" +
                       std::string(kMaxLibraryFileBytes - entry.size() - 2,
                                   ' ') +
                       "\n");
  ScopedLogCapture log;
  SbtCertificateProto proto;
  EXPECT_FALSE(ReadSbtCertificateProto(&proto, empty));
  // 1048577 bytes, so fstat's size already exceeds the cap and nothing is read.
  EXPECT_FALSE(ReadSbtCertificateProto(&proto, big));
  EXPECT_TRUE(ReadSbtCertificateProto(&proto, fits));
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "Failed to read from file " + empty +
                                              " with error: File is empty"),
            1);
  EXPECT_EQ(log.Count(google::GLOG_ERROR,
                      "Failed to read from file " + big +
                          " with error: File too large (more than 1048576 "
                          "bytes)"),
            1);

  // A path from outside cannot forge log lines.
  const std::string odd = dir_.Path("no\nsuch.cert");
  // The newline in the path reaches the log as the four characters \x0a, so it cannot start a
  // second log line.
  EXPECT_FALSE(ReadSbtCertificateProto(&proto, odd));
  EXPECT_EQ(log.Count(google::GLOG_ERROR, "Certificate file " + dir_.Path("no") +
                                              "\\x0asuch.cert does not exist"),
            1);
}

// Absent fields read as their declared defaults; a record with two entries is read in order.
TEST_F(ReadSbtCertificateProtoTest, AbsentFieldsReadAsDefaults) {
  const std::string path = dir_.WriteFile("two.cert", R"(
connection_config_vec {
  cluster_cert: "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
}
connection_config_vec {
  cluster_cert: "second"
  grpc_server_common_name: ""
  cluster_id: 42
}
)");
  SbtCertificateProto proto;
  // A stale entry placed before the read; the size of 2 below shows the parse cleared the record
  // first.
  proto.add_connection_config_vec()->set_tenant_id("stale");
  ASSERT_TRUE(ReadSbtCertificateProto(&proto, path));
  // ASSERT stops the test here, so connection_config_vec(1) is only reached when two entries
  // exist.
  ASSERT_EQ(proto.connection_config_vec_size(), 2);

  const SbtCertificateProto_ConnectionConfig& first =
      proto.connection_config_vec(0);
  EXPECT_EQ(first.cluster_cert(),
            "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(first.self_cert(), "");
  EXPECT_EQ(first.self_cert_priv_key_encrypted(), "");
  EXPECT_EQ(first.tenant_id(), "");
  // cluster_id defaults to -1 when absent, not 0.
  EXPECT_EQ(first.cluster_id(), -1);
  EXPECT_EQ(first.grpc_server_common_name(), "Talvenor Inc Server");
  // The non-empty name above is the field's default, not a value the file set.
  EXPECT_FALSE(first.has_grpc_server_common_name());

  // Set to empty, the name reads empty: the accessor then takes its flag.
  const SbtCertificateProto_ConnectionConfig& second =
      proto.connection_config_vec(1);
  EXPECT_EQ(second.cluster_cert(), "second");
  // Set explicitly to "", the field reports present with an empty value, unlike the first entry.
  EXPECT_TRUE(second.has_grpc_server_common_name());
  EXPECT_EQ(second.grpc_server_common_name(), "");
  EXPECT_EQ(second.cluster_id(), 42);
}

TEST_F(ReadSbtCertificateProtoTest, EscapedBytesRoundTrip) {
  std::string key;
  // All 256 byte values, NUL and control bytes included, so the printer must escape every byte the
  // text format cannot hold raw.
  for (int i = 0; i < 256; ++i) key.push_back(static_cast<char>(i));
  SbtCertificateProto written;
  SbtCertificateProto_ConnectionConfig* entry =
      written.add_connection_config_vec();
  entry->set_self_cert_priv_key_encrypted(key + key);
  // A quote and a backslash, which the printed text must escape and the reader must undo.
  entry->set_self_cert("chain \"quoted\" \\ back");
  ZeroCopyBuffer text;
  ASSERT_TRUE(PrintTextProto(written, &text));
  // Fetches the whole printed text, text.size() bytes, as the file content.
  const std::string printed = dir_.WriteFile(
      "printed.cert", text.MakeAccessor()->FetchString(text.size()));

  SbtCertificateProto read;
  ASSERT_TRUE(ReadSbtCertificateProto(&read, printed));
  // Equality of the whole message shows that print and parse together lose no byte.
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(read, written));

  // Escapes as a person writes them: octal, hexadecimal, quote, backslash.
  ASSERT_TRUE(ReadSbtCertificateProto(
      &read, dir_.WriteFile("typed.cert",
                            "connection_config_vec {\n"
                            "  self_cert_priv_key_encrypted: "
                            "\"\\000\\001\\377\\x7f\\\"\\\\\\n\"\n"
                            "}\n")));
  EXPECT_EQ(read.connection_config_vec(0).self_cert_priv_key_encrypted(),
            std::string("\0\1\377\x7f\"\\\n", 7));
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
