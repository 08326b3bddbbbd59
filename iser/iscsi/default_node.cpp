// The default initiator node.
#include "iscsi/default_node.h"

#include <string.h>

namespace {

// Builds the initiator node in two stages: allocation, then the key lists and authentication
// state. The second stage works on local pointers and attaches them to the node only when every
// step succeeded, so a failure leaves the node's fields as they were. iscsi_initiator_new runs
// both stages and frees the node if the second fails.
constexpr ULONG kDriverArea = ISCSI_INITIATOR_NODE_DRIVER_AREA;
constexpr ULONG kQueues = ISCSI_INITIATOR_NODE_QUEUES;
constexpr ULONG kValueText = 256;

struct default_value {
    ULONG key;
    const char* text;
};

// Each key is used as an index into the connection key list, so a session key must not be added
// here.
constexpr default_value kDefaults[] = {
    {ISCSI_CONN_KEY_HEADER_DIGEST, "None"},
    {ISCSI_CONN_KEY_DATA_DIGEST, "None"},
    {ISCSI_CONN_KEY_INITIATOR_NAME, ISCSI_DEFAULT_INITIATOR_NAME},
    {ISCSI_CONN_KEY_INITIATOR_ALIAS, ISCSI_DEFAULT_INITIATOR_ALIAS},
    {ISCSI_CONN_KEY_AUTH_METHOD, "None"},
};

}  // namespace

iscsi_node* iscsi_initiator_node_alloc(void)
{
    return iscsi_node_alloc(ISCSI_ROLE_INITIATOR, kDriverArea, kQueues);
}

int iscsi_initiator_init_keys(iscsi_node* node)
{
    iscsi_auth_node* auth = iscsi_auth_node_alloc(ISCSI_ROLE_INITIATOR);
    iscsi_kvp* session_keys = iscsi_kvlist_alloc(ISCSI_SESS_KEY_COUNT, iscsi_session_key_table);
    iscsi_kvp* connection_keys = iscsi_kvlist_alloc(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table);
    bool ok = auth != nullptr && session_keys != nullptr && connection_keys != nullptr;
    char err[128];
    // After a failure, ok stays false and skips the remaining defaults and setup steps down to the
    // cleanup.
    for (const default_value& value : kDefaults) {
        if (!ok)
            break;
        // The decoder works on a writable copy of the value text.
        char text[kValueText];
        strncpy(text, value.text, sizeof(text) - 1);
        // strncpy writes no terminator when the text fills all 255 copied characters.
        text[sizeof(text) - 1] = '\0';
        ok = iscsi_kvp_decode_buffer(0, ISCSI_ROLE_INITIATOR, ISCSI_STAGE_CONFIG, &connection_keys[value.key], text,
                                     err, sizeof(err)) >= 0;
    }
    // Must follow the loop, because it takes the authentication method entry decoded there.
    ok = ok && iscsi_auth_method_setup(auth, &connection_keys[ISCSI_CONN_KEY_AUTH_METHOD]) >= 0;
    ok = ok && iscsi_kvlist_fill_defaults(ISCSI_SESS_KEY_COUNT, session_keys) >= 0;
    ok = ok && iscsi_kvlist_fill_defaults(ISCSI_CONN_KEY_COUNT, connection_keys) >= 0;
    if (!ok) {
        // The caller owns the node and frees it; removing it from the node lists here
        // as well would free it twice.
        iscsi_auth_node_free(auth);
        if (session_keys != nullptr)
            iscsi_kvlist_free(ISCSI_SESS_KEY_COUNT, session_keys);
        if (connection_keys != nullptr)
            iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, connection_keys);
        // A default that fails to decode returns this same code as a failed allocation.
        return ISCSI_ERR_NO_MEMORY;
    }
    node->connection_keys = connection_keys;
    node->session_keys = session_keys;
    node->auth = auth;
    return 0;
}

iscsi_node* iscsi_initiator_new(void)
{
    iscsi_node* node = iscsi_initiator_node_alloc();
    if (node == nullptr)
        return nullptr;
    if (iscsi_initiator_init_keys(node) < 0) {
        iscsi_node_free(node);
        return nullptr;
    }
    return node;
}

int iscsi_initiator_free(iscsi_node* node)
{
    if (node != nullptr)
        iscsi_node_free(node);
    return 0;
}

void iscsi_initiator_node_clear(iscsi_node* node)
{
    iscsi_initiator_node_targets_free(node);
}
