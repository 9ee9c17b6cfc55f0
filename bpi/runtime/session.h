// session.h: the session record ZQSESS, the root of everything the engine
// holds for a host.
//
// The session is one heap block: this header, then the handle table of
// kHandleSlotCount ZQHSLOT slots (handle_table.cc). zqapiini (session.cc)
// makes it zero-filled and sets the start values noted beside each field;
// zqapitrm releases what hangs off it in a fixed order. Fields keep the order
// of the session's record, the error block first; later subsystems append
// theirs at the end.
#ifndef ZQ_RUNTIME_SESSION_H
#define ZQ_RUNTIME_SESSION_H

#include <cstdint>
#include <cstdio>

#include "bpi/zq.h"

// Records owned by other parts of the engine, reached through the session.
struct ZQBUFPL;   // block-buffer pool (buffer_pool.h)
struct ZQRFDESC;  // descriptor table entry (raw_files.h)
struct ZQNCENT;   // connection table entry (net/connections.h)
struct ZQMFILE;   // open object file
struct ZQMSGH;    // open message object
struct ZQCLHND;   // client-handle registry entry
struct ZQENV;     // the session's environment list
struct ZQPLGENT;  // plug-in table entry
struct ZQFXTAB;   // document-access block (document readers)
struct ZQBUILD;   // index build in progress
struct ZQSISTAT;  // search state
struct ZQFCA;     // filter context area (documents/filter_context.cc)

// A growable message text: the capacity grows in steps of 256 and stays larger
// than the text's length.
struct ZQEMSG {
  std::uint16_t capacity;
  char* text;  // heap text, or NULL when none was ever set
};

// One slot of the handle table. A registered object is a heap block whose
// first 16-bit word holds its own handle (the slot number).
struct ZQHSLOT {
  void* object;          // the object, or NULL
  void* saved_object;    // the object pointer kept while the slot is unpinned
  std::uint16_t owner;   // 0, or the handle of the owning object; slot 0: slot count
  std::uint8_t kind;     // 0 free, 1 object; slot 0 holds 5
  std::uint8_t pins;     // pin count, 0 to 255
};
static_assert(sizeof(ZQHSLOT) == 2 * sizeof(void*) + 8, "ZQHSLOT layout");

namespace zq {

constexpr int32_t kHandleSlotCount = 200;
constexpr std::uint8_t kSlotFree = 0;
constexpr std::uint8_t kSlotObject = 1;
constexpr std::uint8_t kSlotReserved = 5;  // slot 0

// Bits of ZQSESS::flags.
constexpr std::uint16_t kSessionUserSearchList = 0x1;  // ZELSEARCH or ZELPATH in the list
constexpr std::uint16_t kSessionTemporaryStore = 0x2;  // the search store is a temporary file

// Bits of ZQSESS::flag_byte (flags.cc).
constexpr std::uint8_t kFlagDebug = 0x01;
constexpr std::uint8_t kFlagVerbose = 0x02;
constexpr std::uint8_t kFlagVeryVerbose = 0x04;
constexpr std::uint8_t kFlagMt = 0x08;
constexpr std::uint8_t kFlagSt = 0x10;

constexpr int32_t kDefaultSearchCacheSlots = 3;
constexpr int32_t kDefaultImmediateSortBudget = 0x20000;
constexpr int32_t kDefaultMaxDeleted = 0x4000;
constexpr int32_t kDefaultLineWidth = 256;
constexpr std::size_t kStoreNameSize = 258;

}  // namespace zq

struct ZQSESS {
  ZQERR error;                         // the error triple (errors.cc)
  ZQEMSG message;                      // error message text (zqesmsg, zqegmsg)
  int32_t option_word;                 // -1; zqapimod ZQAPFLAGS, sent to servers
  int32_t search_cache_slots;          // 3; first start parameter
  int32_t third_parameter;             // 0; stored, never read
  int32_t connection_table_size;       // -1 (127 when the table is made)
  int32_t immediate_sort_budget;       // 0x20000 bytes; zqapimod ZQAPMEM
  ZQPM* stack_pool;                    // stack_pool.cc
  ZQBUILD* build;                      // the build in progress, or NULL
  ZQMFILE* search_store;               // the session search store, or NULL
  uint16_t search_state_frame;         // stack-pool frame of the search state, 0 = none
  char* search_list_block;             // search list, PATH copy, creation directory
  char* path_copy;                     // inside search_list_block, or NULL
  char* creation_directory;            // inside search_list_block
  char* temporary_directory;           // heap text ending in '/', or NULL
  ZQBUFPL* buffer_pool;                // buffer_pool.cc
  ZQNCENT* connections;                // net/connections.cc
  void** plugin_libraries;             // loaded plug-in libraries
  int32_t plugin_library_count;
  ZQPLGENT* plugin_table;              // the plug-in table, read on first use
  int32_t plugin_entry_count;
  int32_t scratch_fd;                  // -1; raw descriptor of the scratch file
  int32_t handle_table_offset;         // bytes from the session to the handle table
  uint16_t flags;                      // kSession... bits
  char store_file_name[zq::kStoreNameSize];  // file of a temporary search store
  ZQMFILE* message_container;          // the message file, or NULL
  uint16_t open_message_objects;
  void* field_collector;               // index build
  void* marks;
  void* case_table;
  void* query_parse_stack;             // search engine
  void* query_special_characters;
  void* thesaurus_list;
  ZQSISTAT* search_state;              // pointer while the search state is pinned
  uint8_t flag_byte;                   // kFlag... bits (flags.cc)
  const char* month_names;             // 36 letters, three per month
  char date_separator;                 // '/'
  void* net_scratch;                   // scratch buffer of the record wire form
  int32_t net_scratch_size;
  ZQFXTAB* document_access;            // made by zqfxin, freed by zqfxte
  int32_t line_width;                  // 256; formatted-text line width
  int32_t stop_request;                // zqutstpidx sets it, zqubc reads it
  ZQMSGH* engine_messages;             // the engine's message object
  std::FILE* trace_file;               // zqapimod ZQAPTRACE
  ZQENV* environment;                  // the session's environment list
  ZQRFDESC* descriptors;               // raw_files.cc
  int32_t descriptor_count;
  ZQFCA* filter_contexts;              // filter context areas, in creation order
  int32_t max_deleted;                 // 0x4000, or ZQDELMAX
  int32_t session_option;              // zqapimod ZQAPOPT (a 16-bit value)
  bool ended;                          // a zqapitrm failed: only the error block is live
  ZQSTREAM** stream_handles;           // parked streams by handle - 1 (zqfhun, zqfhlk)
  int32_t stream_handle_count;         // entries of stream_handles
  int32_t stream_handles_parked;       // entries of stream_handles in use
  char month_name_text[37];            // month names set by zqdhdflt (dates.cc)
  char* scratch_file_name;             // heap name of the scratch file, or NULL (scratch_file.cc)
  int32_t store_mode;                  // open flags the search store was opened with (zqsmopen)
  int16_t store_list_slot;             // record slot + 1 of the store's server list, 0 = none
  char remote_user[16];                // scrambled login user name (zqunsi), wiped by zqnctrm
  char remote_password[32];            // scrambled login password (zqunsi), wiped by zqnctrm
  ZQCLHND* client_handles;             // cookies of client records for call-backs (client_handles.cc)
  int32_t client_handle_count;         // entries of client_handles, free ones included
  uint32_t last_client_cookie;         // the cookie given last
};

namespace zq {

// The handle table behind the session header.
inline ZQHSLOT* handle_slots(ZQSESS* s) noexcept {
  return reinterpret_cast<ZQHSLOT*>(reinterpret_cast<char*>(s) + s->handle_table_offset);
}

// Records a failure in the session's error block and returns -1, the usual
// failure result of an operation.
inline int32_t fail(ZQSESS* s, int32_t error, int32_t who, int32_t sub = 0) noexcept {
  s->error.zqerrno = error;
  s->error.zqerrsub = sub;
  s->error.zqerrwho = who;
  return -1;
}

// The first failure of an operation whose later steps run all the same (a
// close that goes on closing, a delete that goes on freeing): keep() after
// each failed step saves the triple of the first one; finish() puts it back
// and gives -1, or gives 0 when no step failed.
class FirstFailure {
 public:
  explicit FirstFailure(ZQSESS* s) noexcept : session_(s) {}
  void keep() noexcept {
    if (failed_) return;
    first_ = session_->error;
    failed_ = true;
  }
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] int32_t finish() noexcept {
    if (!failed_) return 0;
    session_->error = first_;
    return -1;
  }

 private:
  ZQSESS* session_;
  ZQERR first_{};
  bool failed_ = false;
};

}  // namespace zq

// Internal operations of the session and the error block.
int32_t zqppbusy(ZQSESS* s) noexcept;
int32_t zqapgopt(ZQSESS* s) noexcept;
int32_t zqesmcpy(ZQEMSG* buffer, const char* text, int32_t length) noexcept;

// Internal flag operations (the others are exported).
int32_t zqmtflgg(ZQSESS* s) noexcept;
int32_t zqvvflgc(ZQSESS* s) noexcept;
int32_t zqmtflgc(ZQSESS* s) noexcept;
int32_t zqstflgc(ZQSESS* s) noexcept;

#endif  // ZQ_RUNTIME_SESSION_H
