// A packer that writes nothing and records every start, property, end and
// break it is handed: "start <name> <id> <kind>", a property also with
// "encipher" when asked to; a NULL name shows as "-".
#ifndef KESTOVA_TESTS_CFG_PACK_SPY_PACKER_H
#define KESTOVA_TESTS_CFG_PACK_SPY_PACKER_H

#include <string>
#include <vector>

#include "cfg/pack/cfg_pack_interface.h"

// Stands in for a real packer so that tests can compare calls instead of text. A test sets the
// protocol, packs, then reads events; the list is never cleared, so each run needs a new object.
class spy_packer : public cfg_pack_interface {
public:
    std::vector<std::string> events;
    // Read by the code being tested through get_protocol_id to decide on gates, so it must be set
    // before packing starts.
    uint32_t protocol = 0;

    void set_protocol_id(uint32_t p) { protocol = p; }
    uint32_t get_protocol_id() override { return protocol; }
    pack_result_t pack_start(const char* name, uint32_t id, const cfglib_var& v) override {
        return note("start", name, id, v, "");
    }
    pack_result_t pack_start_with_count(const char* name, uint32_t id, const cfglib_var& v, uint32_t) override {
        // The count is not recorded, so this event looks the same as one from pack_start.
        return note("start", name, id, v, "");
    }
    pack_result_t pack_property(const char* name, uint32_t id, const cfglib_var& v, bool encrypt) override {
        // A string always states its flag, "clear" or "encipher". Other kinds add a word only when
        // enciphering is requested, so a plain number ends with its kind.
        const char* tail = v.type == CPVT_STRING ? (encrypt ? " encipher" : " clear") : "";
        if (v.type != CPVT_STRING && encrypt)
            tail = " encipher";
        return note("prop", name, id, v, tail);
    }
    pack_result_t pack_end(const char* name, uint32_t id, const cfglib_var& v) override {
        return note("end", name, id, v, "");
    }
    pack_result_t pack_break() override {
        events.push_back("break");
        return PR_SUCCESS;
    }
    char* skip_name(bool) override { return nullptr; }
    void skip_space() override {}
    pack_result_t unpack_start(const char*, uint32_t, cfglib_var&) override { return PR_FAILURE; }
    pack_result_t unpack_start_with_count(const char*, uint32_t, cfglib_var&, uint32_t&) override {
        return PR_FAILURE;
    }
    pack_result_t unpack_property(const char*, uint32_t, cfglib_var&, bool) override { return PR_FAILURE; }
    pack_result_t unpack_end(const char*, uint32_t, cfglib_var&) override { return PR_FAILURE; }
    pack_result_t unpack_break() override { return PR_FAILURE; }
    char* str() override { return nullptr; }
    int str_size() override { return 0; }
    void reset() override {}
    void terminate() override {}

private:
    static const char* kind(cfglib_var_t t) {
        // Indexed by the value of cfglib_var_t, so the order must follow that enum. The unsigned
        // cast below also sends negative values to "?".
        static const char* names[] = {"unknown", "string", "int",    "long",   "ulong",
                                      "list",    "kv",     "struct", "binary", "cbinary"};
        return (unsigned)t < 10 ? names[t] : "?";
    }
    // Reports success every time, so the packing code runs to its end. The tail brings its own
    // leading space.
    pack_result_t note(const char* what, const char* name, uint32_t id, const cfglib_var& v,
                       const char* tail) {
        events.push_back(std::string(what) + " " + (name ? name : "-") + " " + std::to_string(id) + " " +
                         kind(v.type) + tail);
        return PR_SUCCESS;
    }
};

#endif
