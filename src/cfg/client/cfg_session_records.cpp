// The own operations of the session layer's small records.
#include "cfg/client/cfg_session_records.h"

#include <stdlib.h>
#include <string.h>

#include "cfg/client/cfg_event_processor.h"
#include "kestova/glist.h"

// Holds the working parts of the session records: a client request deletes the atoms it took,
// subscriptions are looked up by a key built from type and tenant, version texts are parsed and
// compared by number, and a synchronous request gathers its events until it is marked complete.
cfg_client_request::~cfg_client_request() {
    for (auto* n = request_atoms.get_first_node(); n; n = request_atoms.get_next_node(n))
        delete n->Value;
}

// On false the atom still belongs to the caller, who must delete it.
bool cfg_client_request::add_atom(cfg_request_atom* atom) {
    return atom && atom->output_message &&
           request_atoms.push_back(atom->output_message->get_request_id(), atom) != nullptr;
}

cfg_request_atom* cfg_client_request::get_atom(CfgRequestID id) const {
    auto* n = request_atoms.find_node(id);
    return n ? n->Value : nullptr;
}

int cfg_subscription_list::add_subscription(int32_t type, uint32_t tenant) {
    cfg_subscription_item item(type, tenant);
    return subscriptions.push_back(item.get_key(), item) ? 1 : 0;
}

int cfg_subscription_list::remove_subscription(int32_t type, uint32_t tenant) {
    // erase reports success as 0, so the result is turned round to give 1 for a removal.
    return subscriptions.erase(cfg_subscription_item(type, tenant).get_key()) == 0 ? 1 : 0;
}

bool cfg_subscription_list::is_present(int32_t type, uint32_t tenant) const {
    return subscriptions.exist_node(cfg_subscription_item(type, tenant).get_key()) != 0;
}

void cfg_product_version::parse() {
    // A text too long, and the numbers after the last piece, leave the
    // numbers as they were.
    if (str_version.GetLength() > 64)
        return;
    int32_t* numbers[] = {&major_version, &minor_version, &build_version, &build_index};
    const char* p = str_version.CStr();
    // "8.1.3" sets 8, 1 and 3, then finds no further dot and leaves build_index alone.
    for (int32_t* n : numbers) {
        *n = atoi(p);
        p = strchr(p, '.');
        if (!p)
            break;
        p++;
    }
}

int cfg_product_version::compare(const cfg_product_version& other) const {
    const int32_t mine[] = {major_version, minor_version, build_version, build_index};
    const int32_t theirs[] = {other.major_version, other.minor_version, other.build_version,
                              other.build_index};
    // The first difference decides, as numbers: 8.5 is older than 8.10 because 5 < 10.
    for (int k = 0; k < 4; k++)
        if (mine[k] != theirs[k])
            return mine[k] < theirs[k] ? -1 : 1;
    return 0;
}

cfg_sync_callback::~cfg_sync_callback() {
    for (auto* n = events.get_first_node(); n; n = events.get_next_node(n))
        ConfFreeEvent(n->Value);
}

void cfg_sync_callback::on_data(CfgEvent& event) {
    auto* kept = static_cast<CfgEvent*>(SpecialAlloc(sizeof(CfgEvent)));
    cfg_event_processor::move(event, *kept);
    // A kept event that cannot be listed is freed here, since the destructor frees only listed
    // ones.
    if (!events.push_back(kept))
        ConfFreeEvent(kept);
}

void cfg_sync_callback::on_error(CfgEvent& event) {
    // Read before on_data, which moves the event's contents away.
    error_code = event.cfgErrorCode;
    on_data(event);
    flag_completed = true;
}
