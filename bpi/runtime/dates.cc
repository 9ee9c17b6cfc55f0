// dates.cc: the session's date settings.
#include "bpi/runtime/dates.h"

#include "bpi/runtime/session.h"

namespace {

// Three lower-case letters per month, January first.
constexpr const char kMonthNames[] = "janfebmaraprmayjunjulaugsepoctnovdec";
static_assert(sizeof kMonthNames == 37, "twelve names of three letters");

}  // namespace

void zqdhdini(ZQSESS* s) noexcept {
  s->month_names = kMonthNames;
  s->date_separator = '/';
}
