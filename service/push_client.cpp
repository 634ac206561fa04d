#include "service/push_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "base/content_chunks.h"
#include "base/json_read.h"
#include "base/path_text.h"
#include "base/platform/process.h"
#include "base/sha256.h"
#include "base/tuf/keys.h"
#include "base/tuf/metadata.h"
#include "models/manifest_paths.h"
#include "models/version_info.h"
#include "service/channels.h"
#include "service/launcher_release.h"
#include "service/tuf_repository.h"

namespace orvo::service {
namespace fs = std::filesystem;
using json = nlohmann::json;
namespace {

struct LocalFile {
  std::string path;  // in the manifest's form
  fs::path file;
  std::int64_t size = 0;
  std::string sha256;
  std::uint32_t mode = 0644;
  std::vector<chunks::Chunk> chunks;
};


Result<void> hashFile(LocalFile& f) {
  int fd = ::open(f.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("open " + f.file.string() + ": " + std::strerror(errno), ErrorKind::Io);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail("stat " + f.file.string() + ": " + std::strerror(errno), ErrorKind::Io);
  }
  f.mode = static_cast<std::uint32_t>(st.st_mode & 0777);
  Sha256 whole;
  chunks::Chunker chunker([&](const chunks::Chunk& c) { f.chunks.push_back(c); });
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail("read " + f.file.string() + ": " + std::strerror(errno), ErrorKind::Io);
    }
    if (n == 0) break;
    whole.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    chunker.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    f.size += n;
  }
  chunker.finish();
  ::close(fd);
  f.sha256 = whole.hexDigest();
  return {};
}

// One connection to the service, reused for every request.
class Service {
 public:
  explicit Service(const PushOptions& o) : m_options(o), m_curl(curl_easy_init()) {}
  ~Service() {
    if (m_curl) curl_easy_cleanup(m_curl);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // GETs a file of the signed metadata (open to all, sent without the key).
  Result<std::string> metadata(const std::string& name) {
    bool network = false;
    long status = 0;
    auto answer = perform("/orvo/tuf/" + name, nullptr, nullptr, status, network);
    if (!answer) return answer;
    if (status == 404) return fail("the service has no signed metadata " + name, ErrorKind::NotFound);
    if (status != 200) return fail("the service answered " + std::to_string(status) + " for " + name);
    return answer;
  }

  // POSTs `body`; a network failure is tried again a few times (the service keeps what arrived).
  Result<json> post(const std::string& path, const std::string& body, const char* type) {
    Result<json> last = fail("not sent");
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500 << attempt));
      bool network = false;
      last = once(path, body, type, network);
      if (last || !network) return last;
    }
    return last;
  }

 private:
  // One request: a POST of `body` (of `type`) with the key, or a GET without either. The answer's
  // body, its status in `status`; `network` tells a failure to reach the service.
  Result<std::string> perform(const std::string& path, const std::string* body, const char* type, long& status,
                              bool& network) {
    if (!m_curl) return fail("libcurl could not be initialised");
    std::string answer;
    curl_easy_reset(m_curl);
    const std::string url = m_options.url + path;
    struct curl_slist* headers = nullptr;
    const std::string key = "X-API-Key: " + m_options.api_key;
    const std::string content = std::string("Content-Type: ") + (type ? type : "");
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    if (body) {
      headers = curl_slist_append(headers, key.c_str());
      headers = curl_slist_append(headers, content.c_str());
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
      curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A publish puts large files together before it answers.
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, 3600L);
    if (!m_options.ca_file.empty()) curl_easy_setopt(m_curl, CURLOPT_CAINFO, m_options.ca_file.c_str());
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(data, size * n);
      return size * n;
    });
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(m_curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
      network = true;
      return fail(std::string("the service could not be reached: ") + curl_easy_strerror(code), ErrorKind::Network);
    }
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    return answer;
  }

  Result<json> once(const std::string& path, const std::string& body, const char* type, bool& network) {
    long status = 0;
    auto answer = perform(path, &body, type, status, network);
    if (!answer) return fail(answer.error());
    auto read = readJson(*answer);
    json doc = read ? std::move(*read) : json();
    if (status != 200) {
      const std::string message = doc.is_object() && doc.contains("message") && doc["message"].is_string()
                                      ? doc["message"].get<std::string>()
                                      : answer->substr(0, 300);
      network = status >= 500;
      return fail("the service answered " + std::to_string(status) + ": " + message,
                  status == 401 || status == 403 ? ErrorKind::Invalid : ErrorKind::Io);
    }
    if (doc.is_discarded()) return fail("the service's answer is not JSON: " + answer->substr(0, 300));
    return doc;
  }

  const PushOptions& m_options;
  CURL* m_curl;
};

Result<std::string> readChunk(const LocalFile& f, const chunks::Chunk& c) {
  int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + f.file.string() + ": " + std::strerror(errno), ErrorKind::Io);
  std::string bytes(c.length, '\0');
  std::size_t done = 0;
  while (done < c.length) {
    ssize_t n = ::pread(fd, bytes.data() + done, c.length - done, static_cast<off_t>(c.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail("read " + f.file.string() + ": the file changed during the push", ErrorKind::Io);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (sha256Hex(bytes) != digestHex(c.digest)) return fail(f.file.string() + " changed during the push", ErrorKind::Io);
  return bytes;
}

// The release's targets as the service will take them: the current ones (checked against the
// publisher's own key) with the release named and its target's channels marked as the publish
// will leave them, signed here.
Result<std::string> signTargets(Service& service, const PushOptions& options, const std::vector<LocalFile>& files,
                                const json& channels_now) {
  auto key = tuf::SigningKey::load(options.targets_key);
  if (!key) return fail(key.error());
  auto timestamp_text = service.metadata("timestamp.json");
  if (!timestamp_text) return fail(timestamp_text.error());
  auto timestamp_env = tuf::readEnvelope(*timestamp_text, "timestamp");
  if (!timestamp_env) return fail(timestamp_env.error());
  auto timestamp = tuf::Timestamp::fromEnvelope(*timestamp_env);
  if (!timestamp) return fail(timestamp.error());
  auto snapshot_text = service.metadata(std::to_string(timestamp->snapshot.version) + ".snapshot.json");
  if (!snapshot_text) return fail(snapshot_text.error());
  auto snapshot_env = tuf::readEnvelope(*snapshot_text, "snapshot");
  if (!snapshot_env) return fail(snapshot_env.error());
  auto snapshot = tuf::Snapshot::fromEnvelope(*snapshot_env);
  if (!snapshot || !snapshot->meta.contains("targets.json")) return fail("the service's snapshot names no targets");
  const auto targets_version = snapshot->meta.at("targets.json").version;
  auto targets_text = service.metadata(std::to_string(targets_version) + ".targets.json");
  if (!targets_text) return fail(targets_text.error());
  auto targets_env = tuf::readEnvelope(*targets_text, "targets");
  if (!targets_env) return fail(targets_env.error());
  // Only what this key signed is built on: a service cannot slip in entries of its own.
  const bool ours = std::any_of(targets_env->signatures.begin(), targets_env->signatures.end(), [&](const auto& s) {
    return s.keyid == key->id() && key->publicKey().verifies(targets_env->canonical, s.sig);
  });
  if (!ours) return fail("the service's current targets are not signed by this targets key", ErrorKind::Invalid);
  auto targets = tuf::Targets::fromEnvelope(*targets_env);
  if (!targets) return fail(targets.error());

  models::VersionInfo manifest{options.version, std::vector<models::FileInfo>{}};
  SignedRelease release{options.target, options.version, {}, {}};
  for (const auto& f : files) {
    manifest.files->push_back({f.path, f.size, f.sha256, f.mode});
    if (f.size >= kSignedIndexMinimum) {
      release.chunk_indexes.emplace_back(f.sha256, chunks::encodeIndex(static_cast<std::uint64_t>(f.size), f.chunks));
    }
  }
  release.manifest_text = models::toJsonText(manifest);
  std::vector<ChannelState> channels;
  if (channels_now.is_object()) {
    auto parsed = parseChannels(channels_now.dump());
    if (!parsed) return fail(parsed.error());
    channels = std::move(*parsed);
  }
  channels = withRelease(std::move(channels), options.channel, options.version, options.percent, options.is_private);
  release.channels = offersByVersion(channels);
  release.shares = sharesByVersion(channels);
  release.latest = latestOffered(options.target, channels);
  release.content_hosts = options.content_hosts;
  targets->version += 1;
  targets->expires = std::chrono::floor<std::chrono::seconds>(tuf::Clock::now()) + Validity{}.targets;
  applyRelease(*targets, release);
  return tuf::writeEnvelope(targets->toSigned(), {&*key});
}

}  // namespace

Result<PushReport> pushRelease(const PushOptions& options) {
  if (!options.content_hosts.empty() && options.targets_key.empty()) {
    return fail("content hosts are signed into the release: they need --targets-key", ErrorKind::Invalid);
  }
  std::error_code ec;
  if (!fs::is_directory(options.folder, ec)) return fail("not a folder: " + options.folder.string(), ErrorKind::NotFound);
  // Refused here, before anything is hashed or sent.
  if (auto launcher = checkLauncherRelease(options.folder, options.target, options.version);
      !launcher) {
    return fail(launcher.error());
  }
  std::vector<LocalFile> files;
  for (auto it = fs::recursive_directory_iterator(options.folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) return fail("refusing to push a symbolic link: " + it->path().string(), ErrorKind::Invalid);
    if (!it->is_regular_file()) continue;
    const std::string rel = genericPathText(it->path().lexically_relative(options.folder));
    if (rel == "version.json") continue;
    files.push_back({rel, it->path(), 0, {}, 0644, {}});
  }
  if (ec) return fail("walk " + options.folder.string() + ": " + ec.message(), ErrorKind::Io);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  if (auto names = checkPublishable(paths); !names) return fail(names.error());

  // Hashed and cut on every core.
  std::vector<std::optional<Error>> failures(files.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned threads = platform::usableCores();
  for (unsigned t = 0; t < std::min<std::size_t>(threads, files.size()); ++t) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < files.size(); i = next++) {
        if (auto r = hashFile(files[i]); !r) failures[i] = r.error();
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const auto& f : failures) {
    if (f) return fail(*f);
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  Service service(options);
  PushReport report;
  report.files = files.size();
  json blobs = json::array();
  for (const auto& f : files) {
    blobs.push_back(f.sha256);
    report.bytes += f.size;
  }
  auto missing_blobs = service.post("/orvo/releases/missing", json{{"target", options.target}, {"blobs", blobs}}.dump(),
                                    "application/json");
  if (!missing_blobs) return fail(missing_blobs.error());
  const auto lacking = (*missing_blobs)["blobs"].get<std::set<std::string>>();
  std::set<std::string> wanted;
  for (const auto& f : files) {
    if (!lacking.contains(f.sha256)) continue;
    for (const auto& c : f.chunks) wanted.insert(digestHex(c.digest));
  }
  auto missing_chunks = service.post("/orvo/releases/missing",
                                     json{{"target", options.target}, {"chunks", wanted}}.dump(), "application/json");
  if (!missing_chunks) return fail(missing_chunks.error());
  std::set<std::string> to_send = (*missing_chunks)["chunks"].get<std::set<std::string>>();
  for (const auto& f : files) {
    if (!lacking.contains(f.sha256)) continue;
    for (const auto& c : f.chunks) {
      const std::string digest = digestHex(c.digest);
      if (!to_send.erase(digest)) continue;  // there already, or sent for an earlier file
      auto bytes = readChunk(f, c);
      if (!bytes) return fail(bytes.error());
      if (auto sent = service.post("/orvo/uploads/" + digest, *bytes, "application/octet-stream"); !sent) {
        return fail(wrap("upload of a chunk of " + f.path + " failed: ", sent.error()));
      }
      report.uploaded_bytes += static_cast<std::int64_t>(bytes->size());
      ++report.uploaded_chunks;
    }
  }

  json list = json::array();
  for (const auto& f : files) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", f.mode);
    json entry = {{"path", f.path}, {"size", f.size}, {"hash", f.sha256}, {"permissions", mode}};
    if (lacking.contains(f.sha256)) {
      json recipe = json::array();
      for (const auto& c : f.chunks) recipe.push_back(digestHex(c.digest));
      entry["chunks"] = std::move(recipe);
    }
    list.push_back(std::move(entry));
  }
  json release = {{"target", options.target}, {"version", options.version}, {"channel", options.channel},
                  {"percent", options.percent}, {"private", options.is_private}, {"files", std::move(list)}};
  if (!options.targets_key.empty()) {
    auto signed_targets = signTargets(service, options, files, (*missing_blobs).value("channels", json()));
    if (!signed_targets) return fail(wrap("the release's metadata could not be signed: ", signed_targets.error()));
    release["targets"] = *signed_targets;
  }
  auto published = service.post("/orvo/releases/publish", release.dump(), "application/json");
  if (!published) return fail(published.error());
  return report;
}

}  // namespace orvo::service
