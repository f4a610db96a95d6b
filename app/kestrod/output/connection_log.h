#pragma once
// kestrod's connection log (--verbose): one line per event of every
// relayed connection, built on the mapper's own events.
//   accepted: CLIENT on MAPPING
//   connected: CLIENT on MAPPING
//   connect failed: CLIENT on MAPPING: SOCKET ERROR TEXT
//   closed: CLIENT on MAPPING: N bytes from the client, M bytes to the client, S s
// CLIENT is the client's address and port, MAPPING "LOCALPORT -> HOST:PORT";
// an IPv6 address is written in brackets ("[::1]:40000").
//
// The byte counts are what the mapper recorded when the relay ended (see
// TIdMappedPortTCPData), the same figures the counters add up.

#include <memory>

#include "app/kestrod/output/line_sink.h"

namespace kestro {

class TIdMappedPortTCP;

// Attaches the log to a mapper that is not yet active; its lines go to
// `lines`' standard error, concurrently from the threads that run the
// connections' steps and ends. It adds itself to the mapper's OnConnect,
// OnBeforeClientConnect and OnDisconnect (event_chain.h). The sink is
// shared: a connection that outlives its mapper (in a long connect) still
// logs its end.
void AttachConnectionLog(TIdMappedPortTCP& mapper, std::shared_ptr<LineSink> lines);

// Logs every client that the mapper closed unserved because no thread
// could be had for it, with or without --verbose: a client lost so is a
// fault the operator must see.
void AttachDropLog(TIdMappedPortTCP& mapper, std::shared_ptr<LineSink> lines);

}  // namespace kestro
