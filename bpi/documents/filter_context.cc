// filter_context.cc: filter context areas, named blocks of memory that
// filters keep in the session from one chain to the next (the source
// filter's descriptor cache is one), each with a dispose routine that the
// host or the session end calls.
//
// An area is one heap block: the record below, then the caller's bytes,
// which are all the caller sees. Areas form a singly linked list in creation
// order whose head is ZQSESS::filter_contexts. Names are 1 to 8 characters,
// compared case-sensitively.
//
// Disposing of an area, or of every area, also tells each server the session
// is connected to (request 69), since servers keep context areas of their
// own for the session's remote streams.
#include <cstddef>
#include <cstring>

#include "bpi/net/connections.h"
#include "bpi/net/marshalling.h"
#include "bpi/net/requests.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

struct ZQFCA {
  ZQFCA* next;        // the area created after this one, or NULL
  ZQFCADISP dispose;  // called with the session and the area's bytes
  char name[9];       // 1 to 8 characters and a NUL
  alignas(8) unsigned char bytes[];
};

namespace {

constexpr std::size_t kLongestName = 8;

// Disposes of one area already unlinked: its routine runs, then it is freed.
// A routine that fails without an error of its own leaves ZQEDISPOSE.
void dispose_area(ZQSESS* s, ZQFCA* area) {
  if (area->dispose(s, area->bytes) < 0 && s->error.zqerrno == 0) {
    zq::fail(s, ZQEDISPOSE, zq::WHO_ZQFCADSP);
  }
  zq::platform::release(area);
}

bool usable(const ZQNFB* channel) { return channel != nullptr && !zq::broken(channel); }

// The servers told of a disposal: the usable channels of the table entries
// before end (a send that fails stops the telling at its entry).
struct Told {
  int32_t end = 0;
  bool any = false;
};

// Tells every usable connected server to dispose of its areas of that name
// (all when name is empty), in table order. A failed send gives the channel
// up, is kept in first and ends the telling.
Told tell_servers(ZQSESS* s, const char* name, zq::FirstFailure& first) {
  Told told;
  if (s->connections == nullptr) return told;
  const uint16_t opcode = zq::kRequestDisposeContexts;
  const uint16_t all = name[0] == '\0' ? 1 : 0;
  for (; told.end < s->connection_table_size; ++told.end) {
    ZQNFB* channel = s->connections[told.end].channel;
    if (!usable(channel)) continue;
    const zq::RequestForm dispose = *zq::request_form(opcode, channel->peer_version);  // every version takes it
    if (zqnprntf(s, channel, dispose.request[0], &opcode, &all, name) != 0) {
      zq::give_up(channel);
      first.keep();
      break;
    }
    told.any = true;
  }
  return told;
}

// Reads the reply of every server told, each whatever the others did, so
// that none is left to be taken for the reply of a later request. A failed
// read gives its channel up; a refusal's error record goes into the session
// unless a failure came first (kept in first).
void read_replies(ZQSESS* s, const Told& told, zq::FirstFailure& first) {
  for (int32_t i = 0; i < told.end; ++i) {
    ZQNFB* channel = s->connections[i].channel;
    if (!usable(channel)) continue;
    uint16_t status = 0;
    const zq::RequestForm dispose = *zq::request_form(zq::kRequestDisposeContexts, channel->peer_version);
    if (zqnscanf(s, channel, dispose.reply[0], &status) != 0) {
      zq::give_up(channel);
      first.keep();
    } else if (status == 1) {
      const bool earlier = first.failed();
      if ((earlier ? zqnskerr(s, channel) : zqnrderr(s, channel)) != 0) zq::give_up(channel);
      first.keep();
    }
  }
}

}  // namespace

extern "C" {

// Creates an area of size bytes named name, appended to the session's list.
ZQAPI void* zqfcanew(ZQSESS* s, const char* name, int32_t size, ZQFCADISP dispose) noexcept {
  if (s == nullptr) return nullptr;
  if (name == nullptr || dispose == nullptr || size <= 0 || name[0] == '\0' ||
      std::strlen(name) > kLongestName) {
    zq::fail(s, ZQEARG, zq::WHO_ZQFCANEW);
    return nullptr;
  }
  ZQFCA** link = &s->filter_contexts;
  for (; *link != nullptr; link = &(*link)->next) {
    if (std::strcmp((*link)->name, name) == 0) {
      zq::fail(s, ZQEFULL, zq::WHO_ZQFCANEW);
      return nullptr;
    }
  }
  auto* area = static_cast<ZQFCA*>(zq::platform::allocate_zeroed(sizeof(ZQFCA) + static_cast<std::size_t>(size)));
  if (area == nullptr) {
    zq::fail(s, ZQEFULL, zq::WHO_ZQFCANEW);
    return nullptr;
  }
  area->dispose = dispose;
  std::strcpy(area->name, name);
  *link = area;
  return area->bytes;
}

// The bytes of the area named name.
ZQAPI void* zqfcaget(ZQSESS* s, const char* name) noexcept {
  if (s == nullptr) return nullptr;
  if (name == nullptr) {
    zq::fail(s, ZQEARG, zq::WHO_ZQFCAGET);
    return nullptr;
  }
  for (ZQFCA* area = s->filter_contexts; area != nullptr; area = area->next) {
    if (std::strcmp(area->name, name) == 0) return area->bytes;
  }
  zq::fail(s, ZQENOCTX, zq::WHO_ZQFCAGET);
  return nullptr;
}

// Disposes of the area named name, or of every area when name is NULL,
// servers first. 0, or -1 when a server failed or the area does not exist.
ZQAPI int32_t zqfcadsp(ZQSESS* s, const char* name) noexcept {
  if (s == nullptr) return -200;
  zqecall(s);
  zq::FirstFailure first(s);
  const Told told = tell_servers(s, name == nullptr ? "" : name, first);
  if (first.failed()) {
    if (told.any) read_replies(s, told, first);
    return first.finish();
  }

  int32_t result = 0;
  if (name == nullptr) {
    ZQFCA* area = s->filter_contexts;
    s->filter_contexts = nullptr;
    while (area != nullptr) {
      ZQFCA* next = area->next;
      dispose_area(s, area);
      area = next;
    }
  } else {
    ZQFCA** link = &s->filter_contexts;
    while (*link != nullptr && std::strcmp((*link)->name, name) != 0) link = &(*link)->next;
    if (*link == nullptr) {
      result = zq::fail(s, ZQENOCTX, zq::WHO_ZQFCADSP);
    } else {
      ZQFCA* area = *link;
      *link = area->next;
      dispose_area(s, area);
    }
  }
  if (told.any) {
    read_replies(s, told, first);
    if (first.failed()) result = first.finish();
  }
  return result;
}

}  // extern "C"
