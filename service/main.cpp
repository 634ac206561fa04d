// orvo-update-service: the update service (serve) and its admin tool (publish, keys, crashes, demo).

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/logging/log.h"
#include "base/platform/files.h"
#include "base/web_address.h"
#include "service/crash_groups.h"
#include "service/demo.h"
#include "service/health/health_report.h"
#include "service/push_client.h"
#include "service/release_diff.h"
#include "service/release_uploads.h"
#include "service/server.h"
#include "service/service_config.h"
#include "service/stores.h"
#include "service/systemd.h"
#include "service/tuf_repository.h"

using namespace orvo;
using namespace orvo::service;

namespace {

// This text is also data. commandUsage cuts it into blocks: a line indented by exactly two spaces
// starts a command, deeper lines continue it, and any other line ends it. knownOptions then
// collects the "--name" words of a block, and main refuses options outside that set and commands
// without a block. A new option or command must therefore be written here, with this indentation,
// before it is accepted.
constexpr const char* kUsage = R"(Usage: orvo-update-service COMMAND [OPTIONS]

Commands:
  serve --data DIR --listen HOST:PORT [--tls-cert FILE --tls-key FILE]
        [--game-server-cmd CMD] [--allow-origin ORIGIN]... [--heartbeat SECONDS]
        [--max-connections N] [--max-connections-per-address N]   (0: no cap)
        [--answer-delay-ms N]   (hold every answer back, as a far-away service would)
        [--answer-rate BYTES]   (send file and content bodies, together, at most this many
        bytes a second, as a link of that speed would; for measuring launchers over one)
        [--content-delivery on|off]   (tell launchers to fetch release content by its hash,
        compressed where it can be, from the content hosts and then this service; on)
        [--content-host URL]...   (content hosts launchers try first, in order, before this
        service: caches or mirrors that serve /orvo/content/ as it does; turns delivery on)
        [--content-token-key-file FILE [--content-token-lifetime SECONDS]]   (content by hash
        only with a token, handed out with each release's content list and valid 3600 s; FILE
        holds the key the edge checks it with)
        [--stop-timeout SECONDS]   (on SIGTERM, how long running answers may take; 30)
        [--log-level trace|debug|info|warn|error]   (info: what is logged on standard error)
        [--metrics-listen HOST:PORT]   (/metrics for Prometheus, /healthz and /readyz, without
        a key, on an address of their own: keep it to loopback or an internal network; prints
        "metrics on URL")
        [--health-min-sessions N] [--health-min-sources N]   (200, 20: a staged rollout is
        paused once its release, with that many game sessions reported from that many client
        addresses, crashes more often than the release before it, or more than 5% of at least
        50 updates to it or 2% of at least 50 self-updates fail)
        [--trusted-proxy ADDRESS]...   (a proxy in front of the service whose X-Forwarded-For
        names the client, for counting the sources of health reports)
        [--config FILE]   (TOML with these options' names as keys; the command line wins)
        [--timestamp-every SECONDS] [--timestamp-expiry SECONDS]   (3600, 86400)
        Serve releases, crash reports and game-server control. Prints "listening on URL".
        With signed metadata, re-signs the timestamp once it is older than --timestamp-every.
        Under systemd: takes the listening socket it hands over (then --listen is not
        needed), tells it when ready and stopping, and keeps its watchdog. SIGHUP reads the
        TLS certificate and key and the connection caps again; SIGTERM stops accepting and
        lets running answers finish.
  publish --data DIR [--targets-key FILE] [--signing-key FILE] [--channel C] [--percent P]
        [--private] [--compress-level N] [--content-host URL]... TARGET VERSION FOLDER
        Hash FOLDER into a new VERSION of TARGET and put it out on channel C (live), to P% of
        its installs (100; the others keep the channel's release before it). --private makes a
        new channel one that only keys with channel:C in their scopes see. With signed metadata,
        --targets-key is the publisher's targets key: the release is signed into the targets
        metadata. --signing-key (or DIR/signing.key, if there) signs version.json.sig for
        launchers built before signed metadata. Each new file's chunks are also stored
        compressed with zstd at level N (12; 0: none) where that saves 5% or more. With signed
        metadata, --content-host signs the content hosts launchers try for this release, in
        order, into it; they take the place of those the service names.
  tuf init --data DIR --keys-out DIR [--keys N] [--threshold T]   (1 of 1)
        Make the signed metadata: N root keys (any T of them sign a new root) and the
        publisher's targets key go to --keys-out, to be taken offline; the online snapshot and
        timestamp keys stay in the data folder. The releases already out are signed into the
        first targets. Launchers built with ORVO_TUF_ROOT=<DIR>/tuf/metadata/1.root.json
        trust it.
  tuf rotate-root --data DIR --old-key FILE... [--new-key FILE...] [--keys N --keys-out DIR]
        [--threshold T] [--rotate-online timestamp|snapshot|both]
        Make root N+1, signed by the old keys given (a threshold of the current root) and by
        its new root keys (those given, or N new ones; none: the old keys stay).
  tuf rotate-targets --data DIR --old-key FILE... --keys-out DIR
        Make root N+1, signed by the root keys given (a threshold of the current root), naming a
        new publisher's targets key (DIR/targets-vN+1.key); the releases are signed again with
        it at once. Give it to the build machines; the old targets key signs nothing from then.
  tuf refresh --data DIR        Re-sign the timestamp now.
  tuf recover --data DIR [--targets-key FILE]
        After an older backup of the data folder is restored: sign the timestamp and snapshot
        (with --targets-key, the targets too: needed when a release was published after the
        backup) at versions past any a launcher may hold, which then takes them again.
  tuf status --data DIR         When each role of the signed metadata expires, and a warning for
        the root or targets expiring within 30 days (or any role expired); exit 1 with one.
  push --to URL --key-file FILE [--ca-file FILE] [--targets-key FILE] [--channel C]
        [--percent P] [--private] [--content-host URL]... [--parallel N] TARGET VERSION FOLDER
        From a build machine: ask the service whether it would take VERSION from this key, hash
        FOLDER, upload to the service at URL only the chunks of its files that the service has
        nowhere (each checked there against its SHA-256; up to 4 MiB of them a request, N
        requests at once: 8), then have it publish VERSION of TARGET in one step, as publish
        does. FILE holds an API key with the publish scope. Run again after a broken push, it
        uploads only what did not arrive. With signed metadata, --targets-key signs the
        release's targets here, on the build machine, with the --content-host list as publish
        signs it. How it goes is told on standard error.
  releases list --data DIR TARGET
        Every version of TARGET, oldest first: when published, files, bytes, the channels it
        is out on (with any rollout's share and state, and why the health rule paused one), and
        "latest" (what live offers a launcher that sends no install id).
  releases health --data DIR TARGET [--channel C] [--hours N] [--health-min-sessions N]
        [--health-min-sources N]
        Per channel, how its release fares beside the release before it, over the same hours
        (since its first report, or the last N): sessions, crash-free share, updates and their
        success, failures by step and class, self-update rollbacks, and what the rule says.
  release promote --data DIR TARGET VERSION --channel C [--percent P] [--private]
  release pause|resume --data DIR TARGET --channel C
  release revert --data DIR TARGET --channel C --to VERSION
        [--targets-key FILE]   (needed with signed metadata when what is offered changes)
        promote: offer VERSION on C (made when new) to P% of installs (100), chosen by a hash of
        each install's id, the channel's release before it to the others; again with a larger
        P to widen. pause: no install that lacks it gets the new release; resume: go on. revert:
        offer VERSION to every install again, launchers that took the newer one included.
  releases diff --data DIR TARGET FROM TO
        The files TO adds, changes and removes against FROM, and the bytes a launcher with FROM
        installed downloads for TO: every new file whole, and reusing the chunks it holds; by
        path, and by hash where files travel compressed.
  keys add --data DIR NAME [--scope updates|console|publish|channel:NAME]...
        Make an API key named NAME (a name no key has); it is printed once and stored hashed.
        Its scopes: updates (manifests, files, chunk indexes, crash reports: a player's
        launcher), console (the game server's console), publish; without --scope, every one (as
        keys made before scopes keep).
  keys list --data DIR          List the keys: name, when made, scopes.
  keys remove --data DIR NAME   Forget the keys of that name.
  keys signing-init --data DIR [--key-file FILE]
        Make the launcher signing key of launchers built before signed metadata (once; in
        FILE, which publish then takes as --signing-key, or in DIR/signing.key) and print its
        public key, which such launcher builds take as ORVO_UPDATE_PUBLIC_KEY.
  gc --data DIR [--keep N] [--grace SECONDS] [--uploads] [--crash-retention-days D]
        [--health-retention-days H] [--dry-run]
        (3 versions; 3600 s; 90 days, 0: crash reports are kept; 400 days, 0: kept)
        Remove the releases of each target past its newest N (those its channels offer always
        stay) and every blob and chunk index no kept release names, except those written or
        reused within the grace (a publish or push elsewhere may be about to name them), and
        pushed uploads a day old that no publish took; with --uploads, those older than the
        grace. Publishes here wait for it. Crash reports received more than D days ago go too,
        and the health counts of hours more than H days ago. --dry-run removes nothing and
        lists what would go.
  crashes list --data DIR [--limit N]
  crashes show --data DIR ID
  crashes delete --data DIR ID
  crashes groups --data DIR TARGET
        The reports of TARGET grouped by how their output ends (its last distinctive lines, with
        numbers, addresses and paths taken out), the largest first: reports, per version, the
        newest report's number (for crashes show), the signature.
  demo --data DIR [--launcher-version V] [--signing-key FILE]
        Publish the demo game and launcher releases unless they exist.

Shared state: with --database URI (a PostgreSQL connection address), every command keeps keys,
release metadata, crash reports and health counts in that database instead of the data folder,
so that several serving instances answer alike. --data then names only the folder of release
files, which every instance must see; keys and crashes need no --data. Give the password through PGPASSWORD or
~/.pgpass rather than in the address, which other users can see in the process list.

Every command takes --help, and refuses (exit 2) an option it does not take.
)";

// The usage lines of one command: those that name it, with their indented continuations. Empty
// for a command that does not exist.
std::string commandUsage(const std::string& command) {
  std::string out;
  bool inside = false;
  std::string_view usage = kUsage;
  while (!usage.empty()) {
    const auto end = usage.find('\n');
    std::string_view line = usage.substr(0, end);
    usage = end == std::string_view::npos ? std::string_view() : usage.substr(end + 1);
    // The space after the name keeps commands apart: "release" matches "  release promote" but not
    // "  releases list". One command may own several such lines, as tuf and keys do, and all their
    // blocks are returned together.
    if (line.starts_with("  ") && !line.starts_with("   ")) inside = line.substr(2).starts_with(command + " ");
    else if (!line.starts_with("   ")) inside = false;
    if (inside) out.append(line).append("\n");
  }
  return out;
}

// Options of the form "--name value" (repeatable) and the positional arguments, in order.
struct Args {
  // A multimap, since options may repeat; equal values of one name stay in the order they were
  // added, which contentHosts relies on for the order of hosts.
  std::multimap<std::string, std::string> options;
  std::vector<std::string> positional;
  bool help = false;

  // For options that take one value. Repeatable ones, such as --scope and --old-key, are read with
  // equal_range instead.
  std::optional<std::string> get(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

// Sorts the arguments from index `from` on into options and positionals without judging names:
// main checks those against the usage once the command is known to exist. Nothing comes back when
// the last argument is an option that lacks its value.
std::optional<Args> parse(const std::vector<std::string>& argv, std::size_t from) {
  Args a;
  for (std::size_t i = from; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      a.help = true;
    } else if (arg == "--private" || arg == "--uploads" || arg == "--dry-run") {
      // These three flags take no value, so the argument after them stays positional: in "publish
      // --private TARGET", TARGET is not swallowed. A new flag without a value has to be added to
      // this condition.
      a.options.emplace(arg.substr(2), "yes");
    } else if (arg.starts_with("--")) {
      auto eq = arg.find('=');
      if (eq != std::string::npos) {
        a.options.emplace(arg.substr(2, eq - 2), arg.substr(eq + 1));
      } else if (i + 1 < argv.size()) {
        // The next argument is the value whatever it looks like, even with a leading dash, and ++i
        // keeps the loop from reading it a second time.
        a.options.emplace(arg.substr(2), argv[++i]);
      } else {
        std::fprintf(stderr, "option %s needs a value\n", arg.c_str());
        return std::nullopt;
      }
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

// Exit code 2 stands for a wrong command line, while failed() gives 1 for work that went wrong;
// scripts can tell the two apart by it.
int usageError(const std::string& message) {
  std::fprintf(stderr, "%s\nSee \"orvo-update-service COMMAND --help\" for a command's usage.\n",
               message.c_str());
  return 2;
}

// The options `command` takes: those its usage names, and --database, which every command takes.
std::set<std::string> knownOptions(const std::string& command) {
  std::set<std::string> out = {"database"};
  const std::string usage = commandUsage(command);
  // Looks at the whole block, prose included, so an option named in a description counts as well.
  // All subcommands share one set: what the "keys add" lines name is accepted for "keys list" too.
  for (std::size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
    std::size_t end = at + 2;
    while (end < usage.size() &&
           (std::islower(static_cast<unsigned char>(usage[end])) || usage[end] == '-'))
      ++end;
    // A bare "--" with no letter after it names no option.
    if (end > at + 2) out.insert(usage.substr(at + 2, end - at - 2));
  }
  return out;
}

// Reports an error from the work itself on standard error; the caller returns the 1 as the exit
// code.
int failed(const Error& e) {
  std::fprintf(stderr, "error: %s\n", e.text().c_str());
  return 1;
}

const std::set<std::string> kServeOptions = {"data",
                                             "database",
                                             "listen",
                                             "tls-cert",
                                             "tls-key",
                                             "game-server-cmd",
                                             "allow-origin",
                                             "heartbeat",
                                             "max-connections",
                                             "max-connections-per-address",
                                             "answer-delay-ms",
                                             "stop-timeout",
                                             "timestamp-every",
                                             "timestamp-expiry",
                                             "content-delivery",
                                             "content-host",
                                             "content-token-key-file",
                                             "content-token-lifetime",
                                             "metrics-listen",
                                             "log-level"};

// The command line with what the configuration file adds: an option given on the command line
// wins over the file's (all of a repeated option's values).
Result<Args> withConfig(const Args& command_line) {
  auto file = command_line.get("config");
  // Without --config the command line is passed on as it is.
  if (!file) return command_line;
  auto options = readConfigFile(*file, kServeOptions);
  if (!options) return fail(options.error());
  Args merged = command_line;
  for (const auto& [name, value] : *options) {
    // The test is against the command line, not against `merged`: otherwise the first value of a
    // repeated option in the file would shut out its later ones. With --allow-origin on the
    // command line, all the file's allow-origin values are left out.
    if (!command_line.options.contains(name)) merged.options.emplace(name, value);
  }
  return merged;
}

// The --content-host addresses, in the order given.
Result<std::vector<std::string>> contentHosts(const Args& a) {
  std::vector<std::string> hosts;
  // Equal keys keep their insertion order, so the hosts come out as they were typed or as the
  // configuration file listed them.
  for (auto [it, end] = a.options.equal_range("content-host"); it != end; ++it) {
    if (!isWebAddress(it->second)) {
      return fail(Error("--content-host takes an http:// or https:// address: " + it->second, ErrorKind::Invalid));
    }
    hosts.push_back(it->second);
  }
  return hosts;
}

// The health rule's thresholds, as serve and releases health take them.
Result<HealthRule> healthRule(const Args& a) {
  // Starts from HealthRule's own defaults; an option that is absent leaves its threshold
  // untouched.
  HealthRule rule;
  // Each name is paired with a pointer into `rule`, so the one loop body parses and stores both
  // thresholds.
  for (auto [name, out] : {std::pair{"health-min-sessions", &rule.min_sessions},
                           {"health-min-sources", &rule.min_sources}}) {
    auto text = a.get(name);
    if (!text) continue;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    // The number must use up the whole text: "20x" stops at the x and is refused, as are 0 and
    // negative values.
    if (ec != std::errc() || end != text->data() + text->size() || n < 1) {
      return fail(std::string("--") + name + " takes a whole number of 1 or more",
                  ErrorKind::Invalid);
    }
    *out = n;
  }
  return rule;
}

// Turns the merged options into ServerOptions, both at the start and again on each reload through
// the function serve() hands to the server. It therefore returns errors rather than printing or
// exiting.
Result<ServerOptions> serveOptions(const Args& a) {
  const auto invalid = [](const std::string& text) { return Error(text, ErrorKind::Invalid); };
  auto data = a.get("data");
  auto listen = a.get("listen");
  // Only the data folder is required here. A missing --listen is let through because systemd may
  // hand over a socket; serve() decides that once it knows.
  if (!data) return fail(invalid("serve needs --data and --listen"));
  ServerOptions options{.data = *data};
  // std::stoul throws on text that is not a number or is too large; the one catch below turns that
  // into a usage message for all these options.
  try {
    if (listen) {
      // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
      // gives the host "[::1]" and the port 8080.
      auto colon = listen->rfind(':');
      if (colon == std::string::npos) return fail(invalid("--listen takes HOST:PORT"));
      options.host = listen->substr(0, colon);
      // The brackets belong to the written form, not to the address: "[::1]" becomes "::1".
      // serve() puts them back when it prints the URL.
      if (options.host.starts_with('[') && options.host.ends_with(']')) {
        options.host = options.host.substr(1, options.host.size() - 2);
      }
      options.port = static_cast<std::uint16_t>(std::stoul(listen->substr(colon + 1)));
    }
    if (auto m = a.get("metrics-listen")) {
      auto colon = m->rfind(':');
      if (colon == std::string::npos) return fail(invalid("--metrics-listen takes HOST:PORT"));
      // Naming an address is what turns the metrics listener on; the host and port are then split
      // as for --listen.
      options.metrics = true;
      options.metrics_host = m->substr(0, colon);
      if (options.metrics_host.starts_with('[') && options.metrics_host.ends_with(']')) {
        options.metrics_host = options.metrics_host.substr(1, options.metrics_host.size() - 2);
      }
      options.metrics_port = static_cast<std::uint16_t>(std::stoul(m->substr(colon + 1)));
    }
    if (auto h = a.get("heartbeat")) options.heartbeat = std::chrono::seconds(std::stoul(*h));
    if (auto m = a.get("max-connections")) options.max_connections = std::stoul(*m);
    if (auto m = a.get("max-connections-per-address")) options.max_connections_per_address = std::stoul(*m);
    if (auto d = a.get("answer-delay-ms")) options.answer_delay = std::chrono::milliseconds(std::stoul(*d));
    if (auto r = a.get("answer-rate")) options.answer_rate = static_cast<std::int64_t>(std::stoull(*r));
    if (auto t = a.get("stop-timeout")) options.stop_timeout = std::chrono::seconds(std::stoul(*t));
    if (auto t = a.get("content-token-lifetime")) options.content.token_lifetime = std::chrono::seconds(std::stoul(*t));
  } catch (const std::exception&) {
    return fail(
        invalid("--listen and --metrics-listen need a port number; --heartbeat, --stop-timeout, "
                "--content-token-lifetime, "
                "--answer-rate and the caps take whole numbers"));
  }
  // Parsed outside the try block, as healthRule reports bad numbers itself and does not throw.
  auto rule = healthRule(a);
  if (!rule) return fail(rule.error());
  options.health = *rule;
  for (auto [it, end] = a.options.equal_range("trusted-proxy"); it != end; ++it) {
    options.trusted_proxies.push_back(it->second);
  }
  if (auto on = a.get("content-delivery")) {
    if (*on != "on" && *on != "off") return fail(invalid("--content-delivery takes on or off"));
    // Set before the hosts and the token key are looked at: either of those turns delivery on
    // below, even after an explicit "off".
    options.content.offered = *on == "on";
  }
  auto hosts = contentHosts(a);
  if (!hosts) return fail(hosts.error());
  // An empty list changes nothing, so without hosts the --content-delivery choice or the default
  // stands.
  if (!hosts->empty()) options.content.offered = true;
  options.content.hosts = std::move(*hosts);
  if (auto file = a.get("content-token-key-file")) {
    auto key = platform::readFile(*file);
    if (!key) return fail(wrap("cannot read the content token key: ", key.error()));
    while (!key->empty() && (key->back() == '\n' || key->back() == '\r')) key->pop_back();
    // Measured after the line ends are cut off, so a newline left by an editor neither becomes
    // part of the key nor counts towards the 16 bytes.
    if (key->size() < 16) return fail(invalid("the content token key in " + *file + " is shorter than 16 bytes"));
    options.content.token_key = std::move(*key);
    options.content.offered = true;
  }
  options.tls_cert = a.get("tls-cert").value_or("");
  options.tls_key = a.get("tls-key").value_or("");
  // True when exactly one of the two is given: a certificate is of no use without its key, nor the
  // key without the certificate.
  if (options.tls_cert.empty() != options.tls_key.empty()) return fail(invalid("--tls-cert and --tls-key go together"));
  options.database = a.get("database").value_or("");
  options.game_server_cmd = a.get("game-server-cmd").value_or("");
  for (auto [it, end] = a.options.equal_range("allow-origin"); it != end; ++it) {
    options.allowed_origins.push_back(it->second);
  }
  return options;
}

// Keeps the signed metadata's timestamp fresh while the service runs: every instance looks now and
// then, and the first to find it due re-signs it for all.
class TimestampResigner {
 public:
  // The thread starts here and owns its copy of the path, so the caller's path need not outlive
  // the constructor.
  TimestampResigner(std::filesystem::path data, std::chrono::seconds every, std::chrono::seconds expiry)
      : m_thread([this, data = std::move(data), every, expiry] { run(data, every, expiry); }) {}
  // Covers the ways out of serve() that do not call stop(): destroying a std::thread that is still
  // joinable would end the program.
  ~TimestampResigner() { stop(); }

  void stop() {
    {
      // The flag is set under the mutex that run() holds while it tests it, so the wake-up cannot
      // fall between that test and the wait and be lost.
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    // After the first stop() the thread is no longer joinable, which makes the second call, from
    // the destructor, harmless. The join waits for a signing that is under way.
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void run(const std::filesystem::path& data, std::chrono::seconds every, std::chrono::seconds expiry) {
    const Validity validity{.timestamp = expiry};
    // Looks four times per interval, but at least once a minute and at most once a second. The
    // default 3600 s gives 900, cut to 60; 40 s gives 10; 2 s gives 0 in whole seconds, raised to
    // 1.
    const auto pause = std::clamp<std::chrono::seconds>(every / 4, std::chrono::seconds(1), std::chrono::seconds(60));
    // Measured with the steady clock, so setting the system time neither repeats nor holds back
    // the daily warning.
    std::optional<std::chrono::steady_clock::time_point> warned;
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
      // The metadata work runs unlocked, so stop() can set the flag meanwhile; the loop sees it
      // after taking the lock again.
      lock.unlock();
      // At the start and once a day: signed metadata that will stop launchers unless somebody
      // signs it anew.
      if (!warned || std::chrono::steady_clock::now() - *warned >= std::chrono::hours(24)) {
        // Noted before the expiries are read: if that fails, the next try is a day away rather
        // than at the next look.
        warned = std::chrono::steady_clock::now();
        if (auto expiries = TufRepository(data).expiries()) {
          for (const auto& w : expiryWarnings(
                   *expiries, std::chrono::floor<std::chrono::seconds>(tuf::Clock::now()))) {
            log::warn("Signed metadata expires soon").str("warning", w);
          }
        }
      }
      // Called on every round, with the age from which a re-signing is due. A result of false
      // means that nothing was due, or that another instance did it, and is not logged.
      auto resigned = TufRepository(data).refreshOnline(std::chrono::floor<std::chrono::seconds>(tuf::Clock::now()),
                                                        every, validity);
      // A failure does not end the loop: it is logged, and the next round tries again.
      if (!resigned) log::error("The timestamp could not be re-signed").err(resigned.error());
      else if (*resigned) log::info("Timestamp re-signed");
      lock.lock();
      // The predicate ends the wait at once when stop() has been called, even before the wait
      // began, and sends spurious wake-ups back to sleep.
      m_wake.wait_for(lock, pause, [this] { return m_stopping; });
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
  // Must stay the last member. Members are constructed in the order declared, and the thread uses
  // the mutex, the condition variable and the flag as soon as it starts.
  std::thread m_thread;
};

// Checks the two intervals before any thread exists; a non-numeric value makes std::stoul throw
// and ends in the catch below.
Result<std::unique_ptr<TimestampResigner>> startTimestampResigner(const Args& a, const std::filesystem::path& data) {
  try {
    const std::chrono::seconds every(std::stoul(a.get("timestamp-every").value_or("3600")));
    const std::chrono::seconds expiry(std::stoul(a.get("timestamp-expiry").value_or("86400")));
    // The lifetime must exceed the re-signing interval, or each timestamp would run out before its
    // successor was due. The defaults re-sign after an hour what stays valid for a day.
    if (every.count() < 1 || expiry <= every) {
      return fail("--timestamp-expiry must be longer than --timestamp-every", ErrorKind::Invalid);
    }
    // Held by pointer because the object contains a mutex and a thread that refers back to it, so
    // it can be neither copied nor moved.
    return std::make_unique<TimestampResigner>(data, every, expiry);
  } catch (const std::exception&) {
    return fail("--timestamp-every and --timestamp-expiry take whole numbers of seconds", ErrorKind::Invalid);
  }
}

// Runs the service until the server's run() returns. The steps depend on each other: the
// configuration file is merged before options are read, the log level is set before the server
// exists, and the systemd socket is asked for before a missing --listen is judged.
int serve(const Args& command_line) {
  auto a = withConfig(command_line);
  if (!a) return failed(a.error());
  auto options = serveOptions(*a);
  if (!options) return usageError(options.error().text());
  // Each release read and each heartbeat is a debug line: an operator asks for them.
  auto level = log::parseLevel(a->get("log-level").value_or("info"));
  // parseLevel may know levels outside this range; those the usage does not offer are refused
  // here.
  if (!level || *level < static_cast<std::int8_t>(log::Level::Trace) ||
      *level > static_cast<std::int8_t>(log::Level::Error)) {
    return usageError("--log-level takes trace, debug, info, warn or error");
  }
  log::setMinLevel(*level);
  // Under systemd: the socket it listens on for us, and what it wants to hear.
  auto handed = systemd::listeningSocket();
  if (!handed) return failed(handed.error());
  // A negative descriptor means that no socket was handed over, and the server has to open the
  // --listen address itself.
  options->listen_fd = *handed;
  if (options->listen_fd < 0 && !a->get("listen")) return usageError("serve needs --data and --listen (or a listening socket from systemd)");
  options->notify = systemd::notify;
  options->watchdog = systemd::watchdogInterval();
  // Captures the command line as typed, not the merged options, so a reload reads the
  // configuration file afresh and the command line still wins over it. It is a copy, as the server
  // keeps the function.
  options->reload = [command_line]() -> Result<ServerOptions> {
    auto again = withConfig(command_line);
    if (!again) return fail(again.error());
    return serveOptions(*again);
  };
  // Created before anything is printed, so the "listening on" line does not appear for a server
  // that could not be set up.
  auto server = Server::create(*options);
  if (!server) return failed(server.error());
  // The port comes from the server rather than from the options, which know nothing of the port of
  // a socket that systemd opened. A colon in the host marks an IPv6 address, which needs brackets
  // in a URL.
  std::printf("listening on %s://%s:%u\n", (*server)->tls() ? "https" : "http",
              options->host.find(':') != std::string::npos ? ("[" + options->host + "]").c_str()
                                                           : options->host.c_str(),
              (*server)->port());
  if (options->metrics) {
    std::printf("metrics on http://%s:%u\n",
                options->metrics_host.find(':') != std::string::npos
                    ? ("[" + options->metrics_host + "]").c_str()
                    : options->metrics_host.c_str(),
                (*server)->metricsPort());
  }
  // Output to a pipe or a file is held in a buffer, and run() does not return until the service
  // stops: without the flush, a script waiting for the address would not see it.
  std::fflush(stdout);
  log::info("Update service listening")
      .num("port", (*server)->port())
      .boolean("tls", (*server)->tls())
      .boolean("socketActivated", options->listen_fd >= 0);
  auto resigner = startTimestampResigner(*a, options->data);
  // On an error here the function returns before run(), so no request is served with unusable
  // timestamp settings.
  if (!resigner) return usageError(resigner.error().text());
  (*server)->run();
  (*resigner)->stop();
  log::info("Update service stopped");
  return 0;
}

// The stores that --data and --database name; a command that needs the folder of release files
// says so through `need_data`.
Result<Stores> stores(const Args& a, bool need_data) {
  const auto data = a.get("data");
  const auto database = a.get("database");
  // The folder may be left out only when a database is named and the command does not touch
  // release files: "keys list --database URI" works, while "gc --database URI" is refused.
  if (!data && (need_data || !database)) return fail("--data DIR is needed", ErrorKind::Invalid);
  return openStores({.data = data.value_or(""), .database = database.value_or("")});
}

// Strict reading of a whole number from 0 to 100: "50" gives 50, while "50%", "+5", " 5" and "101"
// give nothing. push() uses it for --parallel as well and narrows the range itself.
std::optional<int> percentage(const std::string& text) {
  int p = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), p);
  if (ec != std::errc() || end != text.data() + text.size() || p < 0 || p > 100) return std::nullopt;
  return p;
}

// --channel, --percent and --private of a publish or push; false for a percentage out of range.
bool channelOptions(const Args& a, std::string& channel, int& percent, bool& is_private) {
  // Options that are absent leave the channel and the percentage as the caller set them, so the
  // defaults stay in the options structures of publish and push.
  if (auto c = a.get("channel")) channel = *c;
  if (auto p = a.get("percent")) {
    auto parsed = percentage(*p);
    if (!parsed) return false;
    percent = *parsed;
  }
  // Assigned in every case, unlike the two above: without --private the result is false.
  is_private = a.get("private").has_value();
  return true;
}

// Gathers the options and leaves the work to ReleaseStore::publish. The exact count of three
// positionals catches a forgotten VERSION before FOLDER could be taken for it.
int publish(const Args& a) {
  auto data = a.get("data");
  if (!data || a.positional.size() != 3) {
    return usageError("publish needs --data DIR TARGET VERSION FOLDER");
  }
  auto opened = stores(a, true);
  if (!opened) return failed(opened.error());
  ReleaseStore::PublishOptions options{.target = a.positional[0], .version = a.positional[1], .folder = a.positional[2]};
  // Left unset when the option is absent, so the store can tell "no key given" from a path.
  if (auto key = a.get("targets-key")) options.targets_key = *key;
  if (auto key = a.get("signing-key")) options.signing_key = *key;
  if (!channelOptions(a, options.channel, options.percent, options.is_private)) {
    return usageError("--percent takes a whole number from 0 to 100");
  }
  if (auto level = a.get("compress-level")) {
    // Starts at -1 and must be parsed to the end of the text. 0 is a valid choice, no compression,
    // and 22 is the highest level zstd offers.
    int n = -1;
    auto [end, ec] = std::from_chars(level->data(), level->data() + level->size(), n);
    if (ec != std::errc() || end != level->data() + level->size() || n < 0 || n > 22) {
      return usageError("--compress-level takes a whole number from 0 (none) to 22");
    }
    options.packing_level = n;
  }
  auto hosts = contentHosts(a);
  if (!hosts) return failed(hosts.error());
  options.content_hosts = std::move(*hosts);
  auto manifest = opened->releases->publish(options);
  if (!manifest) return failed(manifest.error());
  // The manifest may come without a file list, which counts as 0 files here.
  std::printf("published %s %s: %zu files\n", a.positional[0].c_str(), a.positional[1].c_str(),
              manifest->files ? manifest->files->size() : 0);
  return 0;
}


// Moves a channel on: a new release to a share of its installs, held, carried on, or taken back.
int release(const Args& a) {
  // The subcommand and the number of positionals are checked together: a promote without a VERSION
  // matches none of the three shapes and ends in the usage message, before any store is opened.
  const std::string sub = a.positional.empty() ? "" : a.positional[0];
  const bool promote = sub == "promote" && a.positional.size() == 3;
  const bool revert = sub == "revert" && a.positional.size() == 2 && a.get("to");
  const bool hold = (sub == "pause" || sub == "resume") && a.positional.size() == 2;
  const auto channel_name = a.get("channel");
  if (!(promote || revert || hold) || !channel_name) {
    return usageError("release needs promote TARGET VERSION, pause TARGET, resume TARGET or revert TARGET --to VERSION, "
                      "with --channel C and --data DIR");
  }
  auto opened = stores(a, true);
  if (!opened) return failed(opened.error());
  ReleaseStore& store = *opened->releases;
  const std::string& target = a.positional[1];
  auto known = store.channels(target);
  if (!known) return failed(known.error());
  // Points into the list that `known` holds and is null when the target has no such channel; the
  // state is copied below before it is changed.
  const ChannelState* existing = findChannel(**known, *channel_name);
  // Promote may make a new channel. Pausing, resuming or reverting one that does not exist is an
  // error, most likely a mistyped name.
  if (!existing && !promote) return failed(Error("no channel " + *channel_name + " for " + target));
  ChannelState state = existing ? *existing : ChannelState{.name = *channel_name};
  if (promote) {
    int percent = 100;
    if (auto p = a.get("percent")) {
      auto parsed = percentage(*p);
      if (!parsed) return usageError("--percent takes a whole number from 0 to 100");
      percent = *parsed;
    }
    const std::string& version = a.positional[2];
    // Promoting the version already offered just changes its share, so `previous` must stay. With
    // 1.2 at 10% over 1.1, promoting 1.2 at 50% keeps 1.1 for the others; without this test
    // `previous` would become 1.2 as well. Promoting 1.3 instead makes 1.2 the previous one.
    if (version != state.current) {
      state.previous = state.current;
      state.current = version;
    }
    state.percent = percent;
    // A promote also ends a pause, whoever set it, and the old reason goes with it so that it is
    // not shown for the new rollout.
    state.paused = false;
    state.pause_reason.clear();
    // Set but not cleared here: promoting without --private leaves a private channel private
    // rather than opening it to every key.
    if (a.get("private")) state.is_private = true;
  } else {
    const ChannelMove move = sub == "pause"    ? ChannelMove::Pause
                             : sub == "resume" ? ChannelMove::Resume
                                               : ChannelMove::Revert;
    // Works out the new state from the old one and may refuse the move; nothing is stored until
    // setChannel below. The version from --to matters for revert, where its presence was checked
    // above.
    auto moved = movedChannel(state, move, a.get("to").value_or(""));
    if (!moved) return failed(moved.error());
    state = std::move(*moved);
  }
  std::optional<std::filesystem::path> targets_key;
  if (auto key = a.get("targets-key")) targets_key = *key;
  // The single write of this command: any earlier return leaves the channel as it was.
  if (auto r = store.setChannel(target, state, targets_key); !r) return failed(r.error());
  std::printf("%s on %s: %s", target.c_str(), state.name.c_str(), state.current.c_str());
  // The share and the other release are printed just while two releases are out; otherwise the
  // line ends after the version.
  if (state.rollingOut()) {
    std::printf(" to %d%% of installs%s, %s to the others", state.percent, state.paused ? " (paused)" : "",
                state.previous.c_str());
  }
  std::printf("\n");
  return 0;
}

std::string mebibytes(std::int64_t bytes) {
  // Divides by 2 to the power of 20 and rounds to one decimal: 1572864 bytes print as "1.5 MiB".
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

// How a push goes, on standard error: on a terminal one line kept up to date (bytes, rate, time
// left); elsewhere (a build log) a line per stage and one per tenth of the uploads.
std::function<void(const PushProgress&)> pushProgressPrinter(bool terminal) {
  struct State {
    std::chrono::steady_clock::time_point shown{};
    int tenths = 0;
  };
  // Shared because std::function may be copied: all copies must go on from the same last print, or
  // each would repeat lines. Holding it by pointer also lets the lambda change it without being
  // mutable.
  auto state = std::make_shared<State>();
  return [terminal, state](const PushProgress& p) {
    using Stage = PushProgress::Stage;
    // The mean since the start of the stage's clock, not the current speed; 0 while no time has
    // passed, which avoids dividing by zero.
    const double rate = p.seconds > 0 ? static_cast<double>(p.done) / p.seconds : 0;
    switch (p.stage) {
      case Stage::Hashing:
        std::fprintf(stderr, "hashing %s...\n", mebibytes(p.total).c_str());
        break;
      case Stage::Hashed:
        std::fprintf(stderr, "hashed %s in %.1f s\n", mebibytes(p.total).c_str(), p.seconds);
        break;
      case Stage::Uploading: {
        const auto now = std::chrono::steady_clock::now();
        // Whole tenths, rounded down: 25 of 100 bytes is 2. With nothing to upload it is 10, again
        // to avoid dividing by zero.
        const int tenths = p.total > 0 ? static_cast<int>(10 * p.done / p.total) : 10;
        // The first report, before any byte went out, announces the total. After that a terminal
        // is refreshed at most four times a second. A log gets a line when a new tenth is reached:
        // 25% prints, 29% does not, 30% does, and a jump from 30% to 60% prints once.
        if (p.done == 0) {
          std::fprintf(stderr, "uploading %s the service lacks\n", mebibytes(p.total).c_str());
        } else if (terminal ? now - state->shown >= std::chrono::milliseconds(250)
                            : tenths > state->tenths) {
          // Assumes that the rest goes at the mean rate so far; with no rate yet it shows 0.
          const double left = rate > 0 ? static_cast<double>(p.total - p.done) / rate : 0;
          // On a terminal the carriage return goes back over the same line, and the trailing
          // spaces wipe what a longer text left behind.
          std::fprintf(stderr,
                       terminal ? "\ruploaded %s of %s, %s/s, %.0f s left   "
                                : "uploaded %s of %s, %s/s, %.0f s left\n",
                       mebibytes(p.done).c_str(), mebibytes(p.total).c_str(),
                       mebibytes(static_cast<std::int64_t>(rate)).c_str(), left);
          state->shown = now;
          state->tenths = tenths;
        }
        break;
      }
      case Stage::Uploaded:
        // The carriage return replaces the progress line. If nothing was uploaded there is no such
        // line: the announcement ended with a line feed and stays.
        std::fprintf(stderr, "%suploaded %s in %.1f s\n", terminal && p.done > 0 ? "\r" : "",
                     mebibytes(p.done).c_str(), p.seconds);
        break;
      case Stage::Published:
        std::fprintf(stderr, "published after %.1f s\n", p.seconds);
        break;
    }
    std::fflush(stderr);
  };
}

// Works against a remote service and opens no stores: the release reaches the data folder through
// the service at --to.
int push(const Args& a) {
  const auto to = a.get("to");
  const auto key_file = a.get("key-file");
  if (!to || !key_file || a.positional.size() != 3) {
    return usageError("push needs --to URL --key-file FILE TARGET VERSION FOLDER");
  }
  auto key = platform::readFile(*key_file);
  if (!key) return failed(wrap("cannot read the API key: ", key.error()));
  std::string api_key = *key;
  while (!api_key.empty() && (api_key.back() == '\n' || api_key.back() == '\r')) api_key.pop_back();
  PushOptions options{.url = *to, .api_key = api_key, .ca_file = a.get("ca-file").value_or(""),
                      .target = a.positional[0], .version = a.positional[1], .folder = a.positional[2]};
  if (!channelOptions(a, options.channel, options.percent, options.is_private)) {
    return usageError("--percent takes a whole number from 0 to 100");
  }
  if (auto targets_key = a.get("targets-key")) options.targets_key = *targets_key;
  auto hosts = contentHosts(a);
  if (!hosts) return failed(hosts.error());
  options.content_hosts = std::move(*hosts);
  if (auto parallel = a.get("parallel")) {
    // Borrows the strict whole-number reading of percentage(), whose upper bound of 100 does no
    // harm as the limit here is 64: "65" fails the range, "200" the parsing.
    auto n = percentage(*parallel);
    if (!n || *n < 1 || *n > 64) return usageError("--parallel takes a whole number from 1 to 64");
    options.lanes = static_cast<unsigned>(*n);
  }
  // Asks about standard error, where the progress goes: "push ... > result.txt" in a terminal
  // still gets the live line.
  options.progress = pushProgressPrinter(::isatty(STDERR_FILENO) == 1);
  // Does the whole push, calling the progress function as it goes; the line on standard output
  // comes only after success, so a script can rely on it.
  auto report = pushRelease(options);
  if (!report) return failed(report.error());
  std::printf("pushed %s %s: %zu files, %lld bytes; uploaded %zu chunks, %lld bytes\n", options.target.c_str(),
              options.version.c_str(), report->files, static_cast<long long>(report->bytes), report->uploaded_chunks,
              static_cast<long long>(report->uploaded_bytes));
  return 0;
}

// A text as one field of a line of tab-separated output: control characters (a line feed that
// would forge a row, a tab that would shift the columns, terminal sequences) and the backslash
// written as escapes.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // char may be signed, which would make the bytes of UTF-8 text above 0x7f negative, hence
    // below 0x20, and escape them by mistake.
    const auto u = static_cast<unsigned char>(c);
    // Doubled so that the output stays unambiguous: a name that really contains \x09 prints as
    // \\x09, while a tab prints as \x09.
    if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7f) {
      // Room for the backslash, the x, two hex digits and the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

int keys(const Args& a) {
  // Keys can live in the database alone, so either option will do here; signing-init asks for the
  // folder by itself further down.
  if (a.positional.empty() || (!a.get("data") && !a.get("database"))) {
    return usageError("keys needs a subcommand and --data DIR");
  }
  auto opened = stores(a, false);
  if (!opened) return failed(opened.error());
  KeyStore& store = *opened->keys;
  const std::string& sub = a.positional[0];
  if (sub == "add" && a.positional.size() == 2) {
    // --scope, repeated or as a comma list; none: every scope, as keys had before scopes. A
    // private channel alone gives a launcher's key: updates on that channel too.
    unsigned scopes = 0;
    std::vector<std::string> channels;
    // Gathers all --scope options into one set: "--scope updates,channel:beta --scope console"
    // gives the bits 1 and 2, so 3, and the channel beta.
    for (auto [it, end] = a.options.equal_range("scope"); it != end; ++it) {
      std::string_view words = it->second;
      while (!words.empty()) {
        const auto comma = words.find(',');
        const auto word = words.substr(0, comma);
        // Tested before the plain scopes. A channel word with an invalid name falls through to
        // scopeNamed, which does not know it either, and ends as an unknown scope.
        if (word.starts_with("channel:") && isChannelName(word.substr(8))) {
          channels.emplace_back(word.substr(8));
        } else if (auto scope = scopeNamed(word)) {
          scopes |= static_cast<unsigned>(*scope);
        } else {
          // Unlike scopesFromText, which passes over words it does not know, a new key is refused
          // on the first one: a typing error must not silently make a key with other rights.
          return usageError("unknown scope: " + std::string(word) + " (updates, console, publish, channel:NAME)");
        }
        words = comma == std::string_view::npos ? std::string_view() : words.substr(comma + 1);
      }
    }
    // Without this a key that names just a channel would have no scope bit, and KeyGrant::allows
    // would refuse it everything. With neither scope nor channel it gets all three scopes.
    if (!scopes) scopes = channels.empty() ? kEveryScope : static_cast<unsigned>(Scope::Updates);
    auto key = store.add(a.positional[1], scopes, channels);
    if (!key) return failed(key.error());
    // The one time the key itself can be seen, as the store keeps its hash. It stands alone on
    // standard output, so a script can capture it.
    std::printf("%s\n", key->c_str());
    return 0;
  }
  if (sub == "remove" && a.positional.size() == 2) {
    auto removed = store.remove(a.positional[1]);
    if (!removed) return failed(removed.error());
    // The store reports a name it did not find as false, not as an error; here it becomes one, so
    // a mistyped name does not pass for a removed key.
    if (!*removed) return failed(Error("no key named " + a.positional[1]));
    std::printf("removed every key named %s\n", a.positional[1].c_str());
    return 0;
  }
  if (sub == "signing-init" && a.positional.size() == 1) {
    // A database is enough for the check at the top, but not for this subcommand, whose key
    // belongs to the release files.
    if (!a.get("data")) return usageError("keys signing-init needs --data DIR");
    auto file = a.get("key-file");
    auto pk = opened->releases->initSigningKey(file ? std::optional<std::filesystem::path>(*file) : std::nullopt);
    if (!pk) return failed(pk.error());
    std::printf("%s\n", pk->c_str());
    return 0;
  }
  if (sub == "list" && a.positional.size() == 1) {
    auto entries = store.list();
    if (!entries) return failed(entries.error());
    for (const auto& e : *entries) {
      // The name is free text, for add() checks just that it is UTF-8, so it is escaped to keep
      // one key to one line and the columns in place.
      std::printf("%s\t%s\t%s\n", escaped(e.name).c_str(), e.created.c_str(),
                  scopeText(e.scopes, e.channels).c_str());
    }
    return 0;
  }
  return usageError("unknown keys command");
}

// The current time cut to whole seconds, as the resigner also passes it to the repository.
tuf::Time now() { return std::chrono::floor<std::chrono::seconds>(tuf::Clock::now()); }

// Collects the values of a repeatable option that names files, in the order given; an absent
// option gives an empty list.
std::vector<std::filesystem::path> all(const Args& a, const std::string& name) {
  std::vector<std::filesystem::path> out;
  for (auto [it, end] = a.options.equal_range(name); it != end; ++it) out.emplace_back(it->second);
  return out;
}

// Runs the key ceremonies and upkeep of the signed metadata directly on the data folder. Just init
// opens the stores as well, because it needs the releases that are already out.
int tufCommand(const Args& a) {
  auto data = a.get("data");
  if (a.positional.size() != 1 || !data) return usageError("tuf needs a subcommand and --data DIR");
  const std::string& sub = a.positional[0];
  TufRepository repository(*data);
  // Covers std::stoi, which throws when --keys or --threshold is not a number. The repository
  // reports its own failures through its results.
  try {
    if (sub == "init") {
      auto keys_out = a.get("keys-out");
      if (!keys_out) return usageError("tuf init needs --keys-out DIR, a folder for the offline keys");
      auto opened = stores(a, true);
      if (!opened) return failed(opened.error());
      // Read before any key is made: if the releases cannot be listed, init stops without having
      // written anything.
      auto releases = opened->releases->offeredForSigning();
      if (!releases) return failed(releases.error());
      auto written = repository.init({.keys_out = *keys_out,
                                      .keys = std::stoi(a.get("keys").value_or("1")),
                                      .threshold = std::stoi(a.get("threshold").value_or("1")),
                                      .releases = std::move(*releases),
                                      .now = now()});
      if (!written) return failed(written.error());
      for (const auto& f : *written) std::printf("wrote %s\n", f.string().c_str());
      std::printf("trusted root: %s\n", (std::filesystem::path(*data) / "tuf/metadata/1.root.json").string().c_str());
      return 0;
    }
    if (sub == "rotate-root") {
      std::optional<std::string> online = a.get("rotate-online");
      // Checked here because the two comparisons below treat any unexpected word as "both".
      if (online && *online != "timestamp" && *online != "snapshot" && *online != "both") {
        return usageError("--rotate-online takes timestamp, snapshot or both");
      }
      auto version = repository.rotateRoot({.old_keys = all(a, "old-key"),
                                            .new_keys = all(a, "new-key"),
                                            .generate = std::stoi(a.get("keys").value_or("0")),
                                            .keys_out = a.get("keys-out").value_or("."),
                                            .threshold = std::stoi(a.get("threshold").value_or("0")),
                                            .new_timestamp_key = online && *online != "snapshot",
                                            .new_snapshot_key = online && *online != "timestamp",
                                            .now = now()});
      if (!version) return failed(version.error());
      std::printf("root version %lld\n", static_cast<long long>(*version));
      return 0;
    }
    if (sub == "rotate-targets") {
      // Required, while rotate-root falls back to the current folder: this subcommand always makes
      // a new key file, and its place should be a deliberate choice.
      auto keys_out = a.get("keys-out");
      if (!keys_out)
        return usageError(
            "tuf rotate-targets needs --keys-out DIR, a folder for the new targets key");
      // The same operation as rotate-root, asked for a new targets key instead of new root keys; a
      // new root is needed because the root names the keys of the other roles.
      auto version = repository.rotateRoot({.old_keys = all(a, "old-key"),
                                            .keys_out = *keys_out,
                                            .new_targets_key = true,
                                            .now = now()});
      if (!version) return failed(version.error());
      std::printf(
          "root version %lld names a new targets key: %s\n", static_cast<long long>(*version),
          (std::filesystem::path(*keys_out) / ("targets-v" + std::to_string(*version) + ".key"))
              .string()
              .c_str());
      return 0;
    }
    if (sub == "recover") {
      // Stays empty without --targets-key; recover() then gets a null pointer and leaves the
      // targets out.
      std::optional<tuf::SigningKey> key;
      if (auto file = a.get("targets-key")) {
        auto loaded = tuf::SigningKey::load(*file);
        // A key file that cannot be loaded stops the command before anything is signed.
        if (!loaded) return failed(loaded.error());
        key = std::move(*loaded);
      }
      auto version = repository.recover(now(), key ? &*key : nullptr);
      if (!version) return failed(version.error());
      std::printf("signed the timestamp and snapshot%s anew, the timestamp as version %lld\n",
                  key ? ", and the targets," : "", static_cast<long long>(*version));
      // Printed after a success, since the command cannot tell whether a release came out after
      // the backup was made.
      if (!key)
        std::printf(
            "a release published after the backup was made needs the targets too: --targets-key "
            "FILE\n");
      return 0;
    }
    if (sub == "status") {
      auto expiries = repository.expiries();
      if (!expiries) return failed(expiries.error());
      if (expiries->empty())
        return failed(Error("this data folder has no signed metadata: run \"tuf init\" first"));
      const auto at = now();
      for (const auto& [role, expires] : *expiries) {
        std::printf("%s\texpires %s\n", role.c_str(), tuf::timeText(expires).c_str());
      }
      // Judged at the one moment taken above, so all the roles are measured against the same time.
      const auto warnings = expiryWarnings(*expiries, at);
      for (const auto& w : warnings) std::printf("warning: %s\n", w.c_str());
      // The exit code carries the result, so a scheduled job can raise an alarm without reading
      // the text.
      return warnings.empty() ? 0 : 1;
    }
    if (sub == "refresh") {
      // An age of 0 seconds makes the timestamp due now, however fresh it is; the resigner in
      // serve() passes its interval here instead.
      auto signed_now = repository.refreshOnline(now(), std::chrono::seconds(0));
      if (!signed_now) return failed(signed_now.error());
      auto expiries = repository.expiries();
      if (!expiries) return failed(expiries.error());
      std::printf(
          "%s: it expires %s, the snapshot %s\n",
          *signed_now ? "signed a new timestamp" : "the timestamp was signed just now elsewhere",
          tuf::timeText((*expiries)["timestamp"]).c_str(),
          tuf::timeText((*expiries)["snapshot"]).c_str());
      return 0;
    }
  } catch (const std::exception&) {
    return usageError("--keys and --threshold take whole numbers");
  }
  return usageError("unknown tuf command");
}

int releasesHealth(const Args& a, Stores& opened) {
  // The hour is counted since 1970, the unit the health store counts in: 7200 seconds is hour 2.
  HealthReportOptions options{.target = a.positional[1],
                              .channel = a.get("channel"),
                              .now_hour = static_cast<std::int64_t>(std::time(nullptr)) / 3600};
  if (auto hours = a.get("hours")) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(hours->data(), hours->data() + hours->size(), n);
    if (ec != std::errc() || end != hours->data() + hours->size() || n < 1) {
      return usageError("--hours takes a whole number of 1 or more");
    }
    // Left unset without --hours; the report then starts at the first report of the release.
    options.hours = n;
  }
  auto rule = healthRule(a);
  // Read by the same function as for serve, so equal options give equal thresholds. A service
  // started with other thresholds needs them repeated here for the same verdict.
  if (!rule) return usageError(rule.error().text());
  options.rule = *rule;
  auto text = healthReport(*opened.health, *opened.releases, options);
  if (!text) return failed(text.error());
  std::fputs(text->c_str(), stdout);
  return 0;
}

int releases(const Args& a) {
  // Each subcommand is recognised together with its number of arguments, so the code below can
  // index the positionals without further checks.
  const bool list = a.positional.size() == 2 && a.positional[0] == "list";
  const bool health = a.positional.size() == 2 && a.positional[0] == "health";
  const bool diff = a.positional.size() == 4 && a.positional[0] == "diff";
  if (!list && !health && !diff) {
    return usageError(
        "releases needs list TARGET, health TARGET or diff TARGET FROM TO, and --data DIR");
  }
  auto opened = stores(a, true);
  if (!opened) return failed(opened.error());
  if (health) return releasesHealth(a, *opened);
  ReleaseStore& store = *opened->releases;
  const std::string& target = a.positional[1];
  if (list) {
    auto rows = listReleases(store, target);
    if (!rows) return failed(rows.error());
    for (const auto& r : *rows) {
      std::string channels;
      for (const auto& c : r.channels) channels += (channels.empty() ? "" : ", ") + c;
      // A release on no channel prints "-" rather than an empty column, which keeps the fields
      // countable; the "latest" column is there just for the release that has it.
      std::printf("%s\t%s\t%zu files\t%lld bytes\t%s%s\n", r.version.c_str(), r.published.c_str(), r.files,
                  static_cast<long long>(r.bytes), channels.empty() ? "-" : channels.c_str(),
                  r.latest ? "\tlatest" : "");
    }
    return 0;
  }
  // Both releases are fetched before the comparison, so an unknown version is reported by itself
  // and no half of a diff is printed.
  auto from = store.release(target, a.positional[2]);
  if (!from) return failed(from.error());
  auto to = store.release(target, a.positional[3]);
  if (!to) return failed(to.error());
  auto d = diffReleases(store, **from, **to);
  if (!d) return failed(d.error());
  // The lists are walked by pointer to avoid copying them. The order is fixed: added, then
  // changed, then removed files.
  for (const auto& [sign, paths] : {std::pair{"+", &d->added}, std::pair{"~", &d->changed}, std::pair{"-", &d->removed}}) {
    for (const auto& p : *paths) std::printf("%s %s\n", sign, p.c_str());
  }
  std::printf("%zu added, %zu changed, %zu removed\n", d->added.size(), d->changed.size(), d->removed.size());
  std::printf("download, whole files: %lld bytes\n", static_cast<long long>(d->whole_bytes));
  std::printf("download, reusing chunks: %lld bytes\n", static_cast<long long>(d->reuse_bytes));
  std::printf("download by hash, compressed, whole files: %lld bytes\n", static_cast<long long>(d->whole_wire_bytes));
  std::printf("download by hash, compressed, reusing chunks: %lld bytes\n",
              static_cast<long long>(d->reuse_wire_bytes));
  return 0;
}

// Cleans up in stages: releases and blobs, pushed uploads, crash reports, health counts. Each
// stage takes effect on its own, so an error in a later one does not bring back what went before;
// running the command again goes on from there.
int gc(const Args& a) {
  auto opened = stores(a, true);
  if (!opened) return failed(opened.error());
  ReleaseStore::GcOptions options;
  int crash_days = 90;
  int health_days = 400;
  // All numbers are read and checked before the stores are asked to remove anything, so a typing
  // error in the last option costs no data.
  try {
    if (auto keep = a.get("keep")) options.keep = std::stoi(*keep);
    if (auto grace = a.get("grace")) options.grace = std::chrono::seconds(std::stol(*grace));
    if (auto days = a.get("crash-retention-days")) crash_days = std::stoi(*days);
    if (auto days = a.get("health-retention-days")) health_days = std::stoi(*days);
  } catch (const std::exception&) {
    return usageError("--keep, --grace and the retention days take whole numbers");
  }
  if (crash_days < 0) return usageError("--crash-retention-days must be 0 (keep them) or more");
  if (health_days < 0) return usageError("--health-retention-days must be 0 (keep them) or more");
  // Keeping 0 releases is refused; for the retention days 0 is allowed and means that nothing is
  // removed by age.
  if (options.keep < 1) return usageError("--keep must be at least 1");
  options.dry_run = a.get("dry-run").has_value();
  // In a dry run every line says what would go, and nothing does.
  const char* removed_word = options.dry_run ? "would remove" : "removed";
  // A dry run goes through the same call with the flag set and returns the same kind of report, so
  // the lines below serve both.
  auto report = opened->releases->collectGarbage(options);
  if (!report) return failed(report.error());
  ReleaseUploads uploads(*opened->releases);
  // A disk full of a failed push's uploads need not wait a day: with --uploads, those older than
  // the grace go too (a push still running uploads what it loses again).
  const auto expiry = a.get("uploads")
                          ? std::min<std::chrono::seconds>(options.grace, kUploadExpiry)
                          : kUploadExpiry;
  // Added before the summary is printed, so its byte total includes the uploads as well as the
  // blobs.
  report->bytes += uploads.expire(expiry, options.dry_run);
  if (options.dry_run) {
    for (const auto& [target, version] : report->removed)
      std::printf("would remove release %s %s\n", target.c_str(), version.c_str());
  }
  std::printf("%s %zu releases and %zu blobs (%lld bytes)\n", removed_word, report->releases,
              report->blobs, static_cast<long long>(report->bytes));
  // Crash reports hold a player's game output: kept only as long as they help find a fault.
  if (crash_days > 0) {
    // Whole days back from now: 90 days are 7776000 seconds.
    const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(crash_days) * 86400;
    char utc[32];
    // UTC text of fixed width, largest unit first, so two such texts sort as their times do.
    std::strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&cutoff));
    // Counting and removing get the same cutoff, so a dry run speaks of the reports a real run at
    // that moment would take.
    auto removed = options.dry_run ? opened->crashes->countReceivedBefore(utc)
                                   : opened->crashes->removeReceivedBefore(utc);
    if (!removed) return failed(removed.error());
    if (*removed > 0)
      std::printf("%s %zu crash reports received more than %d days ago\n", removed_word, *removed,
                  crash_days);
  }
  if (health_days > 0) {
    // In the unit of the health store, hours since 1970: 400 days are 9600 hours. The days are
    // widened to 64 bits before the multiplication, so a large value cannot overflow an int.
    const std::int64_t hour =
        static_cast<std::int64_t>(std::time(nullptr)) / 3600 - std::int64_t{health_days} * 24;
    auto removed =
        options.dry_run ? opened->health->countBefore(hour) : opened->health->removeBefore(hour);
    if (!removed) return failed(removed.error());
    if (*removed > 0)
      std::printf("%s %zu health counts more than %d days old\n", removed_word, *removed,
                  health_days);
  }
  return 0;
}

int crashes(const Args& a) {
  // Crash reports may live in the database alone, so the data folder is not insisted on.
  if (a.positional.empty() || (!a.get("data") && !a.get("database"))) {
    return usageError("crashes needs a subcommand and --data DIR");
  }
  auto opened = stores(a, false);
  if (!opened) return failed(opened.error());
  auto& store = opened->crashes;
  if (a.positional[0] == "list") {
    auto rows = store->list(std::stoi(a.get("limit").value_or("50")));
    if (!rows) return failed(rows.error());
    for (const auto& r : *rows) {
      std::printf("%lld\t%s\t%s\t%s\t%s\t%s\t%s\n", static_cast<long long>(r.id),
                  r.received_at.c_str(), r.report.version.c_str(), r.key_name.c_str(), r.arch.c_str(),
                  r.os.c_str(), r.target.c_str());
    }
    return 0;
  }
  if ((a.positional[0] == "show" || a.positional[0] == "delete") && a.positional.size() == 2) {
    std::int64_t id = 0;
    const std::string& text = a.positional[1];
    // The whole text must be a number: "12a" would otherwise show, or delete, report 12.
    if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        ec != std::errc() || end != text.data() + text.size()) {
      return usageError("crashes " + a.positional[0] + " takes a report's number");
    }
    if (a.positional[0] == "delete") {
      // Deletes without asking back; the message follows only when the store reports no error.
      if (auto removed = store->remove(id); !removed) return failed(removed.error());
      std::printf("deleted crash report %lld\n", static_cast<long long>(id));
      return 0;
    }
    auto r = store->get(id);
    if (!r) return failed(r.error());
    // The report goes out as JSON, where control characters within the game's output are escaped.
    std::printf("%s\n", models::toJsonText(r->report).c_str());
    return 0;
  }
  if (a.positional[0] == "groups" && a.positional.size() == 2) {
    auto tails = store->tails(a.positional[1]);
    if (!tails) return failed(tails.error());
    // The store hands over the ends of the reports and groupCrashes does the grouping in memory;
    // nothing about the groups is stored.
    for (const auto& g : groupCrashes(*tails)) {
      std::string versions;
      for (const auto& [version, n] : g.by_version) {
        // One column for all versions, each followed by its count: "1.2 7, 1.1 3" for ten reports.
        versions += (versions.empty() ? "" : ", ") + version + " " + std::to_string(n);
      }
      std::printf("%lld\t%s\t%lld\t%s\n", static_cast<long long>(g.reports), versions.c_str(),
                  static_cast<long long>(g.newest), g.signature.c_str());
    }
    return 0;
  }
  return usageError("unknown crashes command");
}

// Sets up the demo through the same store as a real publish: first the signing key, then the
// releases signed with it.
int demo(const Args& a) {
  auto data = a.get("data");
  if (!data) return usageError("demo needs --data DIR");
  auto opened = stores(a, true);
  if (!opened) return failed(opened.error());
  std::optional<std::filesystem::path> signing_key;
  if (auto key = a.get("signing-key")) signing_key = *key;
  // Must come before publishDemo, which is given the same key file; the public key it returns is
  // not needed here.
  if (auto pk = opened->releases->initSigningKey(signing_key); !pk) return failed(pk.error());
  if (auto r = publishDemo(*opened->releases, {.data = *data,
                                               .launcher_version = a.get("launcher-version").value_or(ORVO_VERSION),
                                               .signing_key = signing_key});
      !r) {
    return failed(r.error());
  }
  std::printf("demo releases ready in %s\n", data->c_str());
  return 0;
}

}  // namespace

// Checks the command line in full before a command runs: the shape of the arguments, that the
// command exists, that it takes each option, and that it takes arguments at all. Only then is the
// work handed on, and the command's result becomes the exit code.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Asked-for help goes to standard output with exit code 0; a call without a command prints the
  // same text to standard error and exits with 2, as for other usage errors.
  if (args.size() < 2 || args[1] == "--help" || args[1] == "-h") {
    std::fputs(kUsage, args.size() < 2 ? stderr : stdout);
    return args.size() < 2 ? 2 : 0;
  }
  // Starts at 2, past the program's name and the command.
  auto parsed = parse(args, 2);
  if (!parsed) return 2;
  // Help comes before the checks on options, so "--help" works on a line that also holds an option
  // the command does not take.
  if (parsed->help) {
    const std::string usage = commandUsage(args[1]);
    if (usage.empty()) return usageError("unknown command: " + args[1]);
    std::printf("Usage: orvo-update-service\n%s", usage.c_str());
    return 0;
  }
  const std::string& command = args[1];
  // The usage text decides which commands exist: one without a block there is refused here.
  if (commandUsage(command).empty()) return usageError("unknown command: " + command);
  // An option the command does not take, or an argument where it takes none, is refused before
  // anything is done: a mistyped option must not leave the command to do its default.
  const auto known = knownOptions(command);
  for (const auto& [name, value] : parsed->options) {
    if (!known.contains(name)) return usageError(command + " takes no option --" + name);
  }
  // The other commands count their positionals themselves; these three do not look at them and
  // would pass over a stray word in silence.
  if ((command == "serve" || command == "gc" || command == "demo") && !parsed->positional.empty()) {
    return usageError(command + " takes no argument \"" + parsed->positional.front() + "\"");
  }
  if (command == "serve") return serve(*parsed);
  if (command == "publish") return publish(*parsed);
  if (command == "keys") return keys(*parsed);
  if (command == "crashes") return crashes(*parsed);
  if (command == "tuf") return tufCommand(*parsed);
  if (command == "releases") return releases(*parsed);
  if (command == "release") return release(*parsed);
  if (command == "push") return push(*parsed);
  if (command == "gc") return gc(*parsed);
  if (command == "demo") return demo(*parsed);
  // Reached when the usage text has a block for a command that has no line above: a new command
  // needs both.
  return usageError("unknown command: " + command);
}
