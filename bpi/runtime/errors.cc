// errors.cc: the session's error block and its accessors.
//
// Every failure is reported through the triple at the head of the session: an
// error number from the registry in bpi/zq.h, a sub-code whose meaning depends
// on the number, and the who number of the operation that saw the failure.
// Public operations clear it on entry with zqecall; an operation that must
// clean up after a failure saves the triple (zqegsav), cleans up and puts it
// back (zqessav), so the first cause survives. None of the accessors checks
// for a NULL session: they are called only with a live one.
//
// The message text beside the triple is a growable heap buffer, set by
// zqesmsg and by the unmarshaller of a server's error record.
#include <cerrno>
#include <cstring>

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"

namespace {

// The capacity is 16 bits and grows in steps of 256 while it is not above the
// length: a text of 65280 characters or more would need a capacity of 65536.
constexpr int32_t kMessageLimit = 65280;
constexpr uint16_t kMessageStep = 256;

}  // namespace

extern "C" {

ZQAPI int32_t zqegerr(ZQSESS* s) noexcept { return s->error.zqerrno; }
ZQAPI int32_t zqegsub(ZQSESS* s) noexcept { return s->error.zqerrsub; }
ZQAPI int32_t zqegwho(ZQSESS* s) noexcept { return s->error.zqerrwho; }

// The message text; a session that never had one gets the empty text first.
ZQAPI const char* zqegmsg(ZQSESS* s) noexcept {
  if (s->message.text == nullptr && zqesmsg(s, "") != 0) return "";
  return s->message.text;
}

ZQAPI ZQSESS* zqecall(ZQSESS* s) noexcept {
  s->error = ZQERR{0, 0, 0};
  return s;
}

ZQAPI int32_t zqeswho(ZQSESS* s, int32_t who) noexcept {
  s->error.zqerrwho = who;
  return who;
}

// Sets the number and the who number; the sub-code stays as it is.
ZQAPI int32_t zqeserr(ZQSESS* s, int32_t error, int32_t who) noexcept {
  s->error.zqerrno = error;
  s->error.zqerrwho = who;
  return error;
}

ZQAPI int32_t zqesall(ZQSESS* s, int32_t error, int32_t sub, int32_t who) noexcept {
  s->error.zqerrsub = sub;
  return zqeserr(s, error, who);
}

// Copies text into the message buffer. Without memory: error 14 with the
// current who number, -1. A text too long for the 16-bit capacity: error 13.
ZQAPI int32_t zqesmsg(ZQSESS* s, const char* text) noexcept {
  if (text == nullptr) text = "";
  const std::size_t length = std::strlen(text);
  if (length >= static_cast<std::size_t>(kMessageLimit)) {
    zqeserr(s, ZQETOOBIG, s->error.zqerrwho);
    return -1;
  }
  if (zqesmcpy(&s->message, text, static_cast<int32_t>(length)) != 0) {
    zqeserr(s, ZQENOMEM, s->error.zqerrwho);
    return -1;
  }
  return 0;
}

ZQAPI int32_t zqegsav(ZQSESS* s, ZQERR* save) noexcept {
  *save = s->error;
  return s->error.zqerrwho;
}

ZQAPI int32_t zqessav(ZQSESS* s, const ZQERR* save) noexcept {
  s->error = *save;
  return s->error.zqerrwho;
}

ZQAPI int32_t zqegerno(void) noexcept { return errno; }

ZQAPI int32_t zqeserno(int32_t value) noexcept {
  errno = value;
  return value;
}

}  // extern "C"

// Makes room for length characters in a message buffer and copies text into
// it: up to the text's NUL, then NULs up to length, then a NUL at length (the
// unmarshaller passes an empty text to make room it fills itself). Returns 0;
// -1 when the length does not fit the 16-bit capacity (the buffer is left as
// it was) or when memory runs out (the old text is freed, the capacity is 0).
int32_t zqesmcpy(ZQEMSG* buffer, const char* text, int32_t length) noexcept {
  if (length < 0 || length >= kMessageLimit) return -1;
  uint32_t capacity = buffer->capacity;
  while (capacity <= static_cast<uint32_t>(length)) capacity += kMessageStep;

  char* area = buffer->text;
  if (area == nullptr) {
    area = static_cast<char*>(zq::platform::allocate(capacity));
  } else if (capacity != buffer->capacity) {
    area = static_cast<char*>(zq::platform::reallocate(buffer->text, capacity));
    if (area == nullptr) zq::platform::release(buffer->text);
  }
  if (area == nullptr) {
    buffer->capacity = 0;
    buffer->text = nullptr;
    return -1;
  }
  buffer->text = area;
  buffer->capacity = static_cast<uint16_t>(capacity);

  const std::size_t copied = text == nullptr ? 0 : strnlen(text, static_cast<std::size_t>(length));
  if (copied != 0) std::memcpy(area, text, copied);
  std::memset(area + copied, 0, static_cast<std::size_t>(length) - copied + 1);
  return 0;
}

// The session option stored by zqapimod ZQAPOPT.
int32_t zqapgopt(ZQSESS* s) noexcept { return s->session_option; }
