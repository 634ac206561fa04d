/*
 * Carries a push through its stages: walk the folder, ask whether the service would take the
 * release, hash, ask what it lacks, upload, sign if a key is given, publish. The list of files is
 * the shared state: the walk fills in paths, worker threads add sizes, digests and chunks, and
 * from then on it is just read, by the upload threads through pointers into it. Both groups of
 * threads are joined before the next stage begins. Requests go through a class that owns one
 * libcurl handle, so each upload thread makes its own. Failures travel back as Result values and
 * end the push.
 */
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
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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

// One file of the folder. The walk sets `path` and `file`; the other fields hold placeholders
// until hashFile has run, so read them after the hashing threads are joined.
struct LocalFile {
  std::string path;  // in the manifest's form
  fs::path file;
  std::int64_t size = 0;
  std::string sha256;
  std::uint32_t mode = 0644;
  std::vector<chunks::Chunk> chunks;
};


// Reads the file once and feeds the same bytes to the SHA-256 and the chunker, so digest, size and
// chunks describe one reading. It adds to `size` and `chunks` without clearing them, so call it
// once per file. O_NOFOLLOW makes the open fail if the file was swapped for a symbolic link after
// the walk.
Result<void> hashFile(LocalFile& f) {
  int fd = ::open(f.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("open " + f.file.string() + ": " + std::strerror(errno), ErrorKind::Io);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail("stat " + f.file.string() + ": " + std::strerror(errno), ErrorKind::Io);
  }
  // Taken from the open descriptor, not the path, so the mode belongs to the file being read. The
  // mask keeps the nine permission bits: 0100755 becomes 0755, and a set-user-ID bit is dropped.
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
  // Keeps a reference to the options, so they must outlive it. One easy handle may not be used
  // from two threads at once, so an instance belongs to a single thread. If curl_easy_init fails,
  // the first request reports it.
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
      // Waits 1, 2, 4 and 8 seconds before the second to fifth attempts (500 ms shifted by 1 to
      // 4), 15 seconds in all.
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500 << attempt));
      bool network = false;
      last = once(path, body, type, network);
      // Success and refusals such as 400 or 404 end the loop at once. What is tried again is a
      // transport failure or a status of 500 and up, which `once` also reports through `network`.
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
    // Clears the options of the previous request, so a GET does not inherit a POST's body or key
    // header, while libcurl keeps its connection open for reuse.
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
      // libcurl keeps this pointer without copying, so the body must live until curl_easy_perform
      // returns. The explicit size below matters for chunks, which may hold zero bytes that would
      // end a C string.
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
    // An HTTP error status still gives CURLE_OK, since CURLOPT_FAILONERROR is not set; callers
    // judge `status` themselves.
    const CURLcode code = curl_easy_perform(m_curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
      network = true;
      return fail(std::string("the service could not be reached: ") + curl_easy_strerror(code), ErrorKind::Network);
    }
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    return answer;
  }

  // Sends one POST and turns its status into a result: 200 gives the parsed answer, anything else
  // an error with the service's own "message" or, without one, the first 300 bytes of the body.
  // sendBatch matches the wording "the service answered 404", so change the two together.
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

// Reads one chunk from disk again and checks it against the digest taken while hashing, so an edit
// in between fails the push instead of sending other bytes under that digest. Each call opens the
// file for itself, so lanes share no descriptor.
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
  // timestamp.json is the one name known without a version. It gives the snapshot's version, and
  // the snapshot gives that of the targets: with versions 12 and 7, the next files asked for are
  // 12.snapshot.json and 7.targets.json.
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
  // Anything but an object, such as the null passed when the service sent no channels, starts from
  // an empty list.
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
  // One above the version just verified, so 7 is signed as 8. The expiry is counted afresh from
  // now, so each signed push renews it.
  targets->version += 1;
  targets->expires = std::chrono::floor<std::chrono::seconds>(tuf::Clock::now()) + Validity{}.targets;
  applyRelease(*targets, release);
  return tuf::writeEnvelope(targets->toSigned(), {&*key});
}

// Tells `options.progress`, when there is one, how far `stage` has come since `since`.
void tell(const PushOptions& options, PushProgress::Stage stage, std::int64_t done,
          std::int64_t total, std::chrono::steady_clock::time_point since) {
  if (!options.progress) return;
  options.progress(
      {stage, done, total,
       std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count()});
}

// One chunk to send: where its bytes are and its SHA-256.
struct Upload {
  // Points into pushRelease's list of files, which must not grow or be reordered while uploads
  // exist.
  const LocalFile* file;
  chunks::Chunk chunk;
  std::string digest;
};

// Up to this many bytes of chunks travel in one request: over a link with delay, a request per
// chunk of about 73 KiB would wait a round trip for each.
constexpr std::size_t kBatchBytes = 4 << 20;
constexpr std::size_t kBatchChunks = 64;

// Consecutive runs of `uploads`, each one request's worth.
std::vector<std::pair<std::size_t, std::size_t>> batches(const std::vector<Upload>& uploads) {
  // The pairs are half-open ranges [from, to). Chunks of 3, 2 and 1 MiB give [0, 1) and [1, 3), as
  // 3 + 2 passes 4 MiB and 2 + 1 does not. At 73 KiB each, the byte limit closes a range after 56
  // chunks; smaller ones can reach the limit of 64 first.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const std::size_t size = uploads[i].chunk.length;
    // A chunk larger than the byte limit is not refused; it gets a range of its own.
    if (out.empty() || bytes + size > kBatchBytes ||
        out.back().second - out.back().first >= kBatchChunks) {
      out.emplace_back(i, i);
      bytes = 0;
    }
    out.back().second = i + 1;
    bytes += size;
  }
  return out;
}

// Sends the chunks `uploads[from, to)`: in one request, or one by one to a service that takes a
// single chunk a request only. The bytes sent.
Result<std::int64_t> sendBatch(Service& lane, const std::vector<Upload>& uploads, std::size_t from,
                               std::size_t to, std::atomic<bool>& singly) {
  std::vector<std::string> bytes;
  json names = json::array();
  std::int64_t total = 0;
  for (std::size_t i = from; i < to; ++i) {
    auto read = readChunk(*uploads[i].file, uploads[i].chunk);
    if (!read) return fail(read.error());
    names.push_back({{"hash", uploads[i].digest}, {"size", read->size()}});
    total += static_cast<std::int64_t>(read->size());
    bytes.push_back(std::move(*read));
  }
  const auto one_by_one = [&]() -> Result<std::int64_t> {
    for (std::size_t i = from; i < to; ++i) {
      if (auto sent = lane.post("/orvo/uploads/" + uploads[i].digest, bytes[i - from],
                                "application/octet-stream");
          !sent) {
        return fail(
            wrap("upload of a chunk of " + uploads[i].file->path + " failed: ", sent.error()));
      }
    }
    return total;
  };
  // Shared by the lanes: once one of them has met the 404 below, later batches skip the combined
  // request.
  if (singly) return one_by_one();
  // The body is one line of JSON with digests and sizes, then the raw chunks in the same order.
  // dump() without indentation puts no line break inside the JSON, so the first newline ends it.
  std::string body = json{{"chunks", std::move(names)}}.dump() + "\n";
  for (const auto& b : bytes) body += b;
  auto sent = lane.post("/orvo/uploads", body, "application/octet-stream");
  // Looks at the error before wrap puts a prefix on it, which would hide the status from
  // starts_with.
  if (!sent && sent.error().text().starts_with("the service answered 404")) {
    singly = true;  // a service from before uploads of many chunks at once
    return one_by_one();
  }
  if (!sent)
    return fail(
        wrap("upload of chunks of " + uploads[from].file->path + " failed: ", sent.error()));
  return total;
}

// Sends `uploads` over `options.lanes` connections at once, each taking the next batch as it is
// done with one; the first failure stops them all.
Result<void> uploadChunks(const PushOptions& options, const std::vector<Upload>& uploads,
                          std::int64_t total, PushReport& report) {
  const auto started = std::chrono::steady_clock::now();
  const auto runs = batches(uploads);
  std::mutex mutex;
  std::optional<Error> failure;
  std::int64_t done = 0;
  std::atomic<bool> singly{false};
  tell(options, PushProgress::Stage::Uploading, done, total, started);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> lanes;
  // At least one lane even if the option is 0, and no more than there are batches: 3 batches with
  // 8 lanes start 3 threads. With nothing to upload no thread starts, and the stage is still told
  // as begun and done, with zero bytes.
  for (unsigned l = 0; l < std::min<std::size_t>(std::max(options.lanes, 1u), runs.size()); ++l) {
    lanes.emplace_back([&] {
      Service lane(options);
      for (std::size_t i = next++; i < runs.size(); i = next++) {
        {
          // Held just for this check, not during the upload. A lane that is already sending
          // finishes its batch before it sees another's failure.
          std::lock_guard lock(mutex);
          if (failure) return;
        }
        auto sent = sendBatch(lane, uploads, runs[i].first, runs[i].second, singly);
        // From here the lock covers the counters and the progress callback, so callbacks of
        // different lanes do not overlap; a slow one holds up the other lanes.
        std::lock_guard lock(mutex);
        if (!sent) {
          if (!failure) failure = sent.error();
          return;
        }
        report.uploaded_bytes += *sent;
        report.uploaded_chunks += runs[i].second - runs[i].first;
        done += *sent;
        tell(options, PushProgress::Stage::Uploading, done, total, started);
      }
    });
  }
  for (auto& l : lanes) l.join();
  if (failure) return fail(*failure);
  tell(options, PushProgress::Stage::Uploaded, done, total, started);
  return {};
}

}  // namespace

// In the report, `files` and `bytes` describe the whole release, the uploaded counts just what
// this run sent. If the service lacks nothing, those stay zero and the release is still published.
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
  // An error while walking sets `ec` and ends the loop. It is reported after the loop, so a folder
  // read in part is not pushed.
  for (auto it = fs::recursive_directory_iterator(options.folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Asked before is_regular_file, which follows links and would accept a link to a file.
    if (it->is_symlink()) return fail("refusing to push a symbolic link: " + it->path().string(), ErrorKind::Invalid);
    if (!it->is_regular_file()) continue;
    const std::string rel = genericPathText(it->path().lexically_relative(options.folder));
    // Compares the whole relative path, so the one at the top of the folder is left out while
    // "data/version.json" is pushed.
    if (rel == "version.json") continue;
    files.push_back({rel, it->path(), 0, {}, 0644, {}});
  }
  if (ec) return fail("walk " + options.folder.string() + ": " + ec.message(), ErrorKind::Io);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  if (auto names = checkPublishable(paths); !names) return fail(names.error());

  // Must come before the threads start: curl_easy_init would otherwise do this itself, which older
  // libcurl cannot do from several threads at once.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Service service(options);
  // What the service would refuse (the version taken, a key that may not publish, a release it
  // needs signed) is asked before a byte is hashed.
  json preflight = {{"target", options.target},
                    {"version", options.version},
                    {"signed", !options.targets_key.empty()},
                    {"blobs", json::array()}};
  if (auto asked = service.post("/orvo/releases/missing", preflight.dump(), "application/json");
      !asked) {
    return fail(asked.error());
  }
  const auto started = std::chrono::steady_clock::now();

  // Hashed and cut on every core.
  std::int64_t to_hash = 0;
  // This total serves the progress display alone. A size that cannot be read is skipped here.
  for (const auto& f : files) {
    std::error_code size_ec;
    const auto size = fs::file_size(f.file, size_ec);
    if (!size_ec) to_hash += static_cast<std::int64_t>(size);
  }
  tell(options, PushProgress::Stage::Hashing, 0, to_hash, started);
  // One slot per file, and the atomic counter gives each index to one worker, so the threads write
  // `failures` and `files` without a lock. A failure does not stop the other files; the error
  // returned is the first in path order.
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

  PushReport report;
  report.files = files.size();
  json blobs = json::array();
  for (const auto& f : files) {
    blobs.push_back(f.sha256);
    report.bytes += f.size;
  }
  tell(options, PushProgress::Stage::Hashed, report.bytes, report.bytes, started);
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
  std::vector<Upload> uploads;
  std::int64_t upload_bytes = 0;
  for (const auto& f : files) {
    if (!lacking.contains(f.sha256)) continue;
    for (const auto& c : f.chunks) {
      std::string digest = digestHex(c.digest);
      if (!to_send.erase(digest)) continue;  // there already, or sent for an earlier file
      upload_bytes += static_cast<std::int64_t>(c.length);
      uploads.push_back({&f, c, std::move(digest)});
    }
  }
  if (auto sent = uploadChunks(options, uploads, upload_bytes, report); !sent)
    return fail(sent.error());

  json list = json::array();
  for (const auto& f : files) {
    char mode[8];
    // Octal text without a leading zero: 0644 becomes "644". hashFile's mask leaves at most three
    // digits, so the buffer is large enough.
    std::snprintf(mode, sizeof mode, "%o", f.mode);
    json entry = {{"path", f.path}, {"size", f.size}, {"hash", f.sha256}, {"permissions", mode}};
    // Names all the file's chunks in order, including those the service had already, since it puts
    // the whole file together from them.
    if (lacking.contains(f.sha256)) {
      json recipe = json::array();
      for (const auto& c : f.chunks) recipe.push_back(digestHex(c.digest));
      entry["chunks"] = std::move(recipe);
    }
    list.push_back(std::move(entry));
  }
  json release = {{"target", options.target}, {"version", options.version}, {"channel", options.channel},
                  {"percent", options.percent}, {"private", options.is_private}, {"files", std::move(list)}};
  // Needs the digests and chunks from hashing, and the channels that came with the answer about
  // blobs.
  if (!options.targets_key.empty()) {
    auto signed_targets = signTargets(service, options, files, (*missing_blobs).value("channels", json()));
    if (!signed_targets) return fail(wrap("the release's metadata could not be signed: ", signed_targets.error()));
    release["targets"] = *signed_targets;
  }
  auto published = service.post("/orvo/releases/publish", release.dump(), "application/json");
  if (!published) return fail(published.error());
  tell(options, PushProgress::Stage::Published, report.bytes, report.bytes, started);
  return report;
}

}  // namespace orvo::service
