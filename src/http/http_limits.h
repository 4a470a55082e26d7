// The HTTP layer's own limits. A client that breaks one loses its own
// connection and nothing else.

#ifndef STROV_HTTP_HTTP_LIMITS_H_
#define STROV_HTTP_HTTP_LIMITS_H_

#include <chrono>
#include <cstddef>

namespace strov::http_limits {

using namespace std::chrono_literals;

// Request line and header fields together; a larger block is answered 400.
inline constexpr std::size_t header_block_bytes = 16 * 1024;
// The most a connection's read buffer holds. Framing that must arrive whole
// before it can be parsed - the header block (capped lower, above), a
// chunk-size line with its extensions, the trailer block - has to fit; past
// it the request is answered 400 and the connection closes.
inline constexpr std::size_t read_buffer_bytes = 64 * 1024;
// A header block must be complete this long after its first byte arrives
// (for a fresh connection: after the connection is accepted).
inline constexpr auto header_deadline = 10s;
// A persistent connection with no request in progress is closed after this.
inline constexpr auto idle_timeout = 30s;
// Body text kept for a handler; the rest of a larger body is not read.
inline constexpr std::size_t body_bytes = 4 * 1024 * 1024;
// From the moment the body has its share of the buffer budget until its last
// byte; the wait for the share has a deadline of its own (below).
inline constexpr auto body_deadline = 60s;
// Request bodies being received or waiting to be handled, and replies made
// from files (world documents) until they are written, together. A body
// takes its share before its first byte is read (and before 100 Continue):
// its announced length up to the body cap, or the whole cap when chunked.
// 256 MiB is 64 bodies of 4 MiB, more than the main thread and the workers
// can handle at once, and little enough for a machine of 1 GiB.
inline constexpr std::size_t buffered_bytes = 256 * 1024 * 1024;
// One client (the key its requests are counted under: behind a trusted
// proxy, the client it forwards for) may hold at most this share of the
// buffer budget, so that one client's stalled or trickling bodies cannot hold
// up anyone else's; 1/16 of 256 MiB is 16 MiB, four bodies of 4 MiB. A
// client that holds nothing may still take one share of any size.
inline constexpr std::size_t budget_share_per_client = 16;
// Of the buffer budget, this share (1/16 of 256 MiB, 16 MiB) is kept for
// small asks: bodies announced at most `small_ask_bytes` (a typical save,
// every signup and login) and world GETs' replies. Large bodies cannot take
// it, so clients that fill the rest with slow 4 MiB bodies - from however
// many addresses - still leave room for everyone's small requests.
inline constexpr std::size_t budget_reserve_share = 16;
inline constexpr std::size_t small_ask_bytes = 64 * 1024;
// One client holds at most this share of the reserve (1 MiB of 16 MiB), and
// never less than one small ask.
inline constexpr std::size_t reserve_share_per_client = 16;
// A body whose share came from the reserve must arrive within this, rather
// than the body deadline: 64 KiB in 10 s is 6.4 KiB/s, slower than any
// real client, so a reserve share cannot be held for long.
inline constexpr auto reserved_body_deadline = 10s;
// A body's or a reply's wait for its share of the buffer budget; past it the
// request is answered 503 "server busy, try again" with Retry-After: 1. Long
// enough for a flood of thousands of 4 MiB uploads to be taken in turn.
inline constexpr auto budget_wait_deadline = 60s;
// Writing one reply, interim 100 Continue included.
inline constexpr auto write_deadline = 60s;
// A body no handler read is skipped when at most this much of it is left and
// it arrives within the deadline; otherwise the connection closes after the
// reply, so the body can never be taken for the next request.
inline constexpr std::size_t unread_body_discard_bytes = 64 * 1024;
inline constexpr auto unread_body_discard_deadline = 5s;
// After a reply that ends the connection, what the client still sends is
// drained for a while so that its reply is not lost to a TCP reset.
inline constexpr std::size_t linger_drain_bytes = 1024 * 1024;
inline constexpr auto linger_deadline = 2s;
// Open connections; beyond this new ones wait in the listen backlog.
inline constexpr std::size_t max_connections = 10'000;
// One client (an IPv4 address, an IPv6 /64) may hold at most this share of
// the connection cap, so that no one client can take every slot; its further
// connections are closed as soon as they are accepted. 1/16 of 10,000 is
// 625: room for a busy office behind one NAT.
inline constexpr std::size_t connection_cap_share_per_client = 16;
// The trusted proxies and the peers of the proxy's Unix socket, all counted
// together, may hold this larger share: they carry many clients, but a flood
// through them (or a local process on a trusted address) still leaves three
// quarters of the cap to everyone else. 1/4 of 10,000 is 2,500, more than a
// stock nginx opens upstream (768 connections per worker, two per request).
inline constexpr std::size_t connection_cap_share_for_proxies = 4;
// Replies of at least this size go out chunked on HTTP/1.1.
inline constexpr std::size_t chunked_reply_threshold = 32 * 1024;

}  // namespace strov::http_limits

#endif  // STROV_HTTP_HTTP_LIMITS_H_
