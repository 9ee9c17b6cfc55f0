// tree_manager.h: the layout of the tree manager's frames and its named modes
// and directions (tree_manager.cc holds zqtmathd and its sisters, exported in
// bpi/zq.h).
//
// A node, and a tree head, is one stack-pool frame of 13 bytes (packed, host
// order: frames never leave memory):
//
//   OFFSET  SIZE  FIELD        NODE                        HEAD
//        0     2  next         next sibling, 0 = none      0
//        2     2  back         previous sibling, or the    0
//                              parent when flag bit 0 set
//        4     2  first_child  first child, 0 = none       first top-level node
//        6     6  payload      the caller's three words;   [0] current node,
//                              [0] names a frame the node  0 = none; [2] always
//                              owns, freed with it         0 (what a head is)
//       12     1  flags        bit 0: back names the       0
//                              parent (a first child)
//
// The first top-level node's back names the head, with flag bit 0 set.
#ifndef ZQ_DOCUMENTS_TREE_MANAGER_H
#define ZQ_DOCUMENTS_TREE_MANAGER_H

#include <cstddef>
#include <cstdint>

#include "bpi/zq.h"

#pragma pack(push, 1)
struct ZQTMNODE {
  uint16_t next;         // next sibling, 0 = none
  uint16_t back;         // previous sibling, or the parent (the head) under kTreeFirstChild
  uint16_t first_child;  // first child, 0 = none
  uint16_t payload[3];   // the caller's words; [0] names a frame owned by the node
  uint8_t flags;         // kTreeFirstChild
};
#pragma pack(pop)

// A head has the node layout: first_child names the first top-level node.
using ZQTMHEAD = ZQTMNODE;

static_assert(sizeof(ZQTMNODE) == 13);
static_assert(offsetof(ZQTMNODE, first_child) == 4 && offsetof(ZQTMNODE, payload) == 6 &&
              offsetof(ZQTMNODE, flags) == 12);

namespace zq::documents {

constexpr uint8_t kTreeFirstChild = 1;  // flags: the node is the first of its siblings

constexpr int kPayloadWords = 3;
constexpr int kOwnedFrameWord = 0;  // payload word of a node naming the frame it owns
constexpr int kHeadCurrentWord = 0; // payload word of a head naming the current node
constexpr int kHeadMarkWord = 2;    // payload word of a head that stays 0

// Modes of zqtmanod and zqtmrnod.
constexpr int32_t kTreeAddAfter = 0;    // the current node's next sibling
constexpr int32_t kTreeAddBefore = 1;   // the current node's previous sibling
constexpr int32_t kTreeAddBelow = 3;    // the current node's only child, above its children
constexpr int32_t kTreeMoveToEnd = 5;   // zqtmrnod: to the end of the current node's list

// Directions of zqtmsnod.
constexpr int32_t kTreeToNext = 0;
constexpr int32_t kTreeToPrevious = 1;
constexpr int32_t kTreeToParent = 2;
constexpr int32_t kTreeToFirstChild = 3;
constexpr int32_t kTreeToFirstOfList = 4;
constexpr int32_t kTreeToLastOfList = 5;
constexpr int32_t kTreeCurrentId = -1;  // no move: the result is the current node's id

// Pins the tree frame id (a head or a node; only its low 16 bits count) and
// returns it. *pinned_before tells that the frame was pinned already (by the
// caller): the pool's error 16 is then taken back, and the frame must not be
// unpinned for this pin. NULL with the error set: error 8 (who 605) for id 0
// or a frame too small for a node, else the pool's own error.
[[nodiscard]] ZQTMNODE* pin_tree_frame(ZQPM* pool, uint32_t id, bool* pinned_before) noexcept;

}  // namespace zq::documents

#endif  // ZQ_DOCUMENTS_TREE_MANAGER_H
