// The SBT parameter string: checking a value against its flag's type,
// applying the items to the flags, the text shown in its place in trace
// lines and errors, and putting every flag back at session end.

#include "plugins/sbt/setting_loaders.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gflags/gflags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "open_util/base/string_util.h"
#include "plugins/sbt/flag_value_for_test.h"
#include "plugins/sbt/flags.h"
#include "plugins/sbt/linked_flags_for_test.h"
#include "plugins/sbt/trace_file_for_test.h"

// A flag of the host program's own (this test is the host), of a type the
// library does not define: never the host's setting through the loaders.
DEFINE_uint64(sbt_utils_test_uint64, 0, "Test flag of type uint64.");

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

struct ValidateCase {
  const char* type;
  const char* value;  // null: a null pointer
  const char* expected;
};

TEST(UtilsTest, ValidateGflagValue) {
  const ValidateCase kCases[] = {
      {"string", nullptr, "Null pointer for gflag value."},
      {"bool", nullptr, "Null pointer for gflag value."},
      {"string", "", ""},
      {"string", "any text, even = and ,", ""},
      {"int32", "", "Empty string for gflag type int32"},
      {"bool", "", "Empty string for gflag type bool"},
      {"bool", "YES", ""},
      {"bool", "f", ""},
      {"bool", "TrUe", ""},
      {"bool", "0", ""},
      {"bool", "2", "Invalid gflag value of type bool"},
      {"bool", "on", "Invalid gflag value of type bool"},
      {"int32", "0x10", ""},
      {"int32", "0X7fffffff", ""},
      {"int32", "-2147483648", ""},
      {"int32", "  +12", ""},
      {"int32", "017", ""},
      {"int32", "12 ", "Invalid gflag value of type int32"},
      {"int32", "twelve", "Invalid gflag value of type int32"},
      {"int32", "08", "Invalid gflag value of type int32"},
      {"int32", "2147483648", "Out of range of the gflag type int32"},
      {"int32", "-2147483649", "Out of range of the gflag type int32"},
      {"int64", "9223372036854775807", ""},
      {"int64", "9223372036854775808", "Invalid gflag value of type int64"},
      {"uint32", "4294967295", ""},
      {"uint32", "4294967296", "Out of range of the gflag type uint32"},
      {"uint32", "-1", "Out of range of the gflag type uint32"},
      {"uint64", "-1", ""},  // Read as strtoull reads it.
      {"uint64", "18446744073709551616", "Invalid gflag value of type uint64"},
      {"double", "1.5e3", ""},
      {"double", "nan", ""},
      {"double", "1.5x", "Invalid gflag value of type double"},
      {"double", "1e999", "Invalid gflag value of type double"},
      {"float", "1", "Unknown gflag type float"},
  };
  for (const ValidateCase& c : kCases) {
    EXPECT_EQ(ValidateGflagValue(c.type, c.value), c.expected)
        << c.type << " " << (c.value ? c.value : "(null)");
  }
}

struct ParmsCase {
  const char* parms;
  const char* expected_error;
  std::vector<std::pair<const char*, const char*>> flags_after;
};

TEST(UtilsTest, ParseSbtParms) {
  // A case below names a lower layer's flag, registered only when linked.
  LinkEveryLayersFlags();
  const ParmsCase kCases[] = {
      {"", "", {{"vips", ""}}},
      {" , ,,", "", {{"vips", ""}}},
      {"vips=1.1.1.1:2.2.2.2,mount_path=/m,log_level=2",
       "",
       {{"vips", "1.1.1.1:2.2.2.2"}, {"mount_path", "/m"}, {"log_level", "2"}}},
      {" vips = 1.1.1.1:2.2.2.2 ,, mount_path= /m , log_level =2,",
       "",
       {{"vips", "1.1.1.1:2.2.2.2"}, {"mount_path", "/m"}, {"log_level", "2"}}},
      // Cut at the first "=": the value keeps every later "=".
      {"vips==v", "", {{"vips", "=v"}}},
      {"sbt_cluster_cert=TUlJQg==", "", {{"sbt_cluster_cert", "TUlJQg=="}}},
      {"data_view = a=b=c ", "", {{"data_view", "a=b=c"}}},
      {"gflag-name=data_view,gflag-value==x=", "", {{"data_view", "=x="}}},
      {"sbt_use_ipv6=yes", "", {{"sbt_use_ipv6", "true"}}},
      {"log_level=word", "Invalid value word for the gflag log_level", {}},
      {"vips", "The format of the parm vips is invalid", {}},
      {"vips= ", "The format of the parm vips= is invalid", {}},
      // An item that may hold a value of no setting is told by position.
      {" = v", "The format of the parm at position 1 is invalid", {}},
      {"vips=a,KEYTEXT", "The format of the parm at position 2 is invalid",
       {{"vips", "a"}}},
      {"gflag-value=KEY,vips=a,cert_priv_key_encryption_kee",
       "The format of the parm at position 3 is invalid",
       {{"vips", "a"}}},
      {"a=b=c", "", {}},
      {"=", "The format of the parm = is invalid", {}},
      // Items before a failure stay applied; later ones are not reached.
      {"vips=a,log_level=x,mount_path=m",
       "Invalid value x for the gflag log_level",
       {{"vips", "a"}, {"mount_path", ""}, {"log_level", "1"}}},
      {"GFLAG-Name=data_view,Gflag-VALUE=dv1", "", {{"data_view", "dv1"}}},
      {"gflag_NAME=data_view, GFLAG_value = dv2", "", {{"data_view", "dv2"}}},
      {"gflag-name=log_level,gflag-value=x",
       "Invalid value x for the gflag log_level",
       {}},
      {"vips=a,gflag-name=data_view",
       "The gflag-value is missing for the gflag data_view",
       {{"vips", "a"}}},
      {"gflag_name=data_view",
       "The gflag_value is missing for the gflag data_view",
       {}},
      {"gflag-name=data_view,gflag_value=x",
       "No gflag-value follows gflag-name for the gflag data_view",
       {{"data_view", ""}}},
      {"gflag_name=data_view,gflag-value=x",
       "No gflag_value follows gflag_name for the gflag data_view",
       {}},
      {"gflag-name=data_view,vips=x",
       "No gflag-value follows gflag-name for the gflag data_view",
       {{"vips", ""}}},
      {"gflag-name=data_view,gflag-value",
       "The format of the parm gflag-value is invalid",
       {}},
      {"no_such_flag=1,LOG_LEVEL=5,gflag-name=nope,gflag-value=2,vips=v",
       "",
       {{"vips", "v"}, {"log_level", "1"}}},
      // gflags reads a leading 0 as decimal and refuses a sign before a
      // hexadecimal number: such values are reported and leave the flag
      // alone.
      {"sbt_grpc_client_timeout_msecs=0x10",
       "",
       {{"sbt_grpc_client_timeout_msecs", "16"}}},
      {"sbt_grpc_client_timeout_msecs=010",
       "Invalid value 010 for the gflag sbt_grpc_client_timeout_msecs",
       {{"sbt_grpc_client_timeout_msecs", "-1"}}},
      {"sbt_grpc_client_timeout_msecs=-0x10",
       "Invalid value -0x10 for the gflag sbt_grpc_client_timeout_msecs",
       {{"sbt_grpc_client_timeout_msecs", "-1"}}},
      // The host program's own flag and a lower layer's debugging flag are
      // not settings: skipped as unknown names are.
      {"sbt_utils_test_uint64=-1,callback_muter_crash_on_spin_file_pattern=/",
       "",
       {{"sbt_utils_test_uint64", "0"},
        {"callback_muter_crash_on_spin_file_pattern", ""}}},
      // Blank and space-only items between a pair's two items are dropped.
      {"gflag-name=data_view, ,, \t ,gflag-value=dv3",
       "",
       {{"data_view", "dv3"}}},
      {"sbt_self_cert=MIIB", "", {{"sbt_self_cert", "MIIB"}}},
      // Items in brackets, as a host may pass its "SBT_PARMS=(...)": refused
      // before any is applied. Brackets inside a value are the value's.
      {"(vips=a, log_dir=/var/log/talvenor)",
       kBracketedParmsText,
       {{"vips", ""}, {"log_dir", ""}}},
      {" ( vips=a,log_dir=/l )", kBracketedParmsText, {{"log_dir", ""}}},
      {"(", kBracketedParmsText, {}},
      {"ENV=(vips=a, log_dir=/l), mount_path=m",
       "",
       {{"vips", ""}, {"mount_path", "m"}}},
      {"gflag-name=sbt_cluster_cert,gflag-value=MIIB==\nEND",
       "",
       {{"sbt_cluster_cert", "MIIB==\nEND"}}},
  };
  for (const ParmsCase& c : kCases) {
    SCOPED_TRACE(c.parms);
    gflags::FlagSaver saver;
    EXPECT_EQ(ParseSbtParms(c.parms), c.expected_error);
    for (const auto& [name, value] : c.flags_after) {
      EXPECT_EQ(FlagValue(name), value) << name;
    }
  }
}

// All flags as gflags lists them: name, value and whether ever set.
std::vector<std::string> AllFlagStates() {
  std::vector<gflags::CommandLineFlagInfo> flags;
  gflags::GetAllFlags(&flags);
  std::vector<std::string> states;
  for (const gflags::CommandLineFlagInfo& info : flags) {
    states.push_back(info.name + "=" + info.current_value +
                     (info.is_default ? "" : " (set)"));
  }
  return states;
}

// A program that hands the parameter text to its sessions checks it first:
// the parser's failures, ranges, and every name the parser would skip, with
// no flag left changed whatever the outcome.
TEST(UtilsTest, CheckSbtParmsRefusesWhatSessionsWouldRefuseOrSkip) {
  LinkEveryLayersFlags();
  const struct {
    const char* parms;
    const char* expected;
  } kCases[] = {
      {"sbt_server_port=39823,sbt_num_rpc_retries=2", ""},
      {"gflag-name=sbt_num_rpc_retries,gflag-value=1000,catalog_view=c", ""},
      {"", ""},
      {"sbt_num_rpc_retries=5000",
       "sbt_num_rpc_retries=5000 is out of range 0 to 1000"},
      {"sbt_server_port=1,sbt_max_write_size=0",
       "sbt_max_write_size=0 is out of range 1 to 33554432"},
      {"gflag_name=sbt_server_port,gflag_value=70000",
       "sbt_server_port=70000 is out of range 1 to 65535"},
      // Beyond the type's own range, and a range checked by another unit.
      {"sbt_num_rpc_retries=99999999999",
       "sbt_num_rpc_retries=99999999999 is out of range 0 to 1000"},
      {"sbt_max_outstanding_find_files_calls=0",
       "sbt_max_outstanding_find_files_calls=0 is out of range 1 to 10000"},
      // In range as the validation reads it, but gflags reads it otherwise.
      {"sbt_server_port=010",
       "Invalid value 010 for the gflag sbt_server_port"},
      {"sbt_use_grpc=maybe", "Invalid value maybe for the gflag sbt_use_grpc"},
      {"sbt_num_rpc_retrys=2",
       "sbt_num_rpc_retrys is not a setting of the SBT library"},
      {"vips=v,logtostderr=1",
       "logtostderr is not a setting of the SBT library"},
      {"bad\x01name=1", "bad\x01name is not a setting of the SBT library"},
      {"sbt_self_cert=MIIB,xyz=abc",
       "at position 2 is not a setting of the SBT library"},
      {"vips", "The format of the parm vips is invalid"},
      {"(sbt_server_port=1)", kBracketedParmsText},
      {"cert_priv_key_encryption_key=short,sbt_server_port=0",
       "sbt_server_port=0 is out of range 1 to 65535"},
  };
  // Flags already set, as a program's command line sets them.
  gflags::FlagSaver saver;
  ASSERT_EQ(ParseSbtParms("sbt_num_rpc_retries=7,vips=before"), "");
  const std::vector<std::string> before = AllFlagStates();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.parms);
    EXPECT_EQ(CheckSbtParms(c.parms), c.expected);
    EXPECT_EQ(AllFlagStates(), before);
  }
  EXPECT_EQ(FLAGS_sbt_num_rpc_retries, 7);
  EXPECT_EQ(FLAGS_vips, "before");
}

// Every key of the parameter text that is no setting of the library gets
// one trace line naming it, so that a misspelled setting does not leave the
// default in force without a word: names gflags does not know (misspelled,
// or written in other case) as well as flags a host may not set. A name
// that may be part of a secret value (after a secret flag, whose value may
// hold ",") is told by its item's position instead. The settings around
// them still apply.
TEST(UtilsTest, EveryKeyThatIsNoSettingIsNamedOnceInTheTrace) {
  const struct {
    const char* parms;
    const char* named;  // as the trace line names it
  } kCases[] = {
      {"sbt_sever_port=39823", "sbt_sever_port"},
      {"vips=v,sbt_num_rpc_retrys=2", "sbt_num_rpc_retrys"},
      {"SBT_SERVER_PORT=39823,vips=v", "SBT_SERVER_PORT"},
      {"gflag-name=sbt_servr_port,gflag-value=1,vips=v", "sbt_servr_port"},
      {"gflag_name=vip,gflag_value=v", "vip"},
      {"vips=v,mount-path=h:/v", ""},  // "-" spells "_": a setting
      {"logtostderr=1,vips=v", "logtostderr"},
      {"bad\x01name=1,vips=v", "bad\\x01name"},
      {"vips=v,sbt_self_cert=MIIB,xyz=abc", "at position 3"},
      {"xyz=abc,gflag-name=sbt_cluster_cert,gflag-value=MIIB", "at position 1"},
  };
  TraceFileForTest trace;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.parms);
    gflags::FlagSaver saver;
    const size_t before = trace.Contents().size();
    EXPECT_EQ(ParseSbtParms(c.parms), "");
    const std::string traced = trace.Contents().substr(before);
    const std::string line = std::string(" Ignoring gflag ") + c.named +
                             ": not a setting of the SBT library\n";
    if (*c.named == '\0') {
      EXPECT_EQ(traced.find("Ignoring gflag"), std::string::npos) << traced;
    } else {
      EXPECT_EQ(std::count(traced.begin(), traced.end(), '\n'), 1) << traced;
      EXPECT_THAT(traced, testing::EndsWith(line));
      EXPECT_EQ(traced.find("MIIB"), std::string::npos) << traced;
    }
    if (std::string(c.parms).find("vips=v") != std::string::npos) {
      EXPECT_EQ(FLAGS_vips, "v");
    }
  }
}

// The parameter text as trace lines and error texts show it: from the value
// of the first entry that sets a secret flag on, everything is hidden. The
// entries are read as the parser reads them: blank and space-only items
// between a pair's two items are dropped, keys match in any case, "-" and
// "_" spell the same flag.
TEST(UtilsTest, RedactSbtParms) {
  struct Case {
    const char* parms;
    const char* shown;
  };
  const Case kCases[] = {
      {"", ""},
      {"vips=1.2.3.4:5.6.7.8, mount_path=h:/v",
       "vips=1.2.3.4:5.6.7.8, mount_path=h:/v"},
      // A comma inside the value would otherwise show its tail as further
      // items.
      {"vips=1.2.3.4,sbt_self_cert=MIIB,xyz==,mount_path=h:/v",
       "vips=1.2.3.4,sbt_self_cert=<redacted>"},
      {" sbt_cluster_cert = abc", " sbt_cluster_cert =<redacted>"},
      {"sbt-self-cert-priv-key-encrypted=abc",
       "sbt-self-cert-priv-key-encrypted=<redacted>"},
      {"cert-priv-key-encryption-key=KEY", "cert-priv-key-encryption-key=<redacted>"},
      // A secret's name in any case: gflags does not apply it, but the
      // value is the secret all the same.
      {"CERT_PRIV_KEY_ENCRYPTION_KEY=KEY,vips=1",
       "CERT_PRIV_KEY_ENCRYPTION_KEY=<redacted>"},
      {"vips=1,Sbt-Self-Cert=MIIB", "vips=1,Sbt-Self-Cert=<redacted>"},
      {"gflag-name=SBT_CLUSTER_CERT,gflag-value=CERT",
       "gflag-name=SBT_CLUSTER_CERT,gflag-value=<redacted>"},
      {"gflag-name=sbt_self_cert,gflag-value=MIIB==,vips=1",
       "gflag-name=sbt_self_cert,gflag-value=<redacted>"},
      {"GFLAG_NAME=cert_priv_key_encryption_key, gflag_value=KEY",
       "GFLAG_NAME=cert_priv_key_encryption_key, gflag_value=<redacted>"},
      // Blank and space-only items between the pair's items.
      {"gflag-name=cert_priv_key_encryption_key,,gflag-value=KEY",
       "gflag-name=cert_priv_key_encryption_key,,gflag-value=<redacted>"},
      {"gflag_name=cert-priv-key-encryption-key, ,\t, gflag_value = KEY,x=1",
       "gflag_name=cert-priv-key-encryption-key, ,\t, gflag_value =<redacted>"},
      {"Gflag-Name=sbt-cluster-cert ,  ,,GFLAG-VALUE=CERT",
       "Gflag-Name=sbt-cluster-cert ,  ,,GFLAG-VALUE=<redacted>"},
      {",, gflag-name=sbt_self_cert,,,gflag-value=MIIB,",
       ",, gflag-name=sbt_self_cert,,,gflag-value=<redacted>"},
      // The parser refuses these; what follows the secret's name is hidden
      // all the same.
      {"gflag-name=sbt_self_cert,,MIIB==", "gflag-name=sbt_self_cert,,<redacted>"},
      {"gflag-name=sbt_self_cert, ,gflag_value=MIIB",
       "gflag-name=sbt_self_cert, ,<redacted>"},
      {"gflag-name=sbt_self_cert,MIIB==", "gflag-name=sbt_self_cert,<redacted>"},
      {"bogus,,sbt_self_cert=MIIB", "<redacted>,,sbt_self_cert=<redacted>"},
      {"gflag-name=vips,vips=1,sbt_self_cert=MIIB",
       "gflag-name=vips,vips=1,sbt_self_cert=<redacted>"},
      {"gflag-name=vips,sbt_self_cert=MIIB",
       "gflag-name=vips,sbt_self_cert=<redacted>"},
      {"gflag_name=vips,gflag-name=sbt_self_cert,gflag-value=MIIB",
       "gflag_name=vips,gflag-name=sbt_self_cert,gflag-value=<redacted>"},
      // Not secret: the pair's name item, a pair of another flag, a name
      // without a value.
      {"gflag-name=sbt_num_rpc_retries,gflag-value=3",
       "gflag-name=sbt_num_rpc_retries,gflag-value=3"},
      {"gflag-name=sbt_num_rpc_retries,,gflag-value=3",
       "gflag-name=sbt_num_rpc_retries,,gflag-value=3"},
      {"gflag-name=sbt_self_cert", "gflag-name=sbt_self_cert"},
      {"sbt_self_cert", "sbt_self_cert"},
      {"sbt_self_certx=1,gflag-name=vips,gflag-value=sbt_self_cert",
       "sbt_self_certx=<redacted>,gflag-name=vips,gflag-value=sbt_self_cert"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RedactSbtParms(c.parms), c.shown) << c.parms;
  }
}

// Only the values of settings the host may set that hold no secret show:
// a name that is no setting may be a misspelled secret's, so its value is
// hidden whatever the name, the spelling, the case or the order of a
// pair's items. Names show, so the trace still tells what was asked for.
TEST(UtilsTest, RedactSbtParmsShowsOnlyValuesOfSettings) {
  LinkEveryLayersFlags();
  struct Case {
    std::string parms;
    std::string shown;
  };
  const Case kCases[] = {
      // Settings, in either spelling and with blanks around them, show.
      {" vips = 1.2.3.4 ,mount-path=h:/v,gflag_name=data_view,gflag_value=dv",
       " vips = 1.2.3.4 ,mount-path=h:/v,gflag_name=data_view,gflag_value=dv"},
      // A misspelled secret, an unknown name, a name in other case, a name
      // with blanks or a NUL inside, a flag the host may not set.
      {"cert_priv_key_encryption_kee=KEY,vips=v",
       "cert_priv_key_encryption_kee=<redacted>,vips=v"},
      {"vips=v, no_such_setting = KEY ,mount_path=h:/v",
       "vips=v, no_such_setting =<redacted> ,mount_path=h:/v"},
      {"VIPS=KEY,Mount_Path=KEY", "VIPS=<redacted>,Mount_Path=<redacted>"},
      {"vi ps=KEY", "vi ps=<redacted>"},
      {std::string("vips\0x=KEY,vips=v", 17),
       std::string("vips\0x=<redacted>,vips=v", 24)},
      {"logtostderr=KEY", "logtostderr=<redacted>"},
      {"= KEY,vips=v", "=<redacted>,vips=v"},
      // A blank value hides nothing.
      {"no_such_setting=,vips=v", "no_such_setting=,vips=v"},
      // The value before the name, in both spellings and any case.
      {"gflag-value=KEY,gflag-name=cert_priv_key_encryption_key",
       "gflag-value=<redacted>,gflag-name=cert_priv_key_encryption_key"},
      {"GFLAG_VALUE=KEY, gflag_name=cert_priv_key_encryption_key",
       "GFLAG_VALUE=<redacted>, gflag_name=cert_priv_key_encryption_key"},
      {"gflag_value=KEY,vips=v", "gflag_value=<redacted>,vips=v"},
      // A pair of a name that is no setting, in both spellings.
      {"gflag-name=cert_priv_key_encryption_kee,gflag-value=KEY,vips=v",
       "gflag-name=cert_priv_key_encryption_kee,gflag-value=<redacted>,"
       "vips=v"},
      {"Gflag_Name=no_such_setting,,gflag_VALUE=KEY",
       "Gflag_Name=no_such_setting,,gflag_VALUE=<redacted>"},
      // A pair's name item followed by something else: hidden whole after
      // a name that is no setting (it may be the bare value), read on its
      // own after a setting's name.
      {"gflag-name=no_such_setting,KEY==,vips=v",
       "gflag-name=no_such_setting,<redacted>,vips=v"},
      {"gflag-name=no_such_setting,gflag_value=KEY",
       "gflag-name=no_such_setting,<redacted>"},
      {"gflag-name=no_such_setting,vips=v,gflag_name=data_view,gflag_value=d",
       "gflag-name=no_such_setting,vips=v,gflag_name=data_view,gflag_value=d"},
      {"gflag-name=data_view,gflag_value=KEY",
       "gflag-name=data_view,gflag_value=<redacted>"},
      // Items without "=": a flag's name or a pair's key shows, any other
      // word may be a value that lost its name.
      {"vips=v,KEY", "vips=v,<redacted>"},
      {"KEY, vips ,gflag-VALUE,logtostderr",
       "<redacted>, vips ,gflag-VALUE,logtostderr"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RedactSbtParms(c.parms), c.shown) << c.parms;
  }
}

// Whatever the parser applies to a secret flag, redaction hides: the
// secret's value never shows in the shown text.
TEST(UtilsTest, RedactionHidesEverySecretTheParserApplies) {
  const char* const kParms[] = {
      "gflag-name=cert_priv_key_encryption_key,,gflag-value=SECRETKEY",
      "gflag_name=cert-priv-key-encryption-key, , gflag_value=SECRETKEY",
      "GFLAG-NAME=sbt_cluster_cert,\t,Gflag-Value=SECRETKEY,vips=v",
      " , sbt-self-cert = SECRETKEY , vips=v",
  };
  for (const char* parms : kParms) {
    SCOPED_TRACE(parms);
    gflags::FlagSaver saver;
    ASSERT_EQ(ParseSbtParms(parms), "");
    bool applied = false;
    for (const char* name : {"cert_priv_key_encryption_key", "sbt_cluster_cert",
                             "sbt_self_cert"}) {
      applied |= FlagValue(name) == "SECRETKEY";
    }
    EXPECT_TRUE(applied);
    EXPECT_EQ(RedactSbtParms(parms).find("SECRETKEY"), std::string::npos)
        << RedactSbtParms(parms);
  }
}

TEST(UtilsTest, ResetRestoresEveryDefault) {
  gflags::FlagSaver saver;
  ASSERT_EQ(ParseSbtParms("vips=a,mount_path=/m,log_level=3,sbt_use_grpc=no,"
                          "sbt_config_file=/x"),
            "");
  // The host program's own flag, set by the host.
  ASSERT_FALSE(
      gflags::SetCommandLineOption("sbt_utils_test_uint64", "7").empty());
  FLAGS_sbt_trace_file_fd = 5;  // Written directly, as session code does.
  FLAGS_minloglevel = 3;        // Raised by the library's first sbtinit.
  ResetGflagsToDefault();

  EXPECT_EQ(FLAGS_sbt_trace_file_fd, -1);
  EXPECT_EQ(FLAGS_log_level, 1);
  EXPECT_EQ(FLAGS_minloglevel, 0);
  EXPECT_EQ(FLAGS_sbt_config_file, "/opt/talvenor_sbt/config/sbt_config.cfg");
  std::vector<gflags::CommandLineFlagInfo> flags;
  gflags::GetAllFlags(&flags);
  for (const gflags::CommandLineFlagInfo& info : flags) {
    EXPECT_EQ(info.current_value, info.default_value) << info.name;
  }
}

TEST(UtilsTest, ConcurrentSessionsApplyWholeParameterStrings) {
  // Writers set two flags per string; a reader holding the write lock must
  // always see both from the same string (or both reset).
  gflags::FlagSaver saver;
  constexpr int kWriters = 4;
  constexpr int kRounds = 300;
  std::atomic<int> running{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([w, &running] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string tag = StringPrintf("%d_%d", w, i);
        EXPECT_EQ(ParseSbtParms("data_view=dv" + tag + ",mount_path=/m" + tag),
                  "");
        if (i % 50 == 0) ResetGflagsToDefault();
      }
      running.fetch_sub(1);
    });
  }
  int checks = 0;
  while (running.load() > 0 || checks == 0) {
    std::lock_guard<std::mutex> lock(GflagsWriteMutex());
    const std::string data_view = FLAGS_data_view;
    const std::string mount_path = FLAGS_mount_path;
    if (data_view.empty()) {
      EXPECT_EQ(mount_path, "");
    } else {
      EXPECT_EQ("/m" + data_view.substr(2), mount_path);
    }
    ++checks;
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
