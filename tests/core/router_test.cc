/*
 * Runs tables of cases through matchRoute, which also yields the id held in the path, and through
 * cleanPath, which normalises a path.
 */
#include "core/router.h"

#include <string>

#include "gtest/gtest.h"

namespace lw {
namespace {

TEST(RoutePattern, Matching) {
  const RoutePattern exact{"GET", RouteMatch::kExact, "/queue", ""};
  const RoutePattern prefix{"GET", RouteMatch::kPrefix, "/queue/", ""};
  // In "/queue/retry" one slash serves both prefix and suffix; it still matches, with "retry" as
  // the id.
  const RoutePattern suffix{"POST", RouteMatch::kPrefixSuffix, "/queue/", "/retry"};
  struct Case {
    const RoutePattern* pattern;
    std::string method, path;
    bool want;
    std::string id;
  } cases[] = {
      {&exact, "GET", "/queue", true, "unset"},
      {&exact, "GET", "/queue/", false, "unset"},
      {&exact, "POST", "/queue", false, "unset"},
      {&prefix, "GET", "/queue/a/b", true, "a/b"},
      {&prefix, "GET", "/queue/", true, ""},
      {&prefix, "GET", "/queue", false, "unset"},
      {&suffix, "POST", "/queue/a/retry", true, "a"},
      {&suffix, "POST", "/queue/retry", true, "retry"},
      {&suffix, "POST", "/queue/a", false, "unset"},
  };
  for (const Case& c : cases) {
    // The marker shows that a failed match, or an exact one, leaves the id untouched.
    std::string id = "unset";
    EXPECT_EQ(matchRoute(*c.pattern, c.method, c.path, &id), c.want) << c.method << " " << c.path;
    EXPECT_EQ(id, c.id) << c.method << " " << c.path;
  }
}

TEST(CleanPath, GoRules) {
  // A trailing slash survives, ".." cannot climb above the root, and an empty path becomes "/".
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},           {"", "/"},          {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"},  {"/../x", "/x"},
      {"/a/b/..", "/a"},   {"/queue/", "/queue/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace lw
