// The update step's HTTPS client, run in its own module (https_module.hpp).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "context.hpp"
#include "shell/https_module.hpp"
#include "shell/services.hpp"

namespace quenmar::shell {

namespace {

// Set on a thread while it sets the module's client library up.
thread_local bool hiding_key_log = false;

}  // namespace

}  // namespace quenmar::shell

// The client's own lookup of environment variables, which takes the place of
// the C library's for the whole process (the executable's definition comes
// first for every library). It reads the environment exactly as the C
// library does, except that the thread setting the HTTPS module up finds no
// TLS key log named: libcurl opens that file while it is set up. The
// environment itself is never changed for this, since other threads (a
// WebKit one runs from before main) may read it at any time, and since the
// programs the client opens must get the player's environment as it is.
extern "C" char* getenv(const char* name) noexcept {
  if (quenmar::shell::hiding_key_log && std::strcmp(name, quenmar::shell::HTTPS_KEY_LOG_VARIABLE) == 0)
    return nullptr;
  const std::size_t length = std::strlen(name);
  if (length == 0 || !environ) return nullptr;
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  return nullptr;
}

namespace quenmar::shell {

namespace {

namespace fs = std::filesystem;

// A module opened and set up, owned by whoever holds it.
struct OpenModule {
  void* handle = nullptr;
  HttpsModuleNew make = nullptr;
  HttpsModuleRelease release = nullptr;
};

Result<OpenModule> open_module(const fs::path& path) {
  OpenModule m;
  m.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m.handle) {
    const char* why = ::dlerror();
    return err("cannot load the HTTPS module: " + std::string(why ? why : path.string()));
  }
  auto start = reinterpret_cast<HttpsModuleStart>(::dlsym(m.handle, HTTPS_MODULE_START));
  m.make = reinterpret_cast<HttpsModuleNew>(::dlsym(m.handle, HTTPS_MODULE_NEW));
  m.release = reinterpret_cast<HttpsModuleRelease>(::dlsym(m.handle, HTTPS_MODULE_RELEASE));
  if (!start || !m.make || !m.release) {
    ::dlclose(m.handle);
    return err("the HTTPS module " + path.string() + " has no client to give");
  }
  hiding_key_log = true;
  start();
  hiding_key_log = false;
  return m;
}

void close_module(OpenModule& m) {
  if (!m.handle) return;
  m.release();
  ::dlclose(m.handle);
  m = OpenModule{};
}

Result<fs::path> module_path() {
  Result<fs::path> dir = application_dir();
  if (!dir) return err(dir.error());
  return *dir / HTTPS_MODULE_NAME;
}

class ModuleClient final : public HttpsClient {
 public:
  ModuleClient(Result<fs::path> module, std::string user_agent)
      : module_(std::move(module)), user_agent_(std::move(user_agent)) {}

  // The module's client is deleted, and the module releases what its
  // library set up, while the module's code is still there.
  ~ModuleClient() override {
    client_.reset();
    close_module(open_);
  }

  Result<std::string> get_text(const std::string& url, std::size_t max_bytes) override {
    if (auto st = open(); !st) return err(st.error());
    return client_->get_text(url, max_bytes);
  }

  Status download(const std::string& url, const fs::path& file, std::uint64_t max_bytes,
                  const ChunkCallback& on_chunk) override {
    if (auto st = open(); !st) return st;
    return client_->download(url, file, max_bytes, on_chunk);
  }

 private:
  // Loads and sets the module up at the first request, on whichever thread
  // makes it.
  Status open() {
    std::lock_guard<std::mutex> lock(mu_);
    if (client_) return {};
    if (!module_) return err("cannot find the HTTPS module: " + module_.error());
    auto opened = open_module(*module_);
    if (!opened) return err(opened.error());
    open_ = *opened;
    client_.reset(open_.make(user_agent_.c_str()));
    if (!client_) {
      close_module(open_);
      return err("the HTTPS module " + module_->string() + " has no client to give");
    }
    return {};
  }

  Result<fs::path> module_;
  std::string user_agent_;
  std::mutex mu_;
  OpenModule open_;
  std::unique_ptr<HttpsClient> client_;
};

}  // namespace

std::shared_ptr<HttpsClient> load_https_client(fs::path module, std::string user_agent) {
  return std::make_shared<ModuleClient>(std::move(module), std::move(user_agent));
}

std::shared_ptr<HttpsClient> make_curl_client() {
  return std::make_shared<ModuleClient>(module_path(), "quen-mar-updater/" + version_text());
}

}  // namespace quenmar::shell
