/*
 * Wraps a named platform mutex with an owner thread id and a recursion count so that the owning
 * thread can lock again without blocking. lock waits without limit, then either raises the count
 * or records itself as owner. unlock lowers the count, clears the owner at zero and releases the
 * platform mutex once per call. zv_CommandMutex hands out one instance, built on first use.
 */
#include "zv_mutex_object.h"

#include "zv_log.h"
#include "zvp_status.h"
#include "zvp_sync.h"

MutexObject::MutexObject() {
    ZV_LOG_I("Create Mutex.");
    int32_t error = 0;
    m_hWin32Mutex = zvp_mutex_create(false, "fp-mutex", &error);
    if (!m_hWin32Mutex) {
        ZV_LOG_E_IN("MutexObject::MutexObject", "CreateMutex failed.");
        // If the first name cannot be created, a second name is tried; if that also fails the
        // handle stays null, and lock and unlock only log an error.
        m_hWin32Mutex = zvp_mutex_create(false, "fp-mutex2", &error);
    }
}

MutexObject::~MutexObject() {
    ZV_LOG_I("Close Mutex.");
    if (!m_hWin32Mutex) return;
    // Only a thread that still owns the lock releases it before the handle is closed.
    if (m_OwnerThreadId.load() == zvp_current_thread_id()) {
        m_OwnerThreadId.store(0);
        m_Recursion = 0;
        zvp_mutex_release(m_hWin32Mutex);
    }
    zvp_mutex_close(m_hWin32Mutex);
    m_hWin32Mutex = nullptr;
}

void MutexObject::lock() {
    const uint32_t me = zvp_current_thread_id();
    ZV_LOG_V("%s threadid %d", "lock", static_cast<int>(me));
    if (!m_hWin32Mutex) {
        ZV_LOG_E_IN("MutexObject::lock", "hWin32Mutex is NULL.");
        return;
    }
    const zvp_wait_result r = zvp_mutex_wait(m_hWin32Mutex, 0xFFFFFFFFu);
    // An abandoned wait still grants the mutex, so it counts as acquired.
    if (r == ZVP_WAIT_ABANDONED) {
        ZV_LOG_V("Mutex was abandoned. Lock still acquired, but state may be inconsistent.");
    } else if (r != ZVP_WAIT_OBJECT_0) {
        ZV_LOG_E_IN("MutexObject::lock", "WaitForSingleObject failed. Error: 0x%x", static_cast<unsigned>(r));
        return;
    }
    // This check runs after the wait, when only the holder can reach it; two nested locks by one
    // thread leave the count at 2.
    if (m_OwnerThreadId.load() == me) {
        ++m_Recursion;
    } else {
        m_OwnerThreadId.store(me);
        m_Recursion = 1;
    }
    ZV_LOG_V("lock done.");
}

void MutexObject::unlock() {
    const uint32_t me = zvp_current_thread_id();
    ZV_LOG_V("%s threadid %d", "unlock", static_cast<int>(me));
    if (!m_hWin32Mutex) {
        ZV_LOG_E_IN("MutexObject::unlock", "hWin32Mutex is NULL.");
        return;
    }
    const uint32_t owner = m_OwnerThreadId.load();
    if (owner != me) {
        ZV_LOG_E_IN("MutexObject::unlock", "unlock called by thread %d but locked by thread %d", static_cast<int>(me),
                    static_cast<int>(owner));
    } else if (--m_Recursion == 0) {
        m_OwnerThreadId.store(0);
    }
    if (!zvp_mutex_release(m_hWin32Mutex))
        ZV_LOG_E_IN("MutexObject::unlock", "ReleaseMutex failed. Error: 0x%x", static_cast<unsigned>(ERROR_NOT_OWNER));
    ZV_LOG_V("unlock done.");
}

MutexObject& zv_CommandMutex() {
    static MutexObject instance;
    return instance;
}
