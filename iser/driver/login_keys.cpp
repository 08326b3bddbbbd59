// The key text a login offers and the key lists built from it.
#include <ntstrsafe.h>

#include "driver/login.h"
#include "driver/trace.h"
#include "iscsi/auth.h"
#include "iscsi/conn_keys.h"
#include "iscsi/key_def.h"
#include "iscsi/login.h"
#include "iscsi/session.h"

namespace {

// A decode stage that is neither configuration nor a login or full-feature stage.
constexpr ULONG kDriverOfferStage = 3;

// Appends one NUL-terminated item; false when it does not fit.
bool _Item(char* buffer, ULONG size, ULONG* used, const char* format, ...) __attribute__((format(printf, 4, 5)));
bool _Item(char* buffer, ULONG size, ULONG* used, const char* format, ...)
{
    if (*used >= size) return false;
    va_list args;
    va_start(args, format);
    size_t remaining = 0;
    const NTSTATUS status =
        RtlStringCbVPrintfExA(buffer + *used, size - *used, NULL, &remaining, 0, format, args);
    va_end(args);
    if (!NT_SUCCESS(status)) return false;
    // The item and its NUL.
    *used = size - static_cast<ULONG>(remaining) + 1;
    return true;
}

// The whole of a 256-byte text field: up to 255 characters, however it was filled.
int _Length(const char* field) { return static_cast<int>(strnlen(field, PLOGIN_NAME_SIZE - 1)); }

}  // namespace

ULONG FormatLoginKeyText(const plogin* record, char* buffer, ULONG size)
{
    ULONG used = 0;
    bool ok = _Item(buffer, size, &used, "HeaderDigest=None") && _Item(buffer, size, &used, "DataDigest=None");
    if (ok && record->SessionType != 0)
        ok = _Item(buffer, size, &used, "TargetName=%.*s", _Length(record->TargetName), record->TargetName);
    ok = ok && _Item(buffer, size, &used, "InitiatorName=%.*s", _Length(record->InitiatorName), record->InitiatorName);
    ok = ok &&
         _Item(buffer, size, &used, "InitiatorAlias=%.*s", _Length(record->InitiatorAlias), record->InitiatorAlias);
    if (ok && (record->AuthType == 1 || record->AuthType == 2)) {
        // The whole secret is offered: a secret of up to 255 characters is accepted when
        // the target is configured, so using only part of it would fail the login.
        ok = _Item(buffer, size, &used, "AuthMethod=CHAP") &&
             _Item(buffer, size, &used, "Auth_CHAP_Policy=%s", record->AuthType == 1 ? "Oneway" : "Mutual") &&
             _Item(buffer, size, &used, "Auth_CHAP_Initiator=\"%.*s\":\"%.*s\"", _Length(record->Username),
                   record->Username, _Length(record->Password), record->Password);
        if (ok && record->AuthType == 2) {
            const char* name = record->TargetName[0] != '\0' ? record->TargetName : "dummy";
            ok = _Item(buffer, size, &used, "Auth_CHAP_Target=\"%.*s\":\"%.*s\"", _Length(name), name,
                       _Length(record->Ckey), record->Ckey);
        }
    } else if (ok) {
        ok = _Item(buffer, size, &used, "AuthMethod=None");
    }
    return ok ? used : 0;
}

NTSTATUS CreateLoginKeyText(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record)
{
    UNREFERENCED_PARAMETER(adapter);
    auto* buffer = static_cast<char*>(QviserAllocatePool(LOGIN_KEY_TEXT_SIZE, ISER_TAG_LOCL));
    if (buffer == NULL) return STATUS_UNSUCCESSFUL;
    const ULONG length = FormatLoginKeyText(record, buffer, LOGIN_KEY_TEXT_SIZE);
    int rv = -1;
    if (length != 0) rv = FillConnectionKeys(connection, buffer, length);
    // The text holds the secrets: it does not outlive the call.
    RtlZeroMemory(buffer, LOGIN_KEY_TEXT_SIZE);
    QviserFreePool(buffer, ISER_TAG_LOCL);
    return rv < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

int FillConnectionKeys(iscsi_connection* connection, char* text, ULONG length)
{
    iscsi_session* session = connection->session;
    iscsi_auth_node* auth = iscsi_auth_node_alloc(ISCSI_ROLE_INITIATOR);
    iscsi_string_pairq* pairs = iscsi_string_pairq_alloc();
    auto* work = static_cast<char*>(QviserAllocatePool(LOGIN_KEY_TEXT_SIZE, ISER_TAG_LOCL));
    iscsi_kvp* keys = iscsi_kvlist_alloc(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table);
    char message[128] = {};
    int rv = -1;
    do {
        if (auth == NULL || pairs == NULL || work == NULL || keys == NULL || length > LOGIN_KEY_TEXT_SIZE) break;
        if (connection->keys != NULL) iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, connection->keys);
        connection->keys = keys;
        keys = NULL;
        // The offer replaces the keys the preparation copied from the node, and with them
        // the authentication it began under the node's own policy (a boot table configures
        // the node with CHAP): kept, that state counts the AuthMethod offer as made, and
        // the first request carries CHAP_A without it, which a target refuses.
        if (connection->auth != NULL) {
            iscsi_auth_connection_free(connection->auth);
            connection->auth = NULL;
        }
        if ((iscsi_connection_flags(connection) & ISCSI_CONNECTION_LEADING) != 0 && session->auth != NULL) {
            iscsi_auth_session_free(session->auth);
            session->auth = NULL;
        }
        // The pairs point into the work copy, which the splitter writes into.
        RtlCopyMemory(work, text, length);
        rv = iscsi_kv_text_to_string_pairq(length, work, pairs, message, sizeof(message));
        if (rv < 0) break;
        // The text is this driver's own offer: decoded without the stage and role checks
        // of a peer's keys or of node configuration (it carries TargetName).
        rv = iscsi_kvlist_decode_string_pairq(kDriverOfferStage, ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT,
                                              connection->keys, pairs, message, sizeof(message));
        if (rv < 0) break;
        rv = iscsi_auth_method_setup(auth, &connection->keys[ISCSI_CONN_KEY_AUTH_METHOD]);
        if (rv < 0) break;
        if (pairs->head != NULL) {
            rv = iscsi_auth_config_decode(auth, pairs, message, sizeof(message));
            if (rv < 0) break;
        }
        if (iscsi_auth_connection_done(connection, auth)) {
            iscsi_connection_set_state(connection, ISCSI_CONN_STATE_OPERATIONAL);
            connection->login_stage = ISCSI_LOGIN_STAGE_OPERATIONAL |
                                      (ISCSI_LOGIN_STAGE_FULL_FEATURE << ISCSI_LOGIN_NSG_SHIFT) | ISCSI_LOGIN_TRANSIT;
        } else {
            iscsi_connection_set_state(connection, ISCSI_CONN_STATE_SECURITY);
            int mayTransit = 0;
            rv = iscsi_auth_connection_process(connection, auth, NULL, &mayTransit);
            if (rv < 0) break;
            connection->login_stage =
                mayTransit ? ISCSI_LOGIN_STAGE_SECURITY | (ISCSI_LOGIN_STAGE_OPERATIONAL << ISCSI_LOGIN_NSG_SHIFT) |
                                 ISCSI_LOGIN_TRANSIT
                           : ISCSI_LOGIN_STAGE_SECURITY;
        }
        iscsi_auth_node_free(session->auth_policy);
        session->auth_policy = auth;
        auth = NULL;
        rv = iscsi_kvlist_fill_defaults(ISCSI_CONN_KEY_COUNT, connection->keys);
    } while (false);
    if (rv < 0)
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "login keys refused (%d): %s", rv, message);
    if (keys != NULL) iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, keys);
    if (auth != NULL) iscsi_auth_node_free(auth);
    if (pairs != NULL) iscsi_string_pairq_release(pairs);
    if (work != NULL) {
        RtlZeroMemory(work, LOGIN_KEY_TEXT_SIZE);
        QviserFreePool(work, ISER_TAG_LOCL);
    }
    return rv < 0 ? rv : 0;
}
