/*
 * Matches methods and paths against route patterns, normalizes paths and fills in the 301, 400 and
 * 404 answers. Matching compares text as it stands, so "/a//b" meets a route for "/a/b" only after
 * cleanPath. No state is kept between calls.
 */
#include "core/router.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "core/text.h"

namespace lw {

bool matchRoute(const RoutePattern& route, std::string_view method, std::string_view path,
                std::string* id) {
  if (method != route.method) return false;
  switch (route.match) {
    case RouteMatch::kExact:
      // An exact match leaves `id` untouched, as does every failed match.
      return path == route.path;
    case RouteMatch::kPrefix:
      // The identifier is all that follows the prefix, so it may be empty or contain slashes.
      if (!path.starts_with(route.path)) return false;
      *id = std::string(path.substr(route.path.size()));
      return true;
    case RouteMatch::kPrefixSuffix: {
      // Prefix and suffix may overlap: "/queue/retry" matches with the
      // identifier "retry".
      if (!path.starts_with(route.path) || !path.ends_with(route.suffix)) return false;
      std::string_view rest = path.substr(route.path.size());
      // With prefix "/queue/" and suffix "/retry", "/queue/7/retry" leaves "7/retry" here and
      // yields "7".
      if (rest.ends_with(route.suffix)) rest.remove_suffix(route.suffix.size());
      *id = std::string(rest);
      return true;
    }
  }
  return false;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the root:
      // "/a/../../b/" becomes "/b/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) out = "/";
  // Judged on the input's last character, so "/a/b/.." gives "/a" without a slash.
  bool trailing = p.back() == '/';
  if (trailing && out != "/") out.push_back('/');
  return out;
}

void plainNotFound(HttpResponse& w) {
  w.status = 404;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.body = "404 page not found\n";
}

void plainBadRequest(HttpResponse& w) {
  w.status = 400;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.body = "400 Bad Request\n";
}

std::string redirectLocation(std::string_view path, std::string_view rawQuery) {
  std::string location = pathEscape(path);
  if (!rawQuery.empty()) absl::StrAppend(&location, "?", escapeRawQuery(rawQuery));
  return location;
}

void redirect(const HttpRequest& r, HttpResponse& w, const std::string& path) {
  std::string location = redirectLocation(path, r.rawQuery);
  w.status = 301;
  w.setHeader("Location", location);
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  // HEAD gets the body as well: the server clears it before sending but keeps the length a GET
  // would report.
  if (r.method == "GET" || r.method == "HEAD") {
    w.body = absl::StrCat("<a href=\"", htmlEscape(location), "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace lw
