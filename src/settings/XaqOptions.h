// Parser of an output list such as "con,ivr.log": console, stderr, network,
// memory or a file base name.
#pragma once

#include <string>

class XaqOptions {
public:
    explicit XaqOptions(const char* _pValue);
    bool isStdout() const { return bStdout; }
    bool isStderr() const { return bStderr; }
    bool isNetwork() const { return bNetwork; }
    bool isMemory() const { return bMemory; }
    bool isBlank() const { return bBlank; }
    bool isFile() const { return bFile; }
    // The last file item as written (without its leading blanks); null when none.
    const char* getFileName() const { return bFile ? pFileName.c_str() : nullptr; }

private:
    bool bMemory = false;
    bool bBlank = false;
    std::string pFileName;
    bool bNetwork = false;
    bool bFile = false;
    bool bStderr = false;
    bool bStdout = false;
};
