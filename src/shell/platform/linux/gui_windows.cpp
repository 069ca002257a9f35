// Windows: one GtkWindow with one WebKitWebView each. Calls from other threads are queued on
// the main loop; what they answer comes from the record's mirrored state.
#include <cstring>

#include "shell/platform/linux/gui_impl.h"

namespace vm::shell {
namespace {

using Rec = std::shared_ptr<WindowRecord>;

struct SignalContext {
  LinuxPlatform::Impl* impl;
  Rec rec;
};

void freeContext(gpointer data, GClosure*) { delete static_cast<SignalContext*>(data); }

template <typename F>
void connect(gpointer instance, const char* signal, F callback, LinuxPlatform::Impl* impl,
             const Rec& rec) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new SignalContext{impl, rec},
                        freeContext, GConnectFlags(0));
}

bool isOwnOrigin(const std::string& url) {
  const std::string prefix = std::string(kLinuxOwnOrigin) + "/";
  return url.compare(0, prefix.size(), prefix) == 0 || url == kLinuxOwnOrigin;
}

gboolean onDelete(GtkWidget*, GdkEvent*, SignalContext* ctx) {
  bool prevent = false;
  ctx->impl->fireWindowEvent(*ctx->rec, WindowEventKind::CloseRequested, &prevent);
  return prevent ? TRUE : FALSE;
}

gboolean onFocusIn(GtkWidget*, GdkEvent*, SignalContext* ctx) {
  ctx->impl->fireWindowEvent(*ctx->rec, WindowEventKind::Focused, nullptr);
  return FALSE;
}

gboolean onFocusOut(GtkWidget*, GdkEvent*, SignalContext* ctx) {
  ctx->impl->fireWindowEvent(*ctx->rec, WindowEventKind::Blurred, nullptr);
  return FALSE;
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure* e, SignalContext* ctx) {
  WindowRecord& rec = *ctx->rec;
  const bool moved = e->x != rec.x || e->y != rec.y;
  const bool resized = e->width != rec.width || e->height != rec.height;
  rec.x = e->x;
  rec.y = e->y;
  rec.width = e->width;
  rec.height = e->height;
  if (moved) ctx->impl->fireWindowEvent(rec, WindowEventKind::Moved, nullptr);
  if (resized) ctx->impl->fireWindowEvent(rec, WindowEventKind::Resized, nullptr);
  return FALSE;
}

void onVisibility(GtkWidget*, SignalContext* ctx, bool visible) {
  std::lock_guard lock(ctx->impl->mutex);
  ctx->rec->visible = visible;
}
void onShow(GtkWidget* w, SignalContext* ctx) { onVisibility(w, ctx, true); }
void onHide(GtkWidget* w, SignalContext* ctx) { onVisibility(w, ctx, false); }

void onDestroy(GtkWidget*, SignalContext* ctx) {
  auto* impl = ctx->impl;
  Rec rec = ctx->rec;
  {
    std::lock_guard lock(impl->mutex);
    rec->alive = false;
    rec->visible = false;
    auto it = impl->windows.find(rec->label);
    if (it != impl->windows.end() && it->second == rec) impl->windows.erase(it);
  }
  impl->fireWindowEvent(*rec, WindowEventKind::Destroyed, nullptr);
  rec->window = nullptr;
  rec->view = nullptr;
}

// A new document: its listeners are gone, and its address is what WebKit committed.
void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, SignalContext* ctx) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri != nullptr ? uri : "";
  if (event == WEBKIT_LOAD_COMMITTED) {
    std::lock_guard lock(ctx->impl->mutex);
    ctx->rec->committedUrl = url;
    ctx->rec->page += 1;
    ctx->rec->listeners.clear();
  } else if (event == WEBKIT_LOAD_FINISHED && ctx->impl->options.testHook) {
    ctx->impl->testHookLoaded(*ctx->rec, url);
  }
}

// The shell's own pages carry the page commands of the local capability, so only the shell
// puts them into a window: a page of another origin cannot navigate the window (or open a new
// one) onto them.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, SignalContext* ctx) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = target != nullptr ? target : "";
  if (!isOwnOrigin(url)) return FALSE;
  WindowRecord& rec = *ctx->rec;
  std::string current;
  {
    std::lock_guard lock(ctx->impl->mutex);
    current = rec.committedUrl;
  }
  if (url == rec.shellNavigation || isOwnOrigin(current)) {
    rec.shellNavigation.clear();
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void LinuxPlatform::Impl::fireWindowEvent(WindowRecord& rec, WindowEventKind kind,
                                          bool* preventClose) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mutex);
    handler = rec.handler;
  }
  if (!handler) return;
  const WindowEventReply reply = handler(WindowEvent{kind});
  if (preventClose != nullptr) *preventClose = reply.preventClose;
}

void LinuxPlatform::Impl::loadUrl(WindowRecord& rec, const std::string& url) {
  if (rec.view == nullptr) return;
  if (isOwnOrigin(url)) rec.shellNavigation = url;
  webkit_web_view_load_uri(rec.view, url.c_str());
}

Status LinuxPlatform::Impl::createWindowNow(const WindowOptions& o, const Rec& rec) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(o.width), static_cast<int>(o.height));
  if (o.x && o.y) {
    gtk_window_move(win, static_cast<int>(*o.x), static_cast<int>(*o.y));
  } else {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_decorated(win, o.decorations);
  gtk_window_set_keep_above(win, o.alwaysOnTop);
  gtk_window_set_skip_taskbar_hint(win, o.skipTaskbar);
  gtk_window_set_skip_pager_hint(win, o.skipTaskbar);
  gtk_window_set_resizable(win, o.resizable);
  gtk_window_set_focus_on_map(win, o.focus);
  gtk_window_set_accept_focus(win, o.focus);
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  WebKitUserContentManager* content = makeContentManager(rec);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (o.transparent) {
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  // A window that cannot be resized takes its content's size, not its default size, and an
  // empty web view asks for none, so GTK would fall back to 200 pixels: ask for the size.
  if (!o.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(o.width),
                                static_cast<int>(o.height));
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  rec->window = window;
  rec->view = view;

  connect(window, "delete-event", onDelete, this, rec);
  connect(window, "focus-in-event", onFocusIn, this, rec);
  connect(window, "focus-out-event", onFocusOut, this, rec);
  connect(window, "configure-event", onConfigure, this, rec);
  connect(window, "show", onShow, this, rec);
  connect(window, "hide", onHide, this, rec);
  connect(window, "destroy", onDestroy, this, rec);
  connect(view, "load-changed", onLoadChanged, this, rec);
  connect(view, "decide-policy", onDecidePolicy, this, rec);

  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(window);
  if (o.visible) gtk_widget_show(window);
  loadUrl(*rec, o.url);
  return Status::success();
}

Status LinuxPlatform::createWindow(const WindowOptions& options) {
  auto rec = std::make_shared<WindowRecord>();
  rec->label = options.label;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running) return Status::failure("the window shell is not running");
    if (impl_->windows.count(options.label) != 0) {
      return Status::failure("a window with label `" + options.label + "` already exists");
    }
    rec->visible = options.visible;
    impl_->windows[options.label] = rec;
  }
  Impl* impl = impl_.get();
  impl_->onMainThread([impl, options, rec] { impl->createWindowNow(options, rec); });
  return Status::success();
}

bool LinuxPlatform::hasWindow(const std::string& label) { return impl_->find(label) != nullptr; }

std::optional<bool> LinuxPlatform::isVisible(const std::string& label) {
  auto rec = impl_->find(label);
  if (!rec) return std::nullopt;
  std::lock_guard lock(impl_->mutex);
  return rec->visible;
}

namespace {

// Runs `step` on the window's widgets on the main thread; false when the window is gone.
bool onWindow(LinuxPlatform::Impl& impl, const std::string& label,
              std::function<void(WindowRecord&)> step) {
  auto rec = impl.find(label);
  if (!rec) return false;
  impl.onMainThread([rec, step = std::move(step)] {
    if (rec->window != nullptr) step(*rec);
  });
  return true;
}

}  // namespace

bool LinuxPlatform::showWindow(const std::string& label) {
  return onWindow(*impl_, label, [](WindowRecord& r) { gtk_widget_show(r.window); });
}

bool LinuxPlatform::hideWindow(const std::string& label) {
  return onWindow(*impl_, label, [](WindowRecord& r) { gtk_widget_hide(r.window); });
}

bool LinuxPlatform::focusWindow(const std::string& label) {
  return onWindow(*impl_, label, [](WindowRecord& r) {
    gtk_window_present(GTK_WINDOW(r.window));
    gtk_widget_grab_focus(GTK_WIDGET(r.view));
  });
}

bool LinuxPlatform::navigate(const std::string& label, const std::string& url) {
  Impl* impl = impl_.get();
  return onWindow(*impl_, label, [impl, url](WindowRecord& r) { impl->loadUrl(r, url); });
}

std::optional<std::string> LinuxPlatform::windowUrl(const std::string& label) {
  auto rec = impl_->find(label);
  if (!rec) return std::nullopt;
  std::lock_guard lock(impl_->mutex);
  return rec->committedUrl;
}

bool LinuxPlatform::setPosition(const std::string& label, double x, double y) {
  return onWindow(*impl_, label, [x, y](WindowRecord& r) {
    gtk_window_move(GTK_WINDOW(r.window), static_cast<int>(x), static_cast<int>(y));
  });
}

bool LinuxPlatform::setIgnoreCursorEvents(const std::string& label, bool ignore) {
  return onWindow(*impl_, label, [ignore](WindowRecord& r) {
    GdkWindow* gdk = gtk_widget_get_window(r.window);
    if (gdk == nullptr) return;
    if (ignore) {
      cairo_region_t* none = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, none, 0, 0);
      cairo_region_destroy(none);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
  });
}

void LinuxPlatform::setWindowEventHandler(const std::string& label, WindowEventHandler handler) {
  auto rec = impl_->find(label);
  if (!rec) return;
  std::lock_guard lock(impl_->mutex);
  rec->handler = std::move(handler);
}

}  // namespace vm::shell
