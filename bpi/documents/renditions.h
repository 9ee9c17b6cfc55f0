// renditions.h: the rendition values and the operations on a ZQRNDSET that
// stay inside the engine, beside the exported ones of bpi/zq.h (all in
// renditions.cc), for the view and the readers that keep rendition sets.
#ifndef ZQ_DOCUMENTS_RENDITIONS_H
#define ZQ_DOCUMENTS_RENDITIONS_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq::documents {

// Attribute values of a set.
constexpr int32_t kBold = 1;
constexpr int32_t kFaint = 2;
constexpr int32_t kCrossedOut = 9;
constexpr int32_t kFirstFont = 10;  // the primary font; 11-19 the alternatives
constexpr int32_t kLastFont = 19;
constexpr int32_t kFirstColour = 0x6A00;
constexpr int32_t kLastColour = 0x6FFF;
constexpr int32_t kFirstPrivate = 0x7000;  // CSI Pn " C": 0x7000 + Pn
constexpr int32_t kLastPrivate = 0x70FF;

// Colour channels: foreground red, green, blue, then background.
constexpr int32_t kChannels = 6;
constexpr int32_t kLargestLevel = 255;

// The value of a colour channel at a level 0-255, and back.
constexpr int32_t colour_value(int32_t channel, int32_t level) noexcept { return (0x6A + channel) * 256 + level; }
constexpr int32_t channel_of(int32_t value) noexcept { return value / 256 - 0x6A; }

inline bool is_colour(int32_t value) noexcept { return value >= kFirstColour && value <= kLastColour; }

}  // namespace zq::documents

// The index of value in the current set that may be switched off: -1 when
// it is absent, or also held by one of the depth sets pushed after it.
int32_t zqfurrnd(int32_t value, const ZQRNDSET* set, int32_t n, int32_t capacity, int32_t depth) noexcept;

// The highest free slot of set, -1 when none.
int32_t zqfunrnd(const ZQRNDSET* set, int32_t n) noexcept;

// Applies a colour to set: code 30-37 (foreground) or 40-47 (background)
// at level, or one channel's value 0x6A00-0x6FFF (level not looked at).
// channel_slots[0..5] name the slot that holds each channel's value, -1
// for none, and follow the slots the colour takes. 1 when the set changed.
int32_t zqfusclr(ZQRNDSET* set, int32_t n, int32_t code, int32_t level, int32_t* channel_slots) noexcept;

#endif  // ZQ_DOCUMENTS_RENDITIONS_H
