// The look-up, property, connection-parameter and daylight-saving functions
// leave the shared object under their C names, the two mask helpers under
// their C++ names.
#include <gtest/gtest.h>

#include "e2e/exports.h"

// Looks up each listed name among the functions that e2e::ReadExports finds in the built library.
// A function that is declared but hidden, or that lost its C linkage and so carries a mangled
// name, fails here even though code that calls it would still compile.
TEST(ConfExports, TheInterfaceLeavesTheSharedObject) {
    // clang-format off
    const char* const names[] = {
        "ConfGetObjectName", "ConfGetPropertyName", "ConfGetMessageName", "ConfGetMsgAttributeName",
        "ConfGetErrorName", "ConfGetErrorDesc", "ConfGetPairName", "ConfGetPairValue", "ConfGetMaxObjectType",
        "ConfGetSchemaItem", "ConfEnumObjectProps", "ConfEnumPairs", "ConfGetLocalePairName",
        "ConfGetLocalePairNameEx", "ConfGetLocalePairFlag", "ConfGetFirstLocalePair", "ConfGetNextLocalePair",
        "ConfGetPropertyID", "ConfGetPropertyAttrID", "ConfGetPropertyStyle", "ConfGetPropertyRef",
        "ConfGetServerVersion", "ConfGetServerHostID", "ConfGetServerSchemaVersion", "ConfCompareVersions",
        "ConfMakeErrorCode", "ConfGetErrorInfo", "ConfGetErrorInfoEx", "ConfGetLastErrorMessage",
        "ConfGetCfgMediaType", "ConfGetQuodralibMediaType", "confservlib_get_version_info",
        "ConfGetClassProperty", "ConfGetClassPropertyEx", "ConfGetObjectProperty", "ConfGetDeltaProperty",
        "ConfGetStructProperty", "ConfGetIntProperty", "ConfGetLongProperty", "ConfGetStringProperty",
        "ConfGetVoidProperty", "ConfSetClassProperty", "ConfSetClassPropertyEx", "ConfSetObjectProperty",
        "ConfSetDeltaProperty", "ConfSetStructProperty", "ConfCreateStringAccessMask",
        "ConfCreateDefaultConnParams", "ConfConvertConnParams", "ConfReconfigConnParams",
        "ConfGetServerPortInfo", "ConfGetFirstServerPortInfo", "ConfGetNextServerPortInfo",
        "ConfGetPrimaryServerPortInfo", "ConfFreeServerPortInfo", "ConfPrepareClient", "ConfPrepareServer",
        "ConfPrepareBacksync", "ConfCalculateTimeZone",
    };
    // clang-format on
    const e2e::Exports exported = e2e::ReadExports(KESTOVA_SO_PATH);
    // A library that could not be read ends the test here, instead of reporting each name as
    // missing.
    ASSERT_TRUE(exported.ok) << "nm failed on " KESTOVA_SO_PATH;
    // EXPECT lets the loop run on, so one run names all the functions that are absent.
    for (const char* n : names)
        EXPECT_TRUE(exported.functions.count(n)) << n << " is not exported";
    // A mangled name includes the parameter types, so changing a parameter type changes the symbol
    // and fails this check. The readable signature serves only the failure message.
    for (const e2e::CxxExport& x : e2e::kCfgCxxExports)
        EXPECT_TRUE(exported.functions.count(x.mangled)) << x.signature << " is not exported";
    // The helpers behind them stay inside.
    for (const char* n : {"_Z21cfg_find_open_sessioni", "_Z20cfg_parse_parametersPKc"})
        EXPECT_FALSE(exported.names.count(n)) << n;
}
