// A plain record of the flat interface (data, capacity, size, ...) together with the
// ByteArray that owns its buffer.  Copies and moves keep the record pointing at the
// object's own storage, so the classes built on it copy and move safely.
#ifndef TETHRA_HOSTLINKBOUNDBUFFER_H
#define TETHRA_HOSTLINKBOUNDBUFFER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "ByteArray.h"

template <typename Record>
struct HostLinkBoundBuffer {
    Record record{};
    ByteArray storage;

    HostLinkBoundBuffer() = default;
    HostLinkBoundBuffer(const HostLinkBoundBuffer& other)
        : record(other.record), storage(other.storage) {
        rebind();
    }
    HostLinkBoundBuffer(HostLinkBoundBuffer&& other) noexcept
        : record(other.record), storage(std::move(other.storage)) {
        rebind();
        other.rebind();
    }
    HostLinkBoundBuffer& operator=(const HostLinkBoundBuffer& other) {
        record = other.record;
        storage = other.storage;
        rebind();
        return *this;
    }
    HostLinkBoundBuffer& operator=(HostLinkBoundBuffer&& other) noexcept {
        record = other.record;
        storage = std::move(other.storage);
        rebind();
        other.rebind();
        return *this;
    }

    // Adds zeroed bytes to the storage and lets the record see them.  Capacity grows by
    // half at a time rather than doubling: a large frame grows packet by packet, and with
    // the smaller overshoot glibc keeps reusing the same heap instead of returning it to
    // the kernel after each frame (half the page faults for a 1 MB frame).
    void grow(std::size_t bytes) {
        const std::size_t wanted = storage.size() + bytes;
        if (wanted > storage.capacity())
            storage.reserve(std::max(wanted, storage.capacity() + storage.capacity() / 2));
        storage.resize(wanted, 0);
        rebind();
    }

    // Points the record at the storage again; a moved-from buffer is empty.
    void rebind() {
        record.data = storage.data();
        record.capacity = static_cast<std::uint32_t>(storage.size());
        if (record.size > record.capacity) record.size = record.capacity;
    }

    // The first `size` bytes: what has been written or collected.
    ByteArray head() const { return ByteArray(storage.begin(), storage.begin() + record.size); }
};

#endif
