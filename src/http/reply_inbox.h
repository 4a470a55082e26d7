// Replies that other threads hand to the connections of one thread. They are
// taken in batches: one wake-up of that thread per batch rather than per
// reply, and no allocation per reply.

#ifndef STROV_HTTP_REPLY_INBOX_H_
#define STROV_HTTP_REPLY_INBOX_H_

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>

#include "http/batch_queue.h"

#include "http/http_response.h"
#include "http/request.h"

namespace strov {

// What an inbox hands its replies to, on the inbox's thread: a connection.
class ReplyTaker {
 public:
  virtual void take_reply(Response response) = 0;
  virtual void take_reply_maker(ResponseMaker make, std::size_t reply_bytes) = 0;

 protected:
  ~ReplyTaker() = default;
};

class ReplyInbox {
 public:
  explicit ReplyInbox(boost::asio::io_context& context) : context_(context) {}

  // From any thread: `connection` (of this inbox's thread) gets `response`,
  // or the reply `make` makes there, after the replies queued before it.
  void deliver(std::shared_ptr<ReplyTaker> connection, Response response);
  void deliver_maker(std::shared_ptr<ReplyTaker> connection, ResponseMaker make, std::size_t reply_bytes);

  // Whether the caller runs on this inbox's thread.
  bool on_its_thread() const { return context_.get_executor().running_in_this_thread(); }

  // Drops what is queued, and all that comes later; for the teardown, once
  // the thread has stopped.
  void close();

 private:
  struct Item {
    std::shared_ptr<ReplyTaker> connection;
    Response response;
    ResponseMaker make;  // set: the reply is made there
    std::size_t reply_bytes = 0;
  };

  void push(Item item);
  static void hand_out(Item& item);

  boost::asio::io_context& context_;
  BatchQueue<Item> queued_;
};

}  // namespace strov

#endif  // STROV_HTTP_REPLY_INBOX_H_
