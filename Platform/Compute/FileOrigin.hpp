#pragma once

#include <filesystem>
#include <string>

namespace compute {

/// Whether a file's device, inode and times tell every change of its bytes, judged by what holds
/// the file rather than by how it is mounted: an image (squashfs, erofs, ISO 9660, UDF, cramfs)
/// keeps the inode numbers and times it was built with, so two images of one layout built with
/// fixed times hold files alike in all of them, whichever way they are mounted (read-only or
/// read-write, through a loop device, FUSE or an overlay's lower layer).
///
/// - A file system on a loop device: its times tell changes made through it, and `image` names
///   the backing file (its device and inode; with its size and times too where the loop device is
///   read-only, as then nothing but a rewrite of that file moves them), so that another image
///   mounted in its place has another key without a byte of it read.
/// - An image file system on anything else (a disk, a partition): the times do not tell.
/// - An overlay: as its lower layers are, each judged the same way (the files of its upper layer
///   are the overlay's own); where a layer cannot be found (a container's layers, outside this
///   process's view), they do not tell.
/// - FUSE: the times are the program's that serves it. Only those known to pass through times
///   that a kernel keeps (sshfs, rclone, GVfs, the desktop's document portal) are believed; an
///   image served through FUSE (squashfuse, erofsfuse, archive mounters) is not.
/// - Any other file system keeps its own times.
struct FileOrigin {
    bool timesTellChanges = false;
    std::string image;  // the loop devices' backing files the file lies on, when it does
    /// The origin of the file at `path` (links followed).
    static FileOrigin of(const std::filesystem::path& path);
};

}  // namespace compute
