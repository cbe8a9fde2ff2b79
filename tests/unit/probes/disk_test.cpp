/*
 * Tests for the disk probe: mount-table parsing and escaping, the filter that keeps only
 * block-backed file systems, usage figures built from statfs numbers, the full collectors run
 * against fixture host roots, /proc/diskstats parsing, and the caching MountTable. Most cases are
 * plain tables fed to the pure parsers. The collector tests read whole fixture trees through
 * FixtureHost. Two tests touch the live machine: one compares the root entry with statvfs, and one
 * mounts a tmpfs inside a forked child that has a private mount namespace.
 */
#include "collector/probes/disk.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/test_support.hpp"

using namespace tarnwick;
using namespace tarnwick::collector;
using tarnwick::testing::FixtureHost;

namespace {

// One background context, shared by every collector call in this file.
const base::Context kCtx = base::Context::Background();

}  // namespace

// Only a backslash followed by exactly three octal digits is decoded, so \040 becomes a space. A
// short run (\04), a non-octal digit (\0x1) and a lone trailing backslash are all kept as written.
TEST(Mounts, OctalEscapes) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"(/mnt/backup\040disk)", "/mnt/backup disk"},
      {R"(/a\011b\012c\134d)", "/a\tb\nc\\d"},
      {R"(/odd\04)", R"(/odd\04)"},
      {R"(/odd\0x1)", R"(/odd\0x1)"},
      {R"(/trailing\)", R"(/trailing\)"},
      {"/plain", "/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeMountField(c.in), c.want) << c.in;
}

TEST(Mounts, MountinfoLines) {
  struct Case {
    const char* name;
    const char* text;
    // nullopt means the whole listing is rejected. One malformed line therefore discards good
    // lines parsed before it, as in the fourth case. An empty text is an empty list, not a
    // failure.
    std::optional<std::vector<MountEntry>> want;
  } cases[] = {
      {"optional fields before the separator",
       "26 1 8:2 / / rw,relatime shared:1 master:2 - ext4 /dev/sda2 rw\n",
       std::vector<MountEntry>{{"/dev/sda2", "/", "ext4", "8:2"}}},
      {"escaped mount point", "32 26 8:17 / /mnt/a\\040b rw - ext4 /dev/sdb1 rw\n",
       std::vector<MountEntry>{{"/dev/sdb1", "/mnt/a b", "ext4", "8:17"}}},
      {"blank lines skipped", "\n26 1 8:2 / / rw - ext4 /dev/sda2 rw\n\n",
       std::vector<MountEntry>{{"/dev/sda2", "/", "ext4", "8:2"}}},
      {"no separator fails the listing",
       "26 1 8:2 / / rw - ext4 /dev/sda2 rw\n27 1 8:3 / /x rw ext4 /dev/sda3 rw\n", std::nullopt},
      {"two separators", "26 1 8:2 / / rw - ext4 - /dev/sda2 rw\n", std::nullopt},
      {"too few fields", "26 1 8:2 / - ext4 /dev/sda2\n", std::nullopt},
      {"empty", "", std::vector<MountEntry>{}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMountinfo(c.text), c.want) << c.name;
}

TEST(Mounts, MountsForm) {
  // The /proc/mounts form carries no major:minor, so that field stays empty, but it unescapes
  // mount points the same way.
  EXPECT_EQ(
      ParseMounts("/dev/vda1 / ext4 rw 0 0\n/dev/x /a\\040b xfs rw 0 0\n"),
      (std::vector<MountEntry>{{"/dev/vda1", "/", "ext4", ""}, {"/dev/x", "/a b", "xfs", ""}}));
  // A line with fewer than the expected fields rejects the whole listing.
  EXPECT_FALSE(ParseMounts("/dev/vda1 /\n"));
}

TEST(Mounts, PhysicalFilesystemsOnly) {
  // Only lines without "nodev" name physical types. The expected set also holds zfs, which the
  // input never lists, so the parser adds it.
  const auto physical = ParsePhysicalFilesystems("nodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\n");
  EXPECT_EQ(physical, (std::set<std::string, std::less<>>{"ext4", "vfat", "zfs"}));
  const std::vector<MountEntry> mounts = {
      {"/dev/sda1", "/", "ext4", ""},     {"proc", "/proc", "proc", ""},
      {"tmpfs", "/run", "tmpfs", ""},     {"none", "/x", "ext4", ""},
      {"pool/fs", "/tank", "zfs", ""},    {"overlay", "/o", "overlay", ""},
      {"/dev/sda2", "/boot", "vfat", ""},
  };
  // Order is kept. proc, tmpfs and overlay are dropped by type. The "none" device on /x is dropped
  // although ext4 is physical, so the source is checked too.
  const auto kept = FilterPhysical(mounts, physical);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].MountPoint, "/");
  EXPECT_EQ(kept[1].MountPoint, "/tank");
  EXPECT_EQ(kept[2].MountPoint, "/boot");
}

TEST(DiskUsage, FromStatfsFigures) {
  constexpr uint64_t kGB = 1000 * 1000 * 1000;
  const MountEntry m{"/dev/sda2", "/", "ext4", "8:2"};
  struct Case {
    const char* name;
    StatfsFigures s;
    bool listed;
    uint64_t total;
    double percent;
    uint64_t inodesTotal, inodesUsed;
    double inodesPercent;
  } cases[] = {
      // 32 GB, 8 GB used, 22 GB free for users, 2 GB reserved: 8 of 30 counts, not 8 of 32.
      {"reserved blocks count in neither",
       {1000, 32 * kGB / 1000, 24 * kGB / 1000, 22 * kGB / 1000, 1000, 250},
       true,
       32000000000,
       26.67,
       1000,
       750,
       75},
      {"no inode counts (vfat)", {4096, 1000, 500, 500, 0, 0}, true, 4096000, 50, 0, 0, 0},
      {"free inodes above total", {4096, 1000, 500, 500, 10, 20}, true, 4096000, 50, 10, 0, 0},
      {"zero size skipped", {4096, 0, 0, 0, 10, 5}, false, 0, 0, 0, 0, 0},
      {"all reserved", {4096, 10, 0, 0, 1, 0}, true, 40960, 100, 1, 1, 100},
  };
  for (const auto& c : cases) {
    const auto d = BuildDiskInfo(m, c.s);
    ASSERT_EQ(d.has_value(), c.listed) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->TotalBytes, c.total) << c.name;
    EXPECT_EQ(d->UsagePercent, c.percent) << c.name;
    EXPECT_EQ(d->InodesTotal, c.inodesTotal) << c.name;
    EXPECT_EQ(d->InodesUsed, c.inodesUsed) << c.name;
    EXPECT_EQ(d->InodesUsagePercent, c.inodesPercent) << c.name;
  }
  // FreeBytes comes from the available count (22 GB), not the free count (24 GB), so reserved
  // blocks show in neither used nor free.
  const auto d = BuildDiskInfo(m, {1000, 32 * kGB / 1000, 24 * kGB / 1000, 22 * kGB / 1000, 0, 0});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->UsedBytes, 8 * kGB);
  EXPECT_EQ(d->FreeBytes, 22 * kGB);
}

TEST(CollectDisks, ServerMountTable) {
  // Expected entries follow mount-table order. The same device may appear under two mount points.
  const auto disks = CollectDisks(kCtx, FixtureHost("x86-server"));
  ASSERT_TRUE(disks.has_value());
  struct Want {
    const char* device;
    const char* mount;
    const char* fs;
  } want[] = {
      {"/dev/sda2", "/", "ext4"},
      {"/dev/sda1", "/boot/efi", "vfat"},
      {"/dev/dm-0", "/data", "xfs"},  // the later /dev/sdc1 mount on /data is not listed
      {"/dev/sdb1", "/mnt/backup disk", "ext4"},
      {"/dev/dm-0", "/srv/www", "xfs"},  // a bind mount on its own mount point
      {"tank/data", "/tank", "zfs"},
  };
  ASSERT_EQ(disks->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*disks)[i].Device, want[i].device) << i;
    EXPECT_EQ((*disks)[i].MountPoint, want[i].mount) << i;
    EXPECT_EQ((*disks)[i].Filesystem, want[i].fs) << i;
    EXPECT_GT((*disks)[i].TotalBytes, 0u) << i;
  }
}

TEST(CollectDisks, RootAliasAndFallbackTables) {
  // On the board fixture the root is expected as /dev/mmcblk0p2, followed by the boot partition.
  const auto board = CollectDisks(kCtx, FixtureHost("armv7-board"));
  ASSERT_TRUE(board && board->size() == 2);
  EXPECT_EQ((*board)[0].Device, "/dev/mmcblk0p2");
  EXPECT_EQ((*board)[0].MountPoint, "/");
  EXPECT_EQ((*board)[1].Device, "/dev/mmcblk0p1");

  // No /proc/1 at all: the table comes from /proc/self/mounts.
  const auto vm = CollectDisks(kCtx, FixtureHost("kvm-guest"));
  ASSERT_TRUE(vm && vm->size() == 2);
  EXPECT_EQ((*vm)[0].Device, "/dev/vda1");
  EXPECT_EQ((*vm)[1].MountPoint, "/var/lib/mysql");
}

// A missing mount table or a missing /proc/filesystems yields an empty list rather than nullopt.
TEST(CollectDisks, FailuresGiveAnEmptyList) {
  // No mount table (thermal); a table but no /proc/filesystems (container).
  for (const char* scenario : {"thermal", "container"}) {
    const auto disks = CollectDisks(kCtx, FixtureHost(scenario));
    ASSERT_TRUE(disks.has_value()) << scenario;
    EXPECT_TRUE(disks->empty()) << scenario;
  }
}

TEST(DiskIO, Diskstats) {
  // Byte counts are sectors times 512: 2048 read sectors give 1048576 and 16 written sectors give
  // 8192. loop0 has all-zero counters and is left out. The "short" line is skipped without failing
  // the parse, while sda with eleven counters is kept.
  auto parsed = ParseDiskstats(
      "   8       0 sdb 2 0 2048 3 4 0 16 5 0 6 7 0 0 0 0 0 0\n"
      "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "   8       1 sda 1 0 0 0 0 0 0 0 0 0 0\n"
      "   8       2 short 1 2 3\n");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].Device, "sda");  // sorted by name
  const auto& b = (*parsed)[1];
  EXPECT_EQ(b.Device, "sdb");
  EXPECT_EQ(b.ReadCount, 2u);
  EXPECT_EQ(b.ReadBytes, 1048576u);
  EXPECT_EQ(b.ReadTimeMs, 3u);
  EXPECT_EQ(b.WriteCount, 4u);
  EXPECT_EQ(b.WriteBytes, 8192u);
  EXPECT_EQ(b.WriteTimeMs, 5u);

  struct Case {
    const char* name;
    const char* text;
  } bad[] = {
      {"letters in a counter", "8 0 sda 1 0 x 0 0 0 0 0 0 0 0\n"},
      {"negative counter", "8 0 sda 1 0 -1 0 0 0 0 0 0 0 0\n"},
      {"counter 14", "8 0 sda 1 0 0 0 0 0 0 0 0 0 z 1 1\n"},
  };
  // A malformed value in any counter field, including later ones, fails the whole parse instead of
  // skipping the line.
  for (const auto& c : bad) EXPECT_FALSE(ParseDiskstats(c.text)) << c.name;
}

TEST(CollectDiskIO, Fixtures) {
  const auto io = CollectDiskIO(kCtx, FixtureHost("x86-server"));
  ASSERT_TRUE(io.has_value());
  std::vector<std::string> names;
  for (const auto& d : *io) names.push_back(d.Device);
  // loop0 and sdb were never used.
  EXPECT_EQ(names, (std::vector<std::string>{"dm-0", "loop1", "sda", "sda1", "sda2"}));
  EXPECT_EQ((*io)[1].ReadBytes, 1048576u);

  const auto none = CollectDiskIO(kCtx, FixtureHost("thermal"));
  // A host without diskstats gives an empty list rather than nullopt.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(CollectDisks, RealHostRootMatchesStatvfs) {
  const auto disks = CollectDisks(kCtx, base::HostFs());
  ASSERT_TRUE(disks.has_value());
  const r::DiskInfo* root = nullptr;
  for (const auto& d : *disks) {
    if (d.MountPoint == "/") root = &d;
  }
  // Container or overlay roots are not listed, so there is nothing to compare.
  if (root == nullptr) GTEST_SKIP() << "the root file system is not a block device here";
  struct statvfs st {};
  ASSERT_EQ(::statvfs("/", &st), 0);
  // TotalBytes must match blocks times fragment size exactly, the same rule as the fixture case
  // above.
  EXPECT_EQ(root->TotalBytes, static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
  // Free space moves with every write on the machine; allow 256 MiB.
  EXPECT_NEAR(static_cast<double>(root->FreeBytes),
              static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize),
              256.0 * (1 << 20));
}

// In a child with a mount namespace of its own: the table read once, kept while nothing is
// mounted, read again after a mount and after the unmount. Exit codes name the failed step.
int mountTableChild(const std::string& dir) {
  // Exit code 77 means the environment cannot host the test, and the parent turns it into a skip.
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  // Making every mount private keeps the tmpfs below from propagating back into the parent's
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  // Reads() counts how many times the table was actually read from the file.
  MountTable table({"/proc/self/mountinfo"});
  const base::HostFs host;
  const auto has = [&](const std::optional<std::vector<MountEntry>>& mounts) {
    return mounts && std::any_of(mounts->begin(), mounts->end(),
                                 [&](const MountEntry& m) { return m.MountPoint == dir; });
  };
  const auto first = table.Read(host);
  if (!first || first->empty() || has(first) || table.Reads() != 1) return 1;
  // A second Read with no mount in between must return the same entries without a new read.
  if (table.Read(host) != first || table.Reads() != 1) return 2;  // unchanged: kept
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
  const auto mounted = table.Read(host);
  // The mount forces exactly one new read, and that read shows the tmpfs.
  if (!has(mounted) || table.Reads() != 2) return 3;
  if (::umount(dir.c_str()) != 0) return 4;
  const auto after = table.Read(host);
  // After the unmount the table is read again and equals the first listing.
  if (has(after) || after != first || table.Reads() != 3) return 5;
  return 0;
}

TEST(MountTable, ReadAgainOnlyWhenTheKernelFlagsAChange) {
  tarnwick::testing::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips atexit handlers and static destructors, so the forked copy of the test runner
  // reports nothing itself.
  if (child == 0) ::_exit(mountTableChild(dir.path().string()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal fails here rather than being read as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step (see mountTableChild)";
}

// With a fixture root the table cannot detect changes, so each Read goes back to the files.
TEST(MountTable, AFixtureTableIsReadEveryTime) {
  const base::HostFs host = FixtureHost("x86-server");
  MountTable table;
  const auto first = table.Read(host);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(table.Read(host), first);
  EXPECT_EQ(table.Reads(), 2);
}
