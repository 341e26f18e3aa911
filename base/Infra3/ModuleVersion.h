// A component's version record and the process-wide application build date.
#pragma once

#include "base/Infra3/Time.h"

namespace Orvik {
namespace Infra {

// A plain value: copy it freely, on any thread.
class CModuleVersion {
public:
    // revision: a leading number ("1234") or a keyword text ("$Rev: 1234 $");
    // date: a compiler date text ("Jul 28 2016").
    CModuleVersion(const char* name, int major, int minor, int third, const char* revision, const char* date);

    // "[*] name major.minor.third.revision Built in year/month/day [*]" at info level.
    void print() const;

    char m_name[32];
    int m_major;
    int m_minor;
    int m_third;
    int m_revision;
    int m_year = 0;
    // 1 to 12; 13 when the date text names no month.
    int m_month;
    int m_day = 0;
};

// Stores year, month and day of a compiler date text in the application date,
// which reads 2000-01-01 00:00:00 until then. Any thread.
void setBuildDate(const char* date);
CTime getBuildDate();

} // namespace Infra
} // namespace Orvik
