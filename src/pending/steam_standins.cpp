// Stand-in for the site-origin function until the configuration module lands.
#include "config.hpp"
#include "context.hpp"
#include "text.hpp"

namespace quenmar {

std::string origin() {
  std::string value = env_var("MAVO_ORIGIN").value_or(std::string(DEFAULT_ORIGIN));
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace quenmar
