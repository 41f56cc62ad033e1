// Test support for the storage adapter: a unit host that drives the storage
// interface table on one pipeline, in the framework's order, with a fake MCU
// behind the removal seam.
#pragma once
#include <functional>
#include <vector>

#include "zv_db_records.h"
#include "zv_db_test_fixture.h"
#include "zv_storage_adapter.h"
#include "zv_storage_context.h"

// Stands in for the device-control client: records every removal and refuses
// the ones a test names.
struct fake_mcu {
    std::vector<bytes> removed;
    int removed_all = 0;
    uint32_t refuse_nth = 0;  // the n-th removal (1 = the first) is refused
    bool refuse_all = false;
    uint32_t calls = 0;
    // Runs inside each removal, while the deleting unit holds the database's lock.
    std::function<void()> during_removal;

    static int32_t remove_one(void* ctx, HANDLE, const uint8_t id[32]) {
        auto* m = static_cast<fake_mcu*>(ctx);
        if (m->during_removal) m->during_removal();
        if (++m->calls == m->refuse_nth || m->refuse_all) return 0x0D;
        m->removed.emplace_back(id, id + 32);
        return 0;
    }
    static int32_t remove_every(void* ctx, HANDLE) {
        auto* m = static_cast<fake_mcu*>(ctx);
        if (m->refuse_all) return 0x0D;
        ++m->removed_all;
        return 0;
    }
    zv_storage_mcu_ops ops() { return {remove_one, remove_every, this}; }
};

class ZvStorageFixture : public ZvDbFixture {
protected:
    void SetUp() override {
        ZvDbFixture::SetUp();
        ASSERT_EQ(WbioQueryStorageInterface(&si_), S_OK);
        pipe_.StorageHandle = INVALID_HANDLE_VALUE;
        pipe_.SensorHandle = reinterpret_cast<HANDLE>(0x5E);
        pipe_.StorageInterface = si_;
        const zv_storage_mcu_ops ops = mcu_.ops();
        zv_storage_set_mcu_ops(&ops);
        ASSERT_EQ(si_->Attach(&pipe_), S_OK);
    }
    void TearDown() override {
        if (pipe_.StorageContext) si_->Detach(&pipe_);
        zv_storage_set_mcu_ops(nullptr);
    }

    HRESULT create_db(size_t index_count = 0) {
        WINBIO_UUID id = kDbId, format = kFormat;
        return si_->CreateDatabase(&pipe_, &id, WINBIO_TYPE_FINGERPRINT, &format, path_.c_str(), u"", index_count, 0);
    }
    HRESULT open_db() {
        WINBIO_UUID id = kDbId;
        return si_->OpenDatabase(&pipe_, &id, path_.c_str(), u"");
    }
    HRESULT close_db() { return si_->CloseDatabase(&pipe_); }

    static WINBIO_IDENTITY guid_identity(uint32_t seed) {
        WINBIO_IDENTITY id{};
        id.Type = WINBIO_ID_TYPE_GUID;
        id.Value.TemplateGuid.data1 = seed;
        return id;
    }
    static WINBIO_IDENTITY wildcard() {
        WINBIO_IDENTITY id{};
        id.Type = WINBIO_ID_TYPE_WILDCARD;
        id.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
        return id;
    }
    // The template an enrolment of (seed, finger) stores: its MCU id and more.
    static bytes template_of(uint32_t seed, uint8_t finger, size_t size = 32) {
        bytes t(size);
        for (size_t i = 0; i < size; ++i) t[i] = static_cast<uint8_t>(seed * 31 + finger * 7 + i);
        return t;
    }

    HRESULT add(uint32_t seed, uint8_t finger, bytes payload = {}, std::vector<uint32_t> index = {},
                size_t template_size = 32) {
        WINBIO_IDENTITY id = guid_identity(seed);
        bytes tmpl = template_of(seed, finger, template_size);
        WINBIO_STORAGE_RECORD r{&id,         finger,      index.data(),   index.size(),
                                tmpl.data(), tmpl.size(), payload.data(), payload.size()};
        if (payload.empty()) r.PayloadBlob = nullptr;
        if (index.empty()) r.IndexVector = nullptr;
        return si_->AddRecord(&pipe_, &r);
    }
    HRESULT remove(uint32_t seed, uint8_t finger) {
        WINBIO_IDENTITY id = guid_identity(seed);
        return si_->DeleteRecord(&pipe_, &id, finger);
    }

    struct seen {
        uint32_t seed;
        uint8_t finger;
        bytes tmpl, payload;
        std::vector<uint32_t> index;
        bool operator==(const seen&) const = default;
    };
    // Every live record, in file order, through the query the engine lists
    // them with (by content, no index vector) or, on a database with index
    // vectors, the wildcard subject; then the walk.
    std::vector<seen> all_records(bool by_subject = false) {
        si_->ClearContext(&pipe_);
        std::vector<seen> out;
        WINBIO_IDENTITY any = wildcard();
        HRESULT q = by_subject ? si_->QueryBySubject(&pipe_, &any, WINBIO_SUBTYPE_ANY)
                               : si_->QueryByContent(&pipe_, WINBIO_SUBTYPE_ANY, nullptr, 0);
        if (q != S_OK) return out;
        HRESULT hr = si_->FirstRecord(&pipe_);
        while (hr == S_OK) {
            WINBIO_STORAGE_RECORD r{};
            EXPECT_EQ(si_->GetCurrentRecord(&pipe_, &r), S_OK);
            seen s{r.Identity->Value.TemplateGuid.data1, r.SubFactor,
                   bytes(r.TemplateBlob, r.TemplateBlob + r.TemplateBlobSize),
                   r.PayloadBlob ? bytes(r.PayloadBlob, r.PayloadBlob + r.PayloadBlobSize) : bytes{},
                   std::vector<uint32_t>(r.IndexVector, r.IndexVector + r.IndexElementCount)};
            out.push_back(s);
            hr = si_->NextRecord(&pipe_);
        }
        EXPECT_EQ(hr, WINBIO_E_DATABASE_NO_MORE_RECORDS);
        si_->ClearContext(&pipe_);
        return out;
    }
    static seen rec(uint32_t s, bytes payload = {}) { return {s, 1, template_of(s, 1), std::move(payload), {}}; }
    ZV_DB_FILE_HEADER header_on_disk() const {
        ZV_DB_FILE_HEADER h{};
        bytes b = file();
        if (b.size() >= 1104) zv_db_decode_header(b.data() + 1024, &h);
        return h;
    }

    WINBIO_STORAGE_INTERFACE* si_ = nullptr;
    WINBIO_PIPELINE pipe_{};
    fake_mcu mcu_;
};
