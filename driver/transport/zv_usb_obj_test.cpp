// Opening the USB target, the wake policy, reopen, residual drain and the
// ladder actions.
#include "vr_frame.h"
#include "zv_transport_test_fixture.h"
#include "zvp_clock.h"

namespace {

using bytes = std::vector<uint8_t>;

class ZvUsbObj : public ZvTransportFixture {};

// Each case builds a fresh reader and device with the given interface layout. It expects Init's
// status and exactly one copy of the matching log line. DeInit runs even after a failed Init, so
// it has to cope with a half-built object.
TEST_F(ZvUsbObj, InitRefusesInterfacesWithoutExactlyOneBulkPairOfTwoPipes) {
    struct init_case {
        const char* name;
        std::vector<std::vector<zvp_usb_pipe_info>> interfaces;
        NTSTATUS status;
        const char* line;
    };
    // Each pipe is given as type, endpoint address and max packet size; 0x81 has the USB IN
    // direction bit set, 0x01 is OUT.
    const zvp_usb_pipe_info in{ZVP_PIPE_BULK, 0x81, 64}, out{ZVP_PIPE_BULK, 0x01, 64}, irq{ZVP_PIPE_INTERRUPT, 0x82, 8};
    const init_case cases[] = {
        {"three_pipes", {{in, out, irq}}, STATUS_UNEXPECTED, "Has 3 endpoints, expected 2."},
        {"two_in_pipes", {{in, in}}, STATUS_UNEXPECTED, "Input or output pipe not found."},
        {"interrupt_and_out", {{irq, out}}, STATUS_UNEXPECTED, "Input or output pipe not found."},
        {"no_interface", {}, STATUS_UNSUCCESSFUL, "WdfUsbTargetDeviceGetInterface(..) = '0' failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vr_config cfg;
        cfg.interfaces = c.interfaces;
        vr_reader r(cfg);
        zvp_wdf_device* d = zvp_wdf_device_create_for_usb(&r);
        ZV_USB_OBJ obj;
        clear_lines();
        EXPECT_EQ(obj.Init(d), c.status);
        EXPECT_EQ(count_lines(c.line, 5), 1u) << all_lines();
        obj.DeInit();
        zvp_wdf_device_delete(d);
    }
}

// Init logs the ids and traits it finds and records the IN max packet size. ReOpen keeps m_Vid and
// m_Pid. DeInit clears the device, the pipe and the packet size.
TEST_F(ZvUsbObj, InitLogsTheDeviceAndKeepsItsIdsAcrossReOpen) {
    vr_config cfg;
    cfg.vid = 0x1234;
    cfg.pid = 0xABCD;
    cfg.in_max_packet = 512;
    // With remote wake set, Init logs the device as wakeable and enables remote wakeup. With no
    // high-speed trait, the speed line reads false even though the IN packet is 512 bytes.
    cfg.traits = ZVP_USB_REMOTE_WAKE | ZVP_USB_SELF_POWERED;
    vr_reader r(cfg);
    zvp_wdf_device* d = zvp_wdf_device_create_for_usb(&r);
    ZV_USB_OBJ obj;
    ASSERT_EQ(obj.Init(d), STATUS_SUCCESS);
    EXPECT_EQ(count_lines("I USB VID: 0x1234, PID: 0xABCD.", 3), 1u) << all_lines();
    EXPECT_EQ(count_lines("I SensorType: 00, McuType: 00.", 3), 1u);
    EXPECT_EQ(count_lines("I Found 1 interfaces."), 1u);
    EXPECT_EQ(count_lines("I IsDeviceRemoteWakeable: true"), 1u);
    EXPECT_EQ(count_lines("I IsDeviceHighSpeed   : false"), 1u);
    EXPECT_EQ(count_lines("I == Enable Remote Wakeup =="), 1u);
    EXPECT_EQ(obj.m_InMaxPacketSize, 512u);
    ASSERT_NE(obj.m_UsbRequest, nullptr);

    // The pipes are fetched again (a freed pipe's address may be reused, so
    // the log, not the pointer, shows the re-init).
    ASSERT_EQ(obj.ReOpen(), STATUS_SUCCESS);
    EXPECT_EQ(count_lines("I ReInit USB device success."), 1u) << all_lines();
    EXPECT_NE(obj.m_UsbInputPipe, nullptr);
    EXPECT_EQ(obj.m_Vid, 0x1234);
    EXPECT_EQ(obj.m_Pid, 0xABCD);
    obj.DeInit();
    EXPECT_EQ(obj.m_UsbDevice, nullptr);
    EXPECT_EQ(obj.m_UsbInputPipe, nullptr);
    EXPECT_EQ(obj.m_InMaxPacketSize, 0u);
    zvp_wdf_device_delete(d);
}

// Uses the fixture's usb_ and device_. The 500 ms idle timeout and the selective-suspend
// capability are the S0 values that EnableRemoteWake sets.
TEST_F(ZvUsbObj, WakePolicyValuesAndDisableAppliesBothSettingsDespiteAFailure) {
    ASSERT_EQ(usb_.EnableRemoteWake(device_), STATUS_SUCCESS);
    zvp_s0_idle_settings s0;
    zvp_sx_wake_settings sx;
    ASSERT_TRUE(zvp_wdf_device_s0_idle_policy(device_, &s0));
    ASSERT_TRUE(zvp_wdf_device_sx_wake_settings(device_, &sx));
    EXPECT_EQ(s0.idle_caps, ZVP_IDLE_USB_SELECTIVE_SUSPEND);
    EXPECT_EQ(s0.dx_state, ZVP_POWER_DEVICE_MAXIMUM);
    EXPECT_EQ(s0.idle_timeout_ms, 500u);
    EXPECT_EQ(s0.user_control, ZVP_IDLE_ALLOW_USER_CONTROL);
    EXPECT_EQ(s0.timeout_type, ZVP_IDLE_SYSTEM_MANAGED_WITH_HINT);
    EXPECT_EQ(sx.enabled, ZVP_TRI_TRUE);
    EXPECT_EQ(sx.user_control, ZVP_WAKE_DO_NOT_ALLOW_USER_CONTROL);

    // The S0 idle policy call fails, so DisableRemoteWake returns that status. It still applies
    // the Sx wake setting, while the S0 settings stay as enabled.
    zvp_usb_fault(ZVP_FAULT_S0_IDLE_POLICY, 1, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usb_.DisableRemoteWake(device_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_lines("WdfDeviceSetPowerPolicyS0IdlePolicy(..) = 'c0000001' failed.", 5), 1u) << all_lines();
    ASSERT_TRUE(zvp_wdf_device_sx_wake_settings(device_, &sx));
    EXPECT_EQ(sx.enabled, ZVP_TRI_FALSE);  // applied although the first step failed
    ASSERT_TRUE(zvp_wdf_device_s0_idle_policy(device_, &s0));
    EXPECT_EQ(s0.idle_caps, ZVP_IDLE_USB_SELECTIVE_SUSPEND);  // unchanged: that step failed
}

// 64-byte packets: (1099/64 + 1) * 64 = 18 * 64 = 1152. 512-byte packets: (1099/512 + 1) * 512 = 3
// * 512 = 1536.
TEST_F(ZvUsbObj, DrainBufferIsTheSmallestPacketMultipleAboveTheFrameLimit) {
    for (uint32_t mps : {64u, 512u}) {
        vr_config cfg;
        cfg.in_max_packet = mps;
        vr_reader r(cfg);
        zvp_wdf_device* d = zvp_wdf_device_create_for_usb(&r);
        ZV_USB_OBJ obj;
        ASSERT_EQ(obj.Init(d), STATUS_SUCCESS);
        EXPECT_EQ(obj.DrainBulkInResidual(), STATUS_SUCCESS);
        const auto t = r.transfers();
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t[0].requested, mps == 64 ? 1152u : 1536u);
        obj.DeInit();
        zvp_wdf_device_delete(d);
    }
}

TEST_F(ZvUsbObj, DrainStopsWhenQuietLongEnoughOrBusyAfterSixteenReads) {
    // Stale data, then quiet: 80 ms time-outs until two quiet samples and
    // 200 ms since the data (three samples: 80, 160, 240 ms).
    reader_.queue_in(bytes(30, 1));
    reader_.queue_in(bytes(30, 2));
    const uint64_t t0 = zvp_tick_ms();
    EXPECT_EQ(usb_.DrainBulkInResidual(), STATUS_SUCCESS);
    EXPECT_EQ(zvp_tick_ms() - t0, 240u);
    EXPECT_EQ(count_lines("I DrainBulkInResidual: discarded 30 stale bytes (read 2)."), 1u) << all_lines();
    EXPECT_EQ(count_lines("I DrainBulkInResidual: quiet sample 2 after 160 ms (read 4)."), 1u);
    EXPECT_EQ(count_lines("end status=0x0 reads=5 bytes=60 quiet_reads=3 elapsed_ms=240."), 1u) << all_lines();

    clear_lines();
    // Data never stops. Each of the 16 allowed reads takes one 4-byte packet, giving 64 bytes, and
    // the read cap returns STATUS_DEVICE_BUSY. Four packets are left queued.
    for (int i = 0; i < 20; ++i) reader_.queue_in(bytes(4, 9));
    EXPECT_EQ(usb_.DrainBulkInResidual(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(count_lines("end status=0x80000011 reads=16 bytes=64 quiet_reads=0"), 1u) << all_lines();
}

TEST_F(ZvUsbObj, LadderActionsLogEveryStepAndOnlyTargetStartsDecide) {
    // Pipe resets fail, but LadderPipeReset only logs that. It still succeeds because both target
    // starts succeed.
    reader_.faults().reset_pipe_status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(usb_.LadderPipeReset(), STATUS_SUCCESS);
    EXPECT_EQ(count_lines("W LadderPipeReset: Reset(IN) = 0xc0000001."), 1u) << all_lines();
    EXPECT_EQ(count_lines("W LadderPipeReset: Reset(OUT) = 0xc0000001."), 1u);
    EXPECT_EQ(count_lines("I LadderPipeReset: pipe reset complete."), 1u);

    clear_lines();
    // The IN target start fails, so L1 fails. LadderPortReset logs that, still resets the port,
    // and returns the port reset's status.
    reader_.faults().target_start_status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(usb_.LadderPortReset(), STATUS_SUCCESS);
    EXPECT_EQ(count_lines("W LadderPipeReset: Start(IN) = 0xc0000001."), 1u) << all_lines();
    EXPECT_EQ(count_lines("W LadderPortReset: L1 pipe reset failed (0xc0000001); continuing to port reset."), 1u);
    EXPECT_EQ(count_lines("I LadderPortReset: port reset complete."), 1u);
    EXPECT_EQ(reader_.counters().port_resets, 1u);

    // After DeInit both pipes and the device are null. L1 is skipped, and the port reset is
    // skipped with STATUS_INVALID_DEVICE_STATE.
    usb_.DeInit();
    EXPECT_EQ(usb_.LadderPortReset(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(count_lines("W LadderPipeReset: pipe(s) NULL; skipping."), 1u);
    EXPECT_EQ(count_lines("W LadderPortReset: m_UsbDevice NULL; skipping port reset."), 1u);
}

}  // namespace
