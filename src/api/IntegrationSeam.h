// What the API engine needs of the configuration-server integration, which
// sits above it: the integration installs its implementation at load. The
// default is a build without that mode: the open is refused and nothing else
// happens. The pointer is read without a lock: installed before any use.
#ifndef KESTOVA_API_INTEGRATIONSEAM_H
#define KESTOVA_API_INTEGRATIONSEAM_H

class IntegrationSeam {
public:
    virtual ~IntegrationSeam() = default;
    // False when configuration-server mode is not in this build.
    virtual bool isAvailable();
    // Start-up of the mode; called with csThread released (it takes it).
    // False: the configuration server could not be reached.
    virtual bool initialize(const char* host, const char* port, const char* portTr, const char* buHost,
                            const char* buPort, const char* appName, const char* ivrName);
    // The connection steps again after the configuration server was lost;
    // called with csThread released.
    virtual bool reInitialize();
    // Event 4502, once per outage; called with csThread held.
    virtual void issueClientUnableConnectMsg();
    // The logging library's segment header.
    virtual int setLogHeader(const char* header);
    // At unload, once no library thread runs and before the connection
    // library goes: the logging library's server closes while the timers and
    // connections it holds still exist.
    virtual void closeLogging();
};

void installIntegrationSeam(IntegrationSeam* seam);
// Stops and joins the library's threads, once, while the objects they use
// exist; afterwards (or before the library was built) it does nothing. The
// integration's globals, whose order of destruction against the API engine's
// is not fixed, call it before they go.
void stopLibraryThreads();
IntegrationSeam& integrationSeam();

#endif
