#include "api/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "client_fixture.h"

namespace brunq::api::testing {
namespace {

using standin::Reply;

class HttpClientTest : public ClientTest {
 protected:
  HttpRequest get(std::string path) {
    HttpRequest r;
    r.url = standin_.base_url() + path;
    return r;
  }
  HttpClient http_{default_http_options()};
};

TEST_F(HttpClientTest, AStreamedBodyArrivesInPiecesAsItIsSent) {
  Reply stream;
  stream.chunks = {"{\"a\":1}\n", "{\"b\":2}\n", "{\"c\":3}\n"};
  // Each piece leaves once the reader has had the one before.
  stream.chunk_hold = "piece";
  stream.headers.emplace_back("Content-Type", "application/x-ndjson");
  standin_.route("POST", "/v1/ask/chats/c1/turns/stream", stream);
  // Lets the first piece out. The other releases come from the reader's callback, so without this
  // one nothing would be sent and the request would hang.
  standin_.release("piece");

  std::mutex m;
  std::vector<std::string> pieces;
  long seen_status = 0;
  auto req = get("/v1/ask/chats/c1/turns/stream");
  req.method = "POST";
  req.on_chunk = [&](long status, std::string_view chunk) {
    std::lock_guard g(m);
    seen_status = status;
    pieces.emplace_back(chunk);
    // The transport may split a piece, so the closing newline is what marks it as received and
    // frees the next one. For the same reason the count below is checked as at least three.
    if (chunk.ends_with('\n')) standin_.release("piece");
    return true;
  };
  auto r = run(http_.perform(std::move(req)));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty()) << "streamed pieces are not kept";
  EXPECT_EQ(seen_status, 200);
  std::string joined;
  for (auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  EXPECT_GE(pieces.size(), 3u) << "pieces sent apart arrive apart";
}

TEST_F(HttpClientTest, AStreamCanBeStoppedByItsReader) {
  Reply stream;
  stream.chunks = {"one", "two", "three"};
  stream.chunk_delay = std::chrono::milliseconds(50);
  standin_.route("GET", "/v1/stream", stream);
  auto req = get("/v1/stream");
  // Returning false ends the transfer, and the caller then gets an error rather than a shortened
  // answer with status 200.
  req.on_chunk = [](long, std::string_view) { return false; };
  auto r = run(http_.perform(std::move(req)));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(HttpClientTest, LargeBodiesTravelWholeBothWays) {
  std::string big(6 * 1024 * 1024, 'x');
  // Puts a letter at the start of each 4096-byte block, cycling through the alphabet: offset 0
  // gets a, 4096 gets b, and 106496 (block 26) gets a again. A shifted or repeated block then
  // fails the comparison, which identical bytes would hide.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  standin_.route("GET", "/v1/big", Reply::with_text(200, big));
  standin_.route("POST", "/v1/big", Reply::with_json(200, {{"ok", true}}));

  auto down = run(http_.perform(get("/v1/big")));
  ASSERT_TRUE(down.has_value()) << down.error().message;
  EXPECT_EQ(down->body.size(), big.size());
  EXPECT_TRUE(down->body == big);

  auto up = get("/v1/big");
  up.method = "POST";
  // The short text part after the file checks that the end of the large part is found.
  up.form = MultipartForm().file("file", "big.bin", "application/octet-stream", big).text("after", "yes");
  auto sent = run(http_.perform(std::move(up)));
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  auto log = standin_.requests("POST", "/v1/big");
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(log[0].parts.size(), 2u);
  EXPECT_EQ(log[0].parts[0].size, big.size());
  EXPECT_EQ(log[0].parts[1].data, "yes");
}

TEST_F(HttpClientTest, ManyRequestsRunAtOnce) {
  Reply slow = Reply::with_json(200, {{"n", 1}});
  slow.delay = std::chrono::milliseconds(200);
  standin_.route("GET", "/v1/slow", slow);
  std::vector<std::future<HttpResult>> calls;
  // Starts all twenty before taking the first result, so their 200 ms delays overlap on one client
  // instead of following one another.
  for (int i = 0; i < 20; ++i) calls.push_back(start(http_.perform(get("/v1/slow"))));
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/json");
  }
  EXPECT_EQ(standin_.count("GET", "/v1/slow"), 20u);
}

TEST_F(HttpClientTest, CancellingTheTaskDropsItsRequest) {
  Reply slow = Reply::with_json(200, {{"n", 1}});
  // Far longer than the 10 seconds waited below, so an answer cannot be what ends the request in
  // time.
  slow.delay = std::chrono::seconds(30);
  standin_.route("GET", "/v1/slow", slow);

  std::promise<std::string> ended;
  auto task = [](HttpClient& http, std::string url, std::promise<std::string>& ended) -> asio::awaitable<void> {
    HttpRequest r;
    r.url = std::move(url);
    try {
      auto answer = co_await http.perform(std::move(r));
      ended.set_value(answer ? "answered" : "failed");
    } catch (const boost::system::system_error& e) {
      ended.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
      throw;
    }
  };
  auto handle = rt_.spawn_cancellable(task(http_, standin_.base_url() + "/v1/slow", ended), "slow request");
  ASSERT_TRUE(wait_for_requests("GET", "/v1/slow", 1));
  handle.cancel();
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the request kept running";
  EXPECT_EQ(done.get(), "aborted");

  // The client goes on working after a transfer was dropped.
  standin_.route("GET", "/v1/quick", Reply::with_json(200, {{"n", 2}}));
  auto next = run(http_.perform(get("/v1/quick")));
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->status, 200);
}

// A transfer still in flight when its runtime ends goes with the runtime's other pending work, and so does the
// client its task held (the task's frame, the transfer and the client would otherwise hold each other for ever).
TEST_F(HttpClientTest, ARequestInFlightWhenItsRuntimeEndsLetsItsClientGo) {
  Reply slow = Reply::with_json(200, {{"n", 1}});
  slow.delay = std::chrono::seconds(30);
  standin_.route("GET", "/v1/slow", slow);
  std::weak_ptr<HttpClient> weak;
  {
    // Lives in an inner scope so that its destructor runs, with the request still pending, before
    // weak is checked.
    base::Runtime runtime{1, 1, "http-test"};
    auto http = std::make_shared<HttpClient>(default_http_options());
    weak = http;
    auto task = [](std::shared_ptr<HttpClient> http, std::string url) -> asio::awaitable<void> {
      HttpRequest r;
      r.url = std::move(url);
      (void)co_await http->perform(std::move(r));
    };
    // Moving http in leaves the task with the last strong reference, so weak can expire only once
    // the task lets go.
    runtime.spawn(task(std::move(http), standin_.base_url() + "/v1/slow"), "slow request");
    ASSERT_TRUE(wait_for_requests("GET", "/v1/slow", 1));
  }
  EXPECT_TRUE(weak.expired()) << "the request in flight kept its client alive";
}

// The same for a request whose start had not yet run when its runtime stopped: the only thread is kept busy
// behind the request's start until the runtime is stopping.
TEST_F(HttpClientTest, ARequestNotYetStartedWhenItsRuntimeEndsLetsItsClientGo) {
  std::weak_ptr<HttpClient> weak;
  {
    base::Runtime runtime{1, 1, "http-test"};
    auto http = std::make_shared<HttpClient>(default_http_options());
    weak = http;
    std::promise<void> initiating;
    auto task = [](std::shared_ptr<HttpClient> http, std::string url,
                   std::promise<void>& initiating) -> asio::awaitable<void> {
      HttpRequest r;
      r.url = std::move(url);
      // The cast relies on the runtime's executor belonging to an io_context; the context itself
      // is needed for stopped().
      auto& context = static_cast<asio::io_context&>(asio::query(co_await asio::this_coro::executor,
                                                                  asio::execution::context));
      // Queued before the request's start: it holds the thread until the runtime stops.
      asio::post(context, [&context] {
        while (!context.stopped()) std::this_thread::yield();
      });
      // Signalled after the blocker is queued. Any earlier, the runtime could begin to stop before
      // the blocker stood ahead of the request's start.
      initiating.set_value();
      (void)co_await http->perform(std::move(r));
    };
    runtime.spawn(task(std::move(http), standin_.base_url() + "/v1/never", initiating), "unstarted request");
    initiating.get_future().wait();
  }
  EXPECT_TRUE(weak.expired()) << "the unstarted request kept its client alive";
  EXPECT_EQ(standin_.count("GET", "/v1/never"), 0u);
}

// A connection closed without an answer has no status to report, so the result holds an error with
// a message.
TEST_F(HttpClientTest, ADroppedConnectionIsATransportFailure) {
  standin_.route("GET", "/v1/drop", Reply::dropped());
  auto r = run(http_.perform(get("/v1/drop")));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
}  // namespace brunq::api::testing
