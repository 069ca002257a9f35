// The tray through AppIndicator (StatusNotifierItem). Without an indicator host the library
// keeps the item to itself (or falls back to a legacy status icon): nothing fails, nothing shows.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include "shell/platform/linux/gui_impl.h"

namespace vm::shell {
namespace {

struct ItemContext {
  LinuxPlatform::Impl* impl;
  std::string id;
};

void onActivate(GtkMenuItem*, gpointer data) {
  auto* ctx = static_cast<ItemContext*>(data);
  ctx->impl->trayItemActivated(ctx->id);
}

// AppIndicator takes its picture from a file: the PNG goes into the user's runtime folder
// (owner-only), named by process so two shells do not share it.
std::optional<std::string> writeIconFile(const std::string& png) {
  const char* runtime = g_get_user_runtime_dir();
  const std::filesystem::path dir = std::filesystem::path(runtime) / "velmoran";
  const auto file = dir / ("tray-" + std::to_string(::getpid()) + ".png");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (!posixWriteFileOwnerOnly(file, png)) return std::nullopt;
  return file.string();
}

}  // namespace

void LinuxPlatform::Impl::trayItemActivated(const std::string& id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(mutex);
    handler = trayMenuHandler;
  }
  if (handler) handler(id);
}

void LinuxPlatform::Impl::setTrayIconNow(const std::string& png) {
  if (indicator == nullptr) return;
  const std::string& bytes = png.empty() ? options.appIconPng : png;
  if (bytes.empty()) return;
  if (auto file = writeIconFile(bytes)) {
    trayIconFile = *file;
    app_indicator_set_icon_full(APP_INDICATOR(indicator), trayIconFile.c_str(), "Velmoran");
  }
}

Status LinuxPlatform::Impl::createTrayNow(const TraySpec& spec) {
  if (indicator != nullptr) return Status::failure("the tray already exists");
  AppIndicator* created = app_indicator_new("app.velmoran.desktop", "application-x-executable",
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (created == nullptr) return Status::failure("the tray icon could not be created");
  indicator = reinterpret_cast<_AppIndicator*>(created);
  menu = gtk_menu_new();
  for (const auto& item : spec.items) {
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                        : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.id.empty()) {
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(onActivate), new ItemContext{this, item.id},
          [](gpointer p, GClosure*) { delete static_cast<ItemContext*>(p); }, GConnectFlags(0));
      trayItems[item.id] = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(created, GTK_MENU(menu));
  app_indicator_set_title(created, spec.tooltip.c_str());
  setTrayIconNow(spec.iconPng);
  app_indicator_set_status(created, APP_INDICATOR_STATUS_ACTIVE);
  return Status::success();
}

Status LinuxPlatform::createTray(const TraySpec& spec) {
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& item : spec.items) {
      if (!item.id.empty()) impl_->trayIds.insert(item.id);
    }
  }
  if (!impl_->onMain()) {
    Impl* impl = impl_.get();
    impl_->onMainThread([impl, spec] { impl->createTrayNow(spec); });
    return Status::success();
  }
  return impl_->createTrayNow(spec);
}

bool LinuxPlatform::setTrayItemEnabled(const std::string& id, bool enabled) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->trayIds.count(id) == 0) return false;
  }
  Impl* impl = impl_.get();
  impl_->onMainThread([impl, id, enabled] {
    auto it = impl->trayItems.find(id);
    if (it != impl->trayItems.end()) gtk_widget_set_sensitive(it->second, enabled);
  });
  return true;
}

bool LinuxPlatform::setTrayItemText(const std::string& id, const std::string& text) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->trayIds.count(id) == 0) return false;
  }
  Impl* impl = impl_.get();
  impl_->onMainThread([impl, id, text] {
    auto it = impl->trayItems.find(id);
    if (it != impl->trayItems.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  });
  return true;
}

bool LinuxPlatform::setTrayIcon(const std::string& png) {
  Impl* impl = impl_.get();
  impl_->onMainThread([impl, png] { impl->setTrayIconNow(png); });
  return true;
}

void LinuxPlatform::setTrayMenuHandler(TrayMenuHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->trayMenuHandler = std::move(handler);
}

void LinuxPlatform::setTrayIconHandler(TrayIconHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->trayIconHandler = std::move(handler);
}

}  // namespace vm::shell
