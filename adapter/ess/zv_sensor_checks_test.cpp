// The argument checks every sensor entry starts with: a missing pipeline or
// argument, and a pipeline without a sensor context, are refused before
// anything else, each with its own error line naming the entry and its file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zv_log_capture_testing.h"
#include "zv_sensor.h"

namespace {

// One entry under test: the entry's name and source file, as they must appear in its error line,
// the call made through the interface table, and the two texts it must log.
struct check_case {
    const char* entry;
    const char* file;
    std::function<HRESULT(WINBIO_SENSOR_INTERFACE*, PWINBIO_PIPELINE)> call;
    bool needs_context;  // also refused on a pipeline without a sensor context
    const char* null_text;
    const char* no_context_text;
};

// The error line of `entry` in `file` ending in `text`, whatever its line number.
bool logged_error(const zv_log_capture& log, const check_case& c, const std::string& text) {
    // Each line is copied by value, so stripping trailing newlines never changes the captured log.
    for (auto l : log.lines()) {
        while (!l.text.empty() && l.text.back() == '\n') l.text.pop_back();
        // For example, "E error at SensorAdapterReset[zv_sensor_interface.cpp:42]: Null pointer."
        // matches for any digits in place of 42.
        const std::string at = std::string("E error at ") + c.entry + "[" + c.file + ":";
        const std::string end = "]: " + text;
        const size_t where = l.text.find(at);
        // Without the size check, size() - end.size() would underflow on a line shorter than the
        // suffix.
        if (where == std::string::npos || l.text.size() < end.size()) continue;
        if (l.text.compare(l.text.size() - end.size(), end.size(), end) != 0) continue;
        // Only digits stand between the file and the text.
        const size_t from = where + at.size(), to = l.text.size() - end.size();
        // Because end starts with ']', the first non-digit after the file lands exactly at to only
        // when all the characters between are digits. The to > from test demands at least one
        // digit.
        if (to > from && l.text.find_first_not_of("0123456789", from) == to) return true;
    }
    return false;
}

TEST(ZvSensorChecks, MissingPipelineArgumentOrContextIsRefusedWithTheEntrysLine) {
    zv_log_reset_for_testing();
    WINBIO_SENSOR_INTERFACE* sensor = nullptr;
    // Calls go through the interface table, so each entry is reached the way the framework reaches
    // it.
    ASSERT_EQ(WbioQuerySensorInterface(&sensor), S_OK);
    PWINBIO_OVERLAPPED ov = nullptr;
    WINBIO_REJECT_DETAIL detail = 0;
    WINBIO_BIR* sample = nullptr;
    size_t sample_size = 0;
    WINBIO_SENSOR_STATUS status = 0;
    WINBIO_EXTENDED_SENSOR_INFO info{};
    WINBIO_SECURE_CONNECTION_PARAMS params{};
    WINBIO_SECURE_CONNECTION_DATA* data = nullptr;
    const char* kNull = "Null pointer.";
    const char* kNoContext = "Invalid device state.";
    const char* kCapture = "zv_sensor_capture.cpp";
    const char* kInterface = "zv_sensor_interface.cpp";
    // Entries with needs_context false are checked only with a null pipeline. Cancel checks just
    // its arguments and never the context.
    const check_case cases[] = {
        {"SensorAdapterStartCapture", kCapture,
         [&](auto* s, auto p) { return s->StartCapture(p, WINBIO_PURPOSE_IDENTIFY, &ov); }, true, kNull, kNoContext},
        {"SensorAdapterFinishCapture", kCapture, [&](auto* s, auto p) { return s->FinishCapture(p, &detail); }, true,
         kNull, kNoContext},
        {"SensorAdapterExportSensorData", kCapture,
         [&](auto* s, auto p) { return s->ExportSensorData(p, &sample, &sample_size); }, true, kNull, kNoContext},
        {"SensorAdapterCancel", kCapture, [](auto* s, auto p) { return s->Cancel(p); }, false, kNull, kNoContext},
        {"SensorAdapterPushDataToEngine", kCapture,
         [&](auto* s, auto p) { return s->PushDataToEngine(p, WINBIO_PURPOSE_VERIFY, 0, &detail); }, true, kNull,
         kNoContext},
        {"SensorAdapterAttach", kInterface, [](auto* s, auto p) { return s->Attach(p); }, false, kNull, kNoContext},
        {"SensorAdapterDetach", kInterface, [](auto* s, auto p) { return s->Detach(p); }, true, kNull, kNoContext},
        {"SensorAdapterClearContext", kInterface, [](auto* s, auto p) { return s->ClearContext(p); }, true, kNull,
         kNoContext},
        {"SensorAdapterQueryStatus", kInterface, [&](auto* s, auto p) { return s->QueryStatus(p, &status); }, false,
         kNull, kNoContext},
        {"SensorAdapterReset", kInterface, [](auto* s, auto p) { return s->Reset(p); }, false, kNull, kNoContext},
        {"SensorAdapterQueryExtendedInfo", kInterface,
         [&](auto* s, auto p) { return s->QueryExtendedInfo(p, &info, sizeof info); }, false, kNull, kNoContext},
        {"SensorAdapterConnectSecure", "zv_sensor_connect.cpp",
         [&](auto* s, auto p) { return s->ConnectSecure(p, &params, &data); }, true,
         "SensorAdapterConnectSecure: Null pointer.",
         "SensorAdapterConnectSecure: Invalid device state (SensorContext is NULL)."},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.entry);
        {
            // A fresh capture for each call keeps that call's lines apart from the other call's.
            zv_log_capture log;
            EXPECT_EQ(c.call(sensor, nullptr), E_POINTER);
            EXPECT_TRUE(logged_error(log, c, c.null_text)) << log.all();
            // 0x80004003 is E_POINTER. Exactly one leave line shows that the trace reported the
            // refused result once.
            EXPECT_EQ(log.count(std::string("'") + c.entry + ", (0x80004003)' leave("), 1u);
        }
        if (!c.needs_context) continue;
        // Zero-initialised, so SensorContext is null: the argument check passes and the context
        // check refuses.
        WINBIO_PIPELINE bare{};  // no sensor context
        zv_log_capture log;
        EXPECT_EQ(c.call(sensor, &bare), WINBIO_E_INVALID_DEVICE_STATE);
        EXPECT_TRUE(logged_error(log, c, c.no_context_text)) << log.all();
        // Shows that the context-less refusal does not also log the null-pointer text.
        EXPECT_EQ(log.count(kNull), 0u);
    }
}

}  // namespace
