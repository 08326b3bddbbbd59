// A security-stage negotiation between two sides of the library, an initiator and a
// target, with the login's own text handling in between: each message is written as
// NUL-terminated key=value items, split, decoded and merged as a login does, and handed
// to the authentication step.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "iscsi/auth.h"
#include "iscsi/chap.h"
#include "iscsi/conn_keys.h"
#include "login_text.h"

namespace iscsi_test {

// The value of a key in NUL-separated text, or "" when absent.
inline std::string ValueOf(const std::string& text, const std::string& key)
{
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\0', pos);
        const std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (item.compare(0, key.size() + 1, key + "=") == 0)
            return item.substr(key.size() + 1);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return "";
}

inline bool HasKey(const std::string& text, const std::string& key)
{
    return text.find(key + "=") == 0 || text.find(std::string(1, '\0') + key + "=") != std::string::npos;
}

class AuthSide {
public:
    explicit AuthSide(ULONG role) : role_(role) {}
    ~AuthSide()
    {
        iscsi_value_free(offer_, nullptr);
        iscsi_auth_connection_free(connection_);
        iscsi_auth_session_free(session_);
        if (keys_ != nullptr)
            iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, keys_);
        iscsi_auth_node_free(node_);
    }
    AuthSide(const AuthSide&) = delete;
    AuthSide& operator=(const AuthSide&) = delete;

    // Configuration items: AuthMethod and the Auth_CHAP_* keys. Returns the first error.
    // The connection's key list then holds copies of the configured AuthMethod values,
    // as a login's preparation makes them.
    int Configure(const std::string& text)
    {
        node_ = iscsi_auth_node_alloc(role_);
        iscsi_kvp* config = iscsi_kvlist_alloc(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table);
        iscsi_string_pairq* pairs = iscsi_string_pairq_alloc();
        std::vector<char> copy(text.begin(), text.end());
        char msg[1024] = {};
        int rv = node_ != nullptr && config != nullptr && pairs != nullptr ? 0 : ISCSI_ERR_NO_MEMORY;
        if (rv >= 0)
            rv = iscsi_kv_text_to_string_pairq(static_cast<ULONG>(copy.size()), copy.data(), pairs, msg, sizeof(msg));
        if (rv >= 0)
            rv = iscsi_kvlist_decode_string_pairq(ISCSI_STAGE_CONFIG, role_, ISCSI_CONN_KEY_COUNT, config, pairs, msg,
                                                  sizeof(msg));
        if (rv >= 0)
            rv = iscsi_auth_method_values(&config[ISCSI_CONN_KEY_AUTH_METHOD]);
        if (rv >= 0)
            rv = iscsi_auth_method_setup(node_, &config[ISCSI_CONN_KEY_AUTH_METHOD]);
        if (rv >= 0)
            rv = iscsi_auth_config_decode(node_, pairs, msg, sizeof(msg));
        if (rv >= 0)
            offer_ = iscsi_value_copy(config[ISCSI_CONN_KEY_AUTH_METHOD].values);
        iscsi_string_pairq_release(pairs);
        if (config != nullptr)
            iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, config);
        config_message_ = msg;
        NewConnection();
        return rv < 0 ? rv : 0;
    }

    // The initiator's first step, made before the first request.
    int Start()
    {
        return iscsi_auth_step(&session_, &connection_, keys_, ISCSI_STAGE_SECURITY, node_, nullptr, &may_transit_);
    }

    // The keys flagged to be sent: connection keys first, then the method's keys.
    std::string Outgoing()
    {
        const int keys_size = iscsi_kvlist_size(ISCSI_CONN_KEY_COUNT, keys_);
        const int auth_size = iscsi_auth_keys_size(connection_);
        if (keys_size < 0 || auth_size < 0)
            return "<size error>";
        std::vector<char> buffer(static_cast<size_t>(keys_size + auth_size) + 1, '\0');
        int used = 0;
        if (keys_size > 0) {
            used = iscsi_kvlist_to_text(ISCSI_CONN_KEY_COUNT, keys_, 0, ISCSI_KVP_SEND, ISCSI_KV_NO_AFFIX, '\0',
                                        buffer.data(), static_cast<ULONG>(buffer.size()), 1);
            if (used < 0)
                return "<text error>";
        }
        if (auth_size > 0) {
            const int n = iscsi_auth_keys_to_text(connection_, buffer.data() + used,
                                                  static_cast<ULONG>(buffer.size()) - static_cast<ULONG>(used));
            if (n < 0)
                return "<text error>";
            used += n;
        }
        return std::string(buffer.data(), static_cast<size_t>(used));
    }

    // Decodes a message from the other side as a login does and runs the step.
    int Receive(const std::string& text)
    {
        iscsi_string_pairq* pairs = iscsi_string_pairq_alloc();
        iscsi_kvp* received = iscsi_kvlist_alloc(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table);
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        int rv = pairs != nullptr && received != nullptr ? 0 : ISCSI_ERR_NO_MEMORY;
        if (rv >= 0 && !text.empty())
            rv = iscsi_kv_text_to_string_pairq(static_cast<ULONG>(text.size()), copy.data(), pairs, nullptr, 0);
        if (rv >= 0)
            rv = iscsi_kvlist_decode_string_pairq(ISCSI_STAGE_SECURITY, role_, ISCSI_CONN_KEY_COUNT, received, pairs,
                                                  nullptr, 0);
        if (rv >= 0)
            rv = iscsi_kvlist_merge(1, ISCSI_CONN_KEY_COUNT, received, keys_);
        if (rv >= 0)
            rv = iscsi_auth_step(&session_, &connection_, keys_, ISCSI_STAGE_SECURITY, node_, pairs, &may_transit_);
        left_over_ = pairs != nullptr ? pairs->count : 0;
        if (received != nullptr)
            iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, received);
        iscsi_string_pairq_release(pairs);
        return rv;
    }

    bool Done() const { return iscsi_auth_is_done(connection_, node_); }

    iscsi_auth_node* node() { return node_; }
    iscsi_auth_connection* connection() { return connection_; }
    iscsi_auth_session* session() { return session_; }
    iscsi_kvp* keys() { return keys_; }
    chap_node* chap() { return node_ != nullptr ? static_cast<chap_node*>(node_->node_data[ISCSI_AUTH_METHOD_CHAP]) : nullptr; }
    int may_transit() const { return may_transit_; }
    LONG left_over() const { return left_over_; }
    const std::string& config_message() const { return config_message_; }

    // A new connection of the same session: fresh connection state and key list.
    void NewConnection()
    {
        iscsi_auth_connection_free(connection_);
        connection_ = nullptr;
        iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, keys_);
        keys_ = iscsi_kvlist_alloc(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table);
        if (keys_ != nullptr)
            keys_[ISCSI_CONN_KEY_AUTH_METHOD].values = iscsi_value_copy(offer_);
        may_transit_ = 0;
    }

private:
    ULONG role_;
    iscsi_auth_node* node_ = nullptr;
    iscsi_kvp* keys_ = nullptr;
    iscsi_auth_session* session_ = nullptr;
    iscsi_auth_connection* connection_ = nullptr;
    iscsi_value* offer_ = nullptr;  // the configured AuthMethod values
    int may_transit_ = 0;
    LONG left_over_ = 0;
    std::string config_message_;
};

// The outcome of a whole exchange: both sides' last results and every message sent,
// initiator messages at even indexes.
struct Exchange {
    int initiator = 0;
    int target = 0;
    std::vector<std::string> messages;
};

// `rewrite` may change a message on its way (index as in Exchange::messages).
using Rewrite = std::function<void(size_t index, std::string& message)>;

inline Exchange RunExchange(AuthSide& initiator, AuthSide& target, const Rewrite& rewrite = nullptr,
                            int max_rounds = 6)
{
    Exchange ex;
    ex.initiator = initiator.Start();
    if (ex.initiator < 0)
        return ex;
    for (int round = 0; round < max_rounds; ++round) {
        ex.messages.push_back(initiator.Outgoing());
        if (rewrite)
            rewrite(ex.messages.size() - 1, ex.messages.back());
        ex.target = target.Receive(ex.messages.back());
        if (ex.target < 0)
            return ex;
        ex.messages.push_back(target.Outgoing());
        if (rewrite)
            rewrite(ex.messages.size() - 1, ex.messages.back());
        ex.initiator = initiator.Receive(ex.messages.back());
        if (ex.initiator < 0 || (initiator.Done() && target.Done()))
            return ex;
    }
    return ex;
}

}  // namespace iscsi_test
