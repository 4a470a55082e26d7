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
  bool post_hand_out = false;
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(item));
    post_hand_out = !std::exchange(hand_out_posted_, true);
  }
  if (post_hand_out) boost::asio::post(context_, [this] { hand_out(); });
}

void ReplyInbox::hand_out() {
  {
    std::lock_guard lock(mutex_);
    handing_out_.swap(queued_);
    hand_out_posted_ = false;
  }
  for (Item& item : handing_out_) {
    if (item.make) {
      item.connection->take_reply_maker(std::move(item.make), item.reply_bytes);
    } else {
      item.connection->take_reply(std::move(item.response));
    }
  }
  handing_out_.clear();  // keeps its memory for the next batch
}

void ReplyInbox::clear() {
  std::vector<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queued_);
  }
  handing_out_.clear();
}

}  // namespace strov
