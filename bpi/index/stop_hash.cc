// stop_hash.cc: the hash index over the words of a stop list (zqstpbld), the
// stop-word test (zqstpfnd) and the release of a whole tables object
// (zqstpfr). The layout of the index is in stop_list.h.
//
// The dictionary lookup asks zqstpfnd to tell a stop word from a word that
// is not there, so the test runs on every lookup that misses: a bucket's
// chain is walked without copying or allocating.
#include <cstring>

#include "bpi/index/stop_list.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
using zq::stop::kBuckets;

constexpr int32_t kDuplicateMessage = 292;
constexpr int32_t kMoreDuplicatesMessage = 293;
constexpr int32_t kDuplicatesNamed = 10;
constexpr char kMessageObject[] = "zqmess";
constexpr char kMessageSet[] = "default";

// The three parts of an index block of count words.
struct IndexParts {
  const char** words;
  uint16_t* heads;
  uint16_t* links;
};

IndexParts parts_of(void* block, int32_t count) noexcept {
  auto* bytes = static_cast<unsigned char*>(block);
  auto* heads = reinterpret_cast<uint16_t*>(bytes + sizeof(void*) * static_cast<std::size_t>(count + 1));
  return {static_cast<const char**>(block), heads, heads + kBuckets};
}

int32_t bucket_of(const char* word) noexcept {
  uint16_t sum = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(word); *p != 0; ++p) sum = static_cast<uint16_t>(sum + *p);
  return sum % kBuckets;
}

// Prints message 292 with the word for the first ten duplicates and message
// 293 for the eleventh; the message object is opened at the first one.
void report_duplicate(ZQSESS* s, ZQSTREAM* messages, ZQMSGH** object, int32_t duplicates,
                      const char* word) noexcept {
  if (duplicates > kDuplicatesNamed + 1) return;
  const ZQERR kept = s->error;
  if (*object != nullptr || zqumopn(s, kMessageObject, 0, object) == 0) {
    char text[256];
    const int32_t number = duplicates <= kDuplicatesNamed ? kDuplicateMessage : kMoreDuplicatesMessage;
    if (zqumget(s, *object, number, text, static_cast<int32_t>(sizeof text), kMessageSet) == 0) {
      (void)zqfprntf(s, messages, text, word);
    }
  }
  s->error = kept;
}

}  // namespace

extern "C" {

// Builds the hash index of the tables object's words. The size of the index
// in bytes; 0 without an object or words (the index pointer cleared); -1 with
// 14 (no memory), 52 (a word that does not end inside the text) or, with
// flag 1, 12 when a word is there twice (each duplicate reported to the
// message stream, when given: message 292 for the first ten, 293 after
// them); who 92. The index comes from allocator, else from the heap; on
// failure an index of the heap is freed and none is installed.
ZQAPI int32_t zqstpbld(ZQSESS* s, ZQSTOPL* tables, ZQSTPALLOC allocator, ZQSTREAM* messages,
                       int32_t flags) noexcept {
  if (tables == nullptr) return 0;
  if (tables->hash_index != nullptr && tables->index_owned) zq::platform::release(tables->hash_index);
  tables->hash_index = nullptr;
  tables->index_owned = false;
  const int32_t count = tables->word_count;
  if (count == 0) return 0;
  if (s == nullptr) return -200;
  const int32_t size = zq::stop::index_size(count);
  void* block = allocator != nullptr ? allocator(s, static_cast<uint32_t>(size))
                                     : zq::platform::allocate(static_cast<std::size_t>(size));
  if (block == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQSTPBLD);
  const IndexParts index = parts_of(block, count);
  std::memset(index.heads, 0, sizeof(uint16_t) * static_cast<std::size_t>(kBuckets + count + 1));
  index.words[0] = nullptr;

  const char* word = tables->words;
  const char* const end = tables->words + tables->text_length;
  int32_t duplicates = 0;
  ZQMSGH* object = nullptr;
  bool cut = false;
  for (int32_t j = 1; j <= count; ++j) {
    const void* nul = word < end ? std::memchr(word, 0, static_cast<std::size_t>(end - word)) : nullptr;
    if (nul == nullptr) {
      cut = true;
      break;
    }
    index.words[j] = word;
    uint16_t* link = &index.heads[bucket_of(word)];
    bool duplicate = false;
    while (*link != 0) {
      if ((flags & 1) != 0 && std::strcmp(index.words[*link], word) == 0) {
        duplicate = true;
        break;
      }
      link = &index.links[*link];
    }
    if (duplicate) {
      ++duplicates;
      if (messages != nullptr) report_duplicate(s, messages, &object, duplicates, word);
    } else {
      *link = static_cast<uint16_t>(j);
    }
    word = static_cast<const char*>(nul) + 1;
  }
  if (object != nullptr) {
    const ZQERR kept = s->error;
    (void)zqumcls(s, object);
    s->error = kept;
  }
  if (cut || duplicates > 0) {
    if (allocator == nullptr) zq::platform::release(block);
    return fail(s, cut ? ZQEFORMAT : ZQESYNTAX, zq::WHO_ZQSTPBLD);
  }
  tables->hash_index = block;
  tables->index_owned = allocator == nullptr;
  return size;
}

// 1 when word is a stop word of the tables object, else 0 (also for a
// missing object, word or index). The session is not used.
ZQAPI int32_t zqstpfnd(ZQSESS* /*s*/, const ZQSTOPL* tables, const char* word) noexcept {
  if (tables == nullptr || word == nullptr || tables->hash_index == nullptr || tables->word_count == 0) return 0;
  const IndexParts index = parts_of(tables->hash_index, tables->word_count);
  for (uint16_t j = index.heads[bucket_of(word)]; j != 0; j = index.links[j]) {
    if (std::strcmp(index.words[j], word) == 0) return 1;
  }
  return 0;
}

// Frees a tables object: its text buffer and hash index, then, when it was
// not loaded from a dictionary (whose tables block holds them), its three
// strings. An index from the caller's allocator stays the caller's. NULL is
// ignored.
ZQAPI void zqstpfr(ZQSTOPL* tables) noexcept {
  if (tables == nullptr) return;
  zq::stop::release_contents(tables);
  zq::platform::release(tables);
}

}  // extern "C"

namespace zq::stop {

void release_contents(ZQSTOPL* tables) noexcept {
  platform::release(tables->text_buffer);
  if (tables->index_owned) platform::release(tables->hash_index);
  if (tables->tables_size == 0) {
    platform::release(tables->option);
    platform::release(tables->stop_file);
    platform::release(tables->stop_filter);
  }
  *tables = ZQSTOPL{};
}

}  // namespace zq::stop
