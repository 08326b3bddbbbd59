// System threads for tests that need a second (or third) kernel thread in a machine:
// started from the test, joined before the machine shuts down.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>

namespace g7_test {

// Starts a system thread in the current machine and returns its thread object,
// referenced; Join waits for it to end and drops the reference.
inline PKTHREAD StartSystemThread(PKSTART_ROUTINE routine, PVOID context)
{
    HANDLE h;
    EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
    return static_cast<PKTHREAD>(thread);
}

inline void JoinSystemThread(PKTHREAD thread)
{
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
}

}  // namespace g7_test
