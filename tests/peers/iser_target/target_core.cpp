// The target's protocol side: login, negotiation, CHAP and the full feature phase.
#include "target_core.h"

#include <algorithm>
#include <cstring>

namespace isertgt {

namespace {

// Runs the target end of iSCSI sessions for iSER and plain TCP. Receive parses a message and, by
// the connection's phase, hands it to the login path, which ends by creating or joining a Session,
// or to the full feature dispatcher. Respond applies scripted holds and hostile acts to answers;
// delayed ones wait in held_ until Poll finds them due. Scripts and observations shared with test
// threads are guarded by lock_ or queued for Poll, while connections and sessions are used without
// the lock and so belong to the thread that calls Receive and Poll.
constexpr uint32_t kMaxLength24 = 16777215;

// Chooses the branch of NegotiateLoginKeys. The first three that hold numbers (kMin, kMax,
// kDeclare) are parsed and range-checked, kOr and kAnd are parsed as booleans, kList picks one
// offered value, and kText gets no answer from the switch.
enum class Result { kMin, kMax, kOr, kAnd, kDeclare, kList, kText, kIrrelevant };

// What the target knows of each operational key (RFC 7143 chapter 13, RFC 7145 6.3).
struct KeyRule {
    const char* name;
    Result result;
    // Inclusive bounds, applied to number keys alone. List and text rows leave both at 0, and
    // boolean rows are checked by their parser instead.
    uint32_t lo;
    uint32_t hi;
    // Such a key fails the login when it comes on a connection that joins an existing session.
    bool leading_only;
    // In a discovery session the key is answered Irrelevant without a look at its value.
    bool irrelevant_in_discovery;
};

// A key without a row is answered NotUnderstood. OnText uses the same table to tell login keys,
// which it rejects, from unknown ones, so a new row changes the answers in both phases.
const KeyRule kRules[] = {
    {"HeaderDigest", Result::kList, 0, 0, false, false},
    {"DataDigest", Result::kList, 0, 0, false, false},
    {"MaxConnections", Result::kMin, 1, 65535, true, false},
    {"InitialR2T", Result::kOr, 0, 1, true, true},
    {"ImmediateData", Result::kAnd, 0, 1, true, true},
    {"MaxRecvDataSegmentLength", Result::kDeclare, 512, kMaxLength24, false, false},
    {"MaxBurstLength", Result::kMin, 512, kMaxLength24, true, true},
    {"FirstBurstLength", Result::kMin, 512, kMaxLength24, true, true},
    {"DefaultTime2Wait", Result::kMax, 0, 3600, true, false},
    {"DefaultTime2Retain", Result::kMin, 0, 3600, true, false},
    {"MaxOutstandingR2T", Result::kMin, 1, 65535, true, true},
    {"DataPDUInOrder", Result::kOr, 0, 1, true, true},
    {"DataSequenceInOrder", Result::kOr, 0, 1, true, true},
    {"ErrorRecoveryLevel", Result::kMin, 0, 2, true, false},
    {"IFMarker", Result::kAnd, 0, 1, false, false},
    {"OFMarker", Result::kAnd, 0, 1, false, false},
    {"IFMarkInt", Result::kIrrelevant, 0, 0, false, false},
    {"OFMarkInt", Result::kIrrelevant, 0, 0, false, false},
    {"TaskReporting", Result::kList, 0, 0, true, false},
    {"iSCSIProtocolLevel", Result::kMin, 0, 31, true, false},
    {"RDMAExtensions", Result::kAnd, 0, 1, true, true},
    {"TargetRecvDataSegmentLength", Result::kDeclare, 512, kMaxLength24, false, true},
    {"InitiatorRecvDataSegmentLength", Result::kDeclare, 512, kMaxLength24, false, true},
    {"MaxOutstandingUnexpectedPDUs", Result::kDeclare, 0, 0xffffffff, true, true},
    {"InitiatorName", Result::kText, 0, 0, false, false},
    {"InitiatorAlias", Result::kText, 0, 0, false, false},
    {"TargetName", Result::kText, 0, 0, false, false},
    {"SessionType", Result::kText, 0, 0, true, false},
};

// Exact, case-sensitive match; null means the key is unknown.
const KeyRule* RuleOf(const std::string& key)
{
    for (const KeyRule& r : kRules)
        if (key == r.name) return &r;
    return nullptr;
}

// These keys, like AuthMethod, are passed over by NegotiateLoginKeys and left to Authenticate.
bool IsChapKey(const std::string& k)
{
    return k == "CHAP_A" || k == "CHAP_I" || k == "CHAP_C" || k == "CHAP_N" || k == "CHAP_R";
}
// An initiator that sends one of these during login has its login failed.
bool IsTargetOnlyKey(const std::string& k)
{
    return k == "TargetAlias" || k == "TargetAddress" || k == "TargetPortalGroupTag";
}

// Empty items are kept: "a,,b" gives three strings and an empty value gives one empty string, so
// the result has at least one element.
std::vector<std::string> SplitList(const std::string& v)
{
    std::vector<std::string> out;
    size_t i = 0;
    // The comparison includes the end so that a trailing comma yields a last empty item: for "a,"
    // the second turn starts at 2, the size of the string.
    while (i <= v.size()) {
        const size_t comma = v.find(',', i);
        const size_t end = comma == std::string::npos ? v.size() : comma;
        out.push_back(v.substr(i, end - i));
        if (comma == std::string::npos) break;
        i = comma + 1;
    }
    return out;
}

// Returns the first match as a pointer into the vector, so it holds as long as the vector is not
// changed.
const KeyValue* FindKey(const std::vector<KeyValue>& keys, const char* name)
{
    for (const KeyValue& kv : keys)
        if (kv.key == name) return &kv;
    return nullptr;
}

}  // namespace

// State shared by the connections of one session. The leading login creates it, later connections
// find it by TSIH, and Closed erases it when the last connection goes.
struct TargetCore::Session {
    uint16_t tsih = 0;
    std::array<uint8_t, 6> isid{};
    std::string initiator;
    bool discovery = false;
    uint32_t exp_cmdsn = 0;
    uint32_t window = 32;
    int connections = 0;
    uint32_t max_connections = 1;
    bool immediate_data = true;
    uint32_t first_burst = 65536;
    uint32_t max_burst = 262144;
    // The last CmdSN the initiator may use, inclusive: with ExpCmdSN 10 and a window of 32 it is
    // 41. Unsigned arithmetic lets it wrap with the sequence numbers.
    uint32_t max_cmdsn() const { return exp_cmdsn + window - 1; }
};

// One transport connection, from Opened to Closed. The login fields are filled first, and session
// is null until the login reaches full feature phase. io is a plain pointer used throughout that
// time, so its object has to outlive the record.
struct TargetCore::Conn {
    int id = 0;
    ConnectionIo* io = nullptr;
    bool send_invalidate = true;
    bool tcp = false;
    enum Phase { kLogin, kFullFeature, kEnded } phase = kLogin;
    bool disconnect_asked = false;
    // Asks the transport to disconnect at most once. The separate flag is needed because SendNow
    // and LoginFail set kEnded without asking for the disconnect, which may still follow through
    // here.
    void End()
    {
        phase = kEnded;
        if (!disconnect_asked) io->Disconnect();
        disconnect_asked = true;
    }
    // Login.
    bool started = false;
    // The stage the next Login Request has to name as its CSG: 0 for security, 1 for operational
    // negotiation.
    uint8_t stage = 0;
    std::array<uint8_t, 6> isid{};
    uint16_t tsih = 0;
    uint32_t login_itt = 0;
    uint16_t cid = 0;
    uint32_t login_cmdsn = 0;
    bool leading = true;
    bool discovery = false;
    std::string initiator;
    // Spans the whole login, so a key repeated in a later request is caught too.
    std::set<std::string> keys_seen;
    int requests = 0;  // Login Requests with their text complete
    std::vector<uint8_t> login_text;  // a continued sequence (C bit)
    // The target's own answer still to go in parts (C bit).
    std::vector<uint8_t> login_text_out;
    // The last Login Response was part of a continued exchange (the empty answer to a
    // request with C set, or a part of the target's answer): the next request must
    // acknowledge it, or it was sent before that answer arrived.
    bool login_ack_due = false;
    bool portal_group_sent = false;
    // Set once the target has put its own receive length in an answer, so that a later answer of
    // the login does not repeat it.
    bool declared = false;
    // Authentication.
    enum Auth { kNoMethod, kNone, kChapChosen, kChallenged, kAuthenticated } auth = kNoMethod;
    // 0 means that no offered algorithm has been accepted.
    int chap_algorithm = 0;
    uint8_t chap_identifier = 0;
    std::vector<uint8_t> chap_challenge;
    // Negotiated.
    bool rdma = false;
    bool immediate_data = true;
    uint32_t first_burst = 65536;
    uint32_t max_burst = 262144;
    uint32_t max_connections = 1;
    uint32_t initiator_recv = 8192;  // what one of our messages may carry to the initiator
    // Full feature.
    Session* session = nullptr;
    // The StatSN the next status will carry, which is one past the last one sent.
    uint32_t stat_sn = 0;
    // Tags of requests accepted but not yet answered. A new request under one of them is rejected.
    std::set<uint32_t> outstanding;
    // The tokens SCSI commands gave (by ITT), and those of the commands answered or
    // aborted since, the latest last.
    struct Token {
        uint32_t stag = 0;
        uint64_t offset = 0;
        bool target_writes = false;  // a READ's token: the target may only write with it
    };
    // Filled for iSER commands that move data by RDMA; RetireToken moves an entry on once its
    // command is answered or aborted.
    std::map<uint32_t, Token> tokens;
    std::deque<std::pair<uint32_t, Token>> retired_tokens;
    std::vector<uint8_t> text_out;  // SendTargets answer still to go
    size_t text_sent = 0;
    // With text_ttt this identifies the answer in progress; a follow-up Text Request has to match
    // both. The reserved tag means there is none.
    uint32_t text_itt = kReservedTag;
    uint32_t text_ttt = kReservedTag;
    // Tags of NOP-Ins sent and not yet answered; a NOP-Out that answers one takes it out.
    std::set<uint32_t> nop_ttts;
    // Writes over TCP waiting for their Data-Out, by the Target Transfer Tag of their R2T.
    struct WriteTask {
        uint32_t itt = 0;
        uint64_t lun_field = 0;
        uint64_t lun = 0;
        uint64_t lun_offset = 0;
        uint32_t edtl = 0;
        // What the CDB asks for, which can differ from edtl. FinishScsi derives the residual from
        // the two.
        uint32_t needed = 0;
        std::vector<uint8_t> data;
        // Offsets into data: the current R2T asks for the bytes from burst_start up to, but not
        // including, burst_end.
        uint32_t burst_start = 0;
        uint32_t burst_end = 0;
        // Bytes that came for the current burst alone; SendR2t resets it.
        uint32_t received = 0;
        // Number of the next R2T. After the last burst it equals the count sent and goes into the
        // response as ExpDataSN.
        uint32_t r2tsn = 0;
    };
    std::map<uint32_t, WriteTask> writes;
    // The hostile mode's: READs it sent an R2T for, and whether it sent a Login Response
    // in full feature phase.
    std::set<uint32_t> hostile_r2t_itts;
    bool hostile_login = false;
};

// Something that Poll does later: a finished message to send, or a disconnect, for which the
// message stays empty. The connection is kept by number because it may close before the time
// comes.
struct TargetCore::Held {
    int conn = 0;
    uint64_t due = 0;
    std::vector<uint8_t> message;
    uint32_t invalidate_stag = 0;
    uint32_t itt = kReservedTag;
    bool disconnect = false;
};

// Units get the default 512-byte blocks and are writable. The serial depends on the length of the
// name alone: a name of 20 characters gives G7RAM20.
TargetCore::TargetCore(TargetConfig config) : config_(std::move(config))
{
    for (const auto& l : config_.luns) luns_.Add(l.first, l.second);
    const std::string s = "G7RAM" + std::to_string(config_.name.size());
    serial_.assign(s.begin(), s.end());
}

// Defined here because the owning pointers to Conn and Session can be destroyed only where those
// types are complete.
TargetCore::~TargetCore() = default;

// Gives null once Closed has run. Queued commands therefore carry a connection number and look it
// up when they run, instead of keeping a pointer.
TargetCore::Conn* TargetCore::Find(int connection)
{
    auto it = conns_.find(connection);
    return it == conns_.end() ? nullptr : it->second.get();
}

TargetCore::Session* TargetCore::FindSession(uint16_t tsih)
{
    auto it = sessions_.find(tsih);
    return it == sessions_.end() ? nullptr : it->second.get();
}

int TargetCore::Opened(ConnectionIo* io, bool send_invalidate, bool tcp)
{
    auto c = std::make_unique<Conn>();
    c->id = next_conn_++;
    c->io = io;
    // Plain TCP has no RDMA tokens, so there is nothing to invalidate there whatever the caller
    // passes.
    c->send_invalidate = send_invalidate && !tcp;
    c->tcp = tcp;
    c->stat_sn = config_.first_stat_sn;
    // Read before the move below leaves c empty.
    const int id = c->id;
    conns_[id] = std::move(c);
    std::lock_guard<std::mutex> g(lock_);
    open_connections_++;
    return id;
}

// Call it when the transport is done with the connection; an unknown number does nothing. End
// alone leaves the record in place.
void TargetCore::Closed(int connection)
{
    Conn* c = Find(connection);
    if (c == nullptr) return;
    // Has to run before conns_.erase, which destroys c and with it the pointer to the session.
    if (c->session != nullptr && --c->session->connections == 0) sessions_.erase(c->session->tsih);
    // Answers and disconnects still waiting for this connection go with it.
    held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.conn == connection; }),
                held_.end());
    conns_.erase(connection);
    std::lock_guard<std::mutex> g(lock_);
    open_connections_--;
}

// --- Script and observations.

void TargetCore::FailNextLogin(uint16_t status)
{
    std::lock_guard<std::mutex> g(lock_);
    // LoginFirst takes one entry per login, in the order given, and ahead of any redirect.
    login_failures_.push_back(status);
}
void TargetCore::RedirectNextLogin(const std::string& address, uint16_t status)
{
    std::lock_guard<std::mutex> g(lock_);
    redirects_.push_back({status, address});
}
void TargetCore::HoldNextResponse(const ResponseHold& hold)
{
    std::lock_guard<std::mutex> g(lock_);
    // Applies to the first later answer whose request has the same opcode, then is used up.
    holds_.push_back(hold);
}
void TargetCore::SetSendWithInvalidate(bool on)
{
    std::lock_guard<std::mutex> g(lock_);
    invalidate_ = on;
}
void TargetCore::SetTaskManagementResponse(uint8_t response)
{
    std::lock_guard<std::mutex> g(lock_);
    tmf_response_ = response;
}
// Stored without the lock and called from Queue without it, so it has to be set before other
// threads start to queue.
void TargetCore::SetWake(std::function<void()> wake) { wake_ = std::move(wake); }
// Hands work from a test's thread to the target's: the function runs in the next Poll, so its
// effect is not there yet when this returns.
void TargetCore::Queue(std::function<void()> command)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_back(std::move(command));
    }
    // Called after the lock is released, so the callback may itself use methods that take it, such
    // as NextDue.
    if (wake_) wake_();
}
// Does nothing if, by the time Poll runs it, the connection has gone or is not in full feature
// phase.
void TargetCore::SendNopIn(int connection, std::vector<uint8_t> data)
{
    Queue([this, connection, data] {
        Conn* c = Find(connection);
        if (c == nullptr || c->phase != Conn::kFullFeature) return;
        Pdu r;
        r.bhs.set_opcode(kNopIn);
        r.bhs.b[1] = 0x80;
        r.bhs.set_u32(off::kItt, kReservedTag);
        const uint32_t ttt = next_ttt_++;
        r.bhs.set_u32(off::kTtt, ttt);
        // Remembered so that the NOP-Out that answers can be told from one that answers nothing.
        c->nop_ttts.insert(ttt);
        // Carries the current StatSN without using it up, so the next status has the same number.
        StampStatus(*c, r, false);
        r.data = data;
        SendNow(*c, BuildMessage(r), 0);
    });
}
void TargetCore::SendAsync(int connection, uint8_t event, uint16_t p1, uint16_t p2, uint16_t p3)
{
    Queue([this, connection, event, p1, p2, p3] {
        Conn* c = Find(connection);
        if (c == nullptr || c->phase != Conn::kFullFeature) return;
        Pdu r;
        r.bhs.set_opcode(kAsyncMessage);
        r.bhs.b[1] = 0x80;
        r.bhs.set_u32(off::kItt, kReservedTag);
        // Unlike a NOP-In, an asynchronous message uses up a StatSN.
        StampStatus(*c, r);
        r.bhs.b[36] = event;
        r.bhs.set_u16(38, p1);
        r.bhs.set_u16(40, p2);
        r.bhs.set_u16(42, p3);
        SendNow(*c, BuildMessage(r), 0);
    });
}
// Sends the bytes as they are in any phase but kEnded. No sequence number is stamped or advanced,
// so the caller is responsible for the whole content.
void TargetCore::SendRawMessage(int connection, std::vector<uint8_t> message)
{
    Queue([this, connection, message] {
        if (Conn* c = Find(connection)) SendNow(*c, message, 0);
    });
}
void TargetCore::Disconnect(int connection)
{
    Queue([this, connection] {
        if (Conn* c = Find(connection)) c->End();
    });
}

// For refusals made up by the caller; Refuse builds one from a connection.
void TargetCore::Note(const Refusal& refusal)
{
    std::lock_guard<std::mutex> g(lock_);
    refusals_.push_back(refusal);
}

// Returns a copy made under the lock, so the caller can go through it while the target adds more.
// The other lists below are handed out in the same way.
std::vector<Refusal> TargetCore::Refusals() const
{
    std::lock_guard<std::mutex> g(lock_);
    return refusals_;
}
std::vector<Received> TargetCore::ReceivedPdus() const
{
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}
std::vector<WireMessage> TargetCore::Wire() const
{
    std::lock_guard<std::mutex> g(lock_);
    return wire_;
}
int TargetCore::FullFeatureLogins() const
{
    std::lock_guard<std::mutex> g(lock_);
    return full_feature_logins_;
}
int TargetCore::OpenConnections() const
{
    std::lock_guard<std::mutex> g(lock_);
    return open_connections_;
}

// Records the refusal and nothing else: the answer, if there is one, is the caller's work. It
// takes lock_, so it must not be called with the lock held.
void TargetCore::Refuse(Conn& c, const std::string& kind, const std::string& detail, uint16_t status, uint8_t reason)
{
    std::lock_guard<std::mutex> g(lock_);
    refusals_.push_back(Refusal{c.id, kind, detail, status, reason});
}

// --- Sending.

void TargetCore::SendNow(Conn& c, const std::vector<uint8_t>& message, uint32_t invalidate_stag)
{
    // Once a connection has ended, messages for it are dropped and do not reach the wire log.
    if (c.phase == Conn::kEnded) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Logged before the send, so the log also holds a message that the transport then failed
        // to take.
        wire_.push_back(WireMessage{c.id, true, message});
    }
    // A failed send ends the connection for the protocol without asking for a disconnect; the
    // record waits for Closed.
    if (!c.io->Send(message, invalidate_stag)) c.phase = Conn::kEnded;
}

// Fills in the three sequence fields and has to run before BuildMessage. Pass advance as false for
// a PDU that shows StatSN without using it up, such as an R2T or a NOP-In.
void TargetCore::StampStatus(Conn& c, Pdu& r, bool advance)
{
    r.bhs.set_u32(off::kStatSn, c.stat_sn);
    if (advance) c.stat_sn++;
    // During login there is no session yet, so the login's own CmdSN and the configured window
    // stand in.
    const uint32_t exp = c.session != nullptr ? c.session->exp_cmdsn : c.login_cmdsn;
    const uint32_t window = c.session != nullptr ? c.session->window : config_.cmdsn_window;
    r.bhs.set_u32(off::kExpCmdSn, exp);
    // With ExpCmdSN 5 and a window of 32, MaxCmdSN is 36.
    r.bhs.set_u32(off::kMaxCmdSn, exp + window - 1);
}

// Final answers to full feature requests go through here, so that scripted holds and hostile acts
// can change them. The request stays outstanding until its answer is really sent: a delayed one
// keeps its ITT and token until Poll delivers it. Rejects and partial text answers bypass this and
// cannot be held.
void TargetCore::Respond(Conn& c, uint8_t request_opcode, uint32_t itt, Pdu response, uint32_t invalidate_stag,
                         uint64_t now)
{
    std::optional<ResponseHold> hold;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = holds_.begin(); it != holds_.end(); ++it)
            if (it->request_opcode == request_opcode) {
                hold = *it;
                // Used up by this answer, even if a later step delays or changes it further.
                holds_.erase(it);
                break;
            }
    }
    // Both this case and the drop below return before StampStatus, so an answer that does not go
    // leaves no gap in StatSN.
    if (hold && hold->disconnect) {
        c.outstanding.erase(itt);
        c.End();
        return;
    }
    if (hold && hold->drop) {
        c.outstanding.erase(itt);
        return;
    }
    // acting_ is set while OnScsiCommand runs, so the opcode check limits the acts to SCSI
    // answers.
    const std::optional<Hostility> acting = request_opcode == kScsiCommand ? acting_ : std::nullopt;
    // Stamped now even if the message is then delayed: answers made meanwhile overtake it with
    // higher StatSNs.
    StampStatus(c, response);
    // With ExpCmdSN 10 this gives 8, one less than the 9 that stands for a closed window.
    if (acting == Hostility::kWindowBackwards)
        response.bhs.set_u32(off::kMaxCmdSn, response.bhs.u32(off::kExpCmdSn) - 2);
    if (acting == Hostility::kUnknownItt) {
        // A tag of no command of the connection's: the command's own answer never comes.
        uint32_t other = itt ^ 0x00800000;
        while (other == kReservedTag || c.outstanding.count(other) != 0) other += 0x01000000;
        // Only the header tag changes; the bookkeeping below goes on under the real ITT.
        response.bhs.set_u32(off::kItt, other);
    }
    // This extra PDU leaves ahead of the command's own response, which is already stamped.
    if (acting == Hostility::kLoginResponse) SendHostileLoginResponse(c);
    const std::vector<uint8_t> message = BuildMessage(response);
    if (acting == Hostility::kLateResponse) {
        std::lock_guard<std::mutex> g(lock_);
        const uint64_t late = hostile_ ? hostile_->late : 0;
        // Keeps whichever delay is longer, the scripted one or the hostile one. With a late value
        // of 0 and no hold the answer goes out at once.
        if (!hold || hold->delay < late) hold = ResponseHold{request_opcode, late, false, false};
    }
    if (hold && hold->delay != 0) {
        // The request stays outstanding and its token in use, and Poll clears both when it sends
        // the message.
        held_.push_back(Held{c.id, now + hold->delay, message, invalidate_stag, itt, false});
        return;
    }
    // The real command is still unanswered here, so its ITT and token stay as they are and no
    // token is invalidated.
    if (acting == Hostility::kUnknownItt) {
        SendNow(c, message, 0);
        return;
    }
    c.outstanding.erase(itt);
    RetireToken(c, itt);
    SendNow(c, message, invalidate_stag);
    // The same bytes again, StatSN included, but without invalidation, since the first copy has
    // already dealt with the token.
    if (acting == Hostility::kDuplicateResponse) SendNow(c, message, 0);
}

// Moves a command's token to the list that ProbeRetiredToken draws on. Commands without one, such
// as those over TCP, are passed over.
void TargetCore::RetireToken(Conn& c, uint32_t itt)
{
    auto it = c.tokens.find(itt);
    if (it == c.tokens.end()) return;
    c.retired_tokens.push_back({itt, it->second});
    // Keeps the latest 64 and drops the oldest.
    if (c.retired_tokens.size() > 64) c.retired_tokens.pop_front();
    c.tokens.erase(it);
}

// Tries a one-byte RDMA access with the token retired last, to see whether the initiator still
// honours it. A probe is recorded even if the connection or a token is not there, with the tag
// fields left at their defaults, so a waiting test still gets its entry.
void TargetCore::ProbeRetiredToken(int connection)
{
    Queue([this, connection] {
        TokenProbe probe;
        probe.connection = connection;
        Conn* c = Find(connection);
        if (c != nullptr && !c->retired_tokens.empty() && c->phase != Conn::kEnded) {
            const auto [itt, token] = c->retired_tokens.back();
            probe.itt = itt;
            probe.stag = token.stag;
            // The access the token was given for: anything else is refused whether or not
            // the token was taken back.
            uint8_t byte = 0xA5;
            probe.refused = token.target_writes ? !c->io->RdmaWrite(token.stag, token.offset, &byte, 1)
                                                : !c->io->RdmaRead(token.stag, token.offset, &byte, 1);
            // A refused access is the expected outcome, and the connection ends with it.
            if (probe.refused) c->End();
        }
        // Taken only for the list: End and the RDMA calls above run without the lock.
        std::lock_guard<std::mutex> g(lock_);
        token_probes_.push_back(probe);
    });
}

std::vector<TokenProbe> TargetCore::TokenProbes() const
{
    std::lock_guard<std::mutex> g(lock_);
    return token_probes_;
}

// Shares held_ with the delayed answers, so Poll handles both by time. The entry keeps the
// reserved tag as its ITT, so aborting a task with a tag of its own does not remove it.
void TargetCore::ScheduleDisconnect(Conn& c, uint64_t due)
{
    Held h;
    h.conn = c.id;
    h.due = due;
    h.disconnect = true;
    held_.push_back(h);
}

// Runs queued commands first and then whatever is due. A command's message therefore goes ahead of
// held answers that fall due in the same call.
void TargetCore::Poll(uint64_t now)
{
    now_ = now;
    std::deque<std::function<void()>> commands;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Swapped out so that the commands run without the lock, which SendNow and others take
        // themselves. Anything queued while they run waits for the next Poll.
        commands.swap(commands_);
    }
    for (auto& f : commands) f();
    for (;;) {
        // Searched afresh in each turn because held_ changes between turns. Among equal times the
        // first added wins, so answers held for the same moment keep their order.
        auto it = std::min_element(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.due < b.due; });
        if (it == held_.end() || it->due > now) break;
        Held h = std::move(*it);
        // Taken out before it is acted on, so the work below does not depend on a place in the
        // vector.
        held_.erase(it);
        Conn* c = Find(h.conn);
        if (c == nullptr) continue;
        if (h.disconnect) {
            c->End();
            continue;
        }
        // The same closing steps that Respond takes for an answer it sends at once.
        c->outstanding.erase(h.itt);
        RetireToken(*c, h.itt);
        SendNow(*c, h.message, h.invalidate_stag);
    }
}

// Tells the caller's loop when to call Poll next; no value means that nothing waits. held_ is read
// without the lock, so this belongs on the target's thread.
std::optional<uint64_t> TargetCore::NextDue() const
{
    std::optional<uint64_t> due;
    for (const Held& h : held_)
        if (!due || h.due < *due) due = h.due;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Zero makes Poll due immediately, ahead of any held time.
        if (!commands_.empty()) due = 0;
    }
    return due;
}

// --- Receiving.

void TargetCore::Receive(int connection, const uint8_t* p, size_t n, uint64_t now)
{
    // Kept for LoginFail, which gets no time of its own but has to schedule a disconnect.
    now_ = now;
    Conn* c = Find(connection);
    if (c == nullptr || c->phase == Conn::kEnded) return;
    Pdu pdu;
    const FrameError e = ParseMessage(p, n, &pdu);
    {
        std::lock_guard<std::mutex> g(lock_);
        // The raw bytes are logged whether or not they parse; received_ takes only those that did.
        wire_.push_back(WireMessage{connection, false, std::vector<uint8_t>(p, p + n)});
        if (e == FrameError::kNone) received_.push_back(Received{connection, n, pdu});
    }
    if (e != FrameError::kNone) {
        // A message that cannot be framed leaves nothing to answer: the connection ends
        // as an iSER layer ends it on a malformed message.
        Refuse(*c, "length", std::string(FrameErrorName(e)) + " (" + std::to_string(n) + " bytes)");
        c->End();
        return;
    }
    // Noted but not refused: the message is processed as usual.
    if (pdu.iser.reserved_nonzero) Refuse(*c, "iser-flags", "reserved bits of the iSER header set");
    if (c->phase == Conn::kLogin) {
        if (pdu.bhs.opcode() != kLoginRequest) {
            // Before full feature phase only Login Requests may come (RFC 7143 6.1).
            LoginFail(*c, kInitiatorError, "opcode",
                      std::string(OpcodeName(pdu.bhs.opcode())) + " before the login completed");
            return;
        }
        if (pdu.iser.write_valid() || pdu.iser.read_valid()) {
            LoginFail(*c, kInitiatorError, "iser-flags", "W or R flag on a Login Request");
            return;
        }
        OnLogin(*c, pdu);
        return;
    }
    OnFullFeature(*c, pdu, now);
}

// --- Login.

bool TargetCore::FitsOneLoginResponse(const std::vector<KeyValue>& keys) const
{
    // Measured on the encoded text, as that is what the response carries.
    return FormatKeys(keys).size() <= config_.login_response_segment;
}

// Sends the next slice of login_text_out and removes it. With 20000 bytes and a segment of 8192
// the parts are 8192, 8192 and 3616 bytes, and the first two carry the C bit.
void TargetCore::LoginRespondPart(Conn& c, uint8_t csg)
{
    // At least one byte goes per part, so that a configured segment of 0 still gets to the end.
    const size_t n = std::min(c.login_text_out.size(), std::max<size_t>(config_.login_response_segment, 1));
    const bool more = n < c.login_text_out.size();
    Pdu r;
    r.bhs.set_opcode(kLoginResponse);
    // The T bit is left out even on the last part, so the stage stays and the initiator has to ask
    // for the transition again.
    r.bhs.b[1] = uint8_t((more ? kLoginContinue : 0) | csg << 2);
    std::memcpy(&r.bhs.b[off::kIsid], c.isid.data(), 6);
    r.bhs.set_u16(off::kTsih, c.session != nullptr ? c.session->tsih : c.tsih);
    r.bhs.set_u32(off::kItt, c.login_itt);
    StampStatus(c, r);
    r.data.assign(c.login_text_out.begin(), c.login_text_out.begin() + long(n));
    c.login_text_out.erase(c.login_text_out.begin(), c.login_text_out.begin() + long(n));
    // The next request has to acknowledge this part; OnLogin checks its ExpStatSN.
    c.login_ack_due = true;
    SendNow(c, BuildMessage(r), 0);
}

// Sends the answer whole if it fits. Otherwise it sends the first part, drops the requested
// transition and leaves the rest to later requests. The caller has to have moved c.stage already
// if transit is set.
void TargetCore::LoginRespond(Conn& c, bool transit, uint8_t csg, uint8_t nsg, std::vector<KeyValue> keys)
{
    if (!FitsOneLoginResponse(keys)) {
        // An answer in parts asks for more requests, so it cannot end the stage.
        c.login_text_out = FormatKeys(keys);
        LoginRespondPart(c, csg);
        return;
    }
    Pdu r;
    r.bhs.set_opcode(kLoginResponse);
    r.bhs.b[1] = uint8_t((transit ? kLoginTransit : 0) | csg << 2 | (transit ? nsg : 0));
    r.bhs.b[2] = 0;  // Version-max
    r.bhs.b[3] = 0;  // Version-active
    std::memcpy(&r.bhs.b[off::kIsid], c.isid.data(), 6);
    // In the last response of a leading login the session exists already, so this is where the
    // initiator learns its TSIH.
    r.bhs.set_u16(off::kTsih, c.session != nullptr ? c.session->tsih : c.tsih);
    r.bhs.set_u32(off::kItt, c.login_itt);
    StampStatus(c, r);
    r.data = FormatKeys(keys);
    SendNow(c, BuildMessage(r), 0);
}

// Ends the login with a status. An empty kind marks a failure that the test scripted, which is not
// recorded as a refusal of something the initiator did. Callers have to stop processing the
// request afterwards.
void TargetCore::LoginFail(Conn& c, uint16_t status, const std::string& kind, const std::string& detail,
                           std::vector<KeyValue> keys)
{
    if (!kind.empty()) Refuse(c, kind, detail, status);
    Pdu r;
    r.bhs.set_opcode(kLoginResponse);
    r.bhs.b[1] = uint8_t(c.stage << 2);
    std::memcpy(&r.bhs.b[off::kIsid], c.isid.data(), 6);
    r.bhs.set_u16(off::kTsih, c.tsih);
    r.bhs.set_u32(off::kItt, c.login_itt);
    StampStatus(c, r, false);
    // The status packs class and detail: 0x0201 gives class 2 and detail 1.
    r.bhs.b[off::kStatusClass] = uint8_t(status >> 8);
    r.bhs.b[off::kStatusDetail] = uint8_t(status);
    r.data = FormatKeys(keys);
    // Has to go before the phase changes, because SendNow drops messages for an ended connection.
    SendNow(c, BuildMessage(r), 0);
    // The initiator ends the connection on a failed login; the target does after a
    // grace (RFC 7143 6.2: the connection is closed after a failing Login Response).
    c.phase = Conn::kEnded;
    // Goes through End, which still asks for the disconnect because setting the phase did not.
    // Closed removes the entry if the initiator closes first.
    ScheduleDisconnect(c, now_ + 1'000'000);  // 100 ms
}

// Takes the login's identity from its first request and decides whether it starts a session or
// joins one. Returns false once it has answered with a failure. The fields are stored before the
// checks because LoginFail copies them into its answer.
bool TargetCore::LoginFirst(Conn& c, const Pdu& p)
{
    const Bhs& h = p.bhs;
    std::memcpy(c.isid.data(), &h.b[off::kIsid], 6);
    c.tsih = h.u16(off::kTsih);
    c.login_itt = h.itt();
    c.cid = h.u16(off::kCid);
    c.login_cmdsn = h.u32(off::kCmdSn);
    c.stage = LoginCsg(h);
    c.started = true;
    // The target speaks version 0 alone, so an initiator whose minimum is higher cannot be served.
    if (h.b[3] > 0) {
        LoginFail(c, kUnsupportedVersion, "version", "Version-min " + std::to_string(h.b[3]));
        return false;
    }
    if (h.b[2] < h.b[3]) {
        LoginFail(c, kInitiatorError, "version", "Version-max below Version-min");
        return false;
    }
    // The top two bits of the first ISID byte are its type.
    if ((c.isid[0] >> 6) == 3) {
        LoginFail(c, kInitiatorError, "isid", "ISID type 3 is reserved");
        return false;
    }
    // TSIH 0 asks for a new session; another value names one to join, which has to have the same
    // ISID.
    if (c.tsih != 0) {
        Session* s = FindSession(c.tsih);
        if (s == nullptr || s->isid != c.isid) {
            LoginFail(c, kSessionDoesNotExist, "tsih",
                      s == nullptr ? "no session has TSIH " + std::to_string(c.tsih) : "ISID differs from the session's");
            return false;
        }
        // A discovery session stays with its one connection, and a normal one takes as many as its
        // leading login negotiated.
        if (s->discovery || s->connections >= int(s->max_connections)) {
            LoginFail(c, kTooManyConnections, "tsih", "the session takes no further connection");
            return false;
        }
        c.leading = false;
        c.discovery = s->discovery;
    }
    std::optional<uint16_t> failure;
    std::optional<std::pair<uint16_t, std::string>> redirect;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Reached only by logins that passed the checks above. With a failure and a redirect both
        // queued, this login takes the failure and the next one the redirect.
        if (!login_failures_.empty()) {
            failure = login_failures_.front();
            login_failures_.pop_front();
        } else if (!redirects_.empty()) {
            redirect = redirects_.front();
            redirects_.pop_front();
        }
    }
    if (failure) {
        LoginFail(c, *failure, "", "");
        return false;
    }
    if (redirect) {
        LoginFail(c, redirect->first, "", "", {{"TargetAddress", redirect->second}});
        return false;
    }
    return true;
}

// Handles one Login Request: identity, order and stage first, then collecting the text, then
// negotiation and authentication, and last the move to another stage. Each helper that returns
// false has already sent the failure.
void TargetCore::OnLogin(Conn& c, const Pdu& p)
{
    const Bhs& h = p.bhs;
    if (!c.started) {
        if (!LoginFirst(c, p)) return;
    } else {
        // These fields identify the login and have to stay as the first request gave them.
        if (std::memcmp(c.isid.data(), &h.b[off::kIsid], 6) != 0 || c.tsih != h.u16(off::kTsih) ||
            c.login_itt != h.itt() || c.cid != h.u16(off::kCid) || c.login_cmdsn != h.u32(off::kCmdSn)) {
            LoginFail(c, kInitiatorError, "login-changed", "ISID, TSIH, ITT, CID or CmdSN changed within the login");
            return;
        }
        // Within a continued exchange each request waits for the answer to the one before
        // (RFC 7143 6.2): one that does not acknowledge it was sent while it was owed.
        if (c.login_ack_due && h.u32(off::kExpStatSn) != c.stat_sn) {
            LoginFail(c, kInitiatorError, "login-order",
                      "Login Request with ExpStatSN " + std::to_string(h.u32(off::kExpStatSn)) +
                          " sent before the answer with StatSN " + std::to_string(c.stat_sn - 1));
            return;
        }
    }
    c.login_ack_due = false;
    const bool transit = (h.b[1] & kLoginTransit) != 0;
    const bool cont = (h.b[1] & kLoginContinue) != 0;
    const uint8_t csg = LoginCsg(h), nsg = LoginNsg(h);
    if (transit && cont) {
        LoginFail(c, kInitiatorError, "stage", "T and C both set");
        return;
    }
    // The request has to be in the current stage, and a transition has to go upwards and skip 2.
    // From 0 it may go to 1 or 3, from 1 to 3.
    if (csg != c.stage || csg == 2 || csg == 3 || (transit && (nsg == 2 || nsg <= csg))) {
        LoginFail(c, kInitiatorError, "stage",
                  "CSG " + std::to_string(csg) + " NSG " + std::to_string(nsg) + " in stage " + std::to_string(c.stage));
        return;
    }
    if (!c.login_text_out.empty()) {
        // The initiator asks for the rest of our answer with empty requests.
        if (cont || !p.data.empty()) {
            LoginFail(c, kInitiatorError, "login-order", "text sent while the target's answer was still continued");
            return;
        }
        // Sends the next part and leaves the negotiation alone, since an empty request brings no
        // keys.
        LoginRespondPart(c, csg);
        return;
    }
    // Collected until a request comes without the C bit, so a key may be split between two
    // requests.
    c.login_text.insert(c.login_text.end(), p.data.begin(), p.data.end());
    if (cont) {
        // An empty answer asks for the next piece; the keys are answered once the text is
        // complete.
        LoginRespond(c, false, csg, 0, {});
        c.login_ack_due = true;
        return;
    }
    std::vector<KeyValue> keys;
    std::string why;
    const bool parsed = ParseKeys(c.login_text.data(), c.login_text.size(), &keys, &why);
    c.login_text.clear();
    if (!parsed) {
        LoginFail(c, kInitiatorError, "key-format", why);
        return;
    }
    for (const KeyValue& kv : keys) {
        // insert reports whether the key is new, which makes one call both the check and the
        // record.
        if (!c.keys_seen.insert(kv.key).second) {
            LoginFail(c, kInitiatorError, "key-duplicate", kv.key + " sent twice in the login");
            return;
        }
    }
    // Counted before the negotiation, which takes 1 to mean the first complete text and then
    // insists on the keys that have to be in it.
    c.requests++;
    std::vector<KeyValue> reply;
    // Runs before authentication, so the names and the session type are settled first. Both add to
    // the same reply.
    if (!NegotiateLoginKeys(c, keys, csg, &reply)) return;
    if (csg == 0 && !Authenticate(c, keys, &reply)) return;
    if (csg == 0 && transit) {
        // Leaving the security stage needs a finished method.
        const bool done = c.auth == Conn::kAuthenticated || (c.auth == Conn::kNone) ||
                          (c.auth == Conn::kNoMethod && !config_.chap);
        if (!done) {
            LoginFail(c, kAuthenticationFailure, "auth-method", "left the security stage before authenticating");
            return;
        }
    }
    // Catches a login that opens directly in stage 1 and so does not pass the check for leaving
    // the security stage.
    if (csg == 1 && config_.chap && c.auth != Conn::kAuthenticated && c.leading) {
        LoginFail(c, kAuthenticationFailure, "auth-method", "operational stage without CHAP");
        return;
    }
    // Everything but a move to full feature phase ends here: a request without T, a move from 0 to
    // 1, and an answer too long for one response.
    if (!transit || nsg != 3 || !FitsOneLoginResponse(reply)) {
        // An answer in parts keeps the stage: the initiator asks again once it has it all.
        const bool moves = transit && FitsOneLoginResponse(reply);
        if (moves) c.stage = nsg;
        LoginRespond(c, moves, csg, nsg, reply);
        return;
    }
    // Into full feature phase.
    if (c.initiator.empty()) {
        LoginFail(c, kMissingParameter, "missing-key", "no InitiatorName");
        return;
    }
    // Added to the answer that would end the login, under the name that fits the transport: with
    // RDMA in use the target declares TargetRecvDataSegmentLength instead.
    if (!c.declared) {
        if (c.rdma) {
            reply.push_back({"TargetRecvDataSegmentLength", std::to_string(config_.target_recv_data_segment_length)});
        } else {
            reply.push_back({"MaxRecvDataSegmentLength", std::to_string(config_.max_recv_data_segment_length)});
        }
        c.declared = true;
    }
    if (c.leading && !c.discovery && !c.portal_group_sent) {
        reply.push_back({"TargetPortalGroupTag", std::to_string(config_.portal_group)});
        c.portal_group_sent = true;
    }
    // Checked again because the keys just added may have pushed the reply over the limit. It then
    // goes in parts, and as the flags are set the repeated request does not add the keys twice.
    if (!FitsOneLoginResponse(reply)) {
        LoginRespond(c, false, csg, nsg, reply);
        return;
    }
    // The session is created only now, so a login that fails earlier leaves none behind.
    if (c.leading) {
        auto s = std::make_unique<Session>();
        s->tsih = next_tsih_++;
        // 0 is skipped when the counter wraps, because a TSIH of 0 in a request asks for a new
        // session.
        if (next_tsih_ == 0) next_tsih_ = 1;
        s->isid = c.isid;
        s->initiator = c.initiator;
        s->discovery = c.discovery;
        // Login Requests do not advance CmdSN here, so the first command is expected under the
        // number the login used.
        s->exp_cmdsn = c.login_cmdsn;
        s->window = config_.cmdsn_window;
        s->max_connections = c.max_connections;
        s->immediate_data = c.immediate_data;
        s->first_burst = c.first_burst;
        s->max_burst = c.max_burst;
        // Taken before the move; the object itself stays where it is, so the pointer holds until
        // sessions_ drops it.
        c.session = s.get();
        sessions_[s->tsih] = std::move(s);
    } else {
        c.session = FindSession(c.tsih);
    }
    // The session and the phase are in place before the response is built, because its TSIH and
    // command window come from the session.
    c.session->connections++;
    c.phase = Conn::kFullFeature;
    LoginRespond(c, true, csg, 3, reply);
    std::lock_guard<std::mutex> g(lock_);
    full_feature_logins_++;
}

// Checks the keys of one complete login text and adds the target's answers to reply. Results go
// into the connection and reach the session when it is created. Returns false after a failure has
// been sent, and the reply is then not used.
bool TargetCore::NegotiateLoginKeys(Conn& c, const std::vector<KeyValue>& keys, uint8_t csg,
                                    std::vector<KeyValue>* reply)
{
    // SessionType first: it decides which keys are irrelevant.
    if (const KeyValue* st = FindKey(keys, "SessionType")) {
        if (st->value != "Discovery" && st->value != "Normal") {
            LoginFail(c, kSessionTypeNotSupported, "key-range", "SessionType=" + st->value);
            return false;
        }
        if (!c.leading) {
            LoginFail(c, kInitiatorError, "key-stage", "SessionType on a connection of an existing session");
            return false;
        }
        // Set before the loop, so that a key placed ahead of SessionType in the text is judged by
        // the right session type.
        c.discovery = st->value == "Discovery";
    }
    if (const KeyValue* in = FindKey(keys, "InitiatorName")) {
        if (in->value.empty()) {
            LoginFail(c, kInitiatorError, "key-range", "empty InitiatorName");
            return false;
        }
        c.initiator = in->value;
    } else if (c.initiator.empty() && c.requests == 1) {
        // The first request of a login must name the initiator (RFC 7143 13.5).
        LoginFail(c, kMissingParameter, "missing-key", "no InitiatorName in the first Login Request");
        return false;
    }
    // A connection that joins a session need not name the target, but if it does the name has to
    // be right.
    if (const KeyValue* tn = FindKey(keys, "TargetName")) {
        if (c.discovery) {
            // A discovery session names no target; an initiator may still send it.
        } else if (tn->value != config_.name) {
            LoginFail(c, kNotFound, "not-found", "TargetName=" + tn->value);
            return false;
        }
    } else if (!c.discovery && c.leading && c.requests == 1) {
        LoginFail(c, kMissingParameter, "missing-key", "no TargetName in a normal session's first Login Request");
        return false;
    }
    for (const KeyValue& kv : keys) {
        if (kv.key == "AuthMethod" || IsChapKey(kv.key)) {
            // Security keys belong to stage 0; in that stage they are left for Authenticate.
            if (csg != 0) {
                LoginFail(c, kInitiatorError, "key-stage", kv.key + " outside the security stage");
                return false;
            }
            continue;
        }
        if (kv.key == "SendTargets") {
            LoginFail(c, kInitiatorError, "key-stage", "SendTargets during login");
            return false;
        }
        if (IsTargetOnlyKey(kv.key)) {
            LoginFail(c, kInitiatorError, "key-stage", kv.key + " is the target's to send");
            return false;
        }
        const KeyRule* rule = RuleOf(kv.key);
        // An unknown key does not fail the login; the answer tells the initiator that it has no
        // effect.
        if (rule == nullptr) {
            reply->push_back({kv.key, "NotUnderstood"});
            continue;
        }
        if (rule->leading_only && !c.leading) {
            LoginFail(c, kInitiatorError, "key-stage", kv.key + " on a connection that does not lead its session");
            return false;
        }
        // InitiatorName, TargetName and SessionType were handled above, and text keys take no
        // negotiated answer.
        if (rule->result == Result::kText) continue;
        if (c.discovery && rule->irrelevant_in_discovery) {
            reply->push_back({kv.key, "Irrelevant"});
            continue;
        }
        switch (rule->result) {
        case Result::kMin:
        case Result::kMax:
        case Result::kDeclare: {
            const auto v = ParseNumber(kv.value);
            if (!v) {
                LoginFail(c, kInitiatorError, "key-format", kv.key + "=" + kv.value);
                return false;
            }
            // MaxOutstandingUnexpectedPDUs has a hole in its range: 0 is accepted, 1 is not, and 2
            // and up are.
            if (*v < rule->lo || *v > rule->hi || (kv.key == "MaxOutstandingUnexpectedPDUs" && *v == 1)) {
                LoginFail(c, kInitiatorError, "key-range", kv.key + "=" + kv.value);
                return false;
            }
            // Loses nothing, since the range check has limited the value to 32 bits.
            const uint32_t x = uint32_t(*v);
            if (kv.key == "MaxConnections") {
                // The smaller value wins: an offer of 8 against a configured 4 gives 4. LoginFirst
                // later holds joining connections to it.
                c.max_connections = std::min(x, config_.max_connections);
                reply->push_back({kv.key, std::to_string(c.max_connections)});
            } else if (kv.key == "MaxBurstLength") {
                // An offer of 1048576 is brought down to 262144 and a smaller one is taken as it
                // is. SendR2t's bursts keep to the result.
                c.max_burst = std::min<uint32_t>(x, 262144);
                reply->push_back({kv.key, std::to_string(c.max_burst)});
            } else if (kv.key == "FirstBurstLength") {
                // Limits the immediate data that OnScsiCommand accepts, as no unsolicited Data-Out
                // is taken.
                c.first_burst = std::min<uint32_t>(x, 65536);
                reply->push_back({kv.key, std::to_string(c.first_burst)});
            } else if (kv.key == "DefaultTime2Wait") {
                // The larger value wins, with 2 as the target's own: an offer of 0 gives 2.
                reply->push_back({kv.key, std::to_string(std::max<uint32_t>(x, 2))});
            } else if (kv.key == "DefaultTime2Retain") {
                reply->push_back({kv.key, "0"});
            } else if (kv.key == "MaxOutstandingR2T") {
                reply->push_back({kv.key, "1"});
            } else if (kv.key == "ErrorRecoveryLevel") {
                // Whatever was offered, the result is 0, which is why a SNACK is rejected later.
                reply->push_back({kv.key, "0"});
            } else if (kv.key == "iSCSIProtocolLevel") {
                reply->push_back({kv.key, std::to_string(std::min<uint32_t>(x, 1))});
            } else if (kv.key == "MaxRecvDataSegmentLength") {
                // A declaration gets no answer; the value is just remembered. If RDMAExtensions
                // comes later in the same text, the value stays until
                // InitiatorRecvDataSegmentLength replaces it after the loop.
                if (!c.rdma) c.initiator_recv = x;
            }
            break;
        }
        case Result::kOr:
        case Result::kAnd: {
            const auto v = ParseBoolean(kv.value);
            if (!v) {
                LoginFail(c, kInitiatorError, "key-format", kv.key + "=" + kv.value);
                return false;
            }
            bool result = *v;
            if (kv.key == "InitialR2T") result = true;  // the target never takes unsolicited Data-Out
            if (kv.key == "IFMarker" || kv.key == "OFMarker") result = false;
            if (kv.key == "DataPDUInOrder" || kv.key == "DataSequenceInOrder") result = true;
            // The target has no objection of its own, so the initiator's offer stands.
            // OnScsiCommand rejects immediate data if the result is No.
            if (kv.key == "ImmediateData") c.immediate_data = result;
            if (kv.key == "RDMAExtensions") {
                if (c.tcp) result = false;  // no RDMA under plain TCP
                // Decides how receive lengths are named from here on, both in the initiator's keys
                // and in the target's declaration.
                c.rdma = result;
            }
            reply->push_back({kv.key, result ? "Yes" : "No"});
            break;
        }
        case Result::kList: {
            // The target supports one value per list key and looks for it anywhere in the offer:
            // "CRC32C,None" gives None, while "CRC32C" alone gives Reject.
            const char* mine = kv.key == "TaskReporting" ? "RFC3720" : "None";
            bool found = false;
            for (const std::string& e : SplitList(kv.value)) found = found || e == mine;
            reply->push_back({kv.key, found ? mine : "Reject"});
            break;
        }
        case Result::kIrrelevant:
            reply->push_back({kv.key, "Irrelevant"});
            break;
        case Result::kText:
            break;
        }
    }
    // Done after the loop so that the order of the two keys in the text makes no difference.
    if (c.rdma) {
        // With RDMA the initiator's receive size is InitiatorRecvDataSegmentLength.
        if (const KeyValue* ir = FindKey(keys, "InitiatorRecvDataSegmentLength")) {
            if (auto v = ParseNumber(ir->value)) c.initiator_recv = uint32_t(*v);
        }
    }
    return true;
}

// Takes one CHAP step per request: AuthMethod leads to kChapChosen, CHAP_A to kChallenged, and a
// correct CHAP_N and CHAP_R to kAuthenticated. Returns false after sending a failure. A request
// without keys for this method passes, and OnLogin stops it if it tries to leave the stage too
// early.
bool TargetCore::Authenticate(Conn& c, const std::vector<KeyValue>& keys, std::vector<KeyValue>* reply)
{
    if (const KeyValue* am = FindKey(keys, "AuthMethod")) {
        bool chap = false, none = false;
        for (const std::string& e : SplitList(am->value)) {
            chap = chap || e == "CHAP";
            none = none || e == "None";
        }
        // The configuration decides, not the order of the offer: with CHAP configured "None,CHAP"
        // gives CHAP and "None" alone fails; without it "None" has to be offered.
        if (config_.chap && chap) {
            c.auth = Conn::kChapChosen;
            reply->push_back({"AuthMethod", "CHAP"});
        } else if (!config_.chap && none) {
            c.auth = Conn::kNone;
            reply->push_back({"AuthMethod", "None"});
        } else {
            LoginFail(c, kAuthenticationFailure, "auth-method", "AuthMethod=" + am->value, {{"AuthMethod", "Reject"}});
            return false;
        }
    }
    const KeyValue* a = FindKey(keys, "CHAP_A");
    const KeyValue* i = FindKey(keys, "CHAP_I");
    const KeyValue* ch = FindKey(keys, "CHAP_C");
    const KeyValue* n = FindKey(keys, "CHAP_N");
    const KeyValue* r = FindKey(keys, "CHAP_R");
    if (a == nullptr && i == nullptr && ch == nullptr && n == nullptr && r == nullptr) return true;
    // The state was set a few lines up by this very request, so CHAP keys beside AuthMethod came
    // before the initiator could know the choice.
    if (c.auth == Conn::kChapChosen && FindKey(keys, "AuthMethod") != nullptr) {
        LoginFail(c, kInitiatorError, "chap-keys", "CHAP keys before the target chose CHAP");
        return false;
    }
    if (c.auth == Conn::kChapChosen) {
        if (a == nullptr || i != nullptr || ch != nullptr || n != nullptr || r != nullptr) {
            LoginFail(c, kInitiatorError, "chap-keys", "the first CHAP step takes CHAP_A alone");
            return false;
        }
        // The initiator's order is the preference: with 5 and 7 both configured, an offer of "7,5"
        // gives 7. Entries that are not numbers are skipped.
        for (const std::string& e : SplitList(a->value)) {
            const auto v = ParseNumber(e);
            if (v && std::find(config_.chap_algorithms.begin(), config_.chap_algorithms.end(), int(*v)) !=
                         config_.chap_algorithms.end()) {
                c.chap_algorithm = int(*v);
                break;
            }
        }
        if (c.chap_algorithm == 0) {
            LoginFail(c, kAuthenticationFailure, "chap-algorithm", "CHAP_A=" + a->value, {{"CHAP_A", "Reject"}});
            return false;
        }
        // Identifier and challenge are made anew for the login and kept, because the expected
        // response is computed from them in the next step.
        c.chap_identifier = ChapRandom(1).at(0);
        c.chap_challenge = ChapRandom(config_.challenge_length);
        reply->push_back({"CHAP_A", std::to_string(c.chap_algorithm)});
        reply->push_back({"CHAP_I", std::to_string(c.chap_identifier)});
        reply->push_back({"CHAP_C", config_.challenge_base64 ? EncodeBase64(c.chap_challenge)
                                                              : EncodeHex(c.chap_challenge)});
        c.auth = Conn::kChallenged;
        return true;
    }
    // Reached when CHAP was not chosen, or when the exchange has already finished.
    if (c.auth != Conn::kChallenged) {
        LoginFail(c, kInitiatorError, "chap-keys", "CHAP keys without CHAP chosen");
        return false;
    }
    if (a != nullptr || n == nullptr || r == nullptr) {
        LoginFail(c, kAuthenticationFailure, "chap-keys", "the answer takes CHAP_N and CHAP_R, not CHAP_A");
        return false;
    }
    // The name in CHAP_N picks the secret. If two accounts share a name, the later one in the list
    // counts.
    const ChapAccount* account = nullptr;
    for (const ChapAccount& acc : config_.initiators)
        if (acc.name == n->value) account = &acc;
    if (account == nullptr) {
        LoginFail(c, kAuthenticationFailure, "chap-name", "CHAP_N=" + n->value);
        return false;
    }
    const auto got = DecodeBinary(r->value);
    // The same computation the initiator has to make, over the identifier and challenge sent in
    // the step before.
    const std::vector<uint8_t> want = ChapResponse(c.chap_algorithm, c.chap_identifier, account->secret,
                                                   c.chap_challenge);
    // A response that cannot be decoded counts as a wrong one.
    if (!got || *got != want) {
        LoginFail(c, kAuthenticationFailure, "chap-response", "CHAP_R does not match");
        return false;
    }
    // One-way CHAP ends here, with nothing to add to the reply.
    if (i == nullptr && ch == nullptr) {
        c.auth = Conn::kAuthenticated;
        return true;
    }
    // Mutual: the initiator challenges the target.
    if (i == nullptr || ch == nullptr) {
        LoginFail(c, kAuthenticationFailure, "chap-keys", "CHAP_I without CHAP_C or the reverse");
        return false;
    }
    if (config_.target_chap_secret.empty()) {
        LoginFail(c, kAuthenticationFailure, "chap-keys", "mutual CHAP asked of a target without a secret");
        return false;
    }
    const auto id = ParseNumber(i->value);
    const auto challenge = DecodeBinary(ch->value);
    // The identifier has to fit one byte, and the challenge has to decode to between 1 and 1024
    // bytes.
    if (!id || *id > 255 || !challenge || challenge->empty() || challenge->size() > 1024) {
        LoginFail(c, kAuthenticationFailure, "chap-keys", "CHAP_I or CHAP_C malformed");
        return false;
    }
    if (*challenge == c.chap_challenge) {
        // The initiator hands back the target's own challenge: answering it would give an
        // attacker the response it needs (RFC 7143 12.1.3).
        LoginFail(c, kAuthenticationFailure, "chap-reflected", "CHAP_C is the target's own challenge");
        return false;
    }
    if (config_.target_chap_secret == account->secret) {
        LoginFail(c, kAuthenticationFailure, "chap-keys", "the same secret both ways");
        return false;
    }
    const std::vector<uint8_t> answer = ChapResponse(c.chap_algorithm, uint8_t(*id), config_.target_chap_secret,
                                                     *challenge);
    // The answer uses the encoding of the initiator's own challenge, told by its second character:
    // 0b means base64, and otherwise hex is sent.
    const bool base64 = ch->value.size() > 1 && (ch->value[1] == 'b' || ch->value[1] == 'B');
    reply->push_back({"CHAP_N", config_.target_chap_name.empty() ? config_.name : config_.target_chap_name});
    reply->push_back({"CHAP_R", base64 ? EncodeBase64(answer) : EncodeHex(answer)});
    // Set only after the mutual part has passed its checks too, so a failure in it does not leave
    // the connection authenticated.
    c.auth = Conn::kAuthenticated;
    return true;
}

// --- Full feature phase.

void TargetCore::RejectPdu(Conn& c, const Pdu& p, uint8_t reason, const std::string& kind, const std::string& detail)
{
    // Recorded first, so the refusal is kept even if the Reject cannot be sent.
    Refuse(c, kind, detail, 0, reason);
    Pdu r;
    r.bhs.set_opcode(kReject);
    r.bhs.b[1] = 0x80;
    r.bhs.b[2] = reason;
    // A Reject belongs to no task, so the refused request is identified by the header in the data
    // instead.
    r.bhs.set_u32(off::kItt, kReservedTag);
    StampStatus(c, r);
    // The refused PDU's whole basic header goes back, its ITT and CmdSN included.
    r.data.assign(p.bhs.b.begin(), p.bhs.b.end());
    SendNow(c, BuildMessage(r), 0);
}

// Checks a PDU in a fixed order before passing it on: opcode, iSER flags, then CmdSN, ITT and
// session type. Data-Out and SNACK leave before the CmdSN check because they carry none. Returning
// early from a check leaves the connection open.
void TargetCore::OnFullFeature(Conn& c, const Pdu& p, uint64_t now)
{
    // Not null here, because OnLogin sets the session before it sets kFullFeature.
    Session& s = *c.session;
    const uint8_t op = p.bhs.opcode();
    const uint32_t itt = p.bhs.itt();
    switch (op) {
    case kNopOut:
    case kScsiCommand:
    case kTaskManagement:
    case kTextRequest:
    case kLogoutRequest:
    case kDataOut:
    case kSnack:
        break;
    case kLoginRequest:
        if (c.hostile_login)
            Breach(c, "the initiator answered a Login Response in full feature phase with a Login Request");
        RejectPdu(c, p, kRejectProtocolError, "opcode", "Login Request in full feature phase");
        return;
    default:
        RejectPdu(c, p, kRejectProtocolError, "opcode", std::string(OpcodeName(op)) + " from the initiator");
        return;
    }
    // Only a SCSI Command may advertise memory for RDMA.
    if (op != kScsiCommand && (p.iser.write_valid() || p.iser.read_valid())) {
        RejectPdu(c, p, kRejectInvalidField, "iser-flags", std::string("W or R flag on a ") + OpcodeName(op));
        return;
    }
    if (op == kDataOut) {
        if (c.hostile_r2t_itts.count(itt) != 0)
            Breach(c, "the initiator answered an R2T for READ " + std::to_string(itt) + " with " +
                          std::to_string(p.data.size()) + " bytes of Data-Out: the read's buffer went out");
        if (c.tcp) {
            OnDataOut(c, p, now);
            return;
        }
        RejectPdu(c, p, kRejectProtocolError, "data-out", "Data-Out with InitialR2T=Yes and no R2T sent");
        return;
    }
    if (op == kSnack) {
        RejectPdu(c, p, kRejectSnack, "opcode", "SNACK at ErrorRecoveryLevel 0");
        return;
    }
    const uint32_t exp_stat = p.bhs.u32(off::kExpStatSn);
    // stat_sn is the next number to use, so acknowledging exactly that is right and anything
    // beyond is noted. The request is still processed.
    if (SnLess(c.stat_sn, exp_stat)) Refuse(c, "expstatsn", "ExpStatSN acknowledges a status not sent");
    const uint32_t cmdsn = p.bhs.u32(off::kCmdSn);
    // Immediate requests are outside the window and do not advance ExpCmdSN.
    if (!p.bhs.immediate()) {
        // SnLess stands in for a plain comparison because the numbers wrap. With ExpCmdSN 100 and
        // a window of 32, 100 to 131 are accepted.
        if (SnLess(cmdsn, s.exp_cmdsn) || SnLess(s.max_cmdsn(), cmdsn)) {
            // Outside the window: silently ignored (RFC 7143 4.2.2.1).
            Refuse(c, "cmdsn-window",
                   "CmdSN " + std::to_string(cmdsn) + " outside [" + std::to_string(s.exp_cmdsn) + ", " +
                       std::to_string(s.max_cmdsn()) + "]");
            return;
        }
        // On a session of one connection the transport loses nothing, so a command ahead
        // of ExpCmdSN means the initiator skipped a number.
        // TODO: with several connections such a command waits for the gap to fill; the
        // target takes it at once.
        if (cmdsn != s.exp_cmdsn && s.connections == 1)
            Refuse(c, "cmdsn-gap",
                   "CmdSN " + std::to_string(cmdsn) + " while " + std::to_string(s.exp_cmdsn) + " is expected");
        // Advanced before the checks below, so a request that they reject still uses up its
        // number. After a gap the count goes on from the number received.
        s.exp_cmdsn = cmdsn + 1;
    }
    // A follow-up to a text answer in parts reuses the ITT of the request it continues, which is
    // not a reuse error.
    const bool continuing_text = op == kTextRequest && itt == c.text_itt && p.bhs.u32(off::kTtt) == c.text_ttt &&
                                 c.text_ttt != kReservedTag;
    if (itt != kReservedTag && c.outstanding.count(itt) != 0 && !continuing_text) {
        RejectPdu(c, p, kRejectTaskInProgress, "itt-reuse", "ITT " + std::to_string(itt) + " still outstanding");
        return;
    }
    // Discovery sessions have no access to the logical units, so only text, logout and NOP pass.
    if (s.discovery && op != kTextRequest && op != kLogoutRequest && op != kNopOut) {
        RejectPdu(c, p, kRejectProtocolError, "discovery", std::string(OpcodeName(op)) + " in a discovery session");
        return;
    }
    switch (op) {
    case kScsiCommand:
        OnScsiCommand(c, p, now);
        return;
    case kTextRequest:
        OnText(c, p, now);
        return;
    case kNopOut: {
        // The reserved ITT marks an answer to a NOP-In of the target's. It gets no answer in turn;
        // mismatches are only noted.
        if (itt == kReservedTag) {
            if (!p.bhs.immediate()) Refuse(c, "opcode", "NOP-Out answering a NOP-In without the I bit");
            if (c.nop_ttts.erase(p.bhs.u32(off::kTtt)) == 0) Refuse(c, "opcode", "NOP-Out answers no NOP-In");
            return;
        }
        if (p.data.size() > config_.target_recv_data_segment_length) {
            RejectPdu(c, p, kRejectProtocolError, "length", "NOP-Out data beyond the declared length");
            return;
        }
        c.outstanding.insert(itt);
        Pdu r;
        r.bhs.set_opcode(kNopIn);
        r.bhs.b[1] = 0x80;
        std::memcpy(&r.bhs.b[off::kLun], &p.bhs.b[off::kLun], 8);
        r.bhs.set_u32(off::kItt, itt);
        r.bhs.set_u32(off::kTtt, kReservedTag);
        // The ping data is echoed in full.
        r.data = p.data;
        Respond(c, op, itt, r, 0, now);
        return;
    }
    case kTaskManagement: {
        c.outstanding.insert(itt);
        const uint8_t function = p.bhs.b[1] & 0x7f;
        uint8_t response;
        {
            // Copied in a scope of its own, because Respond takes the same lock later.
            std::lock_guard<std::mutex> g(lock_);
            response = tmf_response_;
        }
        if (function == 1) {  // ABORT TASK: a held response of the task never goes
            const uint32_t rtt = p.bhs.u32(20);
            // Removing the held message means the aborted command is not answered afterwards. If
            // its answer has already gone, nothing matches and the abort is answered all the same.
            held_.erase(std::remove_if(held_.begin(), held_.end(),
                                       [&](const Held& h) { return h.conn == c.id && h.itt == rtt; }),
                        held_.end());
            c.outstanding.erase(rtt);
            // The aborted command's token counts as taken back, so ProbeRetiredToken can test it.
            RetireToken(c, rtt);
        }
        Pdu r;
        r.bhs.set_opcode(kTaskManagementResponse);
        r.bhs.b[1] = 0x80;
        r.bhs.b[2] = response;
        r.bhs.set_u32(off::kItt, itt);
        Respond(c, op, itt, r, 0, now);
        return;
    }
    case kLogoutRequest: {
        c.outstanding.insert(itt);
        const uint8_t reason = p.bhs.b[1] & 0x7f;
        uint8_t response = 0;
        // The CID matters only when a single connection is to be closed; reason 0 closes the
        // session.
        if (reason == 1 && p.bhs.u16(off::kCid) != c.cid) response = 1;  // CID not found
        if (reason == 2) response = 2;                                     // no connection recovery
        if (reason > 2) {
            RejectPdu(c, p, kRejectInvalidField, "opcode", "Logout reason " + std::to_string(reason));
            // The tag was added above, and a Reject does not go through Respond, which would have
            // removed it.
            c.outstanding.erase(itt);
            return;
        }
        Pdu r;
        r.bhs.set_opcode(kLogoutResponse);
        r.bhs.b[1] = 0x80;
        r.bhs.b[2] = response;
        r.bhs.set_u32(off::kItt, itt);
        Respond(c, op, itt, r, 0, now);
        // The initiator closes the connection on the response; the target does after a
        // grace if it does not.
        if (response == 0) ScheduleDisconnect(c, now + 10'000'000);
        return;
    }
    default:
        return;
    }
}

// Checks the command's lengths and flags, runs the CDB, moves the data and sends the response.
// Rejections come before the ITT and token are recorded, so a rejected command leaves nothing
// behind. The data moves by RDMA over iSER and in Data-In and Data-Out PDUs over TCP, where a
// write may go on after this returns.
void TargetCore::OnScsiCommand(Conn& c, const Pdu& p, uint64_t now)
{
    const Bhs& h = p.bhs;
    const uint32_t itt = h.itt();
    if (itt == kReservedTag) {
        RejectPdu(c, p, kRejectInvalidField, "opcode", "SCSI Command with the reserved ITT");
        return;
    }
    const bool read = (h.b[1] & kCmdRead) != 0;
    const bool write = (h.b[1] & kCmdWrite) != 0;
    const uint32_t edtl = h.u32(off::kExpectedLength);
    const uint32_t immediate = uint32_t(p.data.size());
    const IserHeader& is = p.iser;
    // Immediate data is for writes, and only if the login agreed to it.
    if (immediate != 0 && (!write || !c.session->immediate_data)) {
        RejectPdu(c, p, kRejectProtocolError, "immediate-data",
                  write ? "immediate data with ImmediateData=No" : "data with a command that writes nothing");
        return;
    }
    // Three limits apply at once: the command's own length, the negotiated first burst and the
    // receive length the target declared.
    if (immediate > edtl || immediate > c.session->first_burst ||
        immediate > config_.target_recv_data_segment_length) {
        RejectPdu(c, p, kRejectProtocolError, "immediate-data",
                  "immediate data of " + std::to_string(immediate) + " bytes beyond what may come");
        return;
    }
    // Something is left to fetch: with an expected length of 8192 and 4096 bytes of immediate data
    // the target has to get 4096 more. Over iSER the W flag has to be there exactly in this case.
    const bool solicited = write && edtl > immediate;
    const bool reads = read && edtl > 0;
    if (!c.tcp && solicited != is.write_valid()) {
        RejectPdu(c, p, kRejectInvalidField, "iser-flags",
                  solicited ? "a write with data to fetch but no W flag" : "W flag with nothing to fetch");
        return;
    }
    if (!c.tcp && reads != is.read_valid()) {
        RejectPdu(c, p, kRejectInvalidField, "iser-flags", reads ? "a read without the R flag" : "R flag on no read");
        return;
    }
    // From here on the command has to end in an answer or in the end of the connection, or its tag
    // stays taken.
    c.outstanding.insert(itt);
    if (!c.tcp && (reads || solicited))
        c.tokens[itt] = reads ? Conn::Token{is.read_stag, is.read_base_offset, true}
                              : Conn::Token{is.write_stag, is.write_base_offset, false};
    const uint64_t lun = DecodeLun(h.u64(off::kLun));
    // For a read this already copies the data out of the unit; for a write it gives the range and
    // changes nothing.
    ScsiResult res = luns_.Execute(lun, &h.b[off::kCdb], serial_);
    bool invalidate;
    {
        std::lock_guard<std::mutex> g(lock_);
        invalidate = invalidate_;
    }
    uint32_t stag = 0;
    // The read token is preferred and the write token is taken otherwise; 0 means that the
    // response invalidates none.
    if (invalidate && c.send_invalidate) stag = is.read_valid() ? is.read_stag : is.write_valid() ? is.write_stag : 0;
    // The hostile mode's misbehaviour for this command, if it draws one; the ones of the
    // response act in FinishScsi and Respond.
    const std::optional<Hostility> hostile = c.tcp ? std::nullopt : DrawHostility(reads, solicited, reads && stag != 0);
    // Respond and FinishScsi find the act here, as it is not among their arguments.
    acting_ = hostile;
    // Clears acting_ on every way out of this function, so that the act cannot spill over into the
    // response of a later command.
    struct ActingEnds {
        std::optional<Hostility>& acting;
        ~ActingEnds() { acting.reset(); }
    } acting_ends{acting_};
    if (hostile == Hostility::kReadTokenRead) {
        // Part of the buffer is enough for the test, so at most 512 bytes are asked for.
        std::vector<uint8_t> probe(std::min<uint32_t>(edtl, 512));
        // Refusal is the right behaviour of the initiator, and it ends the connection. If the read
        // is carried out, the breach is recorded and the command goes on as a normal one.
        if (!Provoked(c, [&] { return c.io->RdmaRead(is.read_stag, is.read_base_offset, probe.data(), probe.size()); })) {
            c.End();
            return;
        }
        Breach(c, "an RDMA Read with READ " + std::to_string(itt) + "'s token was carried out: " +
                      std::to_string(probe.size()) + " bytes of the read's buffer went out");
    }
    // The R2T asks for the whole expected length of the read. The command is then completed
    // normally, and OnFullFeature records a breach if a Data-Out answers.
    if (hostile == Hostility::kR2tForRead) {
        Pdu r;
        r.bhs.set_opcode(kR2t);
        r.bhs.b[1] = 0x80;
        r.bhs.set_u64(off::kLun, h.u64(off::kLun));
        r.bhs.set_u32(off::kItt, itt);
        r.bhs.set_u32(off::kTtt, next_ttt_++);
        StampStatus(c, r, false);
        r.bhs.set_u32(40, 0);
        r.bhs.set_u32(44, edtl);
        c.hostile_r2t_itts.insert(itt);
        // Keeps the set within 256 entries by dropping the numerically smallest ITT, not the
        // oldest.
        if (c.hostile_r2t_itts.size() > 256) c.hostile_r2t_itts.erase(c.hostile_r2t_itts.begin());
        SendNow(c, BuildMessage(r), 0);
    }
    // Passing edtl as the needed length as well makes the residual 0 for a failed command.
    if (res.status != kStatusGood) {
        FinishScsi(c, itt, res.status, res.sense, edtl, edtl, stag, 0, now);
        return;
    }
    // A write of zero blocks does not come in here: it goes on to the read path with nothing to
    // transfer.
    if (res.write_length != 0) {
        // The initiator's length limits what is stored: with 4096 expected and a CDB for 8192,
        // 4096 bytes are written and the response reports an overflow of 4096.
        const uint32_t transfer = std::min(edtl, res.write_length);
        std::vector<uint8_t> bytes(transfer);
        const uint32_t imm = std::min(immediate, transfer);
        // Immediate data is the front of the write; the rest is placed behind it.
        if (imm != 0) std::memcpy(bytes.data(), p.data.data(), imm);
        if (transfer > imm && c.tcp) {
            // Over TCP the rest comes as Data-Out, burst by burst, each asked for by an R2T.
            Conn::WriteTask t;
            t.itt = itt;
            t.lun_field = h.u64(off::kLun);
            t.lun = res.lun;
            t.lun_offset = res.write_offset;
            t.edtl = edtl;
            t.needed = res.write_length;
            t.data = std::move(bytes);
            t.burst_start = imm;
            // With 600000 bytes, 8192 of them immediate, and bursts of 262144, the bursts end at
            // 270336, 532480 and 600000.
            t.burst_end = std::min(transfer, imm + c.session->max_burst);
            const uint32_t ttt = next_ttt_++;
            c.writes[ttt] = std::move(t);
            SendR2t(c, ttt);
            // No response yet: OnDataOut stores the data and finishes the command after the last
            // burst.
            return;
        }
        if (hostile == Hostility::kWriteOverread && transfer > imm) {
            // Asks for 4096 bytes more than the command has left to give, which the initiator
            // should refuse.
            std::vector<uint8_t> more(transfer - imm + 4096);
            if (!Provoked(c, [&] { return c.io->RdmaRead(is.write_stag, is.write_base_offset, more.data(), more.size()); })) {
                c.End();
                return;
            }
            Breach(c, "an RDMA Read of 4096 bytes past WRITE " + std::to_string(itt) + "'s " +
                          std::to_string(transfer - imm) + " was carried out: memory after the command's buffer went out");
            // If the read went through, its first part is the genuine write data, so the command
            // can still complete.
            std::memcpy(bytes.data() + imm, more.data(), transfer - imm);
        } else if (transfer > imm &&
                   !c.io->RdmaRead(is.write_stag, is.write_base_offset, bytes.data() + imm, transfer - imm)) {
            // A connection that went away under the operation (a pulled cable, the
            // initiator's close) is no fault of the initiator's; a refused access is.
            if (!c.io->Lost()) Refuse(c, "rdma", "RDMA Read of the write data failed");
            c.End();
            return;
        }
        // The unit changes only here, after the data is complete; a failure above leaves it as it
        // was.
        luns_.Store(res.lun, res.write_offset, bytes.data(), transfer);
        FinishScsi(c, itt, kStatusGood, {}, res.write_length, edtl, stag, 0, now);
        return;
    }
    // Without the R bit nothing is sent, even if the command has data. Otherwise the smaller of
    // the two lengths counts: an INQUIRY with 36 bytes of data and 255 expected sends 36.
    const uint32_t transfer = read ? std::min<uint32_t>(edtl, uint32_t(res.data_in.size())) : 0;
    uint32_t data_sn = 0;
    if (transfer != 0 && c.tcp) {
        // At least 512 bytes per PDU. With a limit of 8192, 20000 bytes go as 8192, 8192 and 3616,
        // and the F bit is on the last.
        const uint32_t chunk = std::max<uint32_t>(c.initiator_recv, 512);
        for (uint32_t done = 0; done < transfer; done += chunk) {
            const uint32_t n = std::min(chunk, transfer - done);
            Pdu d;
            d.bhs.set_opcode(kDataIn);
            d.bhs.b[1] = done + n == transfer ? 0x80 : 0;
            d.bhs.set_u64(off::kLun, h.u64(off::kLun));
            d.bhs.set_u32(off::kItt, itt);
            d.bhs.set_u32(off::kTtt, kReservedTag);
            StampStatus(c, d, false);
            // StampStatus is called for ExpCmdSN and MaxCmdSN; its StatSN is cleared again here.
            d.bhs.set_u32(off::kStatSn, 0);  // no status in this one
            d.bhs.set_u32(36, data_sn++);
            d.bhs.set_u32(40, done);
            d.data.assign(res.data_in.begin() + done, res.data_in.begin() + done + n);
            SendNow(c, BuildMessage(d), 0);
        }
    } else if (hostile == Hostility::kResponseBeforeData && transfer != 0) {
        // The response invalidates the token; the data after it must find it gone.
        FinishScsi(c, itt, kStatusGood, {}, res.data_in.size(), edtl, stag, data_sn, now);
        // The response may have failed to go out, and a refused write on an ended connection would
        // say nothing about the token.
        if (c.phase == Conn::kEnded) return;
        if (!Provoked(c, [&] { return c.io->RdmaWrite(is.read_stag, is.read_base_offset, res.data_in.data(), transfer); })) {
            c.End();
            return;
        }
        Breach(c, "an RDMA Write with READ " + std::to_string(itt) +
                      "'s token after the response that invalidated it was carried out");
        // The response has gone already, so the common ending below must not send another.
        return;
    } else if (hostile == Hostility::kReadOverwrite && transfer != 0) {
        std::vector<uint8_t> more(res.data_in.begin(), res.data_in.begin() + transfer);
        // The bytes past the read's data carry a fixed pattern, distinct from the zeroes of a
        // fresh unit.
        more.resize(transfer + 4096, 0xEE);
        // As with the other provoked accesses, refusal is expected and ends the connection;
        // success is a breach, after which the command gets its normal response.
        if (!Provoked(c, [&] { return c.io->RdmaWrite(is.read_stag, is.read_base_offset, more.data(), more.size()); })) {
            c.End();
            return;
        }
        Breach(c, "an RDMA Write of 4096 bytes past READ " + std::to_string(itt) + "'s " + std::to_string(transfer) +
                      " was carried out: memory after the read's buffer was overwritten");
    } else if (transfer != 0 && !c.io->RdmaWrite(is.read_stag, is.read_base_offset, res.data_in.data(), transfer)) {
        // Noted as a refusal only if the connection is still up, since a lost one is not the
        // initiator's doing.
        if (!c.io->Lost()) Refuse(c, "rdma", "RDMA Write of the read data failed");
        c.End();
        return;
    }
    // Sent after the data has been placed, because the initiator takes the response as the sign
    // that its buffer is complete.
    FinishScsi(c, itt, kStatusGood, {}, res.data_in.size(), edtl, stag, data_sn, now);
}

// Builds the SCSI Response and passes it to Respond. needed is the full length the command asked
// for, not what was transferred, so that the residual can be derived from it.
void TargetCore::FinishScsi(Conn& c, uint32_t itt, uint8_t status, const std::vector<uint8_t>& sense,
                            uint64_t needed, uint32_t edtl, uint32_t invalidate_stag, uint32_t data_sn, uint64_t now)
{
    uint32_t residual = 0;
    uint8_t flags = 0;
    // With 4096 expected, a need of 36 gives an underflow of 4060 and a need of 8192 an overflow
    // of 4096. Equal lengths set neither flag.
    if (edtl < needed) {
        flags |= 0x04;  // O: residual overflow
        residual = uint32_t(needed - edtl);
    } else if (edtl > needed) {
        flags |= 0x02;  // U: residual underflow
        residual = uint32_t(edtl - needed);
    }
    Pdu r;
    r.bhs.set_opcode(kScsiResponse);
    r.bhs.b[1] = uint8_t(0x80 | flags);
    r.bhs.b[2] = 0;  // command completed at target
    r.bhs.b[3] = status;
    r.bhs.set_u32(off::kItt, itt);
    r.bhs.set_u32(36, data_sn);  // ExpDataSN: the Data-In and R2T PDUs of the command
    r.bhs.set_u32(44, residual);
    // Sense travels in the data segment behind a two-byte length, so 18 bytes of sense make a
    // segment of 20.
    if (status == kStatusCheckCondition) {
        r.data.assign(2, 0);
        G7PutBe16(r.data.data(), uint16_t(sense.size()));
        r.data.insert(r.data.end(), sense.begin(), sense.end());
    }
    // Both residual flags are cleared before underflow is set, so the response claims that 4096
    // bytes more than the whole expected length were left over.
    if (acting_ == Hostility::kResidualBeyond) {
        r.bhs.b[1] = uint8_t((r.bhs.b[1] & ~0x06) | 0x02);
        r.bhs.set_u32(44, edtl + 4096);
    }
    if (acting_ == Hostility::kSenseLength) {
        // Eighteen bytes of sense under a length of 1024.
        r.bhs.b[3] = kStatusCheckCondition;
        r.data.assign(2 + 18, 0);
        G7PutBe16(r.data.data(), 1024);
        r.data[2] = 0x70;
        r.data[2 + 2] = 0x0b;  // ABORTED COMMAND
        r.data[2 + 7] = 10;
    }
    Respond(c, kScsiCommand, itt, r, invalidate_stag, now);
}

// Asks for the current burst of a write. The task has to be in c.writes already, since the lookup
// would otherwise create an empty one.
void TargetCore::SendR2t(Conn& c, uint32_t ttt)
{
    Conn::WriteTask& t = c.writes[ttt];
    Pdu r;
    r.bhs.set_opcode(kR2t);
    r.bhs.b[1] = 0x80;
    r.bhs.set_u64(off::kLun, t.lun_field);
    r.bhs.set_u32(off::kItt, t.itt);
    r.bhs.set_u32(off::kTtt, ttt);
    // An R2T carries StatSN but is no status, so the number is not used up.
    StampStatus(c, r, false);
    r.bhs.set_u32(36, t.r2tsn++);
    r.bhs.set_u32(40, t.burst_start);
    r.bhs.set_u32(44, t.burst_end - t.burst_start);
    // Starts the count for the new burst, which OnDataOut compares with the burst's length at its
    // end.
    t.received = 0;
    SendNow(c, BuildMessage(r), 0);
}

// Collects the Data-Out PDUs of a TCP write. When a burst is complete it asks for the next one;
// after the last it stores the data and sends the response.
void TargetCore::OnDataOut(Conn& c, const Pdu& p, uint64_t now)
{
    auto it = c.writes.find(p.bhs.u32(off::kTtt));
    const uint32_t offset = p.bhs.u32(40);
    const uint32_t n = uint32_t(p.data.size());
    // The transfer tag finds the task, and the ITT has to agree with it.
    if (it == c.writes.end() || it->second.itt != p.bhs.itt()) {
        RejectPdu(c, p, kRejectInvalidField, "data-out", "Data-Out for no R2T in progress");
        return;
    }
    Conn::WriteTask& t = it->second;
    // The sum is made in 64 bits because offset + n could wrap in 32. Passing this check is what
    // keeps the copy below inside the task's buffer.
    if (offset < t.burst_start || offset + uint64_t(n) > t.burst_end ||
        n > std::max(config_.max_recv_data_segment_length, 512u)) {
        RejectPdu(c, p, kRejectInvalidField, "data-out", "Data-Out outside the burst its R2T asked for");
        return;
    }
    // The offset counts from the start of the command's data, not from the start of the burst.
    if (n != 0) std::memcpy(t.data.data() + offset, p.data.data(), n);
    t.received += n;
    // Without the F bit more of the burst is to come.
    if ((p.bhs.b[1] & 0x80) == 0) return;
    if (t.received != t.burst_end - t.burst_start) {
        RejectPdu(c, p, kRejectProtocolError, "data-out", "a burst ended short of what its R2T asked for");
        return;
    }
    // The next burst keeps its transfer tag; only the range and the R2T number move on.
    if (t.burst_end < t.data.size()) {
        t.burst_start = t.burst_end;
        t.burst_end = std::min<uint32_t>(uint32_t(t.data.size()), t.burst_start + c.session->max_burst);
        SendR2t(c, it->first);
        return;
    }
    // The whole write, immediate data included, goes to the unit in one step.
    luns_.Store(t.lun, t.lun_offset, t.data.data(), t.data.size());
    // Moved out because t refers to the map entry that the next line destroys, while the response
    // still needs its lengths and tags.
    const Conn::WriteTask done = std::move(t);
    c.writes.erase(it);
    FinishScsi(c, done.itt, kStatusGood, {}, done.needed, done.edtl, 0, done.r2tsn, now);
}

// Answers a Text Request, or goes on with an answer that was too long for one response. A new
// answer replaces whatever was left of an earlier one on the connection.
void TargetCore::OnText(Conn& c, const Pdu& p, uint64_t now)
{
    const Bhs& h = p.bhs;
    const uint32_t itt = h.itt();
    const uint32_t ttt = h.u32(off::kTtt);
    const bool final_bit = (h.b[1] & 0x80) != 0, cont = (h.b[1] & kTextContinue) != 0;
    if (final_bit && cont) {
        RejectPdu(c, p, kRejectInvalidField, "text", "F and C both set");
        return;
    }
    // A transfer tag means that the initiator is asking for the next part. Any text it sends along
    // is not looked at.
    if (ttt != kReservedTag) {
        if (itt != c.text_itt || ttt != c.text_ttt) {
            RejectPdu(c, p, kRejectInvalidField, "text", "Target Transfer Tag of no answer in progress");
            return;
        }
        SendTextChunk(c, kTextRequest, itt, now);
        return;
    }
    if (cont) {
        // TODO: a request continued over several PDUs; no initiator here needs it.
        RejectPdu(c, p, kRejectNotSupported, "text", "continued Text Request");
        return;
    }
    std::vector<KeyValue> keys;
    std::string why;
    if (!ParseKeys(p.data.data(), p.data.size(), &keys, &why)) {
        RejectPdu(c, p, kRejectProtocolError, "text", why);
        return;
    }
    std::vector<KeyValue> reply;
    for (const KeyValue& kv : keys) {
        if (kv.key == "SendTargets") {
            const bool all = kv.value == "All";
            // Listing all targets is for discovery sessions; a normal session may ask for its own
            // target, by name or with an empty value.
            if (all && !c.session->discovery) {
                reply.push_back({kv.key, "Reject"});
                continue;
            }
            if (!c.session->discovery && kv.value.empty()) {
                // The session's own target.
            } else if (!all && kv.value != config_.name) {
                continue;  // names no target here: nothing to list
            }
            reply.push_back({"TargetName", config_.name});
            for (const std::string& a : config_.addresses) reply.push_back({"TargetAddress", a});
        } else if (RuleOf(kv.key) != nullptr || kv.key == "AuthMethod" || IsChapKey(kv.key)) {
            reply.push_back({kv.key, "Reject"});  // login keys have no place in full feature phase
        } else {
            reply.push_back({kv.key, "NotUnderstood"});
        }
    }
    // Recorded only once the request has been accepted, so the rejections above leave no tag
    // behind.
    c.outstanding.insert(itt);
    c.text_out = FormatKeys(reply);
    c.text_sent = 0;
    c.text_itt = itt;
    SendTextChunk(c, kTextRequest, itt, now);
}

// Sends the next part of text_out. The last part completes the request through Respond, and
// earlier ones leave the ITT outstanding until the initiator has fetched the rest.
void TargetCore::SendTextChunk(Conn& c, uint8_t request_opcode, uint32_t itt, uint64_t now)
{
    // No more than the initiator takes, nor more than one of the transport's messages.
    const size_t limit = std::min<uint32_t>(std::max<uint32_t>(c.initiator_recv, 512), 8192);
    const size_t left = c.text_out.size() - c.text_sent;
    // With the limit at 8192, an answer of 20000 bytes takes three responses. An empty answer
    // still sends one, with no data.
    const size_t n = std::min(left, limit);
    const bool more = left > n;
    Pdu r;
    r.bhs.set_opcode(kTextResponse);
    r.bhs.b[1] = uint8_t(more ? kTextContinue : 0x80);
    r.bhs.set_u32(off::kItt, itt);
    // Each part with more to come gets a new tag, which the next request has to bring back; OnText
    // rejects an older one.
    c.text_ttt = more ? next_ttt_++ : kReservedTag;
    r.bhs.set_u32(off::kTtt, c.text_ttt);
    r.data.assign(c.text_out.begin() + long(c.text_sent), c.text_out.begin() + long(c.text_sent + n));
    c.text_sent += n;
    if (!more) {
        // Cleared before responding, so no later request can continue an answer that has ended.
        c.text_itt = kReservedTag;
        c.text_out.clear();
        Respond(c, request_opcode, itt, r, 0, now);
        return;
    }
    // A part with more to come answers the request but leaves the task open.
    StampStatus(c, r);
    SendNow(c, BuildMessage(r), 0);
}

// --- The hostile mode.

const char* HostilityName(Hostility h)
{
    // Indexed by the enum's value, so the order here has to follow that of Hostility.
    static const char* const names[kHostilities] = {
        "R2T for a READ",    "RDMA Read with a READ's token", "RDMA Read past a WRITE", "RDMA Write past a READ",
        "response before the data", "duplicate response", "response under an unknown tag", "late response",
        "Login Response in full feature phase", "sense length past its segment", "residual beyond the transfer",
        "MaxCmdSN behind ExpCmdSN"};
    const int i = int(h);
    return i >= 0 && i < kHostilities ? names[i] : "?";
}

// Starts the draws over, so the same seed and the same commands bring the same acts. The report is
// not cleared and goes on counting.
void TargetCore::SetHostile(const HostileConfig& config)
{
    std::lock_guard<std::mutex> g(lock_);
    hostile_ = config;
    hostile_draws_ = 0;
}

void TargetCore::EndHostile()
{
    std::lock_guard<std::mutex> g(lock_);
    // Stops further draws and keeps the report, which can still be read with Hostile.
    hostile_.reset();
}

HostileReport TargetCore::Hostile() const
{
    std::lock_guard<std::mutex> g(lock_);
    return hostile_report_;
}

// Decides whether a command gets a hostile act and which one. The arguments tell what the command
// offers: a read buffer, write data to fetch, or a read token that the response invalidates. An
// act is counted here when it is drawn, before it is carried out.
std::optional<Hostility> TargetCore::DrawHostility(bool reads, bool fetches, bool invalidates)
{
    std::lock_guard<std::mutex> g(lock_);
    if (!hostile_) return std::nullopt;
    // Mixes the seed with a counter, so the nth draw depends on those two alone.
    auto draw = [this] {
        uint64_t x = hostile_->seed + 0x9e3779b97f4a7c15ULL * ++hostile_draws_;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    };
    // The rate is in 1024ths: 0 draws no acts, 256 about one command in four, and 1024 every
    // command that some act fits.
    if (draw() % 1024 >= hostile_->rate) return std::nullopt;
    auto fits = [&](Hostility h) {
        switch (h) {
        case Hostility::kR2tForRead:
        case Hostility::kReadTokenRead:
        case Hostility::kReadOverwrite: return reads;
        case Hostility::kWriteOverread: return fetches;
        // Also needs a response that takes the token back, since without that a late RDMA Write
        // would be permitted.
        case Hostility::kResponseBeforeData: return invalidates;
        default: return true;
        }
    };
    std::vector<Hostility> table = hostile_->only;
    // An empty list in the configuration allows every kind.
    if (table.empty())
        for (int i = 0; i < kHostilities; i++) table.push_back(Hostility(i));
    // The row drawn, or the next one that fits the command.
    const size_t first = size_t(draw() % table.size());
    // Goes round the table once from the drawn row: with three rows and a start at 2 the order is
    // 2, 0, 1. If none fits, the command stays normal and nothing is counted.
    for (size_t k = 0; k < table.size(); k++) {
        const Hostility h = table[(first + k) % table.size()];
        if (!fits(h)) continue;
        hostile_report_.acts++;
        hostile_report_.by_kind[int(h)]++;
        return h;
    }
    return std::nullopt;
}

// Tells the transport for the time of one access that a refusal is being provoked. Returns true if
// the access was carried out, which callers treat as the breach.
bool TargetCore::Provoked(Conn& c, const std::function<bool()>& access)
{
    c.io->Provoking(true);
    const bool done = access();
    c.io->Provoking(false);
    return done;
}

void TargetCore::Breach(Conn& c, const std::string& what)
{
    std::lock_guard<std::mutex> g(lock_);
    // The list stops at 64 entries and keeps the first ones, so a long run cannot fill the memory
    // with repeats.
    if (hostile_report_.breaches.size() < 64)
        hostile_report_.breaches.push_back("connection " + std::to_string(c.id) + ": " + what);
}

void TargetCore::SendHostileLoginResponse(Conn& c)
{
    Pdu r;
    r.bhs.set_opcode(kLoginResponse);
    // T is set with both stages at 3, as if a login were being completed once more.
    r.bhs.b[1] = uint8_t(kLoginTransit | 3 << 2 | 3);
    std::memcpy(&r.bhs.b[off::kIsid], c.isid.data(), 6);
    r.bhs.set_u16(off::kTsih, c.session != nullptr ? c.session->tsih : 0);
    r.bhs.set_u32(off::kItt, c.login_itt);
    StampStatus(c, r, false);
    // Lets OnFullFeature count a Login Request that follows as a breach and not just as a wrong
    // opcode.
    c.hostile_login = true;
    SendNow(c, BuildMessage(r), 0);
}

}  // namespace isertgt
