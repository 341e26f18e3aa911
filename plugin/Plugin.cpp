// What the browser reads of the library: its one class, the type it serves
// and its version resource.
#include "platform/npapi/QtNPFactory.h"
#include "plugin/npScope.h"

#define NPSCOPE_MIME_TYPE "npmedia/plugin"
#define NPSCOPE_FILE_EXTENTS "dll"
#define NPSCOPE_FILE_DESCRIPTION "npmedia"
#define NPSCOPE_PRODUCT_NAME "TarVelle video plugin"

QTNPFACTORY_BEGIN("Trivial Qt-based Plugin", "A Qt-based LiveConnected plug-in that does nothing")
QTNPCLASS(npScope)
QTNPFACTORY_END()

QTNP_REGISTRATION(NPSCOPE_MIME_TYPE, NPSCOPE_FILE_EXTENTS, NPSCOPE_FILE_DESCRIPTION, NPSCOPE_PRODUCT_NAME)

// A Linux library has no version resource: its string table, and the file and
// product version 1.0.0.1, sit in a section of their own that a host reads
// from the file (readelf -p .npversion); the file keeps the plain name the
// browser loads it by.
__attribute__((used, section(".npversion"))) static const char npScopeVersion[] =
    "MIMEType=" NPSCOPE_MIME_TYPE "\0"
    "FileExtents=" NPSCOPE_FILE_EXTENTS "\0"
    "FileDescription=" NPSCOPE_FILE_DESCRIPTION "\0"
    "ProductName=" NPSCOPE_PRODUCT_NAME "\0"
    "FileVersion=1, 0, 0, 0\0"
    "ProductVersion=1, 0, 0, 0\0"
    "FILEVERSION=1.0.0.1\0"
    "PRODUCTVERSION=1.0.0.1";
