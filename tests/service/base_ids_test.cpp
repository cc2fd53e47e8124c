// Unique ids (G_UUID, compact ids), the file CRC, directory reading and time.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kestova/gservice.h"
#include "service/base/gcrc.h"
#include "service/base/uuid_internal.h"

#ifdef KESTOVA_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// A clock the test moves by hand: seconds and microseconds.
std::atomic<long long> fake_usec{1700000000LL * 1000000};
// Splits one microsecond count into the two timeval fields: 1700000000250000 becomes 1700000000 s
// and 250000 us. Holding it as one number lets tests cross second boundaries with plain addition.
int fake_clock(struct timeval* tv) {
    long long u = fake_usec.load();
    tv->tv_sec = (time_t)(u / 1000000);
    tv->tv_usec = (suseconds_t)(u % 1000000);
    return 0;
}

class BaseUuid : public ::testing::Test {
protected:
    // The generator starts over at uuid_reset, so the node address and the clock are put in place
    // before it. TearDown passes a null clock to return to the system one.
    void SetUp() override {
        setenv("UUID_BASE", "01:02:03:04:05:06", 1);
        gservice::uuid_set_clock(fake_clock);
        gservice::uuid_reset();
    }
    void TearDown() override {
        gservice::uuid_set_clock(nullptr);
        gservice::uuid_reset();
        unsetenv("UUID_BASE");
    }
    static g_uuid_t make() {
        g_uuid_t u;
        EXPECT_EQ(g_uuid_create(&u), G_UUIDRES_OK);
        return u;
    }
    // Rebuilds the 60-bit time: 12 bits from Data3 without the version nibble, then 16 from Data2,
    // then 32 from Data1. The seconds sit above the sub-second ticks, so comparing two results
    // compares times.
    static uint64_t time_of(const g_uuid_t& u) {
        return ((uint64_t)(u.Data3 & 0x0FFF) << 48) | ((uint64_t)u.Data2 << 32) | u.Data1;
    }
    // The sequence is 14 bits wide; the top two bits of Data4[0] are the variant and are masked
    // off.
    static int seq_of(const g_uuid_t& u) { return ((u.Data4[0] & 0x3F) << 8) | u.Data4[1]; }
};

TEST_F(BaseUuid, LayoutVersionVariantAndNode) {
    fake_usec = 1700000000LL * 1000000 + 250000;
    g_uuid_t u = make();
    EXPECT_EQ(u.Data1, 2500000u) << "microseconds x 10";
    // 1700000000 is 0x6553F100, so Data2 holds 0xF100. Data3 keeps the next 12 bits, 0x553, and
    // adds version 1 in the top nibble: 0x1553.
    EXPECT_EQ(u.Data2, (uint16_t)(1700000000u & 0xFFFF));
    EXPECT_EQ(u.Data3, (uint16_t)(((1700000000u >> 16) & 0x0FFF) | 0x1000));
    EXPECT_EQ(u.Data4[0] & 0xC0, 0x80);
    const uint8_t node[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(memcmp(&u.Data4[2], node, 6), 0);
    EXPECT_EQ(g_uuid_create(nullptr), G_UUIDRES_INVALID_PARAMETER);
}

TEST_F(BaseUuid, MalformedBaseFallsBackToTheHost) {
    setenv("UUID_BASE", "01:02:zz", 1);
    gservice::uuid_reset();
    g_uuid_t u;
    TGUUIDResult r = g_uuid_create(&u);
    ASSERT_TRUE(r == G_UUIDRES_OK || r == G_UUIDRES_NOT_SUPPORTED);
    const uint8_t from_env[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_NE(memcmp(&u.Data4[2], from_env, 6), 0);
    // The | operators bind tighter than &&, so this asks for success and at least one nonzero byte
    // among the first four node bytes. The last two must then be the fixed 0xAA and 0x77.
    if (r == G_UUIDRES_OK && u.Data4[2] | u.Data4[3] | u.Data4[4] | u.Data4[5]) {
        EXPECT_EQ(u.Data4[6], 0xAA);
        EXPECT_EQ(u.Data4[7], 0x77);
    }
}

TEST_F(BaseUuid, ManyWithinOneReadingStayUniqueAfterTheClockMoves) {
    std::set<uint64_t> times;
    g_uuid_t first = make();
    g_uuid_t second = make();
    EXPECT_EQ(second.Data1, first.Data1 + 1) << "same microsecond: the next tick";
    times.insert(time_of(first));
    times.insert(time_of(second));
    // 30 ids in each microsecond: more than the ten ticks a microsecond has.
    for (int step = 0; step < 20; step++) {
        // Twenty microseconds offer 200 ticks for 600 ids, so the issued times have to run ahead
        // of the clock. insert().second turns false on a repeated time.
        for (int i = 0; i < 30; i++) {
            g_uuid_t u = make();
            EXPECT_TRUE(times.insert(time_of(u)).second) << "time repeated at step " << step;
        }
        fake_usec += 1;
    }
    uint64_t last = *times.rbegin();
    fake_usec += 1000;
    EXPECT_GT(time_of(make()), last);
}

TEST_F(BaseUuid, ClockSetBackRaisesTheSequenceAndKeepsTimeRising) {
    g_uuid_t before = make();
    fake_usec += 5000;
    g_uuid_t later = make();
    EXPECT_EQ(seq_of(later), seq_of(before)) << "a clock moving on keeps the sequence";
    // Sixty seconds back puts the clock far behind the last issued time, so the following ids
    // count on from that time one tick at a time.
    fake_usec -= 60LL * 1000000;
    g_uuid_t after = make();
    // The 14-bit sequence wraps to 1, leaving out 0: from 0x3FFF, 0x4000 & 0x3FFF is 0, so 1 is
    // expected.
    EXPECT_EQ(seq_of(after), (seq_of(before) + 1) & 0x3FFF ? (seq_of(before) + 1) & 0x3FFF : 1);
    EXPECT_GT(time_of(after), time_of(later)) << "the issued time never goes back";
    g_uuid_t next = make();
    EXPECT_EQ(time_of(next), time_of(after) + 1);
}

// Threads share the generator while the clock runs in a saw-tooth (set back
// every 40 readings): no id repeats.
std::atomic<long long> saw_calls{0};
// The atomic saw_calls++ gives each reading its own number, however the threads interleave, so the
// drop of 39 us comes after every 40th reading.
int saw_clock(struct timeval* tv) {
    long long n = saw_calls++;
    long long u = 1700000000LL * 1000000 + (n % 40);
    tv->tv_sec = (time_t)(u / 1000000);
    tv->tv_usec = (suseconds_t)(u % 1000000);
    return 0;
}

TEST_F(BaseUuid, UniqueAcrossThreadsAndClockSetBacks) {
    // The second pass hands over a null clock, which selects the system one. The cast gives both
    // list entries the same type, which the deduction needs.
    for (auto clock : {saw_clock, static_cast<gservice::uuid_clock_fn>(nullptr)}) {
        gservice::uuid_set_clock(clock);
        gservice::uuid_reset();
        constexpr int kThreads = 4, kEach = 3000;
        static std::vector<g_uuid_t> made[kThreads];
        TGThreadDescriptor ids[kThreads];
        for (int t = 0; t < kThreads; t++) {
            // Sizing and nil-filling happen before the thread starts, so it writes in place to a
            // vector of its own. A slot left unwritten stays nil, and two nils would merge in the
            // set below and lower the count.
            made[t].assign(kEach, uuid_nil);
            auto body = [](void* p) -> void* {
                auto* v = static_cast<std::vector<g_uuid_t>*>(p);
                for (auto& u : *v)
                    g_uuid_create(&u);
                return nullptr;
            };
            ASSERT_EQ(g_thread_start(body, &made[t], &ids[t]), 0);
        }
        for (auto id : ids)
            g_thread_join(id);
        std::set<std::string> all;
        char text[37];
        for (auto& v : made)
            for (auto& u : v) {
                g_uuid_to_string(&u, text);
                all.insert(text);
            }
        EXPECT_EQ(all.size(), (size_t)kThreads * kEach) << (clock ? "saw-tooth clock" : "system clock");
    }
}

TEST(BaseUuidText, FormsAndParsing) {
    char text[37];
    g_uuid_t nil;
    ASSERT_EQ(g_uuid_create_nil(&nil), G_UUIDRES_OK);
    EXPECT_EQ(g_uuid_is_nil(&nil), 1);
    ASSERT_EQ(g_uuid_to_string(&nil, text), G_UUIDRES_OK);
    EXPECT_STREQ(text, "00000000-0000-0000-0000-000000000000");
    g_uuid_t u = {0xB96595E2, 0xA136, 0x4208, {0xB9, 0x98, 0xA8, 0x01, 0xA6, 0x53, 0x6C, 0xF3}};
    g_uuid_to_string(&u, text);
    EXPECT_STREQ(text, "B96595E2-A136-4208-B998-A801A6536CF3");
    EXPECT_EQ(g_uuid_is_nil(&u), 0);

    // The first byte of the fourth group decides: up to 0xDF is accepted, from 0xE0 on refused.
    // Letters may be lower case, and the leading groups may be short, as in 1-2-3.
    struct Case {
        const char* text;
        TGUUIDResult result;
        uint8_t first_byte;
    } cases[] = {
        {"b96595e2-a136-4208-b998-a801a6536cf3", G_UUIDRES_OK, 0xB9},
        {"00000000-0000-0000-7F00-000000000000", G_UUIDRES_OK, 0x7F},
        {"00000000-0000-0000-8000-000000000000", G_UUIDRES_OK, 0x80},
        {"00000000-0000-0000-C000-000000000000", G_UUIDRES_OK, 0xC0},
        {"00000000-0000-0000-DF00-000000000000", G_UUIDRES_OK, 0xDF},
        {"00000000-0000-0000-E000-000000000000", G_UUIDRES_INVALID_PARAMETER, 0},
        {"00000000-0000-0000-FF00-000000000000", G_UUIDRES_INVALID_PARAMETER, 0},
        {"1-2-3-4455-66778899AABB", G_UUIDRES_OK, 0x44},
        {"B96595E2-A136-4208-B998", G_UUIDRES_INVALID_PARAMETER, 0},
        {"", G_UUIDRES_INVALID_PARAMETER, 0},
        {"not a uuid at all", G_UUIDRES_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        g_uuid_t out;
        memset(&out, 0x5A, sizeof out);
        EXPECT_EQ(g_uuid_from_string(&out, c.text), c.result) << c.text;
        if (c.result == G_UUIDRES_OK)
            EXPECT_EQ(out.Data4[0], c.first_byte) << c.text;
        else
            EXPECT_EQ(out.Data1, 0x5A5A5A5Au) << "left unchanged: " << c.text;
    }
    g_uuid_t back;
    ASSERT_EQ(g_uuid_from_string(&back, "B96595E2-A136-4208-B998-A801A6536CF3"), G_UUIDRES_OK);
    EXPECT_EQ(g_uuid_compare(&back, &u), 0);
    // Null text is taken as the nil id and succeeds, while a null destination is refused.
    ASSERT_EQ(g_uuid_from_string(&back, nullptr), G_UUIDRES_OK);
    EXPECT_EQ(g_uuid_is_nil(&back), 1);
    EXPECT_EQ(g_uuid_from_string(nullptr, "x"), G_UUIDRES_INVALID_PARAMETER);
    EXPECT_EQ(g_uuid_to_string(nullptr, text), G_UUIDRES_INVALID_PARAMETER);
    EXPECT_EQ(g_uuid_create_nil(nullptr), G_UUIDRES_INVALID_PARAMETER);
}

TEST(BaseUuidText, OrderHashAndBytes) {
    g_uuid_t a = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // The first differing field decides: {1, 1, 9, ...} is smaller than a because 1 < 2 in Data2,
    // whatever follows. 0x80000000 checks that Data1 is compared as unsigned; as signed it would
    // be negative and a would come out larger.
    struct Case {
        g_uuid_t b;
        int cmp;
    } cases[] = {
        {{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, 0},     {{2, 0, 0, {0}}, -1},
        {{1, 1, 9, {9, 9, 9, 9, 9, 9, 9, 9}}, 1},       {{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 12}}, -1},
        {{1, 2, 3, {4, 4, 0xFF, 0xFF, 0xFF, 0xFF}}, 1}, {{0x80000000u, 0, 0, {0}}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(g_uuid_compare(&a, &c.b), c.cmp);
    EXPECT_EQ(g_uuid_compare(&a, &a), 0);

    g_uuid_t ones;
    memset(&ones, 1, sizeof ones);
    // With sixteen bytes of 1, the running sum c0 ends at 16 and the sum of those sums, c1, at 1 +
    // 2 + ... + 16 = 136. The expected value is 120 * 256 + 119, where 120 = 136 - 16 and 119 =
    // 255 - 136.
    EXPECT_EQ(uuid_hash(&ones), 30839) << "c0 = 16, c1 = 136";
    EXPECT_EQ(uuid_hash(&uuid_nil), 0);
    EXPECT_EQ(ones % 0, 0);
    EXPECT_EQ(ones % 1000, 30839 % 1000);

    uint8_t buf[16];
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(g_uuid_export(&a, buf, 15), 0u);
    EXPECT_EQ(buf[0], 0xEE) << "nothing written";
    ASSERT_EQ(g_uuid_export(&a, buf, 16), 16u);
    // Fields are written most significant byte first whatever the host's order, so Data1 = 1
    // becomes 0, 0, 0, 1.
    const uint8_t expect[16] = {0, 0, 0, 1, 0, 2, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(memcmp(buf, expect, 16), 0);
    g_uuid_t back;
    EXPECT_EQ(g_uuid_import(&back, buf, 15), 0u);
    EXPECT_EQ(g_uuid_import(nullptr, buf, 16), 0u);
    ASSERT_EQ(g_uuid_import(&back, buf, 16), 16u);
    EXPECT_EQ(g_uuid_compare(&a, &back), 0);
}

TEST(BaseUniqid, TextFormsAndSequence) {
    setenv("UUID_BASE", "01:02:03:04:05:06", 1);
    g_uniqid_t id;
    ASSERT_EQ(g_uniqid_init(&id), 0);
    EXPECT_EQ(g_uniqid_init(nullptr), -1);
    EXPECT_EQ(id.id[16] | id.id[17] | id.id[18] | id.id[19], 0);
    ASSERT_EQ(g_uniqid_next(&id), 0);
    // The last four bytes are a counter behind the 16 G_UUID bytes, most significant first, so the
    // first step shows up in byte 19.
    EXPECT_EQ(id.id[19], 1);
    char buf[40];
    // 20 bytes are 160 bits, or 32 characters of 5 bits, and the terminator makes 33; a buffer of
    // 32 is one short.
    EXPECT_EQ(g_uniqid_to_string(&id, buf, 32), -1);
    ASSERT_EQ(g_uniqid_to_string(&id, buf, 33), 0);
    EXPECT_EQ(strlen(buf), 32u);
    g_uniqid_t back;
    ASSERT_EQ(g_uniqid_from_string(buf, &back), 0);
    EXPECT_EQ(memcmp(back.id, id.id, 20), 0);

    // The extended-hex base32 alphabet, most significant bits first.
    g_uniqid_t known;
    memset(&known, 0, sizeof known);
    memcpy(known.id, "fooba", 5);
    memset(known.id + 15, 0xFF, 5);
    g_uniqid_to_string(&known, buf, sizeof buf);
    // "fooba" is 40 bits, thus 8 characters; its first five bits, 01100, are 12, the digit C. The
    // ten zero bytes give sixteen 0s and the five 0xFF bytes eight Vs, V being 31, the highest
    // digit.
    const std::string good = "CPNMUOJ1" + std::string(16, '0') + "VVVVVVVV";
    EXPECT_EQ(std::string(buf), good);
    ASSERT_EQ(g_uniqid_from_string(good.c_str(), &back), 0);
    EXPECT_EQ(memcmp(back.id, known.id, 20), 0);

    // Near misses of the good text: a lower-case letter, one character too few, one too many, W
    // just past the last digit V, and a character outside the alphabet.
    const std::string refused[] = {"cPNMUOJ1" + std::string(16, '0') + "VVVVVVVV",
                                   good.substr(0, 31),
                                   good + "0",
                                   good.substr(0, 31) + "W",
                                   good.substr(0, 31) + "-",
                                   ""};
    for (const std::string& t : refused)
        EXPECT_EQ(g_uniqid_from_string(t.c_str(), &back), -1) << t;
    EXPECT_EQ(g_uniqid_from_string(nullptr, &back), -1);

    g_uniqid_t last = id;
    // Fills the counter, so the next step overflows it: the counter restarts at 0 and the 16 id
    // bytes must change, since keeping them would repeat ids already issued.
    memset(last.id + 16, 0xFF, 4);
    g_uuid_t before, after;
    g_uuid_import(&before, last.id, 16);
    ASSERT_EQ(g_uniqid_next(&last), 0);
    g_uuid_import(&after, last.id, 16);
    EXPECT_EQ(last.id[16] | last.id[17] | last.id[18] | last.id[19], 0);
    EXPECT_NE(g_uuid_compare(&before, &after), 0) << "a fresh G_UUID after the sequence ran out";
    unsetenv("UUID_BASE");
}

// ---- file CRC ---------------------------------------------------------------

uint32_t reference_crc(const std::string& bytes) {
    // Plain bit-by-bit CRC-32: it starts from all ones, shifts right with the reflected polynomial
    // and complements the result. It is the yardstick for both fget_crc and crc32_skip_crlf.
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

std::string strip_crlf(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }), s.end());
    return s;
}

class BaseFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "base_files_XXXXXX";
        // mkdtemp overwrites the six Xs in place, so it needs a writable, zero-terminated copy of
        // the template.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }
    void TearDown() override {
        // rmdir works on an empty directory, so the files recorded by write go first.
        for (auto& f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

// With nothing left to count, the result is 0xFFFFFFFF, not the 0 that CRC-32 gives for no bytes.
// A missing file and a null name give the same value, so a caller cannot tell these cases apart.
TEST_F(BaseFiles, CrcOfKnownContents) {
    struct Case {
        const char* name;
        std::string content;
        size_t skip;
        uint32_t crc;
    } cases[] = {
        {"abc", "abc", 0, 0x352441C2u},
        {"crlf", "a\r\nbc", 0, 0x352441C2u},
        {"lines", "\n\r\na\nb\r\nc\n", 0, 0x352441C2u},
        {"skip", "xyabc", 2, 0x352441C2u},
        {"check", "123456789", 0, 0xCBF43926u},
        {"empty", "", 0, 0xFFFFFFFFu},
        {"only_crlf", "\r\n\r\n", 0, 0xFFFFFFFFu},
        {"skip_past", "abc", 10, 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fget_crc(write(c.name, c.content).c_str(), c.skip), c.crc) << c.name;
    EXPECT_EQ(fget_crc((dir_ + "/missing").c_str(), 0), 0xFFFFFFFFu);
    EXPECT_EQ(fget_crc(nullptr, 0), 0xFFFFFFFFu);
}

TEST_F(BaseFiles, CrcOfRandomContentsMatchesTheReference) {
    std::mt19937 rng(7);
    for (size_t len : {1u, 7u, 8u, 9u, 63u, 64u, 1000u, 70000u, 200003u}) {
        std::string s(len, '\0');
        for (auto& ch : s) {
            unsigned r = rng() % 300;
            ch = r < 10 ? '\n' : r < 15 ? '\r' : (char)(r & 0xFF);
        }
        std::string counted = strip_crlf(s);
        uint32_t expect = counted.empty() ? 0xFFFFFFFFu : reference_crc(counted);
        EXPECT_EQ(fget_crc(write("r" + std::to_string(len), s).c_str(), 0), expect) << len;
#ifdef KESTOVA_HAVE_ZLIB
        uint32_t z =
            (uint32_t)crc32(0L, reinterpret_cast<const Bytef*>(counted.data()), (uInt)counted.size());
        if (!counted.empty()) {
            EXPECT_EQ(expect, z) << len;
        }
        // Same bytes without CR or LF: the register agrees with zlib directly.
        uint32_t reg = gservice::crc32_skip_crlf(
            0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(counted.data()), counted.size());
        EXPECT_EQ(~reg, z) << len;
#endif
    }
}

// In memory, at every block and threshold edge, with no, some, most or only
// CR and LF bytes, at odd addresses, and carried over two calls.
TEST(BaseCrc, SkippingCrlfMatchesTheReferenceAtEveryEdge) {
    std::mt19937 rng(11);
    for (size_t len : {255u, 256u, 257u, 320u, 4095u, 4096u, 4097u, 8200u, 70001u}) {
        for (unsigned per_mille : {0u, 12u, 500u, 1000u}) {
            for (size_t offset : {0u, 1u, 7u}) {
                std::string buf(len + offset, 'x');
                for (size_t i = offset; i < buf.size(); i++) {
                    unsigned r = rng() % 1000;
                    buf[i] = r < per_mille ? (r % 2 ? '\r' : '\n') : (char)(rng() & 0xFF);
                    // A random byte can happen to be CR or LF; replacing it keeps their share at
                    // per_mille, so 0 really means none.
                    if (r >= per_mille && (buf[i] == '\r' || buf[i] == '\n'))
                        buf[i] = 'y';
                }
                const auto* p = reinterpret_cast<const uint8_t*>(buf.data()) + offset;
                std::string counted = strip_crlf(buf.substr(offset));
                // Undoes the reference's final complement to get the raw register. At 1000 per
                // mille nothing is counted: the reference is 0 and the register must stay at
                // 0xFFFFFFFF.
                uint32_t want = ~reference_crc(counted);
                EXPECT_EQ(gservice::crc32_skip_crlf(0xFFFFFFFFu, p, len), want)
                    << len << " " << per_mille << " " << offset;
                size_t half = len / 3;
                uint32_t two = gservice::crc32_skip_crlf(gservice::crc32_skip_crlf(0xFFFFFFFFu, p, half),
                                                         p + half, len - half);
                EXPECT_EQ(two, want) << len << " " << per_mille << " " << offset << " in two calls";
            }
        }
    }
}

TEST_F(BaseFiles, DirectoryReading) {
    write("one", "1");
    write("two", "2");
    EXPECT_EQ(g_opendir(nullptr), nullptr);
    EXPECT_EQ(g_opendir((dir_ + "/nope").c_str()), nullptr);
    g_dir_t* d = g_opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    // Collected in a set because the order of directory entries is not specified.
    std::set<std::string> names;
    while (struct dirent* e = g_readdir(d))
        names.insert(e->d_name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "two"}));
    EXPECT_EQ(g_readdir(d), nullptr);
    g_rewinddir(d);
    int again = 0;
    while (g_readdir(d))
        again++;
    EXPECT_EQ(again, 4);
    EXPECT_EQ(g_closedir(d), 0);
    EXPECT_EQ(g_closedir(nullptr), -1);
    EXPECT_EQ(g_readdir(nullptr), nullptr);
    g_rewinddir(nullptr);
}

TEST(BaseTime, ReentrantConversionsAndMilliseconds) {
    // One day, one hour, one minute and one second after the epoch: 2 January 1970, 01:01:01 UTC.
    // tm_year counts from 1900, hence 70.
    time_t t = 86400 + 3661;
    struct tm out;
    ASSERT_EQ(g_gmtime(&t, &out), &out);
    EXPECT_EQ(out.tm_year, 70);
    EXPECT_EQ(out.tm_mday, 2);
    EXPECT_EQ(out.tm_hour, 1);
    EXPECT_EQ(out.tm_min, 1);
    EXPECT_EQ(out.tm_sec, 1);
    EXPECT_EQ(g_localtime(&t, &out), &out);
    EXPECT_EQ(g_gmtime(nullptr, &out), nullptr);
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    g_ltime_t stored = 0;
    g_ltime_t ms = g_ltime(&stored);
    gettimeofday(&after, nullptr);
    EXPECT_EQ(ms, stored);
    // The readings before and after bracket the call. They are cut down to whole milliseconds, so
    // a call within the same millisecond still passes.
    EXPECT_GE(ms, (g_ltime_t)before.tv_sec * 1000 + before.tv_usec / 1000);
    EXPECT_LE(ms, (g_ltime_t)after.tv_sec * 1000 + after.tv_usec / 1000);
    EXPECT_GT(g_ltime(nullptr), 1500);
}

} // namespace
