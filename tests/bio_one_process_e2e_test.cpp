// Many operations on one stack in one process, as a resident daemon runs
// them: every sequence of enroll, identify, verify and delete gives the
// results it gives with a fresh stack (a new process) for each operation.
// Each script runs both ways against the same expectations; time is the
// auto-advancing virtual clock, so the driver's hold after a concluded match
// costs nothing.
#include "bio_stack_fixture.h"

namespace {

constexpr uint8_t kAnn = 0x41, kBob = 0x42;

enum class op { enroll, identify, verify, remove };

struct step {
    op what;
    uint8_t who;  // account (identify: the account expected, 0 for none)
    uint8_t subfactor;
    const char* finger;  // the finger that touches (remove: unused)
    HRESULT expected;
};

void PrintTo(const step& s, std::ostream* os) {
    const char* names[] = {"enroll", "identify", "verify", "delete"};
    *os << names[static_cast<int>(s.what)] << " " << (s.finger ? s.finger : "") << " as " << int(s.who) << "/"
        << int(s.subfactor);
}

struct script {
    const char* name;
    std::vector<step> steps;
};

void PrintTo(const script& s, std::ostream* os) { *os << s.name; }

const script kScripts[] = {
    {"identify, enroll, identify, verify, delete, identify",
     {
         {op::enroll, kBob, 1, "bob-1", S_OK},
         {op::identify, 0, 0, "ann-1", WINBIO_E_UNKNOWN_ID},
         {op::enroll, kAnn, 1, "ann-1", S_OK},
         {op::identify, kAnn, 1, "ann-1", S_OK},
         {op::verify, kAnn, 1, "ann-1", S_OK},
         {op::remove, kAnn, 1, nullptr, S_OK},
         {op::identify, 0, 0, "ann-1", WINBIO_E_UNKNOWN_ID},
         {op::identify, kBob, 1, "bob-1", S_OK},
     }},
    {"a match, then an enrollment of another finger",
     {
         {op::enroll, kAnn, 1, "ann-1", S_OK},
         {op::identify, kAnn, 1, "ann-1", S_OK},
         {op::enroll, kAnn, 2, "ann-2", S_OK},
         {op::identify, kAnn, 2, "ann-2", S_OK},
         {op::identify, kAnn, 1, "ann-1", S_OK},
     }},
    {"two fingers back to back, then each identified straight after a match",
     {
         {op::enroll, kAnn, 1, "ann-1", S_OK},
         {op::enroll, kBob, 6, "bob-6", S_OK},
         {op::identify, kBob, 6, "bob-6", S_OK},
         {op::identify, kAnn, 1, "ann-1", S_OK},
         {op::verify, kAnn, 1, "ann-1", S_OK},
         {op::verify, kBob, 6, "ann-1", WINBIO_E_NO_MATCH},
         {op::identify, kAnn, 1, "ann-1", S_OK},
         {op::remove, kBob, 6, nullptr, S_OK},
         {op::identify, 0, 0, "bob-6", WINBIO_E_UNKNOWN_ID},
         {op::enroll, kBob, 6, "bob-6", S_OK},
         {op::identify, kBob, 6, "bob-6", S_OK},
     }},
    {"a refused duplicate between matches",
     {
         {op::enroll, kAnn, 1, "ann-1", S_OK},
         {op::identify, kAnn, 1, "ann-1", S_OK},
         {op::enroll, kBob, 1, "ann-1", WINBIO_E_DUPLICATE_ENROLLMENT},
         {op::identify, kAnn, 1, "ann-1", S_OK},
         {op::verify, kBob, 1, "ann-1", WINBIO_E_NO_MATCH},
     }},
};

class BioOneProcess : public BioStack, public ::testing::WithParamInterface<script> {
protected:
    // Runs one step; the result it gave.
    HRESULT run(const step& s) {
        switch (s.what) {
            case op::enroll: {
                const enroll_run run = enroll(bio_account(s.who), s.subfactor, s.finger);
                // What a tool does with an enrollment it cannot finish.
                if (run.captured != S_OK || run.committed != S_OK) zvp_bio_enroll_discard(unit_);
                return run.captured != S_OK ? run.captured : run.committed;
            }
            case op::identify: {
                WINBIO_IDENTITY who{};
                WINBIO_BIOMETRIC_SUBTYPE subfactor = 0;
                const HRESULT hr = identify(s.finger, &who, &subfactor);
                if (hr == S_OK && (!same_identity(who, bio_account(s.who)) || subfactor != s.subfactor))
                    return E_UNEXPECTED;  // someone else
                return hr;
            }
            case op::verify: {
                bool match = false;
                const HRESULT hr = verify(bio_account(s.who), s.subfactor, s.finger, &match);
                return hr == S_OK && !match ? E_UNEXPECTED : hr;
            }
            case op::remove:
                return zvp_bio_delete(unit_, bio_account(s.who), s.subfactor);
        }
        return E_UNEXPECTED;
    }

    // Runs the script, with a restart of the whole stack before each step
    // when `fresh_each`; the records and templates at the end.
    std::pair<std::vector<std::pair<uint8_t, uint8_t>>, std::vector<std::string>> run_script(bool fresh_each) {
        for (size_t i = 0; i < GetParam().steps.size(); ++i) {
            const step& s = GetParam().steps[i];
            SCOPED_TRACE(::testing::Message() << "step " << i << ": " << ::testing::PrintToString(s));
            if (fresh_each) {
                EXPECT_NO_FATAL_FAILURE(restart());
            }
            EXPECT_EQ(run(s), s.expected);
            EXPECT_FALSE(r_->moc.state().enrolling) << "no enrollment left open on the MCU";
        }
        return {host_records(), mcu_fingers()};
    }
};

TEST_P(BioOneProcess, GivesTheResultsOfOneStackPerOperation) {
    const auto in_one_process = run_script(false);
    // The same script again from nothing, one stack per operation.
    close_unit();
    unplug();
    zvp_file_delete(kBioFlash);
    zvp_file_delete(kBioDatabase);
    ASSERT_NO_FATAL_FAILURE(plug_in());
    ASSERT_NO_FATAL_FAILURE(open_unit());
    ASSERT_EQ(mcu_fingers(), std::vector<std::string>{});
    const auto one_per_operation = run_script(true);
    EXPECT_EQ(in_one_process, one_per_operation);
}

INSTANTIATE_TEST_SUITE_P(Scripts, BioOneProcess, ::testing::ValuesIn(kScripts));

// After a concluded match the driver holds the next capture for 1.5 s before
// it talks to the MCU; only that one. Each enroll touch and identify after it
// is taken at once, with the touch that comes when the capture asks.
TEST_F(BioStack, OnlyTheFirstCaptureAfterAMatchIsHeld) {
    ASSERT_EQ(enroll(bio_account(0x41), 1, "ann-1").committed, S_OK);
    ASSERT_EQ(identify("ann-1"), S_OK);  // the host concludes a match

    touch_with("ann-2");
    ASSERT_EQ(zvp_bio_enroll_begin(unit_, 2), S_OK);
    std::vector<uint64_t> took;
    HRESULT hr = WINBIO_I_MORE_DATA;
    while (hr == WINBIO_I_MORE_DATA && took.size() < 10) {
        const uint64_t t0 = zvp_tick_ms();
        zvp_bio_touch t;
        hr = zvp_bio_enroll_capture(unit_, &t);
        took.push_back(zvp_tick_ms() - t0);
    }
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(zvp_bio_enroll_commit(unit_, bio_account(0x41), 2), S_OK);
    ASSERT_EQ(took.size(), size_t{kEnrollTouches});
    EXPECT_GE(took[0], 1500u) << "the capture straight after the match is held";
    for (size_t i = 1; i < took.size(); ++i) EXPECT_LT(took[i], 1500u) << "touch " << i;

    const uint64_t t0 = zvp_tick_ms();
    EXPECT_EQ(identify("ann-2"), S_OK);
    EXPECT_LT(zvp_tick_ms() - t0, 1500u) << "an enrollment in between concluded no match";
    EXPECT_EQ(r_->touch.view().touches, 2u * kEnrollTouches + 2u) << "one touch per capture";
}

}  // namespace
