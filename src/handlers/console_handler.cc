/*
 * Answers console requests from the table that consoleAssets() returns; no file is opened.
 * serveConsole sets the security headers first, so the 405, 404 and 304 answers carry them as well
 * as the 200. It then maps the path to an asset name, looks it up, and compares the client's ETag
 * before copying any bytes.
 */
#include "handlers/console_handler.h"

#include "console/console_assets.h"

namespace lw {
namespace {

std::string_view contentType(std::string_view name) {
  struct Type {
    std::string_view suffix, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  };
  for (const Type& t : kTypes) {
    // The match is case-sensitive, so "app.JS" would go out as application/octet-stream.
    if (name.ends_with(t.suffix)) return t.type;
  }
  return "application/octet-stream";
}

const ConsoleAsset* findAsset(std::string_view name) {
  for (const ConsoleAsset& asset : consoleAssets()) {
    // The pointer outlives this loop, so the table has to stay in place while the caller uses it.
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

// Whether an If-None-Match header names `etag` (or is "*").
bool matchesETag(std::string_view header, std::string_view etag) {
  // Each pass cuts one tag off the front. For the header W/"a", "b" and the etag "b", the first
  // pass compares "a" and leaves the rest; the second trims the space and matches. An empty header
  // matches nothing.
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view tag = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    // If-None-Match uses weak comparison, so the weak mark is ignored.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

void setSecurityHeaders(HttpResponse& w) {
  w.setHeader("Content-Security-Policy", kConsoleContentSecurityPolicy);
  w.setHeader("X-Frame-Options", "DENY");
  w.setHeader("Referrer-Policy", "no-referrer");
  w.setHeader("Cross-Origin-Opener-Policy", "same-origin");
  w.setHeader("Cross-Origin-Resource-Policy", "same-origin");
  w.setHeader("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
}

void plain(HttpResponse& w, int status, std::string_view text) {
  w.status = status;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  // Keeps an error from being cached, such as a 404 for a file that a later release adds.
  w.setHeader("Cache-Control", "no-store");
  w.body = std::string(text) + "\n";
}

}  // namespace

void serveConsole(const HttpRequest& r, HttpResponse& w) {
  setSecurityHeaders(w);
  if (r.method != "GET" && r.method != "HEAD") {
    w.setHeader("Allow", "GET, HEAD");
    return plain(w, 405, "405 method not allowed");
  }
  std::string_view name = r.path;
  // "/console/app.js" becomes "app.js"; "/console/" becomes empty and then index.html.
  if (name.starts_with(kConsolePrefix)) name.remove_prefix(kConsolePrefix.size());
  if (name.empty()) name = "index.html";
  const ConsoleAsset* asset = findAsset(name);
  if (asset == nullptr) return plain(w, 404, "404 page not found");

  // Files keep their names across releases, so every use revalidates; the
  // ETag makes that a 304 until the binary changes. The page itself is never
  // stored at all: a shared or disk cache keeps no copy of what an operator
  // opened.
  std::string etag = "\"" + std::string(asset->sha256.substr(0, 32)) + "\"";
  // The quotes are part of the value, because matchesETag compares tags with theirs on. Both
  // headers are set before the comparison so that a 304 carries them too.
  w.setHeader("ETag", etag);
  // name is already index.html for a bare "/console/", so that address gets no-store as well.
  w.setHeader("Cache-Control", name.ends_with(".html") ? "no-store" : "no-cache");
  if (matchesETag(r.header("If-None-Match"), etag)) {
    w.status = 304;
    return;
  }
  w.status = 200;
  w.setHeader("Content-Type", contentType(name));
  w.body = std::string(asset->bytes);
}

}  // namespace lw
