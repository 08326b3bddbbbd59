// The ctl scenario: two machines back to back, A's control device used as a management
// tool uses it. A opens "\\.\G7NIC0" (as LocalSystem; a plain user is refused), prints
// the adapter, queue and trace-settings tables, sends some traffic to B and prints the
// transmit statistics (B's tool its receive statistics), prints the link, sets pause
// and reads it back, adds, lists and removes an IP filter, sends a raw ARP frame that
// B's NDIS receives and the capture holds, and sends a short, an oversized and an
// unknown request, each of which must be refused with its own error. A wrong answer, a
// frame B does not get, a device fault or a verifier finding fails the run.
//
// With --dump both adapters run NetworkDirect, and after the steps, with an iWARP
// connection open from A's NDK consumer to B's, the bus asks each machine's driver for
// every section of its debug-detail dumps (adapter and queues, iWARP state, NIC
// switch), printed under a heading with its size (--dump-dir: one file per section). A dump the driver did not register, or text that does not end inside
// the bus's buffer, fails the run.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ctl/ioctl_codes.h"
#include "back_to_back_run.h"
#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/bus_dump.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_send.h"
#include "g7/pcap.h"
#include "g7/tool.h"
#include "ndk_connection.h"
#include "scenarios.h"

namespace g7sim {

namespace {

constexpr ULONG kTextAnswer = 4 + G7NIC_ROW_SIZE * 64;
constexpr int kLists = 200;

const char* StatusName(NTSTATUS status)
{
    switch (static_cast<ULONG>(status)) {
    case 0: return "STATUS_SUCCESS";
    case 0xC000000D: return "STATUS_INVALID_PARAMETER";
    case 0xC00000BB: return "STATUS_NOT_SUPPORTED";
    case 0xC0010016: return "NDIS_STATUS_BUFFER_TOO_SHORT";
    case 0xC0000001: return "STATUS_UNSUCCESSFUL";
    case 0xC0000022: return "STATUS_ACCESS_DENIED";
    default: return "another status";
    }
}

std::string Status(NTSTATUS status) { return Printf("%#x (%s)", static_cast<unsigned>(status), StatusName(status)); }

ULONG U32(const std::vector<uint8_t>& b, size_t offset)
{
    ULONG v = 0;
    if (offset + 4 <= b.size()) memcpy(&v, b.data() + offset, 4);
    return v;
}

ULONG64 U64(const std::vector<uint8_t>& b, size_t offset)
{
    ULONG64 v = 0;
    if (offset + 8 <= b.size()) memcpy(&v, b.data() + offset, 8);
    return v;
}

// One tool request, its answer in `out`.
struct Request {
    NTSTATUS status = 0;
    ULONG bytes = 0;
    std::vector<uint8_t> out;
};

Request Send(g7::ToolHandle& tool, ULONG code, const std::vector<uint8_t>& in, ULONG out_length)
{
    Request r;
    r.out.assign(out_length, 0);
    g7::ToolResult t = tool.DeviceIoControl(code, in.empty() ? nullptr : in.data(), static_cast<ULONG>(in.size()),
                                            out_length ? r.out.data() : nullptr, out_length);
    r.status = t.status;
    r.bytes = t.bytes;
    r.out.resize(t.bytes);
    return r;
}

// The rows of a row-table answer, each as the tool prints it; *headers counts those the
// driver marked as a header (0xFF in a row's last byte).
std::vector<std::string> Rows(const Request& r, size_t* headers = nullptr)
{
    std::vector<std::string> rows;
    const ULONG count = U32(r.out, 0);
    if (headers != nullptr) *headers = 0;
    for (ULONG i = 0; i < count && 4 + G7NIC_ROW_SIZE * (i + 1) <= r.out.size(); i++) {
        const char* row = reinterpret_cast<const char*>(r.out.data()) + 4 + G7NIC_ROW_SIZE * i;
        rows.emplace_back(row, strnlen(row, G7NIC_ROW_SIZE - 1));
        if (headers != nullptr && static_cast<unsigned char>(row[G7NIC_ROW_SIZE - 1]) == 0xFF) (*headers)++;
    }
    return rows;
}

// Prints a text answer's rows under a title; false (and the failure) when it failed.
bool PrintTable(g7::ToolHandle& tool, const char* title, ULONG code, const std::vector<uint8_t>& in,
                Outcome* outcome, std::vector<std::string>* rows_out = nullptr)
{
    Request r = Send(tool, code, in, kTextAnswer);
    if (r.status != STATUS_SUCCESS) {
        outcome->Fail(Printf("%s: %s", title, Status(r.status).c_str()));
        return false;
    }
    size_t headers = 0;
    std::vector<std::string> rows = Rows(r, &headers);
    const size_t data = rows.size() - headers;
    printf("-- %s (%s)\n", title,
           data == 0 ? (headers != 0 ? "empty: its header only" : "empty")
                     : data == 1 ? "1 row" : Printf("%zu rows", data).c_str());
    for (const std::string& row : rows) printf("  %s", row.c_str());
    if (rows_out != nullptr) *rows_out = rows;
    return true;
}

// The sum of a statistics row's values (the numbers after its label).
unsigned long long RowSum(const std::vector<std::string>& rows, const std::string& label)
{
    unsigned long long sum = 0;
    for (const std::string& row : rows) {
        if (row.compare(0, label.size() + 1, label + " ") != 0) continue;
        const char* p = row.c_str() + label.size();
        char* end = nullptr;
        for (unsigned long long v = strtoull(p, &end, 10); end != p; v = strtoull(p, &end, 10)) {
            sum += v;
            p = end;
        }
    }
    return sum;
}

// An ARP request from `mac` asking who has 192.168.7.2, padded to 60 bytes.
std::vector<uint8_t> ArpRequest(const std::array<uint8_t, 6>& mac)
{
    std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    f.insert(f.end(), mac.begin(), mac.end());
    const uint8_t arp[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
    f.insert(f.end(), std::begin(arp), std::end(arp));
    f.insert(f.end(), mac.begin(), mac.end());
    const uint8_t addresses[] = {192, 168, 7, 1, 0, 0, 0, 0, 0, 0, 192, 168, 7, 2};
    f.insert(f.end(), std::begin(addresses), std::end(addresses));
    f.resize(60, 0);
    return f;
}

// The sections of each dump kind: adapter and queues (3), iWARP state (4), NIC switch (5).
struct DumpKind {
    ULONG kind;
    ULONG sections;
    const char* what;
};
constexpr DumpKind kDumpKinds[] = {{3, 12, "adapter and queues"}, {4, 5, "iWARP state"}, {5, 3, "NIC switch"}};

// Writes one section's file; false, with the system's reason (a full disk, say), when the
// text did not all reach it.
bool WriteDumpFile(const std::string& path, const std::string& text, std::string* why)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    int error = file == nullptr ? errno : 0;
    if (file != nullptr) {
        if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0) error = errno;
        if (std::fclose(file) != 0 && error == 0) error = errno;
    }
    if (error == 0) return true;
    *why = "cannot write " + path + ": " + strerror(error);
    return false;
}

// Asks the host's driver for every section; prints each (or writes it to `dir`). With
// `peer_ip` given, the iWARP endpoints (kind 4, section 0) must show the connection to it.
void CollectDumps(g7::BackToBackHost& host, const std::string& dir, const std::string& peer_ip, Outcome* outcome)
{
    g7::MachineScope scope(*host.machine);
    size_t total = 0, sections = 0;
    for (const DumpKind& k : kDumpKinds) {
        for (ULONG selector = 0; selector < k.sections; selector++) {
            std::optional<std::vector<char>> buffer = g7::BusDebugDumpBuffer(*host.bus, k.kind, selector);
            if (!buffer) {
                outcome->Fail(Printf("%s: no dump of kind %u (%s) is registered", host.label.c_str(), k.kind, k.what));
                break;
            }
            const size_t length = strnlen(buffer->data(), buffer->size());
            if (length == buffer->size()) {
                outcome->Fail(Printf("%s: kind %u selector %u: the text does not end in the buffer", host.label.c_str(),
                                     k.kind, selector));
                continue;
            }
            const std::string text(buffer->data(), length);
            if (k.kind == 4 && selector == 0 && !peer_ip.empty() && text.find("remoteaddr:" + peer_ip) == std::string::npos)
                outcome->Fail(Printf("%s: the iWARP endpoints show no connection to %s", host.label.c_str(),
                                     peer_ip.c_str()));
            total += length;
            sections++;
            printf("== %s: dump kind %u (%s) section %u: %zu bytes\n", host.label.c_str(), k.kind, k.what, selector,
                   length);
            if (dir.empty()) {
                if (!text.empty()) printf("%s%s", text.c_str(), text.back() == '\n' ? "" : "\n");
                continue;
            }
            const std::string path = Printf("%s/%s-kind%u-section%u.txt", dir.c_str(), host.label.c_str(), k.kind, selector);
            std::string why;
            if (!WriteDumpFile(path, text, &why)) outcome->Fail(why);
        }
    }
    printf("-- %s: %zu dump sections, %zu bytes of text\n", host.label.c_str(), sections, total);
}

// Whether the dump files can be made in `dir`; the system's reason in *why when not.
bool WritableDirectory(const std::string& dir, std::string* why)
{
    struct stat st {};
    int error = 0;
    if (stat(dir.c_str(), &st) != 0) error = errno;
    else if (!S_ISDIR(st.st_mode)) error = ENOTDIR;
    else if (access(dir.c_str(), W_OK | X_OK) != 0) error = errno;
    if (error == 0) return true;
    *why = "cannot write in " + dir + ": " + strerror(error);
    return false;
}

}  // namespace

Result RunCtl(const Options& options)
{
    g7::ChipGeneration chip = g7::ChipGeneration::G9;
    std::string error;
    if (!options.Chip("--chip", &chip, &error)) return UsageError("ctl", error);
    const bool dump = options.Has("--dump") || options.Has("--dump-dir");
    const std::string dump_dir = options.Value("--dump-dir");
    if (!dump_dir.empty() && !WritableDirectory(dump_dir, &error)) return UsageError("ctl", error);
    std::shared_ptr<g7::PcapFile> capture;
    if (options.Has("--pcap")) {
        capture = g7::PcapFile::Create(options.Value("--pcap"), g7::PcapFile::kNoBound, &error);
        if (capture == nullptr) return UsageError("ctl", error);
    }

    Outcome outcome("ctl");
    g7::BackToBackOptions pair_options;
    pair_options.chip = chip;
    // The iWARP dump needs the iWARP device, NetworkDirect on both adapters, and a
    // connection between the machines for its endpoint and QP sections to show.
    if (dump) pair_options.keywords.push_back({"*NetworkDirect", 1});
    g7::BackToBack pair;
    std::string why;
    if (!pair.Start(pair_options, &why)) {
        outcome.Fail(why);
        for (const auto& f : pair.Stop()) outcome.Fail("verifier: " + f.kind + ": " + f.text);
        return outcome.Finish();
    }
    g7::BackToBackHost& a = pair.a();
    g7::BackToBackHost& b = pair.b();
    const char* device = "\\\\.\\G7NIC0";
    std::unique_ptr<g7::ToolHandle> tool_a, tool_b;
    std::unique_ptr<g7::ReceiveCheck> receiver;
    {
        g7::MachineScope scope(*b.machine);
        NTSTATUS s = g7::ToolHandle::Open(device, g7::Account::LocalSystem, &tool_b);
        if (s != STATUS_SUCCESS) outcome.Fail(Printf("%s: open %s: %s", b.label.c_str(), device, Status(s).c_str()));
        receiver = std::make_unique<g7::ReceiveCheck>(b.adapter);
    }
    if (capture != nullptr) pair.CaptureTo(capture);
    g7::ReceiveCheck* expect = receiver.get();
    pair.SetFrameObserver([expect](bool from_a, const uint8_t* f, size_t n) {
        if (from_a) expect->Expect(f, n);
    });

    uint64_t frames_sent = 0;
    {
        g7::MachineScope scope(*a.machine);
        std::unique_ptr<g7::ToolHandle> user;
        NTSTATUS s = g7::ToolHandle::Open(device, g7::Account::User, &user);
        printf("%s: open %s as a user: %s\n", a.label.c_str(), device, Status(s).c_str());
        if (s != STATUS_ACCESS_DENIED) outcome.Fail("a plain user opened the control device: " + Status(s));
        s = g7::ToolHandle::Open(device, g7::Account::LocalSystem, &tool_a);
        printf("%s: open %s as LocalSystem: %s\n", a.label.c_str(), device, Status(s).c_str());
        if (s != STATUS_SUCCESS) outcome.Fail("LocalSystem could not open the control device: " + Status(s));
    }
    if (tool_a != nullptr && tool_b != nullptr) {
        g7::MachineScope scope(*a.machine);
        g7::ToolHandle& tool = *tool_a;
        PrintTable(tool, "adapter table", G7NIC_IOCTL_ADAPTER_TABLE, {}, &outcome);
        PrintTable(tool, "queue table", G7NIC_IOCTL_QUEUE_TABLE, {}, &outcome);
        PrintTable(tool, "trace settings", G7NIC_IOCTL_TRACE_SETTINGS, {}, &outcome);

        // Traffic, then the statistics of both ends.
        g7::FrameFields flow;
        flow.src_mac = a.mac();
        flow.dst_mac = b.mac();
        flow.payload_length = 600;
        std::vector<g7::PacedList> lists = {g7::MakePacedList(flow, g7::SendOffloads{})};
        g7::PacedSendOptions paced;
        paced.lists = kLists;
        paced.link_mbps = a.bus->config().link_speed_mbps;
        g7::PacedSendResult sent = g7::SendPaced(pair, receiver.get(), lists, paced);
        pair.Drain();
        frames_sent = sent.frames_sent;
        printf("-- traffic: %llu lists, %llu frames from %s to %s, %llu received intact\n",
               static_cast<unsigned long long>(sent.lists_sent), static_cast<unsigned long long>(sent.frames_sent),
               a.label.c_str(), b.label.c_str(), static_cast<unsigned long long>(receiver->totals().matched_frames));
        if (sent.completed_ok != sent.lists_sent) outcome.Fail("not every list sent completed well");
        std::vector<std::string> tx;
        const ULONG clear_tx = G7NIC_STATS_TX_ETH;
        std::vector<uint8_t> flags(4);
        memcpy(flags.data(), &clear_tx, 4);
        if (PrintTable(tool, "transmit statistics", G7NIC_IOCTL_GET_STATISTICS, flags, &outcome, &tx) &&
            RowSum(tx, "UcPkts") != frames_sent)
            outcome.Fail(Printf("the transmit statistics count %llu unicast frames, %llu were sent",
                                RowSum(tx, "UcPkts"), static_cast<unsigned long long>(frames_sent)));
        {
            g7::MachineScope scope_b(*b.machine);
            const ULONG rx_flags = G7NIC_STATS_RX_ETH;
            memcpy(flags.data(), &rx_flags, 4);
            std::vector<std::string> rx;
            if (PrintTable(*tool_b, "receive statistics (host-b)", G7NIC_IOCTL_GET_STATISTICS, flags, &outcome,
                           &rx) &&
                RowSum(rx, "UcPkts") != frames_sent)
                outcome.Fail(Printf("%s's receive statistics count %llu unicast frames, %llu were sent",
                                    b.label.c_str(), RowSum(rx, "UcPkts"), static_cast<unsigned long long>(frames_sent)));
        }

        // The link as the tool shows it.
        std::vector<uint8_t> read_cfg(G7NIC_LINK_CFG_SIZE, 0);
        read_cfg[0] = 1;
        Request link = Send(tool, G7NIC_IOCTL_LINK_CFG, read_cfg, G7NIC_LINK_CFG_SIZE);
        if (link.status != STATUS_SUCCESS || link.bytes != G7NIC_LINK_CFG_SIZE) {
            outcome.Fail("link configuration: " + Status(link.status));
        } else {
            printf("-- link: supported modes %#llx, advertised %#llx, media code %#x, auto-negotiation %u, link %s\n",
                   static_cast<unsigned long long>(U64(link.out, 8)), static_cast<unsigned long long>(U64(link.out, 16)),
                   link.out[29], link.out[30], link.out[31] ? "up" : "down");
            if (link.out[31] != 1) outcome.Fail("the link configuration shows the link down");
        }
        std::vector<uint8_t> read_mode(G7NIC_LINK_MODE_SIZE, 0);
        read_mode[0] = 1;
        Request mode = Send(tool, G7NIC_IOCTL_LINK_MODE, read_mode, G7NIC_LINK_MODE_SIZE);
        if (mode.status != STATUS_SUCCESS) outcome.Fail("link mode: " + Status(mode.status));
        else
            printf("-- link mode: speeds %#x, %#x; modes %#x, %#x\n", U32(mode.out, 4), U32(mode.out, 8),
                   U32(mode.out, 12), U32(mode.out, 16));

        // Pause: set transmit and receive, read it back.
        Request set = Send(tool, G7NIC_IOCTL_PAUSE, {2, 1, 1, 0}, G7NIC_PAUSE_SIZE);
        Request get = Send(tool, G7NIC_IOCTL_PAUSE, {1, 0, 0, 0}, G7NIC_PAUSE_SIZE);
        if (set.status != STATUS_SUCCESS || get.status != STATUS_SUCCESS) {
            outcome.Fail("pause: set " + Status(set.status) + ", read " + Status(get.status));
        } else {
            printf("-- pause set to transmit 1, receive 1, auto-negotiation 0; read back transmit %u, receive %u, "
                   "auto-negotiation %u\n",
                   get.out[1], get.out[2], get.out[3]);
            if (get.out[1] != 1 || get.out[2] != 1 || get.out[3] != 0) outcome.Fail("pause read back differs");
        }

        // An IP filter: added (its IPv4 and IPv6 halves in one slot), listed, removed.
        std::vector<uint8_t> filter(G7NIC_IP_FILTER_REQUEST_SIZE, 0);
        const USHORT set_code = G7NIC_IP_FILTER_SET;
        memcpy(filter.data(), &set_code, 2);
        const uint8_t local[] = {192, 168, 7, 1}, foreign[] = {10, 1, 2, 0}, mask24[] = {255, 255, 255, 0};
        memcpy(filter.data() + 16, local, 4);
        memset(filter.data() + 32, 0xFF, 4);
        memcpy(filter.data() + 48, foreign, 4);
        memcpy(filter.data() + 64, mask24, 4);
        memset(filter.data() + 108, 0xFF, 4);  // no match on the 3-bit field
        Request added = Send(tool, G7NIC_IOCTL_IP_FILTER, filter, 0);
        printf("-- IP filter 10.1.2.0/24 to 192.168.7.1, IPv4 and IPv6: %s\n", Status(added.status).c_str());
        if (added.status != STATUS_SUCCESS) outcome.Fail("adding an IP filter: " + Status(added.status));
        std::vector<uint8_t> list_request(G7NIC_IP_FILTER_REQUEST_SIZE, 0);
        std::vector<std::string> listed;
        if (PrintTable(tool, "IP filters", G7NIC_IOCTL_IP_FILTER, list_request, &outcome, &listed) &&
            added.status == STATUS_SUCCESS &&
            (listed.size() != 3 || listed[1].find("10.1.2.0") == std::string::npos ||
             listed[1].find("/24") == std::string::npos || listed[2].find("IPV6") == std::string::npos))
            outcome.Fail(Printf("the IP-filter list shows %zu rows, not the filter's two", listed.size() - 1));
        else
            printf("   (one request, both halves from the same 16-byte address fields: the IPv6 half reads 10.1.2.0 "
                   "as a01:200::, and the driver lists an IPv6 prefix as /64)\n");
        std::vector<uint8_t> remove(G7NIC_IP_FILTER_REQUEST_SIZE, 0);
        const USHORT remove_code = G7NIC_IP_FILTER_REMOVE;
        memcpy(remove.data(), &remove_code, 2);  // slot 0
        Request removed = Send(tool, G7NIC_IOCTL_IP_FILTER, remove, 0);
        printf("-- IP filter slot 0 removed: %s\n", Status(removed.status).c_str());
        if (removed.status != STATUS_SUCCESS) outcome.Fail("removing the IP filter: " + Status(removed.status));
        if (PrintTable(tool, "filter table after the remove", G7NIC_IOCTL_FILTER_TABLE, {}, &outcome, &listed) &&
            listed.size() != 1)
            outcome.Fail(Printf("%zu filter entries are left after the remove", listed.size() - 1));

        // A raw ARP frame: the wire and B's NDIS get it unchanged.
        const std::vector<uint8_t> arp = ArpRequest(a.mac());
        const uint64_t matched = receiver->totals().matched_frames;
        Request raw = Send(tool, G7NIC_IOCTL_SEND_FRAME, arp, 0);
        pair.Drain();
        const bool received = receiver->totals().matched_frames == matched + 1 && receiver->totals().missing() == 0;
        printf("-- raw ARP request of %zu bytes: %s; %s received it %s\n", arp.size(), Status(raw.status).c_str(),
               b.label.c_str(), received ? "unchanged" : "NOT");
        if (raw.status != STATUS_SUCCESS) outcome.Fail("raw frame: " + Status(raw.status));
        if (!received) outcome.Fail(b.label + " did not receive the raw ARP frame as sent");

        // Requests a tool gets wrong, each refused with its own error.
        struct Wrong {
            const char* what;
            ULONG code;
            std::vector<uint8_t> in;
            ULONG out;
            NTSTATUS status;
        };
        const Wrong wrongs[] = {
            {"a register read of 31 bytes", G7NIC_IOCTL_READ_REG32, std::vector<uint8_t>(31), 32,
             static_cast<NTSTATUS>(0xC0010016)},
            {"a raw frame of 9000 bytes", G7NIC_IOCTL_SEND_FRAME, std::vector<uint8_t>(9000, 0xAB), 0,
             STATUS_INVALID_PARAMETER},
            {"function 0x953", G7NicIoctlCode(0x953), std::vector<uint8_t>(16), 16, STATUS_NOT_SUPPORTED},
        };
        for (const Wrong& w : wrongs) {
            Request r = Send(tool, w.code, w.in, w.out);
            printf("-- %s: %s, %u bytes\n", w.what, Status(r.status).c_str(), r.bytes);
            if (r.status != w.status || r.bytes != 0)
                outcome.Fail(Printf("%s answered %s, not %s", w.what, Status(r.status).c_str(), Status(w.status).c_str()));
        }
        pair.Drain();
    }
    if (dump) {
        // The connection's frames are the adapters' own, not the traffic B's NDIS checks.
        pair.SetFrameObserver({});
        NdkPair consumers(pair, outcome);
        NDK_LISTENER* listener = nullptr;
        NDK_CONNECTOR* active = nullptr;
        NDK_CONNECTOR* passive = nullptr;
        const bool open = consumers.OpenBoth() && consumers.Listen(&listener) && consumers.Connect(&active, &passive);
        if (open) printf("-- iWARP connection open from %s to %s\n", a.label.c_str(), b.label.c_str());
        CollectDumps(a, dump_dir, open ? consumers.ip_b() : "", &outcome);
        CollectDumps(b, dump_dir, open ? consumers.ip_a() : "", &outcome);
        consumers.Disconnect(active, passive, listener);
        consumers.Close();
        pair.Drain();
    }
    {
        g7::MachineScope scope(*a.machine);
        tool_a.reset();
    }
    {
        g7::MachineScope scope(*b.machine);
        tool_b.reset();
        if (receiver->totals().unexpected != 0) outcome.Fail(b.label + " received frames nobody sent");
        for (const std::string& f : receiver->faults()) outcome.Fail(b.label + ": " + f);
        receiver.reset();
    }
    std::vector<g7::VerifierFinding> findings = pair.Stop();
    if (capture != nullptr) CloseCapture(*capture, outcome);
    for (const auto& f : findings) outcome.Fail("verifier: " + f.kind + ": " + f.text);
    return outcome.Finish();
}

}  // namespace g7sim
