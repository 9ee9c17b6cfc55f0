// tree_manager_test.cc: the tree manager: trees built and walked through
// every mode and direction, nodes moved and freed with the frames their
// payloads own, the refusals with their who numbers, a pool too full for a
// new node, and trees that outlive the squeezes of the frames around them.
//
// A tree is shown as text read straight from its frames, with every back link
// and flag checked on the way: the labels (payload word 1) in order, children
// in parentheses, the current node marked '*': "A B*(D E) C". Every test
// ends with its tree freed and the pool back to the frames it started with,
// nothing pinned.
#include "bpi/documents/tree_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bpi/runtime/stack_pool.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/session_fixture.h"

namespace {

constexpr int32_t kAfter = 0;
constexpr int32_t kBefore = 1;
constexpr int32_t kBelow = 3;
constexpr int32_t kToEnd = 5;
constexpr int32_t kCurrentId = -1;

class TreeManager : public zq::test::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    pool_ = zqpigph(s_);
    ASSERT_NE(pool_, nullptr);
    frames_at_start_ = zqpmnstk(pool_);
    pins_at_start_ = pool_->pin_count;
    ASSERT_EQ(zqtmathd(pool_, &head_), 0);
  }
  void TearDown() override {
    if (head_ != 0) {
      EXPECT_EQ(zqtmfthd(pool_, head_), 0) << zqegerr(s_) << "/" << zqegwho(s_);
    }
    EXPECT_EQ(zqpmnstk(pool_), frames_at_start_);
    EXPECT_EQ(pool_->pin_count, pins_at_start_);
    SessionTest::TearDown();
  }

  // Adds a node labelled label and gives its id.
  uint16_t add(int32_t mode, char label, uint16_t owned = 0) {
    const uint16_t payload[3] = {owned, static_cast<uint16_t>(label), 0};
    EXPECT_EQ(zqtmanod(pool_, head_, mode, payload), 0) << zqegerr(s_) << "/" << zqegwho(s_);
    const auto id = static_cast<uint16_t>(zqtmsnod(pool_, head_, kCurrentId));
    ids_[label] = id;
    return id;
  }

  // Replaces the tree by the one a shape (without '*') describes, built with
  // zqtmanod alone: mode 3 for the first of a list, mode 0 for the others.
  void build(const std::string& shape) {
    if (head_ != 0) {
      ASSERT_EQ(zqtmfthd(pool_, head_), 0);
    }
    ASSERT_EQ(zqtmathd(pool_, &head_), 0);
    ids_.clear();
    size_t at = 0;
    build_list(shape, &at);
  }

  // Makes the node labelled label current, writing the head's frame.
  void set_current(char label) {
    void* frame = zqpnpstk(pool_, head_, nullptr);
    ASSERT_NE(frame, nullptr);
    ZQTMHEAD head;
    std::memcpy(&head, frame, sizeof head);
    head.payload[0] = ids_.at(label);
    std::memcpy(frame, &head, sizeof head);
    ASSERT_GE(zqpntstk(pool_, frame), 0);
  }

  ZQTMNODE read(uint16_t id) {
    ZQTMNODE node{};
    void* frame = zqpnpstk(pool_, id, nullptr);
    if (frame == nullptr) {
      ADD_FAILURE() << "no frame " << id;
      return node;
    }
    std::memcpy(&node, frame, sizeof node);
    EXPECT_GE(zqpntstk(pool_, frame), 0);
    return node;
  }

  // Replaces the frame of node id by node.
  void write(uint16_t id, const ZQTMNODE& node) {
    void* frame = zqpnpstk(pool_, id, nullptr);
    ASSERT_NE(frame, nullptr);
    std::memcpy(frame, &node, sizeof node);
    ASSERT_GE(zqpntstk(pool_, frame), 0);
  }

  // Writes the frame of the node labelled label over as edit changes it and
  // makes the node current; gives the frame as it was.
  template <typename Edit>
  ZQTMNODE damage(char label, Edit edit) {
    const ZQTMNODE was = read(ids_.at(label));
    ZQTMNODE node = was;
    edit(&node);
    write(ids_.at(label), node);
    set_current(label);
    return was;
  }

  // The tree as text; also checks that no call left a frame pinned.
  std::string shape() {
    EXPECT_EQ(pool_->pin_count, pins_at_start_) << "a frame was left pinned";
    const ZQTMHEAD head = read(head_);
    EXPECT_EQ(head.payload[2], 0);
    std::string out;
    render(head_, head.first_child, head.payload[0], &out);
    return out;
  }

  // The error and who number a call left, as "8/607".
  std::string error() { return std::to_string(zqegerr(s_)) + "/" + std::to_string(zqegwho(s_)); }

  ZQPM* pool_ = nullptr;
  uint16_t head_ = 0;
  std::map<char, uint16_t> ids_;
  int32_t frames_at_start_ = 0;
  int16_t pins_at_start_ = 0;

 private:
  void build_list(const std::string& shape, size_t* at) {
    bool first = true;
    while (*at < shape.size() && shape[*at] != ')') {
      const char label = shape[(*at)++];
      if (label == ' ') continue;
      add(first ? kBelow : kAfter, label);
      first = false;
      if (*at < shape.size() && shape[*at] == '(') {
        ++*at;
        build_list(shape, at);
        ++*at;
        EXPECT_EQ(zqtmsnod(pool_, head_, 2), 0);
      }
    }
  }

  void render(uint16_t owner, uint16_t first, uint16_t current, std::string* out) {
    uint16_t previous = 0;
    for (uint16_t id = first; id != 0 && out->size() < 200;) {
      const ZQTMNODE node = read(id);
      if (previous == 0) {
        EXPECT_EQ(node.flags, 1) << "first child " << id;
        EXPECT_EQ(node.back, owner) << "first child " << id;
      } else {
        EXPECT_EQ(node.flags, 0) << "node " << id;
        EXPECT_EQ(node.back, previous) << "node " << id;
        out->push_back(' ');
      }
      out->push_back(static_cast<char>(node.payload[1]));
      if (id == current) out->push_back('*');
      if (node.first_child != 0) {
        out->push_back('(');
        render(id, node.first_child, current, out);
        out->push_back(')');
      }
      previous = id;
      id = node.next;
    }
  }
};

TEST_F(TreeManager, InitAndTermAreNoOperations) {
  EXPECT_EQ(zqtminit(7), 7);
  EXPECT_EQ(zqtmterm(), 0);
}

TEST_F(TreeManager, EmptyTreeTakesOnlyANodeBelowTheHead) {
  const uint16_t payload[3] = {0, 'A', 0};
  uint16_t out[3] = {};
  for (const int32_t mode : {kAfter, kBefore, 2, kToEnd, -1}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(zqtmanod(pool_, head_, mode, payload), ZQEARG);
    EXPECT_EQ(error(), "8/607");
    EXPECT_EQ(zqpmnstk(pool_), frames_at_start_ + 1);
  }
  // Every operation on the current node finds none.
  EXPECT_EQ(zqtmsnod(pool_, head_, kCurrentId), ZQEARG);
  EXPECT_EQ(error(), "8/608");
  EXPECT_EQ(zqtmrnod(pool_, head_, kToEnd, payload), ZQEARG);
  EXPECT_EQ(error(), "8/608");
  EXPECT_EQ(zqtmgnod(pool_, head_, out), ZQEARG);
  EXPECT_EQ(zqtmpnod(pool_, head_, payload), ZQEARG);
  EXPECT_EQ(zqtmfnod(pool_, head_), ZQEARG);
  EXPECT_EQ(error(), "8/608");
  EXPECT_EQ(shape(), "");

  const uint16_t a = add(kBelow, 'A');
  EXPECT_EQ(shape(), "A*");
  EXPECT_EQ(read(a).back, head_);
  EXPECT_EQ(read(head_).first_child, a);
}

TEST_F(TreeManager, OneNodeTreeMovesNowhere) {
  const uint16_t a = add(kBelow, 'A');
  EXPECT_EQ(zqtmsnod(pool_, head_, 2), ZQEARG);
  EXPECT_EQ(error(), "8/609");
  for (const int32_t direction : {4, 5}) {
    EXPECT_EQ(zqtmsnod(pool_, head_, direction), 0);
    EXPECT_EQ(zqtmsnod(pool_, head_, kCurrentId), a);
  }
  for (const int32_t direction : {0, 1, 3}) {
    SCOPED_TRACE(direction);
    EXPECT_EQ(zqtmsnod(pool_, head_, direction), ZQEARG);
    EXPECT_EQ(error(), "8/609");
  }
  EXPECT_EQ(shape(), "A*");
}

TEST_F(TreeManager, EveryDirection) {
  struct Case {
    char from;
    int32_t direction;
    char to;  // 0: refused, error 8, and the current node stays
  };
  const Case cases[] = {
      {'A', 0, 'B'}, {'D', 0, 'E'}, {'C', 0, 0},   {'F', 0, 0},   {'A', 1, 0},   {'B', 1, 'A'},
      {'C', 1, 'B'}, {'F', 1, 'E'}, {'D', 1, 0},   {'D', 2, 'B'}, {'F', 2, 'B'}, {'G', 2, 'E'},
      {'A', 2, 0},   {'C', 2, 0},   {'B', 3, 'D'}, {'E', 3, 'G'}, {'A', 3, 0},   {'G', 3, 0},
      {'F', 4, 'D'}, {'E', 4, 'D'}, {'C', 4, 'A'}, {'A', 4, 'A'}, {'G', 4, 'G'}, {'D', 5, 'F'},
      {'A', 5, 'C'}, {'C', 5, 'C'}, {'G', 5, 'G'}, {'B', 6, 0},   {'B', -2, 0},  {'B', 0x10000, 0},
  };
  build("A B(D E(G) F) C");
  ASSERT_EQ(shape(), "A B(D E(G) F) C*");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.from) + " direction " + std::to_string(c.direction));
    set_current(c.from);
    EXPECT_EQ(zqtmsnod(pool_, head_, kCurrentId), ids_[c.from]);
    if (c.to != 0) {
      EXPECT_EQ(zqtmsnod(pool_, head_, c.direction), 0) << error();
      EXPECT_EQ(zqtmsnod(pool_, head_, kCurrentId), ids_[c.to]);
    } else {
      EXPECT_EQ(zqtmsnod(pool_, head_, c.direction), ZQEARG);
      EXPECT_EQ(error(), "8/609");
      EXPECT_EQ(zqtmsnod(pool_, head_, kCurrentId), ids_[c.from]);
    }
  }
  EXPECT_EQ(shape(), "A B*(D E(G) F) C");
}

TEST_F(TreeManager, ListOfFourWalkedBack) {
  add(kBelow, 'A');
  add(kAfter, 'B');
  add(kAfter, 'C');
  add(kAfter, 'D');
  EXPECT_EQ(shape(), "A B C D*");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zqtmsnod(pool_, head_, 1), 0);
  EXPECT_EQ(shape(), "A* B C D");
  EXPECT_EQ(zqtmsnod(pool_, head_, 1), ZQEARG);
  EXPECT_EQ(error(), "8/609");
}

TEST_F(TreeManager, EveryModeOfAdding) {
  struct Case {
    char from;
    int32_t mode;
    const char* after;  // NULL: refused, error 8, nothing added
  };
  const Case cases[] = {
      {'A', 0, "A N* B(D E) C"}, {'C', 0, "A B(D E) C N*"},   {'D', 0, "A B(D N* E) C"},
      {'E', 0, "A B(D E N*) C"}, {'A', 1, "N* A B(D E) C"},   {'B', 1, "A N* B(D E) C"},
      {'D', 1, "A B(N* D E) C"}, {'E', 1, "A B(D N* E) C"},   {'B', 3, "A B(N*(D E)) C"},
      {'C', 3, "A B(D E) C(N*)"}, {'D', 3, "A B(D(N*) E) C"}, {'B', 2, nullptr},
      {'B', 4, nullptr},         {'B', 5, nullptr},           {'B', -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.from) + " mode " + std::to_string(c.mode));
    build("A B(D E) C");
    set_current(c.from);
    const int32_t frames = zqpmnstk(pool_);
    const uint16_t payload[3] = {0, 'N', 0};
    if (c.after != nullptr) {
      EXPECT_EQ(zqtmanod(pool_, head_, c.mode, payload), 0) << error();
      EXPECT_EQ(shape(), c.after);
      EXPECT_EQ(zqpmnstk(pool_), frames + 1);
    } else {
      EXPECT_EQ(zqtmanod(pool_, head_, c.mode, payload), ZQEARG);
      EXPECT_EQ(error(), "8/607");
      EXPECT_EQ(shape(), "A B*(D E) C");
      EXPECT_EQ(zqpmnstk(pool_), frames);
    }
  }
}

// The moved node gets the new payload (its label in lower case here).
TEST_F(TreeManager, MoveToTheEndOfTheList) {
  struct Case {
    const char* tree;
    char from;
    const char* after;
  };
  const Case cases[] = {
      {"A B C", 'A', "B C a*"},     {"A B C", 'B', "A C b*"},           {"A B C", 'C', "A B c*"},
      {"A", 'A', "a*"},             {"X B(D E F) Y", 'D', "X B(E F d*) Y"},
      {"X B(D E) Y", 'E', "X B(D e*) Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tree) + " from " + c.from);
    build(c.tree);
    set_current(c.from);
    const int32_t frames = zqpmnstk(pool_);
    const uint16_t payload[3] = {0, static_cast<uint16_t>(c.from - 'A' + 'a'), 9};
    EXPECT_EQ(zqtmrnod(pool_, head_, kToEnd, payload), 0) << error();
    EXPECT_EQ(shape(), c.after);
    EXPECT_EQ(zqpmnstk(pool_), frames);
    uint16_t out[3] = {};
    EXPECT_EQ(zqtmgnod(pool_, head_, out), 0);
    EXPECT_EQ(out[2], 9);
  }
  // The first of three: the head's first-child field names the second.
  build("A B C");
  set_current('A');
  const uint16_t payload[3] = {0, 'a', 0};
  ASSERT_EQ(zqtmrnod(pool_, head_, kToEnd, payload), 0);
  EXPECT_EQ(read(head_).first_child, ids_['B']);
  EXPECT_EQ(read(ids_['A']).back, ids_['C']);

  for (const int32_t mode : {0, 1, 3, 4, 6, -1}) {
    SCOPED_TRACE(mode);
    set_current('B');
    EXPECT_EQ(zqtmrnod(pool_, head_, mode, payload), ZQEARG);
    EXPECT_EQ(error(), "8/607");
    EXPECT_EQ(shape(), "B* C a");
  }
}

// A moved node has no children: they go, with the frames they own, rather
// than staying in the pool with nothing naming them.
TEST_F(TreeManager, MovedNodeLosesItsChildren) {
  build("A(X Y(Z)) B");
  uint16_t owned = 0;
  ASSERT_EQ(zqpmastk(pool_, 40, &owned), 0);
  set_current('Z');
  uint16_t payload[3] = {owned, 'Z', 0};
  ASSERT_EQ(zqtmpnod(pool_, head_, payload), 0);
  set_current('A');
  const int32_t frames = zqpmnstk(pool_);
  payload[0] = 0;
  payload[1] = 'a';
  ASSERT_EQ(zqtmrnod(pool_, head_, kToEnd, payload), 0) << error();
  EXPECT_EQ(shape(), "B a*");
  EXPECT_EQ(zqpmnstk(pool_), frames - 4);
  EXPECT_EQ(read(ids_['A']).first_child, 0);
}

TEST_F(TreeManager, FreeTheCurrentNode) {
  struct Case {
    const char* tree;
    char from;
    const char* after;
    int32_t freed;  // frames
  };
  const Case cases[] = {
      {"A B C", 'B', "A C*", 1},          {"A B C", 'C', "A B*", 1},
      {"A", 'A', "", 1},                  {"A B", 'A', "B*", 1},
      {"A B(D) C", 'D', "A B* C", 1},     {"A B(D E) C", 'D', "A B(E*) C", 1},
      {"A B(D E) C", 'E', "A B(D*) C", 1}, {"A B(D(G H) E(J)) C", 'B', "A C*", 6},
      {"A(B(C(D)))", 'B', "A*", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tree) + " from " + c.from);
    build(c.tree);
    set_current(c.from);
    const int32_t frames = zqpmnstk(pool_);
    EXPECT_EQ(zqtmfnod(pool_, head_), 0) << error();
    EXPECT_EQ(shape(), c.after);
    EXPECT_EQ(zqpmnstk(pool_), frames - c.freed);
  }
  // The only node gone, the tree is empty and takes a first node again.
  build("A");
  ASSERT_EQ(zqtmfnod(pool_, head_), 0);
  EXPECT_EQ(read(head_).first_child, 0);
  EXPECT_EQ(zqtmsnod(pool_, head_, kCurrentId), ZQEARG);
  EXPECT_EQ(error(), "8/608");
  const uint16_t payload[3] = {0, 'N', 0};
  EXPECT_EQ(zqtmanod(pool_, head_, kAfter, payload), ZQEARG);
  add(kBelow, 'N');
  EXPECT_EQ(shape(), "N*");
}

// Frames owned through the first payload word go with their nodes; owned
// frames between the node frames make the frees inner ones, whose squeezes
// move the nodes above them.
TEST_F(TreeManager, OwnedFramesGoWithTheirNodes) {
  const auto owned = [&] {
    uint16_t id = 0;
    EXPECT_EQ(zqpmastk(pool_, 100, &id), 0);
    return id;
  };
  add(kBelow, 'A', owned());
  add(kAfter, 'B', owned());
  add(kBelow, 'D', owned());
  add(kAfter, 'E', owned());
  add(kBelow, 'G', owned());
  ASSERT_EQ(zqtmsnod(pool_, head_, 2), 0);
  ASSERT_EQ(zqtmsnod(pool_, head_, 2), 0);
  add(kAfter, 'C', owned());
  EXPECT_EQ(shape(), "A B(D E(G)) C*");
  ASSERT_EQ(zqpmnstk(pool_), frames_at_start_ + 1 + 12);

  set_current('B');
  ASSERT_EQ(zqtmfnod(pool_, head_), 0) << error();
  EXPECT_EQ(shape(), "A C*");
  EXPECT_EQ(zqpmnstk(pool_), frames_at_start_ + 1 + 4);
  const uint16_t a_owns = read(ids_['A']).payload[0];
  uint16_t above = 0;
  EXPECT_EQ(zqpmastk(pool_, 8, &above), 0);  // so that every free is an inner one
  EXPECT_EQ(zqpmnstk(pool_), frames_at_start_ + 1 + 5);

  ASSERT_EQ(zqtmfthd(pool_, head_), 0) << error();
  head_ = 0;
  EXPECT_EQ(zqpnpstk(pool_, a_owns, nullptr), nullptr);
  EXPECT_EQ(zqpmnstk(pool_), frames_at_start_ + 1);
  ASSERT_EQ(zqpnfstk(pool_, above), frames_at_start_);
}

// A payload frame that cannot be freed does not keep its node: the node
// goes, and the call reports the pool's refusal.
TEST_F(TreeManager, UnknownOwnedFrameIsReportedAfterTheFree) {
  add(kBelow, 'A');
  add(kAfter, 'B', 16000);
  EXPECT_EQ(zqtmfnod(pool_, head_), ZQEARG);
  EXPECT_EQ(error(), "8/597");
  EXPECT_EQ(shape(), "A*");
}

TEST_F(TreeManager, PayloadReadAndReplaced) {
  add(kBelow, 'A');
  uint16_t out[3] = {};
  ASSERT_EQ(zqtmgnod(pool_, head_, out), 0);
  EXPECT_EQ(out[1], 'A');
  const uint16_t payload[3] = {0, 0xBEEF, 0xFFFF};
  ASSERT_EQ(zqtmpnod(pool_, head_, payload), 0);
  ASSERT_EQ(zqtmgnod(pool_, head_, out), 0);
  EXPECT_EQ(out[1], 0xBEEF);
  EXPECT_EQ(out[2], 0xFFFF);
  EXPECT_EQ(shape(), "\xEF*");
}

TEST_F(TreeManager, PoolTooFullForANewNode) {
  ZQPM* pool = zqpminit(s_, 512, 512, 0, 0);
  ASSERT_NE(pool, nullptr);
  uint16_t head = 0;
  ASSERT_EQ(zqtmathd(pool, &head), 0);
  const uint16_t payload[3] = {0, 'A', 0};
  ASSERT_EQ(zqtmanod(pool, head, kBelow, payload), 0);
  ASSERT_EQ(zqtmanod(pool, head, kAfter, payload), 0);
  uint16_t filler = 0;
  while (zqpmastk(pool, 1, &filler) == 0) {
  }
  const int32_t frames = zqpmnstk(pool);
  const int32_t current = zqtmsnod(pool, head, kCurrentId);
  for (const int32_t mode : {kAfter, kBefore, kBelow}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(zqtmanod(pool, head, mode, payload), ZQENOMEM);
    EXPECT_EQ(zqegwho(s_), zq::WHO_ZQPMASTK);
    EXPECT_EQ(pool->pin_count, 0);
    EXPECT_EQ(zqpmnstk(pool), frames);
    EXPECT_EQ(zqtmsnod(pool, head, kCurrentId), current);
    EXPECT_EQ(zqtmsnod(pool, head, 1), 0);
    EXPECT_EQ(zqtmsnod(pool, head, 0), 0);
  }
  uint16_t second = 0;
  EXPECT_EQ(zqtmathd(pool, &second), -2);
  EXPECT_EQ(zqegerr(s_), ZQENOMEM);
  EXPECT_EQ(zqtmfthd(pool, head), 0);
  EXPECT_EQ(zqpmnstk(pool), frames - 3);
  EXPECT_EQ(pool->pin_count, 0);
  EXPECT_EQ(zqpmterm(pool), 0);
}

TEST_F(TreeManager, RefusedHeads) {
  const uint16_t payload[3] = {0, 'A', 4};
  uint16_t out[3] = {};
  const uint16_t node = add(kBelow, 'A');
  ASSERT_EQ(zqtmpnod(pool_, head_, payload), 0);  // a third word as the readers' checkpoints have
  uint16_t small = 0;
  ASSERT_EQ(zqpmastk(pool_, 8, &small), 0);

  struct Case {
    uint32_t head;
    const char* error;  // of every operation
    int32_t add_result;  // of zqtmanod and zqtmrnod
  };
  const Case cases[] = {
      {0, "8/605", -2},                    // no frame id
      {0x50000, "8/605", -2},              // only the low 16 bits count
      {15000, "8/595", -2},                // no such frame
      {small, "8/605", -2},                // too small for a node
      {node, "8/608", ZQEARG},             // a node, not a head
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(zqtmanod(pool_, c.head, kBelow, payload), c.add_result);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(zqtmrnod(pool_, c.head, kToEnd, payload), c.add_result);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(zqtmsnod(pool_, c.head, kCurrentId), ZQEARG);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(zqtmgnod(pool_, c.head, out), ZQEARG);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(zqtmpnod(pool_, c.head, payload), ZQEARG);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(zqtmfnod(pool_, c.head), ZQEARG);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(zqtmfthd(pool_, c.head), ZQEARG);
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(pool_->pin_count, pins_at_start_);
  }
  EXPECT_EQ(shape(), "A*");
  EXPECT_EQ(zqpnfstk(pool_, small), frames_at_start_ + 2);
}

TEST_F(TreeManager, RefusedArguments) {
  add(kBelow, 'A');
  EXPECT_EQ(zqtmanod(pool_, head_, kAfter, nullptr), ZQEARG);
  EXPECT_EQ(error(), "8/607");
  EXPECT_EQ(zqtmrnod(pool_, head_, kToEnd, nullptr), ZQEARG);
  EXPECT_EQ(error(), "8/607");
  EXPECT_EQ(zqtmgnod(pool_, head_, nullptr), ZQEARG);
  EXPECT_EQ(error(), "8/610");
  EXPECT_EQ(zqtmpnod(pool_, head_, nullptr), ZQEARG);
  EXPECT_EQ(error(), "8/611");
  EXPECT_EQ(zqtmathd(pool_, nullptr), -1);
  EXPECT_EQ(error(), "8/606");
  EXPECT_EQ(shape(), "A*");

  uint16_t id = 0;
  const uint16_t payload[3] = {};
  EXPECT_EQ(zqtmathd(nullptr, &id), -200);
  EXPECT_EQ(zqtmanod(nullptr, head_, kBelow, payload), -200);
  EXPECT_EQ(zqtmrnod(nullptr, head_, kToEnd, payload), -200);
  EXPECT_EQ(zqtmsnod(nullptr, head_, 0), -200);
  uint16_t out[3] = {};
  EXPECT_EQ(zqtmgnod(nullptr, head_, out), -200);
  EXPECT_EQ(zqtmpnod(nullptr, head_, payload), -200);
  EXPECT_EQ(zqtmfnod(nullptr, head_), -200);
  EXPECT_EQ(zqtmfthd(nullptr, head_), -200);
}

// A frame of the tree that the caller holds pinned stays pinned for it, and
// the pool's complaint about the second pin does not reach the caller.
TEST_F(TreeManager, CallersPinIsKept) {
  add(kBelow, 'A');
  add(kAfter, 'B');
  void* b = zqpnpstk(pool_, ids_['B'], nullptr);
  void* h = zqpnpstk(pool_, head_, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(h, nullptr);
  uint16_t out[3] = {};
  EXPECT_EQ(zqtmgnod(pool_, head_, out), 0);
  EXPECT_EQ(zqegerr(s_), 0);
  EXPECT_EQ(zqtmsnod(pool_, head_, 1), 0);
  EXPECT_EQ(zqtmsnod(pool_, head_, 0), 0);
  EXPECT_EQ(zqegerr(s_), 0);
  EXPECT_EQ(pool_->pin_count, pins_at_start_ + 2);
  EXPECT_EQ(zqpntstk(pool_, b), pins_at_start_ + 1);
  EXPECT_EQ(zqpntstk(pool_, h), pins_at_start_);
  EXPECT_EQ(shape(), "A B*");
}

// Links are frame ids: freeing frames below the nodes moves them, and the
// tree is found whole.
TEST_F(TreeManager, TreeOutlivesTheSqueeze) {
  std::vector<uint16_t> fillers;
  for (const char label : std::string("ABCD")) {
    add(label == 'A' ? kBelow : kAfter, label);
    fillers.push_back(0);
    ASSERT_EQ(zqpmastk(pool_, 64, &fillers.back()), 0);
  }
  for (const uint16_t filler : fillers) ASSERT_GE(zqpnfstk(pool_, filler), 0);
  EXPECT_EQ(zqpmnstk(pool_), frames_at_start_ + 5);
  EXPECT_EQ(shape(), "A B C D*");
  EXPECT_EQ(zqtmsnod(pool_, head_, 4), 0);
  EXPECT_EQ(zqtmfnod(pool_, head_), 0);
  EXPECT_EQ(shape(), "B* C D");
}

// Links that go round (frames written over by their owner) end every walk
// with error 8 instead of a walk that never ends, and nothing is freed.
TEST_F(TreeManager, LinksThatGoRoundEndTheWalk) {
  const struct {
    char label;
    int field;  // 0 next, 1 back with the flag cleared, 2 first child
    char to;
    int32_t direction;  // -2: zqtmfnod
  } cases[] = {
      {'C', 0, 'A', 5},   // the list's end leads back to its start
      {'C', 0, 'A', -3},  // zqtmrnod walks to the end too
      {'A', 1, 'C', 4},   // the list's start leads back to its end
      {'A', 1, 'C', 2},
      {'B', 2, 'B', -2},  // a node below itself
  };
  build("A B C");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.label << " " << c.field << " " << c.to << " " << c.direction);
    const uint16_t to = ids_.at(c.to);
    const ZQTMNODE was = damage(c.label, [&](ZQTMNODE* node) {
      if (c.field == 0) node->next = to;
      if (c.field == 1) {
        node->back = to;
        node->flags = 0;
      }
      if (c.field == 2) node->first_child = to;
    });
    if (c.direction == -2) {
      EXPECT_EQ(zqtmfnod(pool_, head_), ZQEARG);
    } else if (c.direction == -3) {
      EXPECT_EQ(zqtmrnod(pool_, head_, kToEnd, was.payload), ZQEARG);
    } else {
      EXPECT_EQ(zqtmsnod(pool_, head_, c.direction), ZQEARG);
    }
    EXPECT_EQ(error(), "8/2520");
    EXPECT_EQ(pool_->pin_count, pins_at_start_);
    EXPECT_EQ(zqpmnstk(pool_), frames_at_start_ + 4);
    write(ids_.at(c.label), was);
  }
  EXPECT_EQ(shape(), "A B* C");
}

// A frame whose links would change that cannot be pinned (a back link to a
// frame that is not there) fails a move or a free before the node's children
// go: the tree is as it was.
TEST_F(TreeManager, UnpinnableNeighbourLeavesTheChildren) {
  build("A B(D E) C");
  const ZQTMNODE was = damage('B', [](ZQTMNODE* node) { node->back = 15000; });
  EXPECT_EQ(zqtmrnod(pool_, head_, kToEnd, was.payload), ZQEARG);
  EXPECT_EQ(error(), "8/595");
  EXPECT_EQ(zqtmfnod(pool_, head_), ZQEARG);
  EXPECT_EQ(error(), "8/595");
  EXPECT_EQ(pool_->pin_count, pins_at_start_);
  EXPECT_EQ(zqpmnstk(pool_), frames_at_start_ + 6);
  write(ids_.at('B'), was);
  EXPECT_EQ(shape(), "A B*(D E) C");
}

// Pools that run out at every step of building a tree whose nodes own
// frames: the add that finds no room leaves the tree as it was, current node
// included, nothing pinned, and the whole tree frees back to an empty pool.
TEST_F(TreeManager, PoolRunsOutAtEveryStep) {
  const int32_t modes[] = {kBelow, kAfter, kBefore, kBelow, kAfter, kBefore, kAfter};
  for (uint32_t size = 64; size <= 640; size += 8) {
    SCOPED_TRACE(size);
    ZQPM* pool = zqpminit(s_, size, size, 0, 0);
    ASSERT_NE(pool, nullptr);
    uint16_t head = 0;
    if (zqtmathd(pool, &head) != 0) {
      EXPECT_EQ(zqpmnstk(pool), 0);
      EXPECT_EQ(zqpmterm(pool), 0);
      continue;
    }
    int32_t added = 0;
    for (;; ++added) {
      const int32_t current = added == 0 ? ZQEARG : zqtmsnod(pool, head, kCurrentId);
      const int32_t frames = zqpmnstk(pool);
      uint16_t owned = 0;
      if (zqpmastk(pool, 5, &owned) != 0) break;
      const uint16_t payload[3] = {owned, static_cast<uint16_t>(added), 0};
      const int32_t mode = modes[added % 7];
      const int32_t result = zqtmanod(pool, head, mode, payload);
      if (result == 0) continue;
      EXPECT_EQ(result, ZQENOMEM);
      EXPECT_EQ(pool->pin_count, 0);
      EXPECT_EQ(zqtmsnod(pool, head, kCurrentId), current);
      EXPECT_EQ(zqpnfstk(pool, owned), frames);
      break;
    }
    EXPECT_GT(added, 0);
    EXPECT_EQ(pool->pin_count, 0);
    EXPECT_EQ(zqtmfthd(pool, head), 0);
    EXPECT_EQ(zqpmnstk(pool), 0);
    EXPECT_EQ(zqpmterm(pool), 0);
  }
}

}  // namespace
