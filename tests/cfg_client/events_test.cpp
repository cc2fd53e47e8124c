// Copy, move and release of every event type, and the event holder.
#include <gtest/gtest.h>

#include <string.h>

#include "cfg/client/cfg_event_processor.h"
#include "cfg/client/cfg_message.h"
#include "cfg/records/cfg_server_schema.h"
#include "client_testing.h"
#include "kestova/cfgobjects.h"
#include "kestova/gsafe.h"

namespace {

// An event of the type with every field set: each pointer the type owns
// gets a payload of its kind, the others stay NULL.
CfgEvent full_event(int type) {
    CfgEvent e;
    // Zeroing first leaves NULL in every pointer that the switch does not set, so the copy and
    // release functions do not meet a stray address.
    memset(&e, 0, sizeof e);
    e.cfgServer = 3;
    e.cfgEventType = type;
    e.cfgRequestID = 11;
    e.cfgObjectType = CFGPerson;
    e.cfgObjectCount = 5;
    e.cfgErrorCode = 6;
    e.cfgTimestamp = 7;
    e.cfgEventNumber = 8;
    e.cfgExtraInfo3 = 9;
    e.cfgEncoding = 10;
    e.cfgExtraInfo4 = TKVListCreate();
    TKVListAddString(e.cfgExtraInfo4, "k", "v");
    auto text = [] { return StringCreate("text"); };
    auto id = [] {
        auto* i = static_cast<CfgID*>(ConfAllocStruct(1033, 1));
        i->DBID = 44;
        return i;
    };
    switch (type) {
    case CFGError:
    case CFGAuthenticated:
    case CFGObjectsUpdated:
    case CFGLocaleSets:
    case CFGClientInfo:
    case CFGRouteTableInfo:
        e.cfgDescription = text();
        break;
    case CFGObjectAdded:
    case CFGObjectInfo:
        e.cfgObject = ConfAllocObjectEx(CFGPerson);
        e.cfgExtraInfo = ConfAllocStruct(1035, 1);
        e.cfgExtraInfo2 = id();
        if (type == CFGObjectInfo)
            e.cfgDescription = text();
        break;
    case CFGObjectDeleted:
    case CFGConfigServerInfo:
        // The object field is a void pointer and here leads to a single word, not to a person,
        // although cfgObjectType says CFGPerson. The event type is what tells how the field is to
        // be read.
        e.cfgObject = cfg_new_word(12);
        break;
    case CFGObjectInfoChanged:
        e.cfgObject = ConfAllocObject(CFGPerson, 1);
        break;
    case CFGClientRegistered:
        e.cfgDescription = text();
        e.cfgExtraInfo = text();
        e.cfgExtraInfo2 = text();
        e.cfgExtraInfo5 = text();
        e.cfgObject = cfg_new_word(12);
        break;
    case CFGAccessInfo:
    case CFGAccessChanged:
        e.cfgObject = ConfAllocStruct(1035, 1);
        break;
    case CFGBriefInfo:
    case CFGACLBriefInfo:
        e.cfgObject = ConfAllocBrief(CFGPerson);
        break;
    case CFGAccountInfo:
    case CFGAccessRead:
        e.cfgObject = id();
        break;
    case CFGAccountChanged:
        e.cfgObject = id();
        e.cfgExtraInfo = id();
        break;
    case CFGSchemaInfo:
    case CFGLocaleInfo:
        e.cfgObject =
            cfg_type_processor<cfg_server_schema>::alloc(nullptr, __alloc_control_data(false, false));
        break;
    case CFGLocaleChanged:
        e.cfgObject = cfg_new_word(12);
        e.cfgDescription = text();
        break;
    case CFGUpdatePackagesInfo: {
        auto* p = static_cast<CfgUpdatePackageRecord*>(ConfAllocStruct(1042, 1));
        // The text the new record came with is released before the pointer is replaced, otherwise
        // it would leak.
        StringDelete(p->packageVersion);
        p->packageVersion = StringCreate("8.1");
        e.cfgObject = p;
        break;
    }
    case CFGSchemaFile:
    case CFGServerProtocol:
        e.cfgDescription = text();
        e.cfgExtraInfo = text();
        break;
    default:
        break;
    }
    return e;
}

// Gathers six owning pointers of an event in a fixed order, so that slot k means the same field in
// two events. The array is static and each call overwrites it: a caller comparing two events has
// to copy the first result before asking for the second.
void* const* pointers(const CfgEvent& e, int& n) {
    static void* p[6];
    p[0] = e.cfgObject;
    p[1] = e.cfgExtraInfo;
    p[2] = e.cfgExtraInfo2;
    p[3] = e.cfgDescription;
    p[4] = e.cfgExtraInfo5;
    p[5] = e.cfgExtraInfo4;
    n = 6;
    return p;
}

} // namespace

TEST(Events, CopyAndFreeOfEveryTypeAreIndependent) {
    // Types without a case in full_event, such as -1, are covered too. They carry only numbers and
    // the key-value list, and both have to be copied all the same.
    for (int type = -1; type <= 52; type++) {
        SCOPED_TRACE(type);
        CfgEvent source = full_event(type);
        CfgEvent* copy = ConfCopyEvent(&source);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->cfgEventType, type);
        EXPECT_EQ(copy->cfgServer, 3);
        EXPECT_EQ(copy->cfgRequestID, 11);
        EXPECT_EQ(copy->cfgObjectCount, 5u);
        EXPECT_EQ(copy->cfgErrorCode, 6u);
        EXPECT_EQ(copy->cfgTimestamp, 7u);
        EXPECT_EQ(copy->cfgEventNumber, 8u);
        EXPECT_EQ(copy->cfgExtraInfo3, 9u);
        EXPECT_EQ(copy->cfgEncoding, 10);
        // Every payload is new, none shared.
        int n = 0;
        void* const* s = pointers(source, n);
        void* src[6];
        // s points at the static array that the next call refills. Without this snapshot both
        // sides would show the copy's pointers, and the inequality check below would compare each
        // with itself.
        memcpy(src, s, sizeof src);
        void* const* d = pointers(*copy, n);
        for (int k = 0; k < n; k++) {
            EXPECT_EQ(src[k] != nullptr, d[k] != nullptr) << k;
            if (src[k]) {
                EXPECT_NE(src[k], d[k]) << k;
            }
        }
        if (type == CFGObjectAdded || type == CFGObjectInfo) {
            EXPECT_EQ(ConfCompareObject(CFGPerson, copy->cfgObject, source.cfgObject), 0);
        }
        if (source.cfgDescription) {
            EXPECT_STREQ(copy->cfgDescription, "text");
        }
        if (type == CFGObjectDeleted) {
            EXPECT_EQ(*static_cast<uint32_t*>(copy->cfgObject), 12u);
        }
        ConfFreeEvent(copy);
        // Releasing the copy left the source whole; releasing it twice
        // releases nothing the second time.
        cfg_event_processor::free(source);
        // free sets the released pointers to NULL but keeps plain values such as the object type.
        // The NULLs are what make the second call harmless.
        EXPECT_EQ(source.cfgObject, nullptr);
        EXPECT_EQ(source.cfgExtraInfo4, nullptr);
        EXPECT_EQ(source.cfgObjectType, CFGPerson);
        cfg_event_processor::free(source);
    }
}

TEST(Events, MoveHandsEverythingOver) {
    CfgEvent source = full_event(CFGObjectAdded);
    void* object = source.cfgObject;
    CfgEvent target;
    // target is uninitialized here, so move has to overwrite it as raw storage; releasing what its
    // pointers seem to hold would free stray addresses.
    cfg_event_processor::move(source, target);
    EXPECT_EQ(target.cfgObject, object);
    EXPECT_EQ(source.cfgEventType, CFGUnknownEvent);
    CfgEvent zero;
    memset(&zero, 0, sizeof zero);
    // A moved-from event is zero in every byte except its type, which becomes CFGUnknownEvent. The
    // comparison covers the whole struct, padding included.
    zero.cfgEventType = CFGUnknownEvent;
    EXPECT_EQ(memcmp(&source, &zero, sizeof zero), 0);
    cfg_event_processor::free(source); // nothing
    cfg_event_processor::free(target);
}

TEST(Events, CopyOfNullAndFreeOfNull) {
    EXPECT_EQ(ConfCopyEvent(nullptr), nullptr);
    ConfFreeEvent(nullptr);
    CfgEvent error = full_event(CFGError);
    StringDelete(error.cfgDescription);
    error.cfgDescription = nullptr;
    CfgEvent* copy = ConfCopyEvent(&error);
    EXPECT_EQ(copy->cfgDescription, nullptr);
    EXPECT_EQ(copy->cfgErrorCode, 6u);
    ConfFreeEvent(copy);
    cfg_event_processor::free(error);
}

TEST(Events, HolderStartsZeroAndClearsOnDestroy) {
    // The pair 13 and -1 leaves the event all zero, while 0 and 5 below are stored as type and
    // server. A test that wants an empty target for an export can therefore build its holder with
    // 13 and -1.
    cfg_event blank(13, -1);
    CfgEvent zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&blank.event, &zero, sizeof zero), 0);
    cfg_event typed(0, 5);
    EXPECT_EQ(typed.event.cfgEventType, 0);
    EXPECT_EQ(typed.event.cfgServer, 5);
    cfg_event held(13, -1);
    // The conversion yields the address of the held event, and the assignment copies the pointers
    // as they are. From here on the holder alone owns the payloads.
    static_cast<CfgEvent*>(held)[0] = full_event(CFGClientRegistered);
    held.destroy();
    EXPECT_EQ(memcmp(&held.event, &zero, sizeof zero), 0);
    held.destroy();
    // The destructor releases what the holder still has (ASan checks).
    cfg_event kept(13, -1);
    kept.event = full_event(CFGObjectInfo);
}
