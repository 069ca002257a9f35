// The own origin (a custom URI scheme answered by the core's page server) and the page command
// channel (a message handler with replies in an isolated script world).
#include <libsoup/soup.h>

#include "common/text/json.h"
#include "shell/platform/linux/gui_impl.h"
#include "shell/platform/linux/page_api.h"

namespace vm::shell {
namespace {

constexpr const char* kScheme = "velmoran";

PageResponse notFound() {
  PageResponse response;
  response.status = 404;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  response.body = "not found";
  return response;
}

void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<LinuxPlatform::Impl*>(data);
  PageRequest page;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  page.method = method != nullptr ? method : "GET";
  page.url = webkit_uri_scheme_request_get_uri(request);
  PageServer server;
  {
    std::lock_guard lock(impl->mutex);
    server = impl->pageServer;
  }
  const std::string prefix = std::string(kLinuxOwnOrigin) + "/";
  PageResponse answer =
      server && page.url.compare(0, prefix.size(), prefix) == 0 ? server(page) : notFound();
  auto* bytes = new std::string(std::move(answer.body));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

struct ChannelContext {
  LinuxPlatform::Impl* impl;
  std::shared_ptr<WindowRecord> rec;
};

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* ctx = static_cast<ChannelContext*>(data);
  ctx->impl->handleMessage(ctx->rec, value, reply);
  return TRUE;
}

// The reply goes back on the main thread, whichever thread answered.
class Replier {
 public:
  Replier(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The last holder may be a worker thread of the core; WebKit objects are let go on the main
  // loop's thread only.
  ~Replier() {
    struct Held {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) {
          auto* held = static_cast<Held*>(p);
          webkit_script_message_reply_unref(held->reply);
          g_object_unref(held->context);
          return G_SOURCE_REMOVE;
        },
        new Held{reply_, context_}, [](gpointer p) { delete static_cast<Held*>(p); });
  }
  Replier(const Replier&) = delete;
  Replier& operator=(const Replier&) = delete;

  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

struct Message {
  std::string command;
  std::string args;
  std::string document;  // the sending document's address as the channel's own world sees it
};

std::optional<Message> readMessage(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  gchar* raw = jsc_value_to_string(value);
  const std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  if (text.size() > linux_ui::kMaxMessageBytes) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto cmd = parsed->find("cmd");
  auto args = parsed->find("args");
  auto doc = parsed->find("doc");
  if (cmd == parsed->end() || !cmd->is_string() || args == parsed->end() || !args->is_string() ||
      doc == parsed->end() || !doc->is_string()) {
    return std::nullopt;
  }
  return Message{cmd->get<std::string>(), args->get<std::string>(), doc->get<std::string>()};
}

std::optional<std::string> eventNameOf(const std::string& args) {
  auto parsed = json::parse(args);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto name = parsed->find("event");
  if (name == parsed->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

}  // namespace

void LinuxPlatform::Impl::setUpContext() {
  context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, serveScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

WebKitUserContentManager* LinuxPlatform::Impl::makeContentManager(
    const std::shared_ptr<WindowRecord>& rec) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string world(linux_ui::kChannelWorld);
  const std::string name(linux_ui::kChannelName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(),
                                                                         world.c_str());
  const std::string signal = "script-message-with-reply-received::" + name;
  g_signal_connect_data(
      content, signal.c_str(), G_CALLBACK(onMessage), new ChannelContext{this, rec},
      [](gpointer p, GClosure*) { delete static_cast<ChannelContext*>(p); }, GConnectFlags(0));
  WebKitUserScript* api = webkit_user_script_new(
      linux_ui::pageApiScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* channel = webkit_user_script_new_for_world(
      linux_ui::channelScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_content_manager_add_script(content, channel);
  webkit_user_script_unref(api);
  webkit_user_script_unref(channel);
  return content;
}

void LinuxPlatform::Impl::handleMessage(const std::shared_ptr<WindowRecord>& rec, JSCValue* value,
                                        WebKitScriptMessageReply* reply) {
  auto replier = std::make_shared<Replier>(reply, jsc_value_get_context(value));
  const auto message = readMessage(value);
  if (!message) {
    replier->send(linux_ui::replyError("invalid page command message"));
    return;
  }
  PageInvoke invoke;
  CommandHandler handler;
  std::uint64_t page = 0;
  {
    std::lock_guard lock(mutex);
    invoke.windowLabel = rec->label;
    invoke.pageUrl = rec->committedUrl;  // what WebKit committed, never what the page says
    page = rec->page;
    handler = commandHandler;
  }
  if (linux_ui::originOf(message->document) != linux_ui::originOf(invoke.pageUrl)) {
    replier->send(linux_ui::replyError("the page that sent this command is no longer shown"));
    return;
  }
  invoke.command = message->command;
  invoke.args = message->args;
  if (!handler) {
    replier->send(linux_ui::replyError("the shell is still starting"));
    return;
  }
  const bool listen = invoke.command == kEventListen;
  const bool unlisten = invoke.command == kEventUnlisten;
  const auto eventName = (listen || unlisten) ? eventNameOf(invoke.args) : std::nullopt;
  auto done = std::make_shared<std::atomic<bool>>(false);
  handler(invoke,
          [this, rec, replier, page, listen, unlisten, eventName, done](InvokeResult result) {
            if (done->exchange(true)) return;
            onMainThread([this, rec, replier, page, listen, unlisten, eventName, result] {
              std::optional<std::string> held;
              if (result.ok && eventName) {
                std::lock_guard lock(mutex);
                if (rec->page == page && listen) {
                  rec->listeners.insert(*eventName);
                  if (auto it = rec->heldEvents.find(*eventName); it != rec->heldEvents.end()) {
                    held = std::move(it->second);
                    rec->heldEvents.erase(it);
                  }
                }
                if (rec->page == page && unlisten) rec->listeners.erase(*eventName);
              }
              replier->send(result.ok ? linux_ui::replyOk(json::dump(result.value))
                                      : linux_ui::replyError(result.error));
              // After the reply: the page API keeps an event that arrives before its handler is
              // in place and hands it over as the handler is added.
              if (held) deliverEvent(*rec, *eventName, *held);
            });
          });
}

void LinuxPlatform::Impl::deliverEvent(WindowRecord& rec, const std::string& event,
                                       const std::string& payload) {
  if (rec.view == nullptr) return;
  {
    std::lock_guard lock(mutex);
    if (rec.listeners.count(event) == 0) return;
  }
  const std::string script = linux_ui::deliverEventScript(event, payload);
  webkit_web_view_evaluate_javascript(rec.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool LinuxPlatform::emit(const std::string& label, const std::string& event, const Json& payload) {
  auto rec = impl_->find(label);
  if (!rec) return false;
  std::string text = json::dump(payload);
  {
    std::lock_guard lock(impl_->mutex);
    if (rec->listeners.count(event) == 0) {
      rec->heldEvents[event] = std::move(text);
      return false;
    }
  }
  Impl* impl = impl_.get();
  impl_->onMainThread(
      [impl, rec, event, text = std::move(text)] { impl->deliverEvent(*rec, event, text); });
  return true;
}

}  // namespace vm::shell
