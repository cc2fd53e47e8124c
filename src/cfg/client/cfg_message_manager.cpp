// The message registry, filled from the reply table.
#include "cfg/client/cfg_message_manager.h"

#include "cfg/client/cfg_replies.h"

// Maps message ids to factories: the constructor fills the table from cfg_reply_rows, and
// create_message looks an id up and calls the factory it finds.
cfg_message_manager::cfg_message_manager() {
    register_messages();
}

void cfg_message_manager::register_messages() {
    for (const cfg_reply_row& r : cfg_reply_rows)
        register_message(r.id, r.create);
}

void cfg_message_manager::register_message(int id, factory_t factory) {
    if (factory)
        message_creators.push_back(id, factory); // refused when present
}

cfg_input_message* cfg_message_manager::create_message(int id) const {
    auto* n = message_creators.find_node(id);
    // Value is the factory; each one registered must build a cfg_input_message for this cast to
    // hold.
    return n ? static_cast<cfg_input_message*>(n->Value()) : nullptr;
}
