// Adapters brought up as the system does (nictest::NicAdapterTest) whose control device
// a tool opens by its Win32 name, as LocalSystem, and sends requests to. Tool handles
// are closed before the adapters go.
//
//   class MyTest : public ctltest::ControlDeviceTest {};
//   TEST_F(MyTest, X) {
//       size_t a = Up();
//       Answer r = Ioctl(a, G7NIC_IOCTL_READ_REG32, Bytes(32), 32);
//       EXPECT_EQ(r.status, STATUS_SUCCESS);
//   }
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "ctl/ioctl_codes.h"
#include "g7/tool.h"

namespace ctltest {

struct Answer {
    NTSTATUS status;
    ULONG bytes;
    std::vector<uint8_t> out;  // the tool's whole output buffer (0xEE where nothing came back)

    ULONG U32(size_t offset) const
    {
        ULONG v;
        memcpy(&v, out.data() + offset, sizeof(v));
        return v;
    }
    ULONG64 U64(size_t offset) const
    {
        ULONG64 v;
        memcpy(&v, out.data() + offset, sizeof(v));
        return v;
    }
    // Row `i` of a row-table answer, as text.
    std::string Row(ULONG i) const
    {
        const char* row = reinterpret_cast<const char*>(out.data()) + 4 + 200 * size_t{i};
        return std::string(row, strnlen(row, 199));
    }
    bool HeaderMark(ULONG i) const { return out[4 + 200 * size_t{i} + 199] == 0xFF; }
};

// A request buffer of `size` zero bytes with u32 fields set.
inline std::vector<uint8_t> Bytes(size_t size, std::initializer_list<std::pair<size_t, ULONG>> words = {})
{
    std::vector<uint8_t> b(size, 0);
    for (const auto& [offset, value] : words) memcpy(b.data() + offset, &value, sizeof(value));
    return b;
}

class ControlDeviceTest : public nictest::NicAdapterTest {
protected:
    void TearDown() override
    {
        tools_.clear();
        nictest::NicAdapterTest::TearDown();
    }

    // An adapter initialised and running, with its control device opened.
    size_t Up(g7::BusChildConfig config, const std::vector<std::pair<std::string, ULONG>>& keywords = {})
    {
        size_t a = AddBusAdapter(std::move(config));
        for (const auto& [name, value] : keywords) SetAdapterDword(a, name, value);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        Open(a);
        return a;
    }
    size_t Up(g7::ChipGeneration chip = g7::ChipGeneration::G9,
              const std::vector<std::pair<std::string, ULONG>>& keywords = {})
    {
        return Up(g7::DefaultBusChildConfig(chip), keywords);
    }

    std::string DeviceName(size_t a) { return "\\\\.\\G7NIC" + std::to_string(addContext(a)->AdapterNumber); }

    void Open(size_t a)
    {
        std::unique_ptr<g7::ToolHandle> tool;
        ASSERT_EQ(g7::ToolHandle::Open(DeviceName(a), g7::Account::LocalSystem, &tool), STATUS_SUCCESS);
        tools_[a] = std::move(tool);
    }
    void Close(size_t a) { tools_.erase(a); }
    g7::ToolHandle& tool(size_t a) { return *tools_.at(a); }

    Answer Ioctl(size_t a, ULONG code, const std::vector<uint8_t>& in, ULONG outLength)
    {
        Answer r;
        r.out.assign(outLength + 16, 0xEE);
        g7::ToolResult t = tool(a).DeviceIoControl(code, in.empty() ? nullptr : in.data(), (ULONG)in.size(),
                                                   outLength != 0 ? r.out.data() : nullptr, outLength);
        r.status = t.status;
        r.bytes = t.bytes;
        return r;
    }

private:
    std::map<size_t, std::unique_ptr<g7::ToolHandle>> tools_;
};

}  // namespace ctltest
