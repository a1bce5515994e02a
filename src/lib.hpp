// The client's entry and life cycle.
#pragma once

namespace quenmar {

[[noreturn]] void run(int argc, char** argv);

}  // namespace quenmar
