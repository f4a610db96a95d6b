/*
 * Turns a request head into the bytes of a full HTTP answer. ScrapeAnswer splits the head into
 * lines, checks the request line and then the headers, and picks the status; Answer builds the
 * text, and Refusal wraps it for the error statuses. The parsing works on views into the caller's
 * head and copies none of it, and the exposition is produced only after the checks have passed.
 */
#include "app/kestrod/metrics/scrape_answer.h"

#include <vector>

namespace kestro {

namespace {

constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsPath = "/metrics";

// HEAD asks for the answer's head only.
enum class Send { kHeadAndBody, kHeadOnly };

std::string Answer(std::string_view status, std::string_view type, std::string_view body, Send send,
                   std::string_view extraHeaders = {}) {
  std::string answer = "HTTP/1.1 ";
  answer.append(status).append("\r\n");
  answer.append("Content-Type: ").append(type).append("\r\n");
  answer.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  // Each extra header must bring its own CR LF, as the Allow line below does.
  answer.append(extraHeaders);
  answer.append("Connection: close\r\n\r\n");
  if (send == Send::kHeadAndBody) answer.append(body);
  return answer;
}

std::string Refusal(std::string_view status, std::string_view extraHeaders = {}) {
  // The body is the status without its number: "404 Not Found" gives "Not Found" and a line feed.
  std::string body(status.substr(status.find(' ') + 1));
  body += '\n';
  return Answer(status, kTextType, body, Send::kHeadAndBody, extraHeaders);
}

// The lines of `head` without their line ends, the empty last one left out.
std::vector<std::string_view> LinesOf(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty line ends the head, and whatever follows it is ignored.
    if (line.empty()) break;
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  return lines;
}

// A token as HTTP defines it, such as a method or a header's name.
bool IsToken(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (const char c : text) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool IsHttp1(std::string_view version) {
  return version.size() == 8 && version.substr(0, 7) == "HTTP/1." && version[7] >= '0' &&
         version[7] <= '9';
}

// A header line: a name, a colon and a value without control bytes but tab.
bool IsHeaderLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  // A space is no token character, so a folded line or "Name : x" is refused here.
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
  for (const char c : line.substr(colon + 1)) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  return true;
}

bool IsCaselessPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    // Only text is lowered, so the prefix must be given in lower case.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
  }
  return true;
}

// The path the target names, without its query; empty when the target is
// no path: neither "/..." nor an absolute "http://host/...".
std::string_view PathOf(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (IsCaselessPrefix(target, scheme)) {
      // The search starts behind the scheme's own slashes. If host/metrics?x=1 follows the scheme,
      // /metrics?x=1 is left; a bare host leaves "/".
      const std::size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
      break;
    }
  }
  if (target.empty() || target.front() != '/') return {};
  for (const char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return {};
  }
  return target.substr(0, target.find_first_of("?#"));
}

}  // namespace

std::string ScrapeAnswer(std::string_view head, const std::function<std::string()>& exposition) {
  const std::vector<std::string_view> lines = LinesOf(head);
  if (lines.empty()) return Refusal("400 Bad Request");
  const std::string_view requestLine = lines.front();
  const std::size_t firstSpace = requestLine.find(' ');
  // With no space at all, firstSpace + 1 wraps to 0 and this search fails too.
  const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) {
    return Refusal("400 Bad Request");
  }
  const std::string_view method = requestLine.substr(0, firstSpace);
  const std::string_view path =
      PathOf(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  // Two spaces in a row after the method give an empty target, and a third space ends up in the
  // version, so both are refused.
  if (!IsToken(method) || path.empty() || !IsHttp1(requestLine.substr(secondSpace + 1))) {
    return Refusal("400 Bad Request");
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!IsHeaderLine(lines[i])) return Refusal("400 Bad Request");
  }
  // Comes after the syntax checks and before the method: a malformed header is 400 on any path,
  // and POST to another path is 404, not 405.
  if (path != kMetricsPath) return Refusal("404 Not Found");
  if (method == "GET") return Answer("200 OK", kExpositionType, exposition(), Send::kHeadAndBody);
  // The exposition is built for HEAD as well, since Content-Length needs its size.
  if (method == "HEAD") return Answer("200 OK", kExpositionType, exposition(), Send::kHeadOnly);
  return Refusal("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
}

std::string HeadTooLargeAnswer() {
  return Refusal("431 Request Header Fields Too Large");
}

}  // namespace kestro
