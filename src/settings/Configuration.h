// The configuration store: every setting of the library proper as a text, the
// parameter and user maps, the known-key table, the settings file, the
// settings pushed at login, the display with its repairs and the log header.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kestova/kestova_types.h"

class Configuration {
public:
    // Every stored setting; the table in Configuration.cpp gives key, kind,
    // handling of empty texts and whether the parameter map records it.
    enum SettingId : int {
        S_LOG_PRINT_LEVEL,
        S_VERBOSE,
        S_LOG_DEBUG,
        S_LOG_FILE_NAME,
        S_LOG_FILE_SIZE,
        S_LOG_FILE_BACKUP_AMOUNT,
        S_LOG_PRINT_DATE,
        S_LOG_PRINT_TIME,
        S_LOG_PRINT_TIME_MS,
        S_LOG_PRINT_NAME,
        S_LOG_PRINT_HB,
        S_LOG_PRINT_RECV,
        S_LOG_PRINT_SEND,
        S_LOG_PRINT_TIMEOUTS,
        S_LOG_PRINT_UDATA,
        S_LOG_PRINT_LOGIN_REQ,
        S_LOG_PRINT_KSWATCH,
        S_LOG_PRINT_AGENT_LOGIN,
        S_LOG_PRINT_DRIVER_SELECTOR,
        S_LOG_PRINT_UD_DELIMITER,
        S_LOG_PRINT_STATISTICS,
        S_ALL,
        S_TIME_RECON_ZR,
        S_SOCKET_ACTIVITY_TIMER,
        S_SOCKET_RECEIVE_TIMER,
        S_REPLY_WAIT_TIMER,
        S_TAMBER_TIMER,
        S_RETRY_TIMEOUT,
        S_LOAD_SHARING_ZERRINS,
        S_CLIENT_SIDE_PORTS,
        S_CLIENT_SIDE_HOSTS,
        S_ZERRIN_MODE_HA,
        S_USING_COMMON_LIB,
        S_DTD_VERSION,
        S_COMPAT65,
        S_LEGACY_MODE,
        S_CALLINFO_ALL_RETURNS_UUID,
        S_CALLINFO_ALL_RETURNS_3RDPARTYDN,
        S_VORL,
        S_DIAL_OUT_DNS,
        S_CFG_SERVER_RESPONSE,
        S_READY_WORK_MODE,
        S_IGNORE_READY,
        S_TLS,
        S_CERTIFICATE,
        S_CERTIFICATE_KEY,
        S_TRUSTED_CA,
        // Settings without a key.
        S_IVR_NAME,
        S_IVR_NAME_ESC,
        S_IVR_DRIVER_VERSION,
        S_KESTOVA_VERSION,
        S_ZERRIN_VERSION,
        S_ZERRIN_PRIMARY_HOST,
        S_ZERRIN_PRIMARY_PORT,
        S_CFG_MGR_HOST,
        S_CFG_MGR_PORT,
        S_CFG_MGR_PORT_TR,
        S_CFG_MGR_BU_HOST,
        S_CFG_MGR_BU_PORT,
        S_APP_NAME,
        S_COUNT
    };

    Configuration();
    virtual ~Configuration();
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // Clears every setting, applies the built-in defaults and reads
    // "kestova.ini" from the working directory.
    int init();
    void getIniFile();
    // Reads settings lines from an open file into the node list (echoing
    // them on standard output); returns the number of setting lines.
    int readIniFile(FILE* f);
    // Splits one settings-file line; false for a comment or a line without a key.
    static bool splitIniLine(const char* line, std::string& key, std::string& value);
    // Applies the node list: true for the settings file, false for a login
    // response (then renders the display, which repairs), and clears it.
    void setConfig(bool bIniFile);

    // Generic access by id, and by key for the keyed settings (false when the
    // key names no setting).
    const char* get(SettingId id) const;
    void set(SettingId id, const char* value);
    bool setByKey(const char* key, const char* value);
    static const char* keyOf(SettingId id);

    // Display, validation, log header (the texts stay valid until the next call).
    const char* display();
    bool validate(ksPORT ksPort);
    const char* getLogHeader();
    void clean();

    // A key that names a password, a secret or a key (any case): its value
    // is never written to a log line in the clear.
    static bool isSecretKey(const char* key);
    // Parameter map, user map, known keys.
    void addParm(const char* key, const char* value);
    void addUserParm(const char* key, const char* value);
    const char* getParm(const char* key) const;
    const char* getUserParm(const char* key) const;
    void delParm(const char* key);
    void delUserParm(const char* key);
    bool isKeyKnown(const char* key) const;
    void displayKnownKeyTable();
    const std::vector<std::string>& knownKeys() const { return mKnownKeyList; }
    size_t parmCount() const { return mCfgList.size(); }
    size_t userParmCount() const { return mCfgUserList.size(); }

    // Logging settings.
    void setLogPrintLevel(const char* v) { set(S_LOG_PRINT_LEVEL, v); }
    const char* getLogPrintLevel() const { return get(S_LOG_PRINT_LEVEL); }
    void setVerbose(const char* v) { set(S_VERBOSE, v); }
    const char* getVerbose() const { return get(S_VERBOSE); }
    void setLogDebug(const char* v) { set(S_LOG_DEBUG, v); }
    const char* getLogDebug() const { return get(S_LOG_DEBUG); }
    // A name from the settings file or a caller: taken as it stands.
    void setLogFileName(const char* v);
    const char* getLogFileName() const { return get(S_LOG_FILE_NAME); }
    void setLogFileSize(const char* v) { set(S_LOG_FILE_SIZE, v); }
    const char* getLogFileSize() const { return get(S_LOG_FILE_SIZE); }
    void setLogFileBackupAmount(const char* v) { set(S_LOG_FILE_BACKUP_AMOUNT, v); }
    const char* getLogFileBackupAmount() const { return get(S_LOG_FILE_BACKUP_AMOUNT); }
    void setLogPrintDate(const char* v) { set(S_LOG_PRINT_DATE, v); }
    const char* getLogPrintDate() const { return get(S_LOG_PRINT_DATE); }
    void setLogPrintTime(const char* v) { set(S_LOG_PRINT_TIME, v); }
    const char* getLogPrintTime() const { return get(S_LOG_PRINT_TIME); }
    void setLogPrintTimeMS(const char* v) { set(S_LOG_PRINT_TIME_MS, v); }
    const char* getLogPrintTimeMS() const { return get(S_LOG_PRINT_TIME_MS); }
    void setLogPrintName(const char* v) { set(S_LOG_PRINT_NAME, v); }
    const char* getLogPrintName() const { return get(S_LOG_PRINT_NAME); }
    void setLogPrintHB(const char* v) { set(S_LOG_PRINT_HB, v); }
    const char* getLogPrintHB() const { return get(S_LOG_PRINT_HB); }
    void setLogPrintReceive(const char* v) { set(S_LOG_PRINT_RECV, v); }
    const char* getLogPrintReceive() const { return get(S_LOG_PRINT_RECV); }
    void setLogPrintSend(const char* v) { set(S_LOG_PRINT_SEND, v); }
    const char* getLogPrintSend() const { return get(S_LOG_PRINT_SEND); }
    void setLogPrintTimeouts(const char* v) { set(S_LOG_PRINT_TIMEOUTS, v); }
    const char* getLogPrintTimeouts() const { return get(S_LOG_PRINT_TIMEOUTS); }
    void setLogPrintUData(const char* v) { set(S_LOG_PRINT_UDATA, v); }
    const char* getLogPrintUData() const { return get(S_LOG_PRINT_UDATA); }
    void setLogPrintLoginReq(const char* v) { set(S_LOG_PRINT_LOGIN_REQ, v); }
    const char* getLogPrintLoginReq() const { return get(S_LOG_PRINT_LOGIN_REQ); }
    void setLogPrintKsWatch(const char* v) { set(S_LOG_PRINT_KSWATCH, v); }
    const char* getLogPrintKsWatch() const { return get(S_LOG_PRINT_KSWATCH); }
    void setLogPrintAgentLogin(const char* v) { set(S_LOG_PRINT_AGENT_LOGIN, v); }
    const char* getLogPrintAgentLogin() const { return get(S_LOG_PRINT_AGENT_LOGIN); }
    void setLogPrintDriverSelector(const char* v) { set(S_LOG_PRINT_DRIVER_SELECTOR, v); }
    const char* getLogPrintDriverSelector() const { return get(S_LOG_PRINT_DRIVER_SELECTOR); }
    void setLogPrintUserDataDelimiter(const char* v) { set(S_LOG_PRINT_UD_DELIMITER, v); }
    const char* getLogPrintUserDataDelimiter() const { return get(S_LOG_PRINT_UD_DELIMITER); }
    void setLogPrintStatistics(const char* v) { set(S_LOG_PRINT_STATISTICS, v); }
    const char* getLogPrintStatistics() const { return get(S_LOG_PRINT_STATISTICS); }
    // The first call only notes it; every later call resets the statistics.
    void setLogPrintStatisticsReset(const char* v);
    void setAll(const char* v) { set(S_ALL, v); }
    const char* getAll() const { return get(S_ALL); }

    // Timers.
    void setTimeReconZr(const char* v) { set(S_TIME_RECON_ZR, v); }
    const char* getTimeReconZR() const { return get(S_TIME_RECON_ZR); }
    void setSocketActivityTime(const char* v) { set(S_SOCKET_ACTIVITY_TIMER, v); }
    const char* getSocketActivityTimer() const { return get(S_SOCKET_ACTIVITY_TIMER); }
    void setSocketReceiveTimer(const char* v) { set(S_SOCKET_RECEIVE_TIMER, v); }
    const char* getSocketReceiveTimer() const { return get(S_SOCKET_RECEIVE_TIMER); }
    void setReplyWaitTimer(const char* v) { set(S_REPLY_WAIT_TIMER, v); }
    const char* getReplyWaitTimer() const { return get(S_REPLY_WAIT_TIMER); }
    void setTamberTimer(const char* v) { set(S_TAMBER_TIMER, v); }
    const char* getTamberTimer() const { return get(S_TAMBER_TIMER); }
    void setRetryTimeout(const char* v) { set(S_RETRY_TIMEOUT, v); }
    const char* getRetryTimeout() const { return get(S_RETRY_TIMEOUT); }

    // Zerrin servers and protocol.
    void setLoadSharingZerrins(const char* v) { set(S_LOAD_SHARING_ZERRINS, v); }
    const char* getLoadSharingZerrins() const { return get(S_LOAD_SHARING_ZERRINS); }
    bool getFormerLoadSharingZerrin();
    void setClientSidePorts(const char* v) { set(S_CLIENT_SIDE_PORTS, v); }
    const char* getClientSidePorts() const { return get(S_CLIENT_SIDE_PORTS); }
    void setClientSideHosts(const char* v) { set(S_CLIENT_SIDE_HOSTS, v); }
    const char* getClientSideHosts() const { return get(S_CLIENT_SIDE_HOSTS); }
    void setZerrinModeHA(const char* v) { set(S_ZERRIN_MODE_HA, v); }
    const char* getZerrinModeHA() const { return get(S_ZERRIN_MODE_HA); }
    void setUsingCommonLib(const char* v) { set(S_USING_COMMON_LIB, v); }
    const char* getUsingCommonLib() const { return get(S_USING_COMMON_LIB); }
    // The road `using_common_lib` names, readable without the library lock
    // (the pause decides by it after letting the lock go, while another
    // thread may be applying a login answer to the settings).
    bool usingCommonLibNow() const { return bUsingCommonLib.load(std::memory_order_relaxed); }
    void setDTDVersion(const char* v) { set(S_DTD_VERSION, v); }
    const char* getDTDVersion() const { return get(S_DTD_VERSION); }
    void setCompat65(const char* v) { set(S_COMPAT65, v); }
    const char* getCompat65() const { return get(S_COMPAT65); }
    void setLegacyMode(const char* v) { set(S_LEGACY_MODE, v); }
    const char* getLegacyMode() const { return get(S_LEGACY_MODE); }
    void setCallinfoAllReturnsUuid(const char* v) { set(S_CALLINFO_ALL_RETURNS_UUID, v); }
    const char* getCallinfoAllReturnsUuid() const { return get(S_CALLINFO_ALL_RETURNS_UUID); }
    void setCallinfoAllReturns3rdPartyDN(const char* v) { set(S_CALLINFO_ALL_RETURNS_3RDPARTYDN, v); }
    const char* getCallinfoAllReturns3rdPartyDN() const { return get(S_CALLINFO_ALL_RETURNS_3RDPARTYDN); }
    void setVORL(const char* v) { set(S_VORL, v); }
    const char* getVORL() const { return get(S_VORL); }
    void setDialOutDNs(const char* v) { set(S_DIAL_OUT_DNS, v); }
    const char* getDialOutDNs() const { return get(S_DIAL_OUT_DNS); }
    void setReturnFalseOnNoConfigServerConnectionOnly(const char* v) { set(S_CFG_SERVER_RESPONSE, v); }
    const char* getReturnFalseOnNoConfigServerConnectionOnly() const { return get(S_CFG_SERVER_RESPONSE); }

    // Agent control.
    void setReadyWorkMode(const char* v) { set(S_READY_WORK_MODE, v); }
    const char* getReadyWorkMode() const { return get(S_READY_WORK_MODE); }
    void setIgnoreReady(const char* v) { set(S_IGNORE_READY, v); }
    const char* getIgnoreReady() const { return get(S_IGNORE_READY); }

    // Transport security.
    void setTls(const char* v) { set(S_TLS, v); }
    const char* getTls() const { return get(S_TLS); }
    void setCert(const char* v) { set(S_CERTIFICATE, v); }
    const char* getCert() const { return get(S_CERTIFICATE); }
    void setCertKey(const char* v) { set(S_CERTIFICATE_KEY, v); }
    const char* getCertKey() const { return get(S_CERTIFICATE_KEY); }
    void setTrustedCA(const char* v) { set(S_TRUSTED_CA, v); }
    const char* getTrustedCA() const { return get(S_TRUSTED_CA); }

    // Settings without a key.
    void setIVRName(const char* v);
    const char* getIVRName() const { return get(S_IVR_NAME); }
    const char* getIVRNameEsc() const { return get(S_IVR_NAME_ESC); }
    void setIVRDriverVersion(const char* v) { set(S_IVR_DRIVER_VERSION, v); }
    const char* getIVRDriverVersion() const { return get(S_IVR_DRIVER_VERSION); }
    void setKestovaVersion(const char* v) { set(S_KESTOVA_VERSION, v); }
    const char* getKestovaVersion() const { return get(S_KESTOVA_VERSION); }
    // Keeps the last piece of the server's version banner.
    void setZerrinVersion(const char* banner);
    const char* getZerrinVersion() const { return get(S_ZERRIN_VERSION); }
    void setZerrinPrimaryHost(const char* v) { set(S_ZERRIN_PRIMARY_HOST, v); }
    const char* getZerrinPrimaryHost() const { return get(S_ZERRIN_PRIMARY_HOST); }
    void setZerrinPort(unsigned long port);
    const char* getZerrinPrimaryPort() const { return get(S_ZERRIN_PRIMARY_PORT); }
    void setCfgMgrHost(const char* v) { set(S_CFG_MGR_HOST, v); }
    const char* getCfgMgrHost() const { return get(S_CFG_MGR_HOST); }
    void setCfgMgrPort(unsigned long port);
    const char* getCfgMgrPort() const { return get(S_CFG_MGR_PORT); }
    // 0 removes the setting.
    void setCfgMgrTransportPort(unsigned long port);
    const char* getCfgMgrTransportPort() const { return get(S_CFG_MGR_PORT_TR); }
    void setCfgMgrBUHost(const char* v) { set(S_CFG_MGR_BU_HOST, v); }
    const char* getCfgMgrBUHost() const { return get(S_CFG_MGR_BU_HOST); }
    void setCfgMgrBUPort(unsigned long port);
    const char* getCfgMgrBUPort() const { return get(S_CFG_MGR_BU_PORT); }
    void setAppName(const char* v) { set(S_APP_NAME, v); }
    const char* getAppName() const { return get(S_APP_NAME); }

    void setCfgMgrModified() { bCfgMgrModified = true; }
    bool isCfgMgrModified() const { return bCfgMgrModified; }
    void setCfgMgrBUModified() { bCfgMgrBUModified = true; }
    bool isCfgMgrBUModified() const { return bCfgMgrBUModified; }
    void setConnectionLevel(int32_t level) { iConnectionLevel = level; }
    int32_t getConnectionLevel() const { return iConnectionLevel; }
    // "kestova.ini" itself set `using_common_lib` true (not only the default).
    bool isUsingCommonLibFromIni() const { return bIniUsingCommonLib; }
    // The road direct mode chose at its open; later settings keep it.
    void setDirectModeCommonLib(bool on) { bDirectModeCommonLib = on; }
    void setReplyTimeout(uint32_t ms) { ulReplyTimeout = ms; }
    uint32_t getReplyTimeout() const { return ulReplyTimeout; }
    // Also logs "timeout value = %d configured for Kestova Version %s"
    // (takes csLogger).
    void setOriginalTimeout(uint32_t ms);
    uint32_t getOriginalTimeout() const { return ulOriginalTimeout; }
    void setInitialized() { bInitialized = true; }
    bool isInitialized() const { return bInitialized; }
    void setSDK(bool b) { bSDK = b; }
    bool isSDK() const { return bSDK; }
    void setSecurity() { bSecuritySet = true; }
    bool isSecuritySet() const { return bSecuritySet; }
    const char* getCWDir() const { return pCWDir.c_str(); }

private:
    struct Setting {
        std::string text;
        bool bSet = false;
    };
    void store(SettingId id, const char* value);
    void unset(SettingId id);
    void setPushedLogFileName(const char* value);
    void fillKnownKeyTable();
    void appendLine(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void displayBody();

    std::atomic<bool> bUsingCommonLib{true};
    // Records the road of the connections (using_common_lib).
    void noteRoad(bool commonLib);
    bool bCfgMgrBUModified = false;
    bool bCfgMgrModified = false;
    bool bSDK = false;
    bool isFirstTimeReset = true;
    bool bSecuritySet = false;
    bool bInitialized = false;
    int32_t iConnectionLevel = 0;
    bool bIniUsingCommonLib = false;
    bool bDirectModeCommonLib = false;
    uint32_t ulOriginalTimeout = 0;
    uint32_t ulReplyTimeout = 0;
    Setting settings[S_COUNT];
    Setting pLoadSharingZerrinsFormer;
    // Folder of the locally configured log file ("" for the working directory):
    // where a log file name pushed by a server is put.
    std::string sLocalLogDir;
    std::string pCWDir;
    std::string pMsgBuffer;
    std::string pLogHeader;
    std::map<std::string, std::string> mCfgList;
    std::map<std::string, std::string> mCfgUserList;
    std::vector<std::string> mKnownKeyList;
};

extern Configuration cfg;
