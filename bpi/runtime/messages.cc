// messages.cc: the message file. Every text the engine shows is a numbered
// message of a message object in the message container "zelquor.zqc", an
// object file (object_file.cc) found along the search list (environment.cc).
// Here: opening, reading and closing message objects (zqumopn, zqumget,
// zqumcls), the engine's own message object "zqmess" and the container
// (zqgmopen, zqgmclos, zqgmfcls), and the text fetchers the rest of the
// engine calls (zqutgm, zqutgn, zqutge).
//
// The engine reads the container and never writes it; the build makes it
// with tools/make_message_file.cc from data/messages.txt.
//
// A message object is two objects of type 7 (ZQMFTMSG) in the container. The
// type is a named one, so both carry a name in the type's catalog; only the
// offset object is looked up by name, the text object by the id the offset
// object gives.
//
// Offset object, found by the message object's name: 4-byte records, numbers
// big-endian, records counted from 1:
//   RECORD   FIELD    MEANING
//        1   magic    FE FE FE 00; anything else is not a message object
//        2   base     B, the record of message 1
//        3   text id  id of the text object (the low 16 bits are used)
//    B+N-1   offset   byte offset of message N in the text object;
//                     FFFFFFFF: no message N (a gap in the numbering)
//
// Text object: a byte object.
//   OFFSET   CONTENT
//        0   the message object's name, then a NUL
//        o   a message text from its offset up to the next NUL or the end
//
// Escapes in a stored text (delivered when a translation name is given):
//   IN THE FILE          DELIVERED AS
//   backslash, LF        nothing: the line continues
//   backslash, /         a backslash
//   backslash, -         -
//   backslash, blank     a blank
//   backslash, n         CR LF
//   backslash, other c   a backslash; c is then read again as ordinary text
//                        (so it may end the text, but starts no escape)
//
// State and lifecycle:
//   1. The container opens with the first message object of a session
//      (zqumopn) and stays in ZQSESS::message_container until zqgmclos or
//      zqgmfcls; open_message_objects counts the handles that read from it.
//   2. The engine's message object opens with the first zqutgm or zqgmopen
//      and stays in ZQSESS::engine_messages until zqgmclos.
//   3. zqutgm keeps two 256-byte buffers per thread with the number each
//      holds. A number held is answered from its buffer without reading,
//      even for another session; a text stays valid until two more different
//      numbers have been fetched on the thread. zqutgn copies the text of
//      each buffer into a line buffer of its own, so that zqutgm's texts
//      keep their line ends, and its texts live as long.
#include "bpi/runtime/messages.h"

#include <cstring>

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

// An open message object (heap record of whoever opened it).
struct ZQMSGH {
  int32_t reserved_a;     // 0
  int16_t offset_id;      // id of the offset object; -1 before it is found
  int16_t text_id;        // id of the text object; -1 before it is known
  int32_t reserved_b;     // 0
  ZQSTREAM* text;         // byte stream of the text object, or NULL
  int32_t offset_slot;    // record slot of the offset object, or -1
  int32_t base;           // B: the offset record of message 1
  ZQSPOS text_start[4];   // position of the text object's first byte (zqftell)
};

namespace {

using zq::fail;

constexpr char kContainerName[] = "zelquor.zqc";
constexpr char kEngineObject[] = "zqmess";
constexpr char kEngineTranslation[] = "default";

// zqusfsch mode: the search list, then PATH unless the user set the list.
constexpr int32_t kSearchListThenPath = 2;
constexpr std::size_t kFullNameRoom = 261;

// Offset object.
constexpr int32_t kOffsetRecordSize = 4;
constexpr int32_t kHeaderRecords = 3;
constexpr unsigned char kOffsetMagic[4] = {0xFE, 0xFE, 0xFE, 0x00};
constexpr uint32_t kHeaderMagicAt = 0;
constexpr uint32_t kHeaderBaseAt = 4;
constexpr uint32_t kHeaderTextIdAt = 8;
constexpr uint32_t kNoMessage = 0xFFFFFFFF;

// The longest object name of an object file, and so of a leading name.
constexpr int32_t kLongestName = 80;

// A run of ordinary characters between escapes, and the whole text of a
// fetch without translation, hold at most this many characters.
constexpr int32_t kLongestRun = 255;

// zqutgm's buffers.
constexpr int32_t kTextRoom = 256;

uint32_t get32_big(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The two buffers of zqutgm, one set per thread.
struct CachedTexts {
  char text[2][kTextRoom];
  char line[2][kTextRoom];  // zqutgn's copy of text, without its line end
  int32_t number[2];
  bool held[2];
  int last;  // the buffer filled last
};
thread_local CachedTexts cached{};

// The bytes of the C runtime's error text of zqutge.
thread_local char error_text[kTextRoom];

// Frees a handle with whatever it has open. Keeps the session's error.
void release_handle(ZQSESS* s, ZQMSGH* h) {
  const ZQERR kept = s->error;
  if (h->text != nullptr) (void)zqfclose(h->text);
  if (h->offset_slot >= 0 && s->message_container != nullptr) {
    (void)zqmfrcls(s, s->message_container, h->offset_slot);
  }
  zq::platform::release(h);
  s->error = kept;
}

// A message object that does not have the shape laid out above.
int32_t not_a_message_object(ZQSESS* s) { return fail(s, ZQEBADMF, zq::WHO_ZQUMOPN); }

// Opens the container when the session has none yet. 0, -1, or -2 when it
// exists but access to it is denied.
int32_t open_container(ZQSESS* s) {
  if (s->message_container != nullptr) return 0;
  char full_name[kFullNameRoom] = "";
  if (zqusfsch(s, kContainerName, kSearchListThenPath, full_name) != 0) {
    return s->error.zqerrno == ZQEACCES ? -2 : -1;
  }
  ZQMFILE* file = zqmfinit(s, full_name, ZQRFREAD, 0);
  if (file == nullptr) return s->error.zqerrno == ZQEACCES ? -2 : -1;
  s->message_container = file;
  return 0;
}

// Finds the offset object, reads its header and opens both objects into h.
int32_t open_objects(ZQSESS* s, const char* name, ZQMSGH* h) {
  ZQMFILE* f = s->message_container;
  const int32_t id = zqmfosch(s, f, name, ZQMFTMSG);
  if (id == 0xFFFF || id < 0) {
    if (s->error.zqerrno == ZQENOENT) return fail(s, ZQEUNKN, zq::WHO_ZQUMOPN);
    return -1;
  }
  // Records are copied at the object's own record size: a record object of
  // any other size would overrun the header buffer.
  ZQMFATTR attributes{};
  if (zqmfoatr(s, f, id, &attributes) != 0) return -1;
  if (attributes.record_size != kOffsetRecordSize) return not_a_message_object(s);
  h->offset_id = static_cast<int16_t>(id);
  h->offset_slot = zqmfropn(s, f, id, ZQRFREAD);
  if (h->offset_slot < 0) return -1;

  unsigned char header[kHeaderRecords * kOffsetRecordSize];
  const int32_t got = zqmfrget(s, f, h->offset_slot, 1, 1, header, kHeaderRecords);
  if (got != kHeaderRecords) {
    if (got >= 0 || s->error.zqerrno == ZQEEOF) return not_a_message_object(s);
    return -1;
  }
  if (std::memcmp(header + kHeaderMagicAt, kOffsetMagic, sizeof kOffsetMagic) != 0) {
    return not_a_message_object(s);
  }
  const uint32_t base = get32_big(header + kHeaderBaseAt);
  // The base must lie after the header and leave room for message numbers.
  if (base <= static_cast<uint32_t>(kHeaderRecords) || base > 0x7FFFFFFF) return not_a_message_object(s);
  h->base = static_cast<int32_t>(base);
  const auto text_id = static_cast<uint16_t>(get32_big(header + kHeaderTextIdAt) & 0xFFFF);

  if (zqmfoatr(s, f, text_id, &attributes) != 0) return -1;
  if (attributes.type != ZQMFTMSG || attributes.record_size != 0) return not_a_message_object(s);
  h->text_id = static_cast<int16_t>(text_id);
  h->text = zqmfsopn(s, f, text_id, ZQRFREAD, 0);
  if (h->text == nullptr) return -1;
  if (zqftsize(h->text) > static_cast<int32_t>(sizeof h->text_start / sizeof h->text_start[0]) ||
      zqftell(h->text, h->text_start) != 0) {
    return not_a_message_object(s);
  }

  // The text object starts with the name of the message object it belongs to.
  const std::size_t length = std::strlen(name);
  for (std::size_t i = 0;; ++i) {
    const int32_t c = zqfgetc(h->text);
    if (c < 0) return s->error.zqerrno == ZQEEOF || s->error.zqerrno == 0 ? not_a_message_object(s) : -1;
    if (i > static_cast<std::size_t>(kLongestName)) return not_a_message_object(s);
    if (i == length) {
      if (c != 0) return not_a_message_object(s);
      break;
    }
    if (c != static_cast<unsigned char>(name[i])) return not_a_message_object(s);
  }
  return 0;
}

// Moves the text stream to byte offset of the text object. The stream's
// positions name blocks, not byte offsets, so the walk starts at the first
// byte and skips forward.
int32_t seek_text(ZQSESS* s, ZQMSGH* h, uint32_t offset) {
  if (zqfseek(h->text, h->text_start) != 0) {
    if (s->error.zqerrno == 0) fail(s, ZQESEEK, zq::WHO_ZQUMGET);
    return -1;
  }
  char skipped[kTextRoom];
  while (offset > 0) {
    const int32_t step = offset < sizeof skipped ? static_cast<int32_t>(offset) : static_cast<int32_t>(sizeof skipped);
    // An offset past the end of the object: the object is damaged.
    if (zqfread(skipped, 1, step, h->text) != step) return fail(s, ZQESEEK, zq::WHO_ZQUMGET);
    offset -= static_cast<uint32_t>(step);
  }
  return 0;
}

// Translates a run of internal characters into out (room bytes, a NUL
// included) for the set named by name, outward: a one-character name is a
// table code letter, a longer one a table name. The bytes written, or -1
// with the translation's error (13 when out is full).
int32_t translate_run(ZQSESS* s, const char* run, int32_t length, char* out, int32_t room, const char* name) {
  const bool letter = name[0] != '\0' && name[1] == '\0';
  return zqnttr(s, run, length, out, room, ZQTROUT, letter ? static_cast<unsigned char>(name[0]) : 0,
                letter ? nullptr : name);
}

// A get that gave -1 met the end of the object (the stream's fill reports
// 22), not a failure.
bool at_end(const ZQSESS* s) { return s->error.zqerrno == ZQEEOF || s->error.zqerrno == 0; }

// Reads one text without escapes. 0, -1, or -2 for a text of more than 255
// characters.
int32_t copy_plain(ZQSESS* s, ZQSTREAM* text, char* buffer, int32_t size) {
  int32_t length = 0;
  int32_t kept = 0;
  for (;;) {
    const int32_t c = zqfgetc(text);
    if (c < 0 && !at_end(s)) return -1;
    if (c <= 0) break;
    if (++length > kLongestRun) {
      buffer[kept] = '\0';
      fail(s, ZQETOOBIG, zq::WHO_ZQUMGET);
      return -2;
    }
    if (kept < size - 1) buffer[kept++] = static_cast<char>(c);
  }
  buffer[kept] = '\0';
  s->error = ZQERR{0, 0, 0};
  return 0;
}

// Reads one text, turning its escapes into characters and translating the
// runs between them. 0, -2 (a run of more than 255 characters, or no room for
// an escape's characters; error 13) or -3 (the translation failed).
int32_t copy_escaped(ZQSESS* s, ZQSTREAM* text, char* buffer, int32_t size, const char* translation) {
  char run[kLongestRun + 1];
  int32_t run_length = 0;
  int32_t used = 0;
  buffer[0] = '\0';
  auto too_big = [&] {
    buffer[used] = '\0';
    fail(s, ZQETOOBIG, zq::WHO_ZQUMGET);
    return -2;
  };
  auto flush_run = [&]() -> int32_t {
    if (run_length == 0) return 0;
    const int32_t put = translate_run(s, run, run_length, buffer + used, size - used, translation);
    if (put < 0) return -3;
    used += put;
    run_length = 0;
    return 0;
  };
  auto deliver = [&](const char* bytes, int32_t count) -> int32_t {
    if (flush_run() != 0) return -3;
    if (used + count > size - 1) return too_big();
    std::memcpy(buffer + used, bytes, static_cast<std::size_t>(count));
    used += count;
    buffer[used] = '\0';
    return 0;
  };

  int32_t pending = -1;  // a character read after a backslash, to be read again
  for (;;) {
    const bool again = pending >= 0;
    int32_t c = again ? pending : zqfgetc(text);
    pending = -1;
    if (c < 0 && !at_end(s)) return -1;
    if (c <= 0) break;
    if (c != '\\' || again) {
      if (run_length == kLongestRun) return too_big();
      run[run_length++] = static_cast<char>(c);
      continue;
    }
    const int32_t next = zqfgetc(text);
    if (next < 0 && !at_end(s)) return -1;
    int32_t result = 0;
    switch (next) {
      case '\n':
        break;  // the line continues; the run goes on
      case '/':
        result = deliver("\\", 1);
        break;
      case '-':
        result = deliver("-", 1);
        break;
      case ' ':
        result = deliver(" ", 1);
        break;
      case 'n':
        result = deliver("\r\n", 2);
        break;
      default:
        result = deliver("\\", 1);
        pending = next;
        break;
    }
    if (result != 0) return result;
    if (next <= 0) break;  // the text ended after the backslash
  }
  if (flush_run() != 0) return -3;
  buffer[used] = '\0';
  s->error = ZQERR{0, 0, 0};
  return 0;
}

// Writes one of the fallback texts of zqutgm, formatted with the number.
const char* fallback(ZQSESS* s, char* buffer, const char* format, int32_t number) {
  if (zqusprnt(s, buffer, kTextRoom, format, &number) < 0) buffer[0] = '\0';
  return buffer;
}

}  // namespace

ZQSESS* zqgmfcls(ZQSESS* s) noexcept {
  if (s == nullptr) return nullptr;
  if (s->message_container != nullptr) {
    const ZQERR kept = s->error;
    (void)zqmfterm(s, s->message_container);
    s->error = kept;
    s->message_container = nullptr;
  }
  return s;
}

void zq::messages::forget_cached_texts() noexcept { cached = CachedTexts{}; }

extern "C" {

// Opens the message object name of the session's message container, opening
// the container first when needed, and gives its handle through handle. 0;
// -1 with 8 (NULL name or handle), 14 (no memory), 11 (no object of that
// name), 78 (not a message object), 10 (no container) or the object file's
// error; -2 when the container exists but access to it is denied; who 1579;
// -200 for a NULL session.
ZQAPI int32_t zqumopn(ZQSESS* s, const char* name, int32_t, ZQMSGH** handle) noexcept {
  if (s == nullptr) return -200;
  if (name == nullptr || handle == nullptr || name[0] == '\0') return fail(s, ZQEARG, zq::WHO_ZQUMOPN);
  *handle = nullptr;
  auto* h = static_cast<ZQMSGH*>(zq::platform::allocate_zeroed(sizeof(ZQMSGH)));
  if (h == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQUMOPN);
  h->offset_id = -1;
  h->text_id = -1;
  h->offset_slot = -1;
  const int32_t opened = open_container(s);
  if (opened != 0) {
    release_handle(s, h);
    return opened;
  }
  if (open_objects(s, name, h) != 0) {
    release_handle(s, h);
    return -1;
  }
  ++s->open_message_objects;
  s->error = ZQERR{0, 0, 0};
  *handle = h;
  return 0;
}

// Fetches message number into buffer (size bytes, a NUL included). Without a
// translation name the text is copied as stored; with one its escapes are
// delivered and the runs between them translated into that set. 0; -1 with
// 8 (NULL buffer, size below 1), 67 (NULL handle), 39 (no message of that
// number) or 32 (an offset past the text); -2 with 13 (a run of more than 255
// characters, or no room for an escape); -3 (the translation failed); who
// 1580; -200 for a NULL session.
ZQAPI int32_t zqumget(ZQSESS* s, ZQMSGH* h, int32_t number, char* buffer, int32_t size,
                      const char* translation) noexcept {
  if (s == nullptr) return -200;
  if (h == nullptr) return fail(s, ZQEHANDLE, zq::WHO_ZQUMGET);
  if (buffer == nullptr || size < 1) return fail(s, ZQEARG, zq::WHO_ZQUMGET);
  buffer[0] = '\0';
  // Numbers start at 1; a record before B is the header.
  const int64_t record = static_cast<int64_t>(h->base) + number - 1;
  if (number < 1 || record > 0x7FFFFFFF || s->message_container == nullptr) {
    return fail(s, ZQEPROTO, zq::WHO_ZQUMGET);
  }
  unsigned char stored[kOffsetRecordSize];
  if (zqmfrget(s, s->message_container, h->offset_slot, 1, static_cast<int32_t>(record), stored, 1) != 1) {
    if (s->error.zqerrno == ZQEEOF || s->error.zqerrno == 0) return fail(s, ZQEPROTO, zq::WHO_ZQUMGET);
    return -1;
  }
  const uint32_t offset = get32_big(stored);
  if (offset == kNoMessage) return fail(s, ZQEPROTO, zq::WHO_ZQUMGET);
  if (seek_text(s, h, offset) != 0) return -1;
  s->error = ZQERR{0, 0, 0};
  if (translation == nullptr) return copy_plain(s, h->text, buffer, size);
  return copy_escaped(s, h->text, buffer, size, translation);
}

// Closes a message object: its text stream, its record slot, the handle. 0;
// -1 with 67 (NULL handle, who 1581) or the error of a close that failed;
// -200 for a NULL session.
ZQAPI int32_t zqumcls(ZQSESS* s, ZQMSGH* h) noexcept {
  if (s == nullptr) return -200;
  if (h == nullptr) return fail(s, ZQEHANDLE, zq::WHO_ZQUMCLS);
  int32_t result = 0;
  if (h->text != nullptr && zqfclose(h->text) != 0) result = -1;
  h->text = nullptr;
  if (h->offset_slot >= 0 && s->message_container != nullptr &&
      zqmfrcls(s, s->message_container, h->offset_slot) != 0) {
    result = -1;
  }
  zq::platform::release(h);
  if (s->open_message_objects > 0) --s->open_message_objects;
  return result;
}

// Opens the engine's message object "zqmess" unless the session has it. 0,
// or the result of zqumopn.
ZQAPI int32_t zqgmopen(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  if (s->engine_messages != nullptr) return 0;
  return zqumopn(s, kEngineObject, 0, &s->engine_messages);
}

// Closes the engine message object and the message container (session end
// calls it). Handles of other message objects read through the container and
// must be closed before. 0; -200 for a NULL session.
ZQAPI int32_t zqgmclos(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  if (s->engine_messages != nullptr) {
    const ZQERR kept = s->error;
    (void)zqumcls(s, s->engine_messages);
    s->error = kept;
    s->engine_messages = nullptr;
  }
  (void)zqgmfcls(s);
  return 0;
}

// The text of message number of "zqmess" in the set "default", from one of
// this thread's two buffers. Never NULL: a text that cannot be fetched gives
// a fallback text naming the number, and the error block keeps the failure;
// a fetch that succeeds leaves the error block as it was.
ZQAPI const char* zqutgm(ZQSESS* s, int32_t number) noexcept {
  for (int i = 0; i < 2; ++i) {
    if (cached.held[i] && cached.number[i] == number) {
      cached.last = i;
      return cached.text[i];
    }
  }
  const int i = 1 - cached.last;
  cached.last = i;
  cached.held[i] = true;
  cached.number[i] = number;
  char* buffer = cached.text[i];
  buffer[0] = '\0';
  if (s == nullptr) return fallback(s, buffer, "352:Unable to access message number %u\n", number);

  const ZQERR saved = s->error;
  if (s->engine_messages == nullptr && zqumopn(s, kEngineObject, 0, &s->engine_messages) != 0) {
    return fallback(s, buffer, "352:Unable to access message number %u\n", number);
  }
  int32_t result = zqumget(s, s->engine_messages, number, buffer, kTextRoom, kEngineTranslation);
  if (result == -3 && s->error.zqerrno == ZQETOOBIG) result = -2;
  switch (result) {
    case 0:
      s->error = saved;
      return buffer;
    case -3:
      return fallback(s, buffer, "Error whn printing message %u - who/error/sub: %Fw/%Fn/%Fs\n", number);
    case -2:
      return fallback(s, buffer, "Message %u too big to fit in buffer\n", number);
    default:
      return fallback(s, buffer, "352:Unable to access message number %u\n", number);
  }
}

// zqutgm without a trailing line end (LF, and a CR before it), in the line
// buffer that goes with zqutgm's buffer.
ZQAPI const char* zqutgn(ZQSESS* s, int32_t number) noexcept {
  const char* text = zqutgm(s, number);
  char* line = cached.line[text == cached.text[1] ? 1 : 0];
  std::size_t length = std::strlen(text);
  std::memcpy(line, text, length + 1);
  if (length > 0 && line[length - 1] == '\n') {
    line[--length] = '\0';
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
  }
  return line;
}

// The C runtime's text of the errno value, or message 34 for a value the
// runtime has no text for (a negative one too).
ZQAPI const char* zqutge(ZQSESS* s, int32_t value) noexcept {
  // Only values the runtime names have a text of their own; for the others
  // it makes up an "unknown error" text, which is not ours to show.
  if (value < 0 || strerrorname_np(value) == nullptr) return zqutgm(s, 34);
  const char* text = strerror_r(value, error_text, sizeof error_text);
  if (text != error_text) {
    std::strncpy(error_text, text, sizeof error_text - 1);
    error_text[sizeof error_text - 1] = '\0';
  }
  return error_text;
}

}  // extern "C"
