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
#include <stdio.h>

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
typedef struct ZQNFB ZQNFB;   /* the channel block of a network connection (below) */
typedef struct ZQUFATTR ZQUFATTR; /* a file's attribute record (below) */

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
/* Tree manager: ordered trees of small nodes in a stack pool                */
/* ------------------------------------------------------------------------ */

/*
** Every node and every tree head is a frame of the pool, named by its frame
** id (only the low 16 bits of a head argument count). A node holds three
** payload words of the caller's; the first, when not 0, names a frame of the
** pool that the node owns and that is freed with it. A tree has a current
** node, on which the operations act; nothing stays pinned after a call.
** Results: 0, or an error number with the error block set (pool failures keep
** the pool's own error); -200 for a NULL pool. The block is cleared on entry,
** which tells the id zqtmsnod gives for direction -1 from an error number.
**
** zqtmanod modes: 0 after the current node, 1 before it, 3 below it (its
** children become the new node's); an empty tree takes only mode 3. The new
** node becomes current. zqtmrnod mode 5: the current node moves to the end of
** its sibling list with the new payload and without children (they are freed).
** zqtmsnod directions: 0 next sibling, 1 previous sibling, 2 parent, 3 first
** child, 4 first and 5 last of the current list; -1 gives the current node's
** id. A mode or direction that does not apply is error 8 and changes nothing.
*/
ZQAPI int32_t zqtminit(int32_t value) ZQNOTHROW; /* gives value */
ZQAPI int32_t zqtmterm(void) ZQNOTHROW;          /* gives 0 */
/* 0 and the new head's id; -2 no frame, -3 the frame cannot be pinned; -1
   with error 8 for a NULL head. */
ZQAPI int32_t zqtmathd(ZQPM *pool, uint16_t *head) ZQNOTHROW;
/* zqtmanod and zqtmrnod: -2 when the head cannot be pinned. */
ZQAPI int32_t zqtmanod(ZQPM *pool, uint32_t head, int32_t mode, const uint16_t payload[3]) ZQNOTHROW;
ZQAPI int32_t zqtmrnod(ZQPM *pool, uint32_t head, int32_t mode, const uint16_t payload[3]) ZQNOTHROW;
ZQAPI int32_t zqtmsnod(ZQPM *pool, uint32_t head, int32_t direction) ZQNOTHROW;
ZQAPI int32_t zqtmgnod(ZQPM *pool, uint32_t head, uint16_t payload[3]) ZQNOTHROW;
ZQAPI int32_t zqtmpnod(ZQPM *pool, uint32_t head, const uint16_t payload[3]) ZQNOTHROW;
/* Frees the current node with its subtree; the next sibling becomes current,
   else the previous sibling or the parent, else none. */
ZQAPI int32_t zqtmfnod(ZQPM *pool, uint32_t head) ZQNOTHROW;
/* Frees every node of the tree, then the head. */
ZQAPI int32_t zqtmfthd(ZQPM *pool, uint32_t head) ZQNOTHROW;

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

ZQAPI int32_t zqupenv(ZQSESS *s, const char *assignment) ZQNOTHROW;
ZQAPI const char *zqugenv(ZQSESS *s, const char *name) ZQNOTHROW;
ZQAPI int32_t zqusdlst(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqustdir(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqusfsch(ZQSESS *s, const char *name, int32_t mode, char *full_name) ZQNOTHROW;
ZQAPI int32_t zquttd(ZQSESS *s, char *directory) ZQNOTHROW;
ZQAPI int32_t zqusftmp(ZQSESS *s, char *directory) ZQNOTHROW;
ZQAPI int32_t zquhtfnm(ZQSESS *s, const char *directory, char *file_name) ZQNOTHROW;
ZQAPI int32_t zqugwd(char *buffer, int32_t size) ZQNOTHROW;
ZQAPI int32_t zqusscnl(const char *text, const char *separators, int32_t *value) ZQNOTHROW;
ZQAPI int32_t zqusscro(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqusscrc(ZQSESS *s) ZQNOTHROW;


/* ------------------------------------------------------------------------ */
/* Buffered streams                                                         */
/* ------------------------------------------------------------------------ */

/*
** One buffered stream layer, the engine's own file object. Layers chain
** toward their source through next; the outermost layer is read and written
** byte by byte (ZQFGETC, ZQFPUTC), and the slots run only when its buffer is
** empty or full. Filter plug-ins set the slots and read the fields of the
** layers the framework hands them, so the field order is fixed.
*/
typedef struct ZQSTREAM ZQSTREAM;

/* One word of a chain position; a position is zqftsize() words. */
typedef uint32_t ZQSPOS;

typedef int32_t (*ZQSCLOSE)(ZQSTREAM *layer);
typedef int32_t (*ZQSFILL)(ZQSTREAM *layer);             /* next byte 0..255, or -1 */
typedef int32_t (*ZQSFLUSH)(int32_t c, ZQSTREAM *layer); /* c, or -1; c = -1 only writes out */
typedef int32_t (*ZQSTELL)(ZQSTREAM *layer, ZQSPOS *words);
typedef int32_t (*ZQSSEEK)(ZQSTREAM *layer, const ZQSPOS *words);
typedef int32_t (*ZQSATTR)(ZQSTREAM *layer, const char *file_name, const char *element,
                           int32_t query_flags, ZQUFATTR *attributes);

struct ZQSTREAM {
  ZQSESS *session;      /* the owning session; a layer without one is refused with -200 */
  int32_t remote_id;    /* stream id on a server (remote streams), else 0 */
  ZQNFB *connection;    /* connection of a remote stream, else NULL */
  unsigned char *cur;   /* next byte to read, or next free byte to write */
  unsigned char *base;  /* start of the buffer; NULL when the buffer size is 0 */
  void *priv;           /* the layer's private area, or NULL */
  ZQSPOS *words;        /* the layer's own position words, or NULL */
  ZQSPOS *saved;        /* saved words: own words at the buffer's start, then the lower chain's */
  void *extra;          /* an extra area, or NULL */
  ZQSTREAM *next;       /* the next layer toward the source; NULL for the innermost */
  ZQSCLOSE close;
  ZQSFILL fill;
  ZQSFLUSH flush;
  ZQSTELL tell;
  ZQSSEEK seek;
  ZQSATTR attr;         /* NULL when the layer has none */
  int32_t nwords;       /* number of own position words */
  int32_t allocsize;    /* bytes of the block allocated for the layer or chain; 0 = caller's memory */
  int16_t len;          /* reading: bytes left after cur; writing: free bytes left */
  int16_t bufsize;      /* buffer size in bytes */
  int16_t fd;           /* raw descriptor of a source layer, record slot of an object stream, else -1 */
  uint16_t flags;       /* ZQSF... */
  uint16_t state;       /* ZQSKFILE while a source layer is live; record size of an object stream */
  uint16_t owner;       /* collection handle the chain holds, or 0 */
  int32_t mode[2];      /* the chain's open-mode words */
};

/* Bits of ZQSTREAM.flags. */
#define ZQSFOPEN 0x0001 /* layer open */
#define ZQSFPBK 0x0002  /* the buffer no longer mirrors the source (push-back, pending skip) */
#define ZQSFMEMB 0x0008 /* source layer confined to one archive member */
#define ZQSFEOF 0x0010  /* end of input reached */
#define ZQSFERR 0x0020  /* input/output error; the position is lost */
#define ZQSFWPOS 0x0040 /* source layer whose file position stands at its write position */
#define ZQSFDIRT 0x0080 /* the buffer holds bytes not yet written */
#define ZQSFNOFR 0x0100 /* caller's memory: zqfclose runs this layer's close only, frees nothing */
#define ZQSFCHD 0x0200  /* the source layer's descriptor belongs to the descriptor cache */
#define ZQSFREM 0x0400  /* remote stream layer */
#define ZQSFLAST 0x0800 /* remote read stream: the block just read is the server's last */
#define ZQSFDCLS 0x1000 /* delegated close: the close slot closes the chain itself */

#define ZQSKFILE 70 /* ZQSTREAM.state of a live source layer */

/* Byte access on the outermost layer: a get returns 0..255 or -1, a put c or -1. */
#define ZQFGETC(s) (--(s)->len < 0 ? (s)->fill(s) : (int32_t)*(s)->cur++)
#define ZQFPUTC(c, s)                                                                  \
  ((s)->cur < (s)->base + (s)->bufsize                                                 \
       ? ((s)->flags |= ZQSFDIRT, (s)->len--, *(s)->cur++ = (unsigned char)(c), (int32_t)(unsigned char)(c)) \
       : (s)->flush((int32_t)(unsigned char)(c), (s)))

ZQAPI int32_t zqfgetc(ZQSTREAM *s) ZQNOTHROW;
ZQAPI int32_t zqfputc(int32_t c, ZQSTREAM *s) ZQNOTHROW;
ZQAPI int32_t zqfunget(int32_t c, ZQSTREAM *s) ZQNOTHROW;

ZQAPI int32_t zqfbin(ZQSESS *s, int32_t buffer_size, int32_t position_words, int32_t private_size,
                     int32_t saved_words, int32_t extra_size, void *memory) ZQNOTHROW;
ZQAPI int32_t zqfbal(ZQSESS *s, int32_t buffer_size, int32_t position_words, int32_t private_size,
                     int32_t saved_words, ZQSTREAM **stream) ZQNOTHROW;
ZQAPI void zqfbfr(ZQSTREAM *stream) ZQNOTHROW;
ZQAPI int32_t zqfpbuf(ZQSTREAM *stream) ZQNOTHROW;
ZQAPI int32_t zqfread(void *buffer, int32_t size, int32_t count, ZQSTREAM *stream) ZQNOTHROW;
ZQAPI int32_t zqfwrite(const void *buffer, int32_t size, int32_t count, ZQSTREAM *stream) ZQNOTHROW;
ZQAPI int32_t zqfputs(const char *text, ZQSTREAM *stream) ZQNOTHROW;
ZQAPI void *zqucmem(void *destination, const void *source, int32_t count) ZQNOTHROW;
ZQAPI int32_t zqftsize(ZQSTREAM *stream) ZQNOTHROW;
ZQAPI int32_t zqftell(ZQSTREAM *stream, ZQSPOS *position) ZQNOTHROW;
ZQAPI int32_t zqfseek(ZQSTREAM *stream, const ZQSPOS *position) ZQNOTHROW;
ZQAPI ZQSPOS *zqfbinit(ZQSTREAM *stream) ZQNOTHROW;
ZQAPI int32_t zqfbchk(ZQSTREAM *stream) ZQNOTHROW;
ZQAPI ZQSPOS *zqfbpini(ZQSTREAM *stream) ZQNOTHROW;
/* A flush slot advances the position words past the bytes it wrote out before
** it calls zqfpbchk, which notes them as the start of the buffer. */
ZQAPI void zqfpbchk(int32_t c, ZQSTREAM *stream, int32_t written) ZQNOTHROW;
ZQAPI int32_t zqfclose(ZQSTREAM *stream) ZQNOTHROW;
/* Stream handles: zqfhun parks a stream of the session and gives its handle
** (the same one each time); zqfhlk looks it up as often as needed. zqfclose
** of the stream releases the handle; the session's stop closes every stream
** still parked. */
ZQAPI int32_t zqfhlk(ZQSESS *s, uint32_t handle, ZQSTREAM **stream) ZQNOTHROW;
ZQAPI int32_t zqfhun(ZQSESS *s, ZQSTREAM *stream, uint32_t *handle) ZQNOTHROW;
ZQAPI int32_t zqfmemo(ZQSESS *s, const void *bytes, int32_t length, ZQSTREAM **stream) ZQNOTHROW;
ZQAPI int32_t zqfstro(ZQSESS *s, const char *text, ZQSTREAM **stream) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Private formatted printing and diagnostics                               */
/* ------------------------------------------------------------------------ */

/*
** The engine's own formatter. Numeric arguments are passed by reference: each
** argument word is a pointer to the value, the text itself for %s and %S, and
** the value itself (a 32-bit int) for %w and %P. zqvsprnt takes the words as
** an array; the variadic front ends (zqusprnt, zqfprntf, zqdbg) read an int
** for %w and %P and a pointer for every other conversion, and take at most
** ZQPRNMAXW words: the text ends before a conversion that would need another.
*/
#define ZQPRNMAXW 128 /* argument words a variadic printer takes */
ZQAPI int32_t zqvsprnt(ZQSESS *s, char *buffer, int32_t size, int32_t unused, const char *format,
                       const void *const *args) ZQNOTHROW;
ZQAPI int32_t zqusprnt(ZQSESS *s, char *buffer, int32_t size, const char *format, ...) ZQNOTHROW;
ZQAPI int32_t zqfprntf(ZQSESS *s, ZQSTREAM *stream, const char *format, ...) ZQNOTHROW;
ZQAPI int32_t zqfmtl(int32_t value, int32_t flags, int32_t width, char *buffer) ZQNOTHROW;
ZQAPI int32_t zqffmtl(int32_t value, int32_t flags, int32_t width, char *buffer) ZQNOTHROW;

/* Flags of zqfmtl. */
#define ZQFMTNUL 0x01   /* write a terminating NUL */
#define ZQFMTRIGHT 0x02 /* pad on the right with blanks */
#define ZQFMTLEFT 0x04  /* pad on the left */
#define ZQFMTZERO 0x08  /* pad on the left with zeros */
#define ZQFMTWIDE 0x10  /* never cut digits to the width; without it a cut
                           negative keeps its sign, except at width 1, where
                           only the last digit is written */

ZQAPI int32_t zqdbg(ZQSESS *s, const char *format, ...) ZQNOTHROW;
ZQAPI void zqpanic(ZQSESS *s, FILE *file, const char *subject, const char *operation) ZQNOTHROW;
ZQAPI int32_t zqbufdmp(ZQSESS *s, FILE *file, const void *data, int32_t length) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Character classes, integer codes, dates, times, alarms, texts            */
/* ------------------------------------------------------------------------ */

/* Class bits of zqnccls; entry 0 is the class of -1, entry c + 1 that of byte c. */
#define ZQCCUPPER 0x01
#define ZQCCLOWER 0x02
#define ZQCCDIGIT 0x04
#define ZQCCSPACE 0x08
#define ZQCCCNTRL 0x10
#define ZQCCHEX 0x20
#define ZQCCPUNCT 0x40
#define ZQCCBLANK 0x80
ZQAPI extern const unsigned char zqnccls[257];

/* The collection locator: where a collection's configuration file is, and the
   server and network driver that hold it (local when both are empty). */
typedef struct ZQBLOC {
  char path[261];      /* configuration file path */
  char directory[261]; /* its directory */
  char drive[4];       /* drive; always empty on this system */
  char server[80];     /* server address */
  char driver[64];     /* network driver and its options */
} ZQBLOC;

/* An entry of a keyword table for bit masks; a NULL name ends the table. */
typedef struct ZQKWTAB {
  int32_t bits;
  const char *name;
} ZQKWTAB;

ZQAPI int32_t zquhso(unsigned char *buffer, int32_t value) ZQNOTHROW;
ZQAPI int32_t zquhsi(const unsigned char *buffer, int32_t *value) ZQNOTHROW;
ZQAPI int32_t zqihlout(ZQSTREAM *stream, int32_t value) ZQNOTHROW;
ZQAPI int32_t zqihlin(ZQSTREAM *stream) ZQNOTHROW;
ZQAPI int32_t zquztc(int32_t number, unsigned char *out) ZQNOTHROW;
ZQAPI int32_t zquctz(const unsigned char *code) ZQNOTHROW;
ZQAPI int32_t zquci(const unsigned char *bytes, int32_t count) ZQNOTHROW;
ZQAPI int32_t zqucl(const unsigned char *bytes, int32_t count) ZQNOTHROW;
ZQAPI int32_t zquic(int32_t value, unsigned char *buffer, int32_t count) ZQNOTHROW;
ZQAPI int32_t zqulc(int32_t value, unsigned char *buffer, int32_t count) ZQNOTHROW;
ZQAPI int32_t zqutime(void) ZQNOTHROW;
ZQAPI int32_t zqusalrm(ZQSESS *s, int32_t milliseconds) ZQNOTHROW;
ZQAPI int32_t zqutalrm(ZQSESS *s, int32_t deadline) ZQNOTHROW;
ZQAPI int32_t zqucalrm(ZQSESS *s, int32_t deadline) ZQNOTHROW;
ZQAPI int32_t zqdhston(ZQSESS *s, const char *text, int32_t flags) ZQNOTHROW;
ZQAPI int32_t zqdhntos(ZQSESS *s, int32_t value, int32_t flags, char *buffer) ZQNOTHROW;
ZQAPI int32_t zqdhnjss(ZQSESS *s, int32_t value, int32_t kind, char *buffer, int32_t width) ZQNOTHROW;
ZQAPI int32_t zqudnix(int32_t value, int32_t kind) ZQNOTHROW;
ZQAPI void zqdhdflt(ZQSESS *s, const char *text) ZQNOTHROW;
ZQAPI int32_t zqumcmp(const void *a, const void *b, int32_t length) ZQNOTHROW;
ZQAPI int32_t zquscmp(const char *a, const char *b) ZQNOTHROW;
ZQAPI int32_t zquncmp(const char *a, const char *b, int32_t n) ZQNOTHROW;
ZQAPI int32_t zqusstr(const char *text, const char *substring) ZQNOTHROW;
ZQAPI int32_t zqufscnl(const char *text, const char *separators, int32_t *value) ZQNOTHROW;
ZQAPI int32_t zquhstob(ZQSESS *s, const char *text, const ZQKWTAB *table, int32_t *mask) ZQNOTHROW;
ZQAPI int32_t zqubtos(ZQSESS *s, int32_t mask, const ZQKWTAB *table, char *buffer) ZQNOTHROW;
ZQAPI int32_t zqusfig(const char *text, ZQBLOC *locator) ZQNOTHROW;
ZQAPI int32_t zqufnr(ZQSESS *s, char *name) ZQNOTHROW;
ZQAPI char *zqucstr(char *destination, const char *source) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Collections: configuration files                                         */
/* ------------------------------------------------------------------------ */

/*
** A collection's configuration block: the key/value pairs of its ".CFG"
** file as NUL-terminated strings, each key followed by its value, ended by an
** empty key. Values given with "=" in the file are full paths, those given
** with ":" are as written; a last entry "PTH" holds the document directory,
** ending in "/". A block that could not be read holds two NULs.
*/
#define ZQCFGSIZE 1536
typedef struct ZQCFG {
  char bytes[ZQCFGSIZE];
} ZQCFG;

ZQAPI int32_t zqfgrd(ZQSESS *s, const ZQBLOC *locator, ZQCFG *block) ZQNOTHROW;
ZQAPI const char *zqfgrk(ZQSESS *s, const char *key, const ZQCFG *block) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Collections: locating a collection                                       */
/* ------------------------------------------------------------------------ */

/*
** A collection is named by a short name (at most 10 characters before its
** first "."), a path, "NAME@SERVER" for a collection a server holds, or
** "NAME@." for one of this machine only. zqfgsl looks on this machine: 0
** found, 9 not found (the locator then holds the path at which the
** collection would be created), -1 on failure. zqfgsh resolves any such
** name, asking the servers of the server list (ZQNPATH: entries
** "ADDRESS[/DRIVER]" parted by ";") when the collection is not found here:
** 0, 9 (from the local lookup), -1, or -301 (NULL or empty name) and -302
** (NULL locator) with error 8.
*/
ZQAPI int32_t zqfgsl(ZQSESS *s, const char *name, ZQBLOC *locator) ZQNOTHROW;
ZQAPI int32_t zqfgsh(ZQSESS *s, const char *name, ZQBLOC *locator) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Files, paths, disks, programs                                            */
/* ------------------------------------------------------------------------ */

/* A file's attributes (zqufgatr, the attr slots of filter layers). */
struct ZQUFATTR {
  uint32_t size;      /* bytes (answer bit 0x80) */
  uint32_t mtime;     /* modification time, seconds since 1970 (0x40) */
  uint32_t word3;     /* not filled by zqufgatr; attr slots may use it */
  uint16_t answered;  /* the query bits answered */
  uint16_t group;     /* group id (0x200) */
  int32_t drive;      /* device identity, for equality only (0x4000) */
};

/* Query and answer bits of zqufgatr. */
#define ZQUFEXEC 0x0001    /* executable (searchable) by the owner */
#define ZQUFWRITE 0x0002   /* writable by the owner */
#define ZQUFREAD 0x0004    /* readable by the owner */
#define ZQUFDIR 0x0010     /* a directory */
#define ZQUFFILE 0x0020    /* a regular file */
#define ZQUFTIME 0x0040    /* modification time */
#define ZQUFSIZE 0x0080    /* size */
#define ZQUFGROUP 0x0200   /* group id */
#define ZQUFCREATE 0x0400  /* a file can be created beside the named one */
#define ZQUFDRIVE 0x4000   /* device identity */

/* A disk's figures (zqudgatr). */
typedef struct ZQUDISK {
  uint32_t free_bytes;       /* free bytes, saturated at 0xFFFFFFFF; -1 when not asked */
  uint32_t allocation_unit;  /* bytes per allocation unit; -1 when not asked */
  uint32_t reserved;         /* 0 */
  uint16_t answered;         /* the query bits answered */
  char drive_name[3];        /* empty: this system has no drive letters */
} ZQUDISK;

/* Called by zqutst with its user data before the program starts. */
typedef void (*ZQUTSTCB)(void *user);

ZQAPI int32_t zqufgatr(ZQSESS *s, const char *name, int32_t fd, int32_t query, ZQUFATTR *attributes) ZQNOTHROW;
ZQAPI int32_t zqufsatr(ZQSESS *s, const char *name, int32_t query, const ZQUFATTR *attributes,
                       int32_t reserved) ZQNOTHROW;
ZQAPI int32_t zqrfdel(ZQSESS *s, const char *name) ZQNOTHROW;
ZQAPI int32_t zquffrpd(ZQSESS *s, const char *name, const char *directory, char *full_name) ZQNOTHROW;
ZQAPI char *zqutxf(ZQSESS *s, const char *name, char *full_name, char *directory_cache,
                   int32_t reserved) ZQNOTHROW;
ZQAPI void zqufcan(char *path) ZQNOTHROW;
ZQAPI int32_t zqufma(ZQSESS *s, const char *name, uint16_t collection, char *full_name) ZQNOTHROW;
ZQAPI int32_t zquflcmp(ZQSESS *s, const char *first, const char *second) ZQNOTHROW;
ZQAPI int32_t zqugcwd(int32_t drive, char *directory) ZQNOTHROW;
ZQAPI int32_t zqugdsk(void) ZQNOTHROW;
ZQAPI int32_t zqusdsk(ZQSESS *s, int32_t letter) ZQNOTHROW;
ZQAPI int32_t zqudgatr(ZQSESS *s, int32_t *drive, int32_t query, ZQUDISK *disk) ZQNOTHROW;
ZQAPI int32_t zqudfree(ZQSESS *s, const char *name, uint32_t *free_bytes) ZQNOTHROW;
ZQAPI int32_t zqufcp(ZQSESS *s, const char *from, const char *to, int32_t flags) ZQNOTHROW;
ZQAPI int32_t zqufmv(ZQSESS *s, const char *from, const char *to, int32_t flags) ZQNOTHROW;
ZQAPI int32_t zqumkdir(ZQSESS *s, const char *directory) ZQNOTHROW;
ZQAPI int32_t zqutst(ZQSESS *s, const char *program, const char *arguments, int32_t flags,
                     ZQUTSTCB callback, void *user) ZQNOTHROW;
ZQAPI int32_t zquskws(ZQSTREAM *stream, int32_t *skipped, int32_t *lines) ZQNOTHROW;
ZQAPI int32_t zqurngst(ZQSESS *s, const char *text, unsigned char *table) ZQNOTHROW;
ZQAPI int32_t zqicmatb(ZQSESS *s, const char *text, unsigned char *out, int32_t separator,
                       int32_t *count) ZQNOTHROW;
ZQAPI char *zqufigs(const ZQBLOC *locator, char *out) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Token readers and the directory tree walk                                */
/* ------------------------------------------------------------------------ */

/* Call-back of zquttw: negative stops the walk; for a directory, a positive
   value walks into it and 0 passes it by. */
typedef int32_t (*ZQUTTWCB)(ZQSESS *s, const char *path, void *user, const ZQUFATTR *info);

ZQAPI int32_t zqufcs(ZQSTREAM *stream, char *token, int32_t *lines) ZQNOTHROW;
ZQAPI int32_t zquscs(ZQSTREAM *stream, char *token, int32_t *lines) ZQNOTHROW;
ZQAPI int32_t zqufis(ZQSTREAM *stream, int32_t *lines) ZQNOTHROW;
ZQAPI int32_t zqufls(ZQSTREAM *stream, int32_t *lines) ZQNOTHROW;
ZQAPI int32_t zqugstr(ZQSTREAM *stream, char *buffer, int32_t size, const char *delimiters, int32_t *count,
                      int32_t flags) ZQNOTHROW;
ZQAPI int32_t zqfnxtc(ZQSTREAM *stream, int32_t c, int32_t unused) ZQNOTHROW;
ZQAPI int32_t zqnxtc(ZQSTREAM *stream, int32_t c, int32_t flags) ZQNOTHROW;
ZQAPI int32_t zquttw(ZQSESS *s, const char *directory, int32_t flags, ZQUTTWCB callback, void *user) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Filter chains, the source filter, filter context areas                   */
/* ------------------------------------------------------------------------ */

/* What a filter asks of the layer the framework lays out for it; its info
   routine changes words 0 to 4, which arrive holding the defaults. */
typedef struct ZQFINFO {
  int32_t flags;          /* ZQFISRC, ZQFIOWNP, ZQFIATTR; default 0 */
  int32_t buffer_size;    /* bytes; default 255 */
  int32_t position_words; /* own position words, 0 to 65535; default 1 */
  int32_t private_size;   /* private bytes; default 0 */
  int32_t extra_size;     /* extra bytes behind the buffer; default 0 */
  int32_t inner_words;    /* set by the framework: position words of the layers inside */
  int32_t unused;
  int32_t mode1;          /* mode word 1 of the chain */
  int32_t mode0;          /* mode word 0 of the chain */
} ZQFINFO;

#define ZQFISRC 0x01  /* a source: must be the innermost element */
#define ZQFIOWNP 0x02 /* keeps its own position: installs its own tell and seek */
#define ZQFIATTR 0x20 /* the document's attributes are asked from the chain */

/* The filter plug-in interface (plug-in kind KIDF), in table order. */
typedef int32_t (*ZQFLTOPEN)(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved);
typedef int32_t (*ZQFLTINFO)(ZQSESS *s, const char *file_name, const char *element, ZQFINFO *info);
typedef int32_t (*ZQFLTIDENT)(ZQSESS *s, const char *file_name, const unsigned char *buffer, int32_t reserved,
                              int32_t count);

/* Dispose routine of a filter context area: gets the area's bytes. */
typedef int32_t (*ZQFCADISP)(ZQSESS *s, void *bytes);

ZQAPI int32_t zqfhop(ZQSESS *s, const char *file_name, const char *spec, const int32_t *modes, int32_t count,
                     ZQSTREAM **stream) ZQNOTHROW;
ZQAPI ZQSTREAM *zqfopn(ZQSESS *s, const char *file_name, const char *spec) ZQNOTHROW;
ZQAPI ZQSTREAM *zqfdopen(ZQSESS *s, int32_t fd, const char *spec) ZQNOTHROW;
ZQAPI int32_t zqfhfind(ZQSESS *s, const char *element, ZQFLTOPEN *open, ZQFLTINFO *info, int32_t reverse) ZQNOTHROW;
ZQAPI int32_t zqfbifnd(ZQSESS *s, const char *element, ZQFLTOPEN *open, ZQFLTINFO *info) ZQNOTHROW;
ZQAPI int32_t zqfhmtch(ZQSESS *s, const char *pattern, const char *element) ZQNOTHROW;
ZQAPI int32_t zqfhcatr(ZQSESS *s, const char *file_name, const char *spec) ZQNOTHROW;
ZQAPI void *zqfcanew(ZQSESS *s, const char *name, int32_t size, ZQFCADISP dispose) ZQNOTHROW;
ZQAPI void *zqfcaget(ZQSESS *s, const char *name) ZQNOTHROW;

/* The source filter "s". */
ZQAPI int32_t zqfsin(ZQSESS *s, const char *file_name, const char *element, ZQFINFO *info) ZQNOTHROW;
ZQAPI int32_t zqfsop(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved) ZQNOTHROW;
ZQAPI ZQSTREAM *zqfsopn(ZQSESS *s, const char *path, const char *mode) ZQNOTHROW;
ZQAPI ZQSTREAM *zqfsdopn(ZQSESS *s, int32_t fd, int32_t total_size, void *memory, int32_t member) ZQNOTHROW;
ZQAPI int32_t zqflsize(int32_t buffer_size) ZQNOTHROW;
ZQAPI int32_t zqfbfsz(int32_t unused) ZQNOTHROW;
ZQAPI int32_t zqfsfini(ZQSESS *s, int32_t fd, ZQSTREAM *layer) ZQNOTHROW;

/* The build-log filter "rl": a source over the build log of the collection
** its element names ("rl/name", "rl/name@server", "rl/server/name"). A
** chain opened from a stored filter list may not name a server (8). */
ZQAPI int32_t zqfrlin(ZQSESS *s, const char *file_name, const char *element, ZQFINFO *info) ZQNOTHROW;
ZQAPI int32_t zqfrlop(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved) ZQNOTHROW;

/* Holds on a collection handle: zqfclose releases the one a chain's innermost
** layer names in its owner field. A held handle cannot be closed (ZQESTATE).
** 0, or -1 with the error of the pin (-200 without a session). */
ZQAPI int32_t zqfhhold(ZQSESS *s, uint16_t collection) ZQNOTHROW;
ZQAPI int32_t zqfhrel(ZQSESS *s, uint16_t collection) ZQNOTHROW;

/* Archive member output ("A7" members written back to back). */
ZQAPI ZQSTREAM *zqfoopen(ZQSESS *s, const char *path, const char *kind, int32_t flags) ZQNOTHROW;
ZQAPI int32_t zqfreopn(ZQSTREAM *stream, const char *name) ZQNOTHROW;
ZQAPI int32_t zqfdper(ZQSTREAM *stream, int32_t scale) ZQNOTHROW;

ZQAPI int32_t zqfcadsp(ZQSESS *s, const char *name) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Callback layer, small-file cache, document-access block                  */
/* ------------------------------------------------------------------------ */

/*
** The application callback of an "f" layer (zqffop): callback(session,
** operation, handle, stream, record, count). Operations: 0 open (handle: the
** caller's argument; record: a word holding zqffop's flags, replaced by the
** number of position words the callback keeps; count 1) gives the handle, or
** -1 for none; 1 a sequence with final byte "[" met in the inner stream
** (record: its parsed entries from zqucseq, count their number), 0 when
** text is to be inserted there; 2 tell and 3 seek (record: the callback's
** position words, count their number), 0 on success; 4 read (record: the
** layer's buffer, count its size) gives the bytes placed, 0 or less at the end
** of the insert; 5 close. The stream is the inner stream throughout.
*/
typedef int32_t (*ZQFXTCB)(ZQSESS *s, int32_t operation, int32_t handle, ZQSTREAM *stream, void *record,
                           int32_t count);

/* Flags of zqffop. */
#define ZQFFRAW 0x0001  /* raw mode: no markup added, tags kept */
#define ZQFFKEEP 0x0100 /* closing the layer leaves the inner stream open */

/* zqfxin makes the session's document-access block (0; -1 with 16 when it
** exists, 14); zqfxte frees it. The "f" layer with a callback and the
** small-file cache need it (63 without). */
ZQAPI int32_t zqfxin(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqfxte(ZQSESS *s, int32_t reserved) ZQNOTHROW;
ZQAPI ZQSTREAM *zqffop(ZQSESS *s, ZQSTREAM *inner, int32_t argument, ZQFXTCB callback, int32_t flags) ZQNOTHROW;
/* The key record's text starts at its third byte: a decimal key 0-65535,
** optionally ":" and a filter spec (default "s"). */
ZQAPI ZQSTREAM *zqfbop(ZQSESS *s, const char *file_name, const char *key_record) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Block-structured object files, object streams, the session search store  */
/* ------------------------------------------------------------------------ */

/* An open object file: one file of 1024-byte blocks holding typed record and
** byte objects. */
typedef struct ZQMFILE ZQMFILE;

/* Attributes of one object (zqmfoatr). */
typedef struct ZQMFATTR {
  uint32_t byte_size;   /* content bytes (records x record size for record objects) */
  uint32_t time;        /* seconds: creation, or the last close of a writer */
  uint16_t record_size; /* 0 = byte object */
  uint16_t flags;       /* bit 15: the name catalog of its type */
  uint8_t type;         /* object type (ZQMFT...) */
  char name[81];        /* the object's name, empty when unnamed */
} ZQMFATTR;

/* Descriptor of one-call record I/O (zqmfxrio, zqmfxsio): the caller gives
** the first n fields (1..7), the others take their defaults. */
typedef struct ZQMFXDSC {
  int16_t id;          /* object id; filled in by a create */
  int16_t slot;        /* an open record slot, or -1 (default) */
  int16_t byte_count;  /* bytes to transfer (default the object's size); bytes read on return */
  int16_t record_size; /* at most 512 (default the object's; 64 for a create) */
  int16_t type;        /* type of a created object (default ZQMFTDEF) */
  int16_t record;      /* record number where the transfer starts (default 0) */
  int16_t absolute;    /* 1: record counts from 1 (-1 = after the last); 0: relative */
} ZQMFXDSC;

/* Object types. */
#define ZQMFTHIT 3   /* result-set hit lists, 4-byte records */
#define ZQMFTRES 4   /* result sets, 12-byte records */
#define ZQMFTMSG 7   /* named message tables */
#define ZQMFTQRY 8   /* unnamed scratch objects of a query */
#define ZQMFTSRV 9   /* remote-server list of the search store */
#define ZQMFTQHD 10  /* data object of a saved query handle */
#define ZQMFTQHS 11  /* saved query handles and query history, named */
#define ZQMFTDEF 128 /* default type of one-call record I/O */

/* Open flag of zqmfinit beside the ZQRFOPN bits. */
#define ZQMFNATIVE 0x1000 /* numbers stored least significant byte first */
/* Mode bit of zqmfsopn beside ZQRFREAD and ZQRFWRITE. */
#define ZQMFAPPEND 0x2000 /* continue after the last byte */
/* Flags of zqmfxrio and zqmfxsio beside ZQRFREAD, ZQRFWRITE, ZQRFNEW, ZQRFTRUNC. */
#define ZQMFKEEP 0x1000   /* keep the record slot open, its number in the descriptor */

ZQAPI ZQMFILE *zqmfinit(ZQSESS *s, const char *path, int32_t open_flags, int32_t reserved) ZQNOTHROW;
ZQAPI int32_t zqmfterm(ZQSESS *s, ZQMFILE *file) ZQNOTHROW;
ZQAPI int32_t zqmfocrt(ZQSESS *s, ZQMFILE *file, int32_t type, int32_t flags, int32_t record_size,
                       const char *name) ZQNOTHROW;
ZQAPI int32_t zqmfodel(ZQSESS *s, ZQMFILE *file, int32_t id) ZQNOTHROW;
ZQAPI int32_t zqmfoget(ZQSESS *s, ZQMFILE *file, int32_t from, int32_t type, int32_t flags_to_match,
                       int32_t forward) ZQNOTHROW;
ZQAPI int32_t zqmfosch(ZQSESS *s, ZQMFILE *file, const char *name, int32_t type) ZQNOTHROW;
ZQAPI int32_t zqmfoatr(ZQSESS *s, ZQMFILE *file, int32_t id, ZQMFATTR *attributes) ZQNOTHROW;
ZQAPI int32_t zqmfomov(ZQSESS *s, ZQMFILE *file, int32_t id_a, int32_t id_b) ZQNOTHROW;

ZQAPI int32_t zqmfropn(ZQSESS *s, ZQMFILE *file, int32_t id, int32_t mode) ZQNOTHROW;
ZQAPI int32_t zqmfrget(ZQSESS *s, ZQMFILE *file, int32_t slot, int32_t absolute, int32_t record,
                       void *buffer, int32_t count) ZQNOTHROW;
ZQAPI int32_t zqmfrput(ZQSESS *s, ZQMFILE *file, int32_t slot, int32_t absolute, int32_t record,
                       const void *buffer, int32_t count) ZQNOTHROW;
ZQAPI uint32_t zqmfrtel(ZQSESS *s, ZQMFILE *file, int32_t slot) ZQNOTHROW;
ZQAPI int32_t zqmfrsek(ZQSESS *s, ZQMFILE *file, int32_t slot, uint32_t bookmark) ZQNOTHROW;
ZQAPI int32_t zqmfrcls(ZQSESS *s, ZQMFILE *file, int32_t slot) ZQNOTHROW;
ZQAPI int32_t zqmfrsfl(ZQMFILE *file, int32_t slot, int32_t flags) ZQNOTHROW;
ZQAPI ZQSTREAM *zqmfsopn(ZQSESS *s, ZQMFILE *file, int32_t id, int32_t mode, int32_t reserved) ZQNOTHROW;
ZQAPI int32_t zqmfxsio(ZQSESS *s, ZQMFILE *file, int32_t flags, void *memory, ZQMFXDSC *descriptor,
                       int32_t n, ZQSTREAM **stream) ZQNOTHROW;
ZQAPI int32_t zqmfxrio(ZQSESS *s, ZQMFILE *file, int32_t flags, void *buffer, ZQMFXDSC *descriptor,
                       int32_t n) ZQNOTHROW;

/* The session search store: an object file the session keeps open (zqsmclse
** closes it, declared with the search state). */
ZQAPI int32_t zqsmopen(ZQSESS *s, char *name, int32_t mode) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Message file                                                             */
/* ------------------------------------------------------------------------ */

/*
** Numbered message texts, kept in message objects of the message container
** "zelquor.zqc", an object file found along the search list. A message object
** is opened by name (the engine's own is "zqmess") and read by number;
** zqutgm hands out texts of "zqmess" from two buffers of the calling thread,
** shared by all its sessions, so a text it returns stays valid until the
** thread has fetched two more different numbers.
*/
typedef struct ZQMSGH ZQMSGH; /* an open message object; opaque to hosts */

ZQAPI int32_t zqumopn(ZQSESS *s, const char *name, int32_t unused, ZQMSGH **handle) ZQNOTHROW;
ZQAPI int32_t zqumget(ZQSESS *s, ZQMSGH *handle, int32_t number, char *buffer, int32_t size,
                      const char *translation) ZQNOTHROW;
ZQAPI int32_t zqumcls(ZQSESS *s, ZQMSGH *handle) ZQNOTHROW;
ZQAPI int32_t zqgmopen(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqgmclos(ZQSESS *s) ZQNOTHROW;
ZQAPI const char *zqutgm(ZQSESS *s, int32_t number) ZQNOTHROW;
ZQAPI const char *zqutgn(ZQSESS *s, int32_t number) ZQNOTHROW;
ZQAPI const char *zqutge(ZQSESS *s, int32_t value) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Plug-in table and loader                                                 */
/* ------------------------------------------------------------------------ */

/* Plug-in kinds: the first word of a row of the plug-in table "zelquor.ezq". */
#define ZQPLGKIDF 0 /* document filter: fltopen, fltinfo, fltident (ZQFLTOPEN...) */
#define ZQPLGELP 1  /* linguistic processor: lpopen, lpinfo */
#define ZQPLGKINF 2 /* network driver: four entry points */
#define ZQPLGKITT 3 /* character translation table: ttopen */
#define ZQPLGKICS 4 /* one entry point; nothing in the engine asks for it */

/* Finds the plug-in of a kind and name in the plug-in table, loads its library
** once per session and fills addresses (room for the kind's entry-point
** count) with its entry points. 0 found; 1 found but without its first entry
** point; 2 no such entry (both leave error 0); -1 on failure. */
ZQAPI int32_t zqfff2a(ZQSESS *s, const char *name, int32_t kind, void **addresses) ZQNOTHROW;
ZQAPI int32_t zqffterm(ZQSESS *s) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Character translation tables                                             */
/* ------------------------------------------------------------------------ */

/*
** A translation set: the tables that convert between one foreign character
** set and the engine's internal one. An opener fills the six table pointers
** with constant data that stays valid for the session's life; the record
** belongs to its caller and holds nothing to free.
**
** Table values: 0 = no counterpart (dropped), 255 = starts one or more
** sequences of the sequence pairs, anything else the translated byte. The
** sequence list is a run of NUL-terminated strings; the index holds pairs of
** offsets into it (foreign string first, then internal), ended by 0xFFFF.
*/
typedef struct ZQTRSET {
  char code;                                /* '0' built-in MS-DOS set, another byte a one-letter
                                               plug-in table name, 0 = look up name */
  char name[35];                            /* plug-in table name when code is 0 (31 characters at most) */
  const unsigned char *outward;             /* internal to foreign, by internal byte */
  const unsigned char *outward_sequences;   /* sequence list of the outward direction */
  const uint16_t *outward_index;            /* its offset pairs */
  const unsigned char *inward;              /* foreign to internal, by foreign byte */
  const unsigned char *inward_sequences;    /* sequence list of the inward direction */
  const uint16_t *inward_index;             /* its offset pairs */
} ZQTRSET;

/* Translation-table opener (plug-in kind KITT, entry point "ttopen"): fills
   the table pointers of set; 0, or non-zero with the session's error set. */
typedef int32_t (*ZQTTIF)(ZQSESS *s, ZQTRSET *set);

/* Flags of zqnttr. */
#define ZQTROUT 0x01  /* outward (internal to foreign); else inward */
#define ZQTRESC 0x02  /* inward only: escape handling */

ZQAPI int32_t zqtrlk(ZQSESS *s, ZQTRSET *set) ZQNOTHROW;
ZQAPI int32_t zqtrun(ZQSESS *s, ZQTRSET *set) ZQNOTHROW;
ZQAPI int32_t zqnttr(ZQSESS *s, const char *source, int32_t source_length, char *destination,
                     int32_t destination_size, int32_t flags, int32_t code, const char *name) ZQNOTHROW;

/* The built-in openers. zqteurop has no tables and always fails (error 11). */
ZQAPI int32_t zqtascop(ZQSESS *s, ZQTRSET *set) ZQNOTHROW; /* ASCII */
ZQAPI int32_t zqtmacop(ZQSESS *s, ZQTRSET *set) ZQNOTHROW; /* Macintosh */
ZQAPI int32_t zqtmsdop(ZQSESS *s, ZQTRSET *set) ZQNOTHROW; /* MS-DOS, the built-in set "0" */
ZQAPI int32_t zqtebcop(ZQSESS *s, ZQTRSET *set) ZQNOTHROW; /* EBCDIC */
ZQAPI int32_t zqteurop(ZQSESS *s, ZQTRSET *set) ZQNOTHROW; /* European */
ZQAPI int32_t zqtwl1op(ZQSESS *s, ZQTRSET *set) ZQNOTHROW; /* Windows Latin-1 */
ZQAPI int32_t zqtla1op(ZQSESS *s, ZQTRSET *set) ZQNOTHROW; /* Latin-1 */
ZQAPI int32_t zqtwl2op(ZQSESS *s, ZQTRSET *set) ZQNOTHROW; /* Windows Latin-2 */
ZQAPI int32_t zqtla2op(ZQSESS *s, ZQTRSET *set) ZQNOTHROW; /* Latin-2 */
ZQAPI int32_t zqteu3op(ZQSESS *s, ZQTRSET *set) ZQNOTHROW; /* European 3 */
ZQAPI int32_t zqtvmsop(ZQSESS *s, ZQTRSET *set) ZQNOTHROW; /* VMS */

/* The translation, table and markup filters, reached through the plug-in
** table: "t" (translation by set name, option i), "nt" (by table letter,
** either direction), "rc" (markup of program source) and "h" (soft hyphens
** at line ends). Each keeps its state between refills in position word 0. */
ZQAPI int32_t zqftopt(ZQSESS *s, const char *options, ZQTRSET *set, int32_t *opened) ZQNOTHROW;
ZQAPI int32_t zqftin(ZQSESS *s, const char *file_name, const char *element, ZQFINFO *info) ZQNOTHROW;
ZQAPI int32_t zqftopen(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved) ZQNOTHROW;
ZQAPI int32_t zqftfill(ZQSTREAM *layer) ZQNOTHROW;
ZQAPI int32_t zqfntop(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved) ZQNOTHROW;
ZQAPI int32_t zqfntfil(ZQSTREAM *layer) ZQNOTHROW;
ZQAPI int32_t zqfntflu(int32_t c, ZQSTREAM *layer) ZQNOTHROW;
ZQAPI int32_t zqfrcinf(ZQSESS *s, const char *file_name, const char *element, ZQFINFO *info) ZQNOTHROW;
ZQAPI int32_t zqfrcopn(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved) ZQNOTHROW;
ZQAPI int32_t zqfrcfil(ZQSTREAM *layer) ZQNOTHROW;
ZQAPI int32_t zqfhinfo(ZQSESS *s, const char *file_name, const char *element, ZQFINFO *info) ZQNOTHROW;
ZQAPI int32_t zqfhopen(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved) ZQNOTHROW;
ZQAPI int32_t zqfhyfil(ZQSTREAM *layer) ZQNOTHROW;

/* The archive filter "lb", reached through the plug-in table: "lb/r/POSITION"
** reads the "A7" member whose header stands at POSITION of the inner chain
** (8 hexadecimal digits per position word, word 0 first), "lb/x!TEMPLATE"
** lists the members as links (everything after the "!" is the template; the
** member's position stands in place of its first "@"). zqfulatr asks a
** file's attributes from the first layer of its chain that has an attr slot,
** over the given chain or one opened for the question. */
ZQAPI int32_t zqflbin(ZQSESS *s, const char *file_name, const char *element, ZQFINFO *info) ZQNOTHROW;
ZQAPI int32_t zqflbop(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved) ZQNOTHROW;
ZQAPI int32_t zqfulatr(ZQSESS *s, ZQSTREAM *stream, const char *file_name, const char *spec, int32_t query,
                       ZQUFATTR *attributes) ZQNOTHROW;
/* The digram compression filter "dc", reached through the plug-in table:
** "dcc" compresses what is written through it, "dcd" reads a compressed file
** (header 0xCF 0xCF 0x00 0x00) back. Its state is in its two position words. */
ZQAPI int32_t zqfdcin(ZQSESS *s, const char *file_name, const char *element, ZQFINFO *info) ZQNOTHROW;
ZQAPI int32_t zqfdcop(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved) ZQNOTHROW;
/* The display filters, reached through the plug-in table: "cd" makes control
** bytes and bytes above 126 visible, "bm" turns brace codes into renditions,
** "ea" and "eb" read EBCDIC word-processor text, as a plain stream and in
** structured fields. Their state lives in their position words. */
ZQAPI int32_t zqfcrop(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved) ZQNOTHROW;
ZQAPI int32_t zqfbmin(ZQSESS *s, const char *file_name, const char *element, ZQFINFO *info) ZQNOTHROW;
ZQAPI int32_t zqfbmop(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved) ZQNOTHROW;
ZQAPI int32_t zqfeain(ZQSESS *s, const char *file_name, const char *element, ZQFINFO *info) ZQNOTHROW;
ZQAPI int32_t zqfeaop(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved) ZQNOTHROW;
ZQAPI int32_t zqfebin(ZQSESS *s, const char *file_name, const char *element, ZQFINFO *info) ZQNOTHROW;
ZQAPI int32_t zqfebop(const char *file_name, const char *element, ZQSTREAM *layer, int32_t reserved) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Internal text: control sequences                                         */
/* ------------------------------------------------------------------------ */

/*
** zqucseq reads the rest of one control sequence after its CSI (0x9B, or ESC
** "[") into entries: [0] the final byte 0x40-0x7E, or -1 when the input ended
** first; [1] the first intermediate byte 0x20-0x2F, or 0; then the
** parameters: numbers (at most 65520), 0 for a ";" with no number before it,
** and the markers below. The result is the count, 2 + the parameters; 1 when
** they did not all fit capacity entries; -1 at the end of input; 0 when
** ZQSQREREAD could not save or restore the stream's position. Under ZQSQCOPY
** with a copy_size above 2 the sequence's bytes, CSI first, go into copy and
** end with a NUL; one that does not fit is cut to CSI and the final byte. No
** copy at all counts as a copy that does not fit.
*/
#define ZQSQCOPY 0x0004   /* copy the sequence's text */
#define ZQSQREREAD 0x0008 /* a copy that does not fit: the stream is put back to read the whole
                             sequence again, -1; one that fits: the room it left in entry [count] */
#define ZQSQNEED 0x8000   /* a copy that does not fit: minus the bytes after the CSI (minus 2 more
                             when copy_size is below 2) */

/* Marker parameters. */
#define ZQSQSUB 65535   /* ":" */
#define ZQSQLESS 65533  /* "<" */
#define ZQSQEQUAL 65532 /* "=" */
#define ZQSQMORE 65531  /* ">" */
#define ZQSQQUERY 65530 /* "?" */

ZQAPI int32_t zqucseq(ZQSTREAM *stream, int32_t *entries, int32_t capacity, int32_t flags, char *copy,
                      int32_t copy_size) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Internal text: renditions                                                */
/* ------------------------------------------------------------------------ */

/*
** A rendition set ZQRNDSET is n slots; a slot above 0 holds one attribute, 0
** or less is free. Attributes: 1-7 and 9 (SGR bold, faint, italic,
** underline, slow and rapid blink, negative image, crossed out), 10-19 one
** font, (0x6A + channel) * 256 + level (level 0-255) one per colour
** channel (0-2 foreground red, green, blue; 3-5 background), 0x7000-0x70FF
** one private character attribute, 32703 hit highlighting. Pushed copies of
** the set may follow it in the same array, n slots each: the capacity
** counts the sets, the current one included, and the depth the pushed
** copies in use.
**
** zqfuernd enters a value in the lowest free slot (1; 0 when present or
** full); zqfuqrnd gives the highest slot holding it (-1 none); zqfufrnd
** writes to out the SGR sequence, CSI first and NUL-ended, that turns old
** into new, copies new over old and gives the sequence's length; 0 with an
** empty out when nothing differs or it does not fit, and nothing written
** when out_size is 3 or less. zqfusgr applies a parsed SGR sequence of
** zqucseq (its final byte not looked at): 1 when the set changed, else 0.
*/
typedef int32_t ZQRNDSET;

ZQAPI void zqfucrnd(ZQRNDSET *to, const ZQRNDSET *from, int32_t n) ZQNOTHROW;
ZQAPI int32_t zqfuernd(int32_t value, ZQRNDSET *set, int32_t n) ZQNOTHROW;
ZQAPI int32_t zqfuqrnd(int32_t value, const ZQRNDSET *set, int32_t n) ZQNOTHROW;
ZQAPI int32_t zqfufrnd(const ZQRNDSET *new_set, ZQRNDSET *old_set, int32_t n, char *out,
                       int32_t out_size) ZQNOTHROW;
ZQAPI int32_t zqfusgr(const int32_t *entries, int32_t count, ZQRNDSET *set, int32_t n, int32_t capacity,
                      int32_t *depth) ZQNOTHROW;

/* Bits of the mode word that CSI Ps "v" switches. */
#define ZQMODNIX 0x100  /* the text is left out of word extraction */
#define ZQMODNPOS 0x200 /* the text does not advance word positions */
#define ZQMODHIDE 0x400 /* hidden text, not shown by the view */
#define ZQMODSPOS 0x800 /* a space advances the word position */

/* ------------------------------------------------------------------------ */
/* Search state, search store                                               */
/* ------------------------------------------------------------------------ */

ZQAPI int32_t zqsiterm(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqsmclse(ZQSESS *s) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Catalog volumes                                                          */
/* ------------------------------------------------------------------------ */

/*
** A catalog volume: the data file of a collection's catalog (its header,
** then blocks) with, for an indexed volume, its index file of fixed-size
** entries; a sequential volume is a data file alone and is only read. The
** state of an open volume (ZQCVOL) is opaque: callers allocate zqcvsize()
** bytes for it. Its descriptor, filled from the header, is ZQCDESC.
*/
typedef struct ZQCVOL ZQCVOL;

typedef struct ZQCDESC {
  uint16_t block_size;       /* bytes of a block */
  uint16_t max_blocks;       /* maximum blocks per record */
  uint16_t value_capacity;   /* record value capacity: payload per block x max_blocks, at most 0xFFFF */
  uint16_t position_origin;  /* value-position origin */
  uint16_t rrng;             /* ZQCVRRNG */
  uint16_t position_step;    /* value-position step */
  uint16_t max_fields;       /* ZQCMAXFLDS, maximum fields per record */
  uint16_t node_size;        /* ZQBYNDSZ, dynamic-index node size */
  uint16_t kind;             /* 0 indexed, 1 sequential */
  unsigned char charset[32]; /* character c is bit 7 - c % 8 of byte c / 8 */
  unsigned char format;      /* ZQCCATFMT: 6 current, 255 marked bad */
  uint16_t text_size;        /* initial text-buffer size of the field collector (code 211) */
  uint16_t mark_size;        /* initial document-mark buffer size (code 212) */
  uint16_t field_count;      /* initial field-table entry count (code 213) */
  uint16_t ntab;             /* ZQCNTAB */
  uint32_t header_record;    /* first block of the header record, 0 = none */
} ZQCDESC;

/* Creation parameters of zqcvcrt; -1 takes the default. */
typedef struct ZQBPARM {
  int32_t block_size;      /* 128; 4 x entry_size to 0xFFFF */
  int32_t header_size;     /* 256, the only size */
  int32_t position_origin; /* 256; 256 to 0xFFFF */
  int32_t rrng;            /* ZQCVRRNG, 4096; at most 0xFFFF */
  int32_t position_step;   /* 128 */
  int32_t entry_size;      /* index entry size, 4; 4, 6 or 8 */
  int32_t max_blocks;      /* maximum blocks per record, 16; 1 to 64 */
  int32_t flags;           /* ZQCFLAGS, 0x40; only 0x02, 0x04, 0x10, 0x40, 0x80 */
  int32_t max_fields;      /* ZQCMAXFLDS, 253; 4 to 0xFFFF */
  int32_t node_size;       /* dynamic-index node size (the fifth argument of zqcvcrt is stored) */
  int32_t ntab;            /* ZQCNTAB, 1 */
} ZQBPARM;

/* Open flags of zqcvopen: the ZQRFOPN bits ZQRFWRITE, ZQRFREAD, ZQRFSHARED.
** A NULL or empty index path opens a sequential volume. */
ZQAPI int32_t zqcvcrt(ZQSESS *s, const char *data_path, const char *index_path, const ZQBPARM *parameters,
                      int32_t node_size) ZQNOTHROW;
ZQAPI int32_t zqcvopen(ZQSESS *s, const char *data_path, const char *index_path, ZQCVOL *volume,
                       ZQCDESC *descriptor, int32_t flags) ZQNOTHROW;
ZQAPI int32_t zqcvclse(ZQCVOL *volume, ZQCDESC *descriptor) ZQNOTHROW;
/* Attributes by code: the value is an int32_t, except for codes 32 and 128
** of zqcvstat (uint16_t) and code 3 of zqcvset (256 flag bytes). */
ZQAPI int32_t zqcvset(ZQCVOL *volume, ZQCDESC *descriptor, int32_t code, const void *value) ZQNOTHROW;
ZQAPI int32_t zqcvstat(ZQCVOL *volume, ZQCDESC *descriptor, int32_t code, void *out) ZQNOTHROW;
ZQAPI int32_t zqcvdel(ZQSESS *s, const char *data_path, const char *index_path) ZQNOTHROW;
ZQAPI int32_t zqcvrmf(ZQSESS *s, const char *path) ZQNOTHROW;
ZQAPI int32_t zqcvsize(void) ZQNOTHROW;
ZQAPI int32_t zqcvver(ZQSESS *s, char *buffer) ZQNOTHROW; /* "6.1D31"; at least 10 bytes */

/* ------------------------------------------------------------------------ */
/* Collection handles                                                       */
/* ------------------------------------------------------------------------ */

/*
** A collection handle: a 16-bit number of the session's handle table that
** leads to one block ZQBH, made of the header below, the catalog descriptor,
** the catalog volume and the component path area, each beginning at the
** offset the header records (0 when the part is absent). Operations pin the
** block for their duration.
*/
typedef struct ZQBH {
  uint16_t handle;           /* own handle number */
  uint16_t spare;
  ZQSESS *session;
  uint16_t remote_handle;    /* the server's handle number */
  ZQNFB *connection;         /* the server connection */
  void *work;                /* the dynamic index its catalog handles opened for update, or NULL */
  uint16_t member_count;     /* members of a compound collection */
  uint16_t member_bits;      /* width of the member number in composite record ids */
  uint16_t member_mask;      /* (1 << member_bits) - 1 */
  uint16_t member_number;    /* 0 top level, 1 to n the n-th member */
  uint16_t flags;            /* ZQBHF* */
  uint16_t open_mode;        /* 1 read, 2 write, 4 catalog volume open, 0x20 letter "l" */
  uint16_t share_mode;       /* 1 read index files, 2 write them, 0x10 the dynamic index is used */
  uint16_t descriptor_offset;
  uint16_t volume_offset;
  uint16_t paths_offset;
  uint16_t dtd_pins;
  void *dtd;                 /* the DTD table in use */
  void *idle_dtd;            /* the DTD table kept idle */
  uint32_t record_area_size;
  uint32_t caller_record_area_size;
  uint8_t minimum_format;    /* smallest catalog format of the members */
  uint8_t dependents;        /* open objects holding the handle */
  uint8_t volume_users;      /* opens of the catalog volume through the handle */
} ZQBH;

/* Handle flags (ZQBH.flags). */
#define ZQBHFOPEN 0x0001
#define ZQBHFINDEX 0x0002    /* has index data */
#define ZQBHFKEYS 0x0004     /* DCT, REF and PTH keys present */
#define ZQBHFDYX 0x0008      /* has a usable dynamic index */
#define ZQBHFAOPT 0x0010     /* OPT holds "a" */
#define ZQBHFREMOTE 0x0020
#define ZQBHFNLETTER 0x0080  /* open letter "n" */
#define ZQBHFCOMPOUND 0x0100
#define ZQBHFDOCS 0x0200     /* catalog code 5 was non-zero at open */
#define ZQBHFLIMIT 0x0400    /* catalog code 10 was non-zero at open */
#define ZQBHFILETTER 0x0800  /* share letter "i" */
#define ZQBHFPLETTER 0x1000  /* share letter "p" */

/* Collection information codes of zqbhgi and zqbhsi (besides the catalog
** codes of zqcvstat). */
#define ZQBHIDX 200
#define ZQBYNDSZ 201
#define ZQBHDYX 202
#define ZQBHWR 203
#define ZQBHSRV 204
#define ZQBAOPT 206
#define ZQBHPTH 207
#define ZQBHNMEM 209
#define ZQBHRMT 210
#define ZQBHVER 214

/* A user field of a record buffer. */
typedef struct ZQCFLD {
  int32_t position;     /* the value's position in the stored record */
  const void *value;    /* the value's bytes; texts end with a NUL */
  uint16_t reserved1;
  uint16_t length;      /* bytes of the value without the NUL */
  uint16_t reserved2;
  uint16_t tag;         /* the field id; 0: an unused entry */
  uint32_t reserved3;
} ZQCFLD;

/* The document entry of a record buffer. */
typedef struct ZQCDOC {
  uint32_t time;        /* the document's modification time as last checked */
  int16_t zone;         /* the field number its text is indexed in */
  uint16_t flags;
  char file_name[261];  /* local form */
  char filters[259];    /* the filters that read it */
} ZQCDOC;

/* A record buffer, owned by the caller. */
typedef struct ZQCREC {
  uint32_t write_time;  /* when the record was last written; 0 none */
  ZQCFLD *fields;
  ZQCDOC *entries;
  int32_t record;       /* the record number; 0 for a new record */
  uint16_t status;      /* record status bits */
  int16_t field_count;
  int16_t entry_count;  /* 0 or 1 */
} ZQCREC;

ZQAPI uint16_t zqbxop(ZQSESS *s, const char *name, char *mode, const char *share) ZQNOTHROW;
ZQAPI uint16_t zqbhop(ZQSESS *s, ZQBLOC *locator, const char *open, const char *share) ZQNOTHROW;
ZQAPI uint16_t zqbhcom(ZQSESS *s, ZQBLOC *locator, const char *open, const char *share, uint16_t field_size,
                       uint16_t document_size) ZQNOTHROW;
ZQAPI int32_t zqbhcl(ZQSESS *s, uint16_t handle) ZQNOTHROW;
/* Call-back of zqbhen: a collection's name (its .CFG path), the user data,
** an error value (0, an error number, or a negated network sub-code) and
** the server address and driver spec it came from (NULL for this
** machine); non-zero stops. */
typedef int32_t (*ZQBHENCB)(const char *name, void *user, int32_t error, const char *server,
                            const char *driver);
ZQAPI int32_t zqbhen(ZQSESS *s, ZQBHENCB callback, void *user, int32_t flags) ZQNOTHROW;
ZQAPI int32_t zqbhgi(ZQSESS *s, uint16_t handle, int32_t code, void *out) ZQNOTHROW;
ZQAPI int32_t zqbhsi(ZQSESS *s, uint16_t handle, int32_t code, const void *value) ZQNOTHROW;
ZQAPI int32_t zqbhlk(ZQSESS *s, const ZQCFG *block, int32_t mode) ZQNOTHROW;
ZQAPI int32_t zquver(ZQSESS *s, char *buffer) ZQNOTHROW;
/* The full path of component n (0 to 6) of a pinned handle block into out
** (261 bytes): 0, or -1 and an empty string when it is absent. */
ZQAPI int32_t zqbhcpth(const ZQBH *block, int32_t n, char *out) ZQNOTHROW;
/* Makes path relative to directory in place: 1 changed, 0 unchanged, -1. */
ZQAPI int32_t zqufrel(ZQSESS *s, char *path, const char *directory) ZQNOTHROW;
/* Makes the file name of a record's document entry relative to the
** collection's document directory, in place, after expanding it against the
** working directory (flags 8) or the document directory (flags 0x20): the
** result of zqufrel, 0 for an empty name, or -1. */
ZQAPI int32_t zqbfrel(ZQSESS *s, uint16_t handle, ZQCREC *record, int32_t flags) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Documents: their files, paths and information; build logs                */
/* ------------------------------------------------------------------------ */

/*
** The document of a record is its first document entry. zqbfop opens its
** content through the entry's filter list with the mode words (as zqfhop
** takes them, word 0 last), the chain holding the collection until zqfclose;
** NULL on failure. zqbfgi fills attributes for the query bits of zqufgatr,
** and 0x800: the entry's name becomes the full path (not on a server, 62
** after the answer is read); a stream of the document may be given. 0 or -1.
** zqufulfn writes the full path (256 bytes) into out, empty for an empty
** name: 0 or -1 (8 for a name of 256 characters or more, 13 for a path as
** long, 83 for a server of version 17 or below 15). zqblop opens the build
** log of the collection the locator names, in layer when one is given:
** the layer, or NULL (79 for a compound collection).
*/
ZQAPI ZQSTREAM *zqbfop(ZQSESS *s, uint16_t handle, ZQCREC *record, int32_t mode1, int32_t mode0) ZQNOTHROW;
ZQAPI int32_t zqbfgi(ZQSESS *s, uint16_t handle, ZQCREC *record, ZQSTREAM *stream, int32_t query,
                     ZQUFATTR *attributes) ZQNOTHROW;
ZQAPI int32_t zqufulfn(ZQSESS *s, ZQCREC *record, uint16_t handle, char *out) ZQNOTHROW;
ZQAPI ZQSTREAM *zqblop(ZQSESS *s, const ZQBLOC *locator, ZQSTREAM *layer) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Collections: creation, removal and index commands                        */
/* ------------------------------------------------------------------------ */

/*
** zqbhcr creates a collection at a locator (from zqfgsh, usually with 9):
** its configuration file, catalog, dictionary and postings files, dynamic
** index and empty build log, then a first build. The file directory and
** name go into the new configuration file ("/" is added to a directory that
** does not end in one; a relative one is checked against the configuration
** file's directory); neither, nor a creation string, may hold a byte below
** 0x20 or 0x7F. Creation strings (at most 7; the first five are used, NULL
** or empty is absent): 0 STP, 1 STF, 2 SWK, 3 MSG, 4 PTH. Parameters: the
** first count values of a ZQBPARM (at most 11; -1 or absent takes the
** default). Option letters (at most 5): c keep the catalog, h a dynamic
** index, i keep the dictionary and postings, l none, r re-create with the
** old parameters, s (with r) work on the configuration read by r, x no
** first build, y keep the dynamic index. 0; -1; -2 when only the first
** build failed; -301 to -308 with error 8 for a NULL locator (-301),
** directory (-302), name (-303), an unknown letter or s without r (-304), a
** negative string count (-306) or parameter count (-308).
**
** zqbxgi reads a collection's creation parameters and its letters ("l" with
** LOG, "h" with DYX; letters may be NULL, else it holds 3 bytes). zqbhrm
** removes a collection with all its files. zqbhix runs a whole build on a
** collection; zqbxix builds one by name with the build letters (a all, n no
** document check, d debug, v statistics, r new log, p no space check),
** reports a failure on standard error and a status line on standard output:
** 0 done, 1 failed, 2 busy. zqwndx is a zquttw call-back that builds every
** file with the context's extension.
*/
typedef struct ZQWNDXCTX {
  int32_t sort_size;     /* sort-buffer size */
  int32_t pass_limit;    /* pass limit */
  const char *caption;   /* caption of the reports */
  const char *extension; /* the extension of the files built, with its "." */
  const char *letters;   /* build letters */
} ZQWNDXCTX;

ZQAPI int32_t zqbhcr(ZQSESS *s, ZQBLOC *locator, const char *directory, const char *name, const char *letters,
                     const char *const *strings, int32_t string_count, const ZQBPARM *parameters,
                     int32_t parameter_count) ZQNOTHROW;
ZQAPI int32_t zqbxgi(ZQSESS *s, ZQBLOC *locator, ZQCFG *block, char *letters, ZQBPARM *parameters) ZQNOTHROW;
ZQAPI int32_t zqbhrm(ZQSESS *s, ZQBLOC *locator) ZQNOTHROW;
ZQAPI int32_t zqbhix(ZQSESS *s, ZQBLOC *locator, int32_t pass_limit, int32_t sort_size, int32_t flags) ZQNOTHROW;
ZQAPI int32_t zqbxix(ZQSESS *s, const char *name, const char *letters, const char *caption, int32_t sort_size,
                     int32_t pass_limit) ZQNOTHROW;
ZQAPI int32_t zqwndx(ZQSESS *s, const char *name, void *context, const ZQUFATTR *attributes) ZQNOTHROW;

/*
** Records through a catalog handle (ZQCH, opaque here). The how word of the
** reads: the navigation of the handle's step (0 or 0x200 next, 0x80
** previous, 0x880 first, 0xA00 last, 1 the record the buffer names), bits
** 0x38 the lock of the entry read, 0x40 the document check, which adds
** ZQCRMISSING, ZQCRNOREAD or ZQCRTOUCHED to the buffer's status. The
** selection of zqcsrblk: AND 0x83 equal to 3 every field, 1 the listed tags
** only, else all but the listed tags; the write time and the document entry
** always. zqchrd and zqcsrblk return 0 or -1; zqcfrk 1 found, 0 not found,
** -1; zqcrsi 0 or -1.
*/
typedef struct ZQCH ZQCH;

/* Status bits that a read with the document check sets in the buffer only. */
#define ZQCRMISSING 0x0080 /* the document file cannot be examined */
#define ZQCRNOREAD 0x0100  /* the document file is not readable */
#define ZQCRTOUCHED 0x0400 /* its modification time is not the entry time */

ZQAPI int32_t zqchrd(ZQSESS *s, ZQCH *handle, ZQCREC *record, int32_t how) ZQNOTHROW;
ZQAPI int32_t zqcsrblk(ZQSESS *s, ZQCH *handle, ZQCREC *record, int32_t how, int32_t selection,
                       const uint16_t *ids, int32_t id_count, char *values, int32_t values_size) ZQNOTHROW;
ZQAPI int32_t zqcfrk(ZQSESS *s, ZQCH *handle, const ZQCREC *key, int32_t first, ZQCREC *record,
                     int32_t how) ZQNOTHROW;
ZQAPI int32_t zqcrsi(ZQSESS *s, ZQCH *handle, int32_t status, int32_t flush) ZQNOTHROW;

/*
** Records read field by field. zqcsread reads the record that how selects
** as zqchrd does, and zqcsdup finds one among the records first + 1 to last
** as zqcfrk does (zqcssdup: up to the last record); with a selection that
** has bit 0x01 or 0x02 the write time and the entry go into the buffer and
** *stream gets the handle's read stream, open at the first selected user
** field, else the whole record is read and *stream stays NULL. zqcfget
** moves the stream to its next field: the tag, the value position and, for
** tag 24, the value's byte count (position and count may be NULL); the
** stream then delivers the value (zqfread, ZQFGETC) and ends with it; past
** the last field it fails with ZQEEOF. The caller ends with zqfclose; until
** then the handle's record reads fail with ZQESTRMOPN. zqcsfree frees the
** handle's idle streams: 1 the read stream, 2 the write stream, 3 both, 0
** none. zqcsread 0 or -1; zqcsdup and zqcssdup 1 found, 0 not found, -1.
*/
ZQAPI int32_t zqcsread(ZQSESS *s, ZQCH *handle, ZQSTREAM **stream, ZQCREC *record, int32_t how,
                       int32_t selection, const uint16_t *ids, int32_t id_count) ZQNOTHROW;
ZQAPI int32_t zqcsdup(ZQSESS *s, ZQCH *handle, ZQSTREAM **stream, const ZQCREC *key, int32_t first,
                      int32_t last, ZQCREC *record, int32_t how, int32_t selection, const uint16_t *ids,
                      int32_t id_count) ZQNOTHROW;
ZQAPI int32_t zqcssdup(ZQSESS *s, ZQCH *handle, ZQSTREAM **stream, const ZQCREC *key, int32_t first,
                       ZQCREC *record, int32_t how, int32_t selection, const uint16_t *ids,
                       int32_t id_count) ZQNOTHROW;
ZQAPI int32_t zqcfget(ZQSESS *s, ZQCH *handle, uint16_t *tag, int32_t *position, uint16_t *count) ZQNOTHROW;
ZQAPI int32_t zqcsfree(ZQSESS *s, ZQCH *handle) ZQNOTHROW;

/*
** Writing records. zqchwr writes the buffer as record record->record (0: a
** new record, whose number it puts there) with its write time, its document
** entry and, when entry flag 0x01 is set or no field has tag 31, the entry
** date as the record's first date; zqchrw merges changes into a record read
** before with zqchrd on the same handle (a handle with a double field
** table) and writes it only when something changed; zqcsrwrt rewrites the
** stored record, its fields streamed through. Mode bits of zqchrw and
** zqcsrwrt: 0x01 the new values of a tag join the stored ones instead of
** replacing them; of zqcsrwrt also 0x02 return a read stream on the
** rewritten record, 0x04 take the document entry from the buffer. zqcdodyx
** runs a dynamic-index update that a write could not finish (99 when none
** is pending). zqcswrt opens a record for writing field by field: each
** zqcfput begins the next field (count: the byte count of a tag-24 value),
** whose value is then written to the stream; zqfclose commits the record.
** All return 0 or -1.
*/
ZQAPI int32_t zqchwr(ZQSESS *s, ZQCH *handle, ZQCREC *record) ZQNOTHROW;
ZQAPI int32_t zqchrw(ZQSESS *s, ZQCH *handle, ZQCREC *changes, ZQCREC *stored, int32_t mode) ZQNOTHROW;
ZQAPI int32_t zqcsrwrt(ZQSESS *s, ZQCH *handle, ZQCREC *record, ZQSTREAM **stream, int32_t mode) ZQNOTHROW;
ZQAPI int32_t zqcdodyx(ZQSESS *s, ZQCH *handle) ZQNOTHROW;
ZQAPI int32_t zqcswrt(ZQSESS *s, ZQCH *handle, ZQSTREAM **stream, ZQCREC *record) ZQNOTHROW;
ZQAPI int32_t zqcfput(ZQSESS *s, ZQCH *handle, uint16_t tag, int32_t count) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Catalog drivers                                                          */
/* ------------------------------------------------------------------------ */

/*
** Records of a catalog are reached through the driver table zqcvsw, row
** descriptor->kind (0 indexed, 1 sequential), nine slots each. Every slot but
** pnxt takes the volume and its descriptor. A record's body is a stream of
** tagged fields: rd opens it as a read stream, zqcdgnxt moves to each field
** and the stream's get operation (ZQFGETC) returns the value's bytes, -1 at
** its end; wr opens a write stream, pnxt begins each field and the stream's
** put operation (ZQFPUTC) takes the value's bytes; zqfclose commits it.
** Streams of ordinary records belong to the caller, who reuses them with the
** next rd or wr and frees them with zqfbfr after their close; streams of the
** header record are freed by their close.
**
**   del   free a record's chain; its entry gets first block 0, the status, hash 0
**   find  the next record after position.record whose entry hash is the key's:
**         1 found, 0 none up to last (0: the end), -1 error
**   pnxt  begin the next field of a write stream (length: that of an id 24)
**   rd    open a record (read flag 0x20: the header record) as a read stream
**   wr    open a write stream; position.record 0 makes a new record
**   sget  the status bits of position.record into position.status
**   sput  give position.record the status position.status
**   flsh  write out the index page; release: also give up the entry locks
**   step  move position.record by how: 0, 1 off either end, -1 error
** rd and wr return the stream, or NULL with the error; the other slots 0 (or
** as said) or -1 with the error.
*/
typedef struct ZQCPOS {
  int32_t record; /* 1 = first record */
  int16_t status; /* the status bits of the record's index entry */
} ZQCPOS;

/* Read flags of rd. */
#define ZQCRALL 0x03     /* selection: 3 all fields, 1 the listed ids only, 2 all but the listed ids */
#define ZQCRENTRY 0x04   /* the document-entry ids and 26 whatever the selection says */
#define ZQCRREWRT 0x10   /* the record is read to be rewritten while this stream is open */
#define ZQCRHEADER 0x20  /* the header record instead of position.record */
#define ZQCREXCL 0x80    /* the listed ids are always excluded */
/* Write flags of wr. */
#define ZQCWFRESH 0x01   /* into fresh blocks; the old chain is freed only after success */
#define ZQCWHEADER 0x20  /* the header record */
/* How of step. */
#define ZQCSPREV 128
#define ZQCSNEXT 512
#define ZQCSFIRST 2176
#define ZQCSLAST 2560

typedef int32_t (*ZQCDDEL)(ZQCVOL *volume, ZQCDESC *descriptor, int32_t record, int32_t status);
typedef int32_t (*ZQCDFIND)(ZQCVOL *volume, ZQCDESC *descriptor, const char *key, ZQCPOS *position,
                            int32_t last);
typedef int32_t (*ZQCDPNXT)(ZQSTREAM *stream, uint16_t id, int32_t length);
typedef ZQSTREAM *(*ZQCDRD)(ZQCVOL *volume, ZQCDESC *descriptor, ZQSTREAM *reuse, ZQCPOS *position,
                            const uint16_t *ids, int32_t count, int32_t flags, int32_t lock);
typedef ZQSTREAM *(*ZQCDWR)(ZQCVOL *volume, ZQCDESC *descriptor, ZQSTREAM *reuse, ZQCPOS *position,
                            const char *key, int32_t entries, int32_t flags);
typedef int32_t (*ZQCDSGET)(ZQCVOL *volume, ZQCDESC *descriptor, ZQCPOS *position, int32_t lock);
typedef int32_t (*ZQCDSPUT)(ZQCVOL *volume, ZQCDESC *descriptor, ZQCPOS *position);
typedef int32_t (*ZQCDFLSH)(ZQCVOL *volume, int32_t release);
typedef int32_t (*ZQCDSTEP)(ZQCVOL *volume, ZQCDESC *descriptor, ZQCPOS *position, int32_t how);

typedef struct ZQCDRV {
  ZQCDDEL del;
  ZQCDFIND find;
  ZQCDPNXT pnxt;
  ZQCDRD rd;
  ZQCDWR wr;
  ZQCDSGET sget;
  ZQCDSPUT sput;
  ZQCDFLSH flsh;
  ZQCDSTEP step;
} ZQCDRV;

ZQAPI extern const ZQCDRV zqcvsw[2];

/* Record streams: the next selected field (0, or -1 with 22 at the end), the
** collection handle a stream re-reaches its volume through, the rest of the
** current value as a text (-1 without an error when it does not fit), and a
** packed DOS date-time as seconds since 1970. */
ZQAPI int32_t zqcdgnxt(ZQSTREAM *stream, uint16_t *id, int32_t *position, int32_t *length,
                       int32_t count_dates) ZQNOTHROW;
ZQAPI int32_t zqcdhndl(ZQSTREAM *stream, uint16_t collection) ZQNOTHROW;
ZQAPI int32_t zqcrfbch(ZQSTREAM *stream, char **buffer, const char *end, int32_t *length) ZQNOTHROW;
ZQAPI int32_t zqufatt(uint32_t dos_time) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Document type definitions                                                */
/* ------------------------------------------------------------------------ */

/*
** A collection's DTD is a text of internal text stored in its catalog's
** header record (field 26 the time it was written, then field 22 the text):
** CSI "$w", then per element CSI p1;p2;p3;p4;p5 SP "w", an optional name, any
** number of attribute sequences and CSI "!w", then CSI "#w". Its parsed table
** ZQDTD is one block: the count, the index of the default element (p1 = 0;
** -1 when none), the elements, then the string area: per element its name,
** its attributes (each NUL-ended) and an empty string. The table belongs to
** the collection; hosts read it between zqdtdbhf and zqdtdbht.
*/
typedef struct ZQDTDEL {
  int16_t p1;            /* element id, unique; 0 the default element */
  int16_t p2;
  int16_t p3;            /* the zone; at least 2 but for the default */
  int16_t p4;
  int16_t p5;
  uint32_t name;         /* offset of the name in the string area */
  uint16_t mode_set;     /* index-mode bits the element sets */
  uint16_t mode_cleared; /* index-mode bits it clears */
} ZQDTDEL;

typedef struct ZQDTD {
  int16_t count;
  int16_t default_index;
  ZQDTDEL elements[1];   /* count of them; the string area follows */
} ZQDTD;

/* Token kinds of zqdtdpar. */
#define ZQDTSTART 0
#define ZQDTELEMENT 1    /* parameters: final byte, intermediate, p1 to p5 */
#define ZQDTNAME 2       /* empty when the element has none */
#define ZQDTATTR 3
#define ZQDTENDEL 4
#define ZQDTEND 5

ZQAPI int32_t zqdtrd(ZQSESS *s, uint16_t collection, ZQSTREAM **stream, uint32_t *write_time,
                     int32_t lock) ZQNOTHROW;
ZQAPI int32_t zqdtwr(ZQSESS *s, uint16_t collection, ZQSTREAM **stream) ZQNOTHROW;
ZQAPI int32_t zqdtdpar(ZQSESS *s, ZQSTREAM *stream, int32_t *state, char *token, int32_t size, int32_t *kind,
                       int32_t *parameters) ZQNOTHROW;
ZQAPI ZQDTD *zqdtdbhf(ZQSESS *s, uint16_t collection) ZQNOTHROW;
ZQAPI int32_t zqdtdbht(ZQSESS *s, uint16_t collection) ZQNOTHROW;
ZQAPI ZQDTDEL *zqdtdele(ZQSESS *s, ZQDTD *table) ZQNOTHROW;
ZQAPI int32_t zqdtdefi(ZQSESS *s, const ZQDTD *table, int32_t zone, int32_t *element,
                       int32_t *default_element) ZQNOTHROW;
ZQAPI int32_t zqdtdfat(ZQSESS *s, const ZQDTD *table, int32_t element, int32_t code,
                       const char **attribute) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Catalog handles                                                          */
/* ------------------------------------------------------------------------ */

/*
** A catalog handle is a cursor over the catalog of an open collection handle,
** on this machine or on a server: its filter (required and excluded status
** bits), its current record and the memory records are read into. Open
** flags: 0x04 read-only use, 0x08 double field table, 0x40 caller areas
** (zqchsi), 0x80 document entries only, 0x100 a second value area. The how
** of zqcrgi is a step of the driver table (ZQCSFIRST, ZQCSLAST, ZQCSNEXT,
** ZQCSPREV), or 1 for the record given in the position.
*/

ZQAPI ZQCH *zqchop(ZQSESS *s, uint16_t collection, int32_t required, int32_t excluded, int32_t flags) ZQNOTHROW;
ZQAPI ZQCH *zqchro(ZQSESS *s, uint16_t collection, ZQCH *handle, int32_t required, int32_t excluded,
                   int32_t flags) ZQNOTHROW;
ZQAPI int32_t zqchcl(ZQSESS *s, ZQCH *handle) ZQNOTHROW;
ZQAPI int32_t zqchin(ZQSESS *s, ZQCH *handle, void **areas, void **value_areas, int32_t *capacity) ZQNOTHROW;
ZQAPI int32_t zqchgi(ZQSESS *s, ZQCH *handle) ZQNOTHROW;
ZQAPI int32_t zqchsi(ZQSESS *s, ZQCH *handle, void *block) ZQNOTHROW;
ZQAPI int32_t zqchsk(ZQSESS *s, ZQCH *handle, int32_t record) ZQNOTHROW;
ZQAPI int32_t zqcrgi(ZQSESS *s, ZQCH *handle, ZQCPOS *position, int32_t how) ZQNOTHROW;
ZQAPI int32_t zqcdel(ZQSESS *s, ZQCH *handle, int32_t record) ZQNOTHROW;
ZQAPI int32_t zqchun(ZQSESS *s, ZQCH *handle) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Catalog records: wire form, names, display columns                       */
/* ------------------------------------------------------------------------ */

/*
** A record crosses the connection in one form: the sender's "C22i" {record
** number, entry count, field count, value bytes}, the receiver's status (1
** refuses, with its error record), then each document entry, each field with
** a tag and a value, and the record's status (and write time in the full
** form). The wire carries no pointer: values go as their bytes, texts
** without their NUL, and the receiver points its fields into its own areas.
**
** zqnwcinf sends a record (the message is ended only with end); full 0
** recomputes each text's length and stores it back. as_is translates the
** names with the set "z" instead of the catalog name translation.
** zqnrcinf receives one into the catalog handle's areas, or into the
** session's scratch block for a handle of document entries only.
*/
ZQAPI int32_t zqnwcinf(ZQSESS *s, ZQNFB *connection, ZQCREC *record, int32_t full, int32_t end,
                       int32_t as_is) ZQNOTHROW;
ZQAPI int32_t zqnrcinf(ZQNFB *connection, ZQCH *handle, ZQCREC *record, int32_t full, int32_t as_is) ZQNOTHROW;
/* A scratch block of at least size bytes, owned by the session and reused by
** later calls (a record received into it lasts until the next call). */
ZQAPI int32_t zqnscrch(ZQSESS *s, int32_t who, void **block, int32_t size) ZQNOTHROW;

/* A local name to the form stored in the catalog: the set "default" into
** the internal character set, "\" made "/", and with upper the letters a to
** z made upper case; a name that does not fit out_size is error 36. */
ZQAPI int32_t zqcti(ZQSESS *s, const char *path, char *out, int32_t out_size, int32_t upper) ZQNOTHROW;
/* The first document entry's file name and filter list from the stored form
** to the local one, the file name through zqufnr with normalise. */
ZQAPI int32_t zqctncs(ZQSESS *s, ZQCREC *record, int32_t normalise) ZQNOTHROW;

/* A display column of zqcffmt, laid out like a ZQCFLD. */
typedef struct ZQCFCOL {
  int32_t position;     /* out: the value position of the field shown, 0 none */
  char *text;           /* the column's buffer */
  uint16_t flags;       /* ZQCF*, and date format flags for zqdhntos */
  uint16_t capacity;    /* bytes of text, the NUL included with ZQCFNUL */
  uint16_t width;       /* characters */
  uint16_t tag;         /* the field shown; 3 the document's file name */
  uint16_t occurrence;  /* the n-th field with the tag; 0 and 1 the first */
  uint16_t reserved;
} ZQCFCOL;

/* Column flags (the bits 0x10, 0x20, 0x40, 0x80 and those above 0x100 are
** date format flags). */
#define ZQCFNUL 0x0001    /* the text ends with a NUL */
#define ZQCFPAD 0x0002    /* blanks up to the width */
#define ZQCFDAYS 0x0004   /* blanks up to the width, dates as yyyymmdd */
#define ZQCFSTRICT 0x0100 /* dates parsed strictly */

ZQAPI int32_t zqcffmt(ZQSESS *s, int32_t reserved, const ZQCREC *record, ZQCFCOL *columns,
                      int32_t count) ZQNOTHROW;
/* Dictionaries and stop lists                                              */
/* ------------------------------------------------------------------------ */

/*
** A collection's dictionary (its DCT file, with the postings file REF): every
** indexed term once, in sort order, front-coded, with the tables and the stop
** list it was built with. An open dictionary (ZQDCTH) and a stop list with
** its tables (ZQSTOPL) are opaque; a term is handed out in the caller's
** ZQTERM, which also carries the decoding state from one entry to the next.
*/
typedef struct ZQDCTH ZQDCTH;
typedef struct ZQSTOPL ZQSTOPL;

typedef struct ZQTERM {
  int32_t postings;     /* REF offset of the term's postings; 0x80000000 for a stop entry */
  int32_t spare;        /* not set by the dictionary readers */
  int32_t max_hits;     /* largest number of hits in one document */
  int32_t hits;         /* total hits */
  int32_t documents;    /* number of documents */
  int32_t start_cid;    /* 0 from every dictionary read */
  uint16_t length;      /* bytes of the term; 0 at the end of the dictionary */
  uint16_t zone;        /* the term's zone; 64010 at the end */
  unsigned char term[253]; /* the term bytes, NUL-terminated */
} ZQTERM;

/* Flags of zqdcthrd and zqdctopn. */
#define ZQDOWRITE 0x02  /* open the dictionary for reading and writing */
#define ZQDOTABLE 0x04  /* load the tables block (zqdctopn: or build the stop list) */
#define ZQDOINDEX 0x08  /* load the block index, stand at the first term */
#define ZQDOTABL2 0x10  /* load the tables block */
#define ZQDOFIRST 0x20  /* without ZQDOINDEX: only stand at the first term */

/* Memory for a stop list's hash index; NULL takes the engine's heap. */
typedef void *(*ZQSTPALLOC)(ZQSESS *s, uint32_t size);

ZQAPI ZQSTOPL *zqdcthrd(ZQSESS *s, const char *dct_path, const char *ref_path, int32_t unused, int32_t flags,
                        ZQDCTH **handle) ZQNOTHROW;
ZQAPI ZQDCTH *zqdctopn(ZQSESS *s, const char *dct_path, const ZQCFG *configuration, int32_t flags,
                       int32_t charset_type, ZQSTREAM *messages, const char *label) ZQNOTHROW;
ZQAPI int32_t zqdctcls(ZQDCTH *handle) ZQNOTHROW;
ZQAPI int32_t zqdctfcl(ZQDCTH *handle) ZQNOTHROW;
ZQAPI int32_t zqdclcmp(ZQSESS *s, ZQDCTH *handle) ZQNOTHROW;
ZQAPI int32_t zqdctget(ZQDCTH *handle, ZQTERM *term) ZQNOTHROW;
ZQAPI int32_t zqdctfnd(ZQDCTH *handle, ZQTERM *term, const char *word, int32_t zone) ZQNOTHROW;
ZQAPI int32_t zqdctstp(ZQDCTH *handle, ZQTERM *term, int32_t direction) ZQNOTHROW;
ZQAPI int32_t zqbiinit(ZQSESS *s, int32_t overwrite, const char *dct_path, const char *ref_path) ZQNOTHROW;
ZQAPI int32_t zqdctmrk(ZQSESS *s, const char *dct_path, int32_t set) ZQNOTHROW;
ZQAPI int32_t zqstpbld(ZQSESS *s, ZQSTOPL *tables, ZQSTPALLOC allocator, ZQSTREAM *messages,
                       int32_t flags) ZQNOTHROW;
ZQAPI int32_t zqstpfnd(ZQSESS *s, const ZQSTOPL *tables, const char *word) ZQNOTHROW;
ZQAPI void zqstpfr(ZQSTOPL *tables) ZQNOTHROW;
/* Dictionary browse handles                                                */
/* ------------------------------------------------------------------------ */

/*
** A browse handle (opaque) lists the words of a collection's dictionary from
** a starting word: the word itself (kind 1), the words that begin with it
** (2) or every word from it on (4), each in the zones of the handle's zone
** ranges, forwards or backwards, with the zones of the current word and
** their counts. The zone text is a list separated by ';' of zones N or
** ranges LOW:HIGH (at most 20 kept; empty: zone 32). On a server's
** collection every call is answered by the server's handle.
**
** zqxhrd's word buffer must hold ZQXHWORD bytes: a word is at most 252.
** zqxhgf returns the next zone of the current word in range, ZQXHEND after
** the last one (documents and hits 0 then; 254 is also a real zone), 0 on
** error.
*/
typedef struct ZQXH ZQXH;

#define ZQXHWORD 253  /* bytes of zqxhrd's word buffer */
#define ZQXHEND 254   /* zqxhgf: the zones of the word are done */

/* Mode bits of zqxhop: one kind (0 counts as ZQXHEXACT), the form bits
** ZQXHFORM (0 counts as ZQXHFORM), and the options. */
#define ZQXHEXACT 0x01   /* the starting word itself */
#define ZQXHPREFIX 0x02  /* the words that begin with it */
#define ZQXHFROM 0x04    /* every word from it on */
#define ZQXHFORM 0x10    /* bits 4..5: 0x20 and 0x30 are refused */
#define ZQXHCOUNT 0x40   /* zqxhrd's count: the word's hits over its zones in range */
#define ZQXHMSEC 0x80    /* the time limit is in milliseconds (at most 65000), else seconds (65) */

/* The codes of zqxstat. */
#define ZQXSVER 1   /* the dictionary's format version */
#define ZQXSFLAG 2  /* its header flags */

/* A position of a browse handle (zqxhtl, zqxhsk). */
typedef struct ZQXHPOS {
  int32_t stream_position;  /* of the dictionary's read stream */
  int32_t postings;         /* the current term's postings offset, hits and documents */
  int32_t hits;
  int32_t documents;
  int32_t last_entry;       /* the dictionary's last entry read */
  int32_t saved_result;     /* 0 end, 1 stop entry, 2 term */
  uint16_t state;
  uint16_t term_length;
  unsigned char term[253];  /* the current term, NUL-terminated */
  char word[254];           /* the current word, NUL-terminated */
} ZQXHPOS;

ZQAPI ZQXH *zqxhop(ZQSESS *s, uint16_t collection, ZQXH **handle, const char *word, const char *zones,
                   int32_t mode, int32_t time_limit) ZQNOTHROW;
ZQAPI int32_t zqxhrd(ZQSESS *s, ZQXH *handle, int32_t direction, char *word, int32_t *count) ZQNOTHROW;
ZQAPI uint16_t zqxhgf(ZQSESS *s, ZQXH *handle, int32_t direction, int32_t *documents, int32_t *hits) ZQNOTHROW;
ZQAPI int32_t zqxhtl(ZQSESS *s, ZQXH *handle, ZQXHPOS *position) ZQNOTHROW;
ZQAPI int32_t zqxhsk(ZQSESS *s, ZQXH *handle, const ZQXHPOS *position) ZQNOTHROW;
ZQAPI int32_t zqxstat(ZQSESS *s, ZQXH *handle, int32_t code, int32_t *value) ZQNOTHROW;
ZQAPI int32_t zqxhcl(ZQSESS *s, ZQXH *handle) ZQNOTHROW;
/* Dynamic index                                                            */
/* ------------------------------------------------------------------------ */

/*
** A collection's dynamic index (its DYX file): the B-tree into which record
** changes are indexed between builds. zqbyinit creates an empty one;
** zqbystat reads its header and the counters of its open state.
*/
typedef struct ZQBYPARM {
  int32_t node_size;    /* 512 to 65280, rounded down to a multiple of 256; 0 or less: 4096 */
  int32_t header_flags; /* 0x80 two-byte zones, 0x100 summaries; other bits are dropped */
} ZQBYPARM;

/* The most values zqbystat fills: allocation end, node size, height, header
** flags, reads, writes, header reads, header writes, node reads at levels 0,
** 1, 2 and 3 or more, node writes at the same levels. */
#define ZQBYSTATMAX 16

ZQAPI int32_t zqbyinit(ZQSESS *s, int32_t overwrite, const char *path, ZQBYPARM *parameters) ZQNOTHROW;
ZQAPI int32_t zqbystat(ZQSESS *s, uint16_t handle, int32_t *values, int32_t count) ZQNOTHROW;
/* Position maps                                                            */
/* ------------------------------------------------------------------------ */

/*
** A position map is the value of a record's first field with tag 24: version
** 1, A, B, two bytes for the writer, then entries of a start delta (a
** variable-length integer) and A + B big-endian 32-bit values. The first
** entry starts at its delta - 1, every later one at the previous start plus
** its delta. A map (opaque) reads the field in the caller's record buffer,
** which must stay unchanged while the map is used. The result vector of
** zqcmrd and zqcmgi holds 2 + A + B values: the entry's start, the next
** entry's start (2147483647 after the last), the A values, the B values.
*/
typedef struct ZQCMAP ZQCMAP;

#define ZQCMTAG 24 /* the record tag of a position map */

ZQAPI ZQCMAP *zqcmop(ZQSESS *s, uint16_t collection, const ZQCREC *record, ZQCMAP *reuse, int32_t *a,
                     int32_t *b) ZQNOTHROW;
ZQAPI int32_t zqcmcl(ZQSESS *s, ZQCMAP *map) ZQNOTHROW;
ZQAPI int32_t zqcmrd(ZQSESS *s, uint16_t collection, const ZQCMAP *map, int32_t n, int32_t *result) ZQNOTHROW;
ZQAPI int32_t zqcmgi(ZQSESS *s, uint16_t collection, const ZQCMAP *map, int32_t position, int32_t *count,
                     int32_t *result) ZQNOTHROW;
/* Splits a record id of a compound collection into the member's record id
** and the member number 1 to n (0 and the id itself for a collection of no
** members). */
ZQAPI int32_t zqcmcid(ZQSESS *s, uint16_t collection, int32_t id, int32_t *record, int32_t *member) ZQNOTHROW;

/* ------------------------------------------------------------------------ */
/* Client/server transport                                                  */
/* ------------------------------------------------------------------------ */

/*
** The channel block of a network connection. The engine allocates it at a
** driver's request (zqngnfb) and the driver's close slot frees it (zqnfnfb);
** engine and drivers are built apart, so the field order is fixed.
*/
typedef int32_t (*ZQNFBCLOSE)(ZQNFB *channel);
typedef int32_t (*ZQNFBREAD)(ZQNFB *channel, void *buffer, int32_t length);
typedef int32_t (*ZQNFBWRITE)(ZQNFB *channel, const void *data, int32_t length);

/* Bits of ZQNFB.flags. */
#define ZQNFNOCACHE 0x1 /* the connection is closed when its last user releases it */
#define ZQNFOWNBUF 0x2  /* owned_buffer belongs to the channel and is freed with it */
#define ZQNFBROKEN 0x4  /* out of step with its peer (garbled packet, failed call): of no further use */

struct ZQNFB {
  ZQNFBCLOSE chclose;       /* closes the connection and frees the block */
  ZQNFBREAD chread;         /* reads up to length bytes (1 or more); length 0 polls */
  ZQNFBWRITE chwrite;       /* writes all length bytes */
  int32_t packet_size;      /* largest packet; the login replaces the driver's value */
  uint32_t flags;           /* ZQNFNOCACHE, ZQNFOWNBUF, ZQNFBROKEN */
  void *owned_buffer;       /* packet buffer owned by the channel, or NULL */
  void *buffer;             /* buffer of the current marshalling call, or NULL */
  int32_t count;            /* pending bytes out, or next unread byte of a packet in */
  int32_t end;              /* last byte of the loaded packet; -1 when none */
  ZQNFB *lower;             /* the channel this one is stacked on, or NULL */
  uint16_t peer_version;    /* the server's protocol version, set at login */
  ZQSESS *session;          /* where the driver reports its errors */
  unsigned char private_bytes[]; /* the driver's own state */
};

/*
** The network-driver interface (ZQNDRIF), as the plug-in table (kind
** ZQPLGKINF) names a driver: ndropen opens a client channel to a host,
** ndrserve accepts one on the server side and may rewrite the driver spec
** buffer (at least 64 bytes) into a hand-over text. The optional third and
** fourth entry points (NULL for "-") let the collection locator ask the
** driver itself when a server list entry names a driver and no server:
** ndrfind locates a collection (0 found, the locator's path, directory and
** drive filled; else error 9 when the collection is not there, or 65 with
** sub-code 62 when the driver cannot locate); ndrlist calls back for every
** server it knows (mode ZQNDRSERVERS: name NULL) or every collection
** (ZQNDRCOLLS) until a call-back answers 1, and returns a negative value on
** failure (65 with sub-code 62: the driver cannot list).
*/
typedef ZQNFB *(*ZQNDROPEN)(ZQSESS *s, const char *host, const char *spec);
typedef ZQNFB *(*ZQNDRSERVE)(ZQSESS *s, char *spec);
typedef int32_t (*ZQNDRFIND)(ZQSESS *s, const char *spec, const char *name, ZQBLOC *locator);
typedef int32_t (*ZQNDRLISTCB)(const char *name, const char *server, void *context);
typedef int32_t (*ZQNDRLIST)(ZQSESS *s, const char *spec, ZQNDRLISTCB callback, void *context,
                             int32_t mode);
typedef struct ZQNDRV {
  char name[32];            /* the driver spec's first 31 characters, or the table name */
  ZQNDROPEN ndropen;
  ZQNDRSERVE ndrserve;
  ZQNDRFIND ndrfind;        /* NULL when the driver has none */
  ZQNDRLIST ndrlist;        /* NULL when the driver has none */
} ZQNDRV;

/* Modes of ndrlist. */
#define ZQNDRSERVERS 1 /* call back (NULL, server address, context) */
#define ZQNDRCOLLS 2   /* call back (collection name, server address, context) */

/* Flags of zqngnfb. */
#define ZQNGCLIENT 0x1 /* a client channel: a lower spec is opened with zqnopen */
#define ZQNGSERVER 0x2 /* a server channel: a lower spec is accepted with zqnserve */

ZQAPI int32_t zqnlunk(void) ZQNOTHROW;
ZQAPI int32_t zqnctini(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqnctrm(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqnctfnd(ZQSESS *s, const char *address, const char *spec, int32_t *index) ZQNOTHROW;
ZQAPI int32_t zqnctchn(ZQSESS *s, ZQNFB *channel, char **address, char **spec) ZQNOTHROW;
ZQAPI int32_t zqnfbbuf(ZQSESS *s, ZQNFB *channel, void *buffer, int32_t size, uint16_t peer_version,
                       uint32_t flags) ZQNOTHROW;
ZQAPI ZQNFB *zqnconn(ZQSESS *s, const char *address, const char *spec) ZQNOTHROW;
ZQAPI int32_t zqnucon(ZQSESS *s, ZQNFB *channel, int32_t mode) ZQNOTHROW;
ZQAPI int32_t zqncdrop(ZQSESS *s) ZQNOTHROW;
ZQAPI int32_t zqunsi(ZQSESS *s, const char *user, const char *password) ZQNOTHROW;
ZQAPI ZQNFB *zqngnfb(ZQSESS *s, const char *host, const char *spec, ZQNFBREAD chread, ZQNFBWRITE chwrite,
                     ZQNFBCLOSE chclose, int32_t private_size, int32_t flags) ZQNOTHROW;
ZQAPI int32_t zqnfnfb(ZQNFB *channel) ZQNOTHROW;
ZQAPI int32_t zqnfsrch(ZQSESS *s, const char *spec, ZQNDRV *driver) ZQNOTHROW;
ZQAPI int32_t zqn1stnf(ZQSESS *s, ZQNDRV *driver) ZQNOTHROW;
ZQAPI ZQNFB *zqnopen(ZQSESS *s, const char *host, const char *spec) ZQNOTHROW;
ZQAPI ZQNFB *zqnserve(ZQSESS *s, char *spec) ZQNOTHROW;
ZQAPI int32_t zqnread(ZQSESS *s, ZQNFB *channel, void *buffer, int32_t length) ZQNOTHROW;
ZQAPI int32_t zqnwrite(ZQSESS *s, ZQNFB *channel, const void *data, int32_t length) ZQNOTHROW;
ZQAPI int32_t zqnclose(ZQSESS *s, ZQNFB *channel) ZQNOTHROW;
ZQAPI int32_t zqnpacksz(ZQSESS *s, ZQNFB *channel) ZQNOTHROW;
ZQAPI uint16_t zqnver(ZQSESS *s, ZQNFB *channel) ZQNOTHROW;
ZQAPI int32_t zqnprntf(ZQSESS *s, ZQNFB *connection, const char *format, ...) ZQNOTHROW;
ZQAPI int32_t zqnscanf(ZQSESS *s, ZQNFB *connection, const char *format, ...) ZQNOTHROW;

/*
** Call-backs: a server sends them ahead of a reply, and zqnscanf hands each
** one to zqncbdsp, which reads its 16-bit code and runs the handler of that
** code. A handler returns below 0 on failure (the error is set), 0 when done,
** 1 when the session's error is to be reported back to the server.
*/
typedef int32_t (*ZQNCBFN)(ZQSESS *s, ZQNFB *channel);
ZQAPI int32_t zqncbdsp(ZQSESS *s, ZQNFB *channel, ZQNFB **channel_out) ZQNOTHROW;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZQ_H */
