// Nodes and the global node lists, initiator target records, connection timer records,
// and scatter-gather lists over the sessions' data buffers.
#include "iscsi/node.h"

#include "iscsi/driver_services.h"

#include <ntstrsafe.h>
#include <storport.h>
#include <stdarg.h>

// Keeps the iSCSI nodes of both roles on two locked lists, builds them from configuration text,
// and looks after the target records, timers and scatter-gather buffers that go with them. A node
// is first assembled in a temporary build record, checked there, and only then handed to a node
// record and linked into its role's list. Removal hides a node from lookups at once but frees it
// only when its session queue is empty. The lists must be created before a new node can be added.
// Data buffers circulate through a pool: taken from its head, described by entries, and put back
// at its tail.
iscsi_node_list* iscsi_node_lists[2];

static const char* _role_name(ULONG role) { return role == ISCSI_ROLE_INITIATOR ? "initiator" : "target"; }

// The lock pointer refers to storage inside the queue itself, so a queue must stay at its address
// once set up; a byte copy would still use the old queue's lock.
static void _queue_init(iscsi_node_queue* queue)
{
    queue->lock = &queue->lock_storage;
    os_lock_init(__func__, queue->lock);
    queue->count = 0;
    queue->head = queue->tail = nullptr;
}

// ---------------------------------------------------------------------------
// Node lists.

int iscsi_node_lists_create(void)
{
    // A list that already exists is kept, so calling this again is harmless. If the second
    // allocation fails, the first list stays in place and a later call creates only what is
    // lacking.
    for (ULONG role = 0; role < 2; ++role) {
        if (iscsi_node_lists[role] != nullptr)
            continue;
        auto* list = static_cast<iscsi_node_list*>(os_alloc(__func__, sizeof(iscsi_node_list), 0));
        if (list == nullptr)
            return ISCSI_ERR_NO_MEMORY;
        // Only the lock is set up here. Head, tail and count are left as allocated, so the block
        // has to come back zeroed from os_alloc.
        list->lock = &list->lock_storage;
        os_lock_init(__func__, list->lock);
        iscsi_node_lists[role] = list;
    }
    return 0;
}

// The two lists go together or not at all: if either still holds a busy node, both stay allocated,
// because that node is still linked and a later call has to find it.
ULONG iscsi_node_lists_release(void)
{
    ULONG left = 0;
    for (ULONG role = 0; role < 2; ++role) {
        if (iscsi_node_lists[role] == nullptr)
            continue;
        iscsi_node_remove(role, nullptr, nullptr, 0);
        left += static_cast<ULONG>(iscsi_node_lists[role]->count);
    }
    if (left == 0) {
        for (iscsi_node_list*& list : iscsi_node_lists) {
            os_free(__func__, list);
            list = nullptr;
        }
    }
    return left;
}

// Appends at the tail, so the list keeps the order in which nodes were added. The node's own link
// is cleared before the lock is taken, as the node is not reachable yet.
static void _list_append(iscsi_node_list* list, iscsi_node* node)
{
    node->next = nullptr;
    os_lock(__func__, list->lock);
    if (list->tail != nullptr)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    list->count++;
    os_unlock(__func__, list->lock);
}

// The list is singly linked, so the predecessor is found by walking from the head. A node that is
// not on the list changes neither the links nor the count.
static void _list_unlink(iscsi_node_list* list, iscsi_node* node)
{
    os_lock(__func__, list->lock);
    iscsi_node* prev = nullptr;
    for (iscsi_node* n = list->head; n != nullptr; prev = n, n = n->next) {
        if (n != node)
            continue;
        if (prev != nullptr)
            prev->next = n->next;
        else
            list->head = n->next;
        // When the last node goes, the tail moves back to its predecessor, or to null if the list
        // is now empty. Otherwise the next append would write through a freed node.
        if (list->tail == n)
            list->tail = prev;
        list->count--;
        break;
    }
    os_unlock(__func__, list->lock);
    node->next = nullptr;
}

// ---------------------------------------------------------------------------
// Node records.

static SIZE_T _align16(SIZE_T n) { return (n + 15) & ~static_cast<SIZE_T>(15); }

// Lays out five parts behind one another by offset: record, driver area, lock, login counter,
// queues. The parts hold pointers into the same block, so the node cannot be moved or partly
// freed.
iscsi_node* iscsi_node_alloc(ULONG role, ULONG driver_area_size, ULONG queue_count)
{
    const SIZE_T driver_area = _align16(sizeof(iscsi_node));
    // The driver area is rounded up to a multiple of 16 so that the lock behind it stays aligned:
    // 408 bytes take (408 + 15) & ~15 = 416.
    const SIZE_T lock = driver_area + _align16(driver_area_size);
    const SIZE_T counter = lock + sizeof(os_spinlock);
    // The counter is a 4-byte LONG but gets 16 bytes, which keeps the queues at the alignment the
    // counter had.
    const SIZE_T queues = counter + 16;
    // The product is computed in SIZE_T. An initiator node with 3 queues of 48 bytes adds 144
    // bytes here.
    const SIZE_T total = queues + static_cast<SIZE_T>(queue_count) * sizeof(iscsi_node_queue);
    auto* block = static_cast<UCHAR*>(os_alloc(__func__, total, 0));
    if (block == nullptr)
        return nullptr;
    auto* node = reinterpret_cast<iscsi_node*>(block);
    node->lock = reinterpret_cast<os_spinlock*>(block + lock);
    os_lock_init(__func__, node->lock);
    node->login_counter = reinterpret_cast<LONG*>(block + counter);
    // Without queues the pointer is null rather than pointing past the block; the removal code
    // tests for that before it looks at sessions or targets.
    node->queues = queue_count != 0 ? reinterpret_cast<iscsi_node_queue*>(block + queues) : nullptr;
    for (ULONG i = 0; i < queue_count; ++i)
        _queue_init(&node->queues[i]);
    if (driver_area_size != 0)
        node->driver_area = block + driver_area;
    // Every value other than the initiator role is stored as target, so the stored role is a valid
    // index into the node lists.
    node->role = role == ISCSI_ROLE_INITIATOR ? ISCSI_ROLE_INITIATOR : ISCSI_ROLE_TARGET;
    node->list_sizes[0] = ISCSI_CONN_KEY_COUNT;
    node->list_sizes[1] = ISCSI_SESS_KEY_COUNT;
    node->list_sizes[2] = ISCSI_NODE_KEY_COUNT;
    return node;
}

// Each list is freed with the key count it was allocated with, so the three arguments must not be
// swapped. Null lists are skipped, which lets a partly built set be released.
static void _free_lists(iscsi_kvp* connection_keys, iscsi_kvp* session_keys, iscsi_kvp* node_keys)
{
    if (connection_keys != nullptr)
        iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, connection_keys);
    if (session_keys != nullptr)
        iscsi_kvlist_free(ISCSI_SESS_KEY_COUNT, session_keys);
    if (node_keys != nullptr)
        iscsi_kvlist_free(ISCSI_NODE_KEY_COUNT, node_keys);
}

// Frees what the node points at outside its own block: both policies and both sets of key lists.
// The lock, counter, queues and driver area go with the final os_free. The node must already be
// off its list.
void iscsi_node_free(iscsi_node* node)
{
    if (node == nullptr)
        return;
    iscsi_auth_node_free(node->auth);
    iscsi_auth_node_free(node->second_auth);
    _free_lists(node->connection_keys, node->session_keys, node->node_keys);
    _free_lists(node->second_connection_keys, node->second_session_keys, node->second_node_keys);
    os_free(__func__, node);
}

// ---------------------------------------------------------------------------
// Lookups.

static iscsi_node* _find(ULONG role, const char* text, bool by_alias)
{
    // The role is checked before it is used as an index. Null text or a list not yet created
    // simply counts as not found.
    if (text == nullptr || role > ISCSI_ROLE_INITIATOR || iscsi_node_lists[role] == nullptr)
        return nullptr;
    iscsi_node_list* list = iscsi_node_lists[role];
    os_lock(__func__, list->lock);
    iscsi_node* node = list->head;
    for (; node != nullptr; node = node->next) {
        // A node that is being removed but still has sessions is passed over, so its name and
        // alias can be taken by a new node meanwhile.
        if (node->state & ISCSI_NODE_REMOVING)
            continue;
        // The match is exact and case-sensitive. Nodes without an alias store an empty string, so
        // looking up an empty alias would match the first of them.
        if (strcmp(by_alias ? node->alias : node->name, text) == 0)
            break;
    }
    os_unlock(__func__, list->lock);
    return node;
}

iscsi_node* iscsi_node_find_by_name(ULONG role, const char* name) { return _find(role, name, false); }

iscsi_node* iscsi_node_find_by_alias(ULONG role, const char* alias) { return _find(role, alias, true); }

// ---------------------------------------------------------------------------
// Adding a node from configuration text.

namespace {

// What one call of iscsi_node_add builds before it is attached to a node.
struct node_build {
    // Private copy of the configuration; the pairs point into it, so it has to live as long as
    // they are used.
    char* text;
    // Length without the extra byte allocated; it is also the number of bytes wiped on release.
    ULONG text_length;
    iscsi_string_pairq* pairs;
    iscsi_auth_node* auth;
    iscsi_kvp* node_keys;
    iscsi_kvp* session_keys;
    iscsi_kvp* connection_keys;
};

// Runs after success as well as failure. Members that were handed to a node must be null by then,
// or the node would be left with freed lists.
void _build_release(node_build* b)
{
    if (b->pairs != nullptr)
        iscsi_string_pairq_release(b->pairs);
    // The configuration text may carry CHAP secrets.
    if (b->text != nullptr) {
        RtlSecureZeroMemory(b->text, b->text_length);
        os_free(__func__, b->text);
    }
    iscsi_auth_node_free(b->auth);
    _free_lists(b->connection_keys, b->session_keys, b->node_keys);
    RtlZeroMemory(b, sizeof(*b));
}

// Null stands for a key without any value; the caller rejects that for a name and turns it into an
// empty string for an alias.
const char* _first_string(const iscsi_kvp* entry)
{
    return entry->values != nullptr && entry->values->string_count != 0 ? entry->values->strings[0] : nullptr;
}

}  // namespace

// Turns the text into pairs, lets the node, session and connection lists and then the
// authentication policy pick out their keys, fills defaults and validates. On an error the parts
// built so far stay in the build record, and the caller releases them.
static int _node_build(node_build* b, ULONG role, const char* text, ULONG text_length, char* msg, ULONG msg_len)
{
    b->text_length = text_length;
    // The sum is made in SIZE_T because a ULONG length of 0xFFFFFFFF plus one would wrap to 0. The
    // extra byte also means an empty configuration still gets a real allocation.
    b->text = static_cast<char*>(os_alloc(__func__, static_cast<SIZE_T>(text_length) + 1, 0));
    b->pairs = iscsi_string_pairq_alloc();
    b->auth = iscsi_auth_node_alloc(role);
    b->node_keys = iscsi_kvlist_alloc(ISCSI_NODE_KEY_COUNT, iscsi_node_key_table);
    b->session_keys = iscsi_kvlist_alloc(ISCSI_SESS_KEY_COUNT, iscsi_session_key_table);
    b->connection_keys = iscsi_kvlist_alloc(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table);
    // The allocations are tested together, so some may have succeeded when this fails; the
    // caller's release handles such a mixture.
    if (b->text == nullptr || b->pairs == nullptr || b->auth == nullptr || b->node_keys == nullptr ||
        b->session_keys == nullptr || b->connection_keys == nullptr) {
        iscsi_text_append(msg, msg_len, "out of memory.\n");
        return ISCSI_ERR_NO_MEMORY;
    }
    // The splitter writes into the text, and the pairs point into it: work on a copy.
    // An empty configuration may come without any text.
    if (text_length != 0)
        RtlCopyMemory(b->text, text, text_length);

    int rv = iscsi_kv_text_to_string_pairq(text_length, b->text, b->pairs, msg, msg_len);
    if (rv < 0)
        return rv;
    rv = iscsi_kvlist_decode_string_pairq(ISCSI_STAGE_CONFIG, role, ISCSI_NODE_KEY_COUNT, b->node_keys, b->pairs,
                                          msg, msg_len);
    if (rv < 0)
        return rv;
    rv = iscsi_kvlist_decode_string_pairq(ISCSI_STAGE_CONFIG, role, ISCSI_SESS_KEY_COUNT, b->session_keys,
                                          b->pairs, msg, msg_len);
    if (rv < 0)
        return rv;
    rv = iscsi_kvlist_decode_string_pairq(ISCSI_STAGE_CONFIG, role, ISCSI_CONN_KEY_COUNT, b->connection_keys,
                                          b->pairs, msg, msg_len);
    if (rv < 0)
        return rv;

    // AuthMethod belongs to the connection keys, so it can be read only after that list is
    // decoded. The policy has to be set up from it before the remaining pairs are offered to the
    // authentication decoder.
    iscsi_kvp* auth_method = &b->connection_keys[ISCSI_CONN_KEY_AUTH_METHOD];
    rv = iscsi_auth_method_values(auth_method);
    if (rv < 0)
        return rv;
    rv = iscsi_auth_method_setup(b->auth, auth_method);
    if (rv < 0)
        return rv;
    if (b->pairs->head != nullptr) {
        rv = iscsi_auth_config_decode(b->auth, b->pairs, msg, msg_len);
        if (rv < 0)
            return rv;
    }
    // Each decoding step had its chance by now, so a pair still queued is a key that none of them
    // took. Only the first is named, and the whole configuration is refused. The key is printed by
    // length because it is a slice of the text.
    if (b->pairs->head != nullptr) {
        const iscsi_string_pair* left = b->pairs->head;
        iscsi_text_append(msg, msg_len, "unrecognized key %.*s.\n", static_cast<int>(left->key_length), left->key);
        return ISCSI_ERR_REFUSED;
    }

    // Defaults come after decoding and before validation, so the checks below see the lists in the
    // form the node will use.
    rv = iscsi_kvlist_fill_defaults(ISCSI_NODE_KEY_COUNT, b->node_keys);
    if (rv >= 0)
        rv = iscsi_kvlist_fill_defaults(ISCSI_SESS_KEY_COUNT, b->session_keys);
    if (rv >= 0)
        rv = iscsi_kvlist_fill_defaults(ISCSI_CONN_KEY_COUNT, b->connection_keys);
    if (rv < 0)
        return rv;
    // All three checks run before a result is looked at, so one call can report problems from
    // every list. The error returned is the first in the order node, session, connection.
    const int node_check = iscsi_node_keys_validate(role, b->node_keys, msg, msg_len);
    const int session_check = iscsi_session_keys_validate(b->session_keys, msg, msg_len);
    const int connection_check = iscsi_connection_keys_validate(role, b->connection_keys, msg, msg_len);
    if (node_check < 0)
        return node_check;
    if (session_check < 0)
        return session_check;
    return connection_check;
}

// Works in two phases: build and check, which may fail without touching an existing node, then
// hand over, which has no failing step. Keep new checks before the point where the old lists are
// freed.
int iscsi_node_add(int boot, ULONG role, iscsi_node* existing, const char* text, ULONG text_length, char* msg,
                   ULONG msg_len)
{
    if (role > ISCSI_ROLE_INITIATOR || (text == nullptr && text_length != 0))
        return ISCSI_ERR_MISSING;
    // The list is needed only to link a new node; reconfiguring an existing one works without it.
    iscsi_node_list* list = iscsi_node_lists[role];
    if (list == nullptr && existing == nullptr)
        return ISCSI_ERR_MISSING;

    node_build b{};
    int rv = _node_build(&b, role, text, text_length, msg, msg_len);
    if (rv < 0) {
        _build_release(&b);
        return rv;
    }
    const bool initiator = role == ISCSI_ROLE_INITIATOR;
    // Name and alias are pointers into the built connection list, not copies. They stay valid
    // after the hand-over because the list itself moves to the node, but not after a release that
    // still owns it.
    const char* name = _first_string(
        &b.connection_keys[initiator ? ISCSI_CONN_KEY_INITIATOR_NAME : ISCSI_CONN_KEY_TARGET_NAME]);
    const char* alias = _first_string(
        &b.connection_keys[initiator ? ISCSI_CONN_KEY_INITIATOR_ALIAS : ISCSI_CONN_KEY_TARGET_ALIAS]);
    if (alias == nullptr)
        alias = "";
    // The record keeps the name inline; an iSCSI name has at most 223 bytes.
    if (name == nullptr || strlen(name) >= ISCSI_NODE_NAME_SIZE || strlen(alias) >= ISCSI_NODE_ALIAS_SIZE) {
        iscsi_text_append(msg, msg_len, "ERR! %s name longer than %u characters.\n", _role_name(role),
                          ISCSI_NODE_NAME_SIZE - 1);
        _build_release(&b);
        return ISCSI_ERR_REFUSED;
    }

    iscsi_node* node = existing;
    if (node == nullptr) {
        // Names and aliases must each be unique across both roles, so both lists are searched. An
        // empty alias is not checked, since nodes without one share the empty string.
        // Reconfiguring an existing node skips this search.
        if (iscsi_node_find_by_name(ISCSI_ROLE_TARGET, name) != nullptr ||
            iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, name) != nullptr) {
            iscsi_text_append(msg, msg_len, "initiator/target with name %s already exists.\n", name);
            rv = ISCSI_ERR_DUPLICATE;
        } else if (alias[0] != '\0' && (iscsi_node_find_by_alias(ISCSI_ROLE_TARGET, alias) != nullptr ||
                                        iscsi_node_find_by_alias(ISCSI_ROLE_INITIATOR, alias) != nullptr)) {
            iscsi_text_append(msg, msg_len, "target/initiator with alias %s already exists.\n", alias);
            rv = ISCSI_ERR_DUPLICATE;
        } else if (!initiator) {
            iscsi_text_append(msg, msg_len, "out of memory.\n");
            rv = ISCSI_ERR_NO_MEMORY;
        } else {
            node = iscsi_node_alloc(ISCSI_ROLE_INITIATOR, ISCSI_INITIATOR_NODE_DRIVER_AREA,
                                    ISCSI_INITIATOR_NODE_QUEUES);
            if (node == nullptr) {
                iscsi_text_append(msg, msg_len, "out of memory.\n");
                rv = ISCSI_ERR_NO_MEMORY;
            } else if (boot) {
                // The boot mark is given only when the record is created; for an existing node the
                // boot argument has no effect.
                node->state |= ISCSI_NODE_BOOT;
            }
        }
        if (rv < 0) {
            _build_release(&b);
            return rv;
        }
    } else {
        // Only the first policy and key lists are replaced. The lock, queues, sessions, state bits
        // and second set of lists stay as they are. The new parts are complete by now, so the old
        // ones can go.
        iscsi_auth_node_free(node->auth);
        _free_lists(node->connection_keys, node->session_keys, node->node_keys);
    }

    // Ownership passes from the build record to the node here.
    node->auth = b.auth;
    node->connection_keys = b.connection_keys;
    node->session_keys = b.session_keys;
    node->node_keys = b.node_keys;
    // Clearing the build record's pointers leaves only the text and the pairs for the release at
    // the end; without it the lists just handed over would be freed.
    b.auth = nullptr;
    b.connection_keys = b.session_keys = b.node_keys = nullptr;
    // The copies below leave out the terminator, so zeroing supplies it. It also removes the tail
    // of a longer earlier name when a node is reconfigured.
    RtlZeroMemory(node->name, sizeof(node->name));
    RtlZeroMemory(node->alias, sizeof(node->alias));
    RtlCopyMemory(node->name, name, strlen(name));
    RtlCopyMemory(node->alias, alias, strlen(alias));
    // Linking comes last, so a lookup on another processor cannot meet a node without its name or
    // keys. An existing node is not linked again, which would corrupt the list.
    if (existing == nullptr)
        _list_append(list, node);

    iscsi_text_append(msg, msg_len, "%s %s added.\n", _role_name(role), node->name);
    _build_release(&b);
    return 0;
}

// ---------------------------------------------------------------------------
// Removing nodes.

// Returns true when the node was unlinked and freed.
static bool _remove_one(iscsi_node_list* list, iscsi_node* node, char* msg, ULONG msg_len)
{
    // The mark is set before the sessions are looked at, and is not taken back when the node turns
    // out to be busy. Such a node stays listed but hidden until a later removal finds no sessions.
    node->state |= ISCSI_NODE_REMOVING;
    // Targets go first: freeing one also passes its session to iscsi_session_free, so this has
    // happened before the sessions are counted.
    if (node->role == ISCSI_ROLE_INITIATOR)
        iscsi_initiator_node_targets_free(node);

    LONG sessions = 0;
    if (node->queues != nullptr) {
        iscsi_node_queue* queue = &node->queues[ISCSI_NODE_QUEUE_SESSIONS];
        os_lock(__func__, queue->lock);
        // Sessions are marked and counted in one hold of the queue lock, so the count matches the
        // sessions that were told to close. iscsi_session_set_closing therefore runs with this
        // lock held.
        for (auto* s = static_cast<iscsi_session*>(queue->head); s != nullptr; s = s->next)
            iscsi_session_set_closing(s);
        sessions = queue->count;
        os_unlock(__func__, queue->lock);
    }
    // Unlinking must come before freeing, because the list walk still reads the node's link.
    if (sessions == 0) {
        iscsi_text_append(msg, msg_len, "%s removed.\n", node->name);
        _list_unlink(list, node);
        iscsi_node_free(node);
        return true;
    }
    iscsi_text_append(msg, msg_len, "%s busy.\n", node->name);
    os_trace(1, "%s busy, sess %u/%u.\n", node->name, static_cast<ULONG>(sessions),
             static_cast<ULONG>(*node->login_counter));
    return false;
}

// Returns 0 for a busy node too; a caller learns the outcome from the message or from the list
// count.
int iscsi_node_remove(ULONG role, iscsi_node* node, char* msg, ULONG msg_len)
{
    if (role > ISCSI_ROLE_INITIATOR || iscsi_node_lists[role] == nullptr)
        return 0;
    iscsi_node_list* list = iscsi_node_lists[role];
    if (node != nullptr) {
        _remove_one(list, node, msg, msg_len);
        return 0;
    }
    os_lock(__func__, list->lock);
    iscsi_node* next = list->head;
    os_unlock(__func__, list->lock);
    while (next != nullptr) {
        iscsi_node* current = next;
        os_lock(__func__, list->lock);
        // The successor is read before the current node is handled, because _remove_one may free
        // it.
        next = current->next;
        os_unlock(__func__, list->lock);
        _remove_one(list, current, nullptr, 0);
    }
    // Busy nodes still count as listed, so a single one is enough for the second message.
    iscsi_text_append(msg, msg_len, list->count == 0 ? "All %s nodes removed.\n" : "NOT all %s nodes removed.\n",
                      _role_name(role));
    return 0;
}

// ---------------------------------------------------------------------------
// Initiator target records.

void iscsi_initiator_node_targets_free(iscsi_node* node)
{
    if (node == nullptr || node->queues == nullptr)
        return;
    iscsi_node_queue* queue = &node->queues[ISCSI_NODE_QUEUE_TARGETS];
    // Takes one record at a time off the head under the lock and frees it after unlocking. Freeing
    // takes the record's own pending lock and may free a session, which should not happen inside
    // the queue lock.
    for (;;) {
        os_lock(__func__, queue->lock);
        auto* target = static_cast<iscsi_initiator_target*>(queue->head);
        if (target != nullptr) {
            queue->head = target->next;
            // An emptied queue needs its tail cleared as well, or the next append would link
            // behind a freed record.
            if (queue->head == nullptr)
                queue->tail = nullptr;
            queue->count--;
            target->next = nullptr;
        }
        os_unlock(__func__, queue->lock);
        if (target == nullptr)
            return;
        iscsi_initiator_target_free(target);
    }
}

// Cuts the ties to the session and to the pending requests, then frees the record and last of all
// the session. The record must already be off its node's queue, since nothing here unlinks it. The
// result is that of iscsi_session_free, or 0 when there was no session.
int iscsi_initiator_target_free(iscsi_initiator_target* target)
{
    if (target == nullptr)
        return ISCSI_ERR_MISSING;
    target->state |= ISCSI_TARGET_CLOSING;
    iscsi_session* session = target->session;
    // Both directions of the link are cleared before the session is freed, so its teardown finds
    // no pointer to this record. The local variable keeps the session for the last line, when the
    // record is already gone.
    if (session != nullptr) {
        session->flags |= ISCSI_SESSION_TARGET_DETACHED;
        session->target = nullptr;
        target->session = nullptr;
    }
    iscsi_value_free(target->targets, "Target");
    target->targets = nullptr;
    for (;;) {
        iscsi_pending_request* request = nullptr;
        // The lock pointer may be null; the requests are then drained without locking.
        if (target->pending_lock != nullptr)
            os_lock(__func__, target->pending_lock);
        request = target->pending_head;
        if (request != nullptr) {
            target->pending_head = request->next;
            if (target->pending_head == nullptr)
                target->pending_tail = nullptr;
            target->pending_count--;
        }
        if (target->pending_lock != nullptr)
            os_unlock(__func__, target->pending_lock);
        if (request == nullptr)
            break;
        // The owner record outlives the request, so it is only told that the target is gone: its
        // pointer is cleared and both bits, 0x10010 together, are set. Only the small request
        // record is freed.
        if (request->owner != nullptr) {
            request->owner->target = nullptr;
            request->owner->state |= ISCSI_PENDING_TARGET_GONE;
        }
        os_free(__func__, request);
    }
    os_free(__func__, target->buffer);
    os_free(__func__, target);
    return session != nullptr ? iscsi_session_free(session) : 0;
}

// Clears the state word atomically before dropping the connection, because the watchdog reads that
// word. The timer record itself is not freed.
void iscsi_timer_release(iscsi_timer* timer)
{
    if (timer == nullptr)
        return;
    InterlockedExchange(&timer->state, 0);
    timer->connection = nullptr;
}

// ---------------------------------------------------------------------------
// Data buffer pool.

static UCHAR** _link_of(UCHAR* buffer) { return reinterpret_cast<UCHAR**>(buffer + ISCSI_SGLIST_BUFFER_SIZE); }

// Starts by zeroing the pool, so it must run before the first buffer is put in; buffers already
// listed would be lost. The lock pointer refers into the pool, which must not be moved afterwards.
void iscsi_sglist_pool_init(iscsi_sglist_buffer_pool* pool)
{
    RtlZeroMemory(pool, sizeof(*pool));
    pool->lock = &pool->lock_storage;
    os_lock_init(__func__, pool->lock);
}

// The free-list link lies directly behind the 9000 data bytes, so the buffer must have the full
// 9008 bytes. The pool needs no list nodes of its own, and putting a buffer back cannot fail.
void iscsi_sglist_pool_put(iscsi_sglist_buffer_pool* pool, UCHAR* buffer)
{
    *_link_of(buffer) = nullptr;
    os_lock(__func__, pool->lock);
    if (pool->tail != nullptr)
        *_link_of(pool->tail) = buffer;
    else
        pool->head = buffer;
    pool->tail = buffer;
    pool->count++;
    os_unlock(__func__, pool->lock);
}

// Takes from the head while returns go to the tail, so the buffer that has been idle longest is
// used first. Null means the pool is empty; nothing waits or allocates here.
UCHAR* iscsi_sglist_pool_get(iscsi_sglist_buffer_pool* pool)
{
    os_lock(__func__, pool->lock);
    UCHAR* buffer = pool->head;
    if (buffer != nullptr) {
        pool->head = *_link_of(buffer);
        if (pool->head == nullptr)
            pool->tail = nullptr;
        pool->count--;
        *_link_of(buffer) = nullptr;
    }
    os_unlock(__func__, pool->lock);
    return buffer;
}

ULONG64 iscsi_sglist_physical_address(iscsi_session* session, UCHAR* va, ULONG length, ULONG* contiguous)
{
    ULONG run = 0;
    // The port may report a run that extends past the requested bytes, so it is cut to the length:
    // a run of 4096 with 1000 bytes wanted gives 1000. A run left at 0 means no translation.
    const STOR_PHYSICAL_ADDRESS physical = StorPortGetPhysicalAddress(session->adapter, nullptr, va, &run);
    *contiguous = length < run ? length : run;
    return static_cast<ULONG64>(physical.QuadPart);
}

// Takes one buffer from the session's pool and writes one entry for each physically contiguous
// piece. On success the entries hold the buffer until iscsi_sglist_free_memory returns it; on
// failure it is back in the pool already.
int iscsi_sglist_add_buffer(iscsi_session* session, iscsi_sglist_entry* sglist, ULONG size)
{
    if (session == nullptr || sglist == nullptr || session->sglist_buffer_pool == nullptr)
        return -1;
    // Counts requests, not successes: a call that then finds the pool empty is included.
    if (session->adapter != nullptr)
        InterlockedIncrement(&session->adapter->sglistBufferRequests);
    iscsi_sglist_buffer_pool* pool = session->sglist_buffer_pool;
    // The buffer is taken before the size is examined, so each later exit that does not use it has
    // to put it back.
    UCHAR* buffer = iscsi_sglist_pool_get(pool);
    if (buffer == nullptr)
        return -1;
    if (size > ISCSI_SGLIST_BUFFER_SIZE) {
        iscsi_sglist_pool_put(pool, buffer);
        qviscsi_write_event_log(iscsi_session_event_object(session), ISCSI_EVENT_ERROR,
                                "Pdu data size %d is less than reqd size %d",
                                static_cast<int>(ISCSI_SGLIST_BUFFER_SIZE), static_cast<int>(size));
        return -1;
    }
    if (size == 0) {
        iscsi_sglist_pool_put(pool, buffer);
        return 0;
    }
    ULONG count = 0;
    ULONG offset = 0;
    // With a page-aligned buffer whose 4096-byte pages are scattered, 9000 bytes become three
    // entries at offsets 0, 4096 and 8192 with lengths 4096, 4096 and 808. Adjacent pages give
    // fewer entries.
    for (; offset < size && count < ISCSI_SGLIST_BUFFER_ENTRIES_MAX; ++count) {
        ULONG contiguous = 0;
        iscsi_sglist_entry* entry = &sglist[count];
        entry->physical = iscsi_sglist_physical_address(session, buffer + offset, size - offset, &contiguous);
        // A piece the port cannot translate cannot be described: the buffer is not used.
        if (contiguous == 0)
            break;
        // Only the first entry carries the pool flag, because the list holds one buffer that must
        // go back once. All entries share its base address.
        entry->flags = count == 0 ? ISCSI_SGL_POOL_BUFFER : 0;
        entry->base = buffer;
        entry->offset = offset;
        entry->address = buffer + offset;
        entry->length = contiguous;
        offset += contiguous;
    }
    // Reached when a piece had no translation or the entries ran out. Zeroing the filled entries
    // removes the pool flag from entry 0; a later release of the list would otherwise put the same
    // buffer back twice.
    if (offset < size) {
        iscsi_sglist_pool_put(pool, buffer);
        RtlZeroMemory(sglist, count * sizeof(*sglist));
        return -1;
    }
    return static_cast<int>(count);
}

// Entry 0 decides how the list is treated: either it stands for one pool buffer, or the entries
// are handled one by one by their flags.
void iscsi_sglist_free_memory(iscsi_session* session, iscsi_sglist_entry* sglist, ULONG count)
{
    if (sglist == nullptr || count == 0)
        return;
    if (sglist[0].flags & ISCSI_SGL_POOL_BUFFER) {
        // The base is nulled below, so releasing the same list again finds nothing to put back.
        if (session != nullptr && session->sglist_buffer_pool != nullptr && sglist[0].base != nullptr)
            iscsi_sglist_pool_put(session->sglist_buffer_pool, sglist[0].base);
        // Every entry pointed into the buffer that just went back.
        for (ULONG i = 0; i < count; ++i)
            sglist[i].base = sglist[i].address = nullptr;
        return;
    }
    // No memory is freed on this path. The keep flag wins over the borrowed flag, and an entry
    // with neither is left unchanged.
    for (ULONG i = 0; i < count; ++i) {
        if (sglist[i].flags & ISCSI_SGL_KEEP)
            continue;
        if (sglist[i].flags & ISCSI_SGL_BORROWED)
            sglist[i].base = sglist[i].address = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Copies and lookups.

int iscsi_sglist_copy_from_buffer(const UCHAR* data, ULONG length, iscsi_sglist_entry* sglist, ULONG count)
{
    if (data == nullptr || sglist == nullptr)
        return 0;
    ULONG copied = 0;
    for (ULONG i = 0; i < count && copied < length; ++i) {
        // Each entry takes the smaller of its own length and what is left: 5000 bytes into two
        // entries of 4096 are split into 4096 and 904. If the list is too short, the return value
        // is less than the length asked for.
        const ULONG n = length - copied < sglist[i].length ? length - copied : sglist[i].length;
        if (n != 0 && sglist[i].address != nullptr)
            RtlCopyMemory(sglist[i].address, data + copied, n);
        copied += n;
    }
    return static_cast<int>(copied);
}

// Adds up entry lengths until the range containing the offset is found. With lengths 4096 and
// 4904, offset 5000 gives index 1 and 904 within it, and offset 4096 gives index 1 and 0. Entries
// of length 0 are never chosen.
int iscsi_sglist_find_offset(const iscsi_sglist_entry* sglist, ULONG count, ULONG offset, ULONG* index,
                             ULONG* offset_in_entry)
{
    // A 64-bit sum cannot wrap when the entry lengths together exceed a ULONG.
    ULONG64 start = 0;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG64 end = start + sglist[i].length;
        if (end > offset) {
            *index = i;
            *offset_in_entry = static_cast<ULONG>(offset - start);
            return 0;
        }
        start = end;
    }
    // An offset exactly at the end is accepted and reported as index count, which is one past the
    // last entry. Callers must check the index before using it.
    if (start == offset) {
        *index = count;
        *offset_in_entry = 0;
        return 0;
    }
    return ISCSI_ERR_REFUSED;
}

// Copies from the start of one list to a byte offset in the other, until either list ends. The
// offset applies to the destination only, and the two lists may be split at different places.
int iscsi_sglist_copy_sglist(ULONG offset, const iscsi_sglist_entry* from, ULONG from_count, iscsi_sglist_entry* to,
                             ULONG to_count)
{
    if (from == nullptr || from_count == 0 || to == nullptr || to_count == 0) {
        os_trace(1, "%s: fsg %u, 0x%p, tsg %u, 0x%p.\n", __func__, from_count, static_cast<const void*>(from),
                 to_count, static_cast<void*>(to));
        return ISCSI_ERR_REFUSED;
    }
    if (from[0].address == nullptr) {
        os_trace(1, "sgcopy data, fsg 0, addr NULL, flag 0x%x.\n", from[0].flags);
        return ISCSI_ERR_MISSING;
    }
    ULONG to_index = 0;
    ULONG to_offset = 0;
    // An offset past the destination copies nothing and returns 0. An offset exactly at its end
    // does the same, because the index then equals to_count and the loop does not start.
    if (offset != 0 && iscsi_sglist_find_offset(to, to_count, offset, &to_index, &to_offset) < 0)
        return 0;
    ULONG from_index = 0;
    ULONG from_offset = 0;
    ULONG copied = 0;
    while (from_index < from_count && to_index < to_count) {
        const ULONG from_left = from[from_index].length - from_offset;
        const ULONG to_left = to[to_index].length - to_offset;
        // The smaller remainder is used up completely, so each pass finishes an entry on at least
        // one side. That also holds for entries of length 0, so the loop always ends.
        const ULONG n = from_left < to_left ? from_left : to_left;
        if (n != 0 && from[from_index].address != nullptr && to[to_index].address != nullptr)
            RtlCopyMemory(to[to_index].address + to_offset, from[from_index].address + from_offset, n);
        copied += n;
        from_offset += n;
        to_offset += n;
        if (from_offset >= from[from_index].length) {
            ++from_index;
            from_offset = 0;
        }
        if (to_offset >= to[to_index].length) {
            ++to_index;
            to_offset = 0;
        }
    }
    return static_cast<int>(copied);
}

// ---------------------------------------------------------------------------
// Dumps. Text is appended behind what the buffer already holds and cut at its length.

namespace {

// Write position in a caller's text buffer, shared by the dump functions so that they append and
// stop in the same way.
struct text_out {
    char* text;
    ULONG length;
    // Characters in the buffer, including those that were there before the dump.
    ULONG used;
    // Characters added by this dump alone; this is what the dump functions return.
    int written;
    bool full;
};

void _out_init(text_out* out, char* text, ULONG length)
{
    out->text = text;
    out->length = length;
    out->used = static_cast<ULONG>(strnlen(text, length));
    out->written = 0;
    // Full means that only the terminator still fits: with a length of 10 that is at 9 characters.
    // Text without a terminator gives used equal to length and counts as full too.
    out->full = out->used + 1 >= length;
}

void __attribute__((format(printf, 2, 3))) _out(text_out* out, const char* format, ...)
{
    if (out->full)
        return;
    va_list args;
    va_start(args, format);
    RtlStringCchVPrintfA(out->text + out->used, out->length - out->used, format, args);
    va_end(args);
    // Measures what was really stored instead of relying on the format result, so output that was
    // cut short is counted correctly.
    const ULONG added = static_cast<ULONG>(strnlen(out->text + out->used, out->length - out->used));
    out->used += added;
    out->written += static_cast<int>(added);
    out->full = out->used + 1 >= out->length;
}

}  // namespace

// The data pointer is the base of the block, and start is an index from it, not an address already
// advanced. Null data still gives the heading line.
int iscsi_hex_dump(const char* label, const UCHAR* data, ULONG start, ULONG count, char* text, ULONG length)
{
    if (text == nullptr || length == 0)
        return 0;
    text_out out;
    _out_init(&out, text, length);
    if (label != nullptr)
        _out(&out, "%s: ", label);
    // The range is inclusive: start 16 with count 4 prints "16 -- 19:". A count of 0 prints the
    // start twice, which also avoids going below zero.
    _out(&out, "%u -- %u:", start, count != 0 ? start + count - 1 : start);
    _out(&out, "\n");
    for (ULONG i = 0; i < count && data != nullptr && !out.full; ++i) {
        _out(&out, "%02x ", data[start + i]);
        if ((i + 1) % 16 == 0)
            _out(&out, "\n");
    }
    return out.written;
}

int iscsi_sglist_dump(const char* label, const iscsi_sglist_entry* sglist, ULONG count, char* text, ULONG length,
                      int with_data)
{
    if (text == nullptr || length == 0 || sglist == nullptr)
        return 0;
    text_out out;
    _out_init(&out, text, length);
    for (ULONG i = 0; i < count && !out.full; ++i) {
        const iscsi_sglist_entry* e = &sglist[i];
        _out(&out, "%s: sg 0x%p, %d, flag 0x%x, len 0x%x, addr 0x%p=0x%p+0x%x ", label != nullptr ? label : "",
             static_cast<const void*>(e), static_cast<int>(i), e->flags, e->length, static_cast<void*>(e->address),
             static_cast<void*>(e->base), e->offset);
        if (with_data && e->address != nullptr && !out.full) {
            // The hex dump finds the end of the text by itself and appends there. The position
            // kept here has to be moved by the number it returns, or the next entry would
            // overwrite the data just printed.
            const int n = iscsi_hex_dump("sglist data", e->address, 0, e->length, text, length);
            out.used += static_cast<ULONG>(n);
            out.written += n;
            out.full = out.used + 1 >= out.length;
        }
    }
    return out.written;
}
