// The base of every log output, the output factories and their registry, and
// the system-log output.
#ifndef KESTOVA_MGMT_LOG_TLOGOUTPUT_H
#define KESTOVA_MGMT_LOG_TLOGOUTPUT_H

#include "mgmt/log/LogTypes.h"
#include "service/base/linklistex.h"

class TLogServer;

enum TLogOutputState { LOG_OUT_CLOSED = 0, LOG_OUT_OPENED = 1, LOG_OUT_SUSPEND = 2, LOG_OUT_FAULT = 3 };

class TLogOutput : public LINKITEM {
public:
    TLogOutput(TLogServer* server, const TLogOutputDef* def);
    TLogOutput(const TLogOutput&) = delete;
    TLogOutput& operator=(const TLogOutput&) = delete;

    virtual void Release(int);
    virtual ~TLogOutput();
    virtual int OutMessage(TLogMessage& record);
    virtual int Close();
    virtual int Flush();
    virtual void AutoFlush();
    virtual int Configure(const TLogOutputDef* def);
    // The argument list is passed by address: the printf engine advances it.
    virtual int vprintf(const char* format, va_list* args);
    virtual int logvprintf(const char* format, va_list* args);
    virtual int Write(const void* data, unsigned size);
    virtual int printf(const char* format, ...);
    virtual int Write2(const void* data, unsigned size);
    virtual void CheckSegment();
    virtual void FinishStartup();
    // The log is about to close, its outputs all still open: the last
    // records an output has to write of its own go now.
    virtual void Closing();

    TLogOutputState state = LOG_OUT_CLOSED;
    char name[255] = {};
    TLogServer* server;
    int priorityMask = 0;
    // Records in the server's start-up spool when the output joined: those
    // after them it has had already, and a replay leaves them out.
    unsigned long spoolMark = 0;
};

class TLogOutputFactory : public LINKITEM {
public:
    virtual ~TLogOutputFactory() = default;
    virtual const char* GetName() = 0;
    virtual int CreateOutput(TLogServer* server, const TLogOutputDef* def, TLogOutput** result) = 0;
};

// Registry: "network", "memory", "syslog", "stderr", "stdout", "format", and a
// file factory for every other name. Filled once, on first need.
int RegisterLogOutputFactory(TLogOutputFactory* factory);
TLogOutputFactory* FindLogOutputFactory(const char* name);
TLogOutputFactory* GetLogOutputFactory(const char* name);
void logRegisterOutputs();
void logUnregisterOutputs();

// The makers of the factories for "network", "format" and the file factory;
// a slot left empty holds its name with nothing made under it (result 3), so
// that the name never falls to the file factory. The network output fills
// its slot where it is linked in.
struct TLogOutputFactorySlots {
    TLogOutputFactory* (*network)();
    TLogOutputFactory* (*format)();
    TLogOutputFactory* (*file)();
};
extern TLogOutputFactorySlots logOutputFactorySlots;

class TLogSysLogOutput : public TLogOutput {
public:
    using TLogOutput::TLogOutput;
    ~TLogSysLogOutput() override;
    int Configure(const TLogOutputDef* def) override;
    int Open();
    int IsOpened() { return 1; }
    int OutMessage(TLogMessage& record) override;
    int Close() override;

private:
    bool opened_ = false;
    // This output's identity: its application's name when it was opened.
    char ident_[256] = {};
};

TLogOutputFactory* logNewSysLogFactory();

#endif
