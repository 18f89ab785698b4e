// Shared client helpers: option matching, version comparison, waiting for
// the server, and the platform services (processes, locks, signals, host
// paths, terminal, resources, Java discovery). The portable parts live in
// strel_util.cc and strel_util_options.cc; the platform parts in
// strel_util_posix.cc and strel_util_linux*.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_UTIL_H_
#define QUARN_SRC_MAIN_CPP_STREL_UTIL_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace strel {

// ---- Option matching --------------------------------------------------

// ---- End of option matching -------------------------------------------

// ---- Host paths, identity, environment, terminal, resources -----------

// ---- End of host paths, identity, environment, terminal, resources ----

// ---- Processes, lock, signals, server identity, Java discovery --------

// ---- End of processes, lock, signals, server identity, Java discovery -

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_UTIL_H_
