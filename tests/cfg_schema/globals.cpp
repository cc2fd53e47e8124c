// The globals of the settings folder that the schema's fatal stop reaches,
// for the schema test program, in load order.
#include <mutex>

#include "settings/AttributeList.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/NodeList.h"
#include "settings/Utilities.h"

LibraryMutex csThread;
std::mutex csLogger;
Logger logr;
Utilities util;
Configuration cfg;
AttributeList attributeList;
NodeList nodeList;
