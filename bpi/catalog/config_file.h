// config_file.h: what the collection code needs of the configuration file
// reader (config_file.cc) beyond bpi/zq.h: the read that keeps a compound
// collection's file open for its member lines, the member reader, the
// lookup of a key that reports nothing, and the drive and product
// directory rules of names that the locator (locator.cc) shares.
#ifndef ZQ_CATALOG_CONFIG_FILE_H
#define ZQ_CATALOG_CONFIG_FILE_H

#include <cstddef>
#include <cstdint>

#include "bpi/runtime/environment.h"
#include "bpi/zq.h"

namespace zq {

// Room of the buffer zqfgrm fills: a member's name, or the full path of its
// configuration file, and the NUL.
constexpr int32_t kMemberRoom = static_cast<int32_t>(kFullNameSize);

// Names, in the configuration file's values and in collection names alike:
// "/" and "\" separate, and a name that starts with a letter and ":" named a
// drive, which this system has not. Those two characters go, and what
// follows them is relative to the product directory unless it starts with
// a separator.
[[nodiscard]] inline bool is_name_separator(char c) noexcept { return c == '/' || c == '\\'; }
[[nodiscard]] bool names_drive(const char* name) noexcept;

// The product directory into out (room bytes): HOME/ZELQUOR/ when HOME is
// set and is not "/", else /ZELQUOR/. false when it does not fit with its
// NUL; out then holds nothing to use.
[[nodiscard]] bool product_directory(ZQSESS* s, char* out, std::size_t room) noexcept;

// The value of the first pair of block whose key is key, or NULL; a block
// whose end lies beyond its ZQCFGSIZE bytes is read up to there only.
// Nothing is reported.
[[nodiscard]] const char* find_config_value(const ZQCFG* block, const char* key) noexcept;

}  // namespace zq

// zqfgrd, but when the file holds member lines (a compound collection) and
// the read succeeds, the file stays open: *members receives its stream,
// standing after the first member line, for zqfgrm. *members is NULL for a
// file without members and on every failure (then closed, the block empty).
// 0 or -1 as zqfgrd; -200 without a session. A NULL members reads as zqfgrd.
// The member lines are checked before the read succeeds, so a compound file
// with a line that is not a member line is refused here already. A caller
// that stops before zqfgrm returns NULL closes the stream with zqfclose.
[[nodiscard]] int32_t zqfgrdo(ZQSESS* s, const ZQBLOC* locator, ZQCFG* block, ZQSTREAM** members) noexcept;

// Reads the next member line of stream (from zqfgrdo) into buffer (room
// zq::kMemberRoom): a member given with ":" is copied as written, one given
// with "=" is made the full path of its configuration file against the
// locator's directory. Returns buffer; or NULL with the stream closed: at the
// end of the file with no error, or with the error (12 for a line that is not
// a member line, 13 for a path too long, 8 for a NULL argument; who 2051).
[[nodiscard]] char* zqfgrm(ZQSESS* s, const ZQBLOC* locator, char* buffer, ZQSTREAM* stream) noexcept;

#endif  // ZQ_CATALOG_CONFIG_FILE_H
