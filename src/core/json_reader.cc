// JSON decoding of request bodies. nlohmann's parser does the syntax; a SAX
// handler of our own builds the value so that numbers stay doubles, nesting is
// bounded, and the members of the top-level object keep their order,
// duplicates and number literals for the field checks of readJSON.
#include <algorithm>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/json.h"
#include "core/text.h"

namespace lw {
namespace {

constexpr size_t kMaxBody = 262144;
constexpr size_t kMaxDepth = 10000;

struct Member {
  std::string key;
  Json value;
  std::string number;  // the literal, when value is a number
};

class Builder {
 public:
  explicit Builder(bool collectMembers) : collect_(collectMembers) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(Json::number_integer_t v) {
    return put(Json(static_cast<double>(v)), absl::StrCat(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return put(Json(static_cast<double>(v)), absl::StrCat(v));
  }
  bool number_float(Json::number_float_t v, const std::string& text) {
    return put(Json(v), text);
  }
  bool string(std::string& s) { return put(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return put(Json()); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    errorPosition_ = position;
    errorToken_ = token;
    overflow_ = ex.id == 406;
    return false;
  }

  Json& root() { return root_; }
  std::vector<Member>& members() { return members_; }

  // The error that stopped the parse of `input`.
  Status error(std::string_view input) const;

 private:
  struct Frame {
    Json value;
    std::string key;
  };

  bool put(Json v, std::string number = {}) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.value.is_object()) {
      f.value.push_back(std::move(v));
    } else if (collect_ && stack_.size() == 1) {
      members_.push_back({std::move(f.key), std::move(v), std::move(number)});
    } else {
      f.value[f.key] = std::move(v);  // a repeated key keeps the last value
    }
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back({std::move(container), {}});
    return true;
  }

  bool close() {
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  const bool collect_;
  std::vector<Frame> stack_;
  Json root_;
  std::vector<Member> members_;
  bool tooDeep_ = false;
  bool overflow_ = false;
  size_t errorPosition_ = 0;
  std::string errorToken_;
};

// The character that ends input[0, end), quoted like Go's scanner does.
std::string quoteChar(std::string_view input, size_t end) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 &&
         (static_cast<unsigned char>(input[start]) & 0xC0) == 0x80) {
    start--;
  }
  char32_t r;
  std::string_view c = input.substr(start, decodeRune(input.substr(start), &r));
  if (c == "'") return "'\\''";
  if (c == "\\") return "'\\\\'";
  if (c == "\n") return "'\\n'";
  if (c == "\r") return "'\\r'";
  if (c == "\t") return "'\\t'";
  if (c.size() == 1 && (c[0] < 0x20 || c[0] == 0x7F)) {
    return absl::StrFormat("'\\x%02x'", static_cast<int>(c[0]));
  }
  return "'" + std::string(c) + "'";
}

Status Builder::error(std::string_view input) const {
  if (tooDeep_) return absl::InvalidArgumentError("json: exceeded max depth");
  if (overflow_) {
    return absl::InvalidArgumentError(
        absl::StrCat("json: number ", errorToken_, " is out of range"));
  }
  // The lexer counts a read of the end of input as one more character.
  if (errorPosition_ > input.size() || errorPosition_ == 0) {
    return absl::InvalidArgumentError("unexpected EOF");
  }
  return absl::InvalidArgumentError(
      absl::StrCat("invalid character ", quoteChar(input, errorPosition_),
                   " at offset ", errorPosition_));
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape at the start of `s`, or -1.
int escapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u' ||
      !std::all_of(s.begin() + 2, s.begin() + 6, isHex)) {
    return -1;
  }
  return std::stoi(std::string(s.substr(2, 4)), nullptr, 16);
}

// Rewrites what nlohmann refuses but Go's decoder accepts inside strings:
// each invalid UTF-8 byte becomes U+FFFD, and each unpaired surrogate escape
// becomes "\ufffd". Valid text passes unchanged.
std::string sanitize(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      char32_t r;
      int n = decodeRune(in.substr(i), &r);
      if (r == 0xFFFD && n == 1) {
        appendRune(&out, r);
      } else {
        out.append(in.substr(i, n));
      }
      i += n;
      continue;
    }
    if (!inString || c != '\\') {
      if (c == '"') inString = !inString;
      out.push_back(c);
      i++;
      continue;
    }
    int unit = escapedUnit(in.substr(i));
    if (unit < 0xD800 || unit > 0xDFFF) {  // not a \u escape or not surrogate
      size_t n = std::min<size_t>(unit < 0 ? 2 : 6, in.size() - i);
      out.append(in.substr(i, n));
      i += n;
      continue;
    }
    int next = escapedUnit(in.substr(i + 6));
    if (unit < 0xDC00 && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(in.substr(i, 12));
      i += 12;
    } else {
      out.append("\\ufffd");
      i += 6;
    }
  }
  return out;
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Parses the first value of `text` (the whole text when `whole`).
Status decode(std::string_view text, bool whole, Builder* b) {
  if (std::all_of(text.begin(), text.end(), isJsonSpace)) {
    return absl::InvalidArgumentError(whole ? "unexpected EOF" : "EOF");
  }
  std::string input = sanitize(text);
  // nlohmann skips a byte order mark; JSON text may not start with one.
  if (input.starts_with("\xEF\xBB\xBF")) {
    return absl::InvalidArgumentError("invalid character 'ï' at offset 1");
  }
  try {
    if (!Json::sax_parse(input, b, Json::input_format_t::json, whole)) {
      return b->error(input);
    }
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("json: ", e.what()));
  }
  return absl::OkStatus();
}

const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

const char* typeName(JsonType t) {
  switch (t) {
    case JsonType::kString: return "string";
    case JsonType::kInt: return "int";
    case JsonType::kBool: return "bool";
    case JsonType::kObject: return "object";
    case JsonType::kAny: return "any";
  }
  return "";
}

// Go's %q, enough for keys in error texts.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if ((c >= 0 && c < 0x20) || c == 0x7F) {
      out.append(absl::StrFormat("\\x%02x", static_cast<int>(c)));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Keys match names exactly first, then under Go's case folding.
const JsonField* findField(std::initializer_list<JsonField> fields,
                           std::string_view key) {
  for (const JsonField& f : fields) {
    if (f.name == key) return &f;
  }
  std::string folded = toUpper(toLower(key));
  for (const JsonField& f : fields) {
    if (toUpper(toLower(f.name)) == folded) return &f;
  }
  return nullptr;
}

Status typeError(const Member& m, const JsonField& f, bool withLiteral) {
  return absl::InvalidArgumentError(absl::StrCat(
      "json: cannot unmarshal ", kindName(m.value),
      withLiteral ? absl::StrCat(" ", m.number) : "", " into field ",
      quote(f.name), " of type ", typeName(f.type)));
}

// Stores m under f's name; a null keeps a scalar field as it was and clears
// an object or any field, as Go's decoder does.
Status assign(const JsonField& f, Member& m, Json* out) {
  std::string name(f.name);
  if (m.value.is_null()) {
    if (f.type == JsonType::kObject || f.type == JsonType::kAny) {
      out->erase(name);
    }
    return absl::OkStatus();
  }
  switch (f.type) {
    case JsonType::kString:
      if (!m.value.is_string()) return typeError(m, f, false);
      break;
    case JsonType::kBool:
      if (!m.value.is_boolean()) return typeError(m, f, false);
      break;
    case JsonType::kObject:
      if (!m.value.is_object()) return typeError(m, f, false);
      break;
    case JsonType::kInt: {
      if (!m.value.is_number()) return typeError(m, f, false);
      int64_t n;
      if (!parseInt64(m.number, &n)) return typeError(m, f, true);
      m.value = n;
      break;
    }
    case JsonType::kAny:
      break;
  }
  (*out)[name] = std::move(m.value);
  return absl::OkStatus();
}

}  // namespace

StatusOr<Json> decodeJson(std::string_view text) {
  Builder b(false);
  if (Status s = decode(text, true, &b); !s.ok()) return s;
  return std::move(b.root());
}

StatusOr<Json> readJson(const HttpRequest& r,
                        std::initializer_list<JsonField> fields) {
  std::string_view body = r.body;
  Builder b(true);
  if (Status s = decode(body.substr(0, kMaxBody), false, &b); !s.ok()) {
    return s;
  }
  Json out = Json::object();
  if (b.root().is_null()) return out;
  if (!b.root().is_object()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "json: cannot unmarshal ", kindName(b.root()), " into an object"));
  }
  // Like Go's decoder, go on after a field error and report the first.
  Status first;
  for (Member& m : b.members()) {
    const JsonField* f = findField(fields, m.key);
    Status s = f ? assign(*f, m, &out)
                 : absl::InvalidArgumentError(
                       absl::StrCat("json: unknown field ", quote(m.key)));
    first.Update(s);
  }
  if (!first.ok()) return first;
  return out;
}

}  // namespace lw
