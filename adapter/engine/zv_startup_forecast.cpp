#include "zv_startup_forecast.h"

#include "zv_pending_mark_file.h"

namespace {

constexpr int32_t kRealmEmpty = 0x52;

}  // namespace

bool zv_startup_count_clears_host(int32_t count_result, uint8_t count) {
    return count_result == kRealmEmpty || (count_result == 0 && count == 0);
}

bool zv_startup_activation_clears_reader(size_t host_records, int32_t count_result, uint8_t count) {
    return host_records == 0 && count_result == 0 && count > 0;
}

std::vector<zv_startup_action> zv_startup_forecast(const zv_startup_inputs& in) {
    std::vector<zv_startup_action> out;
    if (in.database == zv_startup_db::damaged) {
        out.push_back({zv_startup_step::unit_stays_down});
        return out;
    }
    size_t host = in.host_records;
    if (in.database == zv_startup_db::missing) {
        out.push_back({zv_startup_step::create_database});
        host = 0;
    }

    // The mark is settled first; each template it removes may or may not
    // still have been on the reader.
    uint8_t may_remove = 0;
    if (in.mark == zv_startup_mark::refused) out.push_back({zv_startup_step::drop_foreign_mark});
    if (in.mark == zv_startup_mark::ok) {
        for (size_t i = 0; i < in.pending.size(); ++i) {
            const zv_startup_pending& p = in.pending[i];
            const bool named = p.record_names_template && in.database == zv_startup_db::present;
            if (p.kind == ZV_PENDING_DELETE && named) {
                out.push_back({zv_startup_step::finish_delete, 1, i});
                host = host ? host - 1 : 0;
                ++may_remove;
            } else if (p.kind == ZV_PENDING_DELETE) {
                out.push_back({zv_startup_step::close_delete, 0, i});
            } else if (named) {
                out.push_back({zv_startup_step::close_commit, 0, i});
            } else {
                out.push_back({zv_startup_step::remove_unstored, 1, i});
                ++may_remove;
            }
        }
    }

    // The count is asked after the settling: between `low` and `high`.
    const uint8_t high = in.count;
    const uint8_t low = in.count > may_remove ? static_cast<uint8_t>(in.count - may_remove) : 0;
    const bool clears = zv_startup_count_clears_host(in.count_result, high);
    const bool may_clear = !clears && zv_startup_count_clears_host(in.count_result, low);
    if ((clears || may_clear) && host > 0) {
        out.push_back({zv_startup_step::clear_host_records, host, kNoPending, may_clear});
        if (clears) host = 0;
    }
    // With the host cleared only when the count reached 0, nothing is left
    // on the reader to clear; otherwise the host keeps its records.
    if (zv_startup_activation_clears_reader(host, in.count_result, high))
        out.push_back({zv_startup_step::clear_reader_templates, high, kNoPending, low == 0});
    return out;
}
