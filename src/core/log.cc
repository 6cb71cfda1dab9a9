#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/log_context.h"
#include "core/mutex.h"
#include "core/text.h"

namespace lw {
namespace {

// Held while a line is written, so lines never interleave.
struct LogState {
  Mutex mu;
  LogSink sink ABSL_GUARDED_BY(mu);
  bool json ABSL_GUARDED_BY(mu) = false;
};

// The text line: local date and time, the message, and the request id of
// the work in hand when there is one.
std::string textLine(std::string_view text, const std::string& requestId) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(text);
  if (!requestId.empty()) absl::StrAppend(&line, " request_id=", requestId);
  return line;
}

LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

}  // namespace

void setLogSink(LogSink s) {
  LogState& st = state();
  MutexLock lock(&st.mu);
  st.sink = std::move(s);
}

void setLogJson(bool json) {
  LogState& st = state();
  MutexLock lock(&st.mu);
  st.json = json;
}

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
    case LogLevel::kInfo: break;
  }
  return "info";
}

void logLine(std::string_view message) { logAt(LogLevel::kInfo, message); }

void logAt(LogLevel level, std::string_view message) {
  const std::string text = lineForLog(message);
  LogState& st = state();
  MutexLock lock(&st.mu);
  if (st.sink) {
    st.sink(text);
    return;
  }
  std::string line = st.json ? jsonLogLine(absl::Now(), level, currentLogComponent(),
                                           currentRequestId(), text)
                             : textLine(text, currentRequestId());
  line.push_back('\n');
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

namespace {

bool isQuote(char c) { return c == '\'' || c == '"' || c == '`'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) { return absl::ascii_isalnum(static_cast<unsigned char>(c)); }

// Length of an area-code group such as "(415)" at s[i]: one to four digits
// in brackets; 0 when there is none. A longer bracketed number, such as the
// SQL state in "Error 1062 (23000)", is no part of a phone number.
size_t bracketGroup(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '(') return 0;
  size_t j = i + 1;
  while (j < s.size() && j - i <= 5 && isDigit(s[j])) ++j;
  size_t digits = j - i - 1;
  if (digits < 1 || digits > 4 || j >= s.size() || s[j] != ')') return 0;
  return j + 1 - i;
}

// Replaces each run of seven or more digits, which may be split by blanks,
// dots, dashes and short bracketed groups, and may start with "+", by "#".
std::string maskLongNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool starts = isDigit(s[i]) || (s[i] == '+' && i + 1 < s.size() && isDigit(s[i + 1])) ||
                  bracketGroup(s, i) > 0;
    if (!starts) {
      out.push_back(s[i++]);
      continue;
    }
    size_t end = i;
    size_t lastDigit = i;
    int digits = 0;
    while (end < s.size()) {
      if (size_t group = bracketGroup(s, end)) {
        digits += static_cast<int>(group - 2);
        end += group;
        lastDigit = end - 1;
      } else if (isDigit(s[end])) {
        ++digits;
        lastDigit = end++;
      } else if (s[end] == '+' || s[end] == '-' || s[end] == '.' || s[end] == ' ') {
        ++end;
      } else {
        break;
      }
    }
    if (digits >= 7) {
      out.push_back('#');
    } else {
      out.append(s.substr(i, lastDigit + 1 - i));
    }
    i = lastDigit + 1;
  }
  return out;
}

// Length of the international number at s[i]: "+" or "%2B", then 7 digits
// or more; 0 when there is none.
size_t internationalNumber(std::string_view s, size_t i) {
  size_t start = i;
  if (s[i] == '+') {
    ++i;
  } else if (s.size() - i >= 3 && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'b') {
    i += 3;
  } else {
    return 0;
  }
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  return digits >= 7 ? i - start : 0;
}

// A quoted passage kept in the text: a name such as a table, column or key
// ("sms_queue", "lark_wire.sms_queue", "PRIMARY"), which tells the operator
// where a failure is and holds no one's data. Anything else is emptied.
constexpr size_t kMaxQuotedName = 64;

bool isQuotedName(std::string_view s) {
  if (s.empty() || s.size() > kMaxQuotedName) return false;
  if (!absl::ascii_isalpha(static_cast<unsigned char>(s[0])) && s[0] != '_') return false;
  for (char c : s) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '.') {
      return false;
    }
  }
  return true;
}

// Whether the text so far ends in the word a quoted value follows in
// database errors ("Duplicate entry '...'", "Incorrect integer value:
// '...'"), so that even a value that looks like a name is emptied.
bool followsValueWord(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == ':')) s.remove_suffix(1);
  for (std::string_view word : {"entry", "value"}) {
    std::string_view tail = s.substr(s.size() - std::min(s.size(), word.size()));
    if (absl::EqualsIgnoreCase(absl::string_view(tail.data(), tail.size()),
                               absl::string_view(word.data(), word.size()))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string lineForLog(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size();) {
    if (size_t number = internationalNumber(message, i)) {
      out.push_back('#');
      i += number;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(message[i++]);
    out.push_back(u < 0x20 || u == 0x7F ? ' ' : static_cast<char>(u));
  }
  return out;
}

std::string logSafe(std::string_view text, size_t maxBytes) {
  std::string flat;
  // A little is read past the cut, so a number that runs across it is
  // still seen whole by the mask.
  const size_t readLimit = maxBytes + 32;
  flat.reserve(std::min(text.size(), readLimit));
  char open = 0;        // the quote of the passage being read
  std::string passage;  // its text so far, up to one byte past a name's length
  bool valueFollows = false;  // the passage follows "entry" or "value"
  for (size_t i = 0; i < text.size(); ++i) {
    if (flat.size() >= readLimit) break;
    const char c = text[i];
    unsigned char u = static_cast<unsigned char>(c);
    if (open) {
      // An apostrophe inside a word ('don't call') does not end the passage.
      const bool closes = c == open && !(c == '\'' && i + 1 < text.size() && isWordChar(text[i + 1]));
      if (!closes) {
        if (passage.size() <= kMaxQuotedName) passage.push_back(c);
        continue;
      }
      flat.append(!valueFollows && isQuotedName(passage) ? passage : "...");
      flat.push_back(c);
      open = 0;
      continue;
    }
    // Nor does one inside a word ("doesn't") start one.
    if (isQuote(c) && !(c == '\'' && !flat.empty() && isWordChar(flat.back()))) {
      open = c;
      passage.clear();
      valueFollows = followsValueWord(flat);
    }
    flat.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
  }
  if (open) flat.append("...");
  std::string masked = maskLongNumbers(toValidUtf8(flat));
  bool cut = masked.size() > maxBytes || flat.size() >= readLimit;
  if (masked.size() > maxBytes) {
    // Back to the start of a character, so no half rune is left.
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(masked[end]) & 0xC0) == 0x80) --end;
    masked.resize(end);
  }
  if (cut) masked.append("...");
  return masked;
}

void ThrottledLog::log(std::string_view message, absl::Time now) {
  uint64_t suppressed;
  {
    MutexLock lock(&mu_);
    if (now - last_ < interval_) {
      ++suppressed_;
      return;
    }
    last_ = now;
    suppressed = suppressed_;
    suppressed_ = 0;
  }
  if (suppressed == 0) return logAt(LogLevel::kWarn, message);
  logAt(LogLevel::kWarn, absl::StrCat(absl::string_view(message.data(), message.size()), " (", suppressed,
                       " more since the last line)"));
}

}  // namespace lw
