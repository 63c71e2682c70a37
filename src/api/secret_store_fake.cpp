// Stores that exist only in test builds: a store inside the process and one file per entry in a folder.
#ifdef BRUNQ_TEST_BUILD

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "api/secret_store.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"

namespace brunq::api {

namespace {

class MemoryStore final : public SecretStore {
 public:
  std::expected<std::string, SecretError> read(const CredentialEntry& entry) override {
    std::lock_guard g(mutex_);
    auto it = secrets_.find({entry.service, entry.user});
    if (it == secrets_.end()) return std::unexpected(SecretError{.no_entry = true, .message = "no entry"});
    return it->second;
  }
  std::expected<void, SecretError> write(const CredentialEntry& entry, std::string_view secret) override {
    std::lock_guard g(mutex_);
    // Creates the entry or replaces its earlier secret.
    secrets_[{entry.service, entry.user}] = std::string(secret);
    return {};
  }
  std::expected<void, SecretError> remove(const CredentialEntry& entry) override {
    std::lock_guard g(mutex_);
    if (secrets_.erase({entry.service, entry.user}) == 0)
      return std::unexpected(SecretError{.no_entry = true, .message = "no entry"});
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

class FileStore final : public SecretStore {
 public:
  explicit FileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::expected<std::string, SecretError> read(const CredentialEntry& entry) override {
    std::lock_guard g(mutex_);
    auto text = base::read_file(path_of(entry));
    // A file that doesn't exist becomes no_entry through error_of; other read errors count as
    // store failures.
    if (!text) return std::unexpected(error_of(text.error()));
    return std::move(*text);
  }
  std::expected<void, SecretError> write(const CredentialEntry& entry, std::string_view secret) override {
    std::lock_guard g(mutex_);
    (void)base::create_private_folders(dir_);
    auto done = base::write_file_atomic(path_of(entry), secret);  // 0600
    if (!done) return std::unexpected(error_of(done.error()));
    return {};
  }
  std::expected<void, SecretError> remove(const CredentialEntry& entry) override {
    std::lock_guard g(mutex_);
    std::error_code ec;
    // remove answers false both on failure and when there was no file; only a failure sets ec, so
    // ec is looked at first.
    if (!std::filesystem::remove(path_of(entry), ec)) {
      if (ec) return std::unexpected(error_of(ec));
      return std::unexpected(SecretError{.no_entry = true, .message = "no entry"});
    }
    return {};
  }

 private:
  // The entry's names never reach the path raw.
  std::filesystem::path path_of(const CredentialEntry& entry) const {
    // The newline keeps the two names apart: service "a" with user "bc" and service "ab" with user
    // "c" would otherwise share a file. The base64url alphabet has no slash or dot, so the result
    // stays a single name inside dir_. Changing this encoding would orphan files already written.
    return dir_ / (base::base64url_encode(entry.service + '\n' + entry.user) + ".secret");
  }
  static SecretError error_of(std::error_code ec) {
    return SecretError{.no_entry = ec == std::errc::no_such_file_or_directory, .message = ec.message()};
  }

  // Orders calls on this object only; another process or another FileStore on the same folder
  // doesn't share it.
  std::mutex mutex_;
  std::filesystem::path dir_;
};

}  // namespace

std::shared_ptr<SecretStore> make_memory_secret_store() { return std::make_shared<MemoryStore>(); }
std::shared_ptr<SecretStore> make_file_secret_store(std::filesystem::path dir) {
  return std::make_shared<FileStore>(std::move(dir));
}

}  // namespace brunq::api

#endif  // BRUNQ_TEST_BUILD
