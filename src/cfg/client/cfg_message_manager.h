// The registry of the messages the server sends: message id to a factory of
// an empty message of that kind.
#ifndef KESTOVA_CFG_CLIENT_CFG_MESSAGE_MANAGER_H
#define KESTOVA_CFG_CLIENT_CFG_MESSAGE_MANAGER_H

#include "cfg/client/cfg_message.h"
#include "service/base/GHashT.h"

class cfg_message_manager {
public:
    using factory_t = cfg_message* (*)();

    // Registers every reply and notification.
    cfg_message_manager();
    cfg_message_manager(const cfg_message_manager&) = delete;
    cfg_message_manager& operator=(const cfg_message_manager&) = delete;

    void register_messages();
    // An id registered already keeps its first factory.
    void register_message(int id, factory_t factory);
    // A new message of the id, owned by the caller; NULL for an id the
    // client does not receive.
    cfg_input_message* create_message(int id) const;
    int32_t count() const { return message_creators.count(); }

private:
    CGHash<int, factory_t, 50, 50> message_creators;
};

#endif
