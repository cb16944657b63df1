#include "plugins/sbt/certificate_validity.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/loopback_storage/test_certificates.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using loopback_storage::TestCertificates;

// The dates a certificate holds are read as they were made, from the first
// certificate of a text (the client's own, of a chain); text without a
// certificate has none.
TEST(CertificateValidityTest, ReadsTheFirstCertificatesDates) {
  TestCertificates certs;
  std::string why;
  ASSERT_TRUE(TestCertificates::MakeWithValidity(
      "Talvenor Inc Server", TestCertificates::Validity::kExpired,
      TestCertificates::Validity::kNotYetValid, &certs, &why))
      << why;
  const struct {
    const char* what;
    std::string pem;
    int64_t not_before;
    int64_t not_after;
  } rows[] = {
      {"an authority", certs.ca_cert, certs.ca_not_before, certs.ca_not_after},
      {"a client certificate", certs.client_cert, certs.leaf_not_before,
       certs.leaf_not_after},
      {"a chain, the client's own first", certs.client_cert + certs.ca_cert,
       certs.leaf_not_before, certs.leaf_not_after},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CertificateValidity validity;
    ASSERT_TRUE(FirstCertificateValidity(row.pem, &validity));
    EXPECT_EQ(validity.not_before_secs, row.not_before);
    EXPECT_EQ(validity.not_after_secs, row.not_after);
  }

  CertificateValidity untouched;
  untouched.not_after_secs = 7;
  for (const std::string& text :
       {std::string(), std::string("not a certificate"), certs.client_key,
        std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END "
                    "CERTIFICATE-----\n")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(FirstCertificateValidity(text, &untouched));
    EXPECT_EQ(untouched.not_after_secs, 7);
  }
  EXPECT_FALSE(ReadCertificateValidity(nullptr, &untouched));
}

TEST(CertificateValidityTest, BothBoundsAreMomentsOfValidity) {
  CertificateValidity validity;
  validity.not_before_secs = 1000;
  validity.not_after_secs = 2000;
  const struct {
    int64_t now;
    CertificateTime time;
  } rows[] = {
      {999, CertificateTime::kNotYetValid}, {1000, CertificateTime::kValid},
      {1500, CertificateTime::kValid},      {2000, CertificateTime::kValid},
      {2001, CertificateTime::kExpired},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.now);
    EXPECT_EQ(CertificateTimeAt(validity, row.now), row.time);
  }
}

TEST(CertificateValidityTest, DatesReadAsUtc) {
  const struct {
    int64_t secs;
    const char* text;
  } rows[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1719748800, "2024-06-30 12:00:00 UTC"},
      // Past 2038, and past 2049, where certificates switch to
      // GeneralizedTime.
      {2524608000, "2050-01-01 00:00:00 UTC"},
      {253402300799, "9999-12-31 23:59:59 UTC"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UtcDateText(row.secs), row.text);
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
