// Control-device requests as a management tool sends them: a running adapter's device
// opened by its Win32 name, then requests of any function (0x900 to 0x957 and codes of
// other methods and device types) with input of any length and content and output of
// any length, the sizes the codes answer and their neighbours most often. After each:
// the request is complete (the tool waits, a raw frame included), no answer claims more
// than the output holds, and a refused request gives nothing back.
//
// The machine, its adapter and the tool's handle stay up from one input to the next.
// Reads, dumps and raw frames leave the adapter as a running one is. What a tool can put
// back is put back: new trace gates (the event log's registry values they write are read
// only as an adapter starts), IP filters (removed, as a tool removes them), a written
// link mode or pause setting (written again as the adapter came up); then the answers
// of the reads that show them (the IP-filter list, the filter table, link mode, link
// configuration, pause) and the link record must be what they were as the adapter came
// up. What a successful request of the other functions that change the adapter did
// (MDIO, receive coalescing, port mirroring, a firmware port command, DCB, a written
// link configuration, the packet filter, the diagnostic command that takes its input)
// cannot be undone: a new machine comes up after such an input, or one whose answers
// differ, and after every thousandth, so every input starts from a new adapter and
// replays alone. A refused request is taken to have changed nothing. As each machine
// ends the handle is closed, the trace gates put back, the adapter halted and removed
// and the driver unloaded: a leak or verifier finding is a finding.
//
// Register writes (0x902, 0x904) go out as the matching reads: a random write to the
// adapter's registers tests the simulated adapter, not the driver's parsing.
//
// Input: requests of a byte choosing the function (0x900 + value mod 0x58), a byte of
// code variant (bit 7: the method is bits 0-1; bit 6: device type 0x22 instead of
// 0x12), two bytes of input length (little-endian, mod 4096; mod 16384 for a raw
// frame), a byte choosing the output length (below 0x40: that many bytes; else an
// answer size of the table, bits 6-7 taking one byte off, adding one or none), then the
// input bytes (zeros past the end of the data).
#include <array>
#include <vector>

#include "ctl_fixture.h"
#include "fuzz_input.h"
#include "nic_kept_adapter.h"

namespace {

// The sizes the codes answer or ask for, up to the register dump's buffer.
constexpr ULONG kOutputSizes[] = {
    4,    8,    12,   16,   20,   32,   44,    60,    64,    68,    96,    104,   128,   136,    204,
    233,  360,  404,  804,  1056, 1152, 2560,  3072,  4128,  7204,  8192,  8224,  16384, 16416, 24,
    48,   100,  124,  1004, 2004, 4004, 65536, 524288,
};

// What a successful request of `code` with `input` did to the adapter.
enum class Change { None, PutBack, Lasting };
Change ChangeOf(ULONG code, const std::vector<uint8_t>& input)
{
    auto op = [&](size_t at) { return input.size() > at ? input[at] : 0; };
    switch (code) {
    case G7NIC_IOCTL_MDIO:
    case G7NIC_IOCTL_DIAG_40:
    case G7NIC_IOCTL_QUEUE_COALESCE:
    case G7NIC_IOCTL_MIRROR:
    case G7NIC_IOCTL_FW_PORT_CMD:
    case G7NIC_IOCTL_SET_DCB_QOS:
    case G7NIC_IOCTL_PACKET_FILTER:
        return Change::Lasting;
    case G7NIC_IOCTL_LINK_CFG:
        return op(0) == 1 ? Change::None : Change::Lasting;  // 1 reads
    case G7NIC_IOCTL_LINK_MODE:
    case G7NIC_IOCTL_PAUSE:
        return op(0) == 2 ? Change::PutBack : Change::None;  // 2 writes
    case G7NIC_IOCTL_IP_FILTER:
        return op(0) == G7NIC_IP_FILTER_SET || op(0) == G7NIC_IP_FILTER_REMOVE ? Change::PutBack : Change::None;
    default:
        // A code of another method or device type is not the control device's: one it
        // answered with success is not known to change nothing.
        return (code >> 16) != G7NIC_IOCTL_DEVICE_TYPE || (code & 3) != METHOD_BUFFERED ? Change::Lasting
                                                                                          : Change::None;
    }
}

class IoctlHarness : public ctltest::ControlDeviceTest {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        {
            g7_fuzz::TracesOff quiet;
            a_ = Up(g7::ChipGeneration::G9, g7_fuzz::kSmallestRings);
            machine().Drain();
        }
        gates_ = {WindbgTraceLevel, WindbgTraceFlags, EventlogTraceLevel, EventlogTraceFlags};
        // The pause setting written as it is read: a write refreshes the port's status in
        // the link record (its pause bits), as putting it back after an input does.
        pause_ = Ioctl(a_, G7NIC_IOCTL_PAUSE, ctltest::Bytes(G7NIC_PAUSE_SIZE, {{0, 1}}), G7NIC_PAUSE_SIZE).out;
        WritePause();
        mode_ = nic(a_)->Common.LldPort.Link.RequestedMode;
        first_ = Views();
    }
    void End()
    {
        // The trace gates are the driver's own, kept from one adapter to the next.
        if (a_ != kNone) {
            for (ULONG target : {0u, 1u}) {
                ctltest::Answer r = Ioctl(a_, G7NIC_IOCTL_SET_TRACE_PARAMS,
                                          ctltest::Bytes(12, {{0, target}, {4, 15}, {8, target ? 0xfffffu : 0xffffu}}),
                                          0);
                EXPECT_EQ(r.status, STATUS_SUCCESS);
            }
        }
        g7_fuzz::TracesOff quiet;
        TearDown();
    }
    // What a tool can put back is; the reads that show it must then answer as they did.
    void Reset()
    {
        WindbgTraceLevel = gates_[0];
        WindbgTraceFlags = gates_[1];
        EventlogTraceLevel = gates_[2];
        EventlogTraceFlags = gates_[3];
        machine().Drain();
        if (!put_back_ || changed_ || a_ == kNone) return;
        put_back_ = false;
        NicCtx* n = nic(a_);
        for (ULONG slot = 0; slot < G7NIC_IP_FILTER_ROWS; slot++) {
            const NicIpFilterRow& row = n->IpFilters[slot];
            if (row.Ipv4FilterId == G7NIC_IP_FILTER_UNUSED && row.Ipv6FilterId == G7NIC_IP_FILTER_UNUSED &&
                row.MacEntryIndex == G7NIC_IP_FILTER_UNUSED)
                continue;
            std::vector<uint8_t> remove = ctltest::Bytes(G7NIC_IP_FILTER_REQUEST_SIZE, {{4, slot}});
            remove[0] = G7NIC_IP_FILTER_REMOVE;
            (void)Ioctl(a_, G7NIC_IOCTL_IP_FILTER, remove, 0);
        }
        // The link mode as the write's flags make it: 8, or 8 with 1 (flag 0x1), 2 (0x8)
        // and 4 (0x4); 0x1 goes alone.
        if (n->Common.LldPort.Link.RequestedMode != mode_) {
            const ULONG flags = mode_ == 8 ? 0 : mode_ == 9 ? 0x1 : ((mode_ & 2) ? 0x8 : 0) | ((mode_ & 4) ? 0x4 : 0);
            (void)Ioctl(a_, G7NIC_IOCTL_LINK_MODE, ctltest::Bytes(G7NIC_LINK_MODE_SIZE, {{0, 2}, {12, flags}}),
                        G7NIC_LINK_MODE_SIZE);
        }
        WritePause();
        if (Views() != first_) changed_ = true;
    }
    bool Clean() const { return !changed_; }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        changed_ = put_back_ = false;
        if (a_ == kNone || ::testing::Test::HasFailure()) return;
        for (int requests = 0; !in.Empty() && requests < 32; requests++) {
            ULONG function = 0x900 + in.Byte() % 0x58;
            if (function == 0x902 || function == 0x904) function -= 1;
            const uint8_t variant = in.Byte();
            const ULONG method = (variant & 0x80) ? (variant & 3) : METHOD_BUFFERED;
            const ULONG type = (variant & 0x40) ? 0x22 : G7NIC_IOCTL_DEVICE_TYPE;
            const ULONG code = CTL_CODE(type, function, method, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
            const size_t inputLength = in.U16() % (function == 0x937 ? 16384 : 4096);
            const uint8_t choice = in.Byte();
            ULONG outputLength = choice;
            if (choice >= 0x40) {
                outputLength = kOutputSizes[choice % (sizeof(kOutputSizes) / sizeof(kOutputSizes[0]))];
                if ((choice >> 6) == 2) outputLength -= 1;
                if ((choice >> 6) == 3) outputLength += 1;
            }
            std::vector<uint8_t> input(inputLength);
            in.Fill(input.data(), input.size());
            ctltest::Answer r = Ioctl(a_, code, input, outputLength);
            if (NT_SUCCESS(r.status)) {
                const Change change = ChangeOf(code, input);
                if (change == Change::Lasting) changed_ = true;
                if (change == Change::PutBack) put_back_ = true;
            }
            EXPECT_NE(r.status, STATUS_PENDING) << "code " << std::hex << code;
            EXPECT_LE(r.bytes, outputLength) << "code " << std::hex << code;
            if (!NT_SUCCESS(r.status)) {
                EXPECT_EQ(r.bytes, 0u) << "code " << std::hex << code << " status " << r.status;
            }
            // Nothing lands past the output the tool gave.
            for (size_t i = outputLength; i < r.out.size(); i++) {
                if (r.out[i] != 0xEE) {
                    ADD_FAILURE() << "code " << std::hex << code << " wrote past its output at " << std::dec << i;
                    break;
                }
            }
            if (::testing::Test::HasFailure()) return;
        }
        machine().Drain();
    }

private:
    // The pause setting the adapter came up with.
    void WritePause()
    {
        std::vector<uint8_t> pause(pause_.begin(), pause_.begin() + G7NIC_PAUSE_SIZE);
        pause[0] = 2;
        (void)Ioctl(a_, G7NIC_IOCTL_PAUSE, pause, G7NIC_PAUSE_SIZE);
        machine().Drain();
    }

    // The answers of the reads that show what a tool can put back, and the link record.
    std::vector<std::vector<uint8_t>> Views()
    {
        struct Read {
            ULONG code;
            std::vector<uint8_t> in;
            ULONG out;
        };
        const Read reads[] = {
            {G7NIC_IOCTL_IP_FILTER, ctltest::Bytes(G7NIC_IP_FILTER_REQUEST_SIZE), 4 + 200 * (G7NIC_IP_FILTER_ROWS + 1)},
            {G7NIC_IOCTL_FILTER_TABLE, {}, 4 + 200 * 64},
            {G7NIC_IOCTL_LINK_MODE, ctltest::Bytes(G7NIC_LINK_MODE_SIZE), G7NIC_LINK_MODE_SIZE},
            {G7NIC_IOCTL_LINK_CFG, ctltest::Bytes(G7NIC_LINK_CFG_SIZE, {{0, 1}}), G7NIC_LINK_CFG_SIZE},
            {G7NIC_IOCTL_PAUSE, ctltest::Bytes(G7NIC_PAUSE_SIZE, {{0, 1}}), G7NIC_PAUSE_SIZE},
        };
        std::vector<std::vector<uint8_t>> views;
        for (const Read& read : reads) {
            ctltest::Answer r = Ioctl(a_, read.code, read.in, read.out);
            r.out.resize(r.bytes);
            r.out.insert(r.out.begin(), reinterpret_cast<const uint8_t*>(&r.status),
                         reinterpret_cast<const uint8_t*>(&r.status) + sizeof(r.status));
            views.push_back(std::move(r.out));
        }
        const NicCtx* n = nic(a_);
        const auto* link = reinterpret_cast<const uint8_t*>(&n->Common.LldPort.Link);
        const auto* state = reinterpret_cast<const uint8_t*>(&n->LinkState);
        views.emplace_back(link, link + sizeof(n->Common.LldPort.Link));
        views.emplace_back(state, state + sizeof(n->LinkState));
        machine().Drain();
        return views;
    }

    static constexpr size_t kNone = ~size_t{0};
    size_t a_ = kNone;
    std::array<ULONG, 4> gates_{};
    std::vector<std::vector<uint8_t>> first_;
    std::vector<uint8_t> pause_;
    UCHAR mode_ = 0;
    bool put_back_ = false;
    bool changed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<g7_fuzz::RenewedEvery1000Inputs<IoctlHarness>>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}
