// The pending-change mark's file: what another name under the mark's own
// names can do to a write.
#include <filesystem>

#include "zv_db_test_fixture.h"
#include "zv_pending_mark_file.h"

namespace {

class PendingMarkFile : public ZvDbFixture {};

// A side file a crash left behind, or a link planted under the side file's
// name, is never written through: the mark is written to a file of its own,
// and whatever the link points at stays as it was.
TEST_F(PendingMarkFile, AWriteNeverFollowsALinkUnderTheSideFilesName) {
    const std::string db = "C:\\db\\unit.dat";
    const std::string side = zvp_map_path(zv_pending_mark_path(db)) + ".new";
    const std::string victim = zvp_map_path("C:\\db\\victim");
    { std::ofstream(victim) << "keep"; }
    std::filesystem::create_symlink(victim, side);
    zv_pending_change c{};
    c.kind = ZV_PENDING_COMMIT;
    c.subfactor = 2;
    c.template_id[0] = 0x42;
    ASSERT_EQ(zv_pending_mark_write(db, {c}), 0);
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    std::vector<zv_pending_change> read;
    ASSERT_EQ(zv_pending_mark_read(db, &read), zv_pending_load::ok);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].template_id[0], 0x42);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(side)));
}

}  // namespace
