// What reaches qvnvmfx64 from outside through its frame: WMI requests (the data block,
// the two methods and the registration, with any GUID, method, flags, target, input
// size and buffer) into a started adapter whose target slot 0 holds a controller, and
// the text values of the device's driver key as the registry answers a full-information
// query. After each WMI request: it ended, and a success claims no more than its
// buffer.
//
// The machine and its started adapter stay up from one input to the next: the WMI
// requests only read and the device values are parsed apart from the adapter, so what an
// input changes is slot 0's ready flag, which is set again after it. A new machine comes
// up every thousand inputs. As each machine ends the adapter is removed, the driver
// unloaded and the machine shut down: a leak or verifier finding is a finding.
//
// Input: items, each a byte of kind, then
//  - kind % 3 == 0, WMI: a byte of sub-function (mod 12), a byte of WMI flags, a byte
//    choosing the GUID (0 and 1: the two registered; else sixteen bytes of GUID
//    follow), a byte of target id, four bytes of method id, two of buffer length (mod
//    1024), two of input size (as given, so it may exceed the buffer), the buffer;
//  - kind % 3 == 1, a device value: two bytes of length (mod 512), then the record's
//    bytes (KEY_VALUE_FULL_INFORMATION: title index, type, data offset, data length,
//    name length, name, data), parsed as a query that returned that many bytes;
//  - kind % 3 == 2: slot 0's ready flag flips (a removed first target).
// Multi-byte fields are little-endian; buffers are zero-filled past the input's end.
#include <cstring>

#include "fuzz_input.h"
#include "nvmf_fixture.h"

namespace {

class NvmfHarness : public nvmf_test::NvmfDriverTest {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        if (Start() != STATUS_SUCCESS) {
            ADD_FAILURE() << "the adapter did not start";
            return;
        }
        machine_.Drain();
        NvmeTargetSlot* slot = &ext_->Targets[0];
        const ULONG nn = 3;
        memcpy(slot->ControllerData + NVME_IDCTRL_NN, &nn, sizeof(nn));
        for (ULONG i = 0; i < nn; i++) slot->Namespaces[i] = &records_[i];
        slot->Ready = 1;
    }
    void Reset()
    {
        if (ext_ != nullptr) ext_->Targets[0].Ready = 1;
    }
    void End()
    {
        if (ext_ != nullptr)
            for (auto& p : ext_->Targets[0].Namespaces) p = nullptr;
        TearDown();
    }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        for (int items = 0; !in.Empty() && items < 24; items++) {
            const uint8_t kind = in.Byte() % 3;
            if (kind == 1) {
                DeviceValue(in);
            } else if (kind == 2) {
                ext_->Targets[0].Ready = !ext_->Targets[0].Ready;
            } else {
                g7::StorportRequest r = Wmi(in);
                const size_t buffer = r.data.size();
                auto result = g7::StorportExecute(adapter_, r, g7::Seconds(600));
                ASSERT_TRUE(result.has_value()) << "item " << items << " never ended";
                if (result->srb_status == SRB_STATUS_SUCCESS) {
                    EXPECT_LE(result->data_transfer_length, buffer) << "item " << items;
                }
            }
            if (::testing::Test::HasFailure()) return;
        }
    }

private:
    g7::StorportRequest Wmi(g7_fuzz::FuzzInput& in)
    {
        g7::StorportRequest r;
        r.function = SRB_FUNCTION_WMI;
        r.timeout_seconds = 60;
        r.wmi_sub_function = static_cast<UCHAR>(in.Byte() % 12);
        r.wmi_flags = in.Byte();
        const uint8_t choice = in.Byte();
        if (choice < 2)
            r.wmi_guid = *ext_->WmiLibContext.GuidList[choice].Guid;
        else
            in.Fill(reinterpret_cast<uint8_t*>(&r.wmi_guid), sizeof(r.wmi_guid));
        r.target_id = static_cast<UCHAR>(in.Byte() % NVME_MAX_TARGETS);
        r.wmi_item_or_method_id = in.U32();
        r.data.resize(in.U16() % 1024);
        r.wmi_input_size = in.U16();
        in.Fill(r.data.data(), r.data.size());
        return r;
    }

    static void DeviceValue(g7_fuzz::FuzzInput& in)
    {
        const size_t length = in.U16() % 512;
        std::vector<uint8_t> record(length);
        in.Fill(record.data(), record.size());
        // The query's buffer is 274 bytes; the bytes past what it returned stay zero.
        UCHAR buffer[NVME_DEVICE_VALUE_BUFFER] = {};
        const ULONG returned = static_cast<ULONG>(length < sizeof(buffer) ? length : sizeof(buffer));
        if (returned != 0) memcpy(buffer, record.data(), returned);
        ULONG value = 0;
        if (!NVMeParseDeviceRegistryNumber(buffer, static_cast<ULONG>(length), &value)) {
            EXPECT_EQ(value, 0u);
        }
        NVMeParseDeviceRegistryNumber(buffer, returned, &value);
    }

    NvmeNamespaceRecord records_[3] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<g7_fuzz::RenewedEvery1000Inputs<NvmfHarness>>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}
