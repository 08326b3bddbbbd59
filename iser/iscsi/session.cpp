// Sessions: allocation, the node's session list, closing and release.
//
// TODO(sessions, connections and SCSI commands): connection, command and queue handling,
// ISID release and the driver's free-session list join this file with that work.
#include "iscsi/session.h"

#include "iscsi/auth.h"
#include "iscsi/conn_keys.h"
#include "iscsi/node.h"

iscsi_session* iscsi_session_alloc(ULONG extra)
{
    auto* session = static_cast<iscsi_session*>(os_alloc(__func__, sizeof(iscsi_session) + extra, 0));
    if (session == nullptr)
        return nullptr;
    session->lock = &session->lock_storage;
    os_lock_init(__func__, session->lock);
    session->tag_limit = 0xFFFFFFFF;
    return session;
}

int iscsi_session_free(iscsi_session* session)
{
    if (session == nullptr)
        return ISCSI_ERR_MISSING;
    session->flags &= ~(ISCSI_SESSION_DRIVER_FLAG0 | ISCSI_SESSION_LOGGED_IN);
    iscsi_auth_node_free(session->auth_policy);
    session->auth_policy = nullptr;
    iscsi_session_remove_from_node(session);
    if (session->keys != nullptr)
        iscsi_kvlist_free(ISCSI_SESS_KEY_COUNT, session->keys);
    iscsi_auth_session_free(session->auth);
    os_free(__func__, session);
    return 0;
}

void iscsi_session_add_to_node(iscsi_session* session, iscsi_node* node)
{
    iscsi_node_queue* sessions = &node->queues[ISCSI_NODE_QUEUE_SESSIONS];
    session->next = nullptr;
    os_lock(__func__, sessions->lock);
    if (sessions->tail != nullptr)
        static_cast<iscsi_session*>(sessions->tail)->next = session;
    else
        sessions->head = session;
    sessions->tail = session;
    sessions->count++;
    os_unlock(__func__, sessions->lock);
    session->node = node;
}

void iscsi_session_remove_from_node(iscsi_session* session)
{
    iscsi_node* node = session->node;
    if (node == nullptr)
        return;
    session->node = nullptr;
    iscsi_node_queue* sessions = &node->queues[ISCSI_NODE_QUEUE_SESSIONS];
    os_lock(__func__, sessions->lock);
    iscsi_session* prev = nullptr;
    for (auto* s = static_cast<iscsi_session*>(sessions->head); s != nullptr; prev = s, s = s->next) {
        if (s != session)
            continue;
        if (prev != nullptr)
            prev->next = s->next;
        else
            sessions->head = s->next;
        if (sessions->tail == s)
            sessions->tail = prev;
        sessions->count--;
        break;
    }
    os_unlock(__func__, sessions->lock);
    session->next = nullptr;
}

void iscsi_session_set_closing(iscsi_session* session)
{
    session->flags |= ISCSI_SESSION_NO_NEW_CONNECTION | ISCSI_SESSION_CLOSING;
}
