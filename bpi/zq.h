/*
** zq.h: the public interface of the engine library ZQZQ010N.
**
** A host starts a session with zqapiini, passes it to nearly every other call,
** and ends it with zqapitrm. A call that fails returns -1 (or the negative value
** its description gives) and leaves an error number, a sub-code and a who number
** in the session's error block, read with zqegerr, zqegsub and zqegwho. A NULL
** session gives -200 where a call checks for it.
**
** This header is plain C11 and is shared by hosts, by the engine and by the
** plug-ins built against it. Records that cross the boundary (ZQERR, ZQNFB) keep
** their field order; everything else is opaque.
*/
#ifndef ZQ_H
#define ZQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define ZQNOTHROW noexcept
#else
#define ZQNOTHROW
#endif

/* Marks an operation or datum that the engine library exports. */
#if defined(ZQ_BUILDING_ENGINE)
#define ZQAPI __attribute__((visibility("default")))
#else
#define ZQAPI
#endif

/*
** Error numbers, the registry of the whole engine. The texts are numbered
** messages of the message file; the engine itself reports only the numbers.
*/
#define ZQECREATE 1    /* collection creation refused */
#define ZQEFAIL 2      /* a system step failed, or a release step of session end */
#define ZQEEXIST 3     /* file or named object already exists */
#define ZQEOPWR 4      /* file could not be created or opened for writing */
#define ZQEOPRD 5      /* file could not be opened for reading */
#define ZQEREAD 6      /* read failed */
#define ZQEWRITE 7     /* write failed (other than disk full or file too big) */
#define ZQEARG 8       /* bad argument: NULL pointer, zero size, unknown mode, out of range */
#define ZQENOCOLL 9    /* collection not found */
#define ZQENOENT 10    /* file, directory or named object not found */
#define ZQEUNKN 11     /* unknown name or kind */
#define ZQESYNTAX 12   /* malformed text (path or name form, number or range list, keyword) */
#define ZQETOOBIG 13   /* text or value too long for its buffer or limit */
#define ZQENOMEM 14    /* out of memory */
#define ZQEACCES 15    /* access denied, or file locked by another user */
#define ZQEFULL 16     /* table full or limit reached, or already active */
#define ZQECATRD 17    /* catalog file could not be opened for reading, or volume not open */
#define ZQECATWR 18    /* catalog file could not be opened for writing */
#define ZQEDYXRD 19    /* dynamic-index file could not be opened for reading */
#define ZQEDYXWR 20    /* dynamic-index file could not be opened for writing */
#define ZQEEOF 22      /* unexpected end of data */
#define ZQEBUSY 23     /* collection busy (update lock or busy flag already set) */
#define ZQENOLOCK 24   /* asked to clear an update lock or busy flag that is not set */
#define ZQENOTOPN 25   /* stream not open */
#define ZQEFBIG 26     /* write failed: the file would exceed the largest file size */
#define ZQENOIDX 27    /* the collection has nothing to search */
#define ZQEBADCAT 28   /* catalog damaged */
#define ZQEFILTER 29   /* the record asked for does not pass the handle's status filter */
#define ZQESEEK 32     /* seek failed */
#define ZQEDELETED 35  /* a deleted record cannot get a status that does not mark it deleted */
#define ZQERECFULL 36  /* record does not fit the caller's record buffer */
#define ZQECANCEL 37   /* the search was stopped by the caller */
#define ZQEDYXUPD 38   /* a dynamic-index update could not place a key */
#define ZQEPROTO 39    /* unexpected message from a server, garbled packet, missing message */
#define ZQECATMAG 40   /* catalog data file magic wrong */
#define ZQECIXMAG 41   /* catalog index file magic wrong */
#define ZQENOSPC 42    /* disk full */
#define ZQEIO 43       /* input/output failure of a filter or source stream */
#define ZQECATFULL 44  /* record or block number beyond what the catalog format holds */
#define ZQEHITLOST 45  /* the current result of a search handle has no position */
#define ZQEQUERY 46    /* the query could not be compiled */
#define ZQEEXEC 47     /* starting a program failed */
#define ZQEREBUILD 48  /* the dictionary is being rebuilt or its postings are unusable */
#define ZQEUNLINK 50   /* a file could not be deleted */
#define ZQELOCKED 51   /* byte-range lock held by another process */
#define ZQEFORMAT 52   /* bad file header or record format */
#define ZQEDYXKEY 53   /* a dynamic-index key text is empty or unterminated */
#define ZQERESSET 54   /* result set missing or inconsistent */
#define ZQEBITS 55     /* a bit mask holds bits that have no name */
#define ZQECHECK 56    /* the collection check of a build refused a document entry */
#define ZQEQSYNTAX 57  /* the query parser reported a syntax failure of its own */
#define ZQESRCH 58     /* internal search error */
#define ZQEINTERN 60   /* internal inconsistency: a stack-pool frame could not be closed */
#define ZQEGLOCK 61    /* memory for a program's command line could not be locked */
#define ZQENOTSUP 62   /* operation not supported here */
#define ZQENOACT 63    /* nothing active to act on (no search state, thesaurus, store) */
#define ZQENET 65      /* network error; the sub-code tells which */
#define ZQEHANDLE 67   /* bad or stale handle or pointer */
#define ZQECMAPVER 68  /* position-map field of another version */
#define ZQENOTDYX 69   /* not a dynamic-index B-tree file */
#define ZQERSVTAG 70   /* a user field uses a reserved record tag */
#define ZQEFLDVAL 71   /* a record field value does not fit its kind */
#define ZQESTRMOPN 72  /* a record stream of the catalog handle is still open */
#define ZQENOSCORE 73  /* the result entry carries no score */
#define ZQEOLDFMT 74   /* catalog format too old for the operation */
#define ZQENEWFMT 75   /* catalog format newer than known */
#define ZQEBADMF 78    /* not a valid object file */
#define ZQECMPND 79    /* operation not possible on a compound collection */
#define ZQENOFILT 80   /* no filter of that name */
#define ZQENOHITS 81   /* the search finished without any hit */
#define ZQESRCEND 82   /* a search source ended with end status 1 after no hits */
#define ZQEOLDSRV 83   /* the server's protocol version is too old for the request */
#define ZQESTATE 84    /* objects still open, or handle not opened in the needed mode */
#define ZQENOPLG 85    /* a plug-in entry point could not be resolved */
#define ZQENOLIB 86    /* a plug-in library could not be loaded */
#define ZQENOLIST 87   /* the search was started in count-only mode */
#define ZQERECUR 88    /* a saved query includes itself */
#define ZQENODTD 89    /* the catalog has no document type definition */
#define ZQEFDOPN 90    /* session end while raw descriptors from 3 upward are open */
#define ZQEIDXRD 92    /* the search engine could not read the state of an index file */
#define ZQEDYXVER 93   /* a dynamic-index B-tree file of another version */
#define ZQEDYXBUSY 94  /* the dynamic index's update lock cannot be taken at once */
#define ZQEOPTRNG 95   /* the session option is 0 or above 60 at a local DTD write */
#define ZQECONFL 97    /* record write refused: another process holds the catalog lock */
#define ZQEDYXHELD 98  /* immediate indexing found the dynamic index locked elsewhere */
#define ZQENOPEND 99   /* no pending dynamic-index update */
#define ZQEDIR 100     /* no usable directory (a warning of zqapiini) */
#define ZQEQNEST 101   /* a query construct is not allowed where it stands */
#define ZQENOCTX 102   /* no filter context area of that name */
#define ZQEDISPOSE 103 /* disposing of a filter context area failed without an error */
#define ZQEPLGTAB 105  /* syntax error in the plug-in table; sub-code = -line */

/* ------------------------------------------------------------------------ */
/* Session                                                                  */
/* ------------------------------------------------------------------------ */

typedef struct ZQSESS ZQSESS; /* the session; opaque to hosts */

/* The error triple; also the save area of zqegsav and zqessav. */
typedef struct ZQERR {
  int32_t zqerrno;  /* error number, 0 = no error */
  int32_t zqerrsub; /* sub-code, meaning depends on the error number */
  int32_t zqerrwho; /* who number of the operation that set the error */
} ZQERR;

/* Modes of zqapimod. */
#define ZQAPFLAGS 0 /* value: const int32_t *, the option word */
#define ZQAPTRACE 1 /* value: const char * file name, or NULL to close */
#define ZQAPMEM 2   /* value: const int32_t *, immediate-index sort budget */
#define ZQAPOPT 3   /* value: const uint16_t *, the session option */

ZQAPI int32_t zqapiini(int32_t reserved1, int32_t reserved2, const int32_t *params,
                       int32_t count, ZQSESS **out) ZQNOTHROW;
ZQAPI int32_t zqapitrm(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqapimod(ZQSESS *s, int32_t mode, const void *value) ZQNOTHROW;
ZQAPI int32_t zqutstpidx(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqubc(ZQSESS *s) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Error block                                                              */
/* ------------------------------------------------------------------------ */

ZQAPI int32_t zqegerr(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqegsub(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqegwho(ZQSESS *s) ZQNOTHROW;
ZQAPI const char *zqegmsg(ZQSESS *s) ZQNOTHROW;
ZQAPI ZQSESS *zqecall(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqeswho(ZQSESS *s, int32_t who) ZQNOTHROW;
ZQAPI int32_t zqeserr(ZQSESS *s, int32_t error, int32_t who) ZQNOTHROW;
ZQAPI int32_t zqesall(ZQSESS *s, int32_t error, int32_t sub, int32_t who) ZQNOTHROW;
ZQAPI int32_t zqesmsg(ZQSESS *s, const char *text) ZQNOTHROW;
ZQAPI int32_t zqegsav(ZQSESS *s, ZQERR *save) ZQNOTHROW;
ZQAPI int32_t zqessav(ZQSESS *s, const ZQERR *save) ZQNOTHROW;
ZQAPI int32_t zqegerno(void) ZQNOTHROW;
ZQAPI int32_t zqeserno(int32_t value) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Flag byte: getters return 0 or 1, setters and clearers the new byte      */
/* ------------------------------------------------------------------------ */

ZQAPI int32_t zqdbflgg(ZQSESS *s) ZQNOTHROW; /* debug, 0x01 */
ZQAPI int32_t zqdbflgs(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqdbflgc(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqvbflgg(ZQSESS *s) ZQNOTHROW; /* verbose, 0x02 */
ZQAPI int32_t zqvbflgs(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqvbflgc(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqvvflgg(ZQSESS *s) ZQNOTHROW; /* very verbose, 0x04 */
ZQAPI int32_t zqvvflgs(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqmtflgs(ZQSESS *s) ZQNOTHROW; /* mt, 0x08 */
ZQAPI int32_t zqstflgg(ZQSESS *s) ZQNOTHROW; /* st, 0x10 */
ZQAPI int32_t zqstflgs(ZQSESS *s) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Stack pool, session memory and handle table                              */
/* ------------------------------------------------------------------------ */

typedef struct ZQPM ZQPM; /* a stack pool of numbered frames; opaque */

ZQAPI ZQPM *zqpminit(ZQSESS *s, uint32_t configured_size, uint32_t minimum_size,
                     uint32_t step, int32_t unused) ZQNOTHROW;
ZQAPI int32_t zqpmterm(ZQPM *pool) ZQNOTHROW;
ZQAPI int32_t zqpmastk(ZQPM *pool, uint32_t size, uint16_t *id) ZQNOTHROW;
ZQAPI int32_t zqpmsstk(ZQPM *pool, uint32_t *free_with_unobtained) ZQNOTHROW;
ZQAPI uint32_t zqpmxstk(ZQPM *pool) ZQNOTHROW;
ZQAPI uint32_t zqpmhstk(ZQPM *pool) ZQNOTHROW;
ZQAPI int32_t zqpmnstk(ZQPM *pool) ZQNOTHROW;
ZQAPI int32_t zqpmrstk(ZQPM *pool, uint32_t size, void **frame) ZQNOTHROW;
ZQAPI int32_t zqpmcstk(ZQPM *pool) ZQNOTHROW;
ZQAPI void *zqpnpstk(ZQPM *pool, uint32_t id, uint32_t *size) ZQNOTHROW;
ZQAPI int32_t zqpntstk(ZQPM *pool, void *frame) ZQNOTHROW;
ZQAPI int32_t zqpnfstk(ZQPM *pool, uint32_t id) ZQNOTHROW;
ZQAPI ZQPM *zqpigph(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqapsize(ZQSESS *s, uint32_t *configured_size, uint32_t *free_bytes) ZQNOTHROW;

ZQAPI int32_t zqppallp(ZQSESS *s, int32_t kind, uint32_t size, int32_t unused,
                       uint16_t owner, void **object) ZQNOTHROW;
ZQAPI int32_t zqpphtop(ZQSESS *s, uint32_t handle, void **object) ZQNOTHROW;
ZQAPI int32_t zqppptoh(ZQSESS *s, void *object, uint16_t *handle) ZQNOTHROW;
ZQAPI int32_t zqppfrep(ZQSESS *s, void *object, int32_t flags) ZQNOTHROW;
ZQAPI int32_t zqppseqp(ZQSESS *s, int32_t n, uint16_t owner, void **object) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Raw file descriptors and byte-range locks                                */
/* ------------------------------------------------------------------------ */

/* Open flags of zqrfopen (ZQRFOPN). */
#define ZQRFWRITE 0x2      /* with ZQRFREAD: read and write; alone: write only */
#define ZQRFREAD 0x4       /* read only, unless ZQRFWRITE is set too */
#define ZQRFOPENCR 0x20    /* open the file, creating it when missing */
#define ZQRFSHARED 0x400   /* other openers may write too */
#define ZQRFNEW 0x800      /* create a new file; fail when it exists */
#define ZQRFAPPEND 0x2000  /* start at the end of the file */
#define ZQRFTRUNC 0x4000   /* create the file, or truncate an existing one */

/* Operation bits of zqrfio and zqrflock (ZQRFIOP). */
#define ZQRFUNLOCK 0x1     /* unlock after the transfer */
#define ZQRFPUT 0x2        /* write */
#define ZQRFGET 0x4        /* read (wins over ZQRFPUT) */
#define ZQRFLOCKW 0x8      /* lock first, waiting until it is granted */
#define ZQRFLOCKNW 0x10    /* lock first, failing at once when it is held */
#define ZQRFSHLOCK 0x20    /* the lock is shared */
#define ZQRFWHOLE 0x40     /* the lock covers the whole file, not one byte */

ZQAPI int32_t zqrfopen(ZQSESS *s, const char *path, int32_t flags, int32_t reserved) ZQNOTHROW;
ZQAPI int32_t zqrfcls(ZQSESS *s, int32_t fd) ZQNOTHROW;
ZQAPI int32_t zqrfio(ZQSESS *s, int32_t fd, int32_t offset, int32_t op, void *buffer,
                     int32_t length) ZQNOTHROW;
ZQAPI int32_t zqrflock(ZQSESS *s, int32_t fd, int32_t op, int32_t length) ZQNOTHROW;
ZQAPI int32_t zqrftell(ZQSESS *s, int32_t fd) ZQNOTHROW;
ZQAPI int32_t zqrfsize(ZQSESS *s, int32_t fd) ZQNOTHROW;
ZQAPI int32_t zqrftofd(ZQSESS *s, int32_t fd) ZQNOTHROW;
ZQAPI int32_t zqrfinit(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqrfterm(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqrfgrow(ZQSESS *s) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Environment, search list, numbers, messages, plug-ins                    */
/* ------------------------------------------------------------------------ */

ZQAPI const char *zqugenv(ZQSESS *s, const char *name) ZQNOTHROW;
ZQAPI int32_t zqusdlst(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqustdir(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqusscnl(const char *text, const char *separators, int32_t *value) ZQNOTHROW;
ZQAPI int32_t zqusscrc(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqgmclos(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqffterm(ZQSESS *s) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Filter context areas, search state, search store                         */
/* ------------------------------------------------------------------------ */

ZQAPI int32_t zqfcadsp(ZQSESS *s, const char *name) ZQNOTHROW;
ZQAPI int32_t zqsiterm(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqsmclse(ZQSESS *s) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Client/server transport                                                  */
/* ------------------------------------------------------------------------ */

/*
** The channel block of a network connection. The engine allocates it at a
** driver's request (zqngnfb) and the driver's close slot frees it (zqnfnfb);
** engine and drivers are built apart, so the field order is fixed.
*/
typedef struct ZQNFB ZQNFB;
typedef int32_t (*ZQNFBCLOSE)(ZQNFB *channel);
typedef int32_t (*ZQNFBREAD)(ZQNFB *channel, void *buffer, int32_t length);
typedef int32_t (*ZQNFBWRITE)(ZQNFB *channel, const void *data, int32_t length);

/* Bits of ZQNFB.flags. */
#define ZQNFNOCACHE 0x1 /* the connection is closed when its last user releases it */
#define ZQNFOWNBUF 0x2  /* owned_buffer belongs to the channel and is freed with it */

struct ZQNFB {
  ZQNFBCLOSE chclose;       /* closes the connection and frees the block */
  ZQNFBREAD chread;         /* reads up to length bytes (1 or more); length 0 polls */
  ZQNFBWRITE chwrite;       /* writes all length bytes */
  int32_t packet_size;      /* largest packet; the login replaces the driver's value */
  uint32_t flags;           /* ZQNFNOCACHE, ZQNFOWNBUF */
  void *owned_buffer;       /* packet buffer owned by the channel, or NULL */
  void *buffer;             /* buffer of the current marshalling call, or NULL */
  int32_t count;            /* pending bytes out, or next unread byte of a packet in */
  int32_t end;              /* last byte of the loaded packet; -1 when none */
  ZQNFB *lower;             /* the channel this one is stacked on, or NULL */
  uint16_t peer_version;    /* the server's protocol version, set at login */
  ZQSESS *session;          /* where the driver reports its errors */
  unsigned char private_bytes[]; /* the driver's own state */
};

ZQAPI int32_t zqnctini(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqnctrm(ZQSESS *s) ZQNOTHROW;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZQ_H */
