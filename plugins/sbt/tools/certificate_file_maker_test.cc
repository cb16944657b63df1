/*
 * Tests the certificate-file maker against the library's own pieces: keys are decrypted with
 * Utils::DecryptCertPrivKey and files are read back with ReadSbtCertificateProto, so a passing
 * record is one a session could use. The fixture builds its certificate sets once per suite, with
 * chosen validity windows, and every test shares them. Each test also gets its own temporary
 * directory through dir_. Refusals and warnings are checked by their exact text. Expected dates
 * are built with UtcDateText from each set's own notBefore and notAfter values, so the expected
 * strings follow the generated certificates rather than fixed dates.
 */
#include "plugins/sbt/tools/certificate_file_maker.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "bridge/snap_fs/utils/utils.h"
#include "glog/logging.h"
#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "open_util/base/aes_encryptor.h"
#include "plugins/sbt/certificate_validity.h"
#include "plugins/sbt/library_files.h"
#include "plugins/sbt/temp_dir_for_test.h"
#include "testing/loopback_storage/test_certificates.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using bridge::snap_fs::Utils;
using google::protobuf::util::MessageDifferencer;
using loopback_storage::TestCertificates;
using testing::HasSubstr;
using testing::Not;

// A 32-byte key-encryption key, one of the two accepted lengths. Tests that need a key that is
// accepted use it.
constexpr char kOtherKey[] = "0123456789abcdef0123456789abcdef";

// Makes one certificate set whose authority and leaf certificates have the given validities. If
// generation fails, CHECK aborts the test binary and prints the maker's error text, because no
// test can run without its sets.
TestCertificates NewCertificates(
    TestCertificates::Validity authority = TestCertificates::Validity::kNow,
    TestCertificates::Validity leaves = TestCertificates::Validity::kNow) {
  TestCertificates certs;
  std::string error;
  CHECK(TestCertificates::MakeWithValidity("Talvenor Inc Server", authority,
                                           leaves, &certs, &error))
      << error;
  return certs;
}

// The sets are static pointers, so certificate generation runs once for the whole suite rather
// than once per test. TearDownTestSuite deletes each of them.
class CertificateFileMakerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    using Validity = TestCertificates::Validity;
    certs_ = new TestCertificates(NewCertificates());
    // A second set that is valid now, independent of certs_. Its key is a well-formed PEM key that
    // comes from a separate set.
    other_ = new TestCertificates(NewCertificates());
    expired_ = new TestCertificates(
        NewCertificates(Validity::kExpired, Validity::kExpired));
    not_yet_valid_ = new TestCertificates(
        NewCertificates(Validity::kNotYetValid, Validity::kNotYetValid));
    // A second expired set, so that a bundle of two expired authorities can be built. The refusal
    // text for that bundle must name the later of their two notAfter dates.
    other_expired_ = new TestCertificates(
        NewCertificates(Validity::kExpired, Validity::kExpired));
    unreadable_ = new TestCertificates(
        NewCertificates(Validity::kUnreadable, Validity::kUnreadable));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete other_;
    delete expired_;
    delete not_yet_valid_;
    delete other_expired_;
    delete unreadable_;
  }

  // The baseline mutual-TLS content, all taken from certs_ and valid now, with server_name left
  // absent. The tests change one field of a copy of it.
  static CertificateFileContent Mutual() {
    CertificateFileContent content;
    content.cluster_cert = certs_->ca_cert;
    content.client_cert = certs_->client_cert;
    content.client_key = certs_->client_key;
    return content;
  }

  // Decrypts with the library's own routine under `key`. On failure it returns the error text in
  // angle brackets, so an EXPECT_EQ against the PEM key shows why the decryption failed instead of
  // an empty string.
  static std::string Decrypt(const std::string& key,
                             const std::string& encrypted) {
    std::string plain;
    const Error error = Utils::DecryptCertPrivKey(
        AESEncryptorInterface::CreatePtr(key), encrypted, &plain);
    return error.Ok() ? plain : "<" + error.error_msg() + ">";
  }

  static TestCertificates* certs_;
  static TestCertificates* other_;
  // Sets whose every certificate has expired, or is not valid yet.
  static TestCertificates* expired_;
  static TestCertificates* not_yet_valid_;
  static TestCertificates* other_expired_;
  // A set whose every notAfter date is of month 13.
  static TestCertificates* unreadable_;
  // A fresh temporary directory for each test, because gtest builds a new fixture object for every
  // test.
  TempDirForTest dir_;
};

// The static sets start null and are set only in SetUpTestSuite.
TestCertificates* CertificateFileMakerTest::certs_ = nullptr;
TestCertificates* CertificateFileMakerTest::other_ = nullptr;
TestCertificates* CertificateFileMakerTest::expired_ = nullptr;
TestCertificates* CertificateFileMakerTest::not_yet_valid_ = nullptr;
TestCertificates* CertificateFileMakerTest::other_expired_ = nullptr;
TestCertificates* CertificateFileMakerTest::unreadable_ = nullptr;

// The record holds the PEM texts in their fields and the key encrypted
// under the given key-encryption key (the library's default, or another),
// which the library's decryption turns back into the key; the file reads
// back through the library's own reader as the same record.
TEST_F(CertificateFileMakerTest, WritesARecordTheLibraryReadsAndDecrypts) {
  // Gives each key its own file name. Without it, the second write would meet an existing file and
  // be refused, because replace is false.
  int n = 0;
  // Covers the library's default key, then a 32-byte key and a 16-byte key, the two lengths
  // MakeCertificateRecord accepts.
  for (const std::string& key :
       {Utils::GetCertPrivKeyEncryptionKey(), std::string(kOtherKey),
        std::string("0123456789abcdef")}) {
    // The trace shows only the key's size, so a failure message never prints the key itself.
    SCOPED_TRACE(key.size());
    SbtCertificateProto record;
    ASSERT_TRUE(MakeCertificateRecord(Mutual(), key, &record).Ok());
    ASSERT_EQ(record.connection_config_vec_size(), 1);
    const auto& config = record.connection_config_vec(0);
    EXPECT_EQ(config.cluster_cert(), certs_->ca_cert);
    EXPECT_EQ(config.self_cert(), certs_->client_cert);
    EXPECT_EQ(Decrypt(key, config.self_cert_priv_key_encrypted()),
              certs_->client_key);
    // The stored field must hold neither the PEM marker of a plain private key nor the
    // key-encryption key, so neither one reaches the file in clear.
    EXPECT_THAT(config.self_cert_priv_key_encrypted(),
                Not(HasSubstr("PRIVATE KEY")));
    EXPECT_THAT(config.self_cert_priv_key_encrypted(), Not(HasSubstr(key)));
    // With server_name absent the field is unset, yet the getter still yields the proto's default.
    // That default is the name the library falls back to.
    EXPECT_FALSE(config.has_grpc_server_common_name());
    EXPECT_EQ(config.grpc_server_common_name(), "Talvenor Inc Server");

    const std::string path = dir_.Path("sbt.cert." + std::to_string(++n));
    ASSERT_TRUE(WriteCertificateFile(record, path, false).Ok());
    SbtCertificateProto read;
    ASSERT_TRUE(ReadSbtCertificateProto(&read, path));
    // The record read back must equal the one written, field for field, so the text form loses
    // nothing the library reads.
    EXPECT_TRUE(MessageDifferencer::Equals(read, record));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits. Exactly 0600 therefore means
    // the owner alone can read and write, with no other bit set.
    EXPECT_EQ(st.st_mode & 07777, 0600);
  }
}

// Three server names: an absent one, which is not written; an empty one, which is written empty;
// and a nonempty one, which is written as given.
TEST_F(CertificateFileMakerTest, ServerNameAndServerOnlyTls) {
  const struct {
    std::optional<std::string> name;
    bool written;
  } kCases[] = {{std::nullopt, false}, {"", true}, {"storage.example", true}};
  for (const auto& c : kCases) {
    CertificateFileContent content;
    content.cluster_cert = certs_->ca_cert;
    content.server_name = c.name;
    SbtCertificateProto record;
    // An empty key-encryption key is accepted here because there is no client key to encrypt. The
    // same empty key is refused for mutual content in RefusesFaultyInput.
    ASSERT_TRUE(MakeCertificateRecord(content, "", &record).Ok());
    const auto& config = record.connection_config_vec(0);
    EXPECT_EQ(config.has_grpc_server_common_name(), c.written);
    if (c.name) {
      EXPECT_EQ(config.grpc_server_common_name(), *c.name);
    }
    // Without a client certificate nothing is encrypted, whatever the key.
    EXPECT_FALSE(config.has_self_cert());
    EXPECT_FALSE(config.has_self_cert_priv_key_encrypted());
  }
}

// Each faulty input is refused with a text that names the option that gave
// it; the key-encryption key itself never shows.
TEST_F(CertificateFileMakerTest, RefusesFaultyInput) {
  // Copies Mutual() and applies one change to it. Each case then differs from valid input in one
  // field only, so its refusal can come only from that field.
  const auto with = [](auto change) {
    CertificateFileContent content = Mutual();
    change(&content);
    return content;
  };
  const struct {
    const char* name;
    CertificateFileContent content;
    std::string key;
    std::string text;
  } kCases[] = {
      {"cluster certificate not PEM",
       with([](CertificateFileContent* c) { c->cluster_cert = "garbage"; }),
       kOtherKey, "--cluster-cert: not a PEM certificate"},
      {"a key as cluster certificate", with([](CertificateFileContent* c) {
         // A well-formed PEM private key in the cluster field must still be refused as "not a PEM
         // certificate", not only text that is not PEM at all.
         c->cluster_cert = certs_->client_key;
       }),
       kOtherKey, "--cluster-cert: not a PEM certificate"},
      {"client certificate not PEM",
       with([](CertificateFileContent* c) { c->client_cert = "garbage"; }),
       kOtherKey, "--client-cert: not a PEM certificate"},
      {"a certificate as key", with([](CertificateFileContent* c) {
         c->client_key = certs_->client_cert;
       }),
       kOtherKey,
       "--client-key: not a PEM private key without a passphrase (TLS cannot "
       "use a key that needs one)"},
      {"another client's key", with([](CertificateFileContent* c) {
         // A valid PEM key from another set. Only the match between the key and the client
         // certificate can fail here.
         c->client_key = other_->client_key;
       }),
       kOtherKey,
       "--client-key: the key does not belong to the --client-cert "
       "certificate"},
      {"key without certificate",
       with([](CertificateFileContent* c) { c->client_cert.clear(); }),
       kOtherKey, "--client-key needs --client-cert as well"},
      {"certificate without key",
       with([](CertificateFileContent* c) { c->client_key.clear(); }),
       kOtherKey, "--client-cert needs --client-key as well"},
      {"key-encryption key of 24 bytes", Mutual(), "SECRETSECRETSECRETSECRET",
       "cert_priv_key_encryption_key has 24 bytes; it must have 16 or 32"},
      {"empty key-encryption key", Mutual(), "",
       "cert_priv_key_encryption_key has 0 bytes; it must have 16 or 32"},
      // A file with a certificate outside its validity would fail every
      // handshake.
      {"expired cluster certificate", with([](CertificateFileContent* c) {
         // A lone expired authority leaves no authority that is valid now. The text gives its
         // notAfter date.
         c->cluster_cert = expired_->ca_cert;
       }),
       kOtherKey,
       "--cluster-cert: the certificate expired on " +
           UtcDateText(expired_->ca_not_after)},
      {"cluster certificate not valid yet", with([](CertificateFileContent* c) {
         c->cluster_cert = not_yet_valid_->ca_cert;
       }),
       kOtherKey,
       "--cluster-cert: the certificate is not valid before " +
           UtcDateText(not_yet_valid_->ca_not_before)},
      {"expired client certificate", with([](CertificateFileContent* c) {
         // The key is swapped together with its certificate, so the pair still matches and only
         // the certificate's expiry can cause the refusal.
         c->client_cert = expired_->client_cert;
         c->client_key = expired_->client_key;
       }),
       kOtherKey,
       "--client-cert: the certificate expired on " +
           UtcDateText(expired_->leaf_not_after)},
      {"cluster certificate whose notAfter cannot be read",
       with([](CertificateFileContent* c) {
         c->cluster_cert = unreadable_->ca_cert;
       }),
       kOtherKey,
       "--cluster-cert: the certificate has a notAfter date that cannot be "
       "read"},
      {"rotation with an authority whose notAfter cannot be read",
       with([](CertificateFileContent* c) {
         // A valid authority followed by one with an unreadable date. The unreadable one is
         // refused even beside a valid authority, and the text names its position, 2 of 2.
         c->cluster_cert = certs_->ca_cert + unreadable_->ca_cert;
       }),
       kOtherKey,
       "--cluster-cert: the certificate has a notAfter date that cannot be "
       "read (certificate 2 of 2)"},
      {"client certificate whose notAfter cannot be read",
       with([](CertificateFileContent* c) {
         c->client_cert = unreadable_->client_cert;
         c->client_key = unreadable_->client_key;
       }),
       kOtherKey,
       "--client-cert: the certificate has a notAfter date that cannot be "
       "read"},
      {"authorities that have all expired", with([](CertificateFileContent* c) {
         // Both authorities have expired. The text names the later of their two notAfter dates,
         // the moment the last of them stopped being valid.
         c->cluster_cert = expired_->ca_cert + other_expired_->ca_cert;
       }),
       kOtherKey,
       "--cluster-cert: the certificate expired on " +
           UtcDateText(
               std::max(expired_->ca_not_after, other_expired_->ca_not_after))},
      {"client certificate not valid yet", with([](CertificateFileContent* c) {
         // As with the expired pair, the key moves with its certificate so only the notBefore date
         // can fail.
         c->client_cert = not_yet_valid_->client_cert;
         c->client_key = not_yet_valid_->client_key;
       }),
       kOtherKey,
       "--client-cert: the certificate is not valid before " +
           UtcDateText(not_yet_valid_->leaf_not_before)},
  };
  // Every case must fail with kInvalid and exactly the expected text; a failing case names itself
  // through SCOPED_TRACE.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SbtCertificateProto record;
    const Error error = MakeCertificateRecord(c.content, c.key, &record);
    EXPECT_EQ(error.type(), ErrorProto::kInvalid);
    EXPECT_EQ(error.error_msg(), c.text);
  }
}

// One line per certificate the file holds, naming its field as the library
// and its trace name it, and when it expires; an authority that is not
// valid now, beside one that is, is marked.
TEST_F(CertificateFileMakerTest, TellsWhenEachCertificateExpires) {
  const int64_t now = time(nullptr);
  const CertificateFileContent mutual = Mutual();
  EXPECT_EQ(CertificateExpiries(mutual.cluster_cert, mutual.client_cert, now),
            (std::vector<std::string>{
                "cluster_cert expires " + UtcDateText(certs_->ca_not_after),
                "self_cert expires " + UtcDateText(certs_->leaf_not_after)}));
  // Three authorities in one bundle give one line each, in bundle order. The expired one is marked
  // "(expired)", the one valid now is unmarked, and the not-yet-valid one carries its notBefore
  // date.
  EXPECT_EQ(
      CertificateExpiries(
          expired_->ca_cert + certs_->ca_cert + not_yet_valid_->ca_cert, "",
          now),
      (std::vector<std::string>{
          "cluster_cert expires " + UtcDateText(expired_->ca_not_after) +
              " (expired)",
          "cluster_cert expires " + UtcDateText(certs_->ca_not_after),
          "cluster_cert expires " + UtcDateText(not_yet_valid_->ca_not_after) +
              " (not valid before " +
              UtcDateText(not_yet_valid_->ca_not_before) + ")"}));
}

// A rotation's file holds the expired old authority and the new one, in
// either order: taken, as TLS takes it.
TEST_F(CertificateFileMakerTest, TakesAnAuthorityRotationInEitherOrder) {
  // Both orders of an expired and a valid authority must be accepted. The bundle must also be
  // stored exactly as given.
  for (const std::string& bundle : {expired_->ca_cert + certs_->ca_cert,
                                    certs_->ca_cert + expired_->ca_cert}) {
    CertificateFileContent content = Mutual();
    content.cluster_cert = bundle;
    SbtCertificateProto record;
    const Error error = MakeCertificateRecord(content, kOtherKey, &record);
    EXPECT_TRUE(error.Ok()) << error.ToString();
    ASSERT_EQ(record.connection_config_vec_size(), 1);
    EXPECT_EQ(record.connection_config_vec(0).cluster_cert(), bundle);
  }
}

// A field that stops being valid within 30 days is warned of, naming the
// field and the date TLS stops taking it: for authorities, the last of
// those valid now. A field valid longer, or one the record refuses, gives
// no warning.
TEST_F(CertificateFileMakerTest, WarnsOfAFieldThatExpiresWithin30Days) {
  using Validity = TestCertificates::Validity;
  // A set valid for longer than the warning window, so a field made from it gives no warning.
  const TestCertificates lasting =
      NewCertificates(Validity::kLasting, Validity::kLasting);
  const int64_t now = time(nullptr);
  const auto content = [](const std::string& cluster_cert,
                          const std::string& client_cert) {
    CertificateFileContent c;
    c.cluster_cert = cluster_cert;
    c.client_cert = client_cert;
    return c;
  };
  // The fixed tail of every warning line. A whole expected line is "<field> expires <date>"
  // followed by this text.
  const std::string within =
      ", within 30 days: make a new certificate file "
      "before then";
  const struct {
    const char* name;
    CertificateFileContent content;
    std::vector<std::string> warnings;
  } kCases[] = {
      {"valid for years", content(lasting.ca_cert, lasting.client_cert), {}},
      {"both within days",
       content(certs_->ca_cert, certs_->client_cert),
       {"cluster_cert expires " + UtcDateText(certs_->ca_not_after) + within,
        "self_cert expires " + UtcDateText(certs_->leaf_not_after) + within}},
      {"the client certificate within days",
       content(lasting.ca_cert, certs_->client_cert),
       {"self_cert expires " + UtcDateText(certs_->leaf_not_after) + within}},
      // The old authority goes soon; the new one stays.
      {"a rotation", content(certs_->ca_cert + lasting.ca_cert, ""), {}},
      {"a rotation whose expired authority stays",
       content(expired_->ca_cert + certs_->ca_cert, ""),
       {"cluster_cert expires " + UtcDateText(certs_->ca_not_after) + within}},
      {"nothing valid now", content(expired_->ca_cert, ""), {}},
  };
  // The warnings come in field order, cluster_cert before self_cert, so each case's vector is
  // compared whole.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CertificateFileWarnings(c.content, now), c.warnings);
  }
}

TEST_F(CertificateFileMakerTest, ReplacesAFileOnlyWhenAsked) {
  SbtCertificateProto record;
  ASSERT_TRUE(MakeCertificateRecord(Mutual(), kOtherKey, &record).Ok());
  // The existing file has mode 0644 and holds text the reader cannot parse. A refused write must
  // leave both the mode and the text unchanged.
  const std::string path = dir_.WriteFile("sbt.cert", "old");
  chmod(path.c_str(), 0644);
  const Error refused = WriteCertificateFile(record, path, false);
  EXPECT_EQ(refused.type(), ErrorProto::kInvalid);
  EXPECT_EQ(refused.error_msg(), path + " exists; give --force to replace it");
  SbtCertificateProto read;
  // The old text is no record, so this failed read shows the refused write did not touch the file.
  EXPECT_FALSE(ReadSbtCertificateProto(&read, path)) << "the old text stays";
  // The directory must still hold only sbt.cert, so the refused write left no other file behind.
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"sbt.cert"});

  ASSERT_TRUE(WriteCertificateFile(record, path, true).Ok());
  ASSERT_TRUE(ReadSbtCertificateProto(&read, path));
  EXPECT_TRUE(MessageDifferencer::Equals(read, record));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The replaced file has mode 0600 even though the old file had 0644, so the writer sets the mode
  // rather than keeping the old one.
  EXPECT_EQ(st.st_mode & 07777, 0600) << "the new file's mode, not the old";

  // A path inside a directory that does not exist makes the write fail, and the system's reason is
  // appended to the error text.
  const std::string nowhere = dir_.Path("no_such_dir/sbt.cert");
  const Error failed = WriteCertificateFile(record, nowhere, false);
  EXPECT_EQ(failed.type(), ErrorProto::kIOError);
  EXPECT_EQ(failed.error_msg(),
            "Cannot write " + nowhere + ": No such file or directory");
  // The failed write added nothing to the test directory either.
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"sbt.cert"});
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
