// A host with qvg7ndis on a network function that has virtual functions, a peer on the
// host's wire, and a guest machine on the host's clock whose own qvg7ndis image drives
// virtual function 0 of the host's adapter as a VF (keyword "VF").
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "g7/ndis_sriov.h"
#include "g7/registry.h"

#include <ndis/switch_records.h>
#include "g7/ndk_done.h"
#include "nic/adapter.h"

namespace virttest {

// The guest's function's MAC address (the bus answers it with command 112).
inline constexpr UCHAR kGuestMac[6] = {0x02, 0x47, 0x37, 0x00, 0x10, 0x00};

class VfMachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g7::BackToBackOptions options;
        options.processors = 2;
        if (through_switch_) {
            // NDK on both machines (the host's channel serves only a VPort with NDK), the
            // host's function SR-IOV capable.
            options.keywords = {{"*NetworkDirect", 1}, {"*SRIOV", 1}, {"*SriovPreferred", 1}};
        }
        const bool sw = through_switch_;
        const bool filters = filter_mode_;
        options.prepare = [sw, filters](g7::Machine& machine, g7::BusChildConfig& child, bool receiver) {
            if (receiver) return;
            child.adapter.offload_connection_filter_mode = filters;
            child.vf_count = 2;
            child.capability_flags |= VBD_CAP_SRIOV;
            // VPort free lists take their buffers from NDIS's shared memory.
            if (!sw) return;
            g7::NdisSetRoutinePresent(machine, "NdisAllocateSharedMemory", true);
            g7::NdisSetRoutinePresent(machine, "NdisFreeSharedMemory", true);
        };
        std::string why;
        ASSERT_TRUE(pair_.Start(options, &why)) << why;
        host().bus->SetSriovHost(host().adapter);
        if (through_switch_) {
            MakeSwitchFunctionAndVPort();
            return;
        }
        ULONG id = ~0u, segment = 0, bus = 0, function = 0;
        VbdCmdBlock make{};
        VbdCmdPutPtr(&make, 0x30, &id);
        VbdCmdPutPtr(&make, 0x38, &segment);
        VbdCmdPutPtr(&make, 0x40, &bus);
        VbdCmdPutPtr(&make, 0x48, &function);
        ASSERT_EQ(HostCommand(G7_ALLOC_VFS, make), 0);
        vf_id_ = id;
        made_ = true;
    }

    // The host's NDIS playing the virtual switch: the NIC switch, a VF for the guest's
    // address and VPort 1 on it with NDK asked for.
    void MakeSwitchFunctionAndVPort()
    {
        std::vector<uint8_t> sw(552, 0);
        PutHeader(sw, 2);
        Put32(sw, 532, 2);  // virtual functions
        Put32(sw, 548, 1);  // queue pairs of the default VPort
        ASSERT_EQ(HostOid(NdisRequestMethod, OID_NIC_SWITCH_CREATE_SWITCH, &sw), NDIS_STATUS_SUCCESS);
        switched_ = true;
        std::vector<uint8_t> vf(sizeof(NDIS_NIC_SWITCH_VF_PARAMETERS), 0);
        PutHeader(vf, 1);
        memcpy(vf.data() + offsetof(NDIS_NIC_SWITCH_VF_PARAMETERS, PermanentMacAddress), kGuestMac, 6);
        ASSERT_EQ(HostOid(NdisRequestMethod, OID_NIC_SWITCH_ALLOCATE_VF, &vf), NDIS_STATUS_SUCCESS);
        USHORT id;
        memcpy(&id, vf.data() + offsetof(NDIS_NIC_SWITCH_VF_PARAMETERS, VFId), sizeof(id));
        vf_id_ = id;
        allocated_ = true;
        NDIS_NIC_SWITCH_VPORT_PARAMETERS p = {};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p.Header.Revision = 2;
        p.Header.Size = NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2;
        p.VPortId = kGuestVPort;
        p.AttachedFunctionId = vf_id_;
        p.NumQueuePairs = 1;
        p.ProcessorAffinity.Mask = 1;
        p.NdkRequest = 1;
        memcpy(p.NdkMacAddress, kGuestMac, 6);
        std::vector<uint8_t> vport(sizeof(p));
        memcpy(vport.data(), &p, sizeof(p));
        ASSERT_EQ(HostOid(NdisRequestMethod, OID_NIC_SWITCH_CREATE_VPORT, &vport), NDIS_STATUS_SUCCESS);
        vported_ = true;
    }

    // What the switch made goes again, in reverse.
    void UndoSwitch()
    {
        if (vported_) {
            std::vector<uint8_t> b(12, 0);
            PutHeader(b, 1);
            Put32(b, 8, kGuestVPort);
            EXPECT_EQ(HostOid(NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_VPORT, &b), NDIS_STATUS_SUCCESS);
            vported_ = false;
        }
        if (allocated_) {
            std::vector<uint8_t> b(10, 0);
            PutHeader(b, 1);
            const USHORT id = static_cast<USHORT>(vf_id_);
            memcpy(b.data() + 8, &id, sizeof(id));
            EXPECT_EQ(HostOid(NdisRequestSetInformation, OID_NIC_SWITCH_FREE_VF, &b), NDIS_STATUS_SUCCESS);
            allocated_ = false;
        }
        if (switched_) {
            std::vector<uint8_t> b(12, 0);
            PutHeader(b, 1);
            EXPECT_EQ(HostOid(NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_SWITCH, &b), NDIS_STATUS_SUCCESS);
            switched_ = false;
        }
    }

    NDIS_STATUS HostOid(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<uint8_t>* buffer)
    {
        g7::MachineScope scope(*host().machine);
        return g7::NdisOidRequest(host().adapter, type, oid, buffer).status;
    }
    static void PutHeader(std::vector<uint8_t>& b, UCHAR revision)
    {
        b[0] = NDIS_OBJECT_TYPE_DEFAULT;
        b[1] = revision;
        const USHORT size = static_cast<USHORT>(b.size());
        memcpy(b.data() + 2, &size, sizeof(size));
    }
    static void Put32(std::vector<uint8_t>& b, size_t at, ULONG v) { memcpy(b.data() + at, &v, sizeof(v)); }

    void TearDown() override
    {
        StopGuest();
        UndoSwitch();
        if (made_) {
            VbdCmdBlock remove{};
            VbdCmdPut32(&remove, 8, vf_id_);
            EXPECT_EQ(HostCommand(G7_FREE_VF, remove), 0);
        }
        if (host().bus != nullptr) host().bus->SetSriovHost(nullptr);
        for (const auto& f : pair_.Stop()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Boots the guest machine and brings its adapter up as a VF: the NDIS status.
    NDIS_STATUS StartGuest(const std::vector<std::pair<std::string, ULONG>>& keywords = {})
    {
        g7::MachineConfig config;
        config.name = "guest";
        config.processors_per_group = {2};
        config.clock = host().machine->shared_clock();
        guest_ = std::make_unique<g7::Machine>(config);
        g7::MachineScope scope(*guest_);
        g7::BusChildConfig child = g7::DefaultBusChildConfig(host().bus->config().chip);
        child.sriov_pf = host().bus.get();
        child.vf_id = vf_id_;
        memcpy(child.mac_address, kGuestMac, sizeof(kGuestMac));
        guest_bus_ = std::make_unique<g7::BusChild>(child);
        if (prepare_guest_bus_) prepare_guest_bus_(*guest_bus_);
        NTSTATUS loaded = STATUS_SUCCESS;
        image_ = g7::DriverImage::Load(*guest_, g7::DriverImageDirectory() + "/qvg7ndis.sys.so", "qvg7ndis", &loaded);
        if (image_ == nullptr) return loaded;
        NDIS_STATUS s = g7::NdisAddDevice(*guest_, image_->driver_object(), guest_bus_->pdo(), &guest_adapter_);
        if (s != NDIS_STATUS_SUCCESS) {
            guest_adapter_ = nullptr;
            return s;
        }
        // Notices of changed blocks go from the host's adapter to this one.
        if (through_switch_) g7::NdisLinkVirtualFunction(host().adapter, vf_id_, guest_adapter_);
        const std::string key = g7::NdisAdapterKeyPath(guest_adapter_);
        g7::RegistrySetDword(*guest_, key, "VF", 0);
        for (const auto& [name, value] : keywords) g7::RegistrySetDword(*guest_, key, name, value);
        g7::NdisInitializeOptions init;
        init.if_index = kGuestIfIndex;
        s = g7::NdisInitializeAdapter(guest_adapter_, init);
        if (s == NDIS_STATUS_SUCCESS) s = g7::NdisRestartAdapter(guest_adapter_);
        guest_->Drain();
        return s;
    }

    void StopGuest()
    {
        if (guest_ == nullptr) return;
        {
            g7::MachineScope scope(*guest_);
            if (guest_adapter_ != nullptr) {
                if (g7::NdisAdapterStateOf(guest_adapter_) == g7::NdisAdapterRunState::Running)
                    g7::NdisPauseAdapter(guest_adapter_);
                if (g7::NdisAdapterStateOf(guest_adapter_) == g7::NdisAdapterRunState::Paused)
                    g7::NdisHaltAdapter(guest_adapter_, NdisHaltDeviceDisabled);
                if (through_switch_) g7::NdisUnlinkVirtualFunction(host().adapter, vf_id_);
                g7::NdisRemoveDevice(guest_adapter_);
                guest_adapter_ = nullptr;
            }
            guest_->Drain();
            if (image_ != nullptr) {
                for (const auto& f : image_->Unload()) ADD_FAILURE() << "guest image: " << f.kind << ": " << f.text;
                image_.reset();
            }
            if (guest_bus_ != nullptr) {
                for (const std::string& f : guest_bus_->adapter().Faults()) ADD_FAILURE() << "guest device: " << f;
                guest_bus_.reset();
            }
        }
        for (const auto& f : guest_->Shutdown()) ADD_FAILURE() << "guest " << f.kind << ": " << f.text;
        guest_.reset();
    }

    // Lets everything due on the three machines run, frames on the wire and between the
    // host's port and the guest's function included; false when it never settles.
    // Each machine is drained, which waits for its work items to end: a work item that
    // waits for a peer's answer (a connect waiting to be established) holds the drain
    // while the clock runs on to its time-outs, the answer never moved. Such traffic
    // wants RunUntil.
    bool Settle()
    {
        for (int round = 0; round < 10000; round++) {
            // The wire moves inside the host's scope: outside every machine the shared
            // clock could jump to a waiting thread's deadline while frames still wait on it.
            g7::MachineScope round_scope(*host().machine);
            for (g7::Machine* m : {host().machine.get(), peer().machine.get(), guest_.get()}) {
                if (m == nullptr) continue;
                g7::MachineScope scope(*m);
                m->Drain();
            }
            const bool wire = pair_.Pump();
            const bool function = guest_bus_ != nullptr && guest_bus_->DeliverToVirtualFunction();
            if (!wire && !function) return true;
        }
        return false;
    }

    // Lets machine time pass in steps of `step` on the three machines, the wire and the
    // function's inbox moved after each step, until `done` or `limit`. Unlike Settle it
    // never waits for a machine to go idle, so a work item may wait for frames meanwhile.
    // The caller stays a thread of the host all along, `done` included: outside every
    // machine the shared clock could jump to a waiting thread's deadline while frames
    // still wait on the wire.
    bool RunUntil(const std::function<bool()>& done, g7::Ticks limit, g7::Ticks step = g7::Milliseconds(1))
    {
        g7::MachineScope scope(*host().machine);
        for (g7::Ticks t = 0; t < limit; t += step) {
            if (done()) return true;
            host().machine->Advance(step);
            pair_.Pump();
            if (guest_bus_ != nullptr) guest_bus_->DeliverToVirtualFunction();
        }
        return done();
    }

    int HostCommand(ULONG code, VbdCmdBlock block)
    {
        g7::MachineScope scope(*host().machine);
        VbdChildRecord* record = host().bus->attached_record();
        if (record == nullptr) return g7::kBusENODEV;
        block.ChildHandle = record->ChildHandle;
        return record->CommandEntry(code, &block);
    }

    g7::BackToBackHost& host() { return pair_.a(); }
    g7::BackToBackHost& peer() { return pair_.b(); }

    // Set by a fixture before SetUp: the host's NDIS makes the switch, the VF and its
    // VPort with NDK (else the bus makes the function alone).
    bool through_switch_ = false;
    // Set by a fixture before SetUp: the host's adapter makes offloaded connections for
    // server filters (filter mode).
    bool filter_mode_ = false;
    static constexpr ULONG kGuestVPort = 1;
    static constexpr NET_IFINDEX kGuestIfIndex = 61;

    NicCtx* HostNic() { return static_cast<NicCtx*>(g7::NdisAdapterContext(host().adapter)); }
    NicCtx* GuestNic() { return static_cast<NicCtx*>(g7::NdisAdapterContext(guest_adapter_)); }

    using Done = g7::NdkDone;
    // A request on the guest: its status once it completed, machine time passing while it
    // waits (the channel's answers come with the guest's next read).
    NTSTATUS Complete(NTSTATUS returned, Done& d)
    {
        if (returned != STATUS_PENDING) return returned;
        for (int ms = 0; ms < 5000 && !d.done; ms++) guest_->Advance(g7::Milliseconds(1));
        return d.done ? d.status.load() : STATUS_TIMEOUT;
    }

    g7::BackToBack pair_;
    ULONG vf_id_ = 0;
    bool made_ = false;
    bool switched_ = false, allocated_ = false, vported_ = false;
    std::unique_ptr<g7::Machine> guest_;
    std::unique_ptr<g7::BusChild> guest_bus_;
    // Runs on the guest's bus child before its driver loads (answers a case changes).
    std::function<void(g7::BusChild&)> prepare_guest_bus_;
    std::unique_ptr<g7::DriverImage> image_;
    g7::NdisAdapter* guest_adapter_ = nullptr;
};

}  // namespace virttest
