// Adapters with QoS on: a machine of eight processors (QoS needs eight RSS processors and
// queues), qvg7ndis brought up through NDIS over a g7::BusChild with "*QOS" 1 and eight
// RSS queues, DCB traces on. Helpers build NDIS QoS parameter sets, push firmware DCB
// messages, and read the mailbox and the indications.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "adapter_fixture.h"
#include "g7/ndis_oid.h"
#include "g7_dcb_ptp.h"
#include "nic/trace_log.h"
#include "virt/dcb_internal.h"

namespace qostest {

using Bytes = std::vector<uint8_t>;

struct Element {
    USHORT selector;
    USHORT field;
    USHORT priority;
};

// An NDIS QoS parameter set as a protocol hands it: the record, then its elements at
// offset 64.
struct Parameters {
    ULONG flags = NDIS_QOS_PARAMETERS_ETS_CHANGED | NDIS_QOS_PARAMETERS_ETS_CONFIGURED |
                  NDIS_QOS_PARAMETERS_PFC_CHANGED | NDIS_QOS_PARAMETERS_PFC_CONFIGURED |
                  NDIS_QOS_PARAMETERS_CLASSIFICATION_CHANGED | NDIS_QOS_PARAMETERS_CLASSIFICATION_CONFIGURED;
    ULONG classes = 0;
    std::array<UCHAR, 8> priorities{}, bandwidth{}, tsa{};
    ULONG pfc = 0;
    std::vector<Element> elements;

    Bytes Build() const
    {
        Bytes b(64 + 16 * elements.size(), 0);
        NDIS_QOS_PARAMETERS p{};
        p.Header.Type = NDIS_OBJECT_TYPE_QOS_PARAMETERS;
        p.Header.Revision = NDIS_QOS_PARAMETERS_REVISION_1;
        p.Header.Size = static_cast<USHORT>(b.size());
        p.Flags = flags;
        p.NumTrafficClasses = classes;
        std::memcpy(p.PriorityAssignmentTable, priorities.data(), 8);
        std::memcpy(p.TcBandwidthAssignmentTable, bandwidth.data(), 8);
        std::memcpy(p.TsaAssignmentTable, tsa.data(), 8);
        p.PfcEnable = pfc;
        p.NumClassificationElements = static_cast<ULONG>(elements.size());
        p.ClassificationElementSize = 16;
        p.FirstClassificationElementOffset = 64;
        std::memcpy(b.data(), &p, sizeof(p));
        for (size_t i = 0; i < elements.size(); i++) {
            NDIS_QOS_CLASSIFICATION_ELEMENT e{};
            e.Header.Type = NDIS_OBJECT_TYPE_QOS_CLASSIFICATION_ELEMENT;
            e.Header.Revision = NDIS_QOS_CLASSIFICATION_ELEMENT_REVISION_1;
            e.Header.Size = 16;
            e.ConditionSelector = elements[i].selector;
            e.ConditionField = elements[i].field;
            e.ActionSelector = NDIS_QOS_ACTION_PRIORITY;
            e.ActionField = elements[i].priority;
            std::memcpy(b.data() + 64 + 16 * i, &e, sizeof(e));
        }
        return b;
    }
};

// Two classes sharing the link, PFC on priority 3, iSCSI on 5: what a host sets.
inline Parameters TwoClasses()
{
    Parameters p;
    p.classes = 2;
    p.priorities = {0, 0, 0, 1, 0, 1, 0, 0};
    p.bandwidth = {50, 50};
    p.tsa = {2, 2};
    p.pfc = 0x08;
    p.elements = {{NDIS_QOS_CONDITION_TCP_PORT, 3260, 5}};
    return p;
}

inline NDIS_QOS_PARAMETERS Record(const Bytes& set)
{
    NDIS_QOS_PARAMETERS p{};
    std::memcpy(&p, set.data(), std::min(set.size(), sizeof(p)));
    return p;
}

// The elements of a set, as {selector, field, priority}.
inline std::vector<std::array<USHORT, 3>> Elements(const Bytes& set)
{
    std::vector<std::array<USHORT, 3>> out;
    const NDIS_QOS_PARAMETERS p = Record(set);
    for (ULONG i = 0; i < p.NumClassificationElements; i++) {
        const size_t at = p.FirstClassificationElementOffset + size_t{i} * p.ClassificationElementSize;
        if (at + 16 > set.size()) break;
        NDIS_QOS_CLASSIFICATION_ELEMENT e;
        std::memcpy(&e, set.data() + at, sizeof(e));
        out.push_back({e.ConditionSelector, e.ConditionField, e.ActionField});
    }
    return out;
}

inline Bytes SetBytes(const void* set, size_t size = G7NIC_QOS_SET_SIZE)
{
    if (set == nullptr) return {};
    const auto* p = static_cast<const uint8_t*>(set);
    return Bytes(p, p + size);
}

// A firmware DCB message with its header and `body` written from byte 8 on.
inline std::array<uint8_t, 32> Message(UCHAR feature, UCHAR kind, UCHAR status,
                                       std::initializer_list<std::pair<size_t, uint8_t>> body = {})
{
    std::array<uint8_t, 32> m{};
    G7NIC_DcbPutHeader(m.data(), 0, 0, feature, kind);
    m[G7NIC_DCB_STATUS] = status;
    for (const auto& [at, value] : body) m[at] = value;
    return m;
}

class QosAdapterTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        g7::MachineConfig config;
        config.processors_per_group = {8};
        Boot(config);
        WindbgTraceFlags |= TRACE_FLAG_DCBX | TRACE_FLAG_INIT;
        WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    }

    // A running adapter with "*QOS" set as given; `configure` may change the bus child.
    // Its firmware's DCBX agent is off (no partner, and no report of what the driver's
    // own writes change): the firmware speaks when a test pushes a message.
    size_t QosAdapter(ULONG qos = 1, std::function<void(g7::BusChildConfig&)> configure = {},
                      std::vector<std::pair<std::string, ULONG>> keywords = {})
    {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
        if (configure) configure(config);
        size_t a = AddBusAdapter(config);
        for (ULONG port = 0; port < 4; port++) sim(a).SetDcbxEnabled(port, false);
        SetAdapterDword(a, "*QOS", qos);
        SetAdapterDword(a, "*NumRSSQueues", 8);
        for (const auto& [name, value] : keywords) SetAdapterDword(a, name, value);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        machine().Drain();
        (void)g7::NdisTakeStatusIndications(ndis(a));
        return a;
    }

    // The firmware sends `message` to the function; its callback has run on return.
    void Push(size_t a, const std::array<uint8_t, 32>& message)
    {
        sim(a).PushFirmwareMessage(message.data(), message.size());
        machine().Drain();
    }

    // The DCB requests the adapter's mailbox got (opcode 0x3A), from `from` on.
    std::vector<Bytes> DcbRequests(size_t a, size_t from = 0)
    {
        std::vector<Bytes> out;
        const auto log = sim(a).MailboxLog();
        for (size_t i = from; i < log.size(); i++)
            if (!log[i].empty() && log[i][0] == G7NIC_FW_OP_DCB) out.push_back(log[i]);
        return out;
    }
    size_t MailboxCount(size_t a) { return sim(a).MailboxLog().size(); }

    // The QoS indications (operational 0x400200A0, remote 0x400200A1) NDIS got since the
    // last call, in order.
    std::vector<g7::NdisStatusRecord> QosIndications(size_t a)
    {
        std::vector<g7::NdisStatusRecord> out;
        for (g7::NdisStatusRecord& r : g7::NdisTakeStatusIndications(ndis(a)))
            if (r.code == NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE ||
                r.code == NDIS_STATUS_QOS_REMOTE_PARAMETERS_CHANGE)
                out.push_back(std::move(r));
        return out;
    }

    g7::NdisOidResult SetParameters(size_t a, Bytes set)
    {
        return g7::NdisOidRequest(ndis(a), NdisRequestMethod, OID_QOS_PARAMETERS, &set);
    }
    g7::NdisOidResult Query(size_t a, NDIS_OID oid, Bytes* buffer)
    {
        return g7::NdisOidRequest(ndis(a), NdisRequestQueryInformation, oid, buffer);
    }

    // The bus-104 priorities the adapter sent, from `from` on.
    std::vector<ULONG> IscsiPriorities(size_t a, size_t from = 0)
    {
        std::vector<ULONG> out;
        const auto commands = bus(a).Commands();
        for (size_t i = from; i < commands.size(); i++)
            if (commands[i].code == G7_DCB_CONFIG) out.push_back(commands[i].U32(VBD_DCBCFG_ISCSI_PRIORITY));
        return out;
    }
    size_t CommandCount(size_t a) { return bus(a).Commands().size(); }

    // The bus's log lines that contain `needle`.
    size_t BusLogged(size_t a, const std::string& needle)
    {
        size_t n = 0;
        for (const g7::BusLogLine& l : bus(a).LogLines()) n += l.text.find(needle) != std::string::npos;
        return n;
    }

    Bytes Stored(size_t a, UCHAR kind) { return SetBytes(*G7NIC_QosSetOf(nic(a), kind)); }
};

}  // namespace qostest
