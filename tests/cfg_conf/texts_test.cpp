// The texts the Conf look-ups and the daylight-saving rules hand out, exactly.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "cfg/client/cfg_dst_processor.h"
#include "kestova/cfgclient.h"

namespace {

// A refused rule's text as the caller receives it.
std::string refusal(uint32_t bits, int year) {
    char text[32];
    memset(text, 0, sizeof text);
    ConfCalculateTimeZone((time_t)(int32_t)(0x80000000u | bits), year, text);
    return text;
}

} // namespace

TEST(ConfTexts, ExactTexts) {
    struct Row {
        std::string got;
        const char* text;
    };
    const Row rows[] = {
        // Daylight-saving rule results, by code and as handed out.
        {dst_error_str[0], "Success"},
        {dst_error_str[1], "Unacceptable year"},
        {dst_error_str[2], "Unacceptable month"},
        {dst_error_str[3], "Unacceptable day"},
        {dst_error_str[4], "Unacceptable week"},
        {dst_error_str[5], "Unacceptable day of week"},
        {refusal(3 | 1 << 4 | 1 << 7, 2039), "Unacceptable year"},
        {refusal(13 | 1 << 4 | 1 << 7, 2010), "Unacceptable month"},
        {refusal(4 | 0 << 4 | 31 << 7, 2010), "Unacceptable day"},
        {refusal(3 | 6 << 4 | 1 << 7, 2010), "Unacceptable week"},
        {refusal(3 | 1 << 4 | 8 << 7, 2010), "Unacceptable day of week"},
        // Fallbacks of the schema look-ups.
        {ConfGetObjectName(0), "Unknown object"},
        {ConfGetPropertyName(0), "Unknown attribute"},
        {ConfGetMessageName(0), "Unknown message"},
        {ConfGetMsgAttributeName(99999), "Unknown message attribute"},
        {ConfGetErrorName(43), "Unknown error"},
        {ConfGetErrorDesc(43), "Unknown error"},
        {ConfGetPairName(5, 100000), "Unknown"},
        // The client library's version.
        {confservlib_get_version_info(), "8.1.300.06"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.text);
}
