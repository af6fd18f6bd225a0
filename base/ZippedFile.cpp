#include "base/ZippedFile.h"

#include <cstring>

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar
// (month 1 to 12, any day: day 0 is the last day of the month before).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468 + (day - 1);
}

}  // namespace

const wchar_t* const ZippedFile::kEndMarkerName = L"%eof%";

ZippedFile::ZippedFile(const std::wstring& name)
    : compressedSize(0), method(0), extraLength(0), name(name), crc(0), size(0), modified() {}

bool ZippedFile::IsEndMarker() const { return name == kEndMarkerName; }

void ZippedFile::SetModified(uint16_t dosDate, uint16_t dosTime) {
  int64_t year = 1980 + (dosDate >> 9);
  int64_t monthIndex = static_cast<int64_t>((dosDate >> 5) & 0x0F) - 1;  // -1 .. 14
  const int64_t day = dosDate & 0x1F;
  const int64_t hours = dosTime >> 11;
  const int64_t minutes = (dosTime >> 5) & 0x3F;
  const int64_t seconds = (dosTime & 0x1F) * 2;

  // Bring the month into 0..11, carrying whole years (floor division).
  if (monthIndex < 0) {
    monthIndex += 12;
    year -= 1;
  } else if (monthIndex >= 12) {
    monthIndex -= 12;
    year += 1;
  }
  const int64_t since = DaysFromCivil(year, monthIndex + 1, day) * 86400 + hours * 3600 + minutes * 60 + seconds;
  const time_t t = static_cast<time_t>(since);
  std::memset(&modified, 0, sizeof modified);
  gmtime_r(&t, &modified);
}
