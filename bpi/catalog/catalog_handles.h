// catalog_handles.h: catalog handles, cursors over the catalog of an open
// collection handle (catalog_handles.cc).
#ifndef ZQ_CATALOG_CATALOG_HANDLES_H
#define ZQ_CATALOG_CATALOG_HANDLES_H

#include <cstdint>
#include <optional>

#include "bpi/net/requests.h"
#include "bpi/zq.h"

// Open flags of a catalog handle.
#define ZQCHFRECORD 0x02   /* used by the record layer; not with 0x04 */
#define ZQCHFREAD 0x04     /* read-only use */
#define ZQCHFDOUBLE 0x08   /* double field table */
#define ZQCHFDROP 0x10     /* dropped by zqchro */
#define ZQCHFCALLER 0x40   /* the caller installs the field table and value areas */
#define ZQCHFENTRIES 0x80  /* document entries only */
#define ZQCHFSECOND 0x100  /* second value area */
#define ZQCHFINPLACE 0x200 /* rewrite in place, no fresh blocks */

typedef struct ZQCH {
  ZQSESS *session;
  uint32_t required;           /* status bits a passing record has */
  uint32_t excluded;           /* status bits it lacks */
  int32_t position;            /* current record, composite for a compound collection */
  int32_t remote_id;           /* the server's catalog handle */
  ZQNFB *connection;
  ZQCFLD *fields;              /* field-table area */
  char *values;                /* value area */
  char *second_values;         /* second value area */
  char *buffer;                /* own buffer: document entries first */
  uint32_t buffer_size;
  ZQSTREAM *read_stream;       /* active record streams, or none */
  ZQSTREAM *write_stream;
  uint32_t parked_read;        /* stream handles of idle ones (zqfhun), or 0 */
  uint32_t parked_write;
  uint16_t flags;              /* ZQCHF* */
  uint16_t collection;
  struct {
    uint16_t kind;
    int32_t record;
  } pending;                   /* dynamic-index update waiting */
  uint32_t caller_size;        /* caller block needed with 0x40 */
  int32_t dates;               /* field-31 state of a handed-out read stream's user fields */
} ZQCH;

// The exported operations (zqchop to zqchun) are declared in bpi/zq.h.

// Internal, shared with the record layer.
int32_t zqchpin(int32_t who, ZQCH *handle, ZQCH **out, ZQBH **block, ZQCVOL **volume) noexcept;
int32_t zqchunpn(int32_t who, ZQCH *handle, ZQBH *block) noexcept;
// Turns the parked record streams (which: 1 read, 2 write, 3 both) into
// active ones, and parks the active ones that are closed; -1 with 67 (who)
// when a stream cannot be looked up or parked.
int32_t zqchsac(ZQSESS *s, int32_t who, ZQCH *handle, int32_t which) noexcept;
int32_t zqchspk(ZQSESS *s, int32_t who, ZQCH *handle, int32_t which) noexcept;
int32_t zqchvol(ZQSESS *s, int32_t who, ZQCH *handle, ZQBH *block, int32_t member) noexcept;
int32_t zqcrstep(ZQSESS *s, ZQCH *handle, ZQBH *block, ZQCPOS *position, int32_t how) noexcept;
int32_t zqcvopnm(ZQSESS *s, ZQBH *block, int32_t member) noexcept;
uint32_t zqchbsz(const ZQBH *block, int32_t flags) noexcept;
int32_t zqcharea(ZQSESS *s, ZQCH *handle, const ZQBH *block, int32_t flags) noexcept;

namespace zq {
// Pins the block behind a collection handle; a refused pin is its error with
// who (collection_handles.cc).
ZQBH *pin_collection(ZQSESS *s, uint16_t handle, int32_t who) noexcept;
// The member block of a compound collection whose member number is member,
// pinned, or none (catalog_handles.cc).
ZQBH *pin_member(ZQSESS *s, const ZQBH *top, int32_t member) noexcept;
// Unpins a block after an operation's result: a failing unpin turns a
// success into its error (who); a failure keeps its own error
// (catalog_handles.cc).
int32_t unpin_collection(ZQSESS *s, ZQBH *block, int32_t result, int32_t who) noexcept;
// The whole flag word of a local collection's catalog, of which code 32 of
// zqbhgi shows a host only some bits: 0 or -1 with the error (who for a
// refused pin) (collection_handles.cc).
int32_t catalog_flags(ZQSESS *s, uint16_t handle, uint16_t *flags, int32_t who) noexcept;
// Closes the catalog volume of a collection. A close that fails with a file
// still open (a record stream open on it, an index page that could not be
// written out) leaves the volume marked open, so that it is closed later and
// never opened again over its open files. 0 or -1 (catalog_handles.cc).
int32_t close_catalog_volume(ZQBH *block) noexcept;
// The width of the member number in the composite record ids of a compound
// collection of count members: the smallest of at least 2 whose mask exceeds
// count; 0 for no members (collection_handles.cc).
uint16_t member_bits(uint16_t count) noexcept;

// The requests of a catalog handle on a collection held by a server, shared
// with the record layer. The connection of the handle while its collection
// still holds it, else 67 (who) and none.
ZQNFB *channel_of(ZQSESS *s, const ZQCH *handle, const ZQBH *block, int32_t who) noexcept;
// The form of a catalog request at the connection's version; none is 83.
std::optional<RequestForm> form_of(ZQSESS *s, ZQNFB *channel, uint16_t opcode, int32_t who) noexcept;
// After a failed request: a channel the transport gave up is closed, not
// cached, and the collection no longer holds it. -1.
int32_t failed_request(ZQSESS *s, ZQBH *block, ZQNFB *channel) noexcept;
// The status word of a reply: 0, or -1 after a failure, whose error record
// becomes the session's error.
int32_t read_status(ZQSESS *s, ZQNFB *channel, const char *format) noexcept;
}  // namespace zq

#endif  // ZQ_CATALOG_CATALOG_HANDLES_H
