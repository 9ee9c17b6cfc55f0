// Fuzz target: what the client reads from a server (login replies, the
// replies of the request catalogue, call-backs ahead of them) over a
// scripted in-process channel that serves the input.
//
// Input: a mode byte, a request byte, a peer-version byte, a chunk byte
// (the most bytes one read hands out), then what the server sends. Mode
// bit 0 logs in first through zqnconn and a driver of the target's own
// (found as "fuzz" in a plug-in table of the working directory whose library
// is the engine's program scope); otherwise the channel is laid out by hand
// with a packet size from the mode byte. Then the replies of the chosen
// request are read with its catalogue formats. The call-back handlers read
// a number and a string as a handler does and answer as the mode says. A
// read that fails leaves an error number above 0, whatever the peer sent.
// Mode bits 0 and 6 together make and remove a collection on the server
// (requests 34 and 35). Mode bits 0 and 3 together run the engine's own
// collection requests (open, code 214, relative path, a catalog handle's
// open, step, seek, record read, find, write, rewrite with its read-back and
// close, then the collection's close) on the logged-in channel; mode bits 0
// and 4 run a browse handle's requests (50 to 56) on a collection of the
// channel.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/index/browse.h"
#include "bpi/net/marshalling.h"
#include "bpi/net/requests.h"
#include "bpi/runtime/session.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr int kRegions = 24;           // argument words one format can take
constexpr std::size_t kRegionSize = 600;  // a string or run of 256 bytes fits
constexpr uint16_t kRegionRoom = 256;

// What the server sends, and how much of it one read hands out.
struct Script : zq::fuzz::Script {
  uint8_t mode = 0;
};
Script script;

int32_t script_read(ZQNFB* channel, void* buffer, int32_t length) {
  return zq::fuzz::read_script(&script, channel, buffer, length);
}
int32_t script_write(ZQNFB*, const void*, int32_t length) { return length; }
int32_t script_close(ZQNFB* channel) { return zqnfnfb(channel); }

// The argument words of one zqnscanf call: each points at a region of its
// own whose first word holds 256, so that a string's capacity, a run's count
// and whatever a code stores all fit.
struct Arguments {
  Arguments() {
    for (int i = 0; i < kRegions; ++i) {
      std::memcpy(regions[i], &kRegionRoom, sizeof kRegionRoom);
      words[i] = regions[i];
    }
  }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  alignas(8) unsigned char regions[kRegions][kRegionSize];
  void* words[kRegions];
};

int32_t scan(ZQSESS* s, ZQNFB* channel, const char* format) {
  Arguments arguments;
  void** w = arguments.words;
  return zqnscanf(s, channel, format, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11],
                  w[12], w[13], w[14], w[15], w[16], w[17], w[18], w[19], w[20], w[21], w[22], w[23]);
}

// A call-back handler: reads its values and answers as the mode says.
int32_t handler(ZQSESS* s, ZQNFB* channel) {
  if (scan(s, channel, "2s") < 0) return -1;
  return (script.mode & 2) != 0 ? 1 : 0;
}

void read_replies(ZQSESS* s, ZQNFB* channel, const zq::RequestFormat& request) {
  for (const char* format : request.reply) {
    if (format == nullptr) break;
    if (scan(s, channel, format) < 0) {
      if (zqegerr(s) <= 0) stop("a reply failed without an error number");
      return;
    }
  }
  (void)zqnpeek(s, channel);
}

// A record of doc1.txt with the field 40 "hello" goes to the server by
// request 12, then by request 47 with the read-back, whose record comes
// into the handle's areas; the read-back's stream is not attached, so the
// rewrite fails with 62 at best. Whatever the script sends, the buffer's
// fields stay the caller's.
void run_writes(ZQSESS* s, ZQCH* catalog) {
  ZQCDOC entry{};
  std::strcpy(entry.file_name, "doc1.txt");
  std::strcpy(entry.filters, "s");
  entry.zone = 32;
  ZQCFLD field{};
  field.tag = 40;
  field.value = "hello";
  ZQCREC record{};
  record.entries = &entry;
  record.entry_count = 1;
  record.fields = &field;
  record.field_count = 1;
  if (zqchwr(s, catalog, &record) != 0 && zqegerr(s) <= 0) stop("a record write failed without an error number");
  if (record.fields != &field || (field.length != 0 && field.length != 5))
    stop("a record write changed the caller's fields");
  ZQSTREAM* stream = nullptr;
  record.record = 1;
  if (zqcsrwrt(s, catalog, &record, &stream, 0x02) == 0) {
    // The read-back came whole into the buffer (no stream), or the server
    // announced its stream: it is attached, and closes whatever the script
    // says next.
    if (stream != nullptr) (void)zqfclose(stream);
    return;
  }
  if (zqegerr(s) <= 0) stop("a rewrite failed without an error number");
  if (stream != nullptr) stop("a failed rewrite returned a stream");
  if (record.entry_count > 1 || (record.field_count > 0 && record.fields != &field && record.fields != catalog->fields))
    stop("a rewrite's read-back lies outside the handle's areas");
}

// A catalog handle on a collection of the scripted server: request 5 opens
// it, 7 steps to its first record, 9 seeks, 8 reads a record, 11 finds one,
// 12 and 47 write (run_writes) and 6 closes it. A record that comes lies
// within the handle's areas.
void run_catalog(ZQSESS* s, uint16_t collection) {
  ZQCH* catalog = zqchop(s, collection, 0, 0, 0);
  if (catalog == nullptr) {
    if (zqegerr(s) <= 0) stop("a catalog open failed without an error number");
    return;
  }
  ZQCPOS position{};
  if (zqcrgi(s, catalog, &position, ZQCSFIRST) != 0 && zqegerr(s) <= 0) stop("a step failed without an error number");
  if (zqchsk(s, catalog, 2) != 0 && zqegerr(s) <= 0) stop("a seek failed without an error number");
  ZQCREC record{};
  record.record = 1;
  if (zqchrd(s, catalog, &record, 1) != 0) {
    if (zqegerr(s) <= 0) stop("a record read failed without an error number");
  } else if (record.entry_count > 1 || (record.field_count > 0 && record.fields != catalog->fields)) {
    stop("a record read lies outside the handle's areas");
  }
  ZQCDOC entry{};
  std::strcpy(entry.file_name, "doc1.txt");
  std::strcpy(entry.filters, "s");
  ZQCREC key{};
  key.entries = &entry;
  key.entry_count = 1;
  if (zqcfrk(s, catalog, &key, 0, &record, 0) < 0 && zqegerr(s) <= 0) stop("a find failed without an error number");
  run_writes(s, catalog);
  if (zqchcl(s, catalog) != 0 && zqegerr(s) <= 0) stop("a catalog close failed without an error number");
}

// A collection of the scripted server opened with request 1, or 0.
uint16_t open_collection(ZQSESS* s) {
  ZQBLOC locator{};
  std::strcpy(locator.path, "/c/coll.CFG");
  std::strcpy(locator.server, "server");
  std::strcpy(locator.driver, "fuzz");
  const uint16_t handle = zqbhcom(s, &locator, "w", "r", 0, 0);
  if (handle == 0 && zqegerr(s) <= 0) stop("an open failed without an error number");
  return handle;
}

// Request 2 closes the collection. A close the server refused keeps the
// handle: give it up by force, so that the session stops cleanly.
void close_collection(ZQSESS* s, uint16_t handle) {
  if (zqbhcl(s, handle) == 0) return;
  void* object = nullptr;
  if (zqpphtop(s, handle, &object) != 0) return;
  (void)zqnucon(s, static_cast<ZQBH*>(object)->connection, 1);
  (void)zqppfrep(s, object, 1);
}

// The engine's own reading of a collection's replies: request 1 opens a
// collection on the scripted server, then request 3 with code 214,
// request 40 and a catalog handle's requests run on the handle, and
// request 2 closes it. Whatever the script sends, a failure leaves an error
// number.
void run_collection(ZQSESS* s) {
  const uint16_t handle = open_collection(s);
  if (handle == 0) return;
  char versions[30];
  if (zqbhgi(s, handle, ZQBHVER, versions) != 0 && zqegerr(s) <= 0) stop("code 214 failed without an error number");
  if (std::memchr(versions + 10, '\0', 10) == nullptr || std::memchr(versions + 20, '\0', 10) == nullptr)
    stop("a version field is not ended within its room");
  ZQCDOC entry{};
  std::strcpy(entry.file_name, "/c/docs/x");
  ZQCREC record{};
  record.entries = &entry;
  record.entry_count = 1;
  if (zqbfrel(s, handle, &record, 0x20) < 0 && zqegerr(s) <= 0) stop("request 40 failed without an error number");
  if (std::memchr(entry.file_name, '\0', sizeof entry.file_name) == nullptr) stop("the file name overran its room");
  run_catalog(s, handle);
  close_collection(s, handle);
}

// A browse handle on a collection of the scripted server: 50 opens it, 51
// reads a word, 52 walks a zone, 53 keeps the position and 54 restores it,
// 56 asks a fact and 55 closes it. Words and position strings end within
// their rooms, and a failure leaves an error number.
void run_browse(ZQSESS* s) {
  const uint16_t handle = open_collection(s);
  if (handle == 0) return;
  ZQXH* x = zqxhop(s, handle, nullptr, "word", "1:100", 1, 0);
  if (x == nullptr) {
    if (zqegerr(s) <= 0) stop("a browse open failed without an error number");
    close_collection(s, handle);
    return;
  }
  char word[ZQXHWORD + 1];
  word[ZQXHWORD] = 'G';
  int32_t count = 0;
  if (zqxhrd(s, x, 0, word, &count) != 0) {
    if (zqegerr(s) <= 0) stop("a read failed without an error number");
  } else if (std::memchr(word, '\0', ZQXHWORD) == nullptr) {
    stop("a word is not ended within its room");
  }
  if (word[ZQXHWORD] != 'G') stop("a word overran its room");
  int32_t documents = 0;
  int32_t hits = 0;
  if (zqxhgf(s, x, 0, &documents, &hits) == 0 && zqegerr(s) <= 0) stop("a zone walk failed without an error number");
  ZQXHPOS position{};
  if (zqxhtl(s, x, &position) != 0) {
    if (zqegerr(s) <= 0) stop("a tell failed without an error number");
  } else {
    if (std::memchr(position.term, 0, sizeof position.term) == nullptr ||
        std::memchr(position.word, 0, sizeof position.word) == nullptr)
      stop("a position's strings are not ended within their fields");
    if (zqxhsk(s, x, &position) != 0 && zqegerr(s) <= 0) stop("a seek failed without an error number");
  }
  int32_t value = 0;
  if (zqxstat(s, x, ZQXSFLAG, &value) != 0 && zqegerr(s) <= 0) stop("a fact failed without an error number");
  if (zqxhcl(s, x) != 0) {
    if (zqegerr(s) <= 0) stop("a browse close failed without an error number");
    // A close the server refused keeps the handle: without its connection
    // it closes here alone.
    x->connection = nullptr;
    if (zqxhcl(s, x) != 0) stop("a handle without its connection did not close");
  }
  close_collection(s, handle);
}

// ---- requests 34 and 35 ---------------------------------------------------------

// A collection made (request 34, with eleven values) and removed (35) on
// the scripted server: whatever the script sends, a failure leaves an error
// number, and a success or failure is all that comes back.
void run_creation(ZQSESS* s) {
  ZQBLOC locator{};
  std::strcpy(locator.path, "/c/coll.CFG");
  std::strcpy(locator.server, "server");
  std::strcpy(locator.driver, "fuzz");
  const char* strings[] = {"stop.lst", nullptr, "", "msgs", "/c/docs"};
  const ZQBPARM parameters = {128, -1, -1, -1, -1, 4, -1, -1, -1, -1, 1};
  const int32_t created = zqbhcr(s, &locator, "/c", "coll", "hx", strings, 5, &parameters, 11);
  if (created != 0 && (created != -1 || zqegerr(s) <= 0)) stop("a creation failed without an error number");
  const int32_t removed = zqbhrm(s, &locator);
  if (removed != 0 && (removed != -1 || zqegerr(s) <= 0)) stop("a removal failed without an error number");
}

}  // namespace

extern "C" ZQNFB* zqfuzzop(ZQSESS* s, const char* host, const char* spec) {
  ZQNFB* channel = zqngnfb(s, host, spec, script_read, script_write, script_close, 0, ZQNGCLIENT);
  if (channel != nullptr) channel->packet_size = 1024;
  return channel;
}

void zq::fuzz::prepare_target() {
  // The driver, and the character sets of a record's names.
  const char table[] = "KINF fuzz* zq* zqfuzzop - - -\nKITT z zq* zqtwl1op\nKITT default zq* zqtwl1op\n";
  zq::fuzz::write_file("zelquor.ezq", reinterpret_cast<const uint8_t*>(table), sizeof table - 1);
  for (ZQNCBFN& slot : zqncbtab) slot = handler;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  script = Script{};
  script.mode = input.byte();
  const std::size_t requests = zq::requests().size();
  const zq::RequestFormat& request = zq::requests()[input.byte() % requests];
  const uint16_t version = input.byte();
  script.chunk = 1 + input.byte();
  script.bytes = input.data();
  script.size = input.size();

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  if ((script.mode & 1) != 0) {
    ZQNFB* channel = zqnconn(s, "server", "fuzz");
    if (channel == nullptr) {
      if (zqegerr(s) <= 0) stop("a login failed without an error number");
      return 0;
    }
    // Mode bit 6 after a login: the creation and removal of a collection;
    // bit 3: the engine's collection requests; bit 4: its browse requests.
    if ((script.mode & 0x40) != 0) {
      run_creation(s);
    } else if ((script.mode & 8) != 0) {
      run_collection(s);
    } else if ((script.mode & 16) != 0) {
      run_browse(s);
    } else {
      read_replies(s, channel, request);
    }
    (void)zqnucon(s, channel, 1);
    return 0;
  }

  const int32_t packet_size = 16 + (script.mode >> 2) * 16;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(packet_size), 0xEE);
  ZQNFB* channel = zq::fuzz::hand_channel(s, script_read, script_write, script_close, version, buffer.data(),
                                          packet_size);
  if (channel == nullptr) stop("no memory for the channel");
  read_replies(s, channel, request);
  if (channel->buffer != nullptr) stop("the packet buffer stays lent out");
  std::free(channel);
  return 0;
}
