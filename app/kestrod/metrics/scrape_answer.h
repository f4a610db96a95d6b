#pragma once
// What the metrics endpoint answers to a request head, as the bytes to
// send: GET /metrics (any query) gets the exposition; HEAD /metrics its
// head alone; another method on /metrics 405, another path 404, a head
// that is not HTTP/1.x 400. Every answer closes the connection.

#include <functional>
#include <string>
#include <string_view>

namespace kestro {

// `head` is the complete request head, its empty line included;
// `exposition` gives the body of a scrape and is called only for one.
std::string ScrapeAnswer(std::string_view head, const std::function<std::string()>& exposition);

// The answer to a head longer than the endpoint reads.
std::string HeadTooLargeAnswer();

}  // namespace kestro
