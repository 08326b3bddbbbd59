// The target's protocol side, apart from any transport: connections in login and full
// feature phase, sessions, the login stages with their key negotiation and CHAP, the
// full-feature requests (SCSI commands on RAM units, NOP, Text/SendTargets, task
// management, logout), the checks a strict target makes, and the test's script (login
// failures, redirections, held, dropped or delayed responses, disconnects, Send with or
// without invalidate). A transport hands it whole iSER messages and carries out what it
// asks through ConnectionIo: sends, RDMA Reads and Writes, disconnects.
//
// Threading: Receive, Opened, Closed and Poll are called from one thread (the
// transport's); the script, the observations and the units may be used from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chap.h"
#include "pdu.h"
#include "ram_lun.h"
#include "text_keys.h"

namespace isertgt {

// What the transport does for one connection. Calls come from the transport's thread;
// RdmaRead and RdmaWrite return once the operation completed (false: it failed, the
// connection is then broken).
class ConnectionIo {
public:
    virtual ~ConnectionIo() = default;
    // One message as one Send; with `invalidate_stag` non-zero, a Send with Invalidate of it.
    virtual bool Send(const std::vector<uint8_t>& message, uint32_t invalidate_stag) = 0;
    virtual bool RdmaWrite(uint32_t stag, uint64_t offset, const uint8_t* p, size_t n) = 0;
    virtual bool RdmaRead(uint32_t stag, uint64_t offset, uint8_t* p, size_t n) = 0;
    virtual void Disconnect() = 0;
    // After a failed RdmaRead or RdmaWrite: the connection itself went away under it (the
    // peer disconnected, the operation was flushed), rather than the peer refusing it.
    virtual bool Lost() const { return false; }
    // Around an access the target makes to be refused (its hostile mode's): a failure of
    // it is what the target asked for, no refusal of the initiator's.
    virtual void Provoking(bool on) { (void)on; }
};

struct ChapAccount {
    std::string name;
    std::string secret;
};

struct TargetConfig {
    std::string name = "iqn.2026-12.com.example.g7:ram0";
    std::string alias;
    uint16_t portal_group = 1;
    // What SendTargets lists as the target's addresses ("10.9.0.2:3260,1", "[fd00::2]:3260,1").
    std::vector<std::string> addresses;
    // With `chap`, an initiator must authenticate by CHAP as one of `initiators`.
    bool chap = false;
    std::vector<ChapAccount> initiators;
    // Mutual CHAP: the name and secret the target answers with; no secret, no mutual.
    std::string target_chap_name;  // empty: the target's name
    std::string target_chap_secret;
    std::vector<int> chap_algorithms = {kChapMd5, kChapSha1};
    size_t challenge_length = 16;
    bool challenge_base64 = false;
    // Declared: what the target receives per message (iSER), per PDU (discovery, TCP).
    uint32_t target_recv_data_segment_length = 8192;
    uint32_t max_recv_data_segment_length = 8192;
    // The most text one Login Response carries (the initiator's receive limit while it
    // logs in). A longer answer goes in parts with C set, each after the initiator asked
    // for it with an empty request; such an answer never ends the stage.
    size_t login_response_segment = 8192;
    uint32_t cmdsn_window = 32;
    uint32_t max_connections = 4;
    uint32_t first_stat_sn = 0x100;
    // Units made at construction: LUN, blocks (512 bytes each).
    std::vector<std::pair<uint64_t, uint64_t>> luns = {{0, 2048}};
};

// One refusal: a request the target turned down, how, and why.
struct Refusal {
    int connection = 0;
    std::string kind;  // "version", "isid", "tsih", "key-stage", "key-range", "key-format", "key-duplicate",
                       // "missing-key", "not-found", "stage", "login-changed", "auth-method", "chap-algorithm",
                       // "chap-keys", "chap-name", "chap-response", "chap-reflected", "cmdsn-window", "itt-reuse",
                       // "length", "iser-flags", "immediate-data", "opcode", "data-out", "expstatsn", "cmdsn-gap", "text",
                       // "rdma", "discovery", "login-order"
    std::string detail;
    uint16_t login_status = 0;  // the Login Response status, when the refusal was one
    uint8_t reject_reason = 0;  // the Reject reason, when the refusal was one
};

// A PDU the target received, as it arrived.
struct Received {
    int connection = 0;
    size_t length = 0;  // bytes of the message
    Pdu pdu;
};

// One message on the wire, for captures: which way and its bytes (iSER header included).
struct WireMessage {
    int connection = 0;
    bool from_target = false;
    std::vector<uint8_t> bytes;
};

// One try of an initiator's token after its command was answered or aborted: the
// initiator must have taken the token back, so its adapter refuses the access (and the
// connection ends, as iWARP ends it on any refused access).
struct TokenProbe {
    int connection = 0;
    uint32_t itt = 0;     // the command the token was given for
    uint32_t stag = 0;    // 0: no answered or aborted command's token to try
    bool refused = false;
};

// The hostile target of the stress run: with it on, a seeded share of the SCSI commands
// each meets one misbehaviour of this table; the others are served as ever. Each stays
// close enough to the protocol to reach the initiator's deep paths.
enum class Hostility : uint8_t {
    kR2tForRead,          // an R2T for a READ: over iSER the target fetches by RDMA Read, and a READ sends nothing
    kReadTokenRead,       // an RDMA Read with a READ's token, which the initiator gave for writing only
    kWriteOverread,       // an RDMA Read of a WRITE's data and 4 KiB past its end
    kReadOverwrite,       // an RDMA Write of a READ's data and 4 KiB past its end
    kResponseBeforeData,  // a READ's response, its token invalidated, then its data
    kDuplicateResponse,   // the response sent twice
    kUnknownItt,          // the response under a task tag the initiator never gave (the command's never comes)
    kLateResponse,        // the response held for HostileConfig::late
    kLoginResponse,       // a Login Response in full feature phase ahead of the response
    kSenseLength,         // CHECK CONDITION whose sense length runs past its data segment
    kResidualBeyond,      // an underflow residual larger than the command's transfer
    kWindowBackwards,     // MaxCmdSN two behind ExpCmdSN, which an initiator must ignore
};
constexpr int kHostilities = 12;
const char* HostilityName(Hostility h);

struct HostileConfig {
    uint64_t seed = 1;
    uint32_t rate = 256;          // of every 1024 SCSI commands
    uint64_t late = 400'000'000;  // 40 s in 100-ns units: past an initiator's command time-out
    std::vector<Hostility> only;  // the table's rows to draw from; empty: all
};

// What the hostile mode did, and what its oracles caught: the initiator let memory of a
// READ, or past a command's buffer, reach the wire (an RDMA access carried out that it
// must refuse, a Data-Out answering an R2T for a READ), or it went on with what the
// protocol forbids where it came (a login after a Login Response in full feature phase).
struct HostileReport {
    uint64_t acts = 0;
    uint64_t by_kind[kHostilities] = {};
    std::vector<std::string> breaches;
};

// How the next response to a request of one opcode goes.
struct ResponseHold {
    uint8_t request_opcode = 0;
    uint64_t delay = 0;       // 100 ns units of the machine clock
    bool drop = false;        // never sent
    bool disconnect = false;  // the connection is ended instead
};

class TargetCore {
public:
    explicit TargetCore(TargetConfig config);
    ~TargetCore();

    // --- Transport side (one thread).
    // A new connection; `send_invalidate` false when the initiator refused Send with
    // Invalidate (iSER CM private data). With `tcp`, the connection is plain iSCSI over
    // TCP: messages still come with an iSER header (the transport's, all zero but the
    // control type), RDMAExtensions is refused, and data moves in Data-In PDUs and by R2T
    // and Data-Out. Returns the connection's number.
    int Opened(ConnectionIo* io, bool send_invalidate, bool tcp = false);
    void Receive(int connection, const uint8_t* p, size_t n, uint64_t now);
    void Closed(int connection);
    // Sends what was held until `now`; the earliest time something else falls due.
    void Poll(uint64_t now);
    std::optional<uint64_t> NextDue() const;

    // --- Script (any thread).
    void FailNextLogin(uint16_t status);
    // The next login is answered with `status` (0x0101 or 0x0102) and TargetAddress=`address`.
    void RedirectNextLogin(const std::string& address, uint16_t status = kTargetMovedTemporarily);
    void HoldNextResponse(const ResponseHold& hold);
    void SetSendWithInvalidate(bool on);
    void SetTaskManagementResponse(uint8_t response);
    // The hostile mode on (again, with a new seed) and off; what it did so far.
    void SetHostile(const HostileConfig& config);
    void EndHostile();
    HostileReport Hostile() const;
    // Target-initiated PDUs and disconnects, carried out at the next Poll.
    void SendNopIn(int connection, std::vector<uint8_t> data = {});
    void SendAsync(int connection, uint8_t event, uint16_t p1 = 0, uint16_t p2 = 0, uint16_t p3 = 0);
    void SendRawMessage(int connection, std::vector<uint8_t> message);
    void Disconnect(int connection);
    // At the next Poll, an RDMA Read of one byte with the token of the command last
    // answered or aborted on the connection; the outcome goes to TokenProbes().
    void ProbeRetiredToken(int connection);
    // How the script wakes the transport's thread for the commands above (set by the
    // transport before any script runs; a thread waiting for its next event would
    // otherwise carry them out only when something else wakes it).
    void SetWake(std::function<void()> wake);

    // --- Observations (any thread).
    // A refusal the transport made (a connect request, a failed RDMA operation).
    void Note(const Refusal& refusal);
    std::vector<Refusal> Refusals() const;
    std::vector<Received> ReceivedPdus() const;
    std::vector<WireMessage> Wire() const;
    std::vector<TokenProbe> TokenProbes() const;
    // Connections that reached full feature phase, sessions made, connections open now.
    int FullFeatureLogins() const;
    int OpenConnections() const;
    RamLuns& luns() { return luns_; }
    const TargetConfig& config() const { return config_; }

private:
    struct Session;
    struct Conn;
    struct Held;

    void OnLogin(Conn& c, const Pdu& p);
    bool LoginFirst(Conn& c, const Pdu& p);
    bool NegotiateLoginKeys(Conn& c, const std::vector<KeyValue>& keys, uint8_t csg, std::vector<KeyValue>* reply);
    bool Authenticate(Conn& c, const std::vector<KeyValue>& keys, std::vector<KeyValue>* reply);
    void LoginFail(Conn& c, uint16_t status, const std::string& kind, const std::string& detail,
                   std::vector<KeyValue> keys = {});
    void LoginRespond(Conn& c, bool transit, uint8_t csg, uint8_t nsg, std::vector<KeyValue> keys);
    // The next part of an answer longer than one Login Response.
    void LoginRespondPart(Conn& c, uint8_t csg);
    bool FitsOneLoginResponse(const std::vector<KeyValue>& keys) const;

    void OnFullFeature(Conn& c, const Pdu& p, uint64_t now);
    void OnScsiCommand(Conn& c, const Pdu& p, uint64_t now);
    void OnText(Conn& c, const Pdu& p, uint64_t now);
    void OnDataOut(Conn& c, const Pdu& p, uint64_t now);
    void SendR2t(Conn& c, uint32_t ttt);
    void FinishScsi(Conn& c, uint32_t itt, uint8_t status, const std::vector<uint8_t>& sense, uint64_t needed,
                    uint32_t edtl, uint32_t invalidate_stag, uint32_t data_sn, uint64_t now);
    void SendTextChunk(Conn& c, uint8_t request_opcode, uint32_t itt, uint64_t now);
    void RejectPdu(Conn& c, const Pdu& p, uint8_t reason, const std::string& kind, const std::string& detail);
    // The misbehaviour for a SCSI command, if the hostile mode draws one that fits it.
    std::optional<Hostility> DrawHostility(bool reads, bool fetches, bool invalidates);
    void Breach(Conn& c, const std::string& what);
    // An access made to be refused: whether it was carried out.
    bool Provoked(Conn& c, const std::function<bool()>& access);
    // The response-level misbehaviours, in Respond and FinishScsi.
    void SendHostileLoginResponse(Conn& c);

    void Respond(Conn& c, uint8_t request_opcode, uint32_t itt, Pdu response, uint32_t invalidate_stag,
                 uint64_t now);
    void SendNow(Conn& c, const std::vector<uint8_t>& message, uint32_t invalidate_stag);
    void StampStatus(Conn& c, Pdu& r, bool advance = true);
    void Refuse(Conn& c, const std::string& kind, const std::string& detail, uint16_t status = 0,
                uint8_t reason = 0);
    void ScheduleDisconnect(Conn& c, uint64_t due);
    // The command's token is no longer the target's to use: it was answered or aborted.
    void RetireToken(Conn& c, uint32_t itt);
    Conn* Find(int connection);
    Session* FindSession(uint16_t tsih);
    // Hands a script command to the transport's thread and wakes it.
    void Queue(std::function<void()> command);

    TargetConfig config_;
    RamLuns luns_;
    std::vector<uint8_t> serial_;

    // Transport thread only.
    std::map<int, std::unique_ptr<Conn>> conns_;
    std::map<uint16_t, std::unique_ptr<Session>> sessions_;
    std::vector<Held> held_;
    int next_conn_ = 1;
    uint16_t next_tsih_ = 1;
    uint32_t next_ttt_ = 0x1000;
    uint64_t now_ = 0;

    // Shared with the test's thread.
    mutable std::mutex lock_;
    std::deque<uint16_t> login_failures_;
    std::deque<std::pair<uint16_t, std::string>> redirects_;
    std::deque<ResponseHold> holds_;
    std::deque<std::function<void()>> commands_;
    std::function<void()> wake_;
    bool invalidate_ = true;
    uint8_t tmf_response_ = 0;
    std::vector<Refusal> refusals_;
    std::vector<Received> received_;
    std::vector<WireMessage> wire_;
    std::vector<TokenProbe> token_probes_;
    int full_feature_logins_ = 0;
    int open_connections_ = 0;
    std::optional<HostileConfig> hostile_;
    uint64_t hostile_draws_ = 0;
    HostileReport hostile_report_;

    // Transport thread only: the misbehaviour of the SCSI command being served.
    std::optional<Hostility> acting_;
};

}  // namespace isertgt
