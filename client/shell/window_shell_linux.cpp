// The window lives in a module built against GTK 3 and WebKitGTK 4.1 and packed into this
// executable. Loading it at run time, instead of linking those libraries, lets a machine without
// them get a clear message (and the browser shell) rather than the dynamic loader's refusal to
// start the program at all.

#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include "client/platform/files.h"
#include "client/shell/window_shell.h"

extern "C" const char orvo_window_module[];
extern "C" const char orvo_window_module_end[];

namespace orvo::shell {
namespace {

using CreateFn = ShellHost* (*)();

// Stands in for the window when the module cannot be loaded, so the entry reports why.
class MissingWindowShell final : public ShellHost {
 public:
  explicit MissingWindowShell(std::string why) : m_why(std::move(why)) {}
  Result<void> run(const WindowOptions&) override {
    return fail(
        "Orvo Updater Client needs GTK 3 and WebKitGTK 4.1 to show its window, and they could "
        "not be loaded (" + m_why + "). Install them (on Debian and Ubuntu: apt-get install "
        "libwebkit2gtk-4.1-0), or start the launcher with --browser to use a web browser instead.");
  }
  Result<std::string> MessageDialog(const MessageDialogOptions&) override { return fail(m_why); }
  Result<std::string> OpenDirectoryDialog(std::string_view) override { return fail(m_why); }
  void EmitEvent(std::string_view, const nlohmann::json&) override {}
  void ExecJS(std::string_view) override {}
  void Hide() override {}
  void Show() override {}
  void Quit() override {}

 private:
  std::string m_why;
};

Result<CreateFn> loadModule() {
  int fd = ::memfd_create("orvo-window-shell", MFD_CLOEXEC);
  if (fd < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
  const char* p = orvo_window_module;
  std::size_t left = static_cast<std::size_t>(orvo_window_module_end - orvo_window_module);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail(std::string("writing the window module: ") + std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (handle == nullptr) return fail(::dlerror());
  auto create = reinterpret_cast<CreateFn>(::dlsym(handle, "orvo_create_window_shell"));
  if (create == nullptr) return fail("the window module has no entry point");
  return create;
}

}  // namespace

bool displayAvailable() {
  return !platform::environment("DISPLAY").empty() ||
         !platform::environment("WAYLAND_DISPLAY").empty();
}

std::unique_ptr<ShellHost> makeWindowShell() {
  auto create = loadModule();
  if (!create) return std::make_unique<MissingWindowShell>(create.error().text());
  return std::unique_ptr<ShellHost>((*create)());
}

}  // namespace orvo::shell
