// locator.cc: the collection locator (zqfgsl, zqfgsh, zqfgask).
//
// zqfgsl finds a collection's configuration file "NAME.CFG" on this
// machine; zqfgsh resolves every form of collection name and asks the
// servers of the server list when the collection is not found here.
//
// Names follow the engine's path model (runtime/file_names.cc): "\" is
// "/", nothing is upper-cased and the locator's drive is always empty. A
// name that starts with a letter and ":" loses those two characters; when
// no separator follows them, the rest is relative to the product directory,
// $HOME/ZELQUOR/ (HOME set and not "/") or else /ZELQUOR/. That ":" is the
// only one that separates. The last component (after the last "/") holds at
// most 10 characters before its first "."; one without a "." gets ".CFG".
// A name with neither such a drive nor a separator is looked for along the
// search list and then PATH, and when it is not there the locator holds
// the path in the creation directory; any other name is taken as written.
//
// The server list is ZQNPATH of the session's environment, else message
// 114 of "zqmess" (a text starting with "#": no list). Its entries, parted
// by ";", are
//   ADDRESS[/DRIVER]   a server, asked through the driver spec (without
//                      one, the first network driver of the plug-in table)
//   /DRIVER            the driver itself: its locate entry point, else its
//                      listing of servers, each asked in turn
// A name "NAME@SERVER" asks first the entries whose address is SERVER and
// then, unless the list's last entry was one of them, SERVER through the
// driver of every entry. A name "NAME@." stays on this machine.
//
// Request 0 (ZQRQLOC), in the forms of the request catalogue:
//   client  "2si"  0, the name, 1 when the caller named the server
//   server  "2"    status; 1: "e" the server's error follows (9: not there);
//                  any other status is success
//           "sss"  path, directory and drive, when the status is 0 or the
//                  flag 1; read into rooms of 261, 261 and 4: a longer one
//                  fails the ask with error 13, which clears the locator,
//                  closes the connection and ends the search
// A success status above 1 without the strings leaves the locator's path,
// directory and drive as they were.
#include "bpi/catalog/locator.h"

#include <cstddef>
#include <cstring>
#include <optional>

#include "bpi/catalog/config_file.h"
#include "bpi/net/marshalling.h"
#include "bpi/net/requests.h"
#include "bpi/runtime/environment.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
using zq::LocateAnswer;

constexpr int32_t kNoSession = -200;
constexpr int32_t kNoName = -301;
constexpr int32_t kNoLocator = -302;
constexpr std::size_t kMostNameCharacters = 10;  // before the first "."; and a name for servers
constexpr char kExtension[] = ".CFG";
constexpr int32_t kServerListMessage = 114;
constexpr char kMessageTranslation[] = "default";
constexpr std::size_t kListRoom = 261;           // a server list of 260 characters at most
constexpr std::size_t kMessageRoom = 512;
constexpr std::size_t kNameRoom = 512;           // zqfgsh's copy of the name, cut at "@"
constexpr int32_t kSubNoDriver = 11;             // sub-code of ZQENET: no such network driver
constexpr int32_t kSubCannot = 62;               // sub-code of ZQENET: the driver cannot locate or list
constexpr uint16_t kStatusFailure = 1;
constexpr int32_t kNamedServer = 1;              // the flag of request 0 for a server the caller named

void clear_locator(ZQBLOC* locator) noexcept {
  locator->path[0] = '\0';
  locator->directory[0] = '\0';
  locator->drive[0] = '\0';
  locator->server[0] = '\0';
  locator->driver[0] = '\0';
}

// Copies text into a field of room bytes; false (the field untouched) when
// it does not fit with its NUL.
bool copy_field(char* field, std::size_t room, const char* text) noexcept {
  const std::size_t length = std::strlen(text);
  if (length >= room) return false;
  std::memmove(field, text, length + 1);
  return true;
}

// A path being built in a buffer of zq::kFullNameSize bytes.
struct PathBuilder {
  char text[zq::kFullNameSize] = "";
  std::size_t length = 0;
  bool fits = true;

  void append(const char* more, std::size_t count) noexcept {
    if (!fits || count >= sizeof text - length) {
      fits = false;
      return;
    }
    std::memcpy(text + length, more, count);
    length += count;
    text[length] = '\0';
  }
  void append(const char* more) noexcept { append(more, std::strlen(more)); }
};

// The locator's directory: its path up to and including the last "/".
void fill_directory(ZQBLOC* locator) noexcept {
  const char* slash = std::strrchr(locator->path, '/');
  const std::size_t length = slash != nullptr ? static_cast<std::size_t>(slash - locator->path) + 1 : 0;
  std::memcpy(locator->directory, locator->path, length);
  locator->directory[length] = '\0';
}

// Gives a connection back, leaving the error block as the answer left it.
void release(ZQSESS* s, ZQNFB* channel, int32_t mode) noexcept {
  const ZQERR answer = s->error;
  (void)zqnucon(s, channel, mode);
  s->error = answer;
}

LocateAnswer answer_of(const ZQSESS* s) noexcept {
  switch (s->error.zqerrno) {
    case ZQENOCOLL: return LocateAnswer::not_found;
    case ZQENET: return LocateAnswer::network_failure;
    default: return LocateAnswer::hard_error;
  }
}

LocateAnswer not_found(ZQSESS* s) noexcept {
  (void)fail(s, ZQENOCOLL, zq::WHO_ZQFGASK);
  return LocateAnswer::not_found;
}

bool cannot_locate(const ZQSESS* s) noexcept { return s->error.zqerrno == ZQENET && s->error.zqerrsub == kSubCannot; }

// ---- asking a server ----------------------------------------------------------

enum class Reply { found, failed, cut };

// Request 0 on a connection: found with the path, directory and drive the
// server sent (or those the locator held, for a success status without
// them); failed with the error set; cut when a string did not fit its room
// (error 13).
Reply request_locate(ZQSESS* s, ZQNFB* channel, const char* name, int32_t explicit_server, ZQBLOC* locator) noexcept {
  const uint16_t opcode = zq::kRequestLocate;
  const std::optional<zq::RequestForm> form = zq::request_form(opcode, zqnver(s, channel));
  if (!form) return fail(s, ZQEOLDSRV, zq::WHO_ZQFGASK), Reply::failed;
  const int flag = explicit_server;
  if (zqnprntf(s, channel, form->request[0], &opcode, name, &flag) != 0) return Reply::failed;
  uint16_t status = 0;
  if (zqnscanf(s, channel, form->reply[0], &status) != 0) return Reply::failed;
  const bool failed = status == kStatusFailure;
  if (failed && zqnrderr(s, channel) != 0) return Reply::failed;
  if (status == 0 || explicit_server == kNamedServer) {
    const ZQERR answer = s->error;
    char path[sizeof locator->path];
    char directory[sizeof locator->directory];
    char drive[sizeof locator->drive];
    const uint16_t path_room = sizeof path;
    const uint16_t directory_room = sizeof directory;
    const uint16_t drive_room = sizeof drive;
    if (zqnscanf(s, channel, form->reply[1], &path_room, path, &directory_room, directory, &drive_room, drive) != 0)
      return s->error.zqerrno == ZQETOOBIG ? Reply::cut : Reply::failed;
    (void)copy_field(locator->path, sizeof locator->path, path);
    (void)copy_field(locator->directory, sizeof locator->directory, directory);
    (void)copy_field(locator->drive, sizeof locator->drive, drive);
    s->error = answer;
  }
  if (failed) return Reply::failed;
  s->error = ZQERR{};
  return Reply::found;
}

// Asks the server at address through the driver spec.
LocateAnswer ask_server(ZQSESS* s, const char* name, int32_t explicit_server, const char* address, const char* spec,
                        ZQBLOC* locator) noexcept {
  ZQNFB* channel = zqnconn(s, address, spec);
  const Reply reply = channel != nullptr ? request_locate(s, channel, name, explicit_server, locator) : Reply::failed;
  if (reply == Reply::cut) {
    clear_locator(locator);
    release(s, channel, 1);
    return LocateAnswer::hard_error;
  }
  const LocateAnswer answer = reply == Reply::found ? LocateAnswer::found : answer_of(s);
  if (answer != LocateAnswer::not_found || explicit_server == kNamedServer) {
    (void)copy_field(locator->server, sizeof locator->server, address);
    (void)copy_field(locator->driver, sizeof locator->driver, spec);
  }
  if (channel != nullptr) release(s, channel, answer == LocateAnswer::found ? -1 : 0);
  return answer;
}

// ---- asking a driver ------------------------------------------------------------

// What the call-back of a driver's listing asks with, and what it heard.
struct Listing {
  ZQSESS* s;
  const char* name;
  int32_t explicit_server;
  const char* spec;
  ZQBLOC* locator;
  LocateAnswer last = LocateAnswer::not_found;  // the last answer other than not found
  ZQERR last_error{};
  bool stopped = false;  // found or a hard error: no server is asked any more
};

// The call-back of a listing of servers: asks each server named. 1 asks
// the driver to stop, once one has the collection or a hard error came.
int32_t ask_listed_server(const char*, const char* server, void* context) noexcept {
  Listing& listing = *static_cast<Listing*>(context);
  if (listing.stopped) return 1;
  if (server == nullptr) return 0;
  ZQSESS* s = listing.s;
  char address[sizeof listing.locator->server];
  LocateAnswer answer = LocateAnswer::hard_error;
  if (!copy_field(address, sizeof address, server)) {
    (void)fail(s, ZQETOOBIG, zq::WHO_ZQFGASK);
  } else {
    (void)copy_field(listing.locator->server, sizeof listing.locator->server, address);
    answer = ask_server(s, listing.name, listing.explicit_server, address, listing.spec, listing.locator);
  }
  if (answer == LocateAnswer::not_found) return 0;
  listing.last = answer;
  listing.last_error = s->error;
  listing.stopped = answer != LocateAnswer::network_failure;
  return listing.stopped ? 1 : 0;
}

// Asks a driver found for spec (bare: without its "!"). *by_server is set
// when the answer came from a server of the driver's listing.
LocateAnswer ask_through(ZQSESS* s, const ZQNDRV& driver, const char* name, int32_t explicit_server, const char* spec,
                         const char* bare, ZQBLOC* locator, bool* by_server) noexcept {
  if (driver.ndrfind != nullptr) {
    if (driver.ndrfind(s, bare, name, locator) == 0) {
      s->error = ZQERR{};
      return LocateAnswer::found;
    }
    // A failure without an error says no more than that it is not there.
    if (s->error.zqerrno == 0 || s->error.zqerrno == ZQENOCOLL) return not_found(s);
    if (!cannot_locate(s)) return answer_of(s);
  }
  if (driver.ndrlist == nullptr) return not_found(s);
  Listing listing{s, name, explicit_server, spec, locator};
  if (driver.ndrlist(s, bare, ask_listed_server, &listing, ZQNDRSERVERS) < 0) {
    if (cannot_locate(s)) return not_found(s);
    // Any other failure of the listing counts as a network failure: its
    // error is kept and the next entry of the list is asked.
    if (s->error.zqerrno == 0) (void)fail(s, ZQENET, zq::WHO_ZQFGASK, ZQEPROTO);
    return LocateAnswer::network_failure;
  }
  if (listing.last == LocateAnswer::not_found) return not_found(s);
  s->error = listing.last_error;
  *by_server = true;
  return listing.last;
}

// Asks the driver of spec itself, for an entry without an address.
LocateAnswer ask_driver(ZQSESS* s, const char* name, int32_t explicit_server, const char* spec,
                        ZQBLOC* locator) noexcept {
  // The entry names no server: an address that an earlier entry's answer
  // left in the locator is not this driver's.
  locator->server[0] = '\0';
  const char* bare = spec[0] == '!' ? spec + 1 : spec;
  ZQNDRV driver;
  const int32_t found = zqnfsrch(s, bare, &driver);
  bool by_server = false;
  LocateAnswer answer = LocateAnswer::hard_error;
  if (found == 1) {
    (void)fail(s, ZQENET, zq::WHO_ZQFGASK, kSubNoDriver);
    answer = LocateAnswer::network_failure;
  } else if (found == 0) {
    answer = ask_through(s, driver, name, explicit_server, spec, bare, locator, &by_server);
  } else {
    answer = answer_of(s);
  }
  // A server of the listing has filled the locator's fields already (or
  // cleared them).
  if (!by_server && (answer != LocateAnswer::not_found || explicit_server == kNamedServer)) {
    (void)copy_field(locator->driver, sizeof locator->driver, spec);
  }
  return answer;
}

// ---- the server list ----------------------------------------------------------------

// The server list into list (kListRoom bytes): ZQNPATH, else message 114
// of "zqmess" without its trailing blanks. false when there is none: no
// such message, a message starting with "#", or a list too long to use
// (error 13).
bool read_server_list(ZQSESS* s, char* list) noexcept {
  const char* value = zqugenv(s, "ZQNPATH");
  char message[kMessageRoom];
  if (value == nullptr) {
    const ZQERR kept = s->error;
    const bool read = zqgmopen(s) == 0 && zqumget(s, s->engine_messages, kServerListMessage, message,
                                                  sizeof message, kMessageTranslation) == 0;
    s->error = kept;
    if (!read) return false;
    std::size_t length = std::strlen(message);
    while (length > 0 && message[length - 1] == ' ') message[--length] = '\0';
    if (message[0] == '#') return false;
    value = message;
  }
  if (!copy_field(list, kListRoom, value)) {
    (void)fail(s, ZQETOOBIG, zq::WHO_ZQFGSH);
    return false;
  }
  return true;
}

// One entry of the server list.
struct Entry {
  char address[sizeof ZQBLOC::server];
  char spec[sizeof ZQBLOC::driver];
};

// Splits the entry text[0, length) at its first "/". false when a part
// does not fit the locator.
bool split_entry(const char* text, std::size_t length, Entry& entry) noexcept {
  const void* slash = std::memchr(text, '/', length);
  const std::size_t address_length = slash != nullptr ? static_cast<const char*>(slash) - text : length;
  const std::size_t spec_length = slash != nullptr ? length - address_length - 1 : 0;
  if (address_length >= sizeof entry.address || spec_length >= sizeof entry.spec) return false;
  std::memcpy(entry.address, text, address_length);
  entry.address[address_length] = '\0';
  std::memcpy(entry.spec, text + address_length + 1, spec_length);
  entry.spec[spec_length] = '\0';
  return true;
}

enum class EntryStep { entry, empty, too_long };

// Takes the entry of the list at `at` into entry and moves past its ";".
EntryStep next_entry(const char*& at, Entry& entry) noexcept {
  const char* end = std::strchr(at, ';');
  const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
  const char* text = at;
  at += length + (end != nullptr ? 1 : 0);
  if (length == 0) return EntryStep::empty;
  return split_entry(text, length, entry) ? EntryStep::entry : EntryStep::too_long;
}

// Asks the servers of the list for name; server is the one the caller
// named, or NULL. The result of zqfgsh.
int32_t search_servers(ZQSESS* s, const char* list, const char* name, const char* server, ZQBLOC* locator) noexcept {
  const int32_t explicit_server = server != nullptr ? kNamedServer : 0;
  char first_driver[sizeof ZQNDRV::name] = "";
  bool network_failure = false;
  ZQERR network_error{};
  bool saved = false;
  ZQBLOC saved_locator;
  bool last_named = false;  // the list's last entry has the named server's address
  bool walking = true;
  for (int walk = 0; walking && walk < 2; ++walk) {
    if (walk == 1 && (server == nullptr || last_named)) break;
    for (const char* at = list; walking && *at != '\0';) {
      Entry entry;
      const EntryStep step = next_entry(at, entry);
      if (step == EntryStep::empty) continue;
      if (step == EntryStep::too_long) return fail(s, ZQETOOBIG, zq::WHO_ZQFGSH);
      if (walk == 0 && server != nullptr) {
        last_named = std::strcmp(entry.address, server) == 0;
        if (!last_named) continue;
      }
      if (entry.spec[0] == '\0') {
        if (first_driver[0] == '\0') {
          ZQNDRV driver;
          const int32_t found = zqn1stnf(s, &driver);
          if (found < 0) return -1;
          if (found != 0) {
            walking = false;  // no network driver at all
            break;
          }
          std::memcpy(first_driver, driver.name, sizeof first_driver);
        }
        std::memcpy(entry.spec, first_driver, sizeof first_driver);
      }
      const char* address = walk == 0 ? entry.address : server;
      switch (zqfgask(s, name, explicit_server, address, entry.spec, locator)) {
        case LocateAnswer::found: return 0;
        case LocateAnswer::hard_error: return -1;
        case LocateAnswer::network_failure:
          network_failure = true;
          network_error = s->error;
          break;
        case LocateAnswer::not_found:
          if (walk == 1 && !saved) {
            saved = true;
            saved_locator = *locator;
          }
          break;
      }
    }
  }
  if (saved) {
    *locator = saved_locator;
  } else if (network_failure) {
    s->error = network_error;
    return -1;
  }
  return fail(s, ZQENOCOLL, zq::WHO_ZQFGSH);
}

}  // namespace

int32_t zqfgsvl(ZQSESS* s, ServerEntryFn each, void* context) noexcept {
  char list[kListRoom];
  if (!read_server_list(s, list)) return s->error.zqerrno == ZQETOOBIG ? -1 : 0;
  for (const char* at = list; *at != '\0';) {
    Entry entry;
    const EntryStep step = next_entry(at, entry);
    if (step == EntryStep::empty) continue;
    if (step == EntryStep::too_long) return fail(s, ZQETOOBIG, zq::WHO_ZQBHEN);
    const int32_t answer = each(s, entry.address, entry.spec, context);
    if (answer != 0) return answer;
  }
  return 0;
}

zq::LocateAnswer zqfgask(ZQSESS* s, const char* name, int32_t explicit_server, const char* server, const char* spec,
                         ZQBLOC* locator) noexcept {
  if (server != nullptr && server[0] != '\0') return ask_server(s, name, explicit_server, server, spec, locator);
  return ask_driver(s, name, explicit_server, spec, locator);
}

extern "C" {

// Looks for a collection's configuration file on this machine (see the top
// of the file). 0 found; 9 not found, the locator holding the path at which
// the collection would be created; -1 with 8 (NULL name or locator), 13 (a
// last component of more than 10 characters before its first ".", or a
// path of more than 260), 15 (the file is there but cannot be read) or 12
// (the path cannot be expanded), who 2060; -200 for a NULL session.
ZQAPI int32_t zqfgsl(ZQSESS* s, const char* name, ZQBLOC* locator) noexcept {
  if (s == nullptr) return kNoSession;
  if (name == nullptr || locator == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFGSL);
  clear_locator(locator);
  s->error = ZQERR{};
  const bool drive = zq::names_drive(name);
  const char* rest = drive ? name + 2 : name;
  const char* last = rest;
  for (const char* at = rest; *at != '\0'; ++at) {
    if (zq::is_name_separator(*at)) last = at + 1;
  }
  if (std::strcspn(last, ".") > kMostNameCharacters) return fail(s, ZQETOOBIG, zq::WHO_ZQFGSL);

  const bool absolute = zq::is_name_separator(rest[0]);
  const bool plain = !drive && last == rest;
  PathBuilder path;
  if (drive && !absolute) {
    char product[zq::kFullNameSize];
    if (!zq::product_directory(s, product, sizeof product)) return fail(s, ZQETOOBIG, zq::WHO_ZQFGSL);
    path.append(product);
  }
  path.append(rest);
  if (std::strchr(last, '.') == nullptr) path.append(kExtension);
  if (!path.fits) return fail(s, ZQETOOBIG, zq::WHO_ZQFGSL);
  (void)zqufnr(s, path.text);

  char found[zq::kFullNameSize];
  if (zqusfsch(s, path.text, plain ? 2 : 16, found) == 0) {
    std::memcpy(path.text, found, std::strlen(found) + 1);
  } else {
    if (s->error.zqerrno == ZQEACCES) return -1;
    if (plain && s->creation_directory != nullptr && s->creation_directory[0] != '\0') {
      PathBuilder created;
      created.append(s->creation_directory);
      created.append("/");
      created.append(path.text);
      if (!created.fits) return fail(s, ZQETOOBIG, zq::WHO_ZQFGSL);
      (void)zqufnr(s, created.text);
      std::memcpy(path.text, created.text, created.length + 1);
    }
    (void)fail(s, ZQENOCOLL, zq::WHO_ZQFGSL);
  }
  if (!absolute) {
    char cache[zq::kFullNameSize] = "";
    char expanded[zq::kFullNameSize];
    const ZQERR answer = s->error;
    if (zqutxf(s, path.text, expanded, cache, 0) == nullptr) return fail(s, ZQESYNTAX, zq::WHO_ZQFGSL);
    s->error = answer;
    std::memcpy(path.text, expanded, std::strlen(expanded) + 1);
  }
  std::memcpy(locator->path, path.text, std::strlen(path.text) + 1);
  fill_directory(locator);
  return s->error.zqerrno;
}

// Resolves a collection name, asking servers when it is not found here
// (see the top of the file). 0 found; 9 not found here (the local lookup's
// locator); -1 with the local lookup's error, 62 ("@" after a separator, or
// a server named with no server list), 13 (a name of 512 characters or
// more, or of more than 10 for a server), 9 when no server has it (after a second walk,
// the locator of the first server that answered there), the network error
// of the last server that failed, or the hard error of a server, who 387
// for its own; -301 (NULL or empty name) and -302 (NULL locator) with 8;
// -200 for a NULL session.
ZQAPI int32_t zqfgsh(ZQSESS* s, const char* name, ZQBLOC* locator) noexcept {
  if (s == nullptr) return kNoSession;
  if (name == nullptr || name[0] == '\0') {
    (void)fail(s, ZQEARG, zq::WHO_ZQFGSH);
    return kNoName;
  }
  if (locator == nullptr) {
    (void)fail(s, ZQEARG, zq::WHO_ZQFGSH);
    return kNoLocator;
  }
  clear_locator(locator);
  char list[kListRoom];
  const bool servers = read_server_list(s, list);

  char bare[kNameRoom];
  if (!copy_field(bare, sizeof bare, name)) return fail(s, ZQETOOBIG, zq::WHO_ZQFGSH);
  int separators = 0;
  bool local_only = false;
  const char* server = nullptr;
  for (std::size_t i = 0; bare[i] != '\0'; ++i) {
    const char c = bare[i];
    if (zq::is_name_separator(c) || (c == ':' && i == 1 && zq::names_drive(bare))) {
      ++separators;
    } else if (c == '@') {
      if (bare[i + 1] == '.') {
        local_only = true;
      } else if (separators == 0 && servers) {
        server = name + i + 1;
      } else {
        return fail(s, ZQENOTSUP, zq::WHO_ZQFGSH);
      }
      bare[i] = '\0';
      break;
    }
  }

  if (server == nullptr) {
    const int32_t local = zqfgsl(s, bare, locator);
    const int32_t error = s->error.zqerrno;
    if (local == 0 || (error != ZQENOCOLL && error != ZQETOOBIG) || local_only || separators > 0 || !servers) {
      return local;
    }
  }
  if (std::strlen(bare) > kMostNameCharacters) return fail(s, ZQETOOBIG, zq::WHO_ZQFGSH);
  return search_servers(s, list, bare, server, locator);
}

}  // extern "C"
