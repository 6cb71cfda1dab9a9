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
  if (size_t q = rawPath.find('?'); q != std::string_view::npos) {
    *rawQuery = std::string(rawPath.substr(q + 1));
    rawPath = rawPath.substr(0, q);
  }
  return decodeRequestPath(rawPath, path);
}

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
