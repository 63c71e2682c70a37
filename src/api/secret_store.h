// The desktop secret store behind a small interface: libsecret (the Secret Service) in every build, plus
// memory and file stores that exist only in test builds.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/credentials.h"

namespace brunq::api {

struct SecretError {
  bool no_entry = false;  // the entry does not exist; otherwise the store failed
  std::string message;    // the store's own text; may quote nothing secret, but is still not logged
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::expected<std::string, SecretError> read(const CredentialEntry& entry) = 0;
  virtual std::expected<void, SecretError> write(const CredentialEntry& entry, std::string_view secret) = 0;
  // Deleting a missing entry answers no_entry.
  virtual std::expected<void, SecretError> remove(const CredentialEntry& entry) = 0;
};

// The Secret Service through libsecret: one schema with the attributes "service" and "user", stored in the
// default collection. Calls block; callers keep them off the main thread and the runtime's workers.
std::shared_ptr<SecretStore> make_libsecret_store();

// The process-wide store. Release builds: libsecret. Test builds also read BRUNQ_TEST_CREDENTIALS once:
// "memory" (a store inside this process) or "file:<dir>" (one file per entry in <dir>, so runs of the
// headless program can share a session; any other value also means memory); unset means libsecret.
std::shared_ptr<SecretStore> secret_store();

#ifdef BRUNQ_TEST_BUILD
std::shared_ptr<SecretStore> make_memory_secret_store();
std::shared_ptr<SecretStore> make_file_secret_store(std::filesystem::path dir);
// Makes `store` the process-wide store; answers the previous one.
std::shared_ptr<SecretStore> replace_secret_store_for_tests(std::shared_ptr<SecretStore> store);
#endif

}  // namespace brunq::api
