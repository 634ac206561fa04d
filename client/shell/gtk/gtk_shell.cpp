// The real window: GTK 3 with WebKitGTK 4.1. The pages come from the packed files through the
// "orvo" URI scheme (no socket), calls arrive through a script message handler, and everything
// sent to the page goes through one ordered queue drained on the GTK main thread.

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <csignal>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/logging/log.h"
#include "client/shell/assets.h"
#include "client/shell/window_options.h"

namespace orvo::shell {
namespace {

constexpr const char* kScheme = "orvo";
constexpr const char* kStartPage = "orvo://app/index.html";

class GtkShell final : public ShellHost {
 public:
  Result<void> run(const WindowOptions& options) override {
    m_options = &options;
    m_main_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

    WebKitWebContext* context = webkit_web_context_new();
    // The pages come from the executable, never from the web: no memory cache of pages or
    // resources is worth its megabytes.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::onSchemeRequest, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Not registered as secure: the console page talks to a plain-HTTP service on the loopback
    // interface, which a secure page would be refused as mixed content.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "orvo");
    g_signal_connect(content, "script-message-received::orvo",
                     G_CALLBACK(&GtkShell::onScriptMessage), this);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, nullptr));
    // A window of a few flat pages draws fast enough without OpenGL; with it, each of the two
    // processes loads the GL driver (on a desktop without a GPU driver, LLVM: about 50 MiB).
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(m_view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    const GdkRGBA background{options.background.r / 255.0, options.background.g / 255.0,
                             options.background.b / 255.0, options.background.a / 255.0};
    webkit_web_view_set_background_color(m_view, &background);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(&GtkShell::onLoadChanged), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&GtkShell::onDecidePolicy), this);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), options.title.c_str());
    // WebKit zooms the page by the desktop's text scale (96 dpi is 1): the window grows by the
    // same factor, so the pages keep their 1024x768 and nothing falls below the edge. Integer
    // scales (GDK_SCALE) are counted in GTK's logical pixels already.
    const double zoom = textScale();
    gtk_window_set_default_size(GTK_WINDOW(m_window), static_cast<int>(options.width * zoom + 0.5),
                                static_cast<int>(options.height * zoom + 0.5));
    gtk_window_set_resizable(GTK_WINDOW(m_window), TRUE);
    setIcon();
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    g_signal_connect(m_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkShell*>(self)->m_window = nullptr;
                       gtk_main_quit();
                     }),
                     this);

    // A log-out, a shut-down or a kill ends the launcher as closing its window does: the
    // shut-down hook runs and removes the lock, so the next start sees no crash.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(signal, +[](gpointer self) -> gboolean {
        log::info("Ending at the system's request");
        static_cast<GtkShell*>(self)->Quit();
        return G_SOURCE_CONTINUE;
      }, this);
    }

    webkit_web_view_load_uri(m_view, kStartPage);
    gtk_widget_show_all(m_window);
    if (options.on_startup) std::thread([this] { m_options->on_startup(*this); }).detach();

    gtk_main();

    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
      m_queue.clear();
    }
    if (options.on_shutdown) options.on_shutdown();
    return {};
  }

  Result<std::string> MessageDialog(const MessageDialogOptions& options) override {
    return onMain<Result<std::string>>([this, options]() -> Result<std::string> {
      if (m_window == nullptr) return fail("the window has closed");
      GtkMessageType type = GTK_MESSAGE_INFO;
      switch (options.kind) {
        case DialogKind::Info: type = GTK_MESSAGE_INFO; break;
        case DialogKind::Warning: type = GTK_MESSAGE_WARNING; break;
        case DialogKind::Error: type = GTK_MESSAGE_ERROR; break;
        case DialogKind::Question: type = GTK_MESSAGE_QUESTION; break;
      }
      GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(m_window), GTK_DIALOG_MODAL, type,
                                                 GTK_BUTTONS_NONE, "%s", options.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
      const bool question = options.kind == DialogKind::Question;
      if (question) {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Yes", GTK_RESPONSE_YES, "No", GTK_RESPONSE_NO,
                               nullptr);
        if (options.default_button == "Yes" || options.default_button == "No") {
          gtk_dialog_set_default_response(GTK_DIALOG(dialog), options.default_button == "Yes"
                                                                  ? GTK_RESPONSE_YES
                                                                  : GTK_RESPONSE_NO);
        }
      } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Ok", GTK_RESPONSE_OK);
      }
      const int response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      if (response == GTK_RESPONSE_YES) return std::string("Yes");
      if (response == GTK_RESPONSE_NO) return std::string("No");
      // Closed without a choice: a question counts as cancelled, a notice as seen.
      return std::string(question ? "Cancel" : "Ok");
    });
  }

  Result<std::string> OpenDirectoryDialog(std::string_view title) override {
    return onMain<Result<std::string>>([this, title = std::string(title)]() -> Result<std::string> {
      if (m_window == nullptr) return fail("the window has closed");
      GtkWidget* chooser = gtk_file_chooser_dialog_new(
          title.c_str(), GTK_WINDOW(m_window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
          GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
      std::string chosen;
      if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
          chosen = name;
          g_free(name);
        }
      }
      gtk_widget_destroy(chooser);
      return chosen;
    });
  }

  void EmitEvent(std::string_view name, const nlohmann::json& payload) override {
    sendToPage(Bridge::Json{{"event", name}, {"payload", payload}});
  }

  void ExecJS(std::string_view script) override {
    post([this, script = std::string(script)] {
      if (m_view) {
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      }
    });
  }

  void Hide() override {
    post([this] {
      if (m_window) gtk_widget_hide(m_window);
    });
  }
  void Show() override {
    post([this] {
      if (m_window) gtk_widget_show(m_window);
    });
  }
  void Quit() override {
    post([this] {
      if (m_window) gtk_widget_destroy(m_window);
    });
  }

 private:
  void sendToPage(const Bridge::Json& message) {
    const std::string script =
        "window.__orvoReceive && window.__orvoReceive(" +
        message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
    post([this, script] {
      if (m_view) {
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      }
    });
  }

  // Runs `fn` on the GTK main thread after everything posted before it.
  void post(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_queue.push_back(std::move(fn));
    if (!m_drain_scheduled) {
      m_drain_scheduled = true;
      g_idle_add(&GtkShell::drain, this);
    }
  }

  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(self->m_mutex);
        if (self->m_queue.empty()) {
          self->m_drain_scheduled = false;
          return G_SOURCE_REMOVE;
        }
        fn = std::move(self->m_queue.front());
        self->m_queue.pop_front();
      }
      fn();
    }
  }

  template <typename T>
  T onMain(std::function<T()> fn) {
    if (std::this_thread::get_id() == m_main_thread) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(m_mutex);
      if (m_closed) return fail("the window has closed");
    }
    post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    // The window may close before the queue runs; nothing would answer then.
    while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      std::lock_guard lock(m_mutex);
      if (m_closed) return fail("the window has closed");
    }
    return future.get();
  }

  static double textScale() {
    GdkScreen* screen = gdk_screen_get_default();
    const double dpi = screen != nullptr ? gdk_screen_get_resolution(screen) : -1;
    if (dpi <= 0) return 1.0;
    return std::clamp(dpi / 96.0, 0.5, 4.0);
  }

  void setIcon() {
    auto icon = findPageAsset("icons/favicon-128x128.png");
    if (!icon) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->data.data()),
                                icon->data.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(m_window), gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
  }

  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = findPageAsset(path ? path : "");
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes live as long as the program: no copy.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(asset->data.data(), asset->data.size(), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
    const std::string type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (!self->m_options->bridge) return;
    // Read on a thread of its own: no message holds up the window.
    self->m_options->bridge->receive(std::move(message), [self](Bridge::Json answer) { self->sendToPage(answer); });
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (event != WEBKIT_LOAD_FINISHED || !self->m_options->on_dom_ready) return;
    std::thread([self] { self->m_options->on_dom_ready(*self); }).detach();
  }

  // Only the packed pages load inside the window, which holds the bound objects; every other
  // address opens in the user's browser.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && address.starts_with("orvo:")) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    if (address.starts_with("http://") || address.starts_with("https://") ||
        address.starts_with("mailto:")) {
      gtk_show_uri_on_window(GTK_WINDOW(self->m_window), address.c_str(), GDK_CURRENT_TIME,
                             nullptr);
    }
    return TRUE;
  }

  const WindowOptions* m_options = nullptr;
  std::thread::id m_main_thread;
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_queue;
  bool m_drain_scheduled = false;
  bool m_closed = false;
};

}  // namespace
}  // namespace orvo::shell

extern "C" __attribute__((visibility("default"))) orvo::shell::ShellHost*
orvo_create_window_shell() {
  return new orvo::shell::GtkShell();
}
