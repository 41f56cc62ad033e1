// The whole stack on one test machine: the driver library in a driver host
// against the virtual reader, and the biometric unit host on the adapter
// library, both loaded with dlopen from where the build put them. The
// reader's template store lives in its flash and the unit's database in the
// system root, so a test can unplug, restart or damage either and bring the
// stack back over what is left. Time runs on the auto-advancing virtual
// clock: the test's thread drives the framework's pipeline and places each
// finger itself.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vr_mcu.h"
#include "vr_moc.h"
#include "vr_reader.h"
#include "vr_touch.h"
#include "zv_bringup.h"
#include "zv_realm.h"
#include "zv_settings.h"
#include "zvp_bio_unit.h"
#include "zvp_clock.h"
#include "zvp_driver_host.h"
#include "zvp_files.h"
#include "zvp_registry.h"
#include "zvp_testing.h"

// The reader: the MCU's vocabulary, the sensor and the template store.
struct bio_reader {
    vr_reader reader;
    vr_mcu mcu{reader};
    vr_touch touch{reader};
    vr_moc moc;
    explicit bio_reader(vr_moc_state state) : moc(reader, std::move(state)) { vr_moc_attach(moc, touch); }
};

// Where the reader keeps its templates and the unit its database.
inline constexpr const char* kBioFlash = "C:\\zerinova\\vreader\\flash.bin";
inline constexpr const char* kBioDatabase = "C:\\zerinova\\WinBioDatabase\\e2e-unit.dat";

// A local account; accounts differ by their last sub-authority.
inline WINBIO_IDENTITY bio_account(uint8_t rid) {
    WINBIO_IDENTITY id{};
    id.Type = WINBIO_ID_TYPE_SID;
    const uint8_t sid[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 11, 0, 0, 0, rid, 3, 0, 0};
    std::memcpy(id.Value.AccountSid.Data, sid, sizeof(sid));
    id.Value.AccountSid.Size = sizeof(sid);
    return id;
}

inline bool same_identity(const WINBIO_IDENTITY& a, const WINBIO_IDENTITY& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// The adapter library a unit is opened on.
struct bio_library {
    const char* name;
    const char* path;
    bool enhanced;  // the enhanced-sign-in-security library and engine flow
};
inline const bio_library kBioLibraries[] = {{"Moc", ZV_ADAPTER_LIBRARY_PATH, false},
                                            {"MocEss", ZV_ESS_ADAPTER_LIBRARY_PATH, true}};
inline std::string bio_library_name(const ::testing::TestParamInfo<bio_library>& info) { return info.param.name; }

class BioStack : public ::testing::Test {
protected:
    // The library the unit opens on: the standard one unless a test runs on
    // each (BioStackOnEach).
    virtual const bio_library& library() const { return kBioLibraries[0]; }

    static constexpr uint8_t kEnrollTouches = 3;
    static constexpr uint32_t kMatchFailLimit = 3;

    void SetUp() override {
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "captureMode", 2);  // poll with detection on
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "MatchFailLimit", kMatchFailLimit);
        zvp_reg_key* key = nullptr;  // the driver keeps its realm key here but never creates the key
        ASSERT_EQ(zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, ZV_REALM_KEY_PATH, ZVP_KEY_WRITE, &key), ERROR_SUCCESS);
        zvp_reg_close_key(key);
        ASSERT_NO_FATAL_FAILURE(plug_in());
        ASSERT_NO_FATAL_FAILURE(open_unit());
    }
    void TearDown() override {
        close_unit();
        unplug();
    }

    // A reader comes up from its flash; the driver is loaded and started on it.
    void plug_in() {
        vr_moc_state s;
        s.flash = kBioFlash;
        s.seed = 0x5EED;
        s.enroll_touches = kEnrollTouches;
        r_.emplace(std::move(s));
        host_.emplace();
        ASSERT_EQ(host_->load_library(ZV_DRIVER_LIBRARY_PATH), STATUS_SUCCESS) << host_->last_error();
        ASSERT_EQ(host_->add_device(&r_->reader, &device_), STATUS_SUCCESS);
        ASSERT_EQ(host_->start_device(device_), STATUS_SUCCESS);
    }
    void unplug() {
        host_.reset();  // removes the device and unloads the driver
        device_ = nullptr;
        r_.reset();
    }
    void open_unit() {
        zvp_bio_unit_config c;
        c.adapter_path = adapter_path_.empty() ? library().path : adapter_path_;
        c.enhanced_flow = library().enhanced;
        c.sensor_interface = ZV_GUID_DEVINTERFACE_BIOMETRIC_READER;
        c.database_id = {0x6A1E2E01, 0x7C3B, 0x4D10, {0x8E, 0x21, 0x55, 0x0C, 0x3A, 0x9D, 0x41, 0x77}};
        c.database_path = kBioDatabase;
        c.during_capture = [this](WINBIO_BIR_PURPOSE) { place_next(); };
        ASSERT_EQ(zvp_bio_unit_open(c, &unit_), S_OK);
    }
    void close_unit() {
        zvp_bio_unit_close(unit_);
        unit_ = nullptr;
    }
    // Everything down and up again over the same system root and flash.
    void restart() {
        close_unit();
        unplug();
        ASSERT_NO_FATAL_FAILURE(plug_in());
        ASSERT_NO_FATAL_FAILURE(open_unit());
    }

    // The finger each coming capture sees, in order; once the list is used
    // up, `finger_` touches well.
    void touch_with(std::string finger, std::vector<vr_quality> qualities = {}) {
        finger_ = std::move(finger);
        for (vr_quality q : qualities) next_.emplace_back(finger_, q);
    }

    struct enroll_run {
        HRESULT captured = E_FAIL;  // S_OK once the MCU needed no more touches
        HRESULT committed = E_FAIL;
        std::vector<HRESULT> results;  // per touch
        std::vector<zvp_bio_touch> touches;
    };
    // One enrollment as the framework runs it: begin, a capture per touch
    // until the MCU needs no more, commit. A failed capture that is not a
    // rejected touch ends it without a commit.
    enroll_run enroll(const WINBIO_IDENTITY& who, WINBIO_BIOMETRIC_SUBTYPE subfactor, std::string finger,
                      std::vector<vr_quality> qualities = {}) {
        touch_with(std::move(finger), std::move(qualities));
        enroll_run run;
        if (FAILED(run.captured = zvp_bio_enroll_begin(unit_, subfactor))) return run;
        for (int attempt = 0; attempt < 20; ++attempt) {
            zvp_bio_touch t;
            run.captured = zvp_bio_enroll_capture(unit_, &t);
            run.results.push_back(run.captured);
            run.touches.push_back(t);
            if (run.captured != WINBIO_I_MORE_DATA && run.captured != WINBIO_E_BAD_CAPTURE) break;
        }
        if (run.captured == S_OK) run.committed = zvp_bio_enroll_commit(unit_, who, subfactor);
        return run;
    }
    HRESULT identify(std::string finger, WINBIO_IDENTITY* who = nullptr,
                     WINBIO_BIOMETRIC_SUBTYPE* subfactor = nullptr) {
        touch_with(std::move(finger));
        WINBIO_IDENTITY id{};
        WINBIO_BIOMETRIC_SUBTYPE sf = 0;
        zvp_bio_touch t;
        HRESULT hr = zvp_bio_identify(unit_, &id, &sf, &t);
        if (who) *who = id;
        if (subfactor) *subfactor = sf;
        return hr;
    }
    HRESULT verify(const WINBIO_IDENTITY& who, WINBIO_BIOMETRIC_SUBTYPE subfactor, std::string finger, bool* match) {
        touch_with(std::move(finger));
        zvp_bio_touch t;
        return zvp_bio_verify(unit_, who, subfactor, match, &t);
    }

    // The host's records as (account rid, sub-factor), in file order.
    std::vector<std::pair<uint8_t, uint8_t>> host_records() {
        std::vector<zvp_bio_record> records;
        HRESULT hr = zvp_bio_enumerate(unit_, &records);
        EXPECT_TRUE(hr == S_OK || hr == WINBIO_E_DATABASE_NO_RESULTS) << std::hex << hr;
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (const zvp_bio_record& r : records) out.emplace_back(r.identity.Value.AccountSid.Data[24], r.subfactor);
        return out;
    }
    // The fingers the MCU keeps templates of, by slot.
    std::vector<std::string> mcu_fingers() {
        std::vector<std::string> out;
        for (const auto& slot : r_->moc.state().slots)
            if (slot) out.push_back(slot->finger);
        return out;
    }

    // Another adapter library for the unit to load in place of library()'s
    // (set before SetUp runs).
    std::string adapter_path_;
    // Runs while the next capture waits, in place of its touch.
    std::function<void()> instead_of_next_touch_;

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    std::optional<bio_reader> r_;
    std::optional<zvp_driver_host> host_;
    zvp_wdf_device* device_ = nullptr;
    zvp_bio_unit* unit_ = nullptr;

private:
    // The finger comes down when the capture first polls for it: a finger
    // already down when the capture starts is cleared as a stale touch, and
    // after a concluded match the capture holds for a moment before it polls.
    void place_next() {
        if (instead_of_next_touch_) {
            std::exchange(instead_of_next_touch_, nullptr)();
            return;
        }
        std::pair<std::string, vr_quality> t{finger_, vr_quality::good};
        if (!next_.empty()) {
            t = next_.front();
            next_.pop_front();
        }
        r_->touch.lift();
        r_->touch.place_at_next_poll(t.first, t.second);
    }

    std::string finger_;
    std::deque<std::pair<std::string, vr_quality>> next_;
};

// The same scenario on each adapter library (INSTANTIATE_TEST_SUITE_P over
// kBioLibraries with bio_library_name).
class BioStackOnEach : public BioStack, public ::testing::WithParamInterface<bio_library> {
protected:
    const bio_library& library() const override { return GetParam(); }
};
