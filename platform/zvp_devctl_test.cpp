/*
 * Tests the device-control path end to end: a test driver loaded into the driver host publishes
 * one interface, and each test opens it and sends synchronous and overlapped calls, cancels them,
 * races cancellation against completion, and stops and removes the device. The driver callbacks
 * share their record of kept requests, cancel count and stop flags with the test body through a
 * global that the fixture points at its own state. That state must be in place before the driver
 * loads and stay until it unloads. TearDown also checks that no completion was refused beyond
 * those a test accounts for.
 */
#include "zvp_devctl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "zvp_driver_host.h"
#include "zvp_sync.h"
#include "zvp_testing.h"
#include "zvp_wdf.h"

namespace {

// The interface class that device_add creates on the device and SetUp opens the handle by.
constexpr zvp_guid kIface = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// Control codes of the test driver.
enum : uint32_t {
    kEcho = 1,       // output = input reversed, completed with the input's length
    kPend = 2,       // marked cancelable and kept
    kPendPlain = 3,  // kept, not cancelable
    kErrorInfo = 4,  // an error status with a byte count
    kTwice = 5,      // completed twice
    kOverclaim = 6,  // claims more bytes than the output holds
};

// Touched both by driver callbacks, which can run on other threads, and by the test body; m guards
// kept, stop_flags and cancels.
struct driver_state {
    std::mutex m;
    std::vector<zvp_wdf_io_request*> kept;
    std::vector<uint32_t> stop_flags;
    int cancels = 0;
    zvp_event* purged = nullptr;  // set when the purge shows a request
};
// Set by SetUp before the driver loads and cleared by TearDown after unload, so the callbacks find
// it set while the host runs them.
driver_state* g_drv = nullptr;

// Cancel routine for kPend requests. The request is dropped from kept under the lock first, so
// kept() no longer returns it, and is completed outside the lock.
void on_cancel(zvp_wdf_io_request* r) {
    {
        std::lock_guard g(g_drv->m);
        ++g_drv->cancels;
        std::erase(g_drv->kept, r);
    }
    zvp_wdf_request_complete(r, STATUS_CANCELLED, 0);
}

void keep(zvp_wdf_io_request* r) {
    std::lock_guard g(g_drv->m);
    g_drv->kept.push_back(r);
}

// Device-control callback; each code exercises one completion behaviour, and every path either
// completes the request or keeps it.
void control(zvp_wdf_queue*, zvp_wdf_io_request* r, size_t, size_t, uint32_t code) {
    void* in = nullptr;
    void* out = nullptr;
    size_t in_len = 0, out_len = 0;
    switch (code) {
        case kEcho: {
            // Needs at least 1 input byte and an output at least as long as the input; a failing
            // buffer status completes the request, which callers see as ERROR_INSUFFICIENT_BUFFER.
            // Example: input {1,2,3} gives output {3,2,1} with count 3.
            NTSTATUS st = zvp_wdf_request_input_buffer(r, 1, &in, &in_len);
            if (NT_SUCCESS(st)) st = zvp_wdf_request_output_buffer(r, in_len, &out, &out_len);
            if (!NT_SUCCESS(st)) return zvp_wdf_request_complete(r, st, 0);
            for (size_t i = 0; i < in_len; ++i)
                static_cast<uint8_t*>(out)[i] = static_cast<uint8_t*>(in)[in_len - 1 - i];
            return zvp_wdf_request_complete(r, STATUS_SUCCESS, in_len);
        }
        case kPend:
            // Kept before marking so that a cancel routine running right after the mark finds it
            // to erase; when mark reports the request already cancelled, no routine runs, so it is
            // erased and completed here.
            keep(r);
            if (zvp_wdf_request_mark_cancelable(r, &on_cancel) == STATUS_CANCELLED) {
                std::lock_guard g(g_drv->m);
                std::erase(g_drv->kept, r);
                zvp_wdf_request_complete(r, STATUS_CANCELLED, 0);
            }
            return;
        case kPendPlain:
            return keep(r);
        case kErrorInfo:
            // Fills the whole output and claims all of it, but with an error status, so the caller
            // gets neither the 0xEE bytes nor the count.
            zvp_wdf_request_output_buffer(r, 1, &out, &out_len);
            if (out) std::memset(out, 0xEE, out_len);
            return zvp_wdf_request_complete(r, STATUS_DEVICE_NOT_READY, out_len);
        case kTwice:
            // The framework refuses the second completion and counts it; the caller sees the
            // first.
            zvp_wdf_request_complete(r, STATUS_SUCCESS, 0);
            return zvp_wdf_request_complete(r, STATUS_UNSUCCESSFUL, 0);
        case kOverclaim:
            zvp_wdf_request_output_buffer(r, 1, &out, &out_len);
            if (out) std::memset(out, 0x5A, out_len);
            // Claims 100 bytes past the output; with a 4-byte output the caller's count is cut to
            // 4.
            return zvp_wdf_request_complete(r, STATUS_SUCCESS, out_len + 100);
        default:
            return zvp_wdf_request_complete(r, STATUS_NOT_SUPPORTED, 0);
    }
}

// Records the flags of each request the queue shows when stopping; on a purge it signals the
// test's finisher thread, which completes the non-cancelable request.
void on_stop(zvp_wdf_queue*, zvp_wdf_io_request*, uint32_t flags) {
    std::lock_guard g(g_drv->m);
    g_drv->stop_flags.push_back(flags);
    if ((flags & ZVP_WDF_REQUEST_STOP_ACTION_PURGE) && g_drv->purged) zvp_event_set(g_drv->purged);
}

// Each step runs only if the previous one succeeded, and the first failing status is returned to
// the host.
NTSTATUS device_add(zvp_wdf_driver*, zvp_wdf_device_init* init) {
    zvp_wdf_device* d = nullptr;
    NTSTATUS st = zvp_wdf_device_create(&init, {}, &d);
    if (NT_SUCCESS(st)) st = zvp_wdf_device_create_interface(d, kIface, nullptr);
    zvp_wdf_queue_config cfg;
    cfg.device_control = &control;
    cfg.io_stop = &on_stop;
    zvp_wdf_queue* q = nullptr;
    if (NT_SUCCESS(st)) st = zvp_wdf_queue_create(d, cfg, &q);
    return st;
}

NTSTATUS entry(zvp_wdf_driver* driver, const char*) {
    zvp_wdf_driver_config cfg;
    cfg.device_add = &device_add;
    return zvp_wdf_driver_create(driver, cfg);
}

class DevctlTest : public ::testing::Test {
protected:
    // The interface-count check sits between add and start, so it fails if the interface shows
    // before the device starts. doubles_ is snapshotted last, after open.
    void SetUp() override {
        g_drv = &drv_;
        ASSERT_EQ(host_.load_entry(&entry), STATUS_SUCCESS);
        ASSERT_EQ(host_.add_device(nullptr, &device_), STATUS_SUCCESS);
        ASSERT_EQ(zvp_device_interface_count(kIface), 0u);  // published at start
        ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
        ASSERT_EQ(zvp_device_open(kIface, 0, &h_), ERROR_SUCCESS);
        doubles_ = zvp_wdf_request_double_completions();
    }
    void TearDown() override {
        // Closed before unload: close cancels the handle's pending calls and waits for each while
        // the driver is still loaded.
        zvp_device_close(h_);
        host_.unload();
        // Tests that cause a refused completion on purpose raise doubles_, so only unexpected ones
        // fail here.
        EXPECT_EQ(zvp_wdf_request_double_completions(), doubles_);
        g_drv = nullptr;
    }
    // The i-th request the driver kept, or null; read under the driver's lock because callbacks
    // change the list from other threads.
    zvp_wdf_io_request* kept(size_t i = 0) {
        std::lock_guard g(drv_.m);
        return i < drv_.kept.size() ? drv_.kept[i] : nullptr;
    }

    zvp_test_environment env_;
    driver_state drv_;
    zvp_driver_host host_;
    zvp_wdf_device* device_ = nullptr;
    zvp_device_handle* h_ = nullptr;
    uint64_t doubles_ = 0;
};

TEST_F(DevctlTest, SynchronousCallsCopyOnlyWhatTheDriverCompleted) {
    const uint8_t in[3] = {1, 2, 3};
    uint8_t out[6];
    // 0xAA marks untouched bytes, and bytes starts at 99 so that the 3 proves it was written.
    std::memset(out, 0xAA, sizeof out);
    uint32_t bytes = 99;
    EXPECT_EQ(zvp_device_io_control(h_, kEcho, in, 3, out, sizeof out, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{3, 2, 1, 0xAA, 0xAA, 0xAA}));

    // An error completion brings no data back and counts no bytes.
    EXPECT_EQ(zvp_device_io_control(h_, kErrorInfo, nullptr, 0, out, sizeof out, &bytes), ERROR_NOT_READY);
    // Count reset to 0, and out[0] still holds 3 from the echo: no 0xEE came back.
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(out[0], 3);
    // A byte count past the output is cut to the output.
    EXPECT_EQ(zvp_device_io_control(h_, kOverclaim, nullptr, 0, out, 4, &bytes), ERROR_SUCCESS);
    // The driver claimed 104 bytes; the count is cut to the 4-byte output, so out[3] holds driver
    // data and out[4] keeps 0xAA.
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(out[3], 0x5A);
    EXPECT_EQ(out[4], 0xAA);
    // Buffers under the driver's minimum, absent buffers.
    EXPECT_EQ(zvp_device_io_control(h_, kEcho, in, 3, out, 2, &bytes), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(zvp_device_io_control(h_, kEcho, nullptr, 3, out, 6, &bytes), ERROR_INSUFFICIENT_BUFFER);
    // Code 0x999 reaches the default case: STATUS_NOT_SUPPORTED becomes ERROR_NOT_SUPPORTED.
    EXPECT_EQ(zvp_device_io_control(h_, 0x999, nullptr, 0, nullptr, 0, &bytes), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(zvp_device_io_control(ZVP_INVALID_DEVICE_HANDLE, kEcho, in, 3, out, 6, &bytes), ERROR_INVALID_HANDLE);
}

TEST_F(DevctlTest, StatusesBecomeSystemErrorCodes) {
    struct row {
        NTSTATUS status;
        int32_t error;
    } rows[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {zvp_nt(0x80070001), ERROR_INVALID_FUNCTION},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {zvp_nt(0xC0DE0001), ERROR_MR_MID_NOT_FOUND},
    };
    for (const row& r : rows) EXPECT_EQ(zvp_error_from_ntstatus(r.status), r.error) << std::hex << r.status;
}

TEST_F(DevctlTest, OverlappedCallPendsUntilTheDriverCompletes) {
    zvp_overlapped ov;
    // The header asks for a manual-reset event; the zero-timeout wait below then shows that the
    // call's start left it unset.
    ov.event = zvp_event_create(true, true, nullptr);
    uint8_t out[4] = {};
    EXPECT_EQ(zvp_device_io_control(h_, kPendPlain, nullptr, 0, out, sizeof out, nullptr, &ov), ERROR_IO_PENDING);
    EXPECT_EQ(zvp_event_wait(ov.event, 0), ZVP_WAIT_TIMEOUT);  // reset at the start
    uint32_t bytes = 0;
    EXPECT_EQ(zvp_device_overlapped_result(h_, &ov, &bytes, false), ERROR_IO_INCOMPLETE);

    // The test plays the driver: it writes 4 bytes into the request's own output copy but
    // completes with count 2, so only out[0] and out[1] are copied back.
    zvp_wdf_io_request* r = kept();
    ASSERT_NE(r, nullptr);
    void* buf = nullptr;
    ASSERT_EQ(zvp_wdf_request_output_buffer(r, 4, &buf, nullptr), STATUS_SUCCESS);
    std::memcpy(buf, "\x01\x02\x03\x04", 4);
    zvp_wdf_request_complete(r, STATUS_SUCCESS, 2);

    EXPECT_EQ(zvp_event_wait(ov.event, 0), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(out[1], 2);  // the data is there once the event is set
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(zvp_device_overlapped_result(h_, &ov, &bytes, true), ERROR_SUCCESS);
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(ov.information, 2u);
    // A call the driver completes at once reports its result directly.
    const uint8_t in = 7;
    // ov is reused once its result was collected; kEcho completes inline, so the result comes back
    // directly and is still collectable from ov.
    EXPECT_EQ(zvp_device_io_control(h_, kEcho, &in, 1, out, 1, &bytes, &ov), ERROR_SUCCESS);
    EXPECT_EQ(bytes, 1u);
    EXPECT_EQ(zvp_device_overlapped_result(h_, &ov, &bytes, false), ERROR_SUCCESS);
    zvp_event_close(ov.event);
}

TEST_F(DevctlTest, CancelRunsTheCancelRoutineOnce) {
    zvp_overlapped a, b;
    uint8_t out[4];
    // Both requests are marked cancelable and kept; a is kept first.
    ASSERT_EQ(zvp_device_io_control(h_, kPend, nullptr, 0, out, 4, nullptr, &a), ERROR_IO_PENDING);
    ASSERT_EQ(zvp_device_io_control(h_, kPend, nullptr, 0, out, 4, nullptr, &b), ERROR_IO_PENDING);
    EXPECT_EQ(zvp_device_cancel_io(h_, &a), ERROR_SUCCESS);
    uint32_t bytes = 1;
    // on_cancel erased a, so kept() below returns b's request.
    EXPECT_EQ(zvp_device_overlapped_result(h_, &a, &bytes, true), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(zvp_device_overlapped_result(h_, &b, &bytes, false), ERROR_IO_INCOMPLETE);  // only a
    EXPECT_EQ(drv_.cancels, 1);
    // The driver won the race for b: unmark succeeds, no routine runs.
    zvp_wdf_io_request* r = kept();
    ASSERT_EQ(zvp_wdf_request_unmark_cancelable(r), STATUS_SUCCESS);
    zvp_wdf_request_complete(r, STATUS_SUCCESS, 0);
    // b has completed, so cancel_io finds nothing pending.
    EXPECT_EQ(zvp_device_cancel_io(h_, &b), ERROR_NOT_FOUND);  // completed: nothing to cancel
    EXPECT_EQ(zvp_device_overlapped_result(h_, &b, &bytes, true), ERROR_SUCCESS);
    EXPECT_EQ(drv_.cancels, 1);
}

// Each interleaving of the cancel path with the driver's own completion ends
// in exactly one completion.
TEST_F(DevctlTest, CancelAndCompletionRaceEndsInOneCompletion) {
    // Drives the framework's cancel state by hand on test-made requests, not through a handle. In
    // "cancel before mark", mark returns CANCELLED and the caller completes; the later unmark then
    // gets STATUS_INVALID_DEVICE_STATE.
    zvp_wdf_queue* q = zvp_wdf_device_default_queue(device_);
    enum step { cancel, mark, unmark_complete };
    struct scenario {
        const char* name;
        std::vector<step> order;
        NTSTATUS mark_result, unmark_result, final_status;
    } scenarios[] = {
        {"driver first", {mark, unmark_complete, cancel}, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS},
        {"cancel while marked", {mark, cancel, unmark_complete}, STATUS_SUCCESS, STATUS_CANCELLED, STATUS_CANCELLED},
        {"cancel before mark",
         {cancel, mark, unmark_complete},
         STATUS_CANCELLED,
         STATUS_INVALID_DEVICE_STATE,
         STATUS_CANCELLED},
    };
    for (const scenario& s : scenarios) {
        zvp_wdf_io_request* r = zvp_wdf_request_create_for_testing(q, 0, nullptr, 0, 4);
        NTSTATUS mark_st = 0, unmark_st = 0;
        for (step st : s.order) {
            if (st == cancel) zvp_wdf_request_cancel_for_testing(r);
            if (st == mark) {
                mark_st = zvp_wdf_request_mark_cancelable(
                    r, [](zvp_wdf_io_request* x) { zvp_wdf_request_complete(x, STATUS_CANCELLED, 0); });
                if (mark_st == STATUS_CANCELLED) zvp_wdf_request_complete(r, STATUS_CANCELLED, 0);
            }
            if (st == unmark_complete) {
                unmark_st = zvp_wdf_request_unmark_cancelable(r);
                if (unmark_st == STATUS_SUCCESS) zvp_wdf_request_complete(r, STATUS_SUCCESS, 0);
            }
        }
        zvp_wdf_request_result res = zvp_wdf_request_result_for_testing(r);
        EXPECT_EQ(mark_st, s.mark_result) << s.name;
        EXPECT_EQ(unmark_st, s.unmark_result) << s.name;
        EXPECT_EQ(res.status, s.final_status) << s.name;
        EXPECT_EQ(res.completions, 1u) << s.name;
        zvp_wdf_request_delete_for_testing(r);
    }

    // The same race on two threads, many times.
    for (int i = 0; i < 300; ++i) {
        zvp_wdf_io_request* r = zvp_wdf_request_create_for_testing(q, 0, nullptr, 0, 4);
        ASSERT_EQ(zvp_wdf_request_mark_cancelable(
                      r, [](zvp_wdf_io_request* x) { zvp_wdf_request_complete(x, STATUS_CANCELLED, 0); }),
                  STATUS_SUCCESS);
        std::atomic<bool> go{false};
        // The spin on go starts the cancel and the unmark close together; whichever wins, exactly
        // one completion must result.
        std::thread canceller([&] {
            while (!go) {
            }
            zvp_wdf_request_cancel_for_testing(r);
        });
        go = true;
        if (zvp_wdf_request_unmark_cancelable(r) == STATUS_SUCCESS) zvp_wdf_request_complete(r, STATUS_SUCCESS, 0);
        canceller.join();
        ASSERT_EQ(zvp_wdf_request_result_for_testing(r).completions, 1u) << i;
        zvp_wdf_request_delete_for_testing(r);
    }
}

TEST_F(DevctlTest, SecondCompletionIsRefusedAndCounted) {
    uint32_t bytes = 0;
    EXPECT_EQ(zvp_device_io_control(h_, kTwice, nullptr, 0, nullptr, 0, &bytes), ERROR_SUCCESS);  // the first counts
    EXPECT_EQ(zvp_wdf_request_double_completions(), doubles_ + 1);
    // Accounts for the refused completion, so TearDown's check holds.
    doubles_ += 1;
}

TEST_F(DevctlTest, CancelFromAnotherThreadEndsASynchronousCall) {
    std::atomic<int32_t> result{-1};
    // A synchronous kPend call on another thread; the test waits until the driver kept it, so a
    // cancel with no ov finds it pending.
    zvp_thread* caller = zvp_thread_start([&] {
        uint8_t out[4];
        result = zvp_device_io_control(h_, kPend, nullptr, 0, out, 4, nullptr);
    });
    while (!kept()) std::this_thread::yield();
    EXPECT_EQ(zvp_device_cancel_io(h_, nullptr), ERROR_SUCCESS);
    zvp_thread_close(caller);
    EXPECT_EQ(result.load(), ERROR_OPERATION_ABORTED);
}

TEST_F(DevctlTest, QueueStopShowsOwnedRequestsAndRemovalPurgesThem) {
    zvp_overlapped a, b;
    ASSERT_EQ(zvp_device_io_control(h_, kPend, nullptr, 0, nullptr, 0, nullptr, &a), ERROR_IO_PENDING);
    ASSERT_EQ(zvp_device_io_control(h_, kPendPlain, nullptr, 0, nullptr, 0, nullptr, &b), ERROR_IO_PENDING);
    zvp_wdf_queue* q = zvp_wdf_device_default_queue(device_);
    zvp_wdf_queue_stop(q);
    // Both driver-owned requests show as suspended, in the order they were kept; only a, marked
    // cancelable, also carries the cancelable flag.
    EXPECT_EQ(drv_.stop_flags,
              (std::vector<uint32_t>{ZVP_WDF_REQUEST_STOP_ACTION_SUSPEND | ZVP_WDF_REQUEST_STOP_REQUEST_CANCELABLE,
                                     ZVP_WDF_REQUEST_STOP_ACTION_SUSPEND}));
    // A call cancelled while it waits in the stopped queue never reaches the driver.
    zvp_overlapped c;
    std::atomic<int32_t> held{-1};
    zvp_thread* t =
        zvp_thread_start([&] { held = zvp_device_io_control(h_, kPendPlain, nullptr, 0, nullptr, 0, nullptr, &c); });
    // With the queue stopped, c's call waits on the platform clock; once the thread is blocked,
    // the cancel removes c before the driver sees it.
    ASSERT_TRUE(env_.clock().wait_for_waiters(1));
    EXPECT_EQ(zvp_device_cancel_io(h_, &c), ERROR_SUCCESS);
    zvp_thread_close(t);
    EXPECT_EQ(held.load(), ERROR_OPERATION_ABORTED);
    zvp_wdf_queue_start(q);

    // Removal: the non-cancelable request must be completed by the driver
    // before the device can go; a thread does it once the purge showed it.
    drv_.stop_flags.clear();
    // Index 1 is b's non-cancelable request; a is at 0.
    zvp_wdf_io_request* plain = kept(1);
    drv_.purged = zvp_event_create(true, false, nullptr);
    zvp_thread* finisher = zvp_thread_start([&] {
        zvp_event_wait(drv_.purged, ZVP_INFINITE);
        zvp_wdf_request_complete(plain, STATUS_SUCCESS, 0);
    });
    host_.remove_device(device_);
    zvp_thread_close(finisher);
    zvp_event_close(drv_.purged);
    drv_.purged = nullptr;
    // Removal purges both requests; a ends through on_cancel as ERROR_OPERATION_ABORTED, and b
    // ends through the finisher with success.
    EXPECT_EQ(drv_.stop_flags,
              (std::vector<uint32_t>{ZVP_WDF_REQUEST_STOP_ACTION_PURGE | ZVP_WDF_REQUEST_STOP_REQUEST_CANCELABLE,
                                     ZVP_WDF_REQUEST_STOP_ACTION_PURGE}));
    uint32_t bytes = 0;
    EXPECT_EQ(zvp_device_overlapped_result(h_, &a, &bytes, true), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(zvp_device_overlapped_result(h_, &b, &bytes, true), ERROR_SUCCESS);
    // The interface is gone; the open handle refuses new calls.
    EXPECT_EQ(zvp_device_interface_count(kIface), 0u);
    zvp_device_handle* other = nullptr;
    EXPECT_EQ(zvp_device_open(kIface, 0, &other), ERROR_FILE_NOT_FOUND);
    // The handle stays open after the interface is withdrawn, but it refuses new calls with
    // ERROR_DEVICE_REMOVED.
    EXPECT_EQ(zvp_device_io_control(h_, kEcho, nullptr, 0, nullptr, 0, &bytes), ERROR_DEVICE_REMOVED);
}

}  // namespace
