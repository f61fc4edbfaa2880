#include "Platform/Compute/FileOrigin.hpp"

#include <gtest/gtest.h>

#include <linux/magic.h>

namespace {

// File systems are told by statfs's f_type; this kernel may have none of those whose change time
// can be set (FAT, exFAT, NTFS), so their types are checked here as the kernel gives them.
TEST(FileOrigin, FileSystemsWhoseChangeTimeCanBeSetBackAreTold) {
    struct Case {
        const char* name;
        unsigned long type;
        bool settable;
    };
    const Case cases[] = {
        {"vfat and msdos", MSDOS_SUPER_MAGIC, true},
        {"exfat", EXFAT_SUPER_MAGIC, true},
        {"ntfs3", 0x7366746e, true},
        {"ntfs", 0x5346544e, true},
        {"ext4", EXT4_SUPER_MAGIC, false},
        {"btrfs", BTRFS_SUPER_MAGIC, false},
        {"xfs", XFS_SUPER_MAGIC, false},
        {"tmpfs", TMPFS_MAGIC, false},
        {"f2fs", F2FS_SUPER_MAGIC, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compute::FileOrigin::changeTimeIsSettable(c.type), c.settable) << c.name;
    }
}

}  // namespace
