/*
 * Tests the helpers that read and judge certificate dates. They read the notBefore and notAfter
 * seconds of the first PEM certificate in a text, and judge a text's certificates by role at one
 * moment, both as problem text and as a valid-until time. They also cover the inclusive bounds of
 * CertificateTimeAt and the UTC text of a date. Certificates come from
 * TestCertificates::MakeWithValidity, and each expectation is built from the dates the generator
 * reports, so no row depends on fixed calendar values.
 */
#include "plugins/sbt/certificate_validity.h"

#include <algorithm>
#include <ctime>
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
  // The two arguments get different validities so that the authority's dates differ from the
  // client certificate's, and a row that read the wrong certificate would fail.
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
    // A fresh output per row, so one row's dates cannot leak into the next.
    CertificateValidity validity;
    ASSERT_TRUE(FirstCertificateValidity(row.pem, &validity));
    EXPECT_EQ(validity.not_before_secs, row.not_before);
    EXPECT_EQ(validity.not_after_secs, row.not_after);
  }

  // The preset 7 shows that a refused read leaves the output as it was.
  CertificateValidity untouched;
  untouched.not_after_secs = 7;
  // The refused texts are an empty text, plain text, a PEM key with no certificate, and a
  // certificate block whose body does not parse.
  for (const std::string& text :
       {std::string(), std::string("not a certificate"), certs.client_key,
        std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END "
                    "CERTIFICATE-----\n")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(FirstCertificateValidity(text, &untouched));
    EXPECT_EQ(untouched.not_after_secs, 7);
  }
  // A null certificate is refused like text without one.
  EXPECT_FALSE(ReadCertificateValidity(nullptr, &untouched));
}

// A field is refused only when TLS could build no chain valid now from it:
// authorities when none is valid now, in whatever order the file holds
// them; a client chain when its first certificate is not. A date that
// cannot be read is refused in any certificate of the text.
TEST(CertificateValidityTest, FieldsAreJudgedAsTlsJudgesThem) {
  using Validity = TestCertificates::Validity;
  TestCertificates now;
  TestCertificates expired;
  // A second expired set, so the row where all authorities have expired must report the later of
  // two expiries (last_expiry).
  TestCertificates later_expired;
  TestCertificates to_come;
  TestCertificates unreadable;
  std::string why;
  const struct {
    TestCertificates* certs;
    Validity validity;
  } sets[] = {{&now, Validity::kNow},
              {&expired, Validity::kExpired},
              {&later_expired, Validity::kExpired},
              {&to_come, Validity::kNotYetValid},
              {&unreadable, Validity::kUnreadable}};
  for (const auto& set : sets) {
    ASSERT_TRUE(TestCertificates::MakeWithValidity(
        "Talvenor Inc Server", set.validity, set.validity, set.certs, &why))
        << why;
  }
  // One moment for every row, so that CertificateTimeProblem and CertificatesValidUntil judge the
  // same instant.
  const int64_t at = time(nullptr);
  const std::string last_expiry =
      UtcDateText(std::max(expired.ca_not_after, later_expired.ca_not_after));
  constexpr CertificateRole kAuthorities = CertificateRole::kAuthorities;
  constexpr CertificateRole kChain = CertificateRole::kClientChain;
  // Each row gives the problem expected (empty when none) and the valid-until expected. With an
  // expired authority and one still to come, the problem is the one to come's start, not the
  // other's expiry.
  const struct {
    const char* what;
    std::string pem;
    CertificateRole role;
    std::string problem;
    int64_t valid_until;  // 0: not valid now
  } rows[] = {
      {"an authority valid now", now.ca_cert, kAuthorities, "",
       now.ca_not_after},
      {"an expired authority", expired.ca_cert, kAuthorities,
       "expired on " + UtcDateText(expired.ca_not_after), 0},
      {"an authority not valid yet", to_come.ca_cert, kAuthorities,
       "is not valid before " + UtcDateText(to_come.ca_not_before), 0},
      {"a rotation, the expired authority first", expired.ca_cert + now.ca_cert,
       kAuthorities, "", now.ca_not_after},
      {"a rotation, the expired authority last", now.ca_cert + expired.ca_cert,
       kAuthorities, "", now.ca_not_after},
      {"authorities that have all expired",
       expired.ca_cert + later_expired.ca_cert, kAuthorities,
       "expired on " + last_expiry, 0},
      {"an expired authority and one to come",
       expired.ca_cert + to_come.ca_cert, kAuthorities,
       "is not valid before " + UtcDateText(to_come.ca_not_before), 0},
      {"an authority whose notAfter cannot be read", unreadable.ca_cert,
       kAuthorities, "has a notAfter date that cannot be read", 0},
      {"a rotation with an authority whose notAfter cannot be read",
       now.ca_cert + unreadable.ca_cert, kAuthorities,
       "has a notAfter date that cannot be read (certificate 2 of 2)",
       now.ca_not_after},
      {"a chain whose client certificate is valid, its authority expired",
       now.client_cert + expired.ca_cert, kChain, "", now.leaf_not_after},
      {"a chain whose client certificate expired",
       expired.client_cert + now.ca_cert, kChain,
       "expired on " + UtcDateText(expired.leaf_not_after), 0},
      {"a chain whose authority's notAfter cannot be read",
       now.client_cert + unreadable.ca_cert, kChain,
       "has a notAfter date that cannot be read (certificate 2 of 2)",
       now.leaf_not_after},
      {"no certificate", "not a certificate", kAuthorities, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(CertificateTimeProblem(row.pem, row.role, at), row.problem);
    // Preset to -1, and compared only when a time is expected, since a refusal's output is not
    // checked.
    int64_t until = -1;
    EXPECT_EQ(CertificatesValidUntil(row.pem, row.role, at, &until),
              row.valid_until != 0);
    if (row.valid_until != 0) EXPECT_EQ(until, row.valid_until);
  }
}

// The window 1000..2000 is closed at both ends: 999 is not yet valid, 1000 and 2000 are valid, and
// 2001 has expired.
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

// UtcDateText prints seconds since the epoch as "YYYY-MM-DD HH:MM:SS UTC". The rows run from 0 up
// to 253402300799, the last second of 9999, beyond the range of 32-bit seconds.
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
