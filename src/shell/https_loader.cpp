// The update step's HTTPS client, run in its own module (https_module.hpp).
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "context.hpp"
#include "shell/https_module.hpp"
#include "shell/services.hpp"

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
  start();
  return m;
}

void close_module(OpenModule& m) {
  if (!m.handle) return;
  m.release();
  ::dlclose(m.handle);
  m = OpenModule{};
}

// The module that init_https_client set up at start, until the update
// step's client takes it over.
struct Preloaded {
  std::mutex mu;
  fs::path path;
  OpenModule module;
};

Preloaded& preloaded() {
  static Preloaded p;
  return p;
}

std::optional<OpenModule> take_preloaded(const fs::path& path) {
  auto& p = preloaded();
  std::lock_guard<std::mutex> lock(p.mu);
  if (!p.module.handle || p.path != path) return std::nullopt;
  return std::exchange(p.module, OpenModule{});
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
  // The module set up at start when there is one for this path; else it is
  // loaded and set up here (no key log was asked for, or the client was made
  // without that set-up, as in tests).
  Status open() {
    std::lock_guard<std::mutex> lock(mu_);
    if (client_) return {};
    if (!module_) return err("cannot find the HTTPS module: " + module_.error());
    if (auto taken = take_preloaded(*module_)) {
      open_ = *taken;
    } else {
      auto opened = open_module(*module_);
      if (!opened) return err(opened.error());
      open_ = *opened;
    }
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

void init_https_client() {
  // Nothing in the client sets the variable, so when the player's
  // environment lacks it the set-up will not touch the environment and may
  // run later on any thread. The start is then spared loading libcurl and
  // the libraries it links before the first window.
  if (!std::getenv(HTTPS_KEY_LOG_VARIABLE)) return;
  auto path = module_path();
  if (!path) return;  // the client's requests report it
  auto& p = preloaded();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.module.handle) return;
  auto opened = open_module(*path);
  if (!opened) return;  // likewise
  p.path = *path;
  p.module = *opened;
}

std::shared_ptr<HttpsClient> load_https_client(fs::path module, std::string user_agent) {
  return std::make_shared<ModuleClient>(std::move(module), std::move(user_agent));
}

std::shared_ptr<HttpsClient> make_curl_client() {
  return std::make_shared<ModuleClient>(module_path(), "quen-mar-updater/" + version_text());
}

}  // namespace quenmar::shell
