// The NDIS host fixture with a miniport that sends: its send, pause and ProcessSGList
// handlers run what the test sets, and it can hold a scatter-gather DMA registration
// whose lists the device reads through a DMA adapter of the test's.
#pragma once

#include <functional>
#include <vector>

#include "g7/hw.h"
#include "g7/ndis_send.h"
#include "ndis_host_fixture.h"

namespace ndis_send_test {

using namespace ndis_host_test;

struct SendHooks {
    static inline std::function<void(PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG)> on_send;
    static inline std::function<void()> on_pause;
    static inline std::function<void(PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST, PVOID)> on_sg_list;
};

inline VOID HookSend(NDIS_HANDLE context, PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER port, ULONG flags)
{
    EXPECT_EQ(context, &Mini());
    if (SendHooks::on_send) SendHooks::on_send(chain, port, flags);
}
inline NDIS_STATUS HookPause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS parameters)
{
    if (SendHooks::on_pause) SendHooks::on_pause();
    return HostPause(context, parameters);
}
inline VOID HookSgList(PDEVICE_OBJECT device, PVOID reserved, PSCATTER_GATHER_LIST list, PVOID context)
{
    if (SendHooks::on_sg_list) SendHooks::on_sg_list(device, reserved, list, context);
}

class NdisSendTest : public NdisHostTest {
protected:
    void SetUp() override
    {
        SendHooks::on_send = nullptr;
        SendHooks::on_pause = nullptr;
        SendHooks::on_sg_list = nullptr;
        NdisHostTest::SetUp();
    }
    void Customize(NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c) override
    {
        c.SendNetBufferListsHandler = HookSend;
        c.PauseHandler = HookPause;
    }

    void TearDown() override
    {
        {
            g7::MachineScope scope(machine);
            if (adapter != nullptr) g7::NdisRemoveDevice(adapter);
            adapter = nullptr;
            if (device_dma != nullptr) {
                g7::NdisSetDeviceDmaAdapter(pdo->device(), nullptr);
                g7::FreeDmaAdapter(device_dma);
            }
        }
        NdisHostTest::TearDown();
        SendHooks::on_send = nullptr;
        SendHooks::on_pause = nullptr;
        SendHooks::on_sg_list = nullptr;
    }

    // Initialises the adapter (registering scatter-gather DMA, mapped through a DMA
    // adapter of the device, when asked; deregistered at the halt unless
    // `keep_registration`) and restarts it. Call inside a MachineScope.
    void StartAdapter(bool scatter_gather = false, bool keep_registration = false)
    {
        if (scatter_gather) {
            device_dma = g7::CreateDmaAdapter(machine);
            g7::NdisSetDeviceDmaAdapter(pdo->device(), device_dma);
            mini.on_initialize = [this](NDIS_HANDLE h) {
                NDIS_SG_DMA_DESCRIPTION d{};
                d.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1,
                            NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1};
                d.Flags = NDIS_SG_DMA_64_BIT_ADDRESS;
                d.MaximumPhysicalMapping = 65536;
                d.ProcessSGListHandler = HookSgList;
                return NdisMRegisterScatterGatherDma(h, &d, &dma_handle);
            };
            if (!keep_registration)
                mini.on_halt = [this] {
                    if (dma_handle != nullptr) NdisMDeregisterScatterGatherDma(dma_handle);
                    dma_handle = nullptr;
                };
        }
        ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
    }

    PDMA_ADAPTER device_dma = nullptr;
    NDIS_HANDLE dma_handle = nullptr;
};

// Runs the scope's body at DISPATCH_LEVEL.
class AtDispatch {
public:
    AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
    ~AtDispatch() { KeLowerIrql(old_); }
    AtDispatch(const AtDispatch&) = delete;
    AtDispatch& operator=(const AtDispatch&) = delete;

private:
    KIRQL old_;
};

}  // namespace ndis_send_test
