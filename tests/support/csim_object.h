// An object of the configuration-server simulator with its fields set, for
// the tests that build the simulator's database; a field the simulator
// refuses fails the test, by name.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "csim/records.h"

namespace testsupport {

inline csim::Record object(int type, std::initializer_list<std::pair<const char*, std::string>> fields) {
    csim::Record r = csim::Record::object(type);
    for (auto& f : fields)
        EXPECT_TRUE(r.set(f.first, f.second)) << f.first;
    return r;
}

} // namespace testsupport
