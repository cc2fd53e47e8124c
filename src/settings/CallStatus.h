// Call status of an IVR port's call, as the Zerrin protocol numbers it.
#pragma once

#include <cstdint>

enum CallStatus : int32_t {
    Unknown = 0,
    DialingMakeCall = 1,
    BusyMakeCall = 2,
    Ringing = 3,
    Held = 4,
    Busy = 5,
    Dialing = 6,
    Established = 7,
    Retrieved = 8,
    ConfPartyDel = 9,
    ConfPartyAdd = 10,
    XferComplete = 11,
    Released = 12,
    // In a message: leave the stored status as it is.
    NoChange = 13
};
