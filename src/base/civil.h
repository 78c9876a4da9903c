// Calendar arithmetic on the proleptic Gregorian calendar, free of the C
// library's time zone and of time_t's range.
#pragma once

#include <cstdint>

namespace vesk {

// Days from 1970-01-01 to the date `y`-`m`-`d` (month 1..12), negative
// before it.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace vesk
