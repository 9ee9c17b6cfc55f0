// tree_manager.cc: the tree manager, ordered trees of small nodes kept in a
// stack pool (zqtmathd and its sisters, exported in bpi/zq.h). The document
// readers keep their checkpoints in such a tree, as one flat list.
//
// Every node and every head is a 13-byte pool frame of its own (the layout is
// in tree_manager.h), and every link is a frame id, so a tree survives the
// squeezes that move unpinned frames. A tree is a first-child, next-sibling
// tree threaded backwards:
//
//   head --first_child--> A --next--> B --next--> C
//                                     |
//                                     first_child
//                                     v
//                                     D --next--> E
//
//   back: A -> head and D -> B with flag bit 0 set; B -> A, C -> B, E -> D.
//
// Invariants of a tree:
//   1. The first node of every sibling list has flag bit 0 set and its back
//      names the parent (the head for the top-level list); every other node
//      has it clear and its back names its previous sibling.
//   2. The head's current word names a node of the tree, and is 0 exactly
//      when the tree is empty.
//   3. No frame of the tree is left pinned by an operation.
//
// Each operation pins the frames it reads and writes (at most four at once)
// before it writes any of them, so a failure leaves the tree as it was. Nodes
// are freed (zqtmfnod, zqtmfthd, the children of a node moved by zqtmrnod)
// leaf by leaf, each unlinked before its frame goes, so a tree cut short by a
// failure is still a tree.
#include "bpi/documents/tree_manager.h"

#include <cstdint>

#include "bpi/runtime/session.h"
#include "bpi/runtime/stack_pool.h"
#include "bpi/who.h"

namespace {

using zq::FirstFailure;
using zq::documents::kHeadCurrentWord;
using zq::documents::kHeadMarkWord;
using zq::documents::kOwnedFrameWord;
using zq::documents::kPayloadWords;
using zq::documents::kTreeAddAfter;
using zq::documents::kTreeAddBefore;
using zq::documents::kTreeAddBelow;
using zq::documents::kTreeCurrentId;
using zq::documents::kTreeFirstChild;
using zq::documents::kTreeMoveToEnd;
using zq::documents::kTreeToFirstChild;
using zq::documents::kTreeToFirstOfList;
using zq::documents::kTreeToLastOfList;
using zq::documents::kTreeToNext;
using zq::documents::kTreeToParent;
using zq::documents::kTreeToPrevious;
using zq::documents::pin_tree_frame;

constexpr int32_t kNoPool = -200;
constexpr int32_t kHeadNotPinned = -2;  // zqtmanod, zqtmrnod
constexpr int kMostPins = 4;

uint16_t frame_id(uint32_t id) { return static_cast<uint16_t>(id & 0xFFFF); }

// The result of an operation that failed: the error number it left.
int32_t error_number(const ZQSESS* s) { return s->error.zqerrno; }

// Misuse: error 8 with the operation's who number, which is also the result.
int32_t refuse(ZQSESS* s, int32_t who) {
  (void)zq::fail(s, ZQEARG, who);
  return ZQEARG;
}

void put_payload(ZQTMNODE* node, const uint16_t* payload) {
  for (int i = 0; i < kPayloadWords; ++i) node->payload[i] = payload[i];
}

// The frames one step of an operation holds pinned; all are unpinned when it
// ends. A frame asked for twice (the head as a node's back) is pinned once,
// and a frame the caller held pinned already keeps the caller's pin.
class Pins {
 public:
  explicit Pins(ZQPM* pool) noexcept : pool_(pool) {}
  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;
  ~Pins() {
    while (count_ > 0) {
      const Held& held = held_[--count_];
      if (held.ours) (void)zqpntstk(pool_, held.node);
    }
  }

  // The frame id, pinned; NULL with the error set.
  ZQTMNODE* pin(uint32_t id) noexcept {
    const uint16_t wanted = frame_id(id);
    for (int i = 0; i < count_; ++i) {
      if (held_[i].id == wanted) return held_[i].node;
    }
    if (count_ == kMostPins) {
      (void)zq::fail(pool_->session, ZQEINTERN, zq::WHO_TM_PIN_FRAME);
      return nullptr;
    }
    bool pinned_before = false;
    ZQTMNODE* node = pin_tree_frame(pool_, id, &pinned_before);
    if (node != nullptr) held_[count_++] = Held{wanted, node, !pinned_before};
    return node;
  }

  // Frees the frame id that this step holds pinned (its pin goes with it).
  [[nodiscard]] bool free(uint16_t id) noexcept {
    for (int i = 0; i < count_; ++i) {
      if (held_[i].id != id) continue;
      held_[i] = held_[--count_];
      break;
    }
    return zqpnfstk(pool_, id) >= 0;
  }

 private:
  struct Held {
    uint16_t id;
    ZQTMNODE* node;
    bool ours;  // this step took the pin (else the caller holds it)
  };

  ZQPM* pool_;
  Held held_[kMostPins] = {};
  int count_ = 0;
};

// What an operation needs of the head's current node.
enum class Current {
  kIgnored,   // not pinned (zqtmfthd)
  kOptional,  // pinned when there is one (zqtmanod)
  kRequired,  // a tree without one is refused
};

// A tree head and its current node, pinned for one step.
struct Tree {
  uint16_t head_id = 0;
  ZQTMHEAD* head = nullptr;
  uint16_t current_id = 0;
  ZQTMNODE* current = nullptr;  // NULL while the tree is empty (or not asked for)
};

// Pins head_id as a tree head and, as asked, its current node. Gives 0; -2
// when the head cannot be pinned; -1 with error 8 (who 608) for a frame that
// is not a head or a required current node that the tree lacks, or with the
// pool's error when the current node cannot be pinned.
[[nodiscard]] int32_t open_tree(Pins* pins, ZQSESS* s, uint32_t head_id, Current want, Tree* tree) {
  tree->head_id = frame_id(head_id);
  tree->head = pins->pin(head_id);
  if (tree->head == nullptr) return kHeadNotPinned;
  if (tree->head->payload[kHeadMarkWord] != 0) return zq::fail(s, ZQEARG, zq::WHO_TM_PIN_HEAD);
  if (want == Current::kIgnored) return 0;
  tree->current_id = tree->head->payload[kHeadCurrentWord];
  if (tree->current_id == 0) {
    return want == Current::kRequired ? zq::fail(s, ZQEARG, zq::WHO_TM_PIN_HEAD) : 0;
  }
  tree->current = pins->pin(tree->current_id);
  return tree->current == nullptr ? -1 : 0;
}

// Takes node out of its sibling list, whose neighbours back and next (NULL
// when next_id is 0) are pinned: a first child hands the parent's link and
// flag bit 0 to its successor. The node's own links are left as they were.
void unlink_node(const ZQTMNODE* node, ZQTMNODE* back, uint16_t back_id, ZQTMNODE* next, uint16_t next_id) {
  if ((node->flags & kTreeFirstChild) != 0) {
    back->first_child = next_id;
    if (next != nullptr) next->flags |= kTreeFirstChild;
  } else {
    back->next = next_id;
  }
  if (next != nullptr) next->back = back_id;
}

// The steps a walk may take: a tree has no more nodes than the pool has
// frames, so a walk of each node once, or of each node down and then freed,
// ends within them. A walk that does not has met links that go round.
class WalkLimit {
 public:
  explicit WalkLimit(ZQPM* pool, int32_t per_node = 1) noexcept
      : pool_(pool), left_(static_cast<int64_t>(zqpmnstk(pool)) * per_node + 1) {}

  // False with error 8 (who 2520) once the steps are spent.
  [[nodiscard]] bool step() noexcept {
    if (--left_ >= 0) return true;
    (void)zq::fail(pool_->session, ZQEARG, zq::WHO_TM_WALK);
    return false;
  }

 private:
  ZQPM* pool_;
  int64_t left_;
};

// The first node of the sibling list that holds node id, found by walking
// back; *owner gets its back link, the parent or the head. 0 with the error
// set when a frame on the way cannot be pinned or the links go round. One
// frame is pinned at a time.
[[nodiscard]] uint16_t first_of_list(ZQPM* pool, uint16_t id, uint16_t* owner) {
  WalkLimit limit(pool);
  for (;;) {
    if (!limit.step()) return 0;
    Pins pins(pool);
    const ZQTMNODE* node = pins.pin(id);
    if (node == nullptr) return 0;
    if ((node->flags & kTreeFirstChild) != 0) {
      *owner = node->back;
      return id;
    }
    id = node->back;
  }
}

// The last node of the sibling list that holds node id, or 0 as above.
[[nodiscard]] uint16_t last_of_list(ZQPM* pool, uint16_t id) {
  WalkLimit limit(pool);
  for (;;) {
    if (!limit.step()) return 0;
    Pins pins(pool);
    const ZQTMNODE* node = pins.pin(id);
    if (node == nullptr) return 0;
    if (node->next == 0) return id;
    id = node->next;
  }
}

// Frees every node below owner (a node or a head), depth first, each with the
// frame its first payload word names, and leaves owner without children. The
// walk always frees a childless first child, so each node is unlinked as it
// goes (its next sibling becomes the first child), and it pins at most two
// frames at once. A payload frame that cannot be freed does not stop the
// walk: frees keeps the first such failure. Gives 0; -1 with the error kept
// in frees when a node cannot be pinned or freed, or the links go round.
[[nodiscard]] int32_t free_below(ZQPM* pool, uint16_t owner, FirstFailure* frees) {
  WalkLimit limit(pool, 2);
  uint16_t at = owner;
  while (limit.step()) {
    uint16_t first_child = 0;
    uint16_t parent_id = 0;
    uint16_t next_id = 0;
    uint16_t owned = 0;
    {
      Pins pins(pool);
      const ZQTMNODE* node = pins.pin(at);
      if (node == nullptr) break;
      first_child = node->first_child;
      parent_id = node->back;  // a first child: its parent
      next_id = node->next;
      owned = node->payload[kOwnedFrameWord];
    }
    if (first_child != 0) {
      at = first_child;
      continue;
    }
    if (at == owner) return 0;
    {
      Pins pins(pool);
      ZQTMNODE* parent = pins.pin(parent_id);
      ZQTMNODE* next = next_id != 0 ? pins.pin(next_id) : nullptr;
      if (parent == nullptr || (next_id != 0 && next == nullptr)) break;
      parent->first_child = next_id;
      if (next != nullptr) {
        next->back = parent_id;
        next->flags |= kTreeFirstChild;
      }
    }
    if (owned != 0 && zqpnfstk(pool, owned) < 0) frees->keep();
    if (zqpnfstk(pool, at) < 0) break;
    at = next_id != 0 ? next_id : parent_id;
  }
  frees->keep();
  return -1;
}

// The end of an operation that frees: 0, or the first failure's error number.
int32_t freeing_result(ZQSESS* s, FirstFailure* frees) {
  if (!frees->failed()) return 0;
  (void)frees->finish();
  return error_number(s);
}

}  // namespace

namespace zq::documents {

ZQTMNODE* pin_tree_frame(ZQPM* pool, uint32_t id, bool* pinned_before) noexcept {
  ZQSESS* s = pool->session;
  *pinned_before = false;
  if (frame_id(id) == 0) {
    (void)fail(s, ZQEARG, WHO_TM_PIN_FRAME);
    return nullptr;
  }
  const ZQERR saved = s->error;
  const int16_t pins_before = pool->pin_count;
  uint32_t size = 0;
  void* frame = zqpnpstk(pool, id, &size);
  if (frame == nullptr) return nullptr;
  if (pool->pin_count == pins_before) {
    *pinned_before = true;
    s->error = saved;
  }
  if (size < sizeof(ZQTMNODE)) {
    if (!*pinned_before) (void)zqpntstk(pool, frame);
    (void)fail(s, ZQEARG, WHO_TM_PIN_FRAME);
    return nullptr;
  }
  return static_cast<ZQTMNODE*>(frame);
}

}  // namespace zq::documents

extern "C" {

ZQAPI int32_t zqtminit(int32_t value) noexcept { return value; }

ZQAPI int32_t zqtmterm(void) noexcept { return 0; }

// Makes an empty tree: a zeroed head frame.
ZQAPI int32_t zqtmathd(ZQPM* pool, uint16_t* head) noexcept {
  if (pool == nullptr) return kNoPool;
  ZQSESS* s = zqecall(pool->session);
  if (head == nullptr) return zq::fail(s, ZQEARG, zq::WHO_ZQTMATHD);
  uint16_t id = 0;
  if (zqpmastk(pool, sizeof(ZQTMHEAD), &id) != 0) return -2;
  {
    Pins pins(pool);
    ZQTMHEAD* frame = pins.pin(id);
    if (frame == nullptr) {
      (void)zqpnfstk(pool, id);
      return -3;
    }
    *frame = ZQTMHEAD{};
  }
  *head = id;
  return 0;
}

// Adds a node after, before or below the current node (below the head in an
// empty tree); it becomes the current node. The frames whose links change are
// pinned before the node's frame is taken, so a pool too full for it leaves
// the tree as it was.
ZQAPI int32_t zqtmanod(ZQPM* pool, uint32_t head_id, int32_t mode, const uint16_t payload[3]) noexcept {
  if (pool == nullptr) return kNoPool;
  ZQSESS* s = zqecall(pool->session);
  if (payload == nullptr) return refuse(s, zq::WHO_ZQTMANOD);
  Pins pins(pool);
  Tree tree;
  const int32_t opened = open_tree(&pins, s, head_id, Current::kOptional, &tree);
  if (opened == kHeadNotPinned) return kHeadNotPinned;
  if (opened != 0) return error_number(s);
  const bool known = mode == kTreeAddAfter || mode == kTreeAddBefore || mode == kTreeAddBelow;
  if (!known || (tree.current == nullptr && mode != kTreeAddBelow)) return refuse(s, zq::WHO_ZQTMANOD);

  // Below the current node, or below the head while the tree is empty.
  ZQTMNODE* above = tree.current != nullptr ? tree.current : tree.head;
  const uint16_t above_id = tree.current != nullptr ? tree.current_id : tree.head_id;
  // The frame beside the new node whose link to the current node's place
  // changes: the next sibling (mode 0), the back node (1), the first child (3).
  uint16_t beside_id = above->first_child;
  if (mode == kTreeAddAfter) beside_id = tree.current->next;
  if (mode == kTreeAddBefore) beside_id = tree.current->back;
  ZQTMNODE* beside = nullptr;
  if (beside_id != 0 || mode == kTreeAddBefore) {
    beside = pins.pin(beside_id);
    if (beside == nullptr) return error_number(s);
  }

  uint16_t id = 0;
  if (zqpmastk(pool, sizeof(ZQTMNODE), &id) != 0) return error_number(s);
  ZQTMNODE* node = pins.pin(id);
  if (node == nullptr) {
    const ZQERR cause = s->error;
    (void)zqpnfstk(pool, id);
    s->error = cause;
    return error_number(s);
  }
  *node = ZQTMNODE{};
  put_payload(node, payload);
  ZQTMNODE* current = tree.current;
  switch (mode) {
    case kTreeAddAfter:
      node->next = current->next;
      node->back = tree.current_id;
      current->next = id;
      if (beside != nullptr) beside->back = id;
      break;
    case kTreeAddBefore:
      node->next = tree.current_id;
      node->back = current->back;
      node->flags = current->flags & kTreeFirstChild;
      if ((current->flags & kTreeFirstChild) != 0) {
        beside->first_child = id;
      } else {
        beside->next = id;
      }
      current->back = id;
      current->flags = static_cast<uint8_t>(current->flags & ~kTreeFirstChild);
      break;
    default:  // kTreeAddBelow
      node->first_child = above->first_child;
      node->back = above_id;
      node->flags = kTreeFirstChild;
      above->first_child = id;
      if (beside != nullptr) beside->back = id;
      break;
  }
  tree.head->payload[kHeadCurrentWord] = id;
  return 0;
}

// Moves the current node to the end of its sibling list with a new payload;
// it stays current. Its children are freed (a moved node has none); the frame
// its old payload named is not, since the caller hands it on.
ZQAPI int32_t zqtmrnod(ZQPM* pool, uint32_t head_id, int32_t mode, const uint16_t payload[3]) noexcept {
  if (pool == nullptr) return kNoPool;
  ZQSESS* s = zqecall(pool->session);
  if (payload == nullptr) return refuse(s, zq::WHO_ZQTMRNOD);
  uint16_t current_id = 0;
  {
    Pins pins(pool);
    Tree tree;
    const int32_t opened = open_tree(&pins, s, head_id, Current::kRequired, &tree);
    if (opened == kHeadNotPinned) return kHeadNotPinned;
    if (opened != 0) return error_number(s);
    if (mode != kTreeMoveToEnd) return refuse(s, zq::WHO_ZQTMRNOD);
    current_id = tree.current_id;
  }
  const uint16_t last_id = last_of_list(pool, current_id);
  if (last_id == 0) return error_number(s);

  // Every frame whose links change is pinned before the children go.
  Pins pins(pool);
  ZQTMNODE* node = pins.pin(current_id);
  if (node == nullptr) return error_number(s);
  const uint16_t back_id = node->back;
  const uint16_t next_id = node->next;
  ZQTMNODE* back = nullptr;
  ZQTMNODE* next = nullptr;
  ZQTMNODE* last = nullptr;
  if (last_id != current_id) {
    back = pins.pin(back_id);
    next = pins.pin(next_id);
    last = pins.pin(last_id);
    if (back == nullptr || next == nullptr || last == nullptr) return error_number(s);
  }
  FirstFailure frees(s);
  if (free_below(pool, current_id, &frees) != 0) return freeing_result(s, &frees);
  if (last_id != current_id) {
    unlink_node(node, back, back_id, next, next_id);
    last->next = current_id;
    node->back = last_id;
    node->next = 0;
    node->flags = static_cast<uint8_t>(node->flags & ~kTreeFirstChild);
  }
  put_payload(node, payload);
  return freeing_result(s, &frees);
}

// Moves the current node; direction -1 gives its id instead.
ZQAPI int32_t zqtmsnod(ZQPM* pool, uint32_t head_id, int32_t direction) noexcept {
  if (pool == nullptr) return kNoPool;
  ZQSESS* s = zqecall(pool->session);
  Pins pins(pool);
  Tree tree;
  if (open_tree(&pins, s, head_id, Current::kRequired, &tree) != 0) return error_number(s);
  const ZQTMNODE* current = tree.current;
  uint16_t to = 0;
  uint16_t owner = 0;
  switch (direction) {
    case kTreeCurrentId:
      return tree.current_id;
    case kTreeToNext:
      to = current->next;
      break;
    case kTreeToPrevious:
      if ((current->flags & kTreeFirstChild) == 0) to = current->back;
      break;
    case kTreeToParent:
      if (first_of_list(pool, tree.current_id, &owner) == 0) return error_number(s);
      if (owner != tree.head_id) to = owner;
      break;
    case kTreeToFirstChild:
      to = current->first_child;
      break;
    case kTreeToFirstOfList:
      to = first_of_list(pool, tree.current_id, &owner);
      if (to == 0) return error_number(s);
      break;
    case kTreeToLastOfList:
      to = last_of_list(pool, tree.current_id);
      if (to == 0) return error_number(s);
      break;
    default:
      break;
  }
  if (to == 0) return refuse(s, zq::WHO_ZQTMSNOD);
  tree.head->payload[kHeadCurrentWord] = to;
  return 0;
}

ZQAPI int32_t zqtmgnod(ZQPM* pool, uint32_t head_id, uint16_t payload[3]) noexcept {
  if (pool == nullptr) return kNoPool;
  ZQSESS* s = zqecall(pool->session);
  if (payload == nullptr) return refuse(s, zq::WHO_ZQTMGNOD);
  Pins pins(pool);
  Tree tree;
  if (open_tree(&pins, s, head_id, Current::kRequired, &tree) != 0) return error_number(s);
  for (int i = 0; i < kPayloadWords; ++i) payload[i] = tree.current->payload[i];
  return 0;
}

ZQAPI int32_t zqtmpnod(ZQPM* pool, uint32_t head_id, const uint16_t payload[3]) noexcept {
  if (pool == nullptr) return kNoPool;
  ZQSESS* s = zqecall(pool->session);
  if (payload == nullptr) return refuse(s, zq::WHO_ZQTMPNOD);
  Pins pins(pool);
  Tree tree;
  if (open_tree(&pins, s, head_id, Current::kRequired, &tree) != 0) return error_number(s);
  put_payload(tree.current, payload);
  return 0;
}

// Frees the current node with its subtree and the frames their payloads name.
// The next sibling becomes current; without one the back node (the previous
// sibling or the parent), or none when that is the head.
ZQAPI int32_t zqtmfnod(ZQPM* pool, uint32_t head_id) noexcept {
  if (pool == nullptr) return kNoPool;
  ZQSESS* s = zqecall(pool->session);
  Pins pins(pool);
  Tree tree;
  if (open_tree(&pins, s, head_id, Current::kRequired, &tree) != 0) return error_number(s);
  ZQTMNODE* node = tree.current;
  const uint16_t back_id = node->back;
  const uint16_t next_id = node->next;
  ZQTMNODE* back = pins.pin(back_id);
  ZQTMNODE* next = next_id != 0 ? pins.pin(next_id) : nullptr;
  if (back == nullptr || (next_id != 0 && next == nullptr)) return error_number(s);
  FirstFailure frees(s);
  if (free_below(pool, tree.current_id, &frees) != 0) return freeing_result(s, &frees);
  const uint16_t owned = node->payload[kOwnedFrameWord];
  if (owned != 0 && zqpnfstk(pool, owned) < 0) frees.keep();
  unlink_node(node, back, back_id, next, next_id);
  uint16_t successor = next_id;
  if (successor == 0 && back_id != tree.head_id) successor = back_id;
  tree.head->payload[kHeadCurrentWord] = successor;
  if (!pins.free(tree.current_id)) frees.keep();
  return freeing_result(s, &frees);
}

// Frees every node of the tree, then the head.
ZQAPI int32_t zqtmfthd(ZQPM* pool, uint32_t head_id) noexcept {
  if (pool == nullptr) return kNoPool;
  ZQSESS* s = zqecall(pool->session);
  Pins pins(pool);
  Tree tree;
  if (open_tree(&pins, s, head_id, Current::kIgnored, &tree) != 0) return error_number(s);
  FirstFailure frees(s);
  if (free_below(pool, tree.head_id, &frees) != 0) return freeing_result(s, &frees);
  if (!pins.free(tree.head_id)) frees.keep();
  return freeing_result(s, &frees);
}

}  // extern "C"
