// word_stream.cc: the word stream through which an index build's merge reads
// the old index (zqiitows to open it, zqixgref to step its postings, zqiwsfr
// to close it) and the check of a new dictionary and postings pair
// (zqidreck).
//
// The postings (index/postings_writer.cc) are read sequentially, list after
// list in dictionary order; the dictionary's postings offsets are not used by
// the stream, only by the check. Each list, every value in the integer code:
//   first CID, VCC (first position + 1), position deltas
//   253  CID delta (at least 1), VCC, position deltas
//   252  the end of the list
//
// Sort-key form of a term with the zone at its end: the dictionary's
// "word z" or "word z1 z2" with the separator 0x01 put before the zone code,
// in the term record itself. The next entry's shared prefix never reaches
// past the word into the zone code's place, except with two-byte codes,
// whose first zone byte it may cover: that byte is put back before the next
// entry is read.
#include "bpi/index/word_stream.h"

#include <climits>
#include <cstring>

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/source_filter.h"
#include "bpi/who.h"

namespace {

using zq::fail;

constexpr int32_t kEndCode = -4;       // 252: the end of a term's list
constexpr int32_t kDocumentCode = -3;  // 253: a further document
constexpr int32_t kFirstMarker = 248;
constexpr int32_t kMostSortKey = 252;  // sort-key bytes the term record holds before its NUL
constexpr int32_t kMergeLock = 3;
constexpr int32_t kTreeOpenBits = 0x0C;  // read, a recognised file
constexpr const char* kLabel = "Zel/Quor";

// Messages.
constexpr int32_t kMessageUnread = 17;
constexpr int32_t kMessageFormat = 30;
constexpr int32_t kMessageTermTooLong = 166;
constexpr int32_t kMessageCheckStarts = 317;
constexpr int32_t kMessageCheckClean = 318;
constexpr int32_t kMessageCheckFailed = 319;

// Prints format with its arguments to out, when there is one; the error
// block stays as it was.
template <typename... Args>
void line(ZQSESS* s, ZQSTREAM* out, const char* format, Args... args) noexcept {
  if (out == nullptr || format == nullptr) return;
  const ZQERR kept = s->error;
  (void)zqfprntf(s, out, format, args...);
  s->error = kept;
}

// Prints message number with its arguments, as line.
template <typename... Args>
void message(ZQSESS* s, ZQSTREAM* out, int32_t number, Args... args) noexcept {
  const ZQERR kept = s->error;
  const char* format = zqutgm(s, number);
  s->error = kept;
  line(s, out, format, args...);
}

const char* text(const unsigned char* bytes) noexcept { return reinterpret_cast<const char*>(bytes); }

// The VCC of a position, for the lines (INT_MAX at the end wraps).
int32_t vcc_of(int32_t position) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(position) + 1u);
}

// Continuation bytes of the value whose first byte is c.
int32_t continuation_bytes(int32_t c) noexcept {
  if (c >= 0x80 && c <= 0xBF) return 1;
  if (c >= 0xC0 && c <= 0xF7) return 2;
  return c == 0xFF ? 4 : 0;
}

// Skips the values of a dropped document up to the control byte that ends
// them: its code (-8 to -2), or the value byte 0 or -1 (the end of the
// postings) that stopped the walk.
int32_t skip_document(ZQSTREAM* in) noexcept {
  for (;;) {
    const int32_t c = ZQFGETC(in);
    if (c <= 0) return c;
    if (c >= kFirstMarker && c != 0xFF) return c - 256;
    for (int32_t i = continuation_bytes(c); i > 0; --i) {
      if (ZQFGETC(in) < 0) return -1;
    }
  }
}

// Message 30 and the line of a format error of the old postings: -1 with 52
// (who 200). A failed read of the postings is no format error: message 17
// for the REF, -1 with the read's error.
template <typename... Args>
int32_t format_error(ZQBUILD* b, const ZQIWS* w, const char* format, Args... args) noexcept {
  ZQSESS* s = b->session;
  if ((w->postings->flags & ZQSFERR) != 0) {
    message(s, b->log, kMessageUnread, b->name, "REF");
    return -1;
  }
  message(s, b->log, kMessageFormat, b->name);
  line(s, b->log, format, args...);
  return fail(s, ZQEFORMAT, zq::WHO_ZQIXGREF);
}

// The format error of an unexpected byte (or value) where a document's
// values or its control byte belong.
int32_t bad_byte(ZQBUILD* b, const ZQIWS* w, int32_t byte, int32_t cid, int32_t vcc) noexcept {
  const int32_t at = zq::source_position(w->postings);
  return format_error(b, w, "%s: (zqixgref) byte %d term \"%S\" CID %C VCC %ld offset %ld\n", b->name, &byte,
                      text(w->key), &cid, &vcc, &at);
}

// Reads the next dictionary entry into the stream's term and turns it into
// sort-key form: 1 a term, 3 a stop entry, 0 the end, -1 after its messages.
int32_t next_term(ZQBUILD* b, ZQMSREC* source) noexcept {
  ZQSESS* s = b->session;
  ZQIWS* w = source->words;
  ZQTERM* t = &w->term;
  const int32_t zone_bytes = source->zones_at_end == 0 ? 0 : source->two_byte_zones != 0 ? 2 : 1;
  // The first zone byte back in its dictionary place, for the shared prefix.
  if (zone_bytes == 2 && t->length >= 2) t->term[t->length - 2] = t->term[t->length - 1];
  const int32_t read = zqdctget(w->dictionary, t);
  if (read < 0) {
    message(s, b->log, kMessageUnread, b->name, "DCT");
    if (s->error.zqerrno == ZQEFORMAT) message(s, b->log, kMessageFormat, b->name);
    if (s->error.zqerrno == ZQETOOBIG) message(s, b->log, kMessageTermTooLong, b->name);
    return -1;
  }
  if (read == 0) return 0;
  const int32_t length = t->length;
  if (zone_bytes > 0) {
    if (length + 1 > kMostSortKey) {
      message(s, b->log, kMessageTermTooLong, b->name);
      return fail(s, ZQEFORMAT, zq::WHO_ZQIXGREF);
    }
    if (length < zone_bytes) return bad_byte(b, w, kEndCode, 0, 0);
    unsigned char* zone = t->term + length - zone_bytes;
    std::memmove(zone + 1, zone, static_cast<std::size_t>(zone_bytes));
    *zone = 0x01;
    t->term[length + 1] = 0;
  }
  return read == 3 ? 3 : 1;
}

// The steps of zqixgref over a usable stream, until it returns.
int32_t step(ZQBUILD* b, int32_t code, ZQMSREC* source) noexcept {
  ZQIWS* w = source->words;
  ZQSTREAM* in = w->postings;
  bool new_term = false;
  for (;;) {
    if (code == kDocumentCode) {
      const int32_t delta = zqihlin(in);
      if (delta < 1 || static_cast<int64_t>(source->cid) + delta > INT_MAX) {
        const int32_t at = zq::source_position(in);
        return format_error(b, w, "%w: bad doc dif %ld at refoff %ld term \"%S\" prev doc %C\n", zq::WHO_ZQIXGREF,
                            &delta, &at, text(w->key), &source->cid);
      }
      source->cid += delta;
    } else if (code == kEndCode) {
      new_term = true;
      const int32_t read = next_term(b, source);
      if (read < 0) return -1;
      if (read == 0) {
        std::memset(w->key, 0xFF, 3);
        w->key[3] = 0;
        source->cid = INT_MAX;
        w->cid = INT_MAX;
        w->position = INT_MAX;
        return 1;
      }
      if (read == 3) {
        source->cid = 0;
        w->cid = 0;
        w->position = 0;
        return 1;
      }
      const int32_t cid = zqihlin(in);
      if (cid < 1) {
        const int32_t at = zq::source_position(in);
        return format_error(b, w, "%s: bad CID %C at refoff %ld term \"%S\"\n", b->name, &cid, &at, text(w->key));
      }
      source->cid = cid;
    } else if (code == 0) {
      // The merge replaces the current document: its positions are skipped
      // whatever the keep function would say, and the next one is read.
      code = skip_document(in);
      if (code >= -1) return bad_byte(b, w, code, source->cid, 0);
      continue;
    } else {
      return bad_byte(b, w, code, source->cid, vcc_of(w->position));
    }
    const int32_t kept = source->keep != nullptr ? source->keep(b, source->cid) : source->cid;
    if (kept != 0) {
      const int32_t vcc = zqihlin(in);
      if (vcc == kEndCode || vcc == kDocumentCode) {
        code = vcc;  // a document without positions
        continue;
      }
      if (vcc < 1) return bad_byte(b, w, vcc, source->cid, vcc);
      w->cid = kept;
      w->position = vcc - 1;
      return new_term ? 1 : 0;
    }
    code = skip_document(in);
    if (code >= -1) return bad_byte(b, w, code, source->cid, 0);
  }
}

}  // namespace

ZQIWS* zqiitows(ZQSESS* s, const char* dct_path, const char* ref_path, const char* dyx_path,
                const ZQCFG* configuration, int32_t flags) noexcept {
  constexpr int32_t who = zq::WHO_ZQIITOWS;
  if (s == nullptr) return nullptr;
  (void)zqecall(s);
  if (dyx_path == nullptr && (dct_path == nullptr || ref_path == nullptr)) {
    (void)fail(s, ZQEARG, who);
    return nullptr;
  }
  auto* w = static_cast<ZQIWS*>(zq::platform::allocate_zeroed(sizeof(ZQIWS)));
  if (w == nullptr) {
    (void)fail(s, ZQENOMEM, who);
    return nullptr;
  }
  w->key = w->term.term;
  auto give_up = [&]() -> ZQIWS* {
    const ZQERR kept = s->error;
    (void)zqiwsfr(s, w);
    s->error = kept;
    return nullptr;
  };
  if (dyx_path != nullptr) {
    if (zqyiobop(s, dyx_path, flags | kTreeOpenBits, &w->tree) != 0) return give_up();
    // A merge does not wait: whoever holds the lock is asked again later.
    if (zqylock(s, w->tree, kMergeLock) != 0) {
      const ZQERR kept = s->error;
      (void)zqyibcls(s, w->tree, 1);
      w->tree = nullptr;
      s->error = kept;
      return give_up();
    }
  } else {
    w->dictionary = zqdctopn(s, dct_path, configuration, flags, 0, nullptr, kLabel);
    if (w->dictionary == nullptr) return give_up();
    w->postings = zqfsopn(s, ref_path, "r");
    if (w->postings == nullptr) return give_up();
  }
  w->open = 1;
  return w;
}

int32_t zqiwsfr(ZQSESS* s, ZQIWS* w) noexcept {
  constexpr int32_t who = zq::WHO_ZQIWSFR;
  if (s == nullptr) return -200;
  if (w == nullptr) return fail(s, ZQEARG, who);
  zq::FirstFailure first(s);
  if (w->postings != nullptr && zqfclose(w->postings) != 0) first.keep();
  if (w->dictionary != nullptr && zqdctcls(w->dictionary) != 0) first.keep();
  if (w->tree != nullptr) {
    if (zqyunlock(s, w->tree, kMergeLock) != 0) first.keep();
    if (zqyibcls(s, w->tree, 1) != 0) first.keep();
  }
  zq::platform::release(w);
  return first.finish();
}

int32_t zqixgref(ZQBUILD* b, int32_t code, ZQMSREC* source) noexcept {
  if (b == nullptr || b->session == nullptr) return -200;
  ZQIWS* w = source != nullptr ? source->words : nullptr;
  if (w == nullptr || w->open == 0 || w->dictionary == nullptr || w->postings == nullptr) {
    return fail(b->session, ZQEARG, zq::WHO_ZQIXGREF);
  }
  // A failed step leaves the dictionary and the postings out of step: the
  // stream gives nothing more.
  const int32_t result = step(b, code, source);
  if (result < 0) w->open = 0;
  return result;
}

int32_t zqidreck(ZQSESS* s, const char* build_name, const char* collection_name, ZQSTREAM* report,
                 const char* dct_key, const char* dct_path, const char* ref_key, const char* ref_path,
                 const char* report_path) noexcept {
  constexpr int32_t who = zq::WHO_ZQIDRECK;
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (build_name == nullptr || collection_name == nullptr || dct_key == nullptr || dct_path == nullptr ||
      ref_key == nullptr || ref_path == nullptr || (report == nullptr && report_path == nullptr)) {
    return fail(s, ZQEARG, who);
  }
  ZQSTREAM* own = nullptr;
  if (report == nullptr) {
    own = zqfsopn(s, report_path, "wb");
    if (own == nullptr) return fail(s, ZQEOPWR, who, s->error.zqerrsub);
    report = own;
  }
  message(s, report, kMessageCheckStarts, build_name, collection_name);
  line(s, report, "\t%s = %s\n", dct_key, dct_path);
  line(s, report, "\t%s = %s\n", ref_key, ref_path);

  // Each rule that fails prints its line and message 319 and ends the walk.
  bool failed = false;
  auto failure = [&]() {
    message(s, report, kMessageCheckFailed, build_name);
    failed = true;
  };
  ZQDCTH* h = zqdctopn(s, dct_path, nullptr, ZQDOINDEX, 0, report, build_name);
  ZQSTREAM* in = h != nullptr ? zqfsopn(s, ref_path, "r") : nullptr;
  if (h == nullptr) {
    line(s, report, "%s: zqdctopn() failed %s %s zqerrno %Fn\n", build_name, dct_key, dct_path);
    failure();
  } else if (in == nullptr) {
    line(s, report, "%s: zqfsopen(%s) failed %s zqerrno %Fn\n", build_name, ref_key, ref_path);
    failure();
  }
  // A fault of the postings: its line, or message 17 after a failed read.
  auto postings_fault = [&](const char* format, int32_t at) {
    if ((in->flags & ZQSFERR) != 0) {
      message(s, report, kMessageUnread, build_name, ref_path);
    } else {
      line(s, report, format, build_name, ref_key, &at);
      (void)fail(s, ZQEFORMAT, who);
    }
    failure();
  };
  ZQTERM t{};
  while (!failed) {
    const int32_t read = zqdctget(h, &t);
    if (read < 0) {
      const int32_t error = zqegerr(s);
      const int32_t at = zq::source_position(h->stream);
      line(s, report, "%s: %s format error %d\n", build_name, dct_key, &error);
      line(s, report, "%s: term \"%S\" zqfstell %ld\n", build_name, text(t.term), &at);
      failure();
      break;
    }
    if (read == 0) break;
    if (read == 3) continue;
    int32_t at = zq::source_position(in);
    if (at != t.postings) {
      line(s, report, "%s: zqfseek() failed term \"%S\" %s offset %ld %s offset %ld zqerrno %Fn\n", build_name,
           text(t.term), dct_key, &t.postings, ref_key, &at);
      (void)fail(s, ZQEFORMAT, who);
      failure();
      break;
    }
    if (zqihlin(in) < 1) {
      postings_fault("%s: expected CID at %s offset %ld\n", at);
      break;
    }
    // The VCC of the first document, then after each 253 the CID delta; the
    // values after them up to the control byte.
    for (;;) {
      at = zq::source_position(in);
      if (zqihlin(in) < 1) {
        postings_fault("%s: expected VCC at %s offset %ld\n", at);
        break;
      }
      int32_t value = 0;
      do {
        at = zq::source_position(in);
        value = zqihlin(in);
      } while (value >= 1);
      if (value == kDocumentCode) continue;
      if (value != kEndCode) postings_fault("%s: bad flag at %s offset %ld\n", at);
      break;
    }
  }
  if (!failed) {
    // The single byte of an empty postings file may follow the last list.
    const bool more = ZQFGETC(in) >= 0 && ZQFGETC(in) >= 0;
    if ((in->flags & ZQSFERR) != 0) {
      message(s, report, kMessageUnread, build_name, ref_path);
      failure();
    } else if (more) {
      line(s, report, "%s: %s not at EOF\n", build_name, dct_key);
      (void)fail(s, ZQEFORMAT, who);
      failure();
    }
  }
  zq::FirstFailure first(s);
  if (failed) first.keep();
  // A file that cannot be closed on an otherwise clean run fails the check.
  auto close_failed = [&](const char* path) {
    first.keep();
    if (failed) return;
    message(s, report, kMessageUnread, build_name, path);
    failure();
  };
  if (in != nullptr && zqfclose(in) != 0) close_failed(ref_path);
  if (h != nullptr && zqdctcls(h) != 0) close_failed(dct_path);
  if (!failed) message(s, report, kMessageCheckClean, build_name, collection_name);
  if (own != nullptr && zqfclose(own) != 0) first.keep();
  return first.finish();
}
