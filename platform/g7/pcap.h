// A capture file in the pcap format with nanosecond timestamps (magic 0xa1b23c4d,
// Ethernet link type), as tshark and tcpdump read it. Records are written whole and
// flushed as they come, so a run that stops at a bug check still leaves every frame
// it carried; a size bound keeps a long run from filling the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace g7 {

class PcapFile {
public:
    static constexpr uint64_t kNoBound = UINT64_MAX;
    static constexpr uint32_t kMagicNanoseconds = 0xa1b23c4d;
    static constexpr uint32_t kSnapLength = 65535;
    static constexpr size_t kFileHeaderSize = 24;
    static constexpr size_t kRecordHeaderSize = 16;

    // Creates (or empties) `path` and writes the file header. Nullptr, with the system's
    // reason in *why ("cannot write x.pcap: Permission denied"), when that fails. The
    // file never grows past `size_bound` bytes.
    static std::unique_ptr<PcapFile> Create(const std::string& path, uint64_t size_bound, std::string* why);
    ~PcapFile();
    PcapFile(const PcapFile&) = delete;
    PcapFile& operator=(const PcapFile&) = delete;

    // Appends one frame stamped `nanoseconds` after the epoch. False, writing nothing,
    // when the record would take the file past its bound (full() is then true), after a
    // write error, or once closed. Any thread.
    bool Write(uint64_t nanoseconds, const uint8_t* frame, size_t length);

    const std::string& path() const { return path_; }
    uint64_t size_bound() const { return bound_; }
    uint64_t size() const { return size_.load(std::memory_order_relaxed); }
    uint64_t records() const { return records_.load(std::memory_order_relaxed); }
    // A record was refused for the size bound.
    bool full() const { return full_.load(std::memory_order_relaxed); }
    // Why a write failed, the system's reason; empty while none has.
    std::string error() const;

    // Closes the file. False, with the reason, when what was written did not all reach it.
    bool Close(std::string* why = nullptr);

private:
    PcapFile(std::string path, std::FILE* file, uint64_t bound);

    const std::string path_;
    const uint64_t bound_;
    mutable std::mutex mu_;
    std::FILE* file_;  // null once closed
    std::string error_;
    std::atomic<uint64_t> size_{0};
    std::atomic<uint64_t> records_{0};
    std::atomic<bool> full_{false};
};

}  // namespace g7
