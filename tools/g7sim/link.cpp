// The link scenario: one adapter comes up, then its port's link flaps, changes speed
// and pause bits, reported both ways the system reports it (the bus's link callback at
// DISPATCH_LEVEL and the firmware's port message on the event queue). Each step prints
// what NDIS was told (every NDIS_STATUS_LINK_STATE indication, field by field) and what
// the link OIDs answer afterwards, against what the driver's design tells: each flip of
// the connect state indicated once with that report's speed, nothing else (a speed or
// pause change while the connect state stays is not taken, and the link state always
// reports pause send and receive; the run says so where a report differs). Then the
// adapter is initialised again
// with each *FlowControl value and the pause settings of command 53 are shown. A missing,
// duplicated or wrong indication, a wrong OID answer or pause setting, a device fault or
// a verifier finding fails the run.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "g7/registry.h"
#include "g7bus.h"
#include "scenarios.h"

namespace g7sim {

namespace {

enum class ReportPath { BusCallback, FirmwareMessage };

const char* PathName(ReportPath path)
{
    return path == ReportPath::BusCallback ? "bus callback" : "firmware port message";
}

const char* ConnectName(ULONG state)
{
    switch (state) {
    case MediaConnectStateUnknown: return "unknown";
    case MediaConnectStateConnected: return "connected";
    case MediaConnectStateDisconnected: return "disconnected";
    }
    return "invalid";
}

const char* DuplexName(ULONG duplex)
{
    switch (duplex) {
    case MediaDuplexStateUnknown: return "unknown";
    case MediaDuplexStateHalf: return "half";
    case MediaDuplexStateFull: return "full";
    }
    return "invalid";
}

const char* PauseName(ULONG pause)
{
    switch (pause) {
    case NdisPauseFunctionsUnsupported: return "unsupported";
    case NdisPauseFunctionsSendOnly: return "send";
    case NdisPauseFunctionsReceiveOnly: return "receive";
    case NdisPauseFunctionsSendAndReceive: return "send and receive";
    }
    return "invalid";
}

std::string Speed(ULONG64 bps)
{
    if (bps == NDIS_LINK_SPEED_UNKNOWN) return "unknown";
    return std::to_string(bps) + " b/s";
}

std::string Describe(const NDIS_LINK_STATE& s)
{
    char text[320];
    snprintf(text, sizeof(text),
             "header {%#x, %u, %u}, %s, duplex %s, transmit %s, receive %s, pause %s, auto-negotiation %#x",
             s.Header.Type, s.Header.Revision, s.Header.Size, ConnectName(s.MediaConnectState),
             DuplexName(s.MediaDuplexState), Speed(s.XmitLinkSpeed).c_str(), Speed(s.RcvLinkSpeed).c_str(),
             PauseName(s.PauseFunctions), s.AutoNegotiationFlags);
    return text;
}

// What a correct miniport reports for a connect state and a speed in Mb/s.
NDIS_LINK_STATE Expected(ULONG state, ULONG mbps)
{
    NDIS_LINK_STATE s{};
    s.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    s.Header.Revision = NDIS_LINK_STATE_REVISION_1;
    s.Header.Size = NDIS_SIZEOF_LINK_STATE_REVISION_1;
    s.MediaConnectState = static_cast<NDIS_MEDIA_CONNECT_STATE>(state);
    const bool up = state == MediaConnectStateConnected;
    s.MediaDuplexState = up ? MediaDuplexStateFull : MediaDuplexStateUnknown;
    s.XmitLinkSpeed = up ? static_cast<ULONG64>(mbps) * 1000000ull : NDIS_LINK_SPEED_UNKNOWN;
    s.RcvLinkSpeed = s.XmitLinkSpeed;
    s.PauseFunctions = NdisPauseFunctionsSendAndReceive;
    s.AutoNegotiationFlags = NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED;
    return s;
}

bool Same(const NDIS_LINK_STATE& a, const NDIS_LINK_STATE& b)
{
    return a.Header.Type == b.Header.Type && a.Header.Revision == b.Header.Revision &&
           a.Header.Size == b.Header.Size && a.MediaConnectState == b.MediaConnectState &&
           a.MediaDuplexState == b.MediaDuplexState && a.XmitLinkSpeed == b.XmitLinkSpeed &&
           a.RcvLinkSpeed == b.RcvLinkSpeed && a.PauseFunctions == b.PauseFunctions &&
           a.AutoNegotiationFlags == b.AutoNegotiationFlags;
}

// One report of the port's link.
struct Report {
    std::string what;
    ReportPath path;
    bool up;
    ULONG mbps;
    UCHAR pause;  // bit 0 receive pause, bit 1 transmit pause
};

class LinkRun {
public:
    LinkRun(g7::Machine& machine, g7::BusChild& bus, g7::NdisAdapter* adapter, Outcome& outcome)
        : machine_(machine), bus_(bus), adapter_(adapter), outcome_(outcome)
    {
    }

    bool ok() const { return !outcome_.failed(); }

    void Fail(const std::string& why) { outcome_.Fail(why); }

    // The link indications since the last call, printed; anything but a link-state
    // indication is listed and left alone.
    std::vector<NDIS_LINK_STATE> TakeIndications()
    {
        std::vector<NDIS_LINK_STATE> out;
        for (const g7::NdisStatusRecord& r : g7::NdisTakeStatusIndications(adapter_)) {
            if (r.code != NDIS_STATUS_LINK_STATE) {
                printf("    NDIS was told status %#x (%zu bytes)\n", static_cast<unsigned>(r.code), r.buffer.size());
                continue;
            }
            NDIS_LINK_STATE s{};
            if (r.buffer.size() != sizeof(s) || r.port != 0) {
                Fail("a link-state indication of " + std::to_string(r.buffer.size()) + " bytes on port " +
                     std::to_string(r.port));
            }
            memcpy(&s, r.buffer.data(), std::min(r.buffer.size(), sizeof(s)));
            printf("    NDIS_STATUS_LINK_STATE: %s\n", Describe(s).c_str());
            out.push_back(s);
        }
        return out;
    }

    // The link-state indications since the last check against what should have been
    // indicated (nothing, or one block).
    void CheckIndications(const std::optional<NDIS_LINK_STATE>& expected, const std::string& step)
    {
        std::vector<NDIS_LINK_STATE> got = TakeIndications();
        if (!expected) {
            if (got.empty()) printf("    no indication (the connect state did not change)\n");
            else Fail(step + ": " + std::to_string(got.size()) + " indication(s) where none was due");
            return;
        }
        if (got.empty()) {
            Fail(step + ": the indication is missing");
        } else if (got.size() > 1) {
            Fail(step + ": indicated " + std::to_string(got.size()) + " times");
        } else if (!Same(got[0], *expected)) {
            Fail(step + ": indicated " + Describe(got[0]) + "; expected " + Describe(*expected));
        }
    }

    // What the link OIDs answer, against the state NDIS was last told.
    void CheckOids(const NDIS_LINK_STATE& told, const std::string& step)
    {
        std::vector<uint8_t> block(sizeof(NDIS_LINK_STATE));
        g7::NdisOidResult r = g7::NdisOidRequest(adapter_, NdisRequestQueryInformation, OID_GEN_LINK_STATE, &block);
        if (r.status != NDIS_STATUS_SUCCESS) {
            Fail(step + ": OID_GEN_LINK_STATE answered " + Hex(r.status));
        } else {
            NDIS_LINK_STATE s{};
            memcpy(&s, block.data(), sizeof(s));
            printf("    OID_GEN_LINK_STATE: %s (%u bytes)\n", Describe(s).c_str(), r.bytes_written);
            if (!Same(s, told) || r.bytes_written != sizeof(s))
                Fail(step + ": OID_GEN_LINK_STATE disagrees with the last indication");
        }
        std::vector<uint8_t> state(sizeof(ULONG));
        r = g7::NdisOidRequest(adapter_, NdisRequestQueryInformation, OID_GEN_MEDIA_CONNECT_STATUS, &state);
        if (r.status != NDIS_STATUS_SUCCESS) {
            Fail(step + ": OID_GEN_MEDIA_CONNECT_STATUS answered " + Hex(r.status));
        } else {
            ULONG value = 0;
            memcpy(&value, state.data(), sizeof(value));
            printf("    OID_GEN_MEDIA_CONNECT_STATUS: %u (%s)\n", value, ConnectName(value));
            if (value != static_cast<ULONG>(told.MediaConnectState))
                Fail(step + ": OID_GEN_MEDIA_CONNECT_STATUS disagrees with the last indication");
        }
    }

    // Reports the link as `report` says and checks what NDIS was told.
    void Step(int number, const Report& report)
    {
        char title[200];
        snprintf(title, sizeof(title), "step %d (%s)", number, report.what.c_str());
        printf("  %s: %s, link %s", title, PathName(report.path), report.up ? "up" : "down");
        if (report.up) printf(" at %u Mb/s", report.mbps);
        printf(", pause bits %u\n", report.pause);

        std::optional<NDIS_LINK_STATE> due;
        const ULONG next = report.up ? MediaConnectStateConnected : MediaConnectStateDisconnected;
        if (next != connect_) {
            connect_ = next;
            told_ = Expected(next, report.mbps);
            due = told_;
        }
        const ULONG mbps = report.up ? report.mbps : 0;
        if (report.path == ReportPath::BusCallback) {
            std::optional<int> rc = bus_.FireLink(mbps, report.up ? 1 : 0, report.pause, DISPATCH_LEVEL);
            if (!rc) Fail(std::string(title) + ": no link callback is registered");
            else if (*rc != 0) Fail(std::string(title) + ": the link callback returned " + std::to_string(*rc));
        } else {
            const g7::BusChildConfig& c = bus_.config();
            if (!bus_.adapter().PostPortReply(c.port_ids[VBD_PORT_ID_PORT_INDEX], report.up, mbps, report.pause,
                                              static_cast<UCHAR>(c.port_ids[VBD_PORT_ID_MODULE_TYPE])))
                Fail(std::string(title) + ": the firmware event queue took no message");
        }
        machine_.Drain();
        CheckIndications(due, title);
        CheckOids(told_, title);
        // What the driver's design keeps from the report, said where the answers above
        // differ from it, so they are not read as a check that missed.
        if (!due && report.up && told_.XmitLinkSpeed != static_cast<ULONG64>(report.mbps) * 1000000ull)
            printf("    as the driver is designed: a change that does not flip the connect state is not taken, so "
                   "the link state keeps the speed of the last link-up (%s)\n",
                   Speed(told_.XmitLinkSpeed).c_str());
        if (report.up && report.pause != 3 && !pause_told_) {
            pause_told_ = true;
            printf("    as the driver is designed: the link state always reports pause send and receive, whatever "
                   "the port's pause bits; the pause the port runs is what *FlowControl sends in command 53 "
                   "(below)\n");
        }
    }

    // After initialisation: the one indication of the link command 63 gave.
    void Initialised(const std::string& title)
    {
        const g7::BusChildConfig& c = bus_.config();
        connect_ = c.link_up ? MediaConnectStateConnected : MediaConnectStateDisconnected;
        told_ = Expected(connect_, c.link_speed_mbps);
        CheckIndications(told_, title);
        CheckOids(told_, title);
    }

private:
    static std::string Hex(NDIS_STATUS status)
    {
        char text[16];
        snprintf(text, sizeof(text), "%#x", static_cast<unsigned>(status));
        return text;
    }

    g7::Machine& machine_;
    g7::BusChild& bus_;
    g7::NdisAdapter* adapter_;
    Outcome& outcome_;
    ULONG connect_ = MediaConnectStateUnknown;
    NDIS_LINK_STATE told_{};
    bool pause_told_ = false;  // the design's fixed pause functions were said
};

// The reports of the run: --flaps flaps (down, up) alternating the paths, two speed
// changes while up (not indicated), pause-bit changes (not indicated), then twice a
// down and an up at a speed NDIS has not been told yet (indicated with it).
std::vector<Report> Reports(int flaps, ULONG port_mbps)
{
    using P = ReportPath;
    // Speeds the firmware's port message can carry, other than the port's own.
    std::vector<ULONG> speeds;
    for (ULONG mbps : {10000u, 25000u, 40000u, 50000u, 100000u})
        if (mbps != port_mbps) speeds.push_back(mbps);
    std::vector<Report> reports;
    for (int i = 0; i < flaps; i++) {
        const P down = i % 2 == 0 ? P::BusCallback : P::FirmwareMessage;
        const P up = i % 2 == 0 ? P::FirmwareMessage : P::BusCallback;
        reports.push_back({"flap " + std::to_string(i + 1) + ": down", down, false, 0, 0});
        reports.push_back({"flap " + std::to_string(i + 1) + ": up", up, true, port_mbps, 0});
    }
    reports.push_back({"speed change while up", P::FirmwareMessage, true, speeds[0], 0});
    reports.push_back({"speed change while up", P::BusCallback, true, speeds[1], 0});
    reports.push_back({"receive pause on", P::FirmwareMessage, true, speeds[1], 1});
    reports.push_back({"transmit pause on", P::BusCallback, true, speeds[1], 2});
    reports.push_back({"both pause directions", P::FirmwareMessage, true, speeds[1], 3});
    reports.push_back({"down", P::FirmwareMessage, false, 0, 3});
    reports.push_back({"pause change while down", P::BusCallback, false, 0, 0});
    reports.push_back({"up at a new speed", P::BusCallback, true, speeds[2], 3});
    reports.push_back({"down", P::BusCallback, false, 0, 0});
    reports.push_back({"up at a new speed", P::FirmwareMessage, true, speeds[3], 0});
    return reports;
}

// The three pause settings command 53 carries for a *FlowControl value, when the port
// reports no pause auto-negotiation; nothing for a value outside 0-4.
struct PauseSettings {
    UCHAR transmit, receive, third;
};

std::optional<PauseSettings> ExpectedPause(ULONG flow_control)
{
    switch (flow_control) {
    case 0: return PauseSettings{0, 0, 0};
    case 1: return PauseSettings{1, 0, 0};
    case 2: return PauseSettings{0, 1, 0};
    case 3:
    case 4: return PauseSettings{1, 1, 0};
    }
    return std::nullopt;
}

}  // namespace

Result RunLink(const Options& options)
{
    g7::ChipGeneration chip = g7::ChipGeneration::G9;
    int flaps = 2;
    std::string error;
    if (!options.Chip("--chip", &chip, &error) || !options.Int("--flaps", 1, 100000, &flaps, &error))
        return UsageError("link", error);
    Outcome outcome("link");

    g7::MachineConfig config;
    config.name = "host-a";
    g7::Machine machine(config);
    std::vector<g7::VerifierFinding> findings;
    {
        g7::MachineScope scope(machine);
        auto bus = std::make_unique<g7::BusChild>(g7::DefaultBusChildConfig(chip));
        NTSTATUS load_status = STATUS_SUCCESS;
        auto image = g7::DriverImage::Load(machine, g7::DriverImageDirectory() + "/qvg7ndis.sys.so", "qvg7ndis",
                                           &load_status);
        g7::NdisAdapter* adapter = nullptr;
        char text[120];
        bool up = false;  // initialised and restarted
        if (image == nullptr) {
            snprintf(text, sizeof(text), "qvg7ndis did not load (%#x)", static_cast<unsigned>(load_status));
            outcome.Fail(text);
        } else {
            NDIS_STATUS s = g7::NdisAddDevice(machine, image->driver_object(), bus->pdo(), &adapter);
            if (s != NDIS_STATUS_SUCCESS) {
                snprintf(text, sizeof(text), "add device failed (%#x)", static_cast<unsigned>(s));
                outcome.Fail(text);
                adapter = nullptr;
            } else {
                s = g7::NdisInitializeAdapter(adapter);
                if (s == NDIS_STATUS_SUCCESS) s = g7::NdisRestartAdapter(adapter);
                machine.Drain();
                up = s == NDIS_STATUS_SUCCESS;
                if (!up) {
                    snprintf(text, sizeof(text), "initialise and restart failed (%#x)", static_cast<unsigned>(s));
                    outcome.Fail(text);
                }
            }
        }
        const ULONG port_mbps = bus->config().link_speed_mbps;
        LinkRun run(machine, *bus, adapter, outcome);
        if (up) {
            printf("machine %s: one %s adapter up, port link %s at %u Mb/s\n", machine.name().c_str(),
                   g7::ChipGenerationName(chip), bus->config().link_up ? "up" : "down", port_mbps);
            printf("  initialisation:\n");
            run.Initialised("initialisation");
            const std::vector<Report> reports = Reports(flaps, port_mbps);
            Progress progress("link");
            int number = 1;
            for (const Report& r : reports) {
                if (Interrupted()) break;
                run.Step(number++, r);
                progress.Tick([&] {
                    return Printf("step %d of %zu, %.0f s wall", number - 1, reports.size(), progress.wall_seconds());
                });
            }
        }

        // Flow control is read at initialisation: once per *FlowControl value.
        const std::string key = adapter != nullptr ? g7::NdisAdapterKeyPath(adapter) : std::string();
        for (ULONG flow = 0; flow <= 4 && up && !Interrupted(); flow++) {
            g7::NdisPauseAdapter(adapter);
            g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
            machine.Drain();
            g7::RegistrySetDword(machine, key, "*FlowControl", flow);
            bus->ClearCommands();
            NDIS_STATUS s = g7::NdisInitializeAdapter(adapter);
            if (s == NDIS_STATUS_SUCCESS) s = g7::NdisRestartAdapter(adapter);
            machine.Drain();
            if (s != NDIS_STATUS_SUCCESS) {
                snprintf(text, sizeof(text), "*FlowControl %u: initialise and restart failed (%#x)", flow,
                         static_cast<unsigned>(s));
                outcome.Fail(text);
                up = false;
                break;
            }
            std::vector<g7::BusCommand> pause;
            for (const g7::BusCommand& c : bus->Commands())
                if (c.code == G7_SET_PAUSE) pause.push_back(c);
            printf("  *FlowControl %u:", flow);
            for (const g7::BusCommand& c : pause)
                printf(" command 53 transmit pause %u, receive pause %u, third setting %u", c.U8(0x08), c.U8(0x0c),
                       c.U8(0x10));
            if (pause.empty()) printf(" no command 53");
            printf("\n");
            const std::optional<PauseSettings> want = ExpectedPause(flow);
            const std::string title = "*FlowControl " + std::to_string(flow);
            if (pause.size() != (want ? 1u : 0u)) {
                run.Fail(title + ": " + std::to_string(pause.size()) + " pause command(s)");
            } else if (want && (pause[0].U8(0x08) != want->transmit || pause[0].U8(0x0c) != want->receive ||
                                pause[0].U8(0x10) != want->third)) {
                run.Fail(title + ": pause settings differ from the keyword's");
            }
            run.Initialised(title);
        }

        if (adapter != nullptr) g7::NdisRemoveDevice(adapter);
        machine.Drain();
        for (const std::string& f : bus->adapter().Faults()) findings.push_back({"device fault", f});
        if (image != nullptr) {
            std::vector<g7::VerifierFinding> unload = image->Unload();
            findings.insert(findings.end(), unload.begin(), unload.end());
            image.reset();
        }
        bus.reset();
    }
    std::vector<g7::VerifierFinding> shutdown = machine.Shutdown();
    findings.insert(findings.end(), shutdown.begin(), shutdown.end());
    for (const auto& f : findings) outcome.Fail("verifier: " + f.kind + ": " + f.text);
    return outcome.Finish();
}

}  // namespace g7sim
