// libsecret kept in its own translation unit: its headers pull in GLib and D-Bus.
#include <libsecret/secret.h>

#include "shell/platform/linux/secret_store.h"

namespace vm::shell::linux_ui {
namespace {

const SecretSchema* tokenSchema() {
  static const SecretSchema schema = {
      "app.velmoran.desktop.Token",
      SECRET_SCHEMA_NONE,
      {{"file", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

// No session bus, or no keyring daemon on it: the file form takes over. A keyring that
// answers but refuses (locked, prompt dismissed) is an error the person must see.
// Without DBUS_SESSION_BUS_ADDRESS GIO tries to autolaunch a bus through dbus-launch; a
// missing or failing dbus-launch comes back as a spawn error, and means no bus just the same.
bool unreachable(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == G_DBUS_ERROR || error->domain == G_SPAWN_ERROR ||
      error->domain == G_SPAWN_EXIT_ERROR) {
    return true;
  }
  return error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED;
}

class SecretServiceKeyring final : public Keyring {
 public:
  StoreResult store(const std::string& entry, const std::string& secret) override {
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(tokenSchema(), SECRET_COLLECTION_DEFAULT,
                                                   "Velmoran device token", secret.c_str(), nullptr,
                                                   &error, "file", entry.c_str(), nullptr);
    if (ok) return {Outcome::Stored, {}};
    StoreResult result{unreachable(error) ? Outcome::Unavailable : Outcome::Failed,
                       error != nullptr ? error->message : "Secret Service refused the token"};
    if (error != nullptr) g_error_free(error);
    return result;
  }

  std::optional<std::string> lookup(const std::string& entry) override {
    GError* error = nullptr;
    gchar* value =
        secret_password_lookup_sync(tokenSchema(), nullptr, &error, "file", entry.c_str(), nullptr);
    if (error != nullptr) g_error_free(error);
    if (value == nullptr) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
  }
};

}  // namespace

std::unique_ptr<Keyring> makeSecretServiceKeyring() {
  return std::make_unique<SecretServiceKeyring>();
}

}  // namespace vm::shell::linux_ui
