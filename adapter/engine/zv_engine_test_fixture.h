// Test support for the engine adapter: a pipeline with the real storage
// adapter on a fresh database and, behind the sensor handle, a scripted MCU
// that answers each match-on-chip command as the test says and records every
// request the engine sent.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "zv_engine.h"
#include "zv_engine_context.h"
#include "zv_io_ctrl.h"
#include "zv_log.h"
#include "zv_match_fail_limit.h"
#include "zv_sc_cmd.h"
#include "zv_storage_adapter.h"
#include "zv_storage_mcu.h"
#include "zvp_devctl_channel.h"
#include "zvp_files.h"
#include "zvp_testing.h"

// A device-control channel that answers the engine's calls in place of the MCU. Every call is
// recorded under m. A write-read request is parsed into its command and data, and the reply is the
// scripted answer for that command or, for a command zv_sc_cmd_find knows, answer_min zero bytes.
// An unknown, unscripted command gets only a zero result word.
struct scripted_mcu : zvp_devctl_channel {
    struct answer {
        uint32_t result = 0;  // the result word: 0, or the MCU status
        std::vector<uint8_t> data;
        bool lost = false;  // the exchange fails on the way: whether the MCU acted is unknown
    };
    std::mutex m;
    std::map<uint8_t, answer> answers;  // by command; unlisted ones succeed with zeros
    std::vector<uint8_t> commands;      // every write-read command, in order
    // The data bytes of each write-read request, at the same index as its command in commands.
    std::vector<std::vector<uint8_t>> request_data;
    std::vector<uint32_t> notifications;  // every other control code, in order
    // The input bytes of each notification, at the same index as its code in notifications.
    std::vector<std::vector<uint8_t>> notification_input;

    // finish is called only after the lock is released, so nothing the completion does runs while
    // m is held.
    void submit(const std::shared_ptr<zvp_devctl_call>& call) override {
        std::vector<uint8_t> out;
        bool lost = false;
        {
            std::lock_guard<std::mutex> lk(m);
            auto* in = static_cast<const uint8_t*>(call->input);
            if (call->code != IOCTL_BIOMETRIC_CMD_WRITE_READ) {
                notifications.push_back(call->code);
                notification_input.emplace_back(in, in + call->input_length);
            } else {
                // value (2), head, Ln (2, big-endian), command, data, check byte
                uint8_t cmd = in[5];
                // Ln counts the command byte plus the data, so the data length is Ln - 1. For
                // example, an ENROLL_REMOVE with a 32-byte id carries Ln 0x0021 = 33 and yields 32
                // data bytes from offset 6.
                size_t data_len = ((in[3] << 8) | in[4]) - 1u;
                commands.push_back(cmd);
                request_data.emplace_back(in + 6, in + 6 + data_len);
                answer a;
                // A scripted answer takes precedence over the zero default, including its lost
                // flag.
                if (auto it = answers.find(cmd); it != answers.end()) {
                    a = it->second;
                    lost = a.lost;
                } else if (const zv_sc_cmd_info* info = zv_sc_cmd_find(cmd)) {
                    a.data.assign(info->answer_min, 0);  // a whole answer of zeros
                }
                // The reply is the 4-byte result word in host byte order followed by the data;
                // result 0x30 with 3 data bytes makes 7 bytes.
                out.resize(4 + a.data.size());
                std::memcpy(out.data(), &a.result, 4);
                std::copy(a.data.begin(), a.data.end(), out.begin() + 4);
                // For example, a scripted 64-byte identify answer read with output_length 36 comes
                // back as the result word and the first 32 data bytes.
                if (out.size() > call->output_length)
                    out.resize(call->output_length);  // what fits, as a driver answers
            }
        }
        // A lost exchange fails with a timeout and no bytes, yet its command is already recorded,
        // so tests can check that the MCU was asked even though the engine saw a failure.
        if (lost)
            call->finish(STATUS_IO_TIMEOUT, 0, nullptr);
        else
            call->finish(STATUS_SUCCESS, out.size(), out.data());
    }
    void cancel(const std::shared_ptr<zvp_devctl_call>&) override {}

    size_t count(uint8_t cmd) {
        std::lock_guard<std::mutex> lk(m);
        return static_cast<size_t>(std::count(commands.begin(), commands.end(), cmd));
    }
    size_t count_notification(uint32_t code) {
        std::lock_guard<std::mutex> lk(m);
        return static_cast<size_t>(std::count(notifications.begin(), notifications.end(), code));
    }
};

// Each test gets a fresh scripted MCU, the engine and storage interfaces attached to pipe_, and an
// empty database unit.dat; TearDown undoes this in reverse order.
class ZvEngineFixture : public ::testing::Test {
protected:
    // The scripted MCU is published under this GUID and the sensor is opened by it, so the sensor
    // handle's control calls reach mcu_.
    static constexpr zvp_guid kSensorGuid = {0x5E150A11, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    static constexpr WINBIO_UUID kDbId = {0xDB, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

    void SetUp() override {
        // Log capture and the match-fail limit and count are reset first, so nothing from an
        // earlier test carries over.
        zv_log_reset_for_testing();
        zv_log_set_capture_for_testing([this](uint8_t, const std::string& line) {
            std::lock_guard<std::mutex> lk(log_m_);
            log_.push_back(line);
        });
        zv_match_fail_limit_reset_for_testing();
        zv_match_fail_count() = 0;
        mcu_ = std::make_shared<scripted_mcu>();
        token_ = zvp_devctl_publish(kSensorGuid, mcu_);
        ASSERT_EQ(zvp_device_open(kSensorGuid, 0, &sensor_), 0);
        // Static so that the address handed to storage stays valid until TearDown clears it. The
        // ops send storage's removals through the same sensor, one template by its 32-byte id or
        // all fingers, so mcu_ records them as well.
        static const zv_storage_mcu_ops ops = {
            [](void*, HANDLE s, const uint8_t id[32]) {
                return zv_io_ctrl_WriteReadData(static_cast<zv_sensor_handle>(s), 1, ZV_SC_CMD_ENROLL_REMOVE, id, 32,
                                                nullptr, 0);
            },
            [](void*, HANDLE s) {
                return zv_io_ctrl_WriteReadData(static_cast<zv_sensor_handle>(s), 1, ZV_SC_CMD_DEL_ALL_FINGERS, nullptr,
                                                0, nullptr, 0);
            },
            nullptr};
        zv_storage_set_mcu_ops(&ops);
        ASSERT_EQ(WbioQueryEngineInterface(&engine_), S_OK);
        ASSERT_EQ(WbioQueryStorageInterface(&storage_), S_OK);
        pipe_.SensorHandle = sensor_;
        pipe_.EngineHandle = INVALID_HANDLE_VALUE;
        pipe_.StorageHandle = INVALID_HANDLE_VALUE;
        pipe_.EngineInterface = engine_;
        pipe_.StorageInterface = storage_;
        ASSERT_EQ(engine_->Attach(&pipe_), S_OK);
        ASSERT_EQ(storage_->Attach(&pipe_), S_OK);
        // The directory must exist before CreateDatabase is given a file inside it.
        std::filesystem::create_directories(zvp_map_path("C:\\db"));
        WINBIO_UUID id = kDbId, format = {};
        ASSERT_EQ(
            storage_->CreateDatabase(&pipe_, &id, WINBIO_TYPE_FINGERPRINT, &format, u"C:\\db\\unit.dat", u"", 0, 0),
            S_OK);
    }

    void TearDown() override {
        // The real interface is put back in case a hook left pipe_ on hooked_storage_, and an
        // unused hook is dropped because during_hook is static and would otherwise fire in a later
        // test.
        pipe_.StorageInterface = storage_;
        during_hook() = nullptr;
        storage_->CloseDatabase(&pipe_);
        storage_->Detach(&pipe_);
        // The engine is detached only while the pipeline still holds an engine context.
        if (pipe_.EngineContext) engine_->Detach(&pipe_);
        zvp_device_close(sensor_);
        zvp_devctl_withdraw(token_);
        zv_storage_set_mcu_ops(nullptr);
        zv_log_set_capture_for_testing(nullptr);
    }

    // The record of a completed capture, as the driver fills it, with the
    // MCU's two state bytes.
    static std::vector<uint8_t> sample(uint8_t state, uint8_t remaining, uint16_t type = 0x0401) {
        // A 138-byte record with fixed header words; the owner goes at offset 72, the type at 74,
        // and the two state bytes are the last ones.
        std::vector<uint8_t> r(138, 0);
        auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&r[at], &v, 4); };
        put32(0, 48), put32(4, 32), put32(8, 40), put32(12, 80), put32(16, 18), put32(20, 120);
        uint16_t owner = 0x001B;
        std::memcpy(&r[72], &owner, 2);
        std::memcpy(&r[74], &type, 2);
        r[136] = state;
        r[137] = remaining;
        return r;
    }
    // Builds a sample and hands it to AcceptSampleData. The reject detail is always read into a
    // local, so the engine gets a valid pointer even when the caller passes none.
    HRESULT accept(uint8_t state, uint8_t remaining, WINBIO_REJECT_DETAIL* detail = nullptr,
                   WINBIO_BIR_PURPOSE purpose = WINBIO_PURPOSE_ENROLL) {
        std::vector<uint8_t> s = sample(state, remaining);
        WINBIO_REJECT_DETAIL d = 0;
        HRESULT hr = engine_->AcceptSampleData(&pipe_, reinterpret_cast<WINBIO_BIR*>(s.data()), s.size(), purpose, &d);
        if (detail) *detail = d;
        return hr;
    }

    // A 12-byte SID whose bytes run from seed to seed + 11 (seed 1 gives 1..12), so different
    // seeds give different identities.
    static WINBIO_IDENTITY sid_identity(uint8_t seed) {
        WINBIO_IDENTITY id{};
        id.Type = WINBIO_ID_TYPE_SID;
        id.Value.AccountSid.Size = 12;
        for (int i = 0; i < 12; ++i) id.Value.AccountSid.Data[i] = static_cast<uint8_t>(seed + i);
        return id;
    }
    static std::vector<uint8_t> template_id(uint8_t seed) { return std::vector<uint8_t>(32, seed); }

    // Enrolls (identity, finger) with the MCU handing out template_id(seed).
    HRESULT enroll(const WINBIO_IDENTITY& identity, uint8_t finger, uint8_t seed) {
        // The MCU hands out template_id(seed); one sample with both state bytes 0 is fed, and its
        // result is ignored before the commit.
        mcu_->answers[ZV_SC_CMD_CREAT_ENROLLMENT] = {0, template_id(seed)};
        HRESULT hr = engine_->CreateEnrollment(&pipe_);
        if (FAILED(hr)) return hr;
        accept(0, 0);
        // A copy, because CommitEnrollment takes a non-const pointer.
        WINBIO_IDENTITY id = identity;
        return engine_->CommitEnrollment(&pipe_, &id, finger, nullptr, 0);
    }
    // Counts the records of pipe_'s database by a query of any subtype and returns 0 when the
    // query fails. The context is cleared before, so an earlier query does not interfere, and
    // after, so the test's next storage call starts fresh.
    size_t host_records() {
        storage_->ClearContext(&pipe_);
        size_t n = 0;
        if (storage_->QueryByContent(&pipe_, WINBIO_SUBTYPE_ANY, nullptr, 0) == S_OK)
            storage_->GetRecordCount(&pipe_, &n);
        storage_->ClearContext(&pipe_);
        return n;
    }
    // The MCU's identify answer names this template.
    void mcu_matches(uint8_t seed) {
        // The 32-byte template id padded with zeros to a 64-byte identify answer.
        std::vector<uint8_t> a = template_id(seed);
        a.resize(64, 0);
        mcu_->answers[ZV_SC_CMD_IDENTIFY] = {0, a};
    }
    // True when any captured log line contains text.
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lk(log_m_);
        for (const auto& l : log_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // A second reader's pipeline in this process, on the same MCU, with a
    // database of its own holding one record: the identity's finger with
    // this template.
    void attach_other_pipeline(WINBIO_PIPELINE* other, const WINBIO_IDENTITY& identity, uint8_t finger,
                               std::vector<uint8_t> blob) {
        // The other pipeline shares sensor_ and both interfaces. Its database differs from kDbId
        // only in data1 (0xDB2) and lives in other.dat.
        other->SensorHandle = sensor_;
        other->EngineHandle = INVALID_HANDLE_VALUE;
        other->StorageHandle = INVALID_HANDLE_VALUE;
        other->EngineInterface = engine_;
        other->StorageInterface = storage_;
        ASSERT_EQ(engine_->Attach(other), S_OK);
        ASSERT_EQ(storage_->Attach(other), S_OK);
        WINBIO_UUID db = kDbId, format = {};
        db.data1 = 0xDB2;
        ASSERT_EQ(
            storage_->CreateDatabase(other, &db, WINBIO_TYPE_FINGERPRINT, &format, u"C:\\db\\other.dat", u"", 0, 0),
            S_OK);
        WINBIO_IDENTITY id = identity;
        WINBIO_STORAGE_RECORD r{};
        r.Identity = &id;
        r.SubFactor = finger;
        r.TemplateBlob = blob.data();
        r.TemplateBlobSize = blob.size();
        // The record is added through storage directly, so no enrollment command reaches the MCU.
        // blob is held by value, so its bytes live through AddRecord.
        ASSERT_EQ(storage_->AddRecord(other, &r), S_OK);
    }
    void detach_other_pipeline(WINBIO_PIPELINE* other) {
        // The reverse of attach: storage is closed and detached before the engine.
        storage_->CloseDatabase(other);
        storage_->Detach(other);
        engine_->Detach(other);
    }
    // Runs `during` once, inside the next record walk of pipe_ (as its first
    // record is fetched): what another pipeline does in the middle of it.
    void run_during_next_walk(std::function<void()> during) {
        // The real FirstRecord is kept in a static because the replacement must be a captureless
        // lambda to convert to the interface's function-pointer type. Every other entry of the
        // copy is the real one.
        first_record() = storage_->FirstRecord;
        hooked_storage_ = *storage_;
        hooked_storage_.FirstRecord = [](PWINBIO_PIPELINE p) {
            // The hook is swapped out for null before it runs, so it runs once, and a walk it
            // starts itself reaches the real function.
            if (auto run = std::exchange(during_hook(), nullptr)) run();
            return first_record()(p);
        };
        during_hook() = std::move(during);
        pipe_.StorageInterface = &hooked_storage_;
    }
    // Runs `during` once, inside the next AddRecord of pipe_, before the
    // record is stored. One hook at a time: each replaces the other.
    void run_during_next_add(std::function<void()> during) {
        add_record() = storage_->AddRecord;
        hooked_storage_ = *storage_;
        hooked_storage_.AddRecord = [](PWINBIO_PIPELINE p, WINBIO_STORAGE_RECORD* r) {
            if (auto run = std::exchange(during_hook(), nullptr)) run();
            return add_record()(p, r);
        };
        during_hook() = std::move(during);
        pipe_.StorageInterface = &hooked_storage_;
    }
    // A function-local static, so the captureless replacement can reach the saved pointer; it
    // persists from test to test.
    static HRESULT (*&add_record())(PWINBIO_PIPELINE, WINBIO_STORAGE_RECORD*) {
        static HRESULT (*f)(PWINBIO_PIPELINE, WINBIO_STORAGE_RECORD*) = nullptr;
        return f;
    }
    static std::function<void()>& during_hook() {
        static std::function<void()> f;
        return f;
    }
    static HRESULT (*&first_record())(PWINBIO_PIPELINE) {
        static HRESULT (*f)(PWINBIO_PIPELINE) = nullptr;
        return f;
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    std::shared_ptr<scripted_mcu> mcu_;
    uint64_t token_ = 0;
    zvp_device_handle* sensor_ = nullptr;
    WINBIO_ENGINE_INTERFACE* engine_ = nullptr;
    WINBIO_STORAGE_INTERFACE* storage_ = nullptr;
    WINBIO_PIPELINE pipe_{};
    // The interface pipe_ points to while a hook is set.
    WINBIO_STORAGE_INTERFACE hooked_storage_{};
    // Guards log_, which the capture callback fills and logged reads.
    std::mutex log_m_;
    std::vector<std::string> log_;
};
