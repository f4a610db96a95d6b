/*
 * Checks ScrapeAnswer as a plain function from request head to answer text, with no socket
 * involved. Each test hands it a head and a callable that produces the exposition, then takes the
 * answer apart with StatusLineOf and BodyOf. Together they fix which heads are accepted, which
 * refusal wins when several would fit, the exact bytes of a successful answer, and that the
 * callable runs for a scrape but not for a refusal.
 */
#include "app/kestrod/metrics/scrape_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro {
namespace {

// An array and not a pointer, so that sizeof gives its length, counting the terminating zero.
constexpr char kBody[] = "kestrod_reloads_total 0\n";

std::string Exposition() {
  return kBody;
}

std::string StatusLineOf(const std::string& answer) {
  // Without a line end, find gives npos and the whole answer is returned, so a malformed answer
  // shows up in the failed comparison.
  return answer.substr(0, answer.find("\r\n"));
}

std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  // The 4 skips the blank line's own characters. An answer without that blank line counts as
  // having no body.
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(ScrapeAnswerTest, AnswersEachRequestHead) {
  struct Case {
    const char* head;
    const char* statusLine;
  };
  // The order of the checks shows in the pairs: a malformed head is 400 whatever its path, then an
  // unknown path is 404 even for POST, and a known path with another method is 405. Method and
  // path are case-sensitive, so "get" gives 405 and "/METRICS" 404. A query or fragment is
  // ignored, bare line feeds end lines, and an absolute URL is reduced to its path.
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics#part HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics HTTP/1.1\n\n", "HTTP/1.1 200 OK"},
      {"GET http://host:9100/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET HTTP://host/metrics?a HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics HTTP/1.1\r\nAccept:\t*/*\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /METRICS HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET http://host HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"get /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1 \r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.10\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /me\x01trics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"G(T /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nBad Name: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\n folded\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusLineOf(ScrapeAnswer(c.head, Exposition)), c.statusLine) << c.head;
  }
}

TEST(ScrapeAnswerTest, AScrapeCarriesTheExpositionAndClosesTheConnection) {
  const std::string answer = ScrapeAnswer("GET /metrics HTTP/1.1\r\n\r\n", Exposition);
  // The length is that of the body alone, less the terminating zero that sizeof counts.
  EXPECT_EQ(answer, std::string("HTTP/1.1 200 OK\r\n"
                                "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                                "Content-Length: ") +
                        std::to_string(sizeof kBody - 1) +
                        "\r\n"
                        "Connection: close\r\n"
                        "\r\n" +
                        kBody);
}

TEST(ScrapeAnswerTest, HeadGetsTheHeadOfAScrapeWithoutItsBody) {
  const std::string get = ScrapeAnswer("GET /metrics HTTP/1.1\r\n\r\n", Exposition);
  const std::string head = ScrapeAnswer("HEAD /metrics HTTP/1.1\r\n\r\n", Exposition);
  // Cutting the body off the GET answer leaves its head, blank line included, so the HEAD answer
  // must still state the Content-Length of the body it omits.
  EXPECT_EQ(head, get.substr(0, get.size() - BodyOf(get).size()));
}

TEST(ScrapeAnswerTest, RefusalsSayWhatIsAllowed) {
  const std::string answer = ScrapeAnswer("PUT /metrics HTTP/1.1\r\n\r\n", Exposition);
  EXPECT_NE(answer.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  // The body of a refusal is the reason phrase of its status line and a newline.
  EXPECT_EQ(BodyOf(answer), "Method Not Allowed\n");
  EXPECT_EQ(StatusLineOf(HeadTooLargeAnswer()), "HTTP/1.1 431 Request Header Fields Too Large");
}

// The exposition is made only for a scrape: a refused request costs no
// walk over the counters.
TEST(ScrapeAnswerTest, TheExpositionIsMadeOnlyForAScrape) {
  int made = 0;
  const auto counting = [&made] {
    ++made;
    return std::string(kBody);
  };
  // One request for each kind of refusal: unknown path, method not allowed, malformed head.
  ScrapeAnswer("GET / HTTP/1.1\r\n\r\n", counting);
  ScrapeAnswer("POST /metrics HTTP/1.1\r\n\r\n", counting);
  ScrapeAnswer("nonsense\r\n\r\n", counting);
  EXPECT_EQ(made, 0);
  ScrapeAnswer("GET /metrics HTTP/1.1\r\n\r\n", counting);
  // Exactly one call also shows that the length and the body come from the same rendering.
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace kestro
