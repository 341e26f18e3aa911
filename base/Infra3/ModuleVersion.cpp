/*
 * Parses revision and compiler date texts into numbers, for a component's version record and for
 * one process-wide build date. Both dates go through readDate, which writes into fields the caller
 * has already filled. The shared date is read and written under its own mutex and handed out as a
 * copy.
 */
#include "base/Infra3/ModuleVersion.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/Infra3/Print.h"
#include "base/Infra3/Utils.h"

namespace Orvik {
namespace Infra {

namespace {

// Text that holds no number gives 0. In "$Rev: 1234 $" the scanset consumes "$Rev:" without being
// counted, %d skips the blank and reads 1234, so that sscanf returns 1.
int readRevision(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    if (isdigit(static_cast<unsigned char>(text[0]))) {
        return atoi(text);
    }
    int revision = 0;
    if (sscanf(text, "%*[$a-zA-Z:]%d", &revision) != 1) {
        revision = 0;
    }
    return revision;
}

// Fields the text does not give keep their values.
void readDate(const char* text, int& year, int& month, int& day)
{
    static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    month = 13;
    if (text == nullptr || strlen(text) < 3) {
        return;
    }
    for (int i = 0; i < 12; ++i) {
        if (strncmp(text, months[i], 3) == 0) {
            month = i + 1;
            break;
        }
    }
    int scannedDay;
    int scannedYear;
    // %d skips leading blanks, so the two spaces before a one-digit day in a compiler date do no
    // harm.
    int fields = sscanf(text + 3, "%d %d", &scannedDay, &scannedYear);
    if (fields >= 1) {
        day = scannedDay;
    }
    if (fields >= 2) {
        year = scannedYear;
    }
}

struct BuildDate {
    std::mutex lock;
    CTime date{ 2000, 1, 1, 0, 0, 0 };
};

BuildDate& buildDate()
{
    // Never deleted, so that code running at exit can still use the date.
    static BuildDate* s = new BuildDate;
    return *s;
}

} // namespace

CModuleVersion::CModuleVersion(const char* name, int major, int minor, int third, const char* revision,
                               const char* date)
    : m_major(major), m_minor(minor), m_third(third), m_revision(readRevision(revision))
{
    boundedStrncpy(m_name, sizeof(m_name), name != nullptr ? name : "", sizeof(m_name) - 1);
    readDate(date, m_year, m_month, m_day);
}

void CModuleVersion::print() const
{
    printInfo("[*] %s %d.%d.%d.%d Built in %d/%2d/%2d [*]\n", m_name, m_major, m_minor, m_third, m_revision, m_year,
              m_month, m_day);
}

void setBuildDate(const char* date)
{
    BuildDate& b = buildDate();
    std::lock_guard<std::mutex> guard(b.lock);
    readDate(date, b.date.year, b.date.month, b.date.day);
}

CTime getBuildDate()
{
    BuildDate& b = buildDate();
    std::lock_guard<std::mutex> guard(b.lock);
    return b.date;
}

} // namespace Infra
} // namespace Orvik
