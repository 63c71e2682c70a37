// The Secret Service store (libsecret). One schema; the item attributes name the entry.
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>

#include "api/secret_store.h"

namespace brunq::api {

namespace {

// Keeps secrets in the Secret Service through libsecret's blocking password calls. Each operation
// takes the store's mutex, builds an attribute table from the entry and passes it with the one
// schema defined here. libsecret reports through a GError and a return value: an error is a store
// failure, while an empty-handed lookup or delete without an error means there is no entry.
const SecretSchema* credential_schema() {
  // With SECRET_SCHEMA_NONE the schema's name is matched along with the attributes, so renaming it
  // or an attribute would leave stored items unfound. The entry with a null name ends the
  // attribute list.
  static const SecretSchema schema = {
      "io.brunq.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SecretSchemaAttributeType(0)},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct HashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// The caller owns the table through the smart pointer and must keep it alive for the length of the
// libsecret call.
Attributes attributes_of(const CredentialEntry& entry) {
  // Keys and values are copied into the table, which frees them.
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strndup(entry.service.data(), entry.service.size()));
  g_hash_table_insert(t, g_strdup("user"), g_strndup(entry.user.data(), entry.user.size()));
  return Attributes(t);
}

// Takes ownership of `error` and frees it, after its message has been copied. A null error, or one
// without a message, gives the fallback; no_entry stays false.
SecretError failure_from(GError* error, const char* fallback) {
  SecretError out;
  out.message = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return out;
}

class LibsecretStore final : public SecretStore {
 public:
  std::expected<std::string, SecretError> read(const CredentialEntry& entry) override {
    std::lock_guard g(mutex_);
    auto attrs = attributes_of(entry);
    GError* error = nullptr;
    // The result is in non-pageable memory, which has to be given back with secret_password_free
    // rather than g_free.
    gchar* secret = secret_password_lookupv_nonpageable_sync(credential_schema(), attrs.get(), nullptr, &error);
    if (error) {
      if (secret) secret_password_free(secret);
      return std::unexpected(failure_from(error, "secret service lookup failed"));
    }
    // Null without an error means that no item matched.
    if (!secret) return std::unexpected(SecretError{.no_entry = true, .message = "no entry"});
    std::string out(secret);
    secret_password_free(secret);  // wipes the store's copy
    return out;
  }

  std::expected<void, SecretError> write(const CredentialEntry& entry, std::string_view secret) override {
    std::lock_guard g(mutex_);
    auto attrs = attributes_of(entry);
    // The label is what keyring programs show; lookups go by the attributes, not by this text.
    std::string label = entry.service + " " + entry.user;
    // A string_view needn't end in a NUL, which the C call requires, so the secret is copied
    // first.
    std::string text(secret);
    GError* error = nullptr;
    gboolean ok = secret_password_storev_sync(credential_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), text.c_str(), nullptr, &error);
    std::fill(text.begin(), text.end(), '\0');
    // A false result without an error is still a failure and gets the fallback text.
    if (!ok || error) return std::unexpected(failure_from(error, "secret service store failed"));
    return {};
  }

  std::expected<void, SecretError> remove(const CredentialEntry& entry) override {
    std::lock_guard g(mutex_);
    auto attrs = attributes_of(entry);
    GError* error = nullptr;
    // False without an error means nothing was deleted, which is answered as no_entry below.
    gboolean removed = secret_password_clearv_sync(credential_schema(), attrs.get(), nullptr, &error);
    if (error) return std::unexpected(failure_from(error, "secret service delete failed"));
    if (!removed) return std::unexpected(SecretError{.no_entry = true, .message = "no entry"});
    return {};
  }

 private:
  // The synchronous calls each spin a private main context; one at a time keeps the D-Bus traffic simple.
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace brunq::api
