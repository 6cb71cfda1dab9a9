#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "core/mutex.h"
#include "core/text.h"

namespace lw {
namespace {

// Held while a line is written, so lines never interleave.
struct LogState {
  Mutex mu;
  LogSink sink ABSL_GUARDED_BY(mu);
};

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

void logLine(std::string_view message) {
  LogState& st = state();
  MutexLock lock(&st.mu);
  if (st.sink) {
    st.sink(message);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

namespace {

bool isQuote(char c) { return c == '\'' || c == '"' || c == '`'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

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

}  // namespace

std::string logSafe(std::string_view text, size_t maxBytes) {
  std::string flat;
  // A little is read past the cut, so a number that runs across it is
  // still seen whole by the mask.
  const size_t readLimit = maxBytes + 32;
  flat.reserve(std::min(text.size(), readLimit));
  char open = 0;  // the quote of the passage being emptied
  for (char c : text) {
    if (flat.size() >= readLimit) break;
    unsigned char u = static_cast<unsigned char>(c);
    if (open) {
      if (c == open) {
        flat.append("...");
        flat.push_back(c);
        open = 0;
      }
      continue;
    }
    if (isQuote(c)) open = c;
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
  if (suppressed == 0) return logLine(message);
  logLine(absl::StrCat(absl::string_view(message.data(), message.size()), " (", suppressed,
                       " more since the last line)"));
}

}  // namespace lw
