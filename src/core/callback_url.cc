/*
 * Accepts or refuses a callback URL by cutting it with string searches and looking its host up in
 * a list the caller passes in. checkCallbackUrl tests length and bytes first, then scheme,
 * authority and host, and the first test that fails gives the answer. hostOf brings the host to
 * the lower-case form used for the lookup and returns an empty string for a malformed one. No name
 * is resolved and no state is kept.
 */
#include "core/callback_url.h"

#include <algorithm>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace lw {
namespace {

absl::string_view av(std::string_view s) { return absl::string_view(s.data(), s.size()); }

Status refuse(std::string_view why) {
  return makeError(ErrorKind::kInvalidInput, absl::StrCat("callback_url ", av(why)));
}

// The host of an authority "host[:port]" or "[v6][:port]", in lower case;
// "" when it is not of that form.
std::string hostOf(std::string_view authority) {
  if (authority.empty()) return "";
  std::string_view host = authority;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    // The brackets stay, so "[v6]:8080" gives "[v6]" and a list entry matches only if its host has
    // them too.
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), absl::ascii_isdigit)) return "";
  }
  return absl::AsciiStrToLower(av(host));
}

}  // namespace

Status checkCallbackUrl(std::string_view url, const std::vector<AllowedCallbackHost>& allowed) {
  if (url.size() > kMaxCallbackUrlBytes) {
    return refuse(absl::StrCat("must be at most ", kMaxCallbackUrlBytes, " bytes"));
  }
  // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
  // blanks.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return refuse("must not contain blanks or control characters");
  }
  bool https = false;
  std::string_view rest;
  if (absl::StartsWithIgnoreCase(av(url), "https://")) {
    https = true;
    rest = url.substr(8);
  } else if (absl::StartsWithIgnoreCase(av(url), "http://")) {
    rest = url.substr(7);
  } else {
    return refuse("must be an https URL");
  }
  // With none of the three present, the whole rest is the authority. "Example.com:8443/hook" gives
  // "Example.com:8443", and hostOf then "example.com".
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return refuse("must not carry user information");
  }
  const std::string host = hostOf(authority);
  if (host.empty()) return refuse("has no valid host");
  for (const AllowedCallbackHost& entry : allowed) {
    // The first entry with this host decides; later ones for the same host are not looked at.
    if (entry.host != host) continue;
    if (https || entry.plainHttp) return absl::OkStatus();
    return refuse("must use https for this host (LARK_WIRE_CALLBACK_ALLOWED_HOSTS lists it without http://)");
  }
  return refuse("host is not on LARK_WIRE_CALLBACK_ALLOWED_HOSTS");
}

}  // namespace lw
