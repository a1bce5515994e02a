// The update step's HTTPS client, run in its own module (https_module.hpp).
#include <dlfcn.h>

#include <mutex>

#include "context.hpp"
#include "shell/https_module.hpp"
#include "shell/services.hpp"

namespace quenmar::shell {

namespace {

namespace fs = std::filesystem;

class ModuleClient final : public HttpsClient {
 public:
  ModuleClient(Result<fs::path> module, std::string user_agent)
      : module_(std::move(module)), user_agent_(std::move(user_agent)) {}

  // The module's client is deleted, and the module releases what its
  // library set up, while the module's code is still there.
  ~ModuleClient() override {
    client_.reset();
    close();
  }

  Result<std::string> get_text(const std::string& url, std::size_t max_bytes) override {
    if (auto st = open(); !st) return err(st.error());
    return client_->get_text(url, max_bytes);
  }

  Status download(const std::string& url, const fs::path& file, const ChunkCallback& on_chunk) override {
    if (auto st = open(); !st) return st;
    return client_->download(url, file, on_chunk);
  }

 private:
  Status open() {
    std::lock_guard<std::mutex> lock(mu_);
    if (client_) return {};
    if (!module_) return err("cannot find the HTTPS module: " + module_.error());
    handle_ = ::dlopen(module_->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = ::dlerror();
      return err("cannot load the HTTPS module: " + std::string(why ? why : module_->string()));
    }
    auto make = reinterpret_cast<HttpsModuleNew>(::dlsym(handle_, HTTPS_MODULE_NEW));
    release_ = reinterpret_cast<HttpsModuleRelease>(::dlsym(handle_, HTTPS_MODULE_RELEASE));
    if (make) client_.reset(make(user_agent_.c_str()));
    if (!client_ || !release_) {
      client_.reset();
      close();
      return err("the HTTPS module " + module_->string() + " has no client to give");
    }
    return {};
  }

  void close() {
    if (!handle_) return;
    if (HTTPS_MODULE_UNLOADS) {
      if (release_) release_();
      ::dlclose(handle_);
    }
    handle_ = nullptr;
    release_ = nullptr;
  }

  Result<fs::path> module_;
  std::string user_agent_;
  std::mutex mu_;
  void* handle_ = nullptr;
  HttpsModuleRelease release_ = nullptr;
  std::unique_ptr<HttpsClient> client_;
};

}  // namespace

std::shared_ptr<HttpsClient> load_https_client(fs::path module, std::string user_agent) {
  return std::make_shared<ModuleClient>(std::move(module), std::move(user_agent));
}

std::shared_ptr<HttpsClient> make_curl_client() {
  Result<fs::path> module = application_dir();
  if (module) module = *module / HTTPS_MODULE_NAME;
  return std::make_shared<ModuleClient>(std::move(module), "quen-mar-updater/" + version_text());
}

}  // namespace quenmar::shell
