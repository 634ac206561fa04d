// Stands in for the launcher that the update helper starts again: comes up as the launcher does
// (telling a helper that waits on its trial), writes what it was started with (its arguments,
// then the update folder the helper named in its environment) to started.txt beside itself, and
// ends.
#include <fstream>

#include "base/path_text.h"
#include "base/platform/files.h"
#include "base/platform/handoff.h"
#include "client/update/launcher_swap.h"

int main(int argc, char** argv) {
  using namespace orvo;
  auto self = platform::executablePath();
  if (!self) return 1;
  launcher_swap::reportHealthyStart(self->parent_path());
  std::ofstream out(self->parent_path() / "started.txt.new", std::ios::binary);
  for (const auto& a : platform::commandLineArguments(argc, argv)) out << a << "\n";
  out << "leftover=" << platform::environment(platform::kUpdateLeftoverVariable) << "\n";
  out.close();
  std::filesystem::rename(self->parent_path() / "started.txt.new", self->parent_path() / "started.txt");
  return 0;
}
