#pragma once

// File operations whose exact behaviour (modes, atomic replacement, inheritance) matters and so
// differs per operating system.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvo::platform {

// The whole content of a file. Fails with ErrorKind::NotFound when it does not exist, and with
// ErrorKind::Invalid, without blocking, when what is there is not a file (a FIFO, a device).
[[nodiscard]] Result<std::string> readFile(const std::filesystem::path& path);

// Replaces `path` with `data` in one rename, so a reader or a crash sees the old or the new
// content, never a mix; the file gets `mode` (before the umask).
[[nodiscard]] Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                                           int mode);

// Creates `path` with `data` only when nothing is there yet, in one step (ErrorKind::AlreadyExists
// otherwise); the file gets `mode` (before the umask).
[[nodiscard]] Result<void> createFileExclusive(const std::filesystem::path& path,
                                               std::string_view data, int mode);

// Creates one folder (not its parents) with exactly `mode`, whatever the umask. An existing folder
// is left as it is.
[[nodiscard]] Result<void> makeDirectory(const std::filesystem::path& path, int mode);

// Creates a folder and every missing parent, each new one with exactly `mode`.
[[nodiscard]] Result<void> makeDirectories(const std::filesystem::path& path, int mode);

// A folder of this user's alone at `path` (its parents made where missing): made 0700, or an
// existing one of this user's set to 0700; a link in its place is taken away first. A folder that
// another user owns is refused (ErrorKind::Untrusted): what they put in it is not to be used.
// On Windows the user's own application-data folder keeps others out; a missing folder is made.
[[nodiscard]] Result<void> makePrivateFolder(const std::filesystem::path& path);

// The permission bits of an existing file, or nothing when it cannot be queried.
[[nodiscard]] std::optional<int> fileMode(const std::filesystem::path& path);

// What the file system says about a file without reading it: enough to tell that its content
// cannot have changed since the same facts were seen. Times are nanoseconds since 1970 (UTC);
// `changed` is the time of the last change to the file's content or attributes, which programs
// that copy files cannot set back as they can `modified`. `volume` and `identity` name the file
// itself, so a file replaced by another of the same size and times is told apart.
struct FileFacts {
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  std::uint64_t volume = 0;
  std::uint64_t identity = 0;
  bool operator==(const FileFacts&) const = default;
};
// The facts of the file at `path`, following links; ErrorKind::NotFound when nothing is there.
[[nodiscard]] Result<FileFacts> fileFacts(const std::filesystem::path& path);

// Whether another program holds the file at `path` open so that it cannot be replaced or
// removed now (the game started outside the launcher, an editor): on Windows, the programs that
// hold it as far as the Restart Manager can tell (possibly empty text); nothing when the file is
// free, missing, or on systems where an open file never stands in the way.
[[nodiscard]] std::optional<std::string> heldByOtherProgram(const std::filesystem::path& path);
// The programs that hold `path` open, as the Restart Manager names them ("name (process N)",
// comma-separated); empty where it cannot tell.
[[nodiscard]] std::string programsHolding(const std::filesystem::path& path);

// Told once when a file operation waits for another program to let go of `path`.
using HeldFileNotice = std::function<void(const std::filesystem::path& path)>;

// Moves the file or folder `from` to `to`, on the same volume, where nothing is yet; removes a
// file (nothing there counts as done). On Windows a scanner, an indexer, the game or an Explorer
// window may hold the file for a moment: the operation is tried again for about 30 s, `waiting`
// told once, then fails with heldFileError's message. A read-only file is removed all the same.
[[nodiscard]] Result<void> moveFile(const std::filesystem::path& from, const std::filesystem::path& to,
                                    const HeldFileNotice& waiting = {});
[[nodiscard]] Result<void> removeFile(const std::filesystem::path& path, const HeldFileNotice& waiting = {});
// Moves the file `from` over `to` in one step: `to` names the old file or the new one at every
// moment, never nothing. Waits out a program that holds `to` as moveFile does.
[[nodiscard]] Result<void> replaceFile(const std::filesystem::path& from,
                                       const std::filesystem::path& to,
                                       const HeldFileNotice& waiting = {});
// Gives the file `from` a second name `to` (where nothing is yet; its folder exists): a hard link,
// or a copy on a volume without them. The file at `from` stays as it is, open or running.
[[nodiscard]] Result<void> keepCopy(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// The failure of a file operation (`verb`: "replace", "move", "remove") that another program
// still stood in the way of after `waited_seconds`, naming the file and the programs when known.
[[nodiscard]] Error heldFileError(std::string_view verb, const std::filesystem::path& path,
                                  const std::string& holders, long long waited_seconds);

// The file name of the program `stem` on this platform: "stem.exe" on Windows, `stem` elsewhere.
[[nodiscard]] std::string executableName(std::string_view stem);

// The running executable's full path as the operating system reports it.
[[nodiscard]] Result<std::filesystem::path> executablePath();

// The computer's host name; empty when the lookup fails.
[[nodiscard]] std::string hostName();

// An environment variable as UTF-8, empty when unset.
[[nodiscard]] std::string environment(const char* name);

// Makes standard output and error carry the bytes as written: no carriage return added before a
// line feed (Windows' console runtime adds one by default).
void prepareStandardStreams();

// The program's arguments after its name, as UTF-8 (on Windows from the wide command line, not
// from `argv`).
[[nodiscard]] std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace orvo::platform
