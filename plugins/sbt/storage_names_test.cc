#include "plugins/sbt/storage_names.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "plugins/sbt/sbt_trace_log.h"

namespace talvenor {
namespace plugins {
namespace sbt {
namespace {

using ::testing::HasSubstr;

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
    SCOPED_TRACE("name: " + EscapeControlCharacters(c.name));
    const Error path = ValidatePathInView(c.name, "piece name");
    const Error component = ValidateNameComponent(c.name, "database name");
    EXPECT_EQ(path.Ok(), c.path_ok) << path.ToString();
    EXPECT_EQ(component.Ok(), c.component_ok) << component.ToString();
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
  EXPECT_EQ(error.error_msg(),
            "Invalid piece name \"x\ny\rz\\\": the name holds a control "
            "character");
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
