// The globals of the settings folder for its test program, in load order.
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "settings/AttributeList.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/NodeList.h"
#include "settings/Utilities.h"

namespace {
// Local time in the tests is UTC, so stamps and file names are fixed.
struct UtcZone {
    UtcZone() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
} utcZone;
} // namespace

LibraryMutex csThread;
std::mutex csLogger;
Logger logr;
Utilities util;
Configuration cfg;
AttributeList attributeList;
NodeList nodeList;
LastError lastError;
