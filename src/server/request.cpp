/*
 * Ties a request to its connection until it is answered: whoever answers takes connection_ out,
 * and a Request destroyed or overwritten while still holding it posts a 500.
 */
#include "server/request.h"

#include "server/http_connection.h"

namespace strov {

Request::Request(std::shared_ptr<Connection> connection, RequestHead head)
    : connection_(std::move(connection)), head_(std::move(head)) {}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    release_unanswered();
    connection_ = std::move(other.connection_);
    head_ = std::move(other.head_);
  }
  return *this;
}

Request::~Request() { release_unanswered(); }

void Request::release_unanswered() {
  // Null after a move or an answer, so nothing is posted twice.
  if (!connection_) return;
  Response response;
  response.status = 500;
  std::exchange(connection_, nullptr)->post_response(std::move(response));
}

void respond(Request request, Response response) {
  std::exchange(request.connection_, nullptr)->post_response(std::move(response));
}

void respond_with(Request request, ResponseMaker make) {
  std::exchange(request.connection_, nullptr)->post_response_maker(std::move(make));
}

void read_body_text(Request request, BodyContinuation then) {
  // Taken out first, so this request's destructor posts no 500 while the body is still awaited.
  std::shared_ptr<Connection> connection = std::exchange(request.connection_, nullptr);
  connection->post_body_request(std::move(request.head_), std::move(then));
}

}  // namespace strov
