/*
 * Gathers the shell's configuration through chained setters into one private record and turns it
 * into an application in build(). The setters that register a service also append it to an order
 * list, which build() walks, so registration order is start order. The services are prepared
 * before GTK opens the display, and the setup step runs last, on an application that has both.
 * build() moves the handlers and the state out of the record, so one Builder serves one build.
 */
#include "shell/builder.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "context.hpp"
#include "leak_check.hpp"
#include "log.hpp"
#include "shell/gtk_app.hpp"
#include "shell/private_dir.hpp"
#include "shell/services.hpp"
#include "shell/single_instance.hpp"
#include "shell/update_service.hpp"

namespace quenmar::shell {

namespace {

enum class Service { SingleInstance, Logging, Opener, DeepLinks, Updater };

// An empty string stands for failure, which includes a path that does not fit in 4096 bytes with
// its terminator.
std::string working_directory() {
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size())) return buf.data();
  return {};
}

void open_log(const LogSettings& settings) {
  if (!settings.directory) {
    log::warn(log::LIB, "no log file ({}); logging to standard output only", settings.unavailable_reason);
    return;
  }
  log::open_file(*settings.directory / (settings.file_base + ".log"), settings.max_bytes);
}

}  // namespace

// Holds what the setters collected until build() consumes it. The order list is not checked for
// duplicates: a service registered twice is started twice. argv is borrowed from the caller, while
// args holds copies.
struct Builder::Services {
  int argc = 0;
  char** argv = nullptr;
  std::vector<std::string> args;
  std::vector<Service> order;
  SecondInstanceHandler on_second_instance;
  LogSettings log;
  WindowEventHandler on_window_event;
  std::unique_ptr<AppState> state;
  SetupStep setup;
  LocalPageServer local_pages;
};

Builder::Builder(int argc, char** argv) : services_(std::make_unique<Services>()) {
  services_->argc = argc;
  services_->argv = argv;
  // A null entry becomes an empty string, so that the later arguments keep their positions.
  for (int i = 0; i < argc; ++i) services_->args.emplace_back(argv[i] ? argv[i] : "");
}

// Defined here because Services is complete only in this file, and unique_ptr needs the complete
// type to delete it.
Builder::~Builder() = default;

Builder& Builder::single_instance(SecondInstanceHandler handler) {
  services_->on_second_instance = std::move(handler);
  services_->order.push_back(Service::SingleInstance);
  return *this;
}

Builder& Builder::logging(LogSettings settings) {
  services_->log = std::move(settings);
  services_->order.push_back(Service::Logging);
  return *this;
}

Builder& Builder::external_opener() {
  services_->order.push_back(Service::Opener);
  return *this;
}

Builder& Builder::deep_links() {
  services_->order.push_back(Service::DeepLinks);
  return *this;
}

Builder& Builder::updater() {
  services_->order.push_back(Service::Updater);
  return *this;
}

Builder& Builder::window_event_listener(WindowEventHandler handler) {
  services_->on_window_event = std::move(handler);
  return *this;
}

Builder& Builder::manage(std::unique_ptr<AppState> state) {
  services_->state = std::move(state);
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  services_->setup = std::move(step);
  return *this;
}

Builder& Builder::local_pages(LocalPageServer server) {
  services_->local_pages = std::move(server);
  return *this;
}

// A second launch ends here, before the display is opened. Without a
// private runtime directory the client runs without single instance; the
// warning waits for the logging service so that it reaches the log file.
static std::optional<std::string> claim_single_instance(const std::vector<std::string>& args,
                                                        AppServices& services) {
  auto dir = app_runtime_dir();
  if (!dir) return "single instance is off: " + dir.error();
  InstanceClaim claim = claim_instance(*dir, InstanceMessage{args, working_directory()});
  switch (claim.kind) {
    // _exit skips the stdio flush and the exit handlers, so buffered output must be flushed by
    // hand first.
    case InstanceClaim::Kind::HandedOver:
      std::fflush(stdout);
      check_leaks_before_exit();
      ::_exit(0);
    case InstanceClaim::Kind::Primary: services.instance = std::move(claim.server); return std::nullopt;
    case InstanceClaim::Kind::Unavailable: break;
  }
  return "single instance is off: " + claim.reason;
}

Result<std::unique_ptr<ShellApp>> Builder::build(const Context& ctx) {
  Services& s = *services_;
  // The application always gets a state object, a default one when manage() was not called. The
  // arguments are copied, not moved, because the single-instance claim below still reads them.
  auto app =
      std::make_unique<GtkApp>(ctx, s.args, s.state ? std::move(s.state) : std::make_unique<AppState>());
  AppServices services;
  services.on_second_instance = std::move(s.on_second_instance);
  services.on_window_event = std::move(s.on_window_event);
  services.local_pages = std::move(s.local_pages);
  std::optional<std::string> instance_warning;
  for (Service service : s.order) {
    switch (service) {
      case Service::SingleInstance: instance_warning = claim_single_instance(s.args, services); break;
      case Service::Logging: open_log(s.log); break;
      case Service::Opener: services.opener = true; break;
      case Service::DeepLinks: services.deep_links = make_deep_link_service(ctx, s.argc, s.argv); break;
      case Service::Updater: services.updater = true; break;
    }
  }
  if (instance_warning) log::warn(log::LIB, "{}", *instance_warning);

  // Both names are set before GTK starts, since GDK takes the program name for the window class.
  // The std::string copies supply the terminating null that a string_view does not promise.
  g_set_prgname(std::string(MAIN_BINARY_NAME).c_str());
  g_set_application_name(std::string(PRODUCT_NAME).c_str());
  // Unlike gtk_init, this form returns false when no display opens, so the caller gets an error to
  // report and the process is not ended.
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display");
  // The services go in before the display and the setup step, so the step can already count on the
  // registered handlers.
  app->install_services(std::move(services));
  if (auto display = app->init_display(); !display) return err(display.error());
  if (s.setup)
    if (auto done = s.setup(*app); !done) return err(done.error());
  return std::unique_ptr<ShellApp>(std::move(app));
}

}  // namespace quenmar::shell
