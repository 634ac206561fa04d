// The window lives in a module built against GTK 3 and WebKitGTK 4.1 and packed into this
// executable. Loading it at run time, instead of linking those libraries, lets a machine without
// them get a clear message (and the browser shell) rather than the dynamic loader's refusal to
// start the program at all.

#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/platform/files.h"
#include "client/shell/window_shell.h"

extern "C" const char orvo_window_module[];
extern "C" const char orvo_window_module_end[];

namespace orvo::shell {
namespace {

using CreateFn = ShellHost* (*)();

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

Result<std::unique_ptr<ShellHost>> makeWindowShell() {
  auto create = loadModule();
  if (!create) {
    return fail("GTK 3 and WebKitGTK 4.1 could not be loaded (" + create.error().text() +
                "); on Debian and Ubuntu they come with: apt-get install libwebkit2gtk-4.1-0");
  }
  return std::unique_ptr<ShellHost>((*create)());
}

}  // namespace orvo::shell
