// The client's shared helpers and platform services in one include, for
// code that uses several of them: option matching, host paths and
// environment, terminal, resources and scheduling, the output-base lock,
// signals, process launching, server identity, and Java discovery. Each
// service has its own header; new code includes only the ones it uses.
#ifndef QUARN_SRC_MAIN_CPP_STREL_UTIL_H_
#define QUARN_SRC_MAIN_CPP_STREL_UTIL_H_

// Kept for callers that relied on the umbrella for them.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_java.h"
#include "src/main/cpp/strel_lock.h"
#include "src/main/cpp/strel_options_match.h"
#include "src/main/cpp/strel_process.h"
#include "src/main/cpp/strel_resources.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/strel_terminal.h"

#endif  // QUARN_SRC_MAIN_CPP_STREL_UTIL_H_
