/*
 * Looks up and sets headers by name without regard to case, splits request targets, and checks
 * host and header text against fixed character rules. Headers sit in plain lists, so a lookup is a
 * linear scan and the first match wins. setHeader relies on the name check and the value cleaning
 * further down, while the host check first cuts off a port and then picks the DNS or the bracketed
 * IPv6 rules.
 */
#include "core/http.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "core/text.h"

namespace lw {

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (absl::EqualsIgnoreCase(key, absl::string_view(name.data(), name.size()))) return value;
  }
  return {};
}

bool splitRequestTarget(std::string_view target, std::string* path, std::string* rawQuery) {
  std::string_view rawPath = target;
  rawQuery->clear();
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path. "/a%2Fb?x=1"
  // leaves "x=1" in rawQuery and hands "/a%2Fb" to the decoder.
  if (size_t q = rawPath.find('?'); q != std::string_view::npos) {
    *rawQuery = std::string(rawPath.substr(q + 1));
    rawPath = rawPath.substr(0, q);
  }
  return decodeRequestPath(rawPath, path);
}

// Tells a header sent with an empty value from one not sent, which header() cannot.
bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (absl::EqualsIgnoreCase(key, absl::string_view(name.data(), name.size()))) return true;
  }
  return false;
}

void HttpResponse::setHeader(std::string_view name, std::string_view value) {
  if (!validHeaderName(name)) return;
  for (auto& [key, v] : headers) {
    if (absl::EqualsIgnoreCase(key, absl::string_view(name.data(), name.size()))) {
      v = headerValueSafe(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), headerValueSafe(value));
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (absl::EqualsIgnoreCase(key, absl::string_view(name.data(), name.size()))) return value;
  }
  return {};
}

namespace {

bool validPort(std::string_view port) {
  // Five digits at most keep the sum below 100000, so the int cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// A fully qualified name may end in one dot ("example.com.").
bool validDnsName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (++label > 63) return false;
  }
  // "a.." loses one dot above and ends here with an empty label, so it is refused.
  return label > 0;
}

// "[...]" holding hex digits, colons and (for an embedded IPv4 address)
// dots, with at least two colons.
bool validIpv6Literal(std::string_view literal) {
  // The shortest literal is "[::]"; the longest is 45 characters of address plus two brackets.
  if (literal.size() < 4 || literal.size() > 47 || literal.front() != '[' ||
      literal.back() != ']') {
    return false;
  }
  int colons = 0;
  for (char c : literal.substr(1, literal.size() - 2)) {
    if (c == ':') {
      ++colons;
    } else if (!absl::ascii_isxdigit(static_cast<unsigned char>(c)) && c != '.') {
      return false;
    }
  }
  return colons >= 2;
}

}  // namespace

bool validHostPort(std::string_view host) {
  std::string_view name = host;
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  // A colon starts a port only after the last bracket. In "[::1]:80" the bracket is at 4 and the
  // colon at 5, so the port is "80"; in "[::1]" the last colon is at 2, inside the address.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    if (!validPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (!name.empty() && name.front() == '[') return validIpv6Literal(name);
  return validDnsName(name);
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool token = absl::ascii_isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

std::string headerValueSafe(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace lw
