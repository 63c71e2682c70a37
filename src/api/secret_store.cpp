/*
 * Picks the process-wide secret store on first use and keeps it in g_store for later callers.
 * g_store_mutex covers both the choice and a test's replacement.
 */
#include "api/secret_store.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "api/log_targets.h"
#include "base/log.h"
#include "base/test_settings.h"

namespace brunq::api {

namespace {

std::mutex g_store_mutex;
std::shared_ptr<SecretStore> g_store;  // guarded by g_store_mutex

std::shared_ptr<SecretStore> choose_store() {
#ifdef BRUNQ_TEST_BUILD
  if (auto v = base::test_setting("BRUNQ_TEST_CREDENTIALS")) {
    std::string_view choice(*v);
    if (choice == "memory") {
      base::log::info(log_targets::api, "credentials: test store in memory");
      return make_memory_secret_store();
    }
    // The size check wants a folder after the five characters of "file:"; a bare "file:" falls
    // through to the warning and the memory store.
    if (choice.starts_with("file:") && choice.size() > 5) {
      base::log::info(log_targets::api, "credentials: test store in {}", choice.substr(5));
      return make_file_secret_store(std::string(choice.substr(5)));
    }
    // A mistyped value must not send a test run to the user's own keyring.
    base::log::warn(log_targets::api, "credentials: unknown BRUNQ_TEST_CREDENTIALS value, test store in memory");
    return make_memory_secret_store();
  }
#endif
  return make_libsecret_store();
}

}  // namespace

std::shared_ptr<SecretStore> secret_store() {
  std::lock_guard g(g_store_mutex);
  // Choosing under the lock keeps two first callers from making two stores.
  if (!g_store) g_store = choose_store();
  return g_store;
}

#ifdef BRUNQ_TEST_BUILD
std::shared_ptr<SecretStore> replace_secret_store_for_tests(std::shared_ptr<SecretStore> store) {
  std::lock_guard g(g_store_mutex);
  // Putting in a null store makes the next secret_store() call choose afresh.
  return std::exchange(g_store, std::move(store));
}
#endif

}  // namespace brunq::api
