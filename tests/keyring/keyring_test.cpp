// Runs against a real gnome-keyring (see run_with_keyring.sh); never against the user's own keyring.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/credentials.h"
#include "api/secret_store.h"
#include "base/encoding.h"

namespace brunq::api {
namespace {

// Checks the libsecret store and the credential helpers above it against a live keyring. The
// fixture swaps that store in and drops the remembered device key before a test body runs, so the
// helpers and the direct reads go through the same store. One test works on raw entries, the other
// on session tokens and the device key. Every entry shares one service name and differs only in
// its user part.
constexpr std::string_view kApp = "io.brunq.keyringtest";

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Refuse to run outside the private session the wrapper sets up: skipped, or failed under CI.
    if (!std::getenv("BRUNQ_KEYRING_INNER")) {
      // Both FAIL and GTEST_SKIP return from SetUp, and gtest then leaves the test body out, so
      // the store is not replaced without a private session.
      if (std::getenv("CI")) FAIL() << "no private keyring session (run through run_with_keyring.sh)";
      GTEST_SKIP() << "run through run_with_keyring.sh";
    }
    replace_secret_store_for_tests(make_libsecret_store());
    forget_device_key_for_tests();
  }
};

// What another Secret Service client sees for the entry (secret-tool, when installed).
std::optional<std::string> secret_tool_lookup(const CredentialEntry& e) {
  std::string cmd = "secret-tool lookup service '" + e.service + "' user '" + e.user + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  // Nullopt means the pipe could not be opened; a lookup that finds nothing gives an empty string
  // instead, as the exit status is not looked at.
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

TEST_F(Keyring, StoreReadReplaceDelete) {
  auto store = secret_store();
  CredentialEntry entry{std::string(kApp), "session"};
  // Same service, different user: the later checks on it show that replacing or removing one entry
  // leaves its neighbour alone.
  CredentialEntry other{std::string(kApp), "parked:user_1"};

  auto missing = store->read(entry);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().no_entry) << missing.error().message;

  ASSERT_TRUE(store->write(entry, "first")) << "write failed";
  ASSERT_TRUE(store->write(other, "other"));
  // A failed read compares as "<failed>", so it shows up as a mismatch instead of a dereferenced
  // error.
  EXPECT_EQ(store->read(entry).value_or("<failed>"), "first");

  ASSERT_TRUE(store->write(entry, "second"));
  EXPECT_EQ(store->read(entry).value_or("<failed>"), "second");
  EXPECT_EQ(store->read(other).value_or("<failed>"), "other");
  if (std::system("command -v secret-tool >/dev/null 2>&1") == 0) {
    EXPECT_EQ(secret_tool_lookup(entry), "second");
  }

  ASSERT_TRUE(store->remove(entry));
  auto gone = store->read(entry);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().no_entry);
  // Removing an entry that is already gone is an error marked no_entry, not a silent success.
  auto again = store->remove(entry);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().no_entry);
  EXPECT_EQ(store->read(other).value_or("<failed>"), "other");
  ASSERT_TRUE(store->remove(other));
}

TEST_F(Keyring, SessionTokensAndDeviceKey) {
  CredentialEntry session{std::string(kApp), "session"};
  // The quote inside the refresh token would be lost or break the reading if the stored form did
  // not escape it.
  Tokens tokens{"header.payload.sig", "refresh\"token"};
  store_session(session, tokens);
  EXPECT_EQ(load_session(session), tokens);
  store_session(session, Tokens{"a2", "r2"});
  EXPECT_EQ(load_session(session), (Tokens{"a2", "r2"}));
  delete_credential(session);
  EXPECT_EQ(load_session(session), std::nullopt);

  auto key = device_key(kApp);
  ASSERT_TRUE(key);
  auto raw = base::base64url_decode(*key);  // the text form of a 32-byte key
  ASSERT_TRUE(raw) << *key;
  EXPECT_EQ(raw->size(), 32u);
  // Without this the next call could answer from memory and prove nothing about the stored key.
  forget_device_key_for_tests();
  EXPECT_EQ(device_key(kApp), key);  // read back from the keyring, not made again
  EXPECT_EQ(secret_store()->read({std::string(kApp), "device-key"}).value_or(""), *key);
}

}  // namespace
}  // namespace brunq::api
