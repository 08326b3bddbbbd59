// The firmware's DCB: per port the LOCAL, PEER and OPER views of ETS, PFC and the
// application-priority table, read and written through mailbox opcode 0x3A, and the
// DCBX agent that runs IEEE DCBX with the link partner over LLDP (IEEE 802.1AB frames
// with the IEEE 802.1Qaz ETS configuration, ETS recommendation, PFC configuration and
// application-priority TLVs). The agent advertises its OPER view with its LOCAL willing
// bits and its LOCAL ETS as the recommendation, takes the partner's TLVs as PEER and
// sets OPER by the willing rules: a willing port takes the partner's settings when the
// partner is not willing, or when both are and the partner's chassis address is the
// lower one. Each change of a PEER or OPER view goes to the function as a DCB message
// (bus callback kind 1); the firmware's parameters 0x0413xxxx (an egress queue's DCB
// priority) are kept for tests.
#include <algorithm>

#include "adapter/sim_adapter_state.h"

namespace g7 {

namespace {

constexpr ULONG kEts = 0;
constexpr ULONG kPfc = 1;
constexpr ULONG kApp = 2;
// Indexed by kEts, kPfc and kApp, so its order must follow those three values. It turns an agent
// index back into the feature code a message header carries.
constexpr UCHAR kFeatureCode[kDcbFeatures] = {G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_FEATURE_APP};

// LLDP (IEEE 802.1AB): the nearest-bridge group address, the Ethertype, TLV types.
constexpr uint8_t kLldpAddress[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};
constexpr USHORT kEtherTypeLldp = 0x88CC;
constexpr uint8_t kTlvEnd = 0;
constexpr uint8_t kTlvChassisId = 1;
constexpr uint8_t kTlvPortId = 2;
constexpr uint8_t kTlvTtl = 3;
constexpr uint8_t kTlvOrganization = 127;
constexpr uint8_t kChassisSubtypeMac = 4;
constexpr uint8_t kPortSubtypeMac = 3;
constexpr USHORT kTtlSeconds = 120;
// IEEE 802.1 organisation TLVs of IEEE 802.1Qaz.
constexpr uint8_t kOui8021[3] = {0x00, 0x80, 0xC2};
constexpr uint8_t kSubtypeEtsConfig = 0x09;
constexpr uint8_t kSubtypeEtsRecommendation = 0x0A;
constexpr uint8_t kSubtypePfcConfig = 0x0B;
constexpr uint8_t kSubtypeAppPriority = 0x0C;
// Counts the bytes after the two-byte TLV header: 3 of OUI, 1 of subtype, 1 of flags, then the
// priority (4), bandwidth (8) and TSA (8) tables, 25 in all. ParseTlvs accepts an ETS TLV of
// exactly this length.
constexpr size_t kEtsTlvLength = 25;
constexpr size_t kPfcTlvLength = 6;
constexpr size_t kAppTlvBase = 5;
constexpr size_t kAppEntryLength = 3;
// The shortest Ethernet frame without its checksum; DcbxSend pads shorter frames with zeros up to
// it.
constexpr size_t kMinFrame = 60;
// How long the agent gathers changes before it sends them (machine time).
constexpr int64_t kTxHoldoff = 10'000;  // 1 ms in 100 ns units

// The DCB message and the PFC TLV number the priorities of the enable map from opposite ends of
// the byte, so the map is mirrored both ways: 0x08 (bit 3) becomes 0x80 >> 3 = 0x10, and a second
// call gives 0x08 back.
uint8_t ReverseBits(uint8_t v)
{
    uint8_t out = 0;
    for (int i = 0; i < 8; i++)
        if (v >> i & 1) out |= static_cast<uint8_t>(0x80 >> i);
    return out;
}

// A TLV header is 7 bits of type and 9 bits of length, high byte first: type 127 with length 25
// gives 0xFE00 | 0x19, sent as FE 19.
void PutTlvHeader(std::vector<uint8_t>& out, uint8_t type, size_t length)
{
    const USHORT word = static_cast<USHORT>(type << 9 | (length & 0x1ff));
    out.push_back(static_cast<uint8_t>(word >> 8));
    out.push_back(static_cast<uint8_t>(word));
}

// The length counts the four bytes of OUI and subtype written here, so the caller must append
// exactly length - 4 more bytes or the receiver loses its place in the TLVs that follow.
void PutOrganizationHeader(std::vector<uint8_t>& out, uint8_t subtype, size_t length)
{
    PutTlvHeader(out, kTlvOrganization, length);
    out.insert(out.end(), kOui8021, kOui8021 + 3);
    out.push_back(subtype);
}

// The priority table, bandwidth and TSA tables of an ETS body.
void PutEtsTables(std::vector<uint8_t>& out, const uint8_t* ets)
{
    // Twenty bytes in the order of the wire; both ETS TLVs share this layout, and ReadEtsTables
    // takes it apart at offsets 0, 4 and 12.
    out.insert(out.end(), ets + G7NIC_DCB_ETS_PRIO_MAP, ets + G7NIC_DCB_ETS_PRIO_MAP + 4);
    out.insert(out.end(), ets + G7NIC_DCB_ETS_BANDWIDTH, ets + G7NIC_DCB_ETS_BANDWIDTH + 8);
    out.insert(out.end(), ets + G7NIC_DCB_ETS_TSA, ets + G7NIC_DCB_ETS_TSA + 8);
}

// Reads 20 bytes without a check of its own, so the caller must have tested the TLV length first.
// It leaves the willing bit and class count of the view alone.
void ReadEtsTables(const uint8_t* tables, uint8_t* ets)
{
    std::memcpy(ets + G7NIC_DCB_ETS_PRIO_MAP, tables, 4);
    std::memcpy(ets + G7NIC_DCB_ETS_BANDWIDTH, tables + 4, 8);
    std::memcpy(ets + G7NIC_DCB_ETS_TSA, tables + 12, 8);
}

bool Willing(const DcbFeatureView& v, ULONG feature)
{
    // A feature other than kPfc reads the ETS offset. The application table has no willing bit of
    // its own, so callers pass kEts for it.
    return (v.msg[feature == kPfc ? G7NIC_DCB_PFC_WILLING : G7NIC_DCB_ETS_WILLING] & 1) != 0;
}

// The body bytes a view's content lies in (8-31), to compare two views by.
bool SameBody(const DcbFeatureView& a, const DcbFeatureView& b)
{
    // Bytes 0-7 are the header, which is written afresh whenever a message is built. The
    // configured, status and changed flags live beside msg, so a caller that cares about them must
    // compare them separately.
    return std::equal(a.msg.begin() + 8, a.msg.end(), b.msg.begin() + 8);
}

// The port number is added to the last byte alone, with no carry: a base ending in FF gives 00 for
// port 1. The result serves as frame source, chassis ID and port ID, and as this side's value in
// the tie-break of DcbxEvaluate.
std::array<uint8_t, 6> PortMac(const SimAdapterConfig& c, ULONG port)
{
    std::array<uint8_t, 6> mac;
    std::memcpy(mac.data(), c.mac_address, 6);
    mac[5] = static_cast<uint8_t>(mac[5] + port);
    return mac;
}

}  // namespace

// ---------------------------------------------------------------------------
// Views and the mailbox.

void SimAdapter::State::DcbDefaults(ULONG port)
{
    DcbxPort& d = dcbx[port];
    // Factory settings: willing, eight classes with the priorities in order and the
    // bandwidth shared, no PFC, FCoE and FIP on priority 3 and iSCSI on 5.
    DcbFeatureView& ets = d.views[kEts][kSimDcbLocal];
    ets.msg[G7NIC_DCB_ETS_WILLING] = 1;
    ets.msg[G7NIC_DCB_ETS_CLASSES] = 8;
    // One nibble for each priority, so the eight priorities map to eight different classes.
    G7PutBe32(ets.msg.data() + G7NIC_DCB_ETS_PRIO_MAP, 0x01234567);
    // The shares add up to 100: four pairs of 12 + 13.
    static constexpr uint8_t kBandwidth[8] = {12, 13, 12, 13, 12, 13, 12, 13};
    std::memcpy(ets.msg.data() + G7NIC_DCB_ETS_BANDWIDTH, kBandwidth, 8);
    std::memset(ets.msg.data() + G7NIC_DCB_ETS_TSA, 2, 8);
    ets.configured = true;
    DcbFeatureView& pfc = d.views[kPfc][kSimDcbLocal];
    pfc.msg[G7NIC_DCB_PFC_WILLING] = 1;
    pfc.msg[G7NIC_DCB_PFC_MAX_CLASSES] = 8;
    pfc.configured = true;
    DcbFeatureView& app = d.views[kApp][kSimDcbLocal];
    struct Entry {
        USHORT protocol;
        uint8_t priority;
        uint8_t selector;
    };
    static constexpr Entry kApps[] = {{0x8906, 3, G7NIC_DCB_APP_SEL_ETHERTYPE},
                                      {0x8914, 3, G7NIC_DCB_APP_SEL_ETHERTYPE},
                                      {3260, 5, G7NIC_DCB_APP_SEL_TCP}};
    app.msg[G7NIC_DCB_APP_COUNT] = static_cast<uint8_t>(std::size(kApps));
    for (size_t i = 0; i < std::size(kApps); i++) {
        uint8_t* e = app.msg.data() + G7NIC_DCB_APP_ENTRIES + i * G7NIC_DCB_APP_ENTRY_SIZE;
        G7PutBe16(e + G7NIC_DCB_APP_ENTRY_PROTOCOL, kApps[i].protocol);
        // Priority and selector share one byte, with the selector above the priority bits;
        // BuildTlvs splits them again for the TLV.
        e[G7NIC_DCB_APP_ENTRY_PRIO_SEL] =
            static_cast<uint8_t>(kApps[i].priority | kApps[i].selector << G7NIC_DCB_APP_SELECTOR_SHIFT);
    }
    app.configured = true;
    // OPER starts equal to LOCAL without queueing a message. The first DcbxEvaluate then finds
    // nothing to report unless LOCAL was written or a partner was heard in between.
    for (ULONG f = 0; f < kDcbFeatures; f++) d.views[f][kSimDcbOper] = d.views[f][kSimDcbLocal];
}

// Checks the whole command before it touches a view, then reads a view into the reply or writes
// LOCAL. It takes no lock itself. Returns 0, or kErrInvalid after recording a fault.
int SimAdapter::State::DcbCommand(uint8_t* cmd, ULONG length, void* reply)
{
    const uint8_t request = cmd[G7NIC_DCB_REQUEST];
    const ULONG port = cmd[G7NIC_DCB_PORT];
    const UCHAR kind = G7NIC_DcbKindOf(cmd);
    const UCHAR feature = G7NIC_DcbFeatureOf(cmd);
    const bool read = request == G7NIC_DCB_READ_REQUEST;
    const bool write = request == G7NIC_DCB_WRITE_REQUEST;
    // kDcbFeatures is one past the last index and stands for an unknown feature code until one of
    // the tests below matches.
    ULONG f = kDcbFeatures;
    if (feature == G7NIC_DCB_FEATURE_ETS || feature == G7NIC_DCB_FEATURE_ETS_ALT) f = kEts;
    if (feature == G7NIC_DCB_FEATURE_PFC) f = kPfc;
    if (feature == G7NIC_DCB_FEATURE_APP) f = kApp;
    const char* malformed = nullptr;
    // The first test that fails names the fault. A host may read the three kinds of view but write
    // LOCAL only, since PEER and OPER are worked out by the agent.
    if (length != G7NIC_DCB_MSG_SIZE || cmd[G7NIC_DCB_LEN16] != G7NIC_DCB_LEN16_VALUE)
        malformed = "length";
    else if (!read && !write)
        malformed = "request flags";
    else if (port >= kSimPorts)
        malformed = "port";
    else if (f == kDcbFeatures)
        malformed = "feature";
    else if (kind > G7NIC_DCB_KIND_OPER || (write && kind != G7NIC_DCB_KIND_LOCAL))
        malformed = "kind";
    else if (cmd[4] != 0 || cmd[6] != 0)
        malformed = "reserved bytes";
    if (malformed != nullptr) {
        Fault(FormatText("mailbox: DCB command with a bad %s (bytes %#x %#x %#x %#x, %u bytes)", malformed, cmd[0],
                         cmd[1], cmd[2], cmd[3], length));
        return kErrInvalid;
    }
    DcbxPort& d = dcbx[port];
    DcbFeatureView& view = d.views[f][kind];
    if (read) {
        // Without a reply buffer the answer is built over the command itself, so the request bytes
        // 0-3 need copying only when the two buffers differ.
        auto* out = static_cast<uint8_t*>(reply != nullptr ? reply : cmd);
        std::memcpy(out + 8, view.msg.data() + 8, G7NIC_DCB_MSG_SIZE - 8);
        // Clear these bytes before the status is filled in, so that nothing of the old buffer
        // contents is returned in them.
        std::memset(out + 4, 0, 4);
        out[G7NIC_DCB_STATUS] = static_cast<uint8_t>((view.status ? G7NIC_DCB_STATUS_FLAG : 0) |
                                                     (view.configured ? G7NIC_DCB_STATUS_CONFIGURED : 0) |
                                                     (view.changed ? G7NIC_DCB_STATUS_CHANGED : 0));
        out[G7NIC_DCB_LEN16] = G7NIC_DCB_LEN16_VALUE;
        if (out != cmd) std::memcpy(out, cmd, 4);
        // A read reports a change once: the flag is cleared after the status byte was composed, so
        // this reply still shows it and the next one does not. QueueDcbUpdate clears it in the
        // same way.
        view.changed = false;
        return 0;
    }
    // Tested before the view is altered, so a refused write leaves the LOCAL table as it was.
    if (f == kApp && (cmd[G7NIC_DCB_APP_COUNT] & G7NIC_DCB_APP_COUNT_MASK) > G7NIC_DCB_APP_MAX_ENTRIES) {
        Fault(FormatText("mailbox: DCB APP write of %u entries", cmd[G7NIC_DCB_APP_COUNT] & G7NIC_DCB_APP_COUNT_MASK));
        return kErrInvalid;
    }
    // Starting from the present view keeps its header bytes and its changed flag; the write
    // replaces the body, the status flag and the configured flag.
    DcbFeatureView written = view;
    std::memcpy(written.msg.data() + 8, cmd + 8, G7NIC_DCB_MSG_SIZE - 8);
    written.status = (cmd[G7NIC_DCB_STATUS] & G7NIC_DCB_STATUS_FLAG) != 0;
    written.configured = true;
    view = written;
    // Without the apply flag a write rests in LOCAL and OPER stays put until the next evaluation.
    // A host can thus write several features and apply them together with the last one. Passing
    // false means a frame goes out only if the advertised bytes differ.
    if ((cmd[G7NIC_DCB_STATUS] & G7NIC_DCB_STATUS_APPLY) != 0) DcbxEvaluate(port, false);
    return 0;
}

// Composes the message a mailbox read would show but leaves the changed flag set, so looking at a
// view does not disturb what the host sees. A port or kind out of range gives all zeros, and an
// unrecognised feature reads as ETS.
std::array<uint8_t, 32> SimAdapter::DcbView(ULONG port, UCHAR feature, UCHAR kind) const
{
    AdapterLock lk(state_->mu);
    std::array<uint8_t, 32> out{};
    const ULONG f = feature == kSimDcbPfc ? kPfc : feature == kSimDcbApp ? kApp : kEts;
    if (port >= kSimPorts || kind >= kDcbKinds) return out;
    const DcbFeatureView& v = state_->dcbx[port].views[f][kind];
    out = v.msg;
    // Must follow the copy of the body, which would otherwise overwrite the header; the status
    // goes in last.
    G7NIC_DcbPutHeader(out.data(), 0, static_cast<UCHAR>(port), kFeatureCode[f], kind);
    out[G7NIC_DCB_STATUS] = static_cast<uint8_t>((v.status ? G7NIC_DCB_STATUS_FLAG : 0) |
                                                 (v.configured ? G7NIC_DCB_STATUS_CONFIGURED : 0) |
                                                 (v.changed ? G7NIC_DCB_STATUS_CHANGED : 0));
    return out;
}

// ---------------------------------------------------------------------------
// The DCBX agent.

namespace {

// The LLDP frame of a port: chassis and port by MAC address, TTL, the four IEEE
// 802.1Qaz TLVs, end.
std::vector<uint8_t> BuildTlvs(const DcbxPort& d, const std::array<uint8_t, 6>& mac)
{
    std::vector<uint8_t> t;
    // Seven bytes: one of subtype and six of MAC address.
    PutTlvHeader(t, kTlvChassisId, 7);
    t.push_back(kChassisSubtypeMac);
    t.insert(t.end(), mac.begin(), mac.end());
    PutTlvHeader(t, kTlvPortId, 7);
    t.push_back(kPortSubtypeMac);
    t.insert(t.end(), mac.begin(), mac.end());
    PutTlvHeader(t, kTlvTtl, 2);
    t.push_back(static_cast<uint8_t>(kTtlSeconds >> 8));
    t.push_back(static_cast<uint8_t>(kTtlSeconds));

    const uint8_t* operEts = d.views[kEts][kSimDcbOper].msg.data();
    const uint8_t* localEts = d.views[kEts][kSimDcbLocal].msg.data();
    PutOrganizationHeader(t, kSubtypeEtsConfig, kEtsTlvLength);
    const uint8_t classes = localEts[G7NIC_DCB_ETS_CLASSES];
    // The class count has three bits, so eight is sent as 0 and ParseTlvs turns 0 back into 8.
    // Willing with eight classes gives 0x80, willing with four gives 0x84.
    t.push_back(static_cast<uint8_t>((localEts[G7NIC_DCB_ETS_WILLING] & 1) << 7 | (classes >= 8 ? 0 : classes & 7)));
    PutEtsTables(t, operEts);
    PutOrganizationHeader(t, kSubtypeEtsRecommendation, kEtsTlvLength);
    // A reserved byte stands where the configuration TLV has its willing bit and class count; a
    // recommendation carries neither.
    t.push_back(0);
    PutEtsTables(t, localEts);

    const uint8_t* operPfc = d.views[kPfc][kSimDcbOper].msg.data();
    const uint8_t* localPfc = d.views[kPfc][kSimDcbLocal].msg.data();
    PutOrganizationHeader(t, kSubtypePfcConfig, kPfcTlvLength);
    // Willing in the top bit and the class limit in the low four: the factory settings give 0x88.
    t.push_back(static_cast<uint8_t>((localPfc[G7NIC_DCB_PFC_WILLING] & 1) << 7 |
                                     (localPfc[G7NIC_DCB_PFC_MAX_CLASSES] & 0xF)));
    t.push_back(ReverseBits(operPfc[G7NIC_DCB_PFC_ENABLE_MAP]));

    const uint8_t* app = d.views[kApp][kSimDcbOper].msg.data();
    // The limit keeps the loop inside the table whatever count the view holds.
    const size_t count = std::min<size_t>(app[G7NIC_DCB_APP_COUNT] & G7NIC_DCB_APP_COUNT_MASK, G7NIC_DCB_APP_MAX_ENTRIES);
    PutOrganizationHeader(t, kSubtypeAppPriority, kAppTlvBase + kAppEntryLength * count);
    t.push_back(0);
    for (size_t i = 0; i < count; i++) {
        const uint8_t* e = app + G7NIC_DCB_APP_ENTRIES + i * G7NIC_DCB_APP_ENTRY_SIZE;
        // Worked example: FCoE, priority 3 with the Ethertype selector 0, becomes 3 << 5 | 1 =
        // 0x61, followed by 89 06. The protocol is big-endian in both forms, so its two bytes are
        // copied as they are.
        const uint8_t prioSel = e[G7NIC_DCB_APP_ENTRY_PRIO_SEL];
        const uint8_t priority = prioSel & G7NIC_DCB_APP_PRIORITY_MASK;
        const uint8_t selector = prioSel >> G7NIC_DCB_APP_SELECTOR_SHIFT & G7NIC_DCB_APP_SELECTOR_MASK;
        // The message's selectors count from 0 (Ethertype); the TLV's from 1.
        t.push_back(static_cast<uint8_t>(priority << 5 | (selector + 1)));
        t.push_back(e[G7NIC_DCB_APP_ENTRY_PROTOCOL]);
        t.push_back(e[G7NIC_DCB_APP_ENTRY_PROTOCOL + 1]);
    }
    PutTlvHeader(t, kTlvEnd, 0);
    return t;
}

// What an LLDP frame's TLVs said, in the DCB message's form.
struct PeerTlvs {
    // Stays false when the chassis ID is of another subtype than a MAC address; DcbxTakeFrame then
    // identifies the partner by the frame's source address.
    bool chassis_found = false;
    std::array<uint8_t, 6> chassis{};
    USHORT ttl = kTtlSeconds;
    // Tell a TLV that was absent from one whose contents are all zero; an absent one makes
    // DcbxTakeFrame reset the PEER view.
    bool ets = false, reco = false, pfc = false, app = false;
    DcbFeatureView etsView, recoView, pfcView, appView;
};

// False for a frame whose TLVs run past its end or lack the mandatory three.
bool ParseTlvs(const uint8_t* p, size_t length, PeerTlvs* out)
{
    size_t at = 0;
    int mandatory = 0;
    while (at + 2 <= length) {
        const USHORT header = G7GetBe16(p + at);
        const uint8_t type = static_cast<uint8_t>(header >> 9);
        const size_t len = header & 0x1ff;
        at += 2;
        // Must come before any byte of the value is read. On false, out may already hold some
        // TLVs, so the caller has to discard it.
        if (at + len > length) return false;
        const uint8_t* v = p + at;
        at += len;
        // Stops before the zero padding of a short frame. A frame that simply runs out after its
        // last TLV also leaves the loop normally.
        if (type == kTlvEnd) break;
        if (type == kTlvChassisId) {
            mandatory++;
            if (len == 7 && v[0] == kChassisSubtypeMac) {
                std::memcpy(out->chassis.data(), v + 1, 6);
                out->chassis_found = true;
            }
        } else if (type == kTlvPortId) {
            mandatory++;
        } else if (type == kTlvTtl) {
            mandatory++;
            // A TTL value too short to hold a number leaves the default of 120 seconds, so it is
            // not mistaken for the 0 that means the partner is leaving.
            if (len >= 2) out->ttl = G7GetBe16(v);
        } else if (type == kTlvOrganization && len >= 4 && std::memcmp(v, kOui8021, 3) == 0) {
            const uint8_t subtype = v[3];
            // An 802.1 TLV with an unexpected length is passed over as if absent; it does not fail
            // the frame.
            if (subtype == kSubtypeEtsConfig && len == kEtsTlvLength) {
                out->ets = true;
                uint8_t* m = out->etsView.msg.data();
                m[G7NIC_DCB_ETS_WILLING] = v[4] >> 7;
                const uint8_t classes = v[4] & 7;
                m[G7NIC_DCB_ETS_CLASSES] = classes == 0 ? 8 : classes;
                ReadEtsTables(v + 5, m);
                out->etsView.configured = true;
            } else if (subtype == kSubtypeEtsRecommendation && len == kEtsTlvLength) {
                out->reco = true;
                ReadEtsTables(v + 5, out->recoView.msg.data());
                out->recoView.configured = true;
            } else if (subtype == kSubtypePfcConfig && len == kPfcTlvLength) {
                out->pfc = true;
                uint8_t* m = out->pfcView.msg.data();
                m[G7NIC_DCB_PFC_WILLING] = v[4] >> 7;
                m[G7NIC_DCB_PFC_MAX_CLASSES] = v[4] & 0xF;
                m[G7NIC_DCB_PFC_ENABLE_MAP] = ReverseBits(v[5]);
                out->pfcView.configured = true;
            } else if (subtype == kSubtypeAppPriority && len >= kAppTlvBase && (len - kAppTlvBase) % kAppEntryLength == 0) {
                out->app = true;
                uint8_t* m = out->appView.msg.data();
                // Counts stored entries apart from those read, so skipped selectors leave no gaps
                // in the table and the count written at the end matches it. Entries beyond the
                // table's capacity are dropped.
                size_t kept = 0;
                for (size_t i = 0; i < (len - kAppTlvBase) / kAppEntryLength && kept < G7NIC_DCB_APP_MAX_ENTRIES; i++) {
                    const uint8_t* e = v + kAppTlvBase + i * kAppEntryLength;
                    const uint8_t selector = e[0] & 7;
                    // The message knows selectors 1 to 4 of the TLV only.
                    if (selector < 1 || selector > 4) continue;
                    uint8_t* to = m + G7NIC_DCB_APP_ENTRIES + kept * G7NIC_DCB_APP_ENTRY_SIZE;
                    to[G7NIC_DCB_APP_ENTRY_PROTOCOL] = e[1];
                    to[G7NIC_DCB_APP_ENTRY_PROTOCOL + 1] = e[2];
                    // The reverse of BuildTlvs: 0x61 gives priority 3 and message selector 0.
                    to[G7NIC_DCB_APP_ENTRY_PRIO_SEL] =
                        static_cast<uint8_t>((e[0] >> 5) | (selector - 1) << G7NIC_DCB_APP_SELECTOR_SHIFT);
                    kept++;
                }
                m[G7NIC_DCB_APP_COUNT] = static_cast<uint8_t>(kept);
                out->appView.configured = true;
            }
        }
    }
    return mandatory >= 3;
}

}  // namespace

// Does nothing on a port that already runs or is disabled, so callers may repeat it. The first
// evaluation announces at once rather than waiting for the holdoff. Callers hold mu.
void SimAdapter::State::DcbxStart(ULONG port)
{
    DcbxPort& d = dcbx[port];
    if (d.running || d.disabled) return;
    d.running = true;
    DcbxEvaluate(port, true);
}

// Rebuilds each OPER view from LOCAL and PEER, queues a message for those that changed, then
// refreshes the advertised TLVs. It must run after any change to LOCAL, PEER or the stored
// recommendation that should take effect. With announce set, the frame is sent even if it is
// unchanged.
void SimAdapter::State::DcbxEvaluate(ULONG port, bool announce)
{
    DcbxPort& d = dcbx[port];
    const std::array<uint8_t, 6> own = PortMac(config, port);
    // Arrays compare byte by byte from the first, which orders MAC addresses as numbers: an
    // address ending in 10 is lower than one ending in 11. Both sides apply the same test, so when
    // both are willing just one of them yields.
    const bool partner_lower = d.peer_present && d.peer_chassis < own;
    auto takes_partner = [&](ULONG f) {
        const DcbFeatureView& local = d.views[f][kSimDcbLocal];
        const DcbFeatureView& peer = d.views[f][kSimDcbPeer];
        // The application table follows the ETS willing bits.
        const ULONG willingFrom = f == kApp ? kEts : f;
        return d.peer_present && peer.configured && Willing(d.views[willingFrom][kSimDcbLocal], willingFrom) &&
               (!Willing(d.views[willingFrom][kSimDcbPeer], willingFrom) || partner_lower) && local.configured;
    };
    for (ULONG f = 0; f < kDcbFeatures; f++) {
        // LOCAL is the base, and the partner's values are laid over it. Willing bits and class
        // counts therefore stay our own, and OPER falls back to LOCAL when the partner leaves,
        // stops qualifying or sends no ETS recommendation.
        DcbFeatureView next = d.views[f][kSimDcbLocal];
        if (takes_partner(f)) {
            const uint8_t* from = d.views[f][kSimDcbPeer].msg.data();
            uint8_t* to = next.msg.data();
            if (f == kEts) {
                // ETS takes the partner's recommendation, when it sent one: the priority,
                // bandwidth and TSA tables lie together at the end of the body.
                if (d.peer_has_reco)
                    std::memcpy(to + G7NIC_DCB_ETS_PRIO_MAP, d.peer_reco.msg.data() + G7NIC_DCB_ETS_PRIO_MAP,
                                G7NIC_DCB_MSG_SIZE - G7NIC_DCB_ETS_PRIO_MAP);
            } else if (f == kPfc) {
                to[G7NIC_DCB_PFC_ENABLE_MAP] = from[G7NIC_DCB_PFC_ENABLE_MAP];
            } else {
                std::memcpy(to + G7NIC_DCB_APP_COUNT, from + G7NIC_DCB_APP_COUNT, G7NIC_DCB_MSG_SIZE - G7NIC_DCB_APP_COUNT);
            }
        }
        DcbFeatureView& oper = d.views[f][kSimDcbOper];
        // Without this test each repeated partner frame would raise another OPER message. The
        // status flag is not compared, so a write that alters it alone does not reach OPER.
        if (SameBody(oper, next) && oper.configured == next.configured) continue;
        oper = next;
        // Set before the message is queued, because QueueDcbUpdate copies the flag into it and
        // then clears it. While the agent is stopped the flag stays set for the next mailbox read.
        oper.changed = true;
        if (d.running) QueueDcbUpdate(port, f, kSimDcbOper);
    }
    if (!d.running) return;
    std::vector<uint8_t> tlvs = BuildTlvs(d, own);
    const bool changed = tlvs != d.advertised;
    // Stored before the send, since DcbxSend takes its bytes from here. A send already waiting on
    // the timer likewise picks up the newest TLVs.
    d.advertised = std::move(tlvs);
    if (announce)
        DcbxSend(port);
    else if (changed)
        DcbxScheduleSend(port);
}

void SimAdapter::State::DcbxSend(ULONG port)
{
    DcbxPort& d = dcbx[port];
    // Cleared even when nothing can be sent, so a later change can arm the timer again. If this is
    // an immediate send while the timer runs, the DPC finds the flag down and does nothing.
    d.tx_pending = false;
    if (!d.running || !ports[port].handler) return;
    const std::array<uint8_t, 6> own = PortMac(config, port);
    // Sized once, and filled in place.
    std::vector<uint8_t> frame(std::max(kMinFrame, 14 + d.advertised.size()), 0);
    // Ethernet header: destination at 0, source at 6, Ethertype at 12, TLVs from 14. Any zeros
    // behind them are padding.
    std::memcpy(frame.data(), kLldpAddress, 6);
    std::memcpy(frame.data() + 6, own.data(), 6);
    G7PutBe16(frame.data() + 12, kEtherTypeLldp);
    if (!d.advertised.empty()) std::memcpy(frame.data() + 14, d.advertised.data(), d.advertised.size());
    d.counters.lldp_sent++;
    EmitFrame(port, frame.data(), frame.size());
}

namespace {

// Runs when the holdoff ends. State is checked and the frame built under mu; delivery comes after
// the lock is released, because it calls out to the receivers.
void DcbxTxDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* d = static_cast<DcbxPort*>(context);
    SimAdapter::State& s = *d->state;
    {
        AdapterLock lk(s.mu);
        if (s.dying || !d->tx_pending) return;
        s.DcbxSend(d->port);
    }
    s.DeliverFrames();
    s.DeliverFirmwareMessages();
}

}  // namespace

void SimAdapter::State::DcbxScheduleSend(ULONG port)
{
    DcbxPort& d = dcbx[port];
    // The first change fixes the time of sending; later ones join that frame and do not push it
    // back.
    if (d.tx_pending) return;
    d.tx_pending = true;
    // Set up once, on first use. The DPC keeps a pointer to this DcbxPort, so the object must not
    // move afterwards, and CancelDcbxTimers uses the flag to skip timers that were never
    // initialised.
    if (!d.tx_timer_initialized) {
        d.state = this;
        d.port = port;
        KeInitializeTimer(&d.tx_timer);
        KeInitializeDpc(&d.tx_dpc, DcbxTxDpc, &d);
        d.tx_timer_initialized = true;
    }
    LARGE_INTEGER due;
    // A negative due time is relative: 10,000 units of 100 ns are 1 ms from now.
    due.QuadPart = -kTxHoldoff;
    KeSetTimer(&d.tx_timer, due, &d.tx_dpc);
}

// The timer is cancelled first so that it cannot queue the DPC again. A DPC that could not be
// removed may be running, so the flush waits for it. Call this without mu, which the DPC takes.
void SimAdapter::State::CancelDcbxTimers()
{
    bool queued = false;
    for (DcbxPort& d : dcbx) {
        if (!d.tx_timer_initialized) continue;
        KeCancelTimer(&d.tx_timer);
        if (!KeRemoveQueueDpc(&d.tx_dpc)) queued = true;
    }
    // The flush blocks, so it is skipped at DISPATCH_LEVEL.
    if (queued && KeGetCurrentIrql() < DISPATCH_LEVEL) KeFlushQueuedDpcs();
}

// Returns true when the agent has consumed the frame, malformed ones included, and false when it
// is not LLDP or the agent is stopped, which leaves the frame to the caller.
bool SimAdapter::State::DcbxTakeFrame(ULONG port, const uint8_t* frame, size_t length)
{
    DcbxPort& d = dcbx[port];
    if (!d.running || length < 14 || std::memcmp(frame, kLldpAddress, 6) != 0 || G7GetBe16(frame + 12) != kEtherTypeLldp)
        return false;
    rx.counters.lldp_taken++;
    d.counters.lldp_received++;
    PeerTlvs tlvs;
    if (!ParseTlvs(frame + 14, length - 14, &tlvs)) return true;  // a malformed frame is dropped, as LLDP says
    std::array<uint8_t, 6> chassis;
    if (tlvs.chassis_found)
        chassis = tlvs.chassis;
    else
        std::memcpy(chassis.data(), frame + 6, 6);
    // A TTL of 0 is how LLDP says goodbye: it wipes the PEER views and the recommendation, and
    // OPER returns to LOCAL.
    const bool leaving = tlvs.ttl == 0;
    // A partner seen for the first time, or one with another chassis, gets our frame at once.
    // Frames repeated by a known partner do not, which keeps two agents from answering each other
    // without end.
    const bool newPartner = !leaving && (!d.peer_present || chassis != d.peer_chassis);
    d.peer_present = !leaving;
    d.peer_chassis = chassis;
    d.peer_has_reco = !leaving && tlvs.reco;
    d.peer_reco = tlvs.recoView;
    const DcbFeatureView* heard[kDcbFeatures] = {&tlvs.etsView, &tlvs.pfcView, &tlvs.appView};
    const bool present[kDcbFeatures] = {tlvs.ets, tlvs.pfc, tlvs.app};
    for (ULONG f = 0; f < kDcbFeatures; f++) {
        // A TLV the partner no longer sends resets its view to an unconfigured one, so OPER stops
        // following it.
        DcbFeatureView next = leaving || !present[f] ? DcbFeatureView{} : *heard[f];
        DcbFeatureView& peer = d.views[f][kSimDcbPeer];
        if (SameBody(peer, next) && peer.configured == next.configured) continue;
        peer = next;
        peer.changed = true;
        QueueDcbUpdate(port, f, kSimDcbPeer);
    }
    // Comes after the loop, so the messages for PEER views are queued ahead of the OPER messages
    // that result from them.
    DcbxEvaluate(port, newPartner);
    return true;
}

// Takes a snapshot of the view as a message; later changes to the view do not alter it. The caller
// holds mu and must deliver the queue after releasing it.
void SimAdapter::State::QueueDcbUpdate(ULONG port, ULONG feature_index, UCHAR kind)
{
    DcbFeatureView& v = dcbx[port].views[feature_index][kind];
    std::vector<uint8_t> msg(v.msg.begin(), v.msg.end());
    G7NIC_DcbPutHeader(msg.data(), 0, static_cast<UCHAR>(port), kFeatureCode[feature_index], kind);
    msg[G7NIC_DCB_STATUS] = static_cast<uint8_t>((v.status ? G7NIC_DCB_STATUS_FLAG : 0) |
                                                 (v.configured ? G7NIC_DCB_STATUS_CONFIGURED : 0) |
                                                 (v.changed ? G7NIC_DCB_STATUS_CHANGED : 0));
    v.changed = false;
    dcbx[port].counters.updates_sent++;
    pending_messages.push_back(std::move(msg));
    // Raised after the message is in the queue, so a thread that sees the flag and takes mu will
    // find it.
    messages_pending.store(true, std::memory_order_release);
}

void SimAdapter::State::QueueFirmwareMessage(const uint8_t* message, size_t length)
{
    pending_messages.emplace_back(message, message + length);
    messages_pending.store(true, std::memory_order_release);
}

void SimAdapter::State::DeliverFirmwareMessages()
{
    // Most calls (one per frame received) find nothing queued: no lock for that.
    if (!messages_pending.load(std::memory_order_acquire)) return;
    std::vector<std::vector<uint8_t>> messages;
    SimAdapter::FirmwareMessageSink sink;
    {
        AdapterLock lk(mu);
        if (pending_messages.empty()) return;
        // The queue and the sink are taken under the lock but the sink is called outside it, so it
        // may call back into the adapter. Messages taken while no sink is set are dropped.
        messages.swap(pending_messages);
        // Relaxed is enough, since the flag is raised and lowered under mu; clearing it later,
        // outside the lock, could lose a message queued in between.
        messages_pending.store(false, std::memory_order_relaxed);
        sink = message_sink;
    }
    if (!sink) return;
    for (const std::vector<uint8_t>& m : messages) sink(m.data(), m.size());
}

void SimAdapter::SetFirmwareMessageSink(FirmwareMessageSink sink)
{
    // A delivery already under way keeps the copy of the old sink it took.
    AdapterLock lk(state_->mu);
    state_->message_sink = std::move(sink);
}

void SimAdapter::PushFirmwareMessage(const uint8_t* message, size_t length)
{
    State& s = *state_;
    // Messages that are empty or longer than 64 bytes are ignored without an error.
    if (message == nullptr || length == 0 || length > 64) return;
    {
        AdapterLock lk(s.mu);
        s.QueueFirmwareMessage(message, length);
    }
    s.DeliverFirmwareMessages();
}

void SimAdapter::SetViDcb(USHORT vi, bool dcb)
{
    State& s = *state_;
    {
        AdapterLock lk(s.mu);
        auto it = s.rx.vis.find(vi);
        if (it == s.rx.vis.end()) return;
        // Once set, the flag stays: a call with false neither clears it nor stops the agent. An
        // unknown VI is ignored.
        it->second.dcb = it->second.dcb || dcb;
        if (dcb) s.DcbxStart(it->second.port);
    }
    s.DeliverFrames();
    s.DeliverFirmwareMessages();
}

bool SimAdapter::DcbxRunning(ULONG port) const
{
    AdapterLock lk(state_->mu);
    return port < kSimPorts && state_->dcbx[port].running;
}

void SimAdapter::SetDcbxEnabled(ULONG port, bool enabled)
{
    State& s = *state_;
    {
        AdapterLock lk(s.mu);
        if (port >= kSimPorts) return;
        DcbxPort& d = s.dcbx[port];
        // Set before DcbxStart is called, which refuses to start a disabled port.
        d.disabled = !enabled;
        if (!enabled) {
            // The views keep their contents. A send still on the timer ends in DcbxSend without a
            // frame, because the agent no longer runs.
            d.running = false;
        } else {
            bool dcb = false;
            // Enabling alone does not start the agent; at least one VI on this port must have DCB
            // set. Otherwise it starts with the next SetViDcb.
            for (const auto& [vi, v] : s.rx.vis) dcb = dcb || (v.port == port && v.dcb);
            if (dcb) s.DcbxStart(port);
        }
    }
    s.DeliverFrames();
    s.DeliverFirmwareMessages();
}

SimDcbxCounters SimAdapter::DcbxCounters(ULONG port) const
{
    AdapterLock lk(state_->mu);
    // A copy taken under the lock; a port out of range reads as default counters.
    return port < kSimPorts ? state_->dcbx[port].counters : SimDcbxCounters{};
}

std::optional<ULONG> SimAdapter::EgressDcbPriority(ULONG eq_qid) const
{
    AdapterLock lk(state_->mu);
    auto it = state_->egress_dcb_priority.find(eq_qid);
    // Tells a queue with no recorded priority from one whose priority is 0.
    if (it == state_->egress_dcb_priority.end()) return std::nullopt;
    return it->second;
}

void SimAdapter::InjectMailboxFailureWhen(MailboxMatch match, int result, ULONG count)
{
    AdapterLock lk(state_->mu);
    // Adds to the rules already present instead of replacing them.
    state_->mailbox_matches.push_back(State::MatchedInjection{std::move(match), result, count});
}

}  // namespace g7
