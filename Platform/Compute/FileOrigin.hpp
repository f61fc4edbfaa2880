#pragma once

#include <string>

namespace compute {

/// Whether a file's device, inode and times tell every change of its bytes, judged by what holds
/// the file rather than by how it is mounted: an image (squashfs, erofs, ISO 9660, UDF, cramfs, or
/// any file system built from a tree, as ext4 and btrfs can be) keeps the inode numbers and times
/// it was built with, so two images of one layout built with fixed times hold files alike in all
/// of them, whichever way they are mounted (read-only or read-write, through a loop device, FUSE or
/// an overlay's lower layer). Where they tell, `holder` names what else tells one image from
/// another: the file system's own identity (statfs's f_fsid: from its UUID on ext4 and btrfs, so
/// that another file system written over the same device has another unless it has the same UUID;
/// from the device on others, as xfs) and the image files of the loop devices the file lies on.
/// What none of these tell apart (images of one UUID, or of xfs, written in turn onto one device
/// or under one kept loop binding) a key tells by a sample of the file's bytes.
///
/// - The device is the one the file system is mounted from: the file's device number where it
///   names a block device, else the mount's source (btrfs gives each subvolume a number of its own).
/// - A file system on a loop device (or a partition of one): its times tell changes made through
///   it, and the loop device's image file is named by its device and inode, and
///   - where nothing writes through the loop device (it is read-only, the file system is mounted
///     read-only, or it is an image type, which nothing writes), by its size and times too: they
///     move only when the image file is rewritten, as by copying another image over it;
///   - where a file system is written through it, whose every write moves the image file's times,
///     by the loop device's binding instead (each `mount -o loop` binds anew), so that an image file
///     rewritten in place is never taken for the one bound before.
/// - An image type on anything else (a disk, a partition), or any file system mounted read-only
///   from a device that is not a loop device (an image written onto a stick, a partition or a VM
///   disk): the times do not tell.
/// - An overlay: as its lower layers are, each judged the same way (the files of its upper layer
///   are the overlay's own); where a layer cannot be found (a container's layers, outside this
///   process's view), they do not tell.
/// - FUSE: the times are the program's that serves it, and none are believed: an image served
///   through FUSE (squashfuse, erofsfuse, archive mounters) has its image's times, and a network or
///   pass-through one (sshfs, rclone, GVfs, the desktop's document portal) has the serving side's,
///   which may be an image's mounted there and swapped, as this side cannot see.
/// - File systems whose change time can be set as the modification time is (FAT, exFAT, NTFS):
///   the times do not tell, wherever and however they are mounted.
/// - Any other file system keeps its own times.
struct FileOrigin {
    bool timesTellChanges = false;
    std::string holder;  // what holds the file, where that tells images apart
    /// The origin of the open file `descriptor` (the one a load reads), wherever it lies now.
    static FileOrigin of(int descriptor);
    /// Whether the file system of this type (statfs's f_type) lets its files' change time be set
    /// back, as their modification time can be.
    static bool changeTimeIsSettable(unsigned long fileSystemType);
};

}  // namespace compute
