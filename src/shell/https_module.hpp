// The update step's HTTPS client lives in a module of its own, which the
// client loads for the step and unloads after it. libcurl, and the TLS,
// SSH, LDAP and RTMP libraries that it links, would otherwise be loaded at
// every start and stay resident for the life of the process; the step
// needs them for a few seconds.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "update_service.hpp"

namespace quenmar::shell {

// The module's file, beside the client executable.
inline constexpr std::string_view HTTPS_MODULE_NAME = "quen-mar-https.so";

// The variable that names a TLS key log. The client library opens that file
// when it is set up, so the thread that sets the module up finds the
// variable unset for that call; the environment itself is left as it is.
inline constexpr const char* HTTPS_KEY_LOG_VARIABLE = "SSLKEYLOGFILE";

// What the module exports, by these names, with C linkage: the set-up of
// the client library for the process, on any thread; a new client that
// sends the user agent given; and the module's release of what the client library set up,
// called before the module is unloaded and after the last client is
// deleted.
inline constexpr const char* HTTPS_MODULE_START = "quenmar_https_start";
inline constexpr const char* HTTPS_MODULE_NEW = "quenmar_https_client_new";
inline constexpr const char* HTTPS_MODULE_RELEASE = "quenmar_https_release";
using HttpsModuleStart = void (*)();
using HttpsModuleNew = HttpsClient* (*)(const char* user_agent);
using HttpsModuleRelease = void (*)();

// A client whose requests run in the module at `module`: loaded at the
// first request, unloaded when the client is deleted (see above). A module that cannot
// be loaded fails each request with the loader's reason.
std::shared_ptr<HttpsClient> load_https_client(std::filesystem::path module, std::string user_agent);

}  // namespace quenmar::shell
