// Net buffers: where the used data of a net buffer is, and NdisGetDataBuffer's answer:
// the data in place when it is contiguous and aligned as asked, else a copy in the
// caller's storage, else nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include <ndis.h>

namespace {

// A net buffer over `size` bytes (byte i = i) in MDLs split at the given offsets, each
// segment in a buffer of its own exact size, with the used data from dataOffset on.
class NetBufferOver {
public:
    // Turns the split offsets into segment ends by appending size, then chains one MDL per
    // segment: size 100 with splits {14} gives segments of 14 and 86 bytes. The splits must ascend
    // and stay below size, since end - start is unsigned. They are taken by value because the list
    // is extended here.
    NetBufferOver(size_t size, std::vector<size_t> splits, ULONG dataOffset, ULONG dataLength)
    {
        splits.push_back(size);
        size_t start = 0;
        for (size_t end : splits) {
            // Separate allocations keep the segments from forming one block, so code that reads on
            // past an MDL's end leaves the allocation instead of finding the right next byte.
            segments_.emplace_back(new UCHAR[end - start]);
            for (size_t i = start; i < end; i++) segments_.back()[i - start] = static_cast<UCHAR>(i);
            PMDL mdl = IoAllocateMdl(segments_.back().get(), static_cast<ULONG>(end - start), FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
            if (!mdls_.empty()) mdls_.back()->Next = mdl;
            mdls_.push_back(mdl);
            start = end;
        }
        memset(&nb_, 0, sizeof(nb_));
        NET_BUFFER_FIRST_MDL(&nb_) = mdls_.front();
        // Stored before the walk below, which counts dataOffset down until it is relative to one
        // MDL.
        NET_BUFFER_DATA_OFFSET(&nb_) = dataOffset;
        NET_BUFFER_DATA_LENGTH(&nb_) = dataLength;
        PMDL current = mdls_.front();
        // With splits {6} and offset 10, the walk skips the 6-byte MDL and stops 4 bytes into the
        // second. An offset equal to ByteCount moves on to the next MDL at 0; the last MDL is kept
        // whatever the offset.
        while (current->Next != nullptr && dataOffset >= current->ByteCount) {
            dataOffset -= current->ByteCount;
            current = current->Next;
        }
        NET_BUFFER_CURRENT_MDL(&nb_) = current;
        NET_BUFFER_CURRENT_MDL_OFFSET(&nb_) = dataOffset;
    }
    ~NetBufferOver()
    {
        // Runs before the members are destroyed, so the segments outlive the MDLs that describe
        // them.
        for (PMDL mdl : mdls_) IoFreeMdl(mdl);
    }
    PNET_BUFFER nb() { return &nb_; }
    UCHAR* segment(size_t i) { return segments_[i].get(); }

private:
    std::vector<std::unique_ptr<UCHAR[]>> segments_;
    std::vector<PMDL> mdls_;
    NET_BUFFER nb_;
};

bool HoldsBytesFrom(const void* data, size_t count, UCHAR first)
{
    for (size_t i = 0; i < count; i++)
        if (static_cast<const UCHAR*>(data)[i] != static_cast<UCHAR>(first + i)) return false;
    return true;
}

class NdisNetBufferTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
};

enum class Answer { InPlace, Copy, Nothing };

// One call on a 100-byte chain: how it is split, where the data lies, how much is asked for, and
// whether the caller passes storage.
struct DataBufferCase {
    const char* name;
    std::vector<size_t> splits;
    ULONG dataOffset;
    ULONG dataLength;
    ULONG bytesNeeded;
    bool storage;
    Answer answer;
};

TEST_F(NdisNetBufferTest, DataBufferIsInPlaceWhenContiguousElseACopy)
{
    // In place depends on what the current MDL holds after its offset: splits {60} at offset 10
    // leave exactly 50 bytes, while {20} at offset 10 leave 10, so 54 bytes must be copied. The
    // data length caps the request as well: with 40 bytes of data, a request for 54 gets nothing
    // although the chain holds 100.
    const DataBufferCase cases[] = {
        {"all in the first MDL", {}, 0, 100, 54, true, Answer::InPlace},
        {"in place without storage", {}, 0, 100, 54, false, Answer::InPlace},
        {"exactly what the current MDL holds", {54}, 0, 100, 54, true, Answer::InPlace},
        {"from the current MDL's offset", {60}, 10, 90, 50, false, Answer::InPlace},
        {"current MDL is the second", {6}, 10, 90, 54, false, Answer::InPlace},
        {"across two MDLs", {14}, 0, 100, 54, true, Answer::Copy},
        {"across every byte", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, 100, 20, true, Answer::Copy},
        {"across MDLs from an offset", {20}, 10, 90, 54, true, Answer::Copy},
        {"not contiguous, no storage", {14}, 0, 100, 54, false, Answer::Nothing},
        {"more than the data length", {}, 0, 40, 41, true, Answer::Nothing},
        {"the data ends before the buffers do", {14}, 0, 40, 54, true, Answer::Nothing},
    };
    for (const DataBufferCase& c : cases) {
        SCOPED_TRACE(c.name);
        NetBufferOver buffer(100, c.splits, c.dataOffset, c.dataLength);
        UCHAR storage[128];
        // The data bytes run from 0 to 99, so 0xEE marks storage that the call left alone.
        memset(storage, 0xEE, sizeof(storage));
        PVOID got = NdisGetDataBuffer(buffer.nb(), c.bytesNeeded, c.storage ? storage : nullptr, 1, 0);
        switch (c.answer) {
            case Answer::InPlace: {
                PMDL current = NET_BUFFER_CURRENT_MDL(buffer.nb());
                EXPECT_EQ(got, static_cast<PUCHAR>(MmGetMdlVirtualAddress(current)) +
                                   NET_BUFFER_CURRENT_MDL_OFFSET(buffer.nb()));
                EXPECT_TRUE(HoldsBytesFrom(got, c.bytesNeeded, static_cast<UCHAR>(c.dataOffset)));
                EXPECT_EQ(storage[0], 0xEE) << "nothing copied";
                break;
            }
            case Answer::Copy:
                EXPECT_EQ(got, storage);
                EXPECT_TRUE(HoldsBytesFrom(storage, c.bytesNeeded, static_cast<UCHAR>(c.dataOffset)));
                EXPECT_EQ(storage[c.bytesNeeded], 0xEE) << "no byte beyond those asked for";
                break;
            case Answer::Nothing:
                EXPECT_EQ(got, nullptr);
                EXPECT_EQ(storage[0], 0xEE);
                break;
        }
    }
}

TEST_F(NdisNetBufferTest, DataBufferHonoursTheAlignmentAskedFor)
{
    NetBufferOver buffer(100, {}, 0, 100);
    // Start the data one byte past a 4-byte boundary.
    auto address = reinterpret_cast<ULONG_PTR>(buffer.segment(0));
    // Moves to the next address that is 1 modulo 4: a remainder of 3 gives (4 - 3 + 1) & 3 = 2,
    // and 3 + 2 = 5 leaves 1.
    ULONG skew = static_cast<ULONG>((4 - (address & 3) + 1) & 3);
    NET_BUFFER_CURRENT_MDL_OFFSET(buffer.nb()) = skew;
    NET_BUFFER_DATA_OFFSET(buffer.nb()) = skew;
    // The two offsets agree because there is one MDL; the length shrinks by skew so that the data
    // still ends at byte 100.
    NET_BUFFER_DATA_LENGTH(buffer.nb()) = 100 - skew;
    ASSERT_EQ((address + skew) & 3, 1u);

    alignas(8) UCHAR storage[64];
    EXPECT_EQ(NdisGetDataBuffer(buffer.nb(), 20, storage, 4, 1), buffer.segment(0) + skew) << "offset 1 of 4 met";
    EXPECT_EQ(NdisGetDataBuffer(buffer.nb(), 20, storage, 1, 0), buffer.segment(0) + skew) << "no alignment asked";
    EXPECT_EQ(NdisGetDataBuffer(buffer.nb(), 20, storage, 4, 0), storage) << "misaligned in place: a copy";
    EXPECT_TRUE(HoldsBytesFrom(storage, 20, static_cast<UCHAR>(skew)));
    EXPECT_EQ(NdisGetDataBuffer(buffer.nb(), 20, nullptr, 4, 0), nullptr);
}

TEST_F(NdisNetBufferTest, DataBufferIsNothingWhenTheDataCannotBeMapped)
{
    NetBufferOver whole(100, {}, 0, 100);
    UCHAR storage[64];
    g7::InjectFault(machine_, "MmGetSystemAddressForMdlSafe");
    EXPECT_EQ(NdisGetDataBuffer(whole.nb(), 20, storage, 1, 0), nullptr);

    NetBufferOver split(100, {10}, 0, 100);
    // Lets one mapping succeed and fails the next. The 20 bytes take 10 from each MDL, so the copy
    // breaks off halfway.
    g7::InjectFault(machine_, "MmGetSystemAddressForMdlSafe", {1, 1});
    EXPECT_EQ(NdisGetDataBuffer(split.nb(), 20, storage, 1, 0), nullptr) << "the second MDL of the copy";

    g7::InjectFault(machine_, "NdisGetDataBuffer");
    EXPECT_EQ(NdisGetDataBuffer(whole.nb(), 20, storage, 1, 0), nullptr);
    EXPECT_NE(NdisGetDataBuffer(whole.nb(), 20, storage, 1, 0), nullptr) << "one failure only";
}

using NdisNetBufferDeathTest = NdisNetBufferTest;

TEST_F(NdisNetBufferDeathTest, DataLengthBeyondTheChainStopsTheMachine)
{
    // Asking for 40 is within the data length of 60, but the chain has 10 + 20 = 30 bytes. A data
    // length that the chain cannot back is fatal, unlike a request above the data length, which
    // returns null.
    EXPECT_DEATH(
        {
            NetBufferOver buffer(30, {10}, 0, 60);
            UCHAR storage[64];
            NdisGetDataBuffer(buffer.nb(), 40, storage, 1, 0);
        },
        "NdisGetDataBuffer: the MDL chain holds 30 of the 40 bytes");
}

}  // namespace
