// file_names.cc: the engine's path model applied to a name (zqufnr), and the
// split of a collection locator text into its fields (zqusfig).
//
// The path model, for the whole engine: "/" is the separator and the root;
// "\" is accepted as a separator too and becomes "/" here, the first step of
// every operation that takes a file name. A name is absolute (leading "/") or
// relative; there are no drive letters, so "X:a" is an ordinary relative
// name, and no case folding: two names that differ in case are two files.
//
// Locator text: up to five fields separated by "#", in the field order of
// ZQBLOC:
//
//   FIELD      ROOM (characters before the NUL)
//   path       260   configuration file path
//   directory  260   its directory
//   drive        3   drive; empty on this system, kept for old locators
//   server      79   server address
//   driver      63   network driver and its options
//
// e.g. "/data/law.cfg#/data###tcp" (no server, driver "tcp").
#include <cstdint>
#include <cstring>

#include "bpi/zq.h"

namespace {

struct LocatorField {
  char* text;
  int32_t room;  // bytes of the field, its NUL included
};

// Copies the field that starts at text, up to "#" or the end, into field.
// Returns its length, or -1 when it would not fit with its NUL.
int32_t copy_field(const char* text, LocatorField field) {
  int32_t length = 0;
  while (text[length] != '\0' && text[length] != '#') ++length;
  if (length >= field.room) return -1;
  std::memcpy(field.text, text, static_cast<std::size_t>(length));
  field.text[length] = '\0';
  return length;
}

}  // namespace

extern "C" {

// Normalises a file name in place: every "\" becomes "/"; nothing else
// changes. 0, also for a NULL name; the session is not used.
ZQAPI int32_t zqufnr(ZQSESS* /*s*/, char* name) noexcept {
  if (name == nullptr) return 0;
  for (char* at = name; *at != '\0'; ++at) {
    if (*at == '\\') *at = '/';
  }
  return 0;
}

// Splits text at "#" into the five fields of the locator, in order; fields
// the text does not reach are empty. Returns the characters consumed: the
// text up to the end of the fifth field, or all of it when it has fewer; a
// "#" after the fifth field and what follows it are not read. When a field
// is too long for its room (see the table above) the result is -1 and every
// field of the locator is empty: there is no session to report ZQETOOBIG in,
// and a cut path would name another file. A NULL text gives 0 and empty
// fields; a NULL locator gives -1.
ZQAPI int32_t zqusfig(const char* text, ZQBLOC* locator) noexcept {
  if (locator == nullptr) return -1;
  const LocatorField fields[] = {
      {locator->path, sizeof locator->path},       {locator->directory, sizeof locator->directory},
      {locator->drive, sizeof locator->drive},     {locator->server, sizeof locator->server},
      {locator->driver, sizeof locator->driver},
  };
  for (const LocatorField& field : fields) field.text[0] = '\0';
  if (text == nullptr) return 0;

  int32_t at = 0;
  bool first = true;
  for (const LocatorField& field : fields) {
    if (!first) {
      if (text[at] != '#') break;
      ++at;
    }
    first = false;
    const int32_t length = copy_field(text + at, field);
    if (length < 0) {
      for (const LocatorField& f : fields) f.text[0] = '\0';
      return -1;
    }
    at += length;
  }
  return at;
}

}  // extern "C"
