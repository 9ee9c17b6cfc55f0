// environment.h: internal operations of the session's environment, search
// list and temporary directory (environment.cc).
#ifndef ZQ_RUNTIME_ENVIRONMENT_H
#define ZQ_RUNTIME_ENVIRONMENT_H

#include "bpi/zq.h"

// Frees the session's environment list (session end).
void zqupefre(ZQSESS* s) noexcept;

#endif  // ZQ_RUNTIME_ENVIRONMENT_H
