// Telling a malformed request from a client that went away: both end a read
// with an error, but only the first deserves a 400.

#ifndef STROV_HTTP_PARSE_ERROR_H_
#define STROV_HTTP_PARSE_ERROR_H_

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace strov {

// True for the parser's own errors (bad syntax, a limit passed), false for
// the end of the stream before a message or in the middle of one, and for
// every transport error.
inline bool is_parse_error(const boost::beast::error_code& error) {
  namespace http = boost::beast::http;
  return error.category() == make_error_code(http::error::bad_method).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

}  // namespace strov

#endif  // STROV_HTTP_PARSE_ERROR_H_
