#include "lib.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

#include "context.hpp"
#include "log.hpp"
#include "xdg.hpp"

namespace quenmar {

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(101);
}

void* build_context_thread(void*) {
  auto ctx = build_context();
  if (!ctx) fatal(ctx.error());
  install_context(std::move(*ctx));
  return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack and waits for it.
void build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context_thread, nullptr) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

}  // namespace

void run(int, char**) {
  std::signal(SIGPIPE, SIG_IGN);
  build_context_on_big_stack();
  if (auto dir = app_log_dir()) log::open_file(*dir / "quen-mar.log");
  log::info(log::LIB, "Quenmar {} starting; origin {}", version_text(), std::string(DEFAULT_ORIGIN));
  std::exit(0);
}

}  // namespace quenmar
