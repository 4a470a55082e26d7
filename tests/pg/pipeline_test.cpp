#include "pg/pipeline.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "pg/test_database.h"

namespace strov::pg {
namespace {

using test::connect_or_fail;
using test::fresh_database_url;

class PipelineTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { conninfo_ = new std::string(fresh_database_url()); }
  static void TearDownTestSuite() { delete conninfo_; }

  // A pipeline whose connection has `echo` ($1 back, as bytea) and `ratio`
  // (1 / $1, which fails for 0) prepared.
  static Pipeline start_pipeline() {
    Connection connection = connect_or_fail(*conninfo_);
    EXPECT_TRUE(prepare_statement(connection, "echo", "SELECT $1::bytea").ok());
    EXPECT_TRUE(prepare_statement(connection, "ratio", "SELECT (1 / $1::int)::text").ok());
    std::variant<Pipeline, std::string> started = Pipeline::start(std::move(connection));
    if (auto* error = std::get_if<std::string>(&started)) throw std::runtime_error(*error);
    return std::move(std::get<Pipeline>(started));
  }

  // Flushes and reads, as an event loop would, until `count` results have
  // come or the link fails (then fewer come back), waiting at most 20 s.
  static std::vector<KeptResult> collect(Pipeline& pipeline, std::size_t count) {
    std::vector<KeptResult> results;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool writing = pipeline.flush() == Pipeline::Flush::more;
    while (results.size() < count && std::chrono::steady_clock::now() < give_up) {
      while (std::optional<KeptResult> result = pipeline.next_result()) results.push_back(std::move(*result));
      if (results.size() >= count || pipeline.out_of_step()) break;
      pollfd wait{pipeline.socket(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
      if (::poll(&wait, 1, 1000) <= 0) continue;
      if ((wait.revents & POLLOUT) != 0) {
        const Pipeline::Flush flushed = pipeline.flush();
        if (flushed == Pipeline::Flush::failed) break;
        writing = flushed == Pipeline::Flush::more;
      }
      if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !pipeline.read_input()) break;
    }
    return results;
  }

  static std::string* conninfo_;
};
std::string* PipelineTest::conninfo_ = nullptr;

TEST_F(PipelineTest, ResultsComeInTheOrderSentAcrossBatchesAndSizes) {
  Pipeline pipeline = start_pipeline();
  // Sizes from empty to past libpq's and the kernel's buffers, so that both
  // the sending and the reading side have to wait for the socket.
  const std::vector<std::size_t> sizes = {0, 1, 100, 70000, 4 << 20, 3, 1 << 20, 0};
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string value(sizes[i], static_cast<char>('a' + i));
    if (!value.empty()) value.front() = '\0';  // binary, NUL included
    ASSERT_TRUE(pipeline.send("echo", {bytes_param(value)}, Format::binary));
    sent.push_back(std::move(value));
    if (i % 3 == 2) {
      ASSERT_TRUE(pipeline.sync());  // batches of three
    }
  }
  ASSERT_TRUE(pipeline.sync());
  EXPECT_EQ(pipeline.owed(), sizes.size());
  const std::vector<KeptResult> results = collect(pipeline, sizes.size());
  ASSERT_EQ(results.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].status.error;
    const std::optional<std::string_view> field = results[i].field(0, 0);
    ASSERT_TRUE(field) << i;
    EXPECT_EQ(*field, sent[i]) << i;
  }
  EXPECT_EQ(pipeline.owed(), 0u);
  EXPECT_FALSE(pipeline.out_of_step());
  EXPECT_FALSE(pipeline.next_result());  // nothing owed: nothing to wait for
}

TEST_F(PipelineTest, AFailedStatementFailsTheRestOfItsBatchOnly) {
  Pipeline pipeline = start_pipeline();
  // Batch one: ok, fails, after the failure; batch two: ok.
  for (const char* divisor : {"2", "0", "4"}) ASSERT_TRUE(pipeline.send("ratio", {text_param(divisor)}, Format::text));
  ASSERT_TRUE(pipeline.sync());
  ASSERT_TRUE(pipeline.send("ratio", {text_param("1")}, Format::text));
  ASSERT_TRUE(pipeline.sync());
  const std::vector<KeptResult> results = collect(pipeline, 4);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].ok()) << results[0].status.error;
  EXPECT_FALSE(results[1].ok());
  EXPECT_EQ(results[1].status.sqlstate, "22012");  // division by zero
  EXPECT_EQ(results[2].status.sqlstate, not_run_sqlstate);  // aborted with its batch
  ASSERT_TRUE(results[3].ok()) << results[3].status.error;
  EXPECT_EQ(results[3].field(0, 0), std::optional<std::string_view>("1"));
  EXPECT_FALSE(pipeline.out_of_step());
}

TEST_F(PipelineTest, ALinkKilledUnderItEndsTheWaitInsteadOfHangingIt) {
  Pipeline pipeline = start_pipeline();
  Connection killer = connect_or_fail(*conninfo_);
  ASSERT_TRUE(pipeline.send("echo", {bytes_param("before")}, Format::binary));
  ASSERT_TRUE(pipeline.sync());
  ASSERT_EQ(collect(pipeline, 1).size(), 1u);
  // The backend goes while a statement is owed.
  ASSERT_TRUE(run_commands(killer,
                           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                           " WHERE application_name = '' AND pid <> pg_backend_pid() AND backend_type = 'client backend'"
                           " AND datname = current_database()")
                  .ok());
  const bool sent = pipeline.send("echo", {bytes_param("after")}, Format::binary) && pipeline.sync();
  std::vector<KeptResult> results = sent ? collect(pipeline, 1) : std::vector<KeptResult>{};
  // Either no result comes (the read failed) or an error one does; never a value.
  for (const KeptResult& result : results) EXPECT_FALSE(result.ok());
  EXPECT_FALSE(pipeline.usable() && results.empty() && sent) << "the pipeline still looks up after its backend went";
}

}  // namespace
}  // namespace strov::pg
