/*
 * Passes a request back to its connection by moving `source_` out before posting, so the by-value
 * Request destroyed on return is empty and its destructor posts no second answer.
 */
#include "http/request.h"

namespace strov {

void count_reply(const RequestMeter& meter, unsigned status) {
  if (meter.metrics == nullptr) return;
  meter.metrics->record_reply(meter.route, status, std::chrono::steady_clock::now() - meter.started);
}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    // A request still held here is answered 500 before it is overwritten; self-assignment must not
    // get this far, or it would answer itself.
    release_unanswered();
    source_ = std::move(other.source_);
    head_ = std::exchange(other.head_, nullptr);
  }
  return *this;
}

Request::~Request() { release_unanswered(); }

void Request::release_unanswered() {
  if (!source_) return;
  Response response;
  response.status = 500;
  count_reply(head_->meter, response.status);
  std::exchange(source_, nullptr)->post_response(std::move(response));
}

void respond(Request request, Response response) {
  // Counted before the post, since the connection may reuse the head once it has the answer.
  count_reply(request.head_->meter, response.status);
  std::exchange(request.source_, nullptr)->post_response(std::move(response));
}

void respond_with(Request request, ResponseMaker make, std::size_t reply_bytes) {
  std::exchange(request.source_, nullptr)->post_response_maker(std::move(make), reply_bytes);
}

void read_body_text(Request request, BodyContinuation then, BodyCap cap) {
  std::shared_ptr<RequestSource> source = std::exchange(request.source_, nullptr);
  source->post_body_request(cap, std::move(then));
}

void reserve_reply_share(Request request, std::size_t bytes, Resumption then, ShareStep where) {
  std::exchange(request.source_, nullptr)->post_share_request(bytes, std::move(then), where);
}

}  // namespace strov
