/*
 * Both deliver calls wrap their arguments in one kind of item and push it with a callback that
 * posts a drain to the io_context, so hand_out calls the connection on a thread running that
 * context.
 */
#include "http/reply_inbox.h"

#include <boost/asio/post.hpp>
#include <utility>


namespace strov {

void ReplyInbox::deliver(std::shared_ptr<ReplyTaker> connection, Response response) {
  push(Item{std::move(connection), std::move(response), nullptr, 0});
}

void ReplyInbox::deliver_maker(std::shared_ptr<ReplyTaker> connection, ResponseMaker make, std::size_t reply_bytes) {
  push(Item{std::move(connection), Response{}, std::move(make), reply_bytes});
}

void ReplyInbox::push(Item item) {
  queued_.push(std::move(item), [this] { boost::asio::post(context_, [this] { queued_.take_all(hand_out); }); });
}

void ReplyInbox::hand_out(Item& item) {
  // Only a non-empty `make` marks a reply still to be made, so deliver_maker needs a callable one;
  // otherwise the blank Response would go out.
  if (item.make) {
    item.connection->take_reply_maker(std::move(item.make), item.reply_bytes);
  } else {
    item.connection->take_reply(std::move(item.response));
  }
}

void ReplyInbox::close() { queued_.close(); }

}  // namespace strov
