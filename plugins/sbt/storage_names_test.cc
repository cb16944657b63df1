/*
 * Table-driven tests of the name checks. Each case gives a name and whether it should pass, and
 * refused cases also give a fragment of the expected text. The path and component checks run on
 * the same names, which shows where they differ: only the "/" rule. Finished names test the
 * claims-folder, temporary-form and length rules on top of the path rules. Mount paths test the
 * host:/path form, including the empty components it tolerates.
 */
#include "plugins/sbt/storage_names.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/sbt_trace_log.h"
#include "plugins/sbt/temp_file_names.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using ::testing::HasSubstr;

// One case for both checks; reason must appear in each refusal text, whichever function refuses.
struct NameCase {
  std::string name;
  bool path_ok;       // ValidatePathInView accepts it
  bool component_ok;  // ValidateNameComponent accepts it
  std::string reason; // part of the refusal text, when refused
};

TEST(StorageNamesTest, PathsAndComponents) {
  const NameCase cases[] = {
      {"piece1", true, true, ""},
      {"df_123.bkp", true, true, ""},
      {"...", true, true, ""},
      {"a..b", true, true, ""},
      {".hidden", true, true, ""},
      {"a/b/piece", true, false, "single component"},
      {"", false, false, "empty"},
      {".", false, false, "\".\" is not allowed"},
      {"..", false, false, "\"..\" is not allowed"},
      {"a/../b", false, false, "\"..\" is not allowed"},
      {"a/./b", false, false, "\".\" is not allowed"},
      {"../etc", false, false, "\"..\" is not allowed"},
      {"a/..", false, false, "\"..\" is not allowed"},
      {"/abs", false, false, "leading"},
      {"a//b", false, false, "empty path component"},
      {"a/", false, false, "empty path component"},
      {std::string("a\0b", 3), false, false, "control character"},
      {"a\nb", false, false, "control character"},
      {"tab\there", false, false, "control character"},
      {"del\x7f", false, false, "control character"},
  };
  for (const NameCase& c : cases) {
    // The name is escaped in the trace because cases hold NUL, newline and tab bytes.
    SCOPED_TRACE("name: " + EscapeControlCharacters(c.name));
    const Error path = ValidatePathInView(c.name, "piece name");
    const Error component = ValidateNameComponent(c.name, "database name");
    EXPECT_EQ(path.Ok(), c.path_ok) << path.ToString();
    EXPECT_EQ(component.Ok(), c.component_ok) << component.ToString();
    // The texts are checked only on refusal; the reason of an accepted case is unused.
    if (!c.path_ok) {
      EXPECT_EQ(path.type(), ErrorProto::kInvalid);
      EXPECT_THAT(path.error_msg(), HasSubstr("Invalid piece name"));
      EXPECT_THAT(path.error_msg(), HasSubstr(c.reason));
    }
    if (!c.component_ok) {
      EXPECT_EQ(component.type(), ErrorProto::kInvalid);
      EXPECT_THAT(component.error_msg(), HasSubstr("Invalid database name"));
      EXPECT_THAT(component.error_msg(), HasSubstr(c.reason));
    }
  }
}

// The refusal quotes the name as it was given: the trace line or the
// host's text that shows it escapes it there, once.
TEST(StorageNamesTest, RefusalTextQuotesTheNameAsGiven) {
  const Error error = ValidatePathInView("x\ny\rz\\", "piece name");
  ASSERT_FALSE(error.Ok());
  // The expected text holds a raw newline, carriage return and backslash, so any escaping inside
  // the check would fail this comparison.
  EXPECT_EQ(error.error_msg(),
            "Invalid piece name \"x\ny\rz\\\": the name holds a control "
            "character");
}

// What a finished file may be named: none of the library's working files
// (temporary files, claims, takeover markers, all of the temporary form),
// nothing in or named as the folder of claims, and no last component too
// long for its temporary and claim names; everything else a path in a view
// may be.
TEST(StorageNamesTest, FinishedNames) {
  // A name of 234 bytes is the longest accepted; one more 'n' gives the 235 quoted in the refusal.
  const std::string longest(kMaxFinishedNameBytes, 'n');
  // "piece.12.tmp" and "piece.   1.tmp" pass while two 16-character middle parts are refused:
  // these cases fix what IsTempFileName counts as the temporary form.
  const struct {
    std::string path;
    std::string reason;  // part of the refusal text; empty: accepted
  } cases[] = {
      {"piece", ""},
      {"c-1234567890-20240101-00", ""},
      {"dir/name", ""},
      {"a/b/piece.bkp", ""},
      {".sbt_claimsx", ""},
      {"x.sbt_claims", ""},
      {"piece.12.tmp", ""},
      {longest, ""},
      {"dir/" + longest, ""},
      {GetTempFileName("piece"), "the form of a temporary file name"},
      {"dir/" + GetTempFileName("piece"), "the form of a temporary file name"},
      {GetClaimFileName("piece"), "the form of a temporary file name"},
      {"piece.8765432109876543.tmp", "the form of a temporary file name"},
      {"piece." + std::string(15, ' ') + "1.tmp",
       "the form of a temporary file name"},
      {"piece.   1.tmp", ""},
      {".sbt_claims", "lies in the folder of claims"},
      {".sbt_claims/piece", "lies in the folder of claims"},
      {".sbt_claims/" + GetClaimFileName("piece"),
       "lies in the folder of claims"},
      {"dir/.sbt_claims/piece", "lies in the folder of claims"},
      {"dir/.sbt_claims", "lies in the folder of claims"},
      {longest + "n", "File name of 235 bytes is too long"},
      {"dir/" + longest + "n", "File name of 235 bytes is too long"},
      {"", "Invalid file name"},
      {"/piece", "Invalid file name"},
      {"dir/../piece", "Invalid file name"},
      {"pi\nece", "control character"},
  };
  // An empty reason means acceptance; otherwise the kind and a fragment are checked, since texts
  // from different rules differ in prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE("path: " + EscapeControlCharacters(c.path));
    const Error error = ValidateFinishedName(c.path, "file name");
    if (c.reason.empty()) {
      EXPECT_TRUE(error.Ok()) << error.ToString();
    } else {
      EXPECT_EQ(error.type(), ErrorProto::kInvalid) << error.ToString();
      EXPECT_THAT(error.error_msg(), HasSubstr(c.reason));
    }
  }
}

TEST(StorageNamesTest, MountPaths) {
  const struct {
    std::string mount_path;
    bool ok;
  } cases[] = {
      {"host:/view", true},
      {"10.2.3.4:/view/dir1/dir2", true},
      {"host:/view/", true},
      {"host://view//dir", true},
      {"host:/", true},
      {"host:/view/../other", false},
      {"host:/view/./dir", false},
      {"host:/..", false},
      {"host:view", false},
      {"host:", false},
      {":/view", false},
      {"/view", false},
      {"host:/view:extra", false},
      {"host:/vi\new", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount_path);
    const Error error = ValidateMountPath(c.mount_path);
    EXPECT_EQ(error.Ok(), c.ok) << error.ToString();
    // Every mount refusal comes through Refuse, so all of them share the "Invalid mount path"
    // prefix.
    if (!c.ok) {
      EXPECT_EQ(error.type(), ErrorProto::kInvalid);
      EXPECT_THAT(error.error_msg(), HasSubstr("Invalid mount path"));
    }
  }
}

}  // namespace
}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor
