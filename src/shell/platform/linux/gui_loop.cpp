// The GTK main loop: start, setup step, tasks from other threads, quit.
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "shell/platform/linux/gui_impl.h"

namespace vm::shell {
namespace {

gboolean runTask(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}

void freeTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// SIGTERM, SIGINT and SIGHUP arrive as main-loop events, so the shell can end the runner's
// group before it goes instead of leaving the runner to init.
gboolean onTerminationSignal(gpointer data) {
  auto* impl = static_cast<LinuxPlatform::Impl*>(data);
  QuitRequestHandler handler;
  {
    std::lock_guard lock(impl->mutex);
    handler = impl->quitRequestHandler;
  }
  if (handler) {
    handler();
  } else if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void LinuxPlatform::Impl::post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runTask, new std::function<void()>(std::move(task)),
                  freeTask);
}

void LinuxPlatform::Impl::onMainThread(std::function<void()> task) {
  if (onMain()) {
    task();
  } else {
    post(std::move(task));
  }
}

void LinuxPlatform::Impl::setAppIcon() {
  const std::string& png = options.appIconPng;
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                               png.size(), nullptr);
  if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  }
  g_object_unref(loader);
}

int LinuxPlatform::run(const WindowOptions& mainWindow, std::function<Status()> setup) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool none = (display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0');
    std::fprintf(stderr, "velmoran: uygulama başlatılırken bir hata oluştu: %s\n",
                 none ? "ekran yok (DISPLAY ve WAYLAND_DISPLAY boş; masaüstü oturumunda çalıştır)"
                      : "ekran açılamadı (DISPLAY ya da WAYLAND_DISPLAY erişilemez)");
    return 101;
  }
  impl_->mainThread = std::this_thread::get_id();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal, onTerminationSignal, impl_.get());
  }
  impl_->setUpContext();
  impl_->setAppIcon();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->running = true;
  }
  if (Status created = createWindow(mainWindow); !created) {
    std::fprintf(stderr, "velmoran: uygulama başlatılırken bir hata oluştu: %s\n",
                 created.error.c_str());
    return 101;
  }
  if (impl_->options.testHook) impl_->startTestHook();
  Impl::post([setup = std::move(setup)] {
    Status done = setup ? setup() : Status::success();
    if (!done) {
      std::fprintf(stderr, "velmoran: the application setup failed: %s\n", done.error.c_str());
      std::fflush(stderr);
      std::_Exit(101);
    }
  });
  gtk_main();
  std::lock_guard lock(impl_->mutex);
  impl_->running = false;
  return impl_->quitCode;
}

void LinuxPlatform::setQuitRequestHandler(QuitRequestHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->quitRequestHandler = std::move(handler);
}

void LinuxPlatform::runOnMainThread(std::function<void()> task) { Impl::post(std::move(task)); }

void LinuxPlatform::quit(int code) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->quitCode = code;
  }
  Impl::post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace vm::shell
