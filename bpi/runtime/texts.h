// texts.h: internal operations on texts (texts.cc). The exported compares,
// zqusstr and zqucstr are declared in bpi/zq.h.
#ifndef ZQ_RUNTIME_TEXTS_H
#define ZQ_RUNTIME_TEXTS_H

#include <cstdint>

// Compares at most n characters of a and b (at least one, even for n <= 0)
// with A-Z and a-z folded together: 0 when equal, else the difference of the
// first differing bytes, folded to lower case, as unsigned values.
int32_t zqunicmp(const char* a, const char* b, int32_t n) noexcept;

#endif  // ZQ_RUNTIME_TEXTS_H
