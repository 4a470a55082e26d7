#include "pg/connection.h"

#include <libpq-fe.h>

#include "pg/redact.h"

namespace strov::pg {
namespace {

void drop_notice(void*, const char*) {}

// The password libpq used or would use, for taking it out of messages.
std::string password_of(const PGconn* raw) {
  const char* password = raw ? PQpass(raw) : nullptr;
  return password ? password : "";
}


}  // namespace

Connection::~Connection() {
  if (raw_) PQfinish(raw_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (raw_) PQfinish(raw_);
    raw_ = other.raw_;
    prepared_ = std::move(other.prepared_);
    other.raw_ = nullptr;
  }
  return *this;
}

bool Connection::usable() const { return raw_ && PQstatus(raw_) == CONNECTION_OK; }

std::string Connection::error_message() const {
  if (!raw_) return "no connection";
  return single_line(redact_password(PQerrorMessage(raw_), password_of(raw_)));
}

std::string Connection::target_text() const {
  if (!raw_) return "no connection";
  auto or_empty = [](const char* text) { return std::string(text ? text : ""); };
  return or_empty(PQdb(raw_)) + " on " + or_empty(PQhost(raw_)) + ":" + or_empty(PQport(raw_));
}

Connected connect_database(const std::string& conninfo, std::chrono::seconds timeout) {
  if (has_stray_at_sign(conninfo)) {
    return {std::nullopt, "invalid connection string: an '@' in a URI's user name, password or database name must be "
                          "written %40"};
  }
  // Parsed first only to tell a malformed string apart: libpq's complaint
  // about one quotes the text around the fault, which may be the password.
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (!parsed) {
    std::string error = "invalid connection string";
    if (parse_error && !mentions_password(conninfo)) error += ": " + single_line(parse_error);
    PQfreemem(parse_error);
    return {std::nullopt, error};
  }
  PQconninfoFree(parsed);

  // The string comes last so that its own settings (if any) win. Past the
  // connect timeout, a link whose sent data goes unacknowledged for as long
  // (the database's host gone, not merely its server) is dropped by the
  // kernel, where the database's own statement timeout can no longer act;
  // keepalives find such a link among idle connections too.
  const std::string timeout_text = std::to_string(timeout.count());
  const std::string unacknowledged_ms = std::to_string(std::chrono::milliseconds(timeout).count());
  const char* keywords[] = {"connect_timeout",    "tcp_user_timeout",   "keepalives",   "keepalives_idle",
                            "keepalives_interval", "keepalives_count", "dbname",       nullptr};
  const char* values[] = {timeout_text.c_str(), unacknowledged_ms.c_str(), "1", "10", "5", "2", conninfo.c_str(),
                          nullptr};
  PGconn* raw = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (!raw) return {std::nullopt, "out of memory opening a database connection"};
  Connection connection(raw);
  if (PQstatus(raw) != CONNECTION_OK) return {std::nullopt, connection.error_message()};
  PQsetNoticeProcessor(raw, drop_notice, nullptr);
  return {std::move(connection), {}};
}

}  // namespace strov::pg
