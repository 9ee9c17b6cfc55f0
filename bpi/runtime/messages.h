// messages.h: internal operations of the message file (messages.cc).
//
// Hosts reach the message file through the exported operations declared in
// bpi/zq.h (zqumopn, zqumget, zqumcls, zqgmopen, zqgmclos, zqutgm, zqutgn,
// zqutge); the engine also closes the container alone through zqgmfcls.
#ifndef ZQ_RUNTIME_MESSAGES_H
#define ZQ_RUNTIME_MESSAGES_H

#include "bpi/zq.h"

// Closes the session's message container and returns the session. The
// handles that read from it are not closed and must not be used afterwards.
ZQSESS* zqgmfcls(ZQSESS* s) noexcept;

namespace zq::messages {

// Empties this thread's two buffers of zqutgm, so that the next call for
// any number reads the message file again. For tests, which would otherwise
// see the texts that earlier cases left cached.
void forget_cached_texts() noexcept;

}  // namespace zq::messages

#endif  // ZQ_RUNTIME_MESSAGES_H
