// The endpoint view of a connection-parameter tree: the protocol defaults it
// fills in, and the option writes of an endpoint (an empty value writes
// nothing; a written option replaces the one of that name).
#ifndef KESTOVA_CFG_CLIENT_CFG_CONN_PARAMS_H
#define KESTOVA_CFG_CLIENT_CFG_CONN_PARAMS_H

#include "kestova/cfgrecords.h"
#include "kestova/kvlist.h"

class cfg_conn_params {
public:
    // Borrows the tree and writes into it: "protocol" "addp" when it has no
    // protocol, then, for "addp" in any letter case, whichever of
    // "addp-timeout" "0", "addp-remote-timeout" "0" and "addp-trace" "off"
    // is missing.
    explicit cfg_conn_params(XKVList* params);

    // The text of an option (top level for a null section), "" when absent
    // or not a text; never null.
    const char* get_str_option(const char* section, const char* name) const;
    void set_str_option(const char* section, const char* name, const char* value);
    void set_int_option(const char* section, const char* name, int value);
    // Replaces the section with a copy of `list`.
    void set_section(const char* name, XKVList* list);
    void remove_section(const char* name);
    // The section, created when `create` and missing; null otherwise.
    XKVList* get_section(const char* name, bool create);

    // "protocol" "addp" with the time-outs and the trace mode of a connection.
    void set_addp_protocol(const CfgConnInfo& connection);

    XKVList* get_params() const { return params; }

private:
    XKVList* params;
};

// The option text of a connection or port ("key=value;key;..."): a new tree
// (XKVListFree), or null for a null or empty text or one that does not parse.
XKVList* cfg_parse_parameters(const char* text);
// Copies the text pairs as texts and the integer pairs as integers of `from`
// into `section` (replacing options of the same names); other pairs are
// skipped, and nothing happens when either is null.
void cfg_set_section_parameters(XKVList* section, TKVList* from);
// ADDP trace text of a CfgTraceMode; null outside 0 to 4.
const char* cfg_addp_trace_text(int32_t mode);

#endif
