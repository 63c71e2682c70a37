/*
 * Checks how sessions and the device key travel between memory and the secret store, including
 * what happens when the store fails. The Credentials fixture swaps in a ScriptedStore and captures
 * log lines; tests call the api functions and then look behind them through the store's inner
 * memory store. The device key and the chosen store are process-wide state, so the fixture resets
 * both around each test. The last two tests leave the fixture aside and cover the file store and
 * the choice of store from the environment.
 */
#include "api/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "api/secret_store.h"
#include "base/coroutine_frame_warning.h"
#include "base/encoding.h"
#include "base/log.h"
#include "support/temp_dir.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::api {
namespace {

constexpr std::string_view kApp = "io.brunq.test";

// Wraps a store: counts writes and can be told to fail reads or writes.
class ScriptedStore final : public SecretStore {
 public:
  // Public so that tests can change or read the stored text directly, without touching the
  // counters, the failure switches or the session functions' own bookkeeping.
  std::shared_ptr<SecretStore> inner = make_memory_secret_store();
  std::atomic<int> writes{0};
  // Goes up only after the inner store has answered, so a waiter that sees it change knows the
  // value was already taken. A read refused by fail_reads is not counted.
  std::atomic<int> reads{0};  // reads answered
  std::atomic<bool> fail_reads{false}, fail_writes{false}, fail_removes{false};

  std::expected<std::string, SecretError> read(const CredentialEntry& e) override {
    if (fail_reads) return std::unexpected(SecretError{.no_entry = false, .message = "locked"});
    auto r = inner->read(e);
    ++reads;
    return r;
  }
  std::expected<void, SecretError> write(const CredentialEntry& e, std::string_view s) override {
    // Counted before the failure switch is looked at, so refused attempts count too. A count of 0
    // therefore proves that no write was even tried.
    ++writes;
    if (fail_writes) return std::unexpected(SecretError{.no_entry = false, .message = "locked"});
    return inner->write(e, s);
  }
  std::expected<void, SecretError> remove(const CredentialEntry& e) override {
    if (fail_removes) return std::unexpected(SecretError{.no_entry = false, .message = "locked"});
    return inner->remove(e);
  }
};

class Credentials : public ::testing::Test {
 protected:
  // The store is replaced before the key is forgotten, so the next device_key call has to go to
  // this test's store.
  void SetUp() override {
    previous_ = replace_secret_store_for_tests(store_);
    forget_device_key_for_tests();
    // The mutex is there because a record may be logged from a thread other than the test's own.
    // The lambda holds this, so TearDown has to unhook it before the fixture is destroyed.
    base::log::set_console_for_tests([this](const base::log::Record& r) {
      std::lock_guard g(log_mutex_);
      logged_.push_back(std::string(r.target) + " " + std::string(r.message));
    });
  }
  void TearDown() override {
    base::log::set_console_for_tests(nullptr);
    forget_device_key_for_tests();
    replace_secret_store_for_tests(previous_);
  }
  std::vector<std::string> logged() {
    std::lock_guard g(log_mutex_);
    return logged_;
  }
  // Drives a coroutine to its end on the calling thread. Each call has an io_context of its own,
  // io.run() returns once the spawned task has no work left, and get() hands over the result or
  // rethrows what the task threw.
  template <typename T>
  T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return fut.get();
  }

  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>();
  std::shared_ptr<SecretStore> previous_;
  std::mutex log_mutex_;
  std::vector<std::string> logged_;
};

const CredentialEntry kSession{std::string(kApp), "session"};

TEST_F(Credentials, TokensStoredAndReadBack) {
  Tokens t{"acc.ess", "ref\"resh"};
  store_session(kSession, t);
  // The quote inside the refresh token makes the round trip depend on JSON escaping in both
  // directions.
  EXPECT_EQ(load_session(kSession), t);
  // The stored form: compact, ordered, quote escaped.
  EXPECT_EQ(*store_->inner->read(kSession), R"({"access_token":"acc.ess","refresh_token":"ref\"resh"})");
  // Another entry is independent.
  EXPECT_EQ(load_session(parked_entry(kApp, "u1")), std::nullopt);
  store_session(parked_entry(kApp, "u1"), Tokens{"a2", "r2"});
  EXPECT_EQ(load_session(parked_entry(kApp, "u1")), (Tokens{"a2", "r2"}));
  EXPECT_EQ(load_session(kSession), t);
  EXPECT_TRUE(logged().empty());
}

TEST_F(Credentials, APrefetchedReadAnswersTheNextLoadOfItsEntryUnlessTheEntryChangedFirst) {
  // Starts a prefetch and waits for its read to be answered, so that the store can change underneath it.
  const auto prefetched = [this] {
    // Taken before the prefetch starts. Read afterwards, it could already include a fast prefetch,
    // and the loop would then wait for a change that never comes.
    const int before = store_->reads;
    prefetch_session(kSession);
    // The limit turns a prefetch that never reads into a failed expectation instead of a hanging
    // test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (store_->reads == before && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  };
  store_session(kSession, Tokens{"a1", "r1"});
  // Taken once by the same entry; the next load reads the store again.
  prefetched();
  // Written behind the api's back, so the prefetched value is not dropped. The store now holds a2,
  // and the load that still answers a1 can only have got it from the prefetch.
  store_->inner->write(kSession, R"({"access_token":"a2","refresh_token":"r2"})");
  EXPECT_EQ(load_session(kSession), (Tokens{"a1", "r1"}));
  EXPECT_EQ(load_session(kSession), (Tokens{"a2", "r2"}));
  // Another entry's load does not take it.
  prefetched();
  EXPECT_EQ(load_session(parked_entry(kApp, "u1")), std::nullopt);
  // The prefetch took a2 and the load of u1 left it alone. With a3 now in the store, getting a2
  // shows that the prefetched value was still waiting for its own entry.
  store_->inner->write(kSession, R"({"access_token":"a3","refresh_token":"r3"})");
  EXPECT_EQ(load_session(kSession), (Tokens{"a2", "r2"}));
  // Storing or deleting the entry after the read drops it: the load sees the change.
  prefetch_session(kSession);
  // No wait for the read here: the prefetch may be finished or still under way, and in either case
  // the new tokens must win over what it read.
  store_session(kSession, Tokens{"a4", "r4"});
  EXPECT_EQ(load_session(kSession), (Tokens{"a4", "r4"}));
  prefetch_session(kSession);
  delete_credential(kSession);
  EXPECT_EQ(load_session(kSession), std::nullopt);
}

TEST_F(Credentials, StoredValueThatIsNotTokensReadsAsSignedOut) {
  const char* cases[] = {
      R"({"access_token":"a"})",
      R"({"refresh_token":"r"})",
      R"({"access_token":"a","refresh_token":5})",
      R"({"access_token":null,"refresh_token":"r"})",
      R"(["a","r"])",
      R"("a")",
      "not json",
      "",
      R"({"access_token":"a","refresh_token":"r"} trailing)",
  };
  for (const char* text : cases) {
    // Goes to the inner store because store_session could only write well-formed tokens.
    ASSERT_TRUE(store_->inner->write(kSession, text));
    EXPECT_EQ(load_session(kSession), std::nullopt) << text;
    // Nothing is deleted on a bad read.
    EXPECT_EQ(*store_->inner->read(kSession), text);
  }
  // Extra members are ignored.
  ASSERT_TRUE(store_->inner->write(kSession, R"({"x":1,"refresh_token":"r","access_token":"a"})"));
  EXPECT_EQ(load_session(kSession), (Tokens{"a", "r"}));
  // A store that cannot be read also gives signed out, silently.
  store_->fail_reads = true;
  // The store still holds the valid tokens a and r, so the empty answer comes from the failed read
  // alone.
  EXPECT_EQ(load_session(kSession), std::nullopt);
  EXPECT_TRUE(logged().empty());
}

TEST_F(Credentials, SetSessionKeepsTheSessionInMemoryWhenTheStoreFails) {
  SessionSlot slot;
  store_->fail_writes = true;
  run(set_session(kSession, slot, Tokens{"a", "r"}));
  EXPECT_EQ(slot.tokens, (Tokens{"a", "r"}));
  EXPECT_EQ(logged(), std::vector<std::string>{"brunq_desktop_lib::api couldn't store the session"});
  // The store still fails, yet the slot takes the newer tokens, and the log gains a second line
  // rather than staying silent after the first.
  run(set_session(kSession, slot, Tokens{"a2", "r2"}));
  EXPECT_EQ(logged().size(), 2u);  // once per write

  store_->fail_writes = false;
  run(set_session(kSession, slot, Tokens{"a3", "r3"}));
  EXPECT_EQ(slot.tokens, (Tokens{"a3", "r3"}));
  EXPECT_EQ(load_session(kSession), (Tokens{"a3", "r3"}));
}

TEST_F(Credentials, ClearSessionEmptiesMemoryEvenWhenTheDeleteFails) {
  SessionSlot slot;
  run(set_session(kSession, slot, Tokens{"a", "r"}));
  store_->fail_removes = true;
  // The refused delete leaves the tokens in the store while the slot is emptied, so memory and
  // store disagree until the next call.
  run(clear_session(kSession, slot));
  EXPECT_EQ(slot.tokens, std::nullopt);
  store_->fail_removes = false;
  // The slot is already empty at this point, so the delete must not depend on there being tokens
  // in memory.
  run(clear_session(kSession, slot));
  EXPECT_EQ(load_session(kSession), std::nullopt);
  run(clear_session(kSession, slot));  // no entry: ignored
  // Unlike a failed write, a failed delete is not logged, and neither is deleting an entry that
  // does not exist.
  EXPECT_TRUE(logged().empty());
}

TEST_F(Credentials, ClientFormsUseTheClientsEntryAndSlot) {
  // Has just the two accessors that the client forms use. Its entry is spelled out by hand and
  // read back through parked_entry, which pins the "parked:" prefix as the stored name.
  struct FakeClient {
    CredentialEntry entry{std::string(kApp), "parked:u9"};
    SessionSlot slot;
    const CredentialEntry& credential_entry() const { return entry; }
    SessionSlot& session() { return slot; }
  } client;
  run(set_session(client, Tokens{"a", "r"}));
  EXPECT_EQ(load_session(parked_entry(kApp, "u9")), (Tokens{"a", "r"}));
  EXPECT_EQ(client.slot.tokens, (Tokens{"a", "r"}));
  run(clear_session(client));
  EXPECT_EQ(load_session(parked_entry(kApp, "u9")), std::nullopt);
  EXPECT_EQ(client.slot.tokens, std::nullopt);
}

// Braced temporaries as arguments inside co_await (heap-sized strings, so a double destruction would show).
asio::awaitable<std::optional<Tokens>> braced_arguments(SessionSlot& slot) {
  const std::string long_text(64, 'x');
  co_await set_session(CredentialEntry{std::string(kApp), "session" + long_text}, slot,
                       Tokens{"access" + long_text, "refresh" + long_text});
  // Writes to the same entry but has no slot to update. The store therefore ends with the "a" and
  // "r" texts while the slot keeps "access" and "refresh", and the test below checks one of each.
  co_await store_session_async(CredentialEntry{std::string(kApp), "session" + long_text},
                               Tokens{"a" + long_text, "r" + long_text});
  co_return co_await load_session_async(CredentialEntry{std::string(kApp), "session" + long_text});
}

TEST_F(Credentials, BracedTemporariesInsideCoAwait) {
  SessionSlot slot;
  for (int i = 0; i < 20; ++i) {
    auto loaded = run(braced_arguments(slot));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->access_token, "a" + std::string(64, 'x'));
    EXPECT_EQ(slot.tokens->refresh_token, "refresh" + std::string(64, 'x'));
  }
}

// 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding, from the
// URL-safe alphabet.
bool looks_like_key(const std::string& k) {
  return k.size() == 43 && k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                               std::string::npos;
}

const CredentialEntry kDeviceKey{std::string(kApp), "device-key"};

TEST_F(Credentials, DeviceKeyIsCreatedOnceAndStable) {
  auto key = device_key(kApp);
  ASSERT_TRUE(key);
  EXPECT_TRUE(looks_like_key(*key)) << *key;
  auto bytes = base::base64url_decode(*key);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_EQ(*store_->inner->read(kDeviceKey), *key);
  EXPECT_EQ(device_key(kApp), key);
  // A later run reads the stored key back instead of making a new one.
  forget_device_key_for_tests();
  // With the remembered key gone, the same answer can only come from the store, and the single
  // write counted below shows that nothing was stored again.
  EXPECT_EQ(device_key(kApp), key);
  EXPECT_EQ(store_->writes.load(), 1);
  // Another profile's key is a different random value.
  forget_device_key_for_tests();
  auto other = device_key("io.brunq.other");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *key);
}

TEST_F(Credentials, MalformedStoredDeviceKeyIsReplaced) {
  const std::string valid(43, 'A');
  // The first two miss the length of 43 by one on either side. The next two have the right length
  // but end in a character outside the URL-safe alphabet.
  const std::string cases[] = {std::string(42, 'A'), std::string(44, 'A'), std::string(42, 'A') + "+",
                               std::string(42, 'A') + "=", ""};
  for (const auto& bad : cases) {
    // Without this the key remembered from the previous round would answer, and the bad stored
    // text would not be looked at.
    forget_device_key_for_tests();
    ASSERT_TRUE(store_->inner->write(kDeviceKey, bad));
    auto key = device_key(kApp);
    ASSERT_TRUE(key) << bad;
    EXPECT_TRUE(looks_like_key(*key));
    EXPECT_EQ(*store_->inner->read(kDeviceKey), *key);
  }
  forget_device_key_for_tests();
  ASSERT_TRUE(store_->inner->write(kDeviceKey, valid));
  // The counterpart to the cases above: a stored text of the right length and alphabet is used as
  // it stands, even though device_key did not make it.
  EXPECT_EQ(device_key(kApp), valid);
}

TEST_F(Credentials, DeviceKeyFailuresAnswerNoneAndAreRetried) {
  store_->fail_reads = true;
  EXPECT_EQ(device_key(kApp), std::nullopt);
  EXPECT_EQ(store_->writes.load(), 0);  // a read failure never overwrites the stored key
  store_->fail_reads = false;
  store_->fail_writes = true;
  // A new key that could not be stored is not handed out, since a later run would have no way to
  // find it again.
  EXPECT_EQ(device_key(kApp), std::nullopt);
  store_->fail_writes = false;
  // Nothing is forgotten between the calls, so success here shows that a failure is not remembered
  // as the answer.
  auto key = device_key(kApp);
  ASSERT_TRUE(key);
  EXPECT_EQ(*store_->inner->read(kDeviceKey), *key);
}

TEST_F(Credentials, ConcurrentFirstUsesShareOneKey) {
  std::vector<std::optional<std::string>> keys(8);
  {
    std::vector<std::jthread> threads;
    // The vector has its full size beforehand and each thread writes only its own element, so the
    // results need no lock. The jthreads join at the end of the block, before any key is read.
    for (auto& k : keys) threads.emplace_back([&k] { k = device_key(kApp); });
  }
  // The awaitable form agrees.
  EXPECT_EQ(run(device_key_async(std::string(kApp))), keys[0]);
  std::set<std::optional<std::string>> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), 1u);
  ASSERT_TRUE(keys[0]);
  // Equal keys alone could hide a thread that overwrote the stored one and read it back; one write
  // rules that out.
  EXPECT_EQ(store_->writes.load(), 1);
}

TEST(FileSecretStore, KeepsEntriesAcrossInstances) {
  test::TempDir dir;
  // The name holds separators and parent steps on purpose: used as a path it would lead out of the
  // folder.
  CredentialEntry entry{"io.brunq.test", "parked:../../etc/passwd"};
  {
    auto store = make_file_secret_store(dir.path());
    EXPECT_TRUE(store->read(entry).error().no_entry);
    ASSERT_TRUE(store->write(entry, "secret"));
  }
  // A new instance on the same folder, after the first is gone, so the secret must come from disk.
  auto store = make_file_secret_store(dir.path());
  EXPECT_EQ(*store->read(entry), "secret");
  // The entry name never becomes a path: the one file sits directly in the folder.
  int files = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(f.path().parent_path(), dir.path());
    ++files;
  }
  EXPECT_EQ(files, 1);
  ASSERT_TRUE(store->remove(entry));
  EXPECT_TRUE(store->remove(entry).error().no_entry);
}

TEST(SecretStoreChoice, TestBuildsPickTheStoreFromTheEnvironment) {
  test::TempDir dir;
  CredentialEntry entry{"io.brunq.test", "session"};
  // The store in use so far is kept here and put back at the end, so that later tests find it
  // unchanged.
  auto saved = replace_secret_store_for_tests(nullptr);  // the next secret_store() chooses again
  {
    test::ScopedEnv env("BRUNQ_TEST_CREDENTIALS", ("file:" + dir.path().string()).c_str());
    ASSERT_TRUE(secret_store()->write(entry, "in a file"));
    // Read through a separate file store on the same folder, which proves where the chosen store
    // wrote.
    EXPECT_EQ(*make_file_secret_store(dir.path())->read(entry), "in a file");
  }
  // Drops the store chosen above; the choice is made once, so a changed variable alone would have
  // no effect.
  replace_secret_store_for_tests(nullptr);
  {
    test::ScopedEnv env("BRUNQ_TEST_CREDENTIALS", "memory");
    auto store = secret_store();
    // The folder still holds this entry, so a missing entry shows that the new store does not look
    // there.
    EXPECT_TRUE(store->read(entry).error().no_entry);
    ASSERT_TRUE(store->write(entry, "in memory"));
    EXPECT_EQ(secret_store(), store);  // chosen once
    EXPECT_EQ(*make_file_secret_store(dir.path())->read(entry), "in a file");
  }
  replace_secret_store_for_tests(saved);
}

}  // namespace
}  // namespace brunq::api

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END
