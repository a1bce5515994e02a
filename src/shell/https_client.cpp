// The update service's HTTP client over libcurl, built as the module that
// the client loads for the update step (https_module.hpp).
//
// libcurl already takes proxies from the environment: https_proxy and
// HTTPS_PROXY, all_proxy and ALL_PROXY, no_proxy and NO_PROXY (http_proxy
// only ever applies to plain http addresses, which are never fetched here).
// Built with OpenSSL it does not read SSL_CERT_FILE or SSL_CERT_DIR, so they
// are passed on as the CA file and folder. No time-out is set: the launch
// is bounded by the update step's watchdog, not by the transfer. Only a
// package download that stops moving ends (DOWNLOAD_STALL_SECS below).
//
// No TLS key log is ever written, whatever the environment says: libcurl
// opens the file named by SSLKEYLOGFILE when it is set up and would write
// the session keys of the update traffic to it, so that anyone who can read
// that file could decrypt what the updater fetched.
//
// The download file and the connections are opened close-on-exec, so that
// no program the client starts meanwhile holds them. libcurl makes a pair of
// sockets of its own for each transfer without the flag and offers no hook
// for it; the programs the client starts get their standard streams only
// (keep_only_standard_streams in posix_io.hpp), which covers that pair too.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "shell/https_module.hpp"
#include "text.hpp"

namespace quenmar::shell {

namespace {

namespace fs = std::filesystem;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Whether libcurl's process-wide set-up ran, to be released before the
// module is unloaded.
bool curl_started = false;

// A download slower than this many bytes a second for DOWNLOAD_STALL_SECS
// has stalled. The update test's clients are built with a short bound.
constexpr long DOWNLOAD_STALL_BYTES_PER_SEC = 1024;
#ifdef QUENMAR_DOWNLOAD_STALL_SECS
constexpr long DOWNLOAD_STALL_SECS = QUENMAR_DOWNLOAD_STALL_SECS;
#else
constexpr long DOWNLOAD_STALL_SECS = 60;
#endif

// libcurl reads the key-log variable only here; the loader hides it from
// this thread's lookups for the call (https_module.hpp).
void start_curl() {
  curl_started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

// A second guard beside the one at set-up: should libcurl have opened a key
// log all the same (set up earlier by someone else), the TLS context of each
// connection drops the callback that would write to it.
CURLcode drop_key_log_cb(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(ssl_ctx), nullptr);
  return CURLE_OK;
}

// libcurl opens its connections without close-on-exec.
curl_socket_t open_socket_cb(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

CurlHandle new_handle(char* error_buffer, const std::string& user_agent) {
  CurlHandle h(curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Signals would reach other threads of the client; name resolution
  // without them is what curl recommends for threaded programs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, drop_key_log_cb);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket_cb);
  if (auto file = env_var("SSL_CERT_FILE")) curl_easy_setopt(c, CURLOPT_CAINFO, file->c_str());
  if (auto dir = env_var("SSL_CERT_DIR")) curl_easy_setopt(c, CURLOPT_CAPATH, dir->c_str());
  return h;
}

std::string failure(CURLcode code, const char* error_buffer) {
  return error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
}

Status perform(CURL* c, const char* error_buffer, CURLcode* result = nullptr) {
  CURLcode code = curl_easy_perform(c);
  if (result) *result = code;
  if (code != CURLE_OK) return err(failure(code, error_buffer));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return err("HTTP status " + std::to_string(status));
  return {};
}

struct TextSink {
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

size_t text_write_cb(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TextSink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // a short count makes curl abort the transfer
  }
  sink->body.append(data, n);
  return n;
}

struct FileSink {
  CURL* curl = nullptr;
  std::FILE* file = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool write_failed = false;
  bool too_large = false;
};

size_t file_write_cb(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  std::size_t n = size * count;
  if (n > sink->max_bytes - sink->received) {
    sink->too_large = true;
    return 0;
  }
  sink->received += n;
  if (std::fwrite(data, 1, n, sink->file) != n) {
    sink->write_failed = true;
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> total;
  if (length >= 0) total = static_cast<std::uint64_t>(length);
  (*sink->on_chunk)(n, total);
  return n;
}

class CurlClient : public HttpsClient {
 public:
  explicit CurlClient(std::string user_agent) : user_agent_(std::move(user_agent)) {}

  Result<std::string> get_text(const std::string& url, std::size_t max_bytes) override {
    char error_buffer[CURL_ERROR_SIZE] = {0};
    auto h = new_handle(error_buffer, user_agent_);
    if (!h) return err("cannot start an HTTP request");
    TextSink sink{"", max_bytes, false};
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, text_write_cb);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    auto st = perform(h.get(), error_buffer);
    if (sink.too_large) return err("answer is larger than " + std::to_string(max_bytes) + " bytes");
    if (!st) return err(st.error());
    return std::move(sink.body);
  }

  Status download(const std::string& url, const fs::path& file, std::uint64_t max_bytes,
                  const ChunkCallback& on_chunk) override {
    // "e": close-on-exec.
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wbe"));
    if (!out) return err("cannot write " + file.string());
    char error_buffer[CURL_ERROR_SIZE] = {0};
    auto h = new_handle(error_buffer, user_agent_);
    if (!h) return err("cannot start an HTTP request");
    FileSink sink{h.get(), out.get(), &on_chunk, max_bytes, 0, false, false};
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, file_write_cb);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    // An announced length past the limit ends the transfer before its body.
    curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    // A server that stops sending would otherwise hold the download, its
    // file and the connection for ever; a slow one that keeps sending goes on.
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, DOWNLOAD_STALL_BYTES_PER_SEC);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, DOWNLOAD_STALL_SECS);
    CURLcode code = CURLE_OK;
    auto st = perform(h.get(), error_buffer, &code);
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return err("answer is larger than " + std::to_string(max_bytes) + " bytes");
    if (code == CURLE_OPERATION_TIMEDOUT)
      return err("stalled: under " + std::to_string(DOWNLOAD_STALL_BYTES_PER_SEC) + " bytes a second for " +
                 std::to_string(DOWNLOAD_STALL_SECS) + " s");
    if (sink.write_failed) return err("cannot write " + file.string());
    if (!st) return st;
    if (std::fflush(out.get()) != 0) return err("cannot write " + file.string());
    return {};
  }

 private:
  std::string user_agent_;
};

}  // namespace

}  // namespace quenmar::shell

extern "C" {

// The entry points that the loader looks up by name.
__attribute__((visibility("default"))) void quenmar_https_start() {
  if (!quenmar::shell::curl_started) quenmar::shell::start_curl();
}

__attribute__((visibility("default"))) quenmar::shell::HttpsClient* quenmar_https_client_new(
    const char* user_agent) {
  return new quenmar::shell::CurlClient(user_agent);
}

__attribute__((visibility("default"))) void quenmar_https_release() {
  if (quenmar::shell::curl_started) curl_global_cleanup();
  quenmar::shell::curl_started = false;
}
}
