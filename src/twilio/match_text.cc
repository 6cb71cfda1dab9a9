#include "twilio/match_text.h"

#include <utility>

#include "absl/container/flat_hash_map.h"
#include "core/text.h"

namespace lw {
namespace {

constexpr char32_t kReplacementChar = 0xFFFD;

// The characters smart encoding replaces, apart from white space and the
// full-width forms (see asciiForm), with what it puts in their place.
const absl::flat_hash_map<char32_t, std::string_view>& smartEncodingTable() {
  static const auto* table = new absl::flat_hash_map<char32_t, std::string_view>{
      // Double quotes, guillemets and double primes.
      {0x00AB, "\""}, {0x00BB, "\""}, {0x02BA, "\""}, {0x02EE, "\""}, {0x201C, "\""},
      {0x201D, "\""}, {0x201E, "\""}, {0x201F, "\""}, {0x2033, "\""}, {0x275D, "\""},
      {0x275E, "\""}, {0x301D, "\""}, {0x301E, "\""},
      // Single quotes, apostrophes, primes and accents used as quotes.
      {0x0060, "'"}, {0x00B4, "'"}, {0x02B9, "'"}, {0x02BB, "'"}, {0x02BC, "'"},
      {0x02BD, "'"}, {0x02C8, "'"}, {0x02CA, "'"}, {0x02CB, "'"}, {0x0313, "'"},
      {0x0314, "'"}, {0x2018, "'"}, {0x2019, "'"}, {0x201B, "'"}, {0x2032, "'"},
      {0x2035, "'"}, {0x275B, "'"}, {0x275C, "'"}, {0xFE10, "'"}, {0xFE11, "'"},
      // Low quotation mark and cedilla: a comma.
      {0x00B8, ","}, {0x201A, ","}, {0xFE50, ","},
      // Hyphens, dashes, the minus sign and the bullet.
      {0x02D7, "-"}, {0x2010, "-"}, {0x2011, "-"}, {0x2012, "-"}, {0x2013, "-"},
      {0x2014, "-"}, {0x2015, "-"}, {0x2022, "-"}, {0x2043, "-"}, {0x2212, "-"},
      {0x23BC, "-"}, {0x23BD, "-"}, {0xFE58, "-"}, {0xFE63, "-"},
      // Slashes, division and fractions.
      {0x00F7, "/"}, {0x0337, "/"}, {0x0338, "/"}, {0x2044, "/"}, {0x2215, "/"},
      {0x29F8, "/"}, {0x00BC, "1/4"}, {0x00BD, "1/2"}, {0x00BE, "3/4"},
      {0x20E5, "\\"}, {0x29F5, "\\"}, {0x29F9, "\\"}, {0xFE68, "\\"},
      // Vertical bars and underscores.
      {0x20D2, "|"}, {0x20D3, "|"}, {0x2223, "|"}, {0x239C, "|"}, {0x239F, "|"},
      {0x23B8, "|"}, {0x23B9, "|"}, {0x23D0, "|"}, {0x0332, "_"},
      // Other look-alike punctuation.
      {0x01C3, "!"}, {0xFE15, "!"}, {0xFE57, "!"}, {0xFE16, "?"}, {0xFE56, "?"},
      {0x037E, ";"}, {0xFE14, ";"}, {0xFE54, ";"}, {0x2236, ":"}, {0xFE13, ":"},
      {0xFE55, ":"}, {0x2024, "."}, {0x204E, "*"}, {0x2217, "*"}, {0xFE61, "*"},
      {0xFE59, "("}, {0xFE5A, ")"}, {0xFE5F, "#"}, {0xFE60, "&"}, {0xFE62, "+"},
      {0xFE66, "="}, {0xFE69, "$"}, {0xFE6A, "%"}, {0xFE6B, "@"},
      // Characters that stand for several.
      {0x2026, "..."}, {0x203C, "!!"}, {0x2047, "??"}, {0x2048, "?!"}, {0x2049, "!?"},
  };
  return *table;
}

// White space of any kind, the zero-width space included: smart encoding
// turns the Unicode ones into a plain space.
bool isMatchSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200B;
  }
}

// Builds the normalised text: white space is noted and written as one
// space only when more text follows, so runs fold and both ends trim.
class MatchTextBuilder {
 public:
  void space() { spacePending_ = true; }
  void text(std::string_view s) {
    if (spacePending_ && !out_.empty()) out_.push_back(' ');
    spacePending_ = false;
    out_.append(s);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool spacePending_ = false;
};

// The ASCII form smart encoding gives `r`, written to `out`; false when it
// keeps `r` as it is.
bool appendAsciiForm(char32_t r, MatchTextBuilder* out) {
  if (r >= 0xFF01 && r <= 0xFF5E) {  // full-width forms of ASCII "!" to "~"
    const char ascii = static_cast<char>(r - 0xFF01 + '!');
    out->text(std::string_view(&ascii, 1));
    return true;
  }
  const auto& table = smartEncodingTable();
  auto it = table.find(r);
  if (it == table.end()) return false;
  out->text(it->second);
  return true;
}

}  // namespace

std::string normalizeForMatch(std::string_view text) {
  MatchTextBuilder out;
  while (!text.empty()) {
    char32_t r = 0;
    const int length = decodeRune(text, &r);
    const std::string_view raw = text.substr(0, static_cast<size_t>(length));
    text.remove_prefix(static_cast<size_t>(length));
    // A lone invalid byte decodes as U+FFFD of length 1: kept as it is.
    const bool invalidByte = r == kReplacementChar && length == 1;
    if (!invalidByte && isMatchSpace(r)) {
      out.space();
    } else if (invalidByte || !appendAsciiForm(r, &out)) {
      out.text(raw);
    }
  }
  return out.take();
}

}  // namespace lw
