// The dispatch's rules, row by row: each code reaches its handler behind its
// gate, with its power reference and command lock held exactly as its row
// says, and every request is completed once. The handlers are probes in a
// copy of the driver's table, so the rules are checked apart from what the
// handlers do.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zv_device_context.h"
#include "zv_ioctl.h"
#include "zv_log.h"
#include "zv_log_capture_testing.h"
#include "zv_mutex_object.h"
#include "zv_queue.h"
#include "zv_retry.h"
#include "zv_xact_gate.h"
#include "zvp_sync.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

namespace {

// The table as the device-control interface publishes it.
struct expected_row {
    uint32_t code;
    const char* name;
    bool gate;
    zv_power_rule power;
    bool fp_mutex;
    // The smallest input and output sizes the row declares. For example, GET_ATTRIBUTES takes no
    // input and at least 1580 output bytes.
    uint32_t min_in, min_out;
};
using P = zv_power_rule;
// Listed in the table's index order, not sorted by code (0x0044002C comes before 0x00440028),
// because the first test compares row i of the table with entry i here.
const expected_row kExpected[ZV_IOCTL_ROWS] = {
    {0x00440004, "IOCTL_BIOMETRIC_GET_ATTRIBUTES", false, P::none, false, 0, 1580},
    {0x00440008, "IOCTL_BIOMETRIC_RESET", false, P::none, false, 0, 4},
    {0x0044000C, "IOCTL_BIOMETRIC_CALIBRATE", false, P::none, false, 0, 4},
    {0x00440010, "IOCTL_BIOMETRIC_GET_SENSOR_STATUS", false, P::none, false, 0, 20},
    {0x00440014, "IOCTL_BIOMETRIC_CAPTURE_DATA", true, P::none, false, 32, 4},
    {0x0044002C, "IOCTL_BIOMETRIC_CONNECT_SECURE", true, P::whole_run, true, 108, 20},
    {0x00440028, "IOCTL_BIOMETRIC_GET_PRIVATE_SENSOR_TYPE", false, P::none, false, 0, 0},
    {0x00442014, "IOCTL_BIOMETRIC_FIRMWARE_UPDATE_BY_APP", true, P::whole_run, true, 6, 0},
    {0x0044201C, "IOCTL_BIOMETRIC_GET_VERSION", false, P::none, false, 0, 384},
    {0x00442034, "IOCTL_BIOMETRIC_CMD_WRITE", true, P::whole_run, true, 1, 0},
    {0x00442038, "IOCTL_BIOMETRIC_CMD_READ", true, P::whole_run, true, 0, 4},
    {0x00442048, "IOCTL_BIOMETRIC_CMD_WRITE_READ", true, P::whole_run, true, 7, 4},
    {0x00442054, "IOCTL_BIOMETRIC_GET_USB_EVENT_RING", true, P::whole_run, false, 0, 1540},
    {0x00442058, "IOCTL_BIOMETRIC_CLEAR_USB_EVENT_RING", true, P::whole_run, false, 0, 0},
    {0x0044205C, "IOCTL_BIOMETRIC_GET_USB_STATUS", true, P::whole_run, false, 0, 30},
    {0x004423C8, "IOCTL_BIOMETRIC_LED_CONTROL", true, P::whole_run, false, 1, 0},
    {0x0044241C, "IOCTL_BIOMETRIC_ADAPTER_ENROLL_CANCEL", false, P::none, false, 0, 0},
    {0x00442404, "IOCTL_BIOMETRIC_ADAPTER_ACTIVE", true, P::whole_run, false, 1, 0},
    {0x00442408, "IOCTL_BIOMETRIC_ADAPTER_DEACTIVE", false, P::handler_owned, false, 0, 0},
    {0x00442410, "IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL_EXHAUSTED", false, P::none, false, 0, 0},
    {0x00442414, "IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS", false, P::none, false, 0, 0},
    {0x00442418, "IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL", false, P::none, false, 0, 0},
};

// What a probe handler saw when it ran.
struct seen {
    // Counted rather than flagged, so that a handler run twice, or not at all, is caught.
    int runs = 0;
    // Sampled inside the handler, while the dispatch still holds whatever the row asks for.
    int32_t power_refs = 0;
    bool mutex_owned = false;
    DEVICE_CONTEXT* ctx = nullptr;
};
// Globals because a handler receives only the request and the context. dispatch() clears g_seen
// before each request.
seen g_seen;
zvp_wdf_device* g_device = nullptr;

void probe(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    ++g_seen.runs;
    g_seen.power_refs = zvp_wdf_power_references(g_device);
    // True only when the command mutex is held by the thread running the handler, which is the
    // thread that called the dispatch.
    g_seen.mutex_owned = zv_CommandMutex().owner_for_testing() == zvp_current_thread_id();
    g_seen.ctx = ctx;
    // The probe completes with success itself, so every request should show exactly one
    // completion, and any extra one from the dispatch would be counted.
    zvp_wdf_request_complete(request, STATUS_SUCCESS, 0);
}

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        zv_log_reset_for_testing();
        zv_retry_reset_for_testing();
        device_ = zvp_wdf_device_create_for_usb(nullptr);
        g_device = device_;
        ctx_.m_WdfDevice = device_;
        // The context is the fixture's ctx_, which is why TearDown detaches it before deleting the
        // device.
        zvp_wdf_device_set_context(device_, &ctx_);
        ASSERT_EQ(zvp_wdf_queue_create_default(device_, &ZerinFpDriverUmdfEvtIoDeviceControl, &queue_), STATUS_SUCCESS);
        // Each copy keeps its row's code, name, gate, power rule and lock flag and only swaps the
        // handler for the probe. The rules are therefore checked without the real handlers' work.
        for (size_t i = 0; i < ZV_IOCTL_ROWS; ++i) {
            probes_[i] = zv_IoctlTable()[i];
            probes_[i].handler = &probe;
        }
        // Baseline of a process-wide count. TearDown expects it unchanged, so a test that
        // completes any request twice fails.
        doubles_ = zvp_wdf_request_double_completions();
    }
    void TearDown() override {
        zvp_wdf_device_set_context(device_, nullptr);
        zvp_wdf_device_delete(device_);
        EXPECT_EQ(zvp_wdf_request_double_completions(), doubles_);
    }

    struct result {
        zvp_wdf_request_result r;
        seen s;
    };
    // One request through the dispatch over the probe table.
    result dispatch(uint32_t code, const zv_ioctl_row* rows = nullptr) {
        g_seen = {};
        zvp_wdf_io_request* req = zvp_wdf_request_create_for_testing(queue_, code, nullptr, 0, 8);
        // The count is always ZV_IOCTL_ROWS, so a table passed in rows needs at least that many
        // entries.
        zv_DispatchIoctl(rows ? rows : probes_, ZV_IOCTL_ROWS, queue_, req, code);
        result out{zvp_wdf_request_result_for_testing(req), g_seen};
        zvp_wdf_request_delete_for_testing(req);
        return out;
    }

    zvp_test_environment env_;
    zv_log_capture log_;
    DEVICE_CONTEXT ctx_;
    zvp_wdf_device* device_ = nullptr;
    zvp_wdf_queue* queue_ = nullptr;
    zv_ioctl_row probes_[ZV_IOCTL_ROWS];
    uint64_t doubles_ = 0;
};

TEST_F(DispatchTest, TableHoldsEveryCodeWithItsRules) {
    for (size_t i = 0; i < ZV_IOCTL_ROWS; ++i) {
        const zv_ioctl_row& row = zv_IoctlTable()[i];
        const expected_row& e = kExpected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(row.code, e.code);
        EXPECT_STREQ(row.name, e.name);
        // zv_IoctlName is checked by code as well, so the name lookup and the table must agree.
        EXPECT_STREQ(zv_IoctlName(e.code), e.name);
        EXPECT_EQ(row.gate, e.gate);
        EXPECT_EQ(row.power, e.power);
        EXPECT_EQ(row.fp_mutex, e.fp_mutex);
        EXPECT_EQ(row.min_input, e.min_in);
        EXPECT_EQ(row.min_output, e.min_out);
        EXPECT_NE(row.handler, nullptr);
    }
    // 0x00442040 is not in the table: its name falls back, and a search for code 0 finds no row.
    EXPECT_STREQ(zv_IoctlName(0x00442040), "Unknown IOCTL Code");
    EXPECT_EQ(zv_FindIoctl(0), nullptr);
}

TEST_F(DispatchTest, EveryCodeReachesItsHandlerUnderItsRules) {
    for (const expected_row& e : kExpected) {
        SCOPED_TRACE(e.name);
        result res = dispatch(e.code);
        EXPECT_EQ(res.s.runs, 1);
        EXPECT_EQ(res.s.ctx, &ctx_);
        // whole_run rows show exactly one reference inside the handler. handler_owned and none
        // rows show zero, since the dispatch takes none for them.
        EXPECT_EQ(res.s.power_refs, e.power == P::whole_run ? 1 : 0);
        EXPECT_EQ(res.s.mutex_owned, e.fp_mutex);
        EXPECT_EQ(res.r.completions, 1u);
        EXPECT_EQ(res.r.status, STATUS_SUCCESS);
        // Both are given back once the handler has completed.
        EXPECT_EQ(zvp_wdf_power_references(device_), 0);
        EXPECT_EQ(zv_CommandMutex().owner_for_testing(), 0u);
        // Exactly one request line per dispatched code, matched on its name and the start of its
        // hex code.
        EXPECT_EQ(log_.count(std::string("IoControlCode: ") + e.name + "(0x"), 1u);
    }
}

TEST_F(DispatchTest, UncertainTransportStopsGatedCodesBeforeTheirHandlers) {
    // Marked once before the loop, so all 22 rows are dispatched against the same uncertain
    // transport.
    zv_MarkTransportTransactionUncertain(&ctx_, ZV_XACT_REASON_READ_FAILURE, false);
    for (const expected_row& e : kExpected) {
        SCOPED_TRACE(e.name);
        result res = dispatch(e.code);
        EXPECT_EQ(res.r.completions, 1u);
        if (e.gate) {
            EXPECT_EQ(res.s.runs, 0);
            EXPECT_EQ(res.r.status, STATUS_DEVICE_NOT_READY);
            EXPECT_EQ(res.r.information, 0u);
            EXPECT_EQ(log_.count(std::string("XACT_REJECTED operation=") + e.name + " "), 1u);
        } else {
            // Ungated rows reach their probe as usual despite the uncertain transport.
            EXPECT_EQ(res.s.runs, 1);
            EXPECT_EQ(res.r.status, STATUS_SUCCESS);
        }
    }
    // 11 is the number of rows with gate true in kExpected, one retry call per refused request.
    EXPECT_EQ(zv_retry_calls_for_testing(&ctx_).kex_retry, 11u);  // each rejection asks for recovery
}

TEST_F(DispatchTest, UnknownCodeAndMissingContext) {
    result res = dispatch(0x00442040);
    EXPECT_EQ(res.s.runs, 0);
    EXPECT_EQ(res.r.status, zvp_nt(0x80070001));
    EXPECT_EQ(res.r.information, 0u);
    EXPECT_EQ(res.r.completions, 1u);
    EXPECT_EQ(log_.count("IoControlCode: Unknown IOCTL Code(0x442040)", 3), 1u);
    EXPECT_EQ(log_.count("IoControlCode not found.", 5), 1u);

    // A device without its context: gated codes get the gate's answer,
    // the others the same status, and no handler runs.
    zvp_wdf_device_set_context(device_, nullptr);
    // One gated and one ungated code: both end with STATUS_INVALID_PARAMETER and no handler,
    // whichever check refused them.
    for (uint32_t code : {IOCTL_BIOMETRIC_CMD_WRITE_READ, IOCTL_BIOMETRIC_GET_ATTRIBUTES}) {
        res = dispatch(code);
        EXPECT_EQ(res.s.runs, 0);
        EXPECT_EQ(res.r.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(res.r.completions, 1u);
    }
}

TEST_F(DispatchTest, FailedPowerReferenceIsLoggedAndTheHandlerRuns) {
    // Only the power reference is made to fail, here with STATUS_NO_MEMORY. The faults are reset
    // straight after the dispatch so later checks and tests see none.
    zvp_usb_fault(ZVP_FAULT_POWER_REFERENCE, 1, STATUS_NO_MEMORY);
    result res = dispatch(IOCTL_BIOMETRIC_CMD_WRITE_READ);
    zvp_usb_reset_faults();
    EXPECT_EQ(res.s.runs, 1);
    // The handler runs without a reference but still holds the command lock. The warning names the
    // row's handler and the status 0xC0000017.
    EXPECT_EQ(res.s.power_refs, 0);
    EXPECT_TRUE(res.s.mutex_owned);
    EXPECT_EQ(log_.count("OnUsbBulkWriteRead: flow power reference failed (0xC0000017); continuing.", 4), 1u);
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
}

TEST(PurposeNames, NamedAndUnknown) {
    struct row {
        uint8_t purpose;
        const char* name;
    } rows[] = {{0, "WINBIO_NO_PURPOSE_AVAILABLE"},
                {1, "WINBIO_PURPOSE_VERIFY"},
                {2, "WINBIO_PURPOSE_IDENTIFY"},
                {3, "UNKNOWN_PURPOSE"},
                {4, "WINBIO_PURPOSE_ENROLL"},
                {8, "WINBIO_PURPOSE_ENROLL_FOR_VERIFICATION"},
                {16, "WINBIO_PURPOSE_ENROLL_FOR_IDENTIFICATION"},
                {128, "WINBIO_PURPOSE_AUDIT"},
                {255, "UNKNOWN_PURPOSE"}};
    // 3 combines the VERIFY and IDENTIFY bits and is not named, and 255 is not named either, so
    // both fall back to UNKNOWN_PURPOSE.
    for (const row& r : rows) EXPECT_STREQ(zv_PurposeName(r.purpose), r.name);
}

}  // namespace
