// What firmware leaves: low physical memory through read-only views of
// \Device\PhysicalMemory, and the system firmware tables.
#include <gtest/gtest.h>

#include <aux_klib.h>

#include <string>
#include <vector>

#include "g7/firmware.h"
#include "g7/machine.h"

#include "counted_string.h"

namespace {

using g7test::Counted;

// Checks how a driver reads what firmware left behind, by two routes. One opens the physical
// memory section and maps a read-only view of low memory; the other asks for a firmware table by
// provider and identifier. Each test first plants the bytes in the machine, then reads them back
// through the kernel calls and tries requests that must be refused.
class FirmwareTest : public ::testing::Test {
protected:
    NTSTATUS Open(const std::u16string& path, ACCESS_MASK access, HANDLE* section)
    {
        // The attributes point at this local name, so they are good only for the call made here.
        UNICODE_STRING name = Counted(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        return ZwOpenSection(section, access, &oa);
    }

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
};

TEST_F(FirmwareTest, AViewShowsLowMemoryFromThePageTheOffsetLiesIn)
{
    g7::SetLowMemory(machine_, 0x9F7F0, {'i', 'B', 'F', 'T'});
    HANDLE section = nullptr;
    ASSERT_EQ(Open(u"\\Device\\PhysicalMemory", SECTION_MAP_READ, &section), STATUS_SUCCESS);
    LARGE_INTEGER offset;
    offset.QuadPart = 0x9F7F0;
    SIZE_T size = 0x20;
    PVOID base = nullptr;
    ASSERT_EQ(ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, 0, &offset, &size, ViewUnmap, 0, PAGE_READONLY),
              STATUS_SUCCESS);
    // Offset and size are rewritten by the call: 0x9F7F0 is rounded down to its page, 0x9F000. The
    // range ends 0x7F0 + 0x20 = 0x810 bytes into that page, so one page covers it.
    EXPECT_EQ(offset.QuadPart, 0x9F000);
    EXPECT_EQ(size, SIZE_T(PAGE_SIZE));
    // The view starts at the page, so the planted bytes are 0x7F0 into it.
    EXPECT_EQ(std::string(static_cast<const char*>(base) + 0x7F0, 4), "iBFT");
    EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), base), STATUS_SUCCESS);
    EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), base), STATUS_NOT_MAPPED_VIEW);

    // Past the first megabyte, or writable: no view.
    offset.QuadPart = 0xFF000;
    // 0xFF000 + 0x2000 = 0x101000, one page beyond the first megabyte.
    size = 2 * PAGE_SIZE;
    base = nullptr;
    EXPECT_EQ(ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, 0, &offset, &size, ViewUnmap, 0, PAGE_READONLY),
              STATUS_INVALID_VIEW_SIZE);
    EXPECT_EQ(ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, 0, &offset, &size, ViewUnmap, 0, PAGE_READWRITE),
              STATUS_INVALID_PAGE_PROTECTION);
    ZwClose(section);
}

TEST_F(FirmwareTest, OnlyPhysicalMemoryOpensAndOnlyForReading)
{
    HANDLE section = nullptr;
    EXPECT_EQ(Open(u"\\Device\\PhysicalMemory", SECTION_MAP_READ | SECTION_MAP_WRITE, &section), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Open(u"\\Device\\Other", SECTION_MAP_READ, &section), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(FirmwareTest, AFirmwareTableIsAskedForItsSizeThenRead)
{
    const std::vector<uint8_t> table = {'i', 'B', 'F', 'T', 8, 0, 0, 0};
    // The identifier is written backwards so that its bytes in memory match the table's first
    // four.
    g7::SetFirmwareTable(machine_, 'ACPI', 'TFBi', table);
    ASSERT_EQ(AuxKlibInitialize(), STATUS_SUCCESS);
    ULONG length = 0;
    // A null buffer of length zero only asks for the size, which comes back along with the error.
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable('ACPI', 'TFBi', nullptr, 0, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, table.size());
    std::vector<uint8_t> read(length);
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable('ACPI', 'TFBi', read.data(), length, &length), STATUS_SUCCESS);
    EXPECT_EQ(read, table);
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable('ACPI', 'TDSX', nullptr, 0, &length), STATUS_NOT_FOUND);
    // Setting an empty table removes it, so the same query now finds nothing.
    g7::SetFirmwareTable(machine_, 'ACPI', 'TFBi', {});
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable('ACPI', 'TFBi', nullptr, 0, &length), STATUS_NOT_FOUND);
}

}  // namespace
