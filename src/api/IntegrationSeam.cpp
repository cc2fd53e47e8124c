// The integration seam's default: configuration-server mode not built.
#include "api/IntegrationSeam.h"

bool IntegrationSeam::isAvailable() {
    return false;
}
bool IntegrationSeam::initialize(const char*, const char*, const char*, const char*, const char*, const char*,
                                 const char*) {
    return false;
}
bool IntegrationSeam::reInitialize() {
    return false;
}
void IntegrationSeam::issueClientUnableConnectMsg() {}
int IntegrationSeam::setLogHeader(const char*) {
    return 0;
}
void IntegrationSeam::closeLogging() {}

namespace {
IntegrationSeam* gIntegration = nullptr;
} // namespace

void installIntegrationSeam(IntegrationSeam* seam) {
    gIntegration = seam;
}

IntegrationSeam& integrationSeam() {
    // Never destroyed: the library's unload may still reach it after every
    // other object of this file has gone.
    static IntegrationSeam* fallback = new IntegrationSeam;
    return gIntegration ? *gIntegration : *fallback;
}
