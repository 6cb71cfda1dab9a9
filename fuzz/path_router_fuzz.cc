// Request targets through path decoding, cleaning, routing and the
// redirect: a cleaned path is clean, and a redirect's Location or a header
// value we set never holds a byte that could end the header or break out of
// the redirect's markup.
#include "core/http.h"
#include "app/routes.h"
#include "core/router.h"
#include "core/text.h"
#include "fuzz/fuzz_support.h"

namespace {

// Takes an unsigned char so that bytes from 0x80 up compare as large values and are refused,
// whether or not plain char is signed.
bool safeInLocation(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '`';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> in = lw::fuzz::pieces(lw::fuzz::asText(data, size), 2);
  const std::string& target = in[0];
  const std::string& method = in[1];
  std::string_view rawPath = target;
  std::string_view rawQuery;
  // Only the first '?' separates: "/a?b?c" gives path "/a" and query "b?c". The query is taken
  // before rawPath is shortened, since the cut would lose it.
  if (size_t q = rawPath.find('?'); q != std::string_view::npos) {
    rawQuery = rawPath.substr(q + 1);
    rawPath = rawPath.substr(0, q);
  }

  std::string path;
  if (lw::decodeRequestPath(rawPath, &path)) {
    FUZZ_CHECK(!lw::hasControlChar(path));
    std::string back;
    FUZZ_CHECK(lw::pathUnescape(lw::pathEscape(path), &back) && back == path);
  } else {
    // A path that fails to decode goes on as raw bytes, so cleanPath also meets input that
    // decoding refuses.
    path = std::string(rawPath);
  }

  std::string clean = lw::cleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean[0] == '/');
  FUZZ_CHECK(lw::cleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  // A trailing "/.." has no slash after it, so the search for "/../" would miss it.
  FUZZ_CHECK(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));

  std::string location = lw::redirectLocation(clean, rawQuery);
  for (char c : location) FUZZ_CHECK(safeInLocation(static_cast<unsigned char>(c)));
  // A Location starting with "//" would be read as a host name, sending the client to another
  // site.
  FUZZ_CHECK(location[0] == '/' && !location.starts_with("//"));
  std::string locationPath;
  // Without a '?', find returns npos and substr takes the whole location.
  FUZZ_CHECK(lw::pathUnescape(location.substr(0, location.find('?')), &locationPath));
  FUZZ_CHECK(locationPath == clean);
  std::string html = lw::htmlEscape(location);
  FUZZ_CHECK(html.find_first_of("<>\"'") == std::string::npos);

  std::string id;
  int row = lw::matchInternalRoute(method, clean, &id);
  // A negative row means no route matched; any other value indexes internalRoutes().
  if (row >= 0) {
    const lw::InternalRoute& route = lw::internalRoutes()[row];
    FUZZ_CHECK(route.method == method);
    FUZZ_CHECK(id.size() <= clean.size());
  }

  lw::HttpResponse w;
  w.setHeader(method, target);
  for (const auto& [name, value] : w.headers) {
    FUZZ_CHECK(lw::validHeaderName(name));
    // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the
    // view would stop after "\r\n".
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  return 0;
}
