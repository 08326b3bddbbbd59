// The dcb scenario: two G9 machines back to back, "*QOS" on both (eight processors and
// receive queues each, as QoS needs), hardware timestamping on both. The adapters'
// firmware runs IEEE DCBX over LLDP; once the first exchange has settled the capture
// starts and A's NDIS sets its QoS parameters, not willing: two traffic classes at
// 50/50 (priorities 3 and 5 in the second), PFC on priority 3 and iSCSI (TCP 3260) to
// priority 5. B keeps its willing defaults, so its firmware takes A's settings. Both
// hosts print their local set (the driver's), the remote and operational sets as the
// QoS OIDs answer them, and the QoS indications NDIS got. Then A sends PTP Sync and
// Delay_Req messages, asking for a transmit timestamp, and B, whose firmware steers PTP
// event messages to its first receive queue stamped on arrival, prints each receive
// stamp beside A's transmit stamps. The run fails when B's operational set is not A's
// recommendation, A's is not what its NDIS set, B's remote set is not A's, an
// indication is missing, a PTP message is lost or unstamped, a receive stamp precedes
// its transmit stamp, or a verifier finding or device fault shows.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "back_to_back_run.h"
#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "g7/ndis_receive.h"
#include "g7/ndis_send.h"
#include "g7/pcap.h"
#include "g7_formats.h"
#include "nic/adapter.h"
#include "scenarios.h"

namespace g7sim {

namespace {

// Length of the buffer offered to both set queries and of the copy taken from the driver's local
// set. With elements starting at offset 64 it leaves 128 bytes, which is eight 16-byte elements,
// as many as Read takes.
constexpr ULONG kQosSetSize = 192;
constexpr USHORT kIscsiPort = 3260;
constexpr UCHAR kIscsiPriority = 5;
constexpr UCHAR kLosslessPriority = 3;
// Bound on Settle: each round advances 2 ms, so it gives up after 50 rounds, 100 ms of requested
// time, that each brought new frames.
constexpr int kSettleRounds = 50;
// These are the values ParsePtp gets from the low four bits of a PTP header's first byte.
constexpr uint8_t kPtpSync = 0;
constexpr uint8_t kPtpDelayReq = 1;
// The cable between the two ports, in machine time: a receive stamp lies this far behind
// the transmit.
constexpr g7::Ticks kCableDelay = g7::Microseconds(2);

// printf's %llu needs exactly unsigned long long, while uint64_t may be unsigned long on some
// platforms.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// The parameters A's NDIS sets: not willing, two classes sharing the link, the
// lossless priority and iSCSI's in the second.
std::vector<uint8_t> AParameters()
{
    // The zero fill carries meaning: the priorities not named below stay in class 0, and classes 2
    // to 7 keep no bandwidth.
    std::vector<uint8_t> buffer(64 + sizeof(NDIS_QOS_CLASSIFICATION_ELEMENT), 0);
    auto* p = reinterpret_cast<NDIS_QOS_PARAMETERS*>(buffer.data());
    p->Header.Type = NDIS_OBJECT_TYPE_QOS_PARAMETERS;
    p->Header.Revision = NDIS_QOS_PARAMETERS_REVISION_1;
    p->Header.Size = static_cast<USHORT>(buffer.size());
    // Leaving out NDIS_QOS_PARAMETERS_WILLING is what makes the set not willing. Each of the three
    // parts, ETS, PFC and classification, is marked both changed and configured.
    p->Flags = NDIS_QOS_PARAMETERS_ETS_CHANGED | NDIS_QOS_PARAMETERS_ETS_CONFIGURED | NDIS_QOS_PARAMETERS_PFC_CHANGED |
               NDIS_QOS_PARAMETERS_PFC_CONFIGURED | NDIS_QOS_PARAMETERS_CLASSIFICATION_CHANGED |
               NDIS_QOS_PARAMETERS_CLASSIFICATION_CONFIGURED;
    p->NumTrafficClasses = 2;
    // The table is indexed by priority and holds the class, so priorities 0 to 7 read 0 0 0 1 0 1
    // 0 0.
    p->PriorityAssignmentTable[kLosslessPriority] = 1;
    p->PriorityAssignmentTable[kIscsiPriority] = 1;
    // Shares are percentages and the two must add up to 100.
    p->TcBandwidthAssignmentTable[0] = 50;
    p->TcBandwidthAssignmentTable[1] = 50;
    p->TsaAssignmentTable[0] = NDIS_QOS_TSA_ETS;
    p->TsaAssignmentTable[1] = NDIS_QOS_TSA_ETS;
    // A bitmap with one bit per priority: priority 3 gives 1 << 3, that is 0x08.
    p->PfcEnable = 1u << kLosslessPriority;
    p->NumClassificationElements = 1;
    p->ClassificationElementSize = sizeof(NDIS_QOS_CLASSIFICATION_ELEMENT);
    // This offset, the 64 in the buffer's size and the 64 in the copy at the end must change
    // together. It has to lie at or beyond the end of the fixed structure, or the element would
    // overwrite its last fields.
    p->FirstClassificationElementOffset = 64;
    NDIS_QOS_CLASSIFICATION_ELEMENT e{};
    e.Header.Type = NDIS_OBJECT_TYPE_QOS_CLASSIFICATION_ELEMENT;
    e.Header.Revision = NDIS_QOS_CLASSIFICATION_ELEMENT_REVISION_1;
    e.Header.Size = sizeof(e);
    e.ConditionSelector = NDIS_QOS_CONDITION_TCP_PORT;
    e.ConditionField = kIscsiPort;
    e.ActionSelector = NDIS_QOS_ACTION_PRIORITY;
    e.ActionField = kIscsiPriority;
    std::memcpy(buffer.data() + 64, &e, sizeof(e));
    return buffer;
}

// A set's settings that DCBX carries, for comparing two sets whatever else they hold.
struct Settings {
    bool willing = false;
    ULONG classes = 0;
    std::array<UCHAR, 8> priorities{}, bandwidth{}, tsa{};
    ULONG pfc = 0;
    std::vector<std::array<USHORT, 3>> elements;  // selector, field, priority

    // Leaves `willing` out on purpose: B's operational set must hold A's tables and yet be
    // willing, so RunDcb checks that flag by itself. The elements are compared in order, so the
    // same rules in another order count as different.
    bool SameTables(const Settings& o) const
    {
        return classes == o.classes && priorities == o.priorities && bandwidth == o.bandwidth && tsa == o.tsa &&
               pfc == o.pfc && elements == o.elements;
    }
};

// Turns a raw set into Settings. A set too short for the fixed structure gives the defaults, with
// no classes, which can't match A's two-class set, so an empty or cut answer shows up as a
// mismatch.
Settings Read(const std::vector<uint8_t>& set)
{
    Settings s;
    if (set.size() < sizeof(NDIS_QOS_PARAMETERS)) return s;
    // Copied out instead of cast, so the byte buffer needs no particular alignment.
    NDIS_QOS_PARAMETERS p;
    std::memcpy(&p, set.data(), sizeof(p));
    s.willing = (p.Flags & NDIS_QOS_PARAMETERS_WILLING) != 0;
    s.classes = p.NumTrafficClasses;
    std::memcpy(s.priorities.data(), p.PriorityAssignmentTable, 8);
    std::memcpy(s.bandwidth.data(), p.TcBandwidthAssignmentTable, 8);
    std::memcpy(s.tsa.data(), p.TsaAssignmentTable, 8);
    s.pfc = p.PfcEnable;
    // The count comes from the set itself, so the loop is held to eight elements whatever it says.
    for (ULONG i = 0; i < p.NumClassificationElements && i < 8; i++) {
        // Steps by the set's own element size, so longer elements are still walked correctly. For
        // A's set the first element is at 64 + 0 * 16 = 64 and ends at 80, exactly the buffer's
        // size, so it passes the check below.
        const size_t at = p.FirstClassificationElementOffset + size_t{i} * p.ClassificationElementSize;
        if (at + sizeof(NDIS_QOS_CLASSIFICATION_ELEMENT) > set.size()) break;
        NDIS_QOS_CLASSIFICATION_ELEMENT e;
        std::memcpy(&e, set.data() + at, sizeof(e));
        // The header, flags and action selector are dropped, so two elements that differ just in
        // those compare equal.
        s.elements.push_back({e.ConditionSelector, e.ConditionField, e.ActionField});
    }
    return s;
}

// A selector not listed reads as "default" too, so the result can always be printed and is never
// null.
const char* SelectorName(USHORT selector)
{
    switch (selector) {
    case NDIS_QOS_CONDITION_TCP_PORT: return "TCP port";
    case NDIS_QOS_CONDITION_UDP_PORT: return "UDP port";
    case NDIS_QOS_CONDITION_TCP_OR_UDP_PORT: return "TCP/UDP port";
    case NDIS_QOS_CONDITION_ETHERTYPE: return "Ethertype";
    case NDIS_QOS_CONDITION_NETDIRECT_PORT: return "NetworkDirect port";
    default: return "default";
    }
}

// An empty set stands for one that could not be had: the driver had none, or the query failed. A
// set that is not empty but too short is printed with Read's default values.
std::string Describe(const std::vector<uint8_t>& set)
{
    if (set.empty()) return "(none)";
    const Settings s = Read(set);
    std::string out = s.willing ? "willing" : "not willing";
    char text[160];
    snprintf(text, sizeof(text), ", %u traffic class%s; priority->class", s.classes, s.classes == 1 ? "" : "es");
    out += text;
    // std::to_string promotes the UCHAR to int, so the value comes out as digits and not as a
    // character.
    for (UCHAR c : s.priorities) out += " " + std::to_string(c);
    out += "; bandwidth";
    for (UCHAR b : s.bandwidth) out += " " + std::to_string(b);
    out += "; TSA";
    for (UCHAR t : s.tsa) out += " " + std::to_string(t);
    out += "; PFC on";
    bool any = false;
    // The shift binds tighter than the `&`, so each pass tests one bit; 0x08 prints " 3". The
    // comma operator keeps the text and the note that something was printed in the same statement.
    for (int i = 0; i < 8; i++)
        if (s.pfc >> i & 1) out += " " + std::to_string(i), any = true;
    if (!any) out += " no priority";
    out += "; classification:";
    if (s.elements.empty()) out += " none";
    for (const auto& e : s.elements) {
        // Ethertypes read best in hex, ports in decimal. A's element gives " TCP port 3260 -> 5;".
        snprintf(text, sizeof(text), e[0] == NDIS_QOS_CONDITION_ETHERTYPE ? " %s 0x%04x -> %u;" : " %s %u -> %u;",
                 SelectorName(e[0]), e[1], e[2]);
        out += text;
    }
    // Drops the semicolon after the last element; the "none" text has none to drop.
    if (out.back() == ';') out.pop_back();
    return out;
}

// Null marks a code this scenario does not report, and PrintIndications skips it.
const char* IndicationName(NDIS_STATUS code)
{
    switch (code) {
    case NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE: return "operational parameters";
    case NDIS_STATUS_QOS_REMOTE_PARAMETERS_CHANGE: return "remote parameters";
    case NDIS_STATUS_TIMESTAMP_CAPABILITY: return "timestamp capability";
    case NDIS_STATUS_TIMESTAMP_CURRENT_CONFIG: return "timestamp current configuration";
    default: return nullptr;
    }
}

// Lets the pair run until the wire stays quiet: the agents' transmit holdoffs end and
// every message and frame has been taken.
bool Settle(g7::BackToBack& pair)
{
    for (int round = 0; round < kSettleRounds; round++) {
        // Frames of both directions are counted, and a round that adds none means quiet. If the
        // count goes from 10 to 12 in one round and stays at 12 in the next, the second round
        // returns true.
        const uint64_t before = pair.FromA().frames + pair.FromB().frames;
        {
            // The machine's scope ends before the pair is drained. Advancing first lets timers due
            // in these 2 ms put their frames on the wire, for the drain to deliver within the same
            // round.
            g7::MachineScope scope(*pair.a().machine);
            pair.a().machine->Advance(g7::Milliseconds(2));
        }
        if (!pair.Drain()) return false;
        if (pair.FromA().frames + pair.FromB().frames == before) return true;
    }
    return false;
}

// An empty vector means no set. The local one has no status beside it because it is read straight
// from the driver's memory and not through an OID.
struct HostSets {
    std::vector<uint8_t> local, remote, operational;
    NDIS_STATUS remote_status = 0, operational_status = 0;
};

// Must run inside the host's MachineScope, which SetsOf enters. The status is stored before the
// failure return, so the caller can tell a refused query from an empty answer.
std::vector<uint8_t> QuerySet(g7::BackToBackHost& h, NDIS_OID oid, NDIS_STATUS* status)
{
    std::vector<uint8_t> buffer(kQosSetSize, 0);
    g7::NdisOidResult r = g7::NdisOidRequest(h.adapter, NdisRequestQueryInformation, oid, &buffer);
    *status = r.status;
    if (r.status != NDIS_STATUS_SUCCESS) return {};
    // Cut to what the driver wrote, so the unused zeros at the end are not taken for part of the
    // set.
    buffer.resize(r.bytes_written);
    return buffer;
}

HostSets SetsOf(g7::BackToBackHost& h)
{
    g7::MachineScope scope(*h.machine);
    HostSets sets;
    auto* nic = static_cast<NicCtx*>(g7::NdisAdapterContext(h.adapter));
    // Without an adapter context or a local set the vector stays empty and is printed as "(none)".
    if (nic != nullptr && nic->QosLocal != nullptr) {
        const auto* local = static_cast<const uint8_t*>(nic->QosLocal);
        // Copies the full 192 bytes whatever size the set's header gives, so the driver's block
        // must be at least that long. The copy stays valid once the scope has ended.
        sets.local.assign(local, local + kQosSetSize);
    }
    sets.remote = QuerySet(h, OID_QOS_REMOTE_PARAMETERS, &sets.remote_status);
    sets.operational = QuerySet(h, OID_QOS_OPERATIONAL_PARAMETERS, &sets.operational_status);
    return sets;
}

// QoS and timestamp indications NDIS got, printed; returns the QoS ones by code.
std::map<NDIS_STATUS, std::vector<std::vector<uint8_t>>> PrintIndications(g7::BackToBackHost& h)
{
    g7::MachineScope scope(*h.machine);
    std::map<NDIS_STATUS, std::vector<std::vector<uint8_t>>> qos;
    for (const g7::NdisStatusRecord& r : g7::NdisTakeStatusIndications(h.adapter)) {
        const char* name = IndicationName(r.code);
        if (name == nullptr) continue;
        // The two QoS codes are both printed and handed back, since RunDcb's verdict rests on
        // them; timestamp indications are just printed.
        if (r.code == NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE || r.code == NDIS_STATUS_QOS_REMOTE_PARAMETERS_CHANGE) {
            printf("%s NDIS got: %s (%#x): %s\n", h.label.c_str(), name, static_cast<unsigned>(r.code),
                   Describe(r.buffer).c_str());
            qos[r.code].push_back(r.buffer);
        } else {
            printf("%s NDIS got: %s (%#x), %zu bytes\n", h.label.c_str(), name, static_cast<unsigned>(r.code),
                   r.buffer.size());
        }
    }
    return qos;
}

// One PTP message A sent and what became of it.
struct PtpMessage {
    // Type and sequence together identify a message, as a Sync and a Delay_Req share each sequence
    // number. A stamp of 0 means that none was got.
    uint8_t type = 0;
    uint16_t sequence = 0;
    bool completed = false;
    NDIS_STATUS status = 0;
    uint64_t a_ndis_stamp = 0;     // the transmit stamp A's NDIS got
    uint64_t a_adapter_stamp = 0;  // A's clock as the frame left (the adapter's note)
    bool received = false;
    uint64_t b_stamp = 0;  // the receive stamp B's NDIS got
};

// Accepts an untagged IPv4 frame without IP options, carrying UDP to port 319, the PTP event port.
// A VLAN-tagged frame fails at the Ethertype. On false the outputs are left unset, so callers must
// not read them.
bool ParsePtp(const std::vector<uint8_t>& frame, uint8_t* type, uint16_t* sequence)
{
    const size_t l4 = 14 + 20;
    // The length test stands first and guards the reads after it: 34 bytes up to UDP, 8 of UDP and
    // 34 of PTP header make 76 at least. Byte 23 is the IP protocol, at 14 + 9.
    if (frame.size() < l4 + 8 + 34 || G7GetBe16(frame.data() + 12) != 0x0800 || frame[23] != g7::kIpProtoUdp ||
        G7GetBe16(frame.data() + l4 + 2) != 319)
        return false;
    // The PTP header starts at byte 42. Its first byte holds the message type in the low half, and
    // the big-endian sequence number is 30 bytes in, at frame bytes 72 and 73.
    const uint8_t* ptp = frame.data() + l4 + 8;
    *type = ptp[0] & 0x0f;
    *sequence = G7GetBe16(ptp + 30);
    return true;
}

}  // namespace

// Bad options return before anything boots. After that a failed check is noted in `outcome` and
// the run goes on, so one run can report several mismatches, and the pair is stopped even when its
// start failed.
Result RunDcb(const Options& options)
{
    // Counts pairs: the default of 4 sends 4 Sync and 4 Delay_Req messages. The upper limit of
    // 1000 keeps the sequence well inside its 16 bits.
    int messages = 4;
    std::string error;
    if (!options.Int("--ptp", 1, 1000, &messages, &error)) return UsageError("dcb", error);
    const std::string pcap = options.Value("--pcap");
    // The capture is made before anything boots: a path that cannot be written costs nothing.
    std::shared_ptr<g7::PcapFile> capture;
    if (!pcap.empty()) {
        capture = g7::PcapFile::Create(pcap, g7::PcapFile::kNoBound, &error);
        if (capture == nullptr) return UsageError("dcb", error);
    }
    Outcome outcome("dcb");

    g7::BackToBackOptions start;
    start.chip = g7::ChipGeneration::G9;
    start.processors = 8;
    start.ptp_capable = true;
    start.keywords = {{"*QOS", 1}, {"*NumRSSQueues", 8}, {"*PtpHardwareTimestamp", 1}};

    printf("dcb: two G9 machines back to back, *QOS 1 and hardware timestamping on both\n");
    // Shows the line before the two machines start, even when stdout is buffered into a file or
    // pipe.
    fflush(stdout);
    g7::BackToBack pair;
    std::string why;
    bool ok = pair.Start(start, &why);
    g7::BackToBackHost& a = pair.a();
    g7::BackToBackHost& b = pair.b();
    auto fail = [&](const std::string& text) { outcome.Fail(text); };
    // `ok` reflects the start alone. When it is false the whole exchange below is skipped and
    // control goes straight to the stop.
    if (!ok) fail(why);

    HostSets setsA, setsB;
    std::vector<PtpMessage> ptp;
    g7::SimDcbxCounters dcbxA{}, dcbxB{};
    if (ok) {
        if (!Settle(pair)) fail("the first DCBX exchange did not settle");
        // Throws away what the first exchange indicated. Otherwise those old indications would
        // satisfy the checks below even if A's set had raised none.
        for (g7::BackToBackHost* h : {&a, &b}) {
            g7::MachineScope scope(*h->machine);
            (void)g7::NdisTakeStatusIndications(h->adapter);
        }
        if (capture != nullptr) {
            pair.CaptureTo(capture);
            printf("capturing the wire to %s from here on (the first LLDP exchange has settled)\n", pcap.c_str());
        }

        // A's NDIS sets its QoS parameters.
        std::vector<uint8_t> parameters = AParameters();
        // Described before the request, because a method request gets the buffer by pointer and
        // may write its answer there.
        printf("%s NDIS sets OID_QOS_PARAMETERS: %s\n", a.label.c_str(), Describe(parameters).c_str());
        {
            g7::MachineScope scope(*a.machine);
            g7::NdisOidResult r = g7::NdisOidRequest(a.adapter, NdisRequestMethod, OID_QOS_PARAMETERS, &parameters);
            if (r.status != NDIS_STATUS_SUCCESS) fail("OID_QOS_PARAMETERS failed");
        }
        // The sets and indications are looked at once the wire is quiet, as B takes A's settings
        // from LLDP frames that have to cross first.
        if (!Settle(pair)) fail("the DCBX exchange after A's set did not settle");
        // Taken before SetsOf queries the OIDs, so these maps hold what the exchange raised and
        // nothing the queries caused.
        auto indicationsA = PrintIndications(a);
        auto indicationsB = PrintIndications(b);
        setsA = SetsOf(a);
        setsB = SetsOf(b);
        for (g7::BackToBackHost* h : {&a, &b}) {
            const HostSets& s = h == &a ? setsA : setsB;
            printf("%s local:       %s\n", h->label.c_str(), Describe(s.local).c_str());
            printf("%s remote:      %s\n", h->label.c_str(), Describe(s.remote).c_str());
            printf("%s operational: %s\n", h->label.c_str(), Describe(s.operational).c_str());
        }
        // The OID answers above may have raised indications of their own.
        (void)PrintIndications(a);
        (void)PrintIndications(b);
        dcbxA = a.sim().DcbxCounters(0);
        dcbxB = b.sim().DcbxCounters(0);
        printf("LLDP: %s sent %llu and took %llu, %s sent %llu and took %llu; DCB messages to the drivers: %llu and "
               "%llu\n",
               a.label.c_str(), U(dcbxA.lldp_sent), U(dcbxA.lldp_received), b.label.c_str(), U(dcbxB.lldp_sent),
               U(dcbxB.lldp_received), U(dcbxA.updates_sent), U(dcbxB.updates_sent));

        // Built afresh, since `parameters` went through the request and may have changed.
        const Settings set = Read(AParameters());
        const Settings operA = Read(setsA.operational), operB = Read(setsB.operational), remoteB = Read(setsB.remote);
        // The status is tested apart from the tables, so a failed query is reported whatever Read
        // makes of its empty result.
        if (setsA.operational_status != NDIS_STATUS_SUCCESS || !operA.SameTables(set) || operA.willing)
            fail(a.label + "'s operational set is not what its NDIS set");
        if (setsB.remote_status != NDIS_STATUS_SUCCESS || !remoteB.SameTables(set) || remoteB.willing)
            fail(b.label + "'s remote set is not what " + a.label + " advertises");
        // B follows A's tables but keeps its own willing flag, so here the flag must be set, the
        // opposite of the two checks above.
        if (setsB.operational_status != NDIS_STATUS_SUCCESS || !operB.SameTables(set) || !operB.willing)
            fail(b.label + "'s operational set is not " + a.label + "'s recommendation");
        // Indexing the map adds an empty list for a code that never came, so a missing indication
        // and an empty list are the same case.
        if (indicationsB[NDIS_STATUS_QOS_REMOTE_PARAMETERS_CHANGE].empty())
            fail(b.label + "'s NDIS got no remote-parameters indication");
        if (indicationsB[NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE].empty())
            fail(b.label + "'s NDIS got no operational-parameters indication");
        if (indicationsA[NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE].empty())
            fail(a.label + "'s NDIS got no operational-parameters indication");

        // PTP: A sends Sync and Delay_Req messages of its own, B stamps them on arrival.
        std::mutex lock;
        // The lambda keeps B's machine scope to this one lookup.
        auto* nicB = [&] {
            g7::MachineScope scope(*b.machine);
            return static_cast<NicCtx*>(g7::NdisAdapterContext(b.adapter));
        }();
        printf("%s PTP: receive timestamping %s, %s flags %#x; %s flags %#x\n", b.label.c_str(),
               b.sim().PtpState(0).rx_timestamping ? "on" : "off", b.label.c_str(),
               nicB != nullptr ? static_cast<unsigned>(nicB->CurrTimestampFlags) : 0u, a.label.c_str(),
               [&] {
                   g7::MachineScope scope(*a.machine);
                   auto* n = static_cast<NicCtx*>(g7::NdisAdapterContext(a.adapter));
                   return n != nullptr ? static_cast<unsigned>(n->CurrTimestampFlags) : 0u;
               }());
        {
            g7::MachineScope scope(*b.machine);
            // The handler captures `ptp` and `lock` by reference, so it has to be removed before
            // they go out of scope.
            g7::NdisSetReceiveHandler(b.adapter, [&](const g7::NdisReceiveIndication& indication) {
                for (PNET_BUFFER_LIST nbl = indication.chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
                    // The stamp travels as a number in a pointer-sized slot of the list. It
                    // belongs to the list, so each frame in that list gets the same one.
                    const auto stamp = static_cast<uint64_t>(
                        reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(nbl, NetBufferListTimestamp)));
                    for (const std::vector<uint8_t>& frame : g7::NdisReceivedFrames(nbl)) {
                        uint8_t type;
                        uint16_t sequence;
                        if (!ParsePtp(frame, &type, &sequence)) continue;
                        // The sending loop grows `ptp`, which may move its entries, so the search
                        // and the update are done under the lock.
                        std::lock_guard<std::mutex> g(lock);
                        for (PtpMessage& m : ptp)
                            if (m.type == type && m.sequence == sequence) m.received = true, m.b_stamp = stamp;
                    }
                }
                // With the resources flag the driver keeps ownership and takes the lists back when
                // the handler returns, so they must not be returned here. Otherwise they are
                // returned once, after the last read of the chain.
                if ((indication.flags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0)
                    g7::NdisReturnNetBufferLists(b.adapter, indication.chain);
            });
        }
        {
            g7::MachineScope scope(*a.machine);
            g7::SendNblFactory factory;
            std::vector<PNET_BUFFER_LIST> completed;
            // Just collects the lists. The loop below reads their status and stamp and releases
            // them, so a list must stay intact until then.
            g7::NdisSetSendCompleteHandler(a.adapter, [&](PNET_BUFFER_LIST chain) {
                std::lock_guard<std::mutex> g(lock);
                for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
                    completed.push_back(nbl);
            });
            g7::FrameFields fields;
            fields.src_mac = a.mac();
            fields.dst_mac = b.mac();
            for (int i = 0; i < messages && !Interrupted(); i++) {
                for (uint8_t type : {kPtpSync, kPtpDelayReq}) {
                    PtpMessage m;
                    m.type = type;
                    m.sequence = static_cast<uint16_t>(i + 1);
                    {
                        // The entry goes in before the send so B's handler can find it whenever
                        // the frame arrives. The lock is let go before sending, because both
                        // handlers take this same non-recursive mutex.
                        std::lock_guard<std::mutex> g(lock);
                        ptp.push_back(m);
                    }
                    g7::SendNblFactory::Nb nb;
                    nb.frame = g7::BuildPtpEventFrame(fields, type, m.sequence, 0x02473700FFFE000AULL);
                    PNET_BUFFER_LIST nbl = factory.Build({nb});
                    // Asks for a transmit stamp on this list, so it has to be set before the list
                    // is handed over.
                    NET_BUFFER_LIST_NBL_FLAGS(nbl) |= NDIS_NBL_FLAGS_CAPTURE_TIMESTAMP_ON_TRANSMIT;
                    g7::NdisSendNetBufferLists(a.adapter, nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
                    // A's completion comes back, the frame spends the cable's time on the
                    // wire, B takes it.
                    a.machine->Drain();
                    a.machine->Advance(kCableDelay);
                    if (!pair.Drain()) fail("PTP traffic did not settle");
                    // Taken after the drain, not across it, since handlers running during the
                    // drain need it.
                    std::lock_guard<std::mutex> g(lock);
                    for (PNET_BUFFER_LIST done : completed) {
                        // One message is out at a time, so a completion seen here belongs to the
                        // newest entry. Sending several before this point would credit them all to
                        // the last one.
                        PtpMessage& last = ptp.back();
                        last.completed = true;
                        last.status = NET_BUFFER_LIST_STATUS(done);
                        last.a_ndis_stamp = static_cast<uint64_t>(
                            reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(done, NetBufferListTimestamp)));
                        // Released after its status and stamp have been read; clearing the vector
                        // then keeps the next pass from releasing it again.
                        factory.Release(done);
                    }
                    completed.clear();
                }
            }
            // The handler refers to `completed`, which ends with this block, so it is removed
            // first.
            g7::NdisSetSendCompleteHandler(a.adapter, {});
            std::vector<g7::SimTransmitStamp> stamps = a.sim().TakeTransmitStamps(0);
            // The adapter's notes hold the frame, not the list, so they are matched to messages by
            // type and sequence, as on B.
            for (const g7::SimTransmitStamp& s : stamps) {
                uint8_t type;
                uint16_t sequence;
                if (!ParsePtp(s.frame, &type, &sequence)) continue;
                for (PtpMessage& m : ptp)
                    if (m.type == type && m.sequence == sequence) m.a_adapter_stamp = s.clock;
            }
        }
        {
            g7::MachineScope scope(*b.machine);
            // Removed while `ptp` and `lock` still exist, so a frame arriving during the stop does
            // not reach them.
            g7::NdisSetReceiveHandler(b.adapter, {});
        }
        const g7::SimReceiveCounters engineB = b.sim().ReceiveCounters();
        // Machine time is in ticks of 100 ns, hence the factor: 2 us is 20 ticks, printed as 2000
        // ns. The stamps count the adapter's clock instead, where 2 us at 343.75 MHz is 687.5
        // periods.
        printf("PTP (clock at 343.75 MHz of machine time; the cable takes %lld ns): %llu messages stamped by %s's "
               "adapter\n",
               static_cast<long long>(kCableDelay * 100), U(engineB.ptp_stamped), b.label.c_str());
        for (const PtpMessage& m : ptp) {
            // The unsigned difference is cast to signed, so a receive stamp 5 behind prints as -5
            // and not as a huge number.
            printf("  %-9s seq %u: %s transmit stamp %llu (its adapter's clock as it left: %llu), %s receive stamp "
                   "%llu (+%lld ticks)\n",
                   m.type == kPtpSync ? "Sync" : "Delay_Req", m.sequence, a.label.c_str(), U(m.a_ndis_stamp),
                   U(m.a_adapter_stamp), b.label.c_str(), U(m.b_stamp),
                   static_cast<long long>(m.b_stamp - m.a_adapter_stamp));
            const std::string name = std::string(m.type == kPtpSync ? "Sync" : "Delay_Req") + " " +
                                     std::to_string(m.sequence);
            // Send side and receive side are judged separately, so one message can fail twice, but
            // each side reports just its first cause: a send that did not complete is not also
            // reported as unstamped.
            if (!m.completed || m.status != NDIS_STATUS_SUCCESS)
                fail(name + ": " + a.label + "'s send did not complete");
            else if (m.a_ndis_stamp == 0 || m.a_adapter_stamp == 0)
                fail(name + ": no transmit stamp");
            // The receive stamp is held against both transmit stamps, the one NDIS got and the
            // adapter's own. Equal stamps pass.
            if (!m.received)
                fail(name + ": " + b.label + " never got it");
            else if (m.b_stamp == 0)
                fail(name + ": no receive stamp");
            else if (m.b_stamp < m.a_adapter_stamp || m.b_stamp < m.a_ndis_stamp)
                fail(name + ": " + b.label + "'s receive stamp precedes " + a.label + "'s transmit stamp");
        }
    }

    // Runs on every path that got past the options. Its findings count as failures, so a run whose
    // checks passed can still fail here.
    std::vector<g7::VerifierFinding> findings = pair.Stop();
    for (const auto& f : findings) fail("verifier: " + f.kind + ": " + f.text);
    // Closed after the stop, once the pair that shares the file has ended its traffic.
    if (capture != nullptr) CloseCapture(*capture, outcome);
    return outcome.Finish();
}

}  // namespace g7sim
