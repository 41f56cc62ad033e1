// Byte buffers of the database: templates, payloads and record copies are
// wiped before their memory is released, and allocation failures come back
// as a status, never as an exception.
#pragma once
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "zvp_status.h"

template <class T>
struct zv_wipe_allocator {
    using value_type = T;
    zv_wipe_allocator() = default;
    template <class U>
    zv_wipe_allocator(const zv_wipe_allocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const zv_wipe_allocator<U>&) const {
        return true;
    }
};

using zv_db_buffer = std::vector<uint8_t, zv_wipe_allocator<uint8_t>>;

// Resizes to n zero bytes; E_OUTOFMEMORY when the memory is not there.
inline HRESULT zv_db_alloc(zv_db_buffer& b, uint64_t n) {
    try {
        b.assign(static_cast<size_t>(n), 0);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_OUTOFMEMORY;
    }
}
