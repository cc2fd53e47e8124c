// LoginResp: the server's answer to a login request.
#ifndef KESTOVA_PROTOCOL_RESPONSES_LOGINRESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_LOGINRESPMSG_H

#include <string>

#include "protocol/OvmResponseMessage.h"

// Decides the connection's login outcome, steps the DTD version down while the
// server refuses it and no version is fixed, fixes the version on the first good
// login and, in direct mode, applies the settings the server pushes. The
// dispatcher gives it the connection's login DTD version (setDTDVersion) before
// process() and then sets the connection's state from the four flags.
class LoginRespMsg : public OvmResponseMessage {
public:
    LoginRespMsg();
    ~LoginRespMsg() override;

    // True when the login succeeded and was applied.
    bool process(const char* socketName, const char* text);

    // Null is ignored.
    void setDTDVersion(const char* version);
    // Empty texts are ignored.
    void setZerrinVer(const char* version);
    void setResult(const char* result);
    void setStatus(const char* status);

    bool isLoggedIn();
    bool isLoginInProcess();
    bool isAnotherLoginRequestReq();
    bool isRemove() const { return bRemove; }
    // The server version as the configuration stored it (null before it is known).
    const char* getZerrinVer() const { return bZerrinVerSet ? pZerrinVer.c_str() : nullptr; }
    const char* getDTDVersion() const { return pDTDVersion.c_str(); }

private:
    bool processAttributes();
    bool checkResult(const char* result);
    bool checkStatus();

    bool bRemove;
    bool bAnotherLoginRequestReq;
    std::string pDTDVersion;
    bool bLoginInProcess;
    bool bLoggedIn;
    std::string pStatus;
    std::string pResult;
    std::string pZerrinVer;
    bool bZerrinVerSet;
};

#endif
